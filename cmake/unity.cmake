# Unity builds: a target's source files are compiled a few at a time as one
# unit, so that what every unit pays whatever its size (loading the
# precompiled header, instantiating and generating the standard library's
# and fmt's templates that nearly every file uses) is paid once per group
# instead of once per file.
#
# A target's files make as few units as <max_files> files and <max_bytes> of
# source per unit allow, and are spread over them evenly, in order: a unit's
# time goes with its length on top of that fixed cost, so a few long files
# side by side would make one unit several times slower than the rest. A
# file longer than the limit is a unit of its own. Bytes are a rough
# measure: per byte, a unit whose files include httplib or nlohmann/json,
# or hold long tables, takes up to twice as long as most, and such targets
# set a lower limit of their own (QUORVAND_UNITY_BYTES, below) so that no
# unit takes much above 15 CPU-s on a slow machine.
#
# So that files compiled together keep their helpers apart, a file may put
# its file-local code in `namespace { inline namespace QUORVAND_UNITY_ID {`
# ... `}}`; a file whose helpers clash with a neighbour's and cannot be
# changed is left out of the unit with the source property
# SKIP_UNITY_BUILD_INCLUDE. Files that skip the precompiled header are left
# out too, as a unit can only have one.
#
# -DQUORVAND_PCH=OFF turns unity builds off as well, so that one build
# compiles every file on its own and shows the includes it lacks.
set(QUORVAND_UNITY_LIBS 8 CACHE STRING "Library, program and benchmark files compiled together as one unit at most (0: each alone)")
set(QUORVAND_UNITY_LIB_BYTES 60000 CACHE STRING "Source bytes after which a library unit takes no further file")

# Nearly every library file defines the logger of its package in an
# anonymous namespace, as `logger()` or `packageLogger()`. Where every file
# of a target that uses one of these names defines its own, each file's gets
# a name of its own within the unit (a macro around each file). Where some
# files use one that a header defines, the files that define their own are
# compiled alone.
set(_quorvand_unity_loggers logger packageLogger)
set(_quorvand_unity_cat "#define QUORVAND_UNITY_CAT2(a, b) a##_##b
#define QUORVAND_UNITY_CAT(a, b) QUORVAND_UNITY_CAT2(a, b)")

# _quorvand_unity_split(<out> <max_bytes> <max_files> <sizes...>): for files
# of these sizes, taken in order into units under the limits, the number
# (from 0) of each file's unit.
function(_quorvand_unity_split out max_bytes max_files)
  set(units)
  set(unit 0)
  set(files 0)
  set(total 0)
  foreach(bytes IN LISTS ARGN)
    math(EXPR after "${total} + ${bytes}")
    if(files GREATER 0 AND (files GREATER_EQUAL max_files OR after GREATER max_bytes))
      math(EXPR unit "${unit} + 1")
      set(files 0)
      set(after ${bytes})
    endif()
    math(EXPR files "${files} + 1")
    set(total ${after})
    list(APPEND units ${unit})
  endforeach()
  set(${out} ${units} PARENT_SCOPE)
endfunction()

# quorvand_unity(<target> <max_files> <max_bytes> [LOGGERS]): groups the
# target's .cpp files into units; LOGGERS gives file-local loggers names of
# their own (above). A target whose code takes longer than most per byte
# (heavy headers, long tables) sets a lower limit of its own in the target
# property QUORVAND_UNITY_BYTES (quorvand_package's UNITY_BYTES and
# TEST_UNITY_BYTES), so that none of its units exceeds the others' time.
function(quorvand_unity target max_files max_bytes)
  # Tells quorvand_library_unity() that the target has its settings, even
  # when they are one file per unit.
  set_property(TARGET ${target} PROPERTY QUORVAND_UNITY_SET ON)
  if(NOT QUORVAND_PCH OR NOT max_files OR max_files LESS 2)
    return()
  endif()
  get_target_property(own_bytes ${target} QUORVAND_UNITY_BYTES)
  if(own_bytes AND own_bytes LESS max_bytes)
    set(max_bytes ${own_bytes})
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(paths)
  foreach(name IN LISTS _quorvand_unity_loggers)
    set(local_${name})
    set(header_${name} OFF)
  endforeach()
  foreach(f IN LISTS sources)
    if(NOT f MATCHES "\\.cpp$")
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH f BASE_DIRECTORY "${source_dir}" OUTPUT_VARIABLE path)
    get_source_file_property(skip_unity "${path}" TARGET_DIRECTORY ${target} SKIP_UNITY_BUILD_INCLUDE)
    get_source_file_property(skip_pch "${path}" TARGET_DIRECTORY ${target} SKIP_PRECOMPILE_HEADERS)
    if(skip_pch)
      set_source_files_properties("${path}" TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUDE ON)
      continue()
    elseif(skip_unity)
      continue()
    endif()
    list(APPEND paths "${path}")
    if("LOGGERS" IN_LIST ARGN)
      foreach(name IN LISTS _quorvand_unity_loggers)
        file(STRINGS "${path}" defines REGEX "(Logger|auto)& ${name}(\\(\\) *{| *=)" LIMIT_COUNT 1)
        if(defines)
          list(APPEND local_${name} "${path}")
        else()
          file(STRINGS "${path}" uses REGEX "${name}\\(\\)" LIMIT_COUNT 1)
          if(uses)
            set(header_${name} ON)
          endif()
        endif()
      endforeach()
    endif()
  endforeach()
  set(code_before "")
  set(code_after "")
  foreach(name IN LISTS _quorvand_unity_loggers)
    list(LENGTH local_${name} count)
    if(header_${name} AND count GREATER 0)
      list(REMOVE_ITEM paths ${local_${name}})
      set_source_files_properties(${local_${name}} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUDE ON)
    elseif(count GREATER 1)
      string(APPEND code_before "\n#define ${name} QUORVAND_UNITY_CAT(${name}, QUORVAND_UNITY_ID)")
      string(APPEND code_after "\n#undef ${name}")
    endif()
  endforeach()
  if(code_before)
    set(code_before "${_quorvand_unity_cat}${code_before}")
  endif()
  list(LENGTH paths count)
  if(count LESS 2)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP UNITY_BUILD_UNIQUE_ID QUORVAND_UNITY_ID
    UNITY_BUILD_CODE_BEFORE_INCLUDE "${code_before}"
    UNITY_BUILD_CODE_AFTER_INCLUDE "${code_after}")
  # GCC warns of a class with a member of a type from an anonymous
  # namespace unless the class is defined in the file being compiled, which
  # in a unit of several files only the unity file itself is. The build
  # without unity (-DQUORVAND_PCH=OFF) still checks it.
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  # The fewest units the limits allow, with the files spread evenly across
  # them: filled up to the limits, the last unit of a target took what was
  # left and the others were as long as allowed, so the slowest units were
  # longer than they needed to be for the same number of units. Files stay
  # in order, so that each unit keeps the neighbours it was built with.
  set(sizes)
  foreach(path IN LISTS paths)
    file(SIZE "${path}" bytes)
    list(APPEND sizes ${bytes})
  endforeach()
  _quorvand_unity_split(split ${max_bytes} ${max_files} ${sizes})
  list(GET split -1 last)
  set(low 1)
  set(high ${max_bytes})
  while(low LESS high)
    math(EXPR mid "(${low} + ${high}) / 2")
    _quorvand_unity_split(split ${mid} ${max_files} ${sizes})
    list(GET split -1 n)
    if(n GREATER last)
      math(EXPR low "${mid} + 1")
    else()
      set(high ${mid})
    endif()
  endwhile()
  _quorvand_unity_split(split ${high} ${max_files} ${sizes})
  foreach(path group IN ZIP_LISTS paths split)
    set_source_files_properties("${path}" TARGET_DIRECTORY ${target} PROPERTIES UNITY_GROUP ${group})
  endforeach()
endfunction()

# quorvand_library_unity(<dir>): unity builds for every target declared
# below <dir> that compiles sources and has no unity build of its own (the
# test executables have theirs). Called once, after every folder is added,
# so that targets declared by hand get it too.
function(quorvand_library_unity dir)
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(done ${t} QUORVAND_UNITY_SET)
    if(done)
      continue()
    endif()
    quorvand_unity(${t} "${QUORVAND_UNITY_LIBS}" "${QUORVAND_UNITY_LIB_BYTES}" LOGGERS)
  endforeach()
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(d IN LISTS subdirs)
    quorvand_library_unity("${d}")
  endforeach()
endfunction()
