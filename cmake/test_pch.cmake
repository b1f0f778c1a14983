# Build settings shared by every test executable (see quorvand_package()).
#
# Test units are compiled without optimisation or debug information
# (QUORVAND_TEST_OPT, QUORVAND_TEST_DEBUG_INFO): a test unit is mostly
# GoogleTest's expansions, on which code generation, not parsing, is most of
# the time, while the code under test lives in the libraries, which keep the
# build type's optimisation and line tables (and the benchmarks with them).
# Against -O1 -g1, six of the heaviest test units took 114 s of CPU instead
# of 162 s (-g0 alone: 131 s). Against -Og, the 148 test units (each
# compiled both ways back to back on two cores) took 1,813 instead of
# 2,057 CPU-s, and the whole ctest run on two cores 522 instead of 443 s
# (790 instead of 639 CPU-s): the test programs run a little slower, less
# than the compile time saved.
# A failing test still names its file and line; for a debugger, configure
# with -DQUORVAND_TEST_DEBUG_INFO=-g.
#
# One precompiled header (the standard library, GoogleTest/GoogleMock and
# fmt), built once by the quorvand_test_pch target, is reused by all test
# executables (-DQUORVAND_PCH=OFF to build without it): parsing these
# headers was about half of a test unit's time. Only third-party headers go
# in: a project header in the PCH would rebuild every test when it changes.
# The two exceptions rarely change: tests/support/paths.h and the list of
# GoogleTest comparisons generated once (tests/support/gtest_instances.h).
# nlohmann/json stays out: a precompiled header saves the parsing but not
# the template instantiations its headers leave pending, which GCC performs
# again in every unit, and json.hpp's _json literal pulls in the whole JSON
# parser that way (the 163 test units took a tenth more CPU with it).
# The few test files that use json include it themselves.
option(QUORVAND_PCH "Precompile the standard headers (and GoogleTest, GoogleMock and fmt for the test executables)" ON)
set(QUORVAND_UNITY_TESTS 8 CACHE STRING "Test files compiled together as one unit at most (0: each alone)")
set(QUORVAND_UNITY_TEST_BYTES 80000 CACHE STRING "Source bytes after which a test unit takes no further file")
set(QUORVAND_TEST_OPT "-O0" CACHE STRING "Optimisation flag for the test executables' units")
set(QUORVAND_TEST_DEBUG_INFO "-g0" CACHE STRING "Debug-information flag of the test executables' units")

set(_quorvand_test_paths_h "${PROJECT_SOURCE_DIR}/tests/support/paths.h")
set(_quorvand_test_instances_h "${PROJECT_SOURCE_DIR}/tests/support/gtest_instances.h")
# -pthread (which defines _REENTRANT) comes to some tests through pkg-config
# flags of their dependencies and not to others; a precompiled header is only
# used with the same macros, so every test unit and the header get it.
# A header that cannot be used is reported (-Winvalid-pch) but does not fail
# a -Werror build: the unit then just compiles without it.
# GCC 12's flow warnings (maybe-uninitialized, array-bounds,
# stringop-overflow) depend on what got inlined, and at -O1 over
# GoogleTest's expansions they report sound moves and copies of std::string
# and std::optional; the libraries keep them.
set(_quorvand_test_options ${QUORVAND_TEST_OPT} ${QUORVAND_TEST_DEBUG_INFO} -pthread -Wno-error=invalid-pch -Wno-maybe-uninitialized -Wno-array-bounds -Wno-stringop-overflow)
if(CCACHE_PROGRAM)
  # Lets ccache hash the header behind the precompiled one (cmake/ccache.cmake).
  list(APPEND _quorvand_test_options -fpch-preprocess)
endif()

if(QUORVAND_TESTS AND QUORVAND_PCH)
  add_library(quorvand_test_pch STATIC "${PROJECT_SOURCE_DIR}/cmake/test_pch.cpp")
  target_link_libraries(quorvand_test_pch PRIVATE GTest::gmock GTest::gtest dep::fmt Threads::Threads)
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
    <gtest/gtest.h> <gmock/gmock.h> <fmt/format.h>
    "${_quorvand_test_instances_h}")
  # GoogleTest's comparisons of the types most tests compare, generated once
  # here rather than in every test unit (tests/support/gtest_instances.h,
  # declared to every unit by the header above); every target that uses the
  # header links it.
  add_library(quorvand_test_instances STATIC "${PROJECT_SOURCE_DIR}/tests/support/gtest_instances.cpp")
  target_include_directories(quorvand_test_instances PRIVATE "${PROJECT_SOURCE_DIR}")
  target_link_libraries(quorvand_test_instances PRIVATE GTest::gmock GTest::gtest dep::fmt Threads::Threads)
  target_compile_options(quorvand_test_instances PRIVATE ${_quorvand_test_options})
  target_precompile_headers(quorvand_test_instances REUSE_FROM quorvand_test_pch)
  set_property(TARGET quorvand_test_instances PROPERTY QUORVAND_UNITY_SET ON)
endif()

# quorvand_test_settings(<target>): the compile settings of one test executable.
function(quorvand_test_settings target)
  target_compile_options(${target} PRIVATE ${_quorvand_test_options})
  # At 8 files and 80 kB instead of 5 and 50 kB, the test units (137
  # instead of 159) took 530-556 instead of 578-589 CPU-s, the slowest
  # 11.4-12.0 instead of 10.2-10.9 s (two runs, both settings side by side
  # on three cores each). At 10 files and 100 kB test files that share
  # helpers' names land in one unit and no longer compile. How files are
  # grouped: cmake/unity.cmake.
  quorvand_unity(${target} "${QUORVAND_UNITY_TESTS}" "${QUORVAND_UNITY_TEST_BYTES}")
  # The libraries' optimised template copies, not the -O0 ones of the
  # test units, are kept in the executable (cmake/objects_last).
  if(QUORVAND_LINKER STREQUAL "mold")
    set_property(TARGET ${target} PROPERTY CXX_LINKER_LAUNCHER "${PROJECT_SOURCE_DIR}/cmake/objects_last")
  endif()
  if(TARGET quorvand_test_pch)
    target_precompile_headers(${target} REUSE_FROM quorvand_test_pch)
    target_link_libraries(${target} PRIVATE quorvand_test_instances)
  else()
    target_compile_options(${target} PRIVATE -include "${_quorvand_test_paths_h}")
  endif()
endfunction()
