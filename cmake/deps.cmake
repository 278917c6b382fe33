# Dependencies come from Debian's packages; scripts/setup installs them.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
if(DIDAZUR_BENCH)
  find_package(benchmark REQUIRED)
endif()
