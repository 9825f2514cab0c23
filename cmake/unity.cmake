# Unity batches: each batch of a target's sources compiles as one unit, so the
# headers its sources include (GoogleTest, the engine's fixtures, Asio and the
# records behind them) are parsed, instantiated and generated once per batch
# instead of once per file. A batch of eight test files costs about a fifth of
# the eight compiled apart, eight engine files about half.
#
# CMake's own UNITY_BUILD includes each source by its absolute path, which would
# put the checkout's place into every batch's text and so into its compiler
# cache key (a fresh clone would miss). These batches include their sources by
# their path under the include root instead, and are rewritten only when their
# list changes, so an unchanged batch keeps its object.
#
# In one unit a file's file-local helper overloads or hides a helper of the
# same name in another file, a macro or a `using namespace` reaches the files
# after it, and a call can pick the other file's function with no error.
# scripts/check-unity finds those from the sources' text and splits the
# sources into batches in which no two clash; at build time it checks the
# batches written (a source edited since the build was configured can clash
# anew: the build fails until it is configured again). A source with compile
# settings of its own (definitions, include folders, options), or listed in
# TARN_UNITY_APART, compiles on its own.
#
# The engine's sources batch by folder (BY_FOLDER <root>: the first folder
# under <root>, one layer), so a batch's sources share their headers.
set(TARN_UNITY_BATCH 8 CACHE STRING "sources per unity batch (1: every file apart)")
# The interpreter itself, not a version manager's shim in front of it (which
# costs a configure a second or more at each of its many runs), without the
# site packages the script does not use.
execute_process(COMMAND python3 -c "import sys; print(sys.executable)" OUTPUT_VARIABLE TARN_PYTHON
  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
set(TARN_PYTHON ${TARN_PYTHON} -S)

function(tarn_unity_sources target out_var)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "BY_FOLDER" "")
  set(sources ${arg_UNPARSED_ARGUMENTS})
  if(TARN_UNITY_BATCH LESS_EQUAL 1)
    set(${out_var} ${sources} PARENT_SCOPE)
    return()
  endif()
  list(SORT sources)
  set(result)
  set(groups)
  foreach(src IN LISTS sources)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${src})
    set(own)
    foreach(property COMPILE_DEFINITIONS INCLUDE_DIRECTORIES COMPILE_OPTIONS)
      get_source_file_property(value ${src} ${property})
      if(value)
        set(own TRUE)
      endif()
    endforeach()
    if(rel IN_LIST TARN_UNITY_APART OR own)
      list(APPEND result ${src})
      continue()
    endif()
    set(group all)
    if(arg_BY_FOLDER)
      file(RELATIVE_PATH under ${arg_BY_FOLDER} ${src})
      string(REGEX REPLACE "/.*" "" group ${under})
      if(group STREQUAL under)
        set(group root)
      endif()
    endif()
    if(NOT group IN_LIST groups)
      list(APPEND groups ${group})
      set(group_${group})
    endif()
    list(APPEND group_${group} ${rel})
  endforeach()
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/unity/${target})
  set(written)
  # A folder splits into batches of even size; a target's whole list into
  # runs of TARN_UNITY_BATCH where nothing clashes.
  if(arg_BY_FOLDER)
    set(mode --partition-even)
  else()
    set(mode --partition)
  endif()
  # scripts/check-unity, once for the target: each group's batches, in which
  # no two sources clash (file-local names, macros, using-directives); a
  # source that would change every source after it comes back alone.
  set(grouped)
  foreach(group IN LISTS groups)
    list(APPEND grouped --group ${group} ${group_${group}})
    set(index_${group} 0)
  endforeach()
  set(lines)
  if(grouped)
    execute_process(COMMAND ${TARN_PYTHON} ${CMAKE_SOURCE_DIR}/scripts/check-unity
        ${mode} ${TARN_UNITY_BATCH} ${grouped}
      OUTPUT_VARIABLE lines RESULT_VARIABLE failed WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
    if(failed)
      message(FATAL_ERROR "scripts/check-unity --partition failed for ${target}")
    endif()
  endif()
  string(REPLACE "\n" ";" lines "${lines}")
  foreach(line IN LISTS lines)
    if(line STREQUAL "")
      continue()
    endif()
    string(REPLACE " " ";" members "${line}")
    list(POP_FRONT members group)
    list(LENGTH members size)
    if(size EQUAL 1)
      list(APPEND result ${CMAKE_SOURCE_DIR}/${members})
      continue()
    endif()
    if(arg_BY_FOLDER)
      set(prefix batch_${group}_)
    else()
      set(prefix batch_)
    endif()
    set(content "")
    foreach(rel IN LISTS members)
      string(APPEND content "#include \"${rel}\"\n")
    endforeach()
    set(file ${dir}/${prefix}${index_${group}}.cpp)
    # Rewritten only when its text changes, so its object stays valid.
    file(CONFIGURE OUTPUT ${file} CONTENT "${content}" @ONLY)
    # GCC reports a file-local type inside a template's instance only in
    # files it takes for headers, which an included source now is; apart,
    # the same code compiles clean.
    set_source_files_properties(${file} PROPERTIES COMPILE_OPTIONS -Wno-subobject-linkage)
    list(APPEND result ${file})
    list(APPEND written ${file})
    math(EXPR index_${group} "${index_${group}} + 1")
  endforeach()
  # Batches of an earlier split would otherwise linger (harmless, but
  # confusing when read).
  file(GLOB stale ${dir}/batch_*.cpp)
  foreach(file IN LISTS stale)
    if(NOT file IN_LIST written)
      file(REMOVE ${file})
    endif()
  endforeach()
  if(written)
    # The batches were split for the sources as they were when configured: a
    # source edited since may now clash with another of its batch, and the
    # build fails here until it is configured again.
    add_custom_command(OUTPUT ${dir}/checked
      COMMAND ${TARN_PYTHON} ${CMAKE_SOURCE_DIR}/scripts/check-unity ${dir}
      COMMAND ${CMAKE_COMMAND} -E touch ${dir}/checked
      DEPENDS ${sources} ${written} ${CMAKE_SOURCE_DIR}/scripts/check-unity
      COMMENT "Checking the unity batches of ${target}" VERBATIM)
    add_custom_target(${target}_unity_check ALL DEPENDS ${dir}/checked)
  endif()
  set(${out_var} ${result} PARENT_SCOPE)
endfunction()
