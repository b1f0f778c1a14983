# Build settings shared by every test executable (see quorvand_package()).
#
# One precompiled header, built once by the quorvand_test_pch target and
# reused by all test executables: the standard library and
# GoogleTest/GoogleMock headers cost about as much to parse as a test file's
# own code, so compiling them once saves that for every test unit. Only
# third-party headers go in: a project header in the PCH would rebuild every
# test when it changes and would hide a test's missing #include.
#
# Test units also carry less debug information (QUORVAND_TEST_DEBUG, -g1 by
# default: line tables, enough for backtraces and breakpoints by line), which
# saves about a fifth of their compile time. Libraries and benchmarks keep
# the build type's flags. Configure with -DQUORVAND_TEST_DEBUG=-g for full
# debug information in the tests, or -DQUORVAND_PCH=OFF to compile without
# the precompiled header (which also checks that every test file includes
# what it uses).
option(QUORVAND_PCH "Precompile the standard and GoogleTest headers for the test executables" ON)
set(QUORVAND_TEST_DEBUG "-g1" CACHE STRING "Debug-information flag for the test executables' units (-g for full)")

set(_quorvand_test_paths_h "${PROJECT_SOURCE_DIR}/tests/support/paths.h")
# -pthread (which defines _REENTRANT) comes to some tests through pkg-config
# flags of their dependencies and not to others; a precompiled header is only
# used with the same macros, so every test unit and the header get it.
# A header that cannot be used is reported (-Winvalid-pch) but does not fail
# a -Werror build: the unit then just compiles without it.
set(_quorvand_test_options ${QUORVAND_TEST_DEBUG} -pthread -Wno-error=invalid-pch)
if(CCACHE_PROGRAM)
  # Lets ccache hash the header behind the precompiled one (cmake/ccache.cmake).
  list(APPEND _quorvand_test_options -fpch-preprocess)
endif()

if(QUORVAND_TESTS AND QUORVAND_PCH)
  add_library(quorvand_test_pch STATIC "${PROJECT_SOURCE_DIR}/cmake/test_pch.cpp")
  target_link_libraries(quorvand_test_pch PRIVATE GTest::gmock GTest::gtest Threads::Threads)
  target_compile_options(quorvand_test_pch PRIVATE ${_quorvand_test_options})
  # paths.h is first so that every test still sees QUORVAND_SOURCE_DIR and
  # QUORVAND_BINARY; GCC uses a precompiled header only as the first include.
  target_precompile_headers(quorvand_test_pch PRIVATE
    "${_quorvand_test_paths_h}"
    <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint>
    <cstdio> <cstdlib> <cstring> <deque> <expected> <filesystem> <fstream>
    <functional> <map> <memory> <mutex> <optional> <set> <span> <sstream>
    <string> <string_view> <thread> <tuple> <unordered_map> <unordered_set>
    <utility> <variant> <vector>
    <gtest/gtest.h> <gmock/gmock.h>)
endif()

# quorvand_test_settings(<target>): the compile settings of one test executable.
function(quorvand_test_settings target)
  target_compile_options(${target} PRIVATE ${_quorvand_test_options})
  if(TARGET quorvand_test_pch)
    target_precompile_headers(${target} REUSE_FROM quorvand_test_pch)
  else()
    target_compile_options(${target} PRIVATE -include "${_quorvand_test_paths_h}")
  endif()
endfunction()
