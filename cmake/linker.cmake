# The linker. mold (Debian package mold, installed by scripts/install-deps)
# links the test executables several times faster than GNU ld; without it
# the toolchain's default is used. -DQUORVAND_LINKER=default keeps GNU ld.
find_program(QUORVAND_MOLD mold)
if(QUORVAND_MOLD)
  set(_linker_default mold)
else()
  set(_linker_default default)
endif()
set(QUORVAND_LINKER "${_linker_default}" CACHE STRING "Linker for the executables: mold, lld, gold or default")
if(NOT QUORVAND_LINKER STREQUAL "default")
  add_link_options("-fuse-ld=${QUORVAND_LINKER}")
endif()
