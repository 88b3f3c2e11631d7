# A precompiled header for the test programs: gtest and the standard, abseil and asio headers that
# most tests share are parsed once for the whole build rather than once per unity batch. A target
# of its own compiles it with gtest's flags and -pthread (which protobuf's users get), and every test
# program reuses it with -pthread too: the definitions the programs add (the modules', a test's own)
# are names that none of these headers looks at. It follows the unity default (a compiler cache does
# not take precompiled headers as they are), with clang only: g++ at -O2 spends a test program's
# time in its backend, and its header took some 17 CPU-s to make for the two programs that CI's
# release build compiles, which it made no faster.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(orvanel_pch_default ${ORVANEL_UNITY})
else()
  set(orvanel_pch_default OFF)
endif()
option(ORVANEL_PCH "Compile the test programs over one precompiled header" ${orvanel_pch_default})

if(ORVANEL_PCH)
  add_library(orvanel_test_pch OBJECT ${CMAKE_SOURCE_DIR}/tests/support/precompiled.cpp)
  target_link_libraries(orvanel_test_pch PRIVATE GTest::gtest GTest::gmock)
  target_compile_options(orvanel_test_pch PRIVATE -pthread)
  target_precompile_headers(orvanel_test_pch PRIVATE ${CMAKE_SOURCE_DIR}/tests/support/precompiled.h)
endif()

# With clang the header's own code is compiled once too (-fmodules-codegen): the inline functions and
# the templates instantiated in it are emitted into one object that every test program over that
# header links, rather than into each batch that uses them (about a fifth of a sanitizer batch's
# CPU). That object holds every inline function of gtest's headers, some calling what this libgtest
# never defined (its char8_t printers); the programs link with --gc-sections, which drops the unused
# ones before their symbols are looked up.
# orvanel_pch_code(<target>): <target>, an object library that precompiles a header, compiles that
# header's code into <target>_code.
function(orvanel_pch_code target)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    return()
  endif()
  target_compile_options(${target} PRIVATE -Xclang -fmodules-codegen)
  # Where CMake's Ninja and Makefile generators put the target's header, and the options every
  # source compiles with (those in generator expressions only name macros, which a compiled header
  # carries).
  string(TOUPPER "${CMAKE_BUILD_TYPE}" build_type)
  get_target_property(dir ${target} BINARY_DIR)
  set(pch ${dir}/CMakeFiles/${target}.dir/cmake_pch.hxx.pch)
  set(pch_code ${CMAKE_BINARY_DIR}/${target}_code.o)
  get_directory_property(options DIRECTORY ${CMAKE_SOURCE_DIR} COMPILE_OPTIONS)
  list(FILTER options EXCLUDE REGEX "\\$<|>$")
  separate_arguments(flags UNIX_COMMAND "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${build_type}}")
  add_custom_command(OUTPUT ${pch_code}
    COMMAND ${CMAKE_CXX_COMPILER} ${flags} ${options} -pthread ${CMAKE_CXX23_STANDARD_COMPILE_OPTION}
      -ffunction-sections -Wno-unused-command-line-argument -c ${pch} -o ${pch_code}
    DEPENDS ${target} ${pch}
    COMMENT "Compiling the precompiled header of ${target} into an object"
    VERBATIM)
  add_library(${target}_code STATIC ${pch_code})
  set_target_properties(${target}_code PROPERTIES LINKER_LANGUAGE CXX)
endfunction()

if(ORVANEL_PCH)
  orvanel_pch_code(orvanel_test_pch)
endif()

# orvanel_fixture_pch(<name> HEADERS ... DEPS ...): a precompiled header for the test programs of a
# module whose shared fixture pulls in a large part of the system (the file engine's Database): the
# test header above and HEADERS (of ours, so built with DEPS's include folders and definitions),
# parsed once for all those programs instead of once each. A program takes it with PCH <name>.
function(orvanel_fixture_pch name)
  cmake_parse_arguments(F "" "" "HEADERS;DEPS" ${ARGN})
  if(NOT ORVANEL_PCH)
    return()
  endif()
  add_library(orvanel_${name}_pch OBJECT ${CMAKE_SOURCE_DIR}/tests/support/precompiled.cpp)
  target_include_directories(orvanel_${name}_pch PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(orvanel_${name}_pch PRIVATE ${F_DEPS} GTest::gtest GTest::gmock)
  target_compile_options(orvanel_${name}_pch PRIVATE -pthread)
  target_precompile_headers(orvanel_${name}_pch PRIVATE ${CMAKE_SOURCE_DIR}/tests/support/precompiled.h ${F_HEADERS})
  orvanel_pch_code(orvanel_${name}_pch)
endfunction()

# orvanel_test_pch(<target> [<name>]): <target> includes tests/support/precompiled.h ahead of its
# sources, or the header of orvanel_fixture_pch(<name>).
function(orvanel_test_pch target)
  set(pch orvanel_test_pch)
  if(ARGC GREATER 1)
    set(pch orvanel_${ARGV1}_pch)
  endif()
  if(ORVANEL_PCH)
    target_compile_options(${target} PRIVATE -pthread)
    target_precompile_headers(${target} REUSE_FROM ${pch})
  endif()
  if(TARGET ${pch}_code)
    target_link_libraries(${target} PRIVATE ${pch}_code)
    target_link_options(${target} PRIVATE -Wl,--gc-sections)
  endif()
endfunction()

# The libraries' own precompiled header, for clang: the standard, abseil and asio headers they use
# widely, parsed and their templates instantiated once (-fpch-instantiate-templates) instead of in
# every unity batch. Under clang's -O0 sanitizer build, where the parse is a third of a batch, it
# takes about a fifth off; g++ at -O2 spends its time in the backend, where it buys nothing. It holds
# no header of ours and no gtest, and is compiled without the definitions the libraries add (which
# no header in it looks at), so that every library can reuse it.
if(ORVANEL_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(orvanel_library_pch_source ${CMAKE_BINARY_DIR}/orvanel_library_pch.cpp)
  file(CONFIGURE OUTPUT ${orvanel_library_pch_source} CONTENT "// The libraries' precompiled header.\n")
  add_library(orvanel_library_pch OBJECT ${orvanel_library_pch_source})
  target_precompile_headers(orvanel_library_pch PRIVATE
    <algorithm> <array> <atomic> <chrono> <condition_variable> <cstddef> <cstdint> <cstring> <deque>
    <expected> <functional> <limits> <memory> <mutex> <optional> <shared_mutex> <span> <string>
    <string_view> <utility> <variant> <vector>
    <absl/container/flat_hash_map.h> <absl/container/flat_hash_set.h> <absl/container/inlined_vector.h>
    <boost/asio/io_context.hpp> <boost/asio/steady_timer.hpp>)
  orvanel_lock_analysis(orvanel_library_pch)
endif()

# orvanel_library_pch(<target>): the library <target> includes the libraries' precompiled header. The
# templates instantiated in it are compiled under its floating-point rules, and clang does not compare
# those with a user's: a library or source whose float code is kept exact (-ffp-contract=off) keeps
# its own parse. Decided at the end of the folder's CMakeLists, once its options are set.
function(orvanel_library_pch target)
  if(TARGET orvanel_library_pch)
    cmake_language(EVAL CODE "cmake_language(DEFER CALL orvanel_library_pch_reuse ${target})")
  endif()
endfunction()

function(orvanel_library_pch_reuse target)
  set(exact -ffp-contract=off)
  get_target_property(options ${target} COMPILE_OPTIONS)
  if(exact IN_LIST options)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  foreach(source IN LISTS sources)
    get_source_file_property(options ${source} COMPILE_OPTIONS)
    if(exact IN_LIST options)
      set_source_files_properties(${source} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
  target_precompile_headers(${target} REUSE_FROM orvanel_library_pch)
endfunction()
