# A precompiled header of the standard library for every library, program
# and benchmark unit; the test executables have their own
# (cmake/test_pch.cmake). Parsing the standard headers was a third to a
# half of a typical library unit at -O2 -g1: a unit that includes only
# these headers takes 0.1 instead of 0.7 CPU-s, forty library units picked
# at random took 64.3 instead of 84.7 CPU-s and six benchmark units 10.6
# instead of 12.9 (each unit's old and new command back to back on one
# core; CONTRIBUTING.md, "Build time", has the whole build).
#
# Only standard headers go in, so that a change to a project or
# third-party header rebuilds no more than it did; fmt stays out because
# the units that link it define FMT_SHARED and the others do not, and GCC
# uses a precompiled header only where each macro it saw defined is
# defined the same way. For the same reason every unit is compiled with
# -pthread (which defines _REENTRANT): glibc's pthreads live in libc, so
# the flag changes nothing else.
#
# Since every unit sees these headers, a library file that forgets to
# include one of them still compiles; -DQUORVAND_PCH=OFF builds without
# either precompiled header and shows what each file lacks.
if(NOT QUORVAND_PCH)
  return()
endif()
add_compile_options(-pthread)
add_library(quorvand_lib_pch STATIC "${PROJECT_SOURCE_DIR}/cmake/lib_pch.cpp")
target_precompile_headers(quorvand_lib_pch PRIVATE
  <algorithm> <array> <atomic> <chrono> <cmath> <cstdint> <cstdlib>
  <cstring> <expected> <functional> <map> <memory> <mutex> <optional> <set>
  <source_location> <span> <sstream> <string> <string_view> <system_error>
  <tuple> <unordered_map> <utility> <variant> <vector>)

# A unit that cannot use the header (other macros or flags) says so
# (-Winvalid-pch) and compiles without it rather than failing the build;
# -fpch-preprocess lets ccache hash the header behind it.
set(_quorvand_lib_pch_options -Wno-error=invalid-pch)
if(CCACHE_PROGRAM)
  list(APPEND _quorvand_lib_pch_options -fpch-preprocess)
endif()
target_compile_options(quorvand_lib_pch PRIVATE ${_quorvand_lib_pch_options})

# quorvand_library_pch(<dir>): gives every target declared below <dir> that
# compiles sources and has no precompiled header of its own (the test
# executables have theirs) the standard library's. Called once, after every
# folder is added, so that targets declared by hand get it too.
function(quorvand_library_pch dir)
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$"
       OR t STREQUAL "quorvand_lib_pch")
      continue()
    endif()
    get_target_property(reuse ${t} PRECOMPILE_HEADERS_REUSE_FROM)
    get_target_property(own ${t} PRECOMPILE_HEADERS)
    if(reuse OR own)
      continue()
    endif()
    target_precompile_headers(${t} REUSE_FROM quorvand_lib_pch)
    target_compile_options(${t} PRIVATE ${_quorvand_lib_pch_options})
  endforeach()
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(d IN LISTS subdirs)
    quorvand_library_pch("${d}")
  endforeach()
endfunction()
