# Helpers shared by every module's CMakeLists.

# orvanel_module(<name> SOURCES ... DEPS ...): static library orvanel_<name> over src/.
function(orvanel_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(orvanel_${name} STATIC ${M_SOURCES})
  target_include_directories(orvanel_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(orvanel_${name} PUBLIC ${M_DEPS})
  orvanel_unity(orvanel_${name})
  orvanel_lock_analysis(orvanel_${name})
  if(ORVANEL_SANITIZE AND CMAKE_BUILD_TYPE STREQUAL "Debug" AND name IN_LIST ORVANEL_SANITIZE_OPTIMIZED)
    # -O1 (frame pointers kept), so without the libraries' -O0 precompiled header.
    target_compile_options(orvanel_${name} PRIVATE -O1)
  else()
    orvanel_library_pch(orvanel_${name})
  endif()
endfunction()

# The libraries the heaviest unit tests spend their time in compile at -O1 in the sanitizer build:
# the graph (its rebuild at every crash point) and the vector index (its distance kernels and
# neighbour walks, a third of the engine tests' CPU at -O0). Each runs its tests in a third to a half
# of the CPU for some 20-30 s more compile. Every library and test program at -O1 costs the build
# about 2.5 times its compile, more than the tests give back; the test programs stay at -O0 with
# their precompiled header.
set(ORVANEL_SANITIZE_OPTIMIZED graph hnsw)

# clang's thread-safety analysis of the lock annotations (core/thread_annotations.h): a finding in
# a library's source fails its build. The tests are left out: they reach into guarded state on
# purpose. `make test` builds the libraries with clang under the sanitizers, so its build is also
# the lock check that `make check-locks` runs alone.
function(orvanel_lock_analysis target)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(${target} PRIVATE -Wthread-safety -Wthread-safety-beta
      -Werror=thread-safety -Werror=thread-safety-beta)
  endif()
endfunction()

# orvanel_test(<module> <name> [UNINSTRUMENTED] [COST <s>] [PCH <fixture>] SOURCES ... DEPS ... [OPTIMIZED ...]): a gtest program
# labelled with its module. `make test` runs the unit tests in the sanitizer build alone; UNINSTRUMENTED marks a
# program with checks that only a build without the sanitizers makes (resident sizes, cases too slow
# there), which the release build then builds and runs as well. COST, about its seconds under the
# sanitizers in CI (two busy cores), starts the longest programs first: ctest has no times of its
# own in a fresh build folder, and one long program started last is a tail that no other test shares.
#
# OPTIMIZED names sources compiled at -O1 in the sanitizer build, as the libraries in
# ORVANEL_SANITIZE_OPTIMIZED are: a test whose own model of the system (containers walked at every
# step) is most of its run. Such a source compiles on its own, without the -O0 precompiled header:
# graph_tests so takes 25 CPU-s to compile instead of 23 and runs in half the time, where the whole
# program at -O1 takes 63, more than its run gives back.
#
# PCH names the module's precompiled fixture header (orvanel_fixture_pch) to compile over instead of
# the tests' common one.
function(orvanel_test module name)
  cmake_parse_arguments(T "UNINSTRUMENTED" "TIMEOUT;COST;PCH" "SOURCES;DEPS;OPTIMIZED" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest_main GTest::gmock)
  add_test(NAME ${name} COMMAND ${name})
  # A guard against a hang, not a bound on time: under the sanitizers on two loaded cores the
  # heaviest programs (graph_tests, engine_tests) have passed 600 s.
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 1800)
  endif()
  set(labels ${module})
  if(T_UNINSTRUMENTED)
    list(APPEND labels uninstrumented)
    orvanel_e2e_test_needs(${name})
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "ORVANEL_SOURCE_DIR=${CMAKE_SOURCE_DIR};ORVANEL_BUILD_DIR=${CMAKE_BINARY_DIR}")
  if(ORVANEL_SYMBOLIZER)
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT
      "ASAN_SYMBOLIZER_PATH=${ORVANEL_SYMBOLIZER};UBSAN_SYMBOLIZER_PATH=${ORVANEL_SYMBOLIZER}")
  endif()
  if(T_COST)
    set_tests_properties(${name} PROPERTIES COST ${T_COST})
  endif()
  orvanel_unity(${name})
  orvanel_test_pch(${name} ${T_PCH})
  if(T_OPTIMIZED AND ORVANEL_SANITIZE AND CMAKE_BUILD_TYPE STREQUAL "Debug")
    set_source_files_properties(${T_OPTIMIZED} PROPERTIES COMPILE_OPTIONS -O1 SKIP_PRECOMPILE_HEADERS ON
      SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
  orvanel_optimized_first(${name} ${T_DEPS})
  orvanel_unit_test_needs(${name})
endfunction()

# orvanel_optimized_first(<target> <deps>...): in the sanitizer build, links the libraries of
# ORVANEL_SANITIZE_OPTIMIZED that <deps> reach ahead of <target>'s own objects. The linker keeps the
# first copy it meets of each inline function and template instance, and a test's -O0 objects come
# first on the command line: the -O1 libraries then called -O0 copies of what they share with the
# tests (containers, hashing, the JSON lexer), and graph_tests ran at more than twice the CPU its
# -O1 graph library costs. Loading those libraries whole before the objects makes their copies the
# ones kept; --gc-sections drops the members that nothing uses.
function(orvanel_optimized_first target)
  if(NOT (ORVANEL_SANITIZE AND CMAKE_BUILD_TYPE STREQUAL "Debug"))
    return()
  endif()
  set(seen "")
  set(todo ${ARGN})
  while(todo)
    list(POP_FRONT todo dep)
    if(NOT TARGET ${dep} OR dep IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${dep})
    get_target_property(imported ${dep} IMPORTED)
    if(NOT imported)
      get_target_property(more ${dep} LINK_LIBRARIES)
      if(more)
        list(APPEND todo ${more})
      endif()
    endif()
  endwhile()
  set(first "")
  foreach(lib IN LISTS ORVANEL_SANITIZE_OPTIMIZED)
    if(orvanel_${lib} IN_LIST seen)
      list(APPEND first $<TARGET_FILE:orvanel_${lib}>)
    endif()
  endforeach()
  if(first)
    list(JOIN first "," archives)
    target_link_options(${target} BEFORE PRIVATE "LINKER:--whole-archive,${archives},--no-whole-archive"
      -Wl,--gc-sections)
  endif()
endfunction()

# orvanel_unit_test_needs(<target>...): targets that the tests outside the e2e label need built. The
# target unit_tests builds them all and nothing that only the e2e tests use (the servers, the
# examples' packages): the sanitizer build, which runs `ctest -LE e2e`, builds that target alone.
function(orvanel_unit_test_needs)
  set_property(GLOBAL APPEND PROPERTY ORVANEL_UNIT_TEST_TARGETS ${ARGN})
endfunction()

# orvanel_e2e_test_needs(<target>...): what the release build of `make test` builds, which runs the
# tests labelled e2e or uninstrumented there: the servers, the Python stubs, the tests' npm packages
# and the uninstrumented test programs (target e2e_tests).
function(orvanel_e2e_test_needs)
  set_property(GLOBAL APPEND PROPERTY ORVANEL_E2E_TEST_TARGETS ${ARGN})
endfunction()

# orvanel_bench(<name> SOURCES ... DEPS ...): a Google Benchmark program, built by `make bench` only.
function(orvanel_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/bench)
  # Baselines and clients use the gRPC C++ library, which the server itself no longer links.
  target_link_libraries(${name} PRIVATE ${B_DEPS} benchmark::benchmark gRPC::grpc++)
endfunction()

# orvanel_npm_packages(<target> <folder>): installs the pinned packages of <folder>'s package.json and
# package-lock.json with `npm ci` into <build>/<folder relative to the source>/node_modules, as part
# of the default build only (the server's own target never needs it). Sets <target>_NODE_PATH in
# the caller's scope to that node_modules folder, for NODE_PATH. Needs ORVANEL_NPM.
function(orvanel_npm_packages target folder)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${folder})
  set(out ${CMAKE_BINARY_DIR}/${rel})
  add_custom_command(
    OUTPUT ${out}/node_modules/.package-lock.json
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out}
    COMMAND ${CMAKE_COMMAND} -E copy ${folder}/package.json ${folder}/package-lock.json ${out}
    COMMAND ${ORVANEL_NPM} ci --no-audit --no-fund --loglevel=error
    WORKING_DIRECTORY ${out}
    DEPENDS ${folder}/package.json ${folder}/package-lock.json
    COMMENT "Installing the pinned node packages of ${rel}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${out}/node_modules/.package-lock.json)
  set(${target}_NODE_PATH ${out}/node_modules PARENT_SCOPE)
endfunction()
