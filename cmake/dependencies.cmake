# Third-party packages, all from Debian (installed by `make deps`).
find_package(Threads REQUIRED)
find_package(ZLIB REQUIRED)
find_package(zstd CONFIG REQUIRED)
find_package(tomlplusplus CONFIG REQUIRED)
find_package(nlohmann_json CONFIG REQUIRED)
find_package(absl CONFIG REQUIRED)
find_package(Protobuf REQUIRED)
find_package(gRPC CONFIG REQUIRED)
find_package(GTest CONFIG REQUIRED)
find_package(Boost 1.74 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)

# BLAKE3: the reference C implementation that librust-blake3-dev installs, built in place.
file(GLOB BLAKE3_DIRS /usr/share/cargo/registry/blake3-*/c)
list(SORT BLAKE3_DIRS)
list(POP_BACK BLAKE3_DIRS BLAKE3_DIR)
if(NOT BLAKE3_DIR)
  message(FATAL_ERROR "BLAKE3 C sources not found: install librust-blake3-dev")
endif()
add_library(blake3 STATIC
  ${BLAKE3_DIR}/blake3.c ${BLAKE3_DIR}/blake3_dispatch.c ${BLAKE3_DIR}/blake3_portable.c
  ${BLAKE3_DIR}/blake3_sse2_x86-64_unix.S ${BLAKE3_DIR}/blake3_sse41_x86-64_unix.S
  ${BLAKE3_DIR}/blake3_avx2_x86-64_unix.S ${BLAKE3_DIR}/blake3_avx512_x86-64_unix.S)
target_include_directories(blake3 SYSTEM PUBLIC ${BLAKE3_DIR})
set_target_properties(blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_compile_options(blake3 PRIVATE -w)

# Node and npm: only the test build uses them (pinned JavaScript packages for an oracle and the
# Node example); without them those tests are left out.
find_program(ORVANEL_NODE node)
find_program(ORVANEL_NPM npm)

# jemalloc serves malloc in the release executables that serve calls (core/allocator.h says why);
# the sanitizer builds keep their runtime's allocator, which must see every block.
pkg_check_modules(JEMALLOC IMPORTED_TARGET jemalloc)
if(JEMALLOC_FOUND AND NOT ORVANEL_SANITIZE)
  set(orvanel_jemalloc_default ON)
else()
  set(orvanel_jemalloc_default OFF)
endif()
option(ORVANEL_JEMALLOC "Link jemalloc into the servers" ${orvanel_jemalloc_default})
if(ORVANEL_JEMALLOC AND NOT JEMALLOC_FOUND)
  message(FATAL_ERROR "ORVANEL_JEMALLOC is on but jemalloc was not found: install libjemalloc-dev")
endif()

# orvanel_serving_allocator(<target>): <target> runs with the servers' allocator, and ORVANEL_JEMALLOC
# tells its sources when that is jemalloc.
function(orvanel_serving_allocator target)
  if(ORVANEL_JEMALLOC)
    target_link_libraries(${target} PRIVATE PkgConfig::JEMALLOC)
    target_compile_definitions(${target} PRIVATE ORVANEL_JEMALLOC=1)
  endif()
endfunction()
