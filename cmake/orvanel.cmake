# Helpers shared by every module's CMakeLists.

# orvanel_module(<name> SOURCES ... DEPS ...): static library orvanel_<name> over src/.
function(orvanel_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(orvanel_${name} STATIC ${M_SOURCES})
  target_include_directories(orvanel_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(orvanel_${name} PUBLIC ${M_DEPS})
endfunction()

# orvanel_test(<module> <name> SOURCES ... DEPS ...): a gtest program labelled with its module.
function(orvanel_test module name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest_main GTest::gmock)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS ${module} TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "ORVANEL_SOURCE_DIR=${CMAKE_SOURCE_DIR};ORVANEL_BUILD_DIR=${CMAKE_BINARY_DIR}")
endfunction()

# orvanel_bench(<name> SOURCES ... DEPS ...): a Google Benchmark program, built by `make bench` only.
function(orvanel_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/bench)
  target_link_libraries(${name} PRIVATE ${B_DEPS} benchmark::benchmark)
endfunction()
