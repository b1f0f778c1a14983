# ccache as the compiler launcher, with the settings the build relies on
# carried on every command line rather than left to each developer's
# environment or ccache.conf:
#   CCACHE_BASEDIR and CCACHE_NOHASHDIR let two checkouts (or a fresh clone
#   in CI) share their hits;
#   pch_defines,time_macros is what ccache asks for before it caches units
#   that use a precompiled header (without it every test unit misses); the
#   units themselves pass -fpch-preprocess (see cmake/test_pch.cmake).
# CCACHE_DISABLE=1 in the environment still turns the cache off (cold
# measurements), and CCACHE_DIR/CCACHE_MAXSIZE pass through.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(_ccache_launcher
      "${CMAKE_COMMAND}" -E env
      "CCACHE_BASEDIR=${PROJECT_SOURCE_DIR}"
      CCACHE_NOHASHDIR=true
      "CCACHE_SLOPPINESS=pch_defines,time_macros"
      "${CCACHE_PROGRAM}")
  set(CMAKE_C_COMPILER_LAUNCHER ${_ccache_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_ccache_launcher})
endif()
