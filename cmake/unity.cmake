# Unity builds: each library and test program of ours compiles as one source that includes all its
# files, so the heavy headers (absl, asio, gtest, the file engine's Database) are parsed and their
# templates instantiated once per target rather than once per file: a fresh build does about half
# the compile work. One batch rather than several of 16: a batch of the few files left over costs a
# whole parse of those headers, and there are enough targets to keep the jobs busy. A compiler cache
# shares per-file objects between checkouts instead, so the default follows the launcher.
if(CMAKE_CXX_COMPILER_LAUNCHER)
  set(orvanel_unity_default OFF)
else()
  set(orvanel_unity_default ON)
endif()
option(ORVANEL_UNITY "Compile each library and test program in unity batches" ${orvanel_unity_default})

# A batch is one translation unit: the file-local names (anonymous namespace) of the sources of one
# library or test program are distinct, and a helper that two test files share lives in their fixture.
# orvanel_unity(<target>): <target> compiles as one unity batch when ORVANEL_UNITY is on.
function(orvanel_unity target)
  if(NOT ORVANEL_UNITY)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
endfunction()
