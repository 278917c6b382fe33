# Our own code builds warning-free; third-party headers come in as system includes.
function(didazur_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# One static library per area: didazur_<area>, with src/ as the include root.
function(didazur_area_library area)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;PUBLIC_LIBS" ${ARGN})
  add_library(didazur_${area} STATIC ${ARG_SOURCES})
  target_include_directories(didazur_${area} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(didazur_${area} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_LIBS})
  didazur_warnings(didazur_${area})
endfunction()
