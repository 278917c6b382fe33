include(GoogleTest)

# A GoogleTest program whose cases CTest lists one by one. LAUNCHER names a
# wrapper that runs the program (and its listing) inside a service it needs
# (several: each runs the next). Cases that take fixed ports share a
# RESOURCE_LOCK, so CTest never runs two of them at once.
function(didazur_add_test name)
  cmake_parse_arguments(ARG "" "RESOURCE_LOCK" "LAUNCHER;SOURCES;LIBS;LABELS;ENVIRONMENT" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  didazur_warnings(${name})
  if(ARG_LAUNCHER)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${ARG_LAUNCHER}")
  endif()
  set(labels native ${ARG_LABELS})
  # Lists survive gtest_discover_tests' property script only escaped.
  string(REPLACE ";" "\\\\\\\\\\\\\\;" labels "${labels}")
  string(REPLACE ";" "\\\\\\\\\\\\\\;" environment "${ARG_ENVIRONMENT}")
  if(ARG_RESOURCE_LOCK)
    gtest_discover_tests(${name}
      DISCOVERY_MODE PRE_TEST
      PROPERTIES LABELS "${labels}" RESOURCE_LOCK "${ARG_RESOURCE_LOCK}" ENVIRONMENT "${environment}")
  else()
    gtest_discover_tests(${name}
      DISCOVERY_MODE PRE_TEST
      PROPERTIES LABELS "${labels}" ENVIRONMENT "${environment}")
  endif()
endfunction()
