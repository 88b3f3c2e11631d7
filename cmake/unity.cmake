# Unity builds: each library and test program of ours compiles as a few sources that include its
# files in batches, so the heavy headers (absl, asio, gtest, the file engine's Database) are parsed
# and their templates instantiated once per batch rather than once per file: a fresh build does
# about half the compile work. A compiler cache shares per-file objects between checkouts instead,
# so the default follows the launcher.
if(CMAKE_CXX_COMPILER_LAUNCHER)
  set(orvanel_unity_default OFF)
else()
  set(orvanel_unity_default ON)
endif()
option(ORVANEL_UNITY "Compile each library and test program in unity batches" ${orvanel_unity_default})

# Files that keep their own compile: a file-local name of theirs (anonymous namespace) is also
# defined by another file of the same program. Sources with their own compile options stay apart
# by themselves.
set(ORVANEL_UNITY_APART
  tests/episode/journal_test.cpp
  tests/episode/store_test.cpp
  tests/graph/endpoints_test.cpp
  tests/graph/freeze_test.cpp
  tests/graph/placement_test.cpp
  tests/graph/waiting_edges_test.cpp
  tests/transport/h2_session_test.cpp)

# orvanel_unity(<target>): <target> compiles in unity batches when ORVANEL_UNITY is on.
function(orvanel_unity target)
  if(NOT ORVANEL_UNITY)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 16)
  get_target_property(sources ${target} SOURCES)
  foreach(source IN LISTS sources)
    get_filename_component(path ${source} ABSOLUTE)
    file(RELATIVE_PATH path ${CMAKE_SOURCE_DIR} ${path})
    if(path IN_LIST ORVANEL_UNITY_APART)
      set_source_files_properties(${source} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()
