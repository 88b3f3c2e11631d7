# A precompiled header for the test programs: gtest and the standard, abseil and asio headers that
# most tests share are parsed once for the whole build rather than once per unity batch. A target
# of its own compiles it with gtest's flags and -pthread (which protobuf's users get), and every test
# program reuses it with -pthread too: the definitions the programs add (the modules', a test's own)
# are names that none of these headers looks at. It follows the unity default: a compiler cache does
# not take precompiled headers as they are.
option(ORVANEL_PCH "Compile the test programs over one precompiled header" ${ORVANEL_UNITY})

if(ORVANEL_PCH)
  add_library(orvanel_test_pch OBJECT ${CMAKE_SOURCE_DIR}/tests/support/precompiled.cpp)
  target_link_libraries(orvanel_test_pch PRIVATE GTest::gtest GTest::gmock)
  target_compile_options(orvanel_test_pch PRIVATE -pthread)
  target_precompile_headers(orvanel_test_pch PRIVATE ${CMAKE_SOURCE_DIR}/tests/support/precompiled.h)
endif()

# orvanel_test_pch(<target>): <target> includes tests/support/precompiled.h ahead of its sources.
function(orvanel_test_pch target)
  if(ORVANEL_PCH)
    target_compile_options(${target} PRIVATE -pthread)
    target_precompile_headers(${target} REUSE_FROM orvanel_test_pch)
  endif()
endfunction()
