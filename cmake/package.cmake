include("${CMAKE_CURRENT_LIST_DIR}/test_pch.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/unity.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/fuzz.cmake")

# _quorvand_test_program(<target> SOURCES ... LIBS ... [UNITY_BYTES n]
# [LABELS ...] [NEEDS ...] [PROPERTIES ...]): a test program, a package's
# own or a TEST_GROUP's. Every test may use QUORVAND_SOURCE_DIR and
# QUORVAND_BINARY; they come from tests_support so that no absolute path
# lands on the command line. The precompiled header (which brings
# tests/support/paths.h) and the debug level: cmake/test_pch.cmake.
function(_quorvand_test_program target)
  cmake_parse_arguments(T "" "UNITY_BYTES" "SOURCES;LIBS;LABELS;NEEDS;PROPERTIES" ${ARGN})
  add_executable(${target} ${T_SOURCES})
  target_include_directories(${target} PRIVATE "${PROJECT_SOURCE_DIR}")
  target_link_libraries(${target} PRIVATE ${T_LIBS} tests_support GTest::gmock GTest::gtest_main)
  if(T_UNITY_BYTES)
    set_target_properties(${target} PROPERTIES QUORVAND_UNITY_BYTES ${T_UNITY_BYTES})
  endif()
  quorvand_test_settings(${target})
  if(T_NEEDS)
    list(REMOVE_DUPLICATES T_NEEDS)
    add_dependencies(${target} ${T_NEEDS})
  endif()
  # NO_PRETTY_VALUES: a value-parameterised test is named by its case's
  # index or name, not by its parameter as GoogleTest prints it. Most of
  # this project's parameters are structs that print as their raw bytes,
  # pointers included, so those names changed with every build (and ctest's
  # recorded durations, which order the next run, never applied to them).
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
    PROPERTIES LABELS "${T_LABELS}" ${T_PROPERTIES})
endfunction()

# quorvand_package(): declares the library of one package folder and its tests.
#
#   quorvand_package(
#     DEPS <targets...>        libraries the package links (other packages by
#                              their target name, third parties as dep::name)
#     TEST_DEPS <targets...>   extra libraries its tests link
#     TEST_PROPERTIES <p v...> CTest properties of each of its tests, such
#                              as COST for a package with tests that run
#                              for many seconds
#     TEST_NEEDS <targets...>  targets its tests run (such as quorvand),
#                              built before the tests' program
#     FUZZ_DEPS <targets...>   extra libraries its fuzz targets link
#     TEST_GROUP <group>       its tests join the test program <group>_tests
#                              with those of other packages of the group
#                              (quorvand_test_groups() below) instead of
#                              forming one of their own
#     UNITY_BYTES <n>          source bytes after which one of the library's
#     TEST_UNITY_BYTES <n>     (or test program's) units takes no further
#                              file, for packages whose units take longer
#                              than most per byte (cmake/unity.cmake)
#     [TESTUTIL_LIBRARY]       its *_testutil.cpp helpers form the library
#                              <target>_testutil, for the test programs of
#                              other packages as well, instead of being
#                              compiled into each that needs them
#     [HEADER_ONLY])
#
# The target is named after the folder below src/ with "/" turned into "_"
# (src/core/log -> core_log; tests/fakes/hec -> tests_fakes_hec). Sources are the folder's *.cpp files; files
# ending in _test.cpp form one GoogleTest executable <target>_test registered
# with CTest; files ending in _fuzz.cpp are fuzz targets (cmake/fuzz.cmake),
# linked with the package, its test dependencies and FUZZ_DEPS.
function(quorvand_package)
  cmake_parse_arguments(PKG "HEADER_ONLY;TESTUTIL_LIBRARY" "TEST_GROUP;UNITY_BYTES;TEST_UNITY_BYTES" "DEPS;TEST_DEPS;TEST_PROPERTIES;TEST_NEEDS;FUZZ_DEPS" ${ARGN})
  file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  string(REGEX REPLACE "^src/" "" rel "${rel}")
  string(REPLACE "/" "_" name "${rel}")

  file(GLOB all CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  set(srcs)
  set(tests)
  set(testutils)
  set(fuzzers)
  foreach(f IN LISTS all)
    if(f MATCHES "_testutil\\.cpp$" AND PKG_TESTUTIL_LIBRARY)
      list(APPEND testutils "${f}")
    elseif(f MATCHES "_test\\.cpp$" OR f MATCHES "_testutil\\.cpp$")
      list(APPEND tests "${f}")
    elseif(f MATCHES "_fuzz\\.cpp$")
      list(APPEND fuzzers "${f}")
    else()
      list(APPEND srcs "${f}")
    endif()
  endforeach()

  if(PKG_HEADER_ONLY OR NOT srcs)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(${name} INTERFACE ${PKG_DEPS} Threads::Threads)
  else()
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(${name} PUBLIC ${PKG_DEPS} Threads::Threads)
    if(PKG_UNITY_BYTES)
      set_target_properties(${name} PROPERTIES QUORVAND_UNITY_BYTES ${PKG_UNITY_BYTES})
    endif()
  endif()

  foreach(f IN LISTS fuzzers)
    _quorvand_fuzz_target(${name} "${f}" ${name} ${PKG_TEST_DEPS} ${PKG_FUZZ_DEPS})
  endforeach()

  if(QUORVAND_TESTS AND testutils)
    add_library(${name}_testutil STATIC ${testutils})
    target_include_directories(${name}_testutil PUBLIC "${PROJECT_SOURCE_DIR}")
    target_link_libraries(${name}_testutil PUBLIC ${name} tests_support GTest::gmock GTest::gtest)
    quorvand_test_settings(${name}_testutil)
    list(APPEND PKG_TEST_DEPS ${name}_testutil)
  endif()

  if(QUORVAND_TESTS AND tests AND PKG_TEST_GROUP)
    get_property(known GLOBAL PROPERTY QUORVAND_TEST_GROUPS)
    if(PKG_TEST_GROUP IN_LIST known)
      get_property(properties GLOBAL PROPERTY QUORVAND_TEST_GROUP_${PKG_TEST_GROUP}_PROPERTIES)
      if(NOT "${properties}" STREQUAL "${PKG_TEST_PROPERTIES}")
        message(FATAL_ERROR "${name}: the tests of TEST_GROUP ${PKG_TEST_GROUP} share their properties (${properties})")
      endif()
    else()
      set_property(GLOBAL APPEND PROPERTY QUORVAND_TEST_GROUPS ${PKG_TEST_GROUP})
      set_property(GLOBAL PROPERTY QUORVAND_TEST_GROUP_${PKG_TEST_GROUP}_PROPERTIES "${PKG_TEST_PROPERTIES}")
    endif()
    set_property(GLOBAL APPEND PROPERTY QUORVAND_TEST_GROUP_${PKG_TEST_GROUP}_SOURCES ${tests})
    set_property(GLOBAL APPEND PROPERTY QUORVAND_TEST_GROUP_${PKG_TEST_GROUP}_LIBS ${name} ${PKG_TEST_DEPS})
    set_property(GLOBAL APPEND PROPERTY QUORVAND_TEST_GROUP_${PKG_TEST_GROUP}_NEEDS ${PKG_TEST_NEEDS})
    set_property(GLOBAL APPEND PROPERTY QUORVAND_TEST_GROUP_${PKG_TEST_GROUP}_LABELS ${name})
  elseif(QUORVAND_TESTS AND tests)
    _quorvand_test_program(${name}_test SOURCES ${tests} LIBS ${name} ${PKG_TEST_DEPS}
      UNITY_BYTES "${PKG_TEST_UNITY_BYTES}" LABELS ${name} NEEDS ${PKG_TEST_NEEDS} PROPERTIES ${PKG_TEST_PROPERTIES})
  endif()
endfunction()

# quorvand_test_groups(): one test program per TEST_GROUP, holding the tests
# of all its packages. Called once, after every package is declared.
#
# A test unit pays for more than loading the precompiled header: each
# instantiates and generates again the templates its tests use (the
# pipeline's events and records, GoogleTest's assertions and printers of
# those types, the standard containers), which small packages' tests
# largely share. The 17 single-file test programs of the pipes took 70
# CPU-s as 17 units and 25 as one. Each test still runs in a process of its
# own under the name it had (ctest runs one test per process), from the top
# of the build folder, labelled with the names of all the group's packages
# (so `ctest -L <package>` runs its group). A package keeps its own test
# program when its tests need a main, death tests, settings of their own,
# ctest properties other than the group's, or their program's name (a
# test that finds itself by it); a TEST_P suite whose name another package
# of the group also uses makes GoogleTest refuse the program when the
# build lists its tests.
set(QUORVAND_UNITY_GROUP_BYTES 45000 CACHE STRING "Source bytes after which a unit of a TEST_GROUP's program takes no further file")
function(quorvand_test_groups)
  get_property(groups GLOBAL PROPERTY QUORVAND_TEST_GROUPS)
  list(REMOVE_DUPLICATES groups)
  foreach(group IN LISTS groups)
    get_property(sources GLOBAL PROPERTY QUORVAND_TEST_GROUP_${group}_SOURCES)
    get_property(libs GLOBAL PROPERTY QUORVAND_TEST_GROUP_${group}_LIBS)
    get_property(labels GLOBAL PROPERTY QUORVAND_TEST_GROUP_${group}_LABELS)
    get_property(needs GLOBAL PROPERTY QUORVAND_TEST_GROUP_${group}_NEEDS)
    get_property(properties GLOBAL PROPERTY QUORVAND_TEST_GROUP_${group}_PROPERTIES)
    list(REMOVE_DUPLICATES libs)
    _quorvand_test_program(${group}_tests SOURCES ${sources} LIBS ${libs}
      UNITY_BYTES ${QUORVAND_UNITY_GROUP_BYTES} LABELS ${labels} NEEDS ${needs} PROPERTIES ${properties})
  endforeach()
endfunction()

# quorvand_bench(<name> SOURCES <files...> DEPS <targets...>): one Google
# Benchmark program, built with the benchmarks but never run by the tests.
function(quorvand_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_DEPS} benchmark::benchmark)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/bench")
endfunction()
