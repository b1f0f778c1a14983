# Build settings shared by every test executable (see quorvand_package()).
#
# Test units carry less debug information (QUORVAND_TEST_DEBUG, -g1 by
# default: line tables, enough for backtraces and breakpoints by line), which
# saved about a fifth of their compile time when measured. Libraries and
# benchmarks keep the build type's flags. Configure with
# -DQUORVAND_TEST_DEBUG=-g for full debug information in the tests.
#
# -DQUORVAND_PCH=ON adds one precompiled header (the standard library and
# GoogleTest/GoogleMock), built once by the quorvand_test_pch target and
# reused by all test executables. It is off by default: measured, it saved
# only about 5 % of the test units' compile time (their time goes to code
# generation, not to parsing), and with it GCC 12 inlines differently and
# reports -Warray-bounds false positives in std::string that the plain build
# does not, which fails a -Werror build. Only third-party headers go in: a
# project header in the PCH would rebuild every test when it changes.
option(QUORVAND_PCH "Precompile the standard and GoogleTest headers for the test executables" OFF)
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
