# Unity batches for test programs: each batch of a program's sources compiles
# as one unit, so the headers every test file includes (GoogleTest, the engine's
# fixtures and the records behind them) are parsed, instantiated and generated
# once per batch instead of once per file. A batch of eight test files costs
# about a fifth of the eight compiled apart.
#
# CMake's own UNITY_BUILD includes each source by its absolute path, which would
# put the checkout's place into every batch's text and so into its compiler
# cache key (a fresh clone would miss). These batches include their sources by
# their path under the include root instead, and are rewritten only when their
# list changes, so an unchanged batch keeps its object.
#
# A source whose names collide with another's in one unit (file-local helpers
# of the same name, a `using namespace` that makes a later file's name
# ambiguous) is listed in TARN_UNITY_APART and compiles on its own; renaming
# the helper is the better fix.
set(TARN_UNITY_BATCH 8 CACHE STRING "test sources per unity batch (1: every file apart)")

function(tarn_unity_sources target out_var)
  set(sources ${ARGN})
  if(TARN_UNITY_BATCH LESS_EQUAL 1)
    set(${out_var} ${sources} PARENT_SCOPE)
    return()
  endif()
  list(SORT sources)
  set(apart)
  set(batched)
  foreach(src IN LISTS sources)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${src})
    if(rel IN_LIST TARN_UNITY_APART)
      list(APPEND apart ${src})
    else()
      list(APPEND batched ${rel})
    endif()
  endforeach()
  set(result ${apart})
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/unity/${target})
  set(index 0)
  set(count 0)
  set(content "")
  list(LENGTH batched total)
  set(seen 0)
  foreach(rel IN LISTS batched)
    string(APPEND content "#include \"${rel}\"\n")
    math(EXPR count "${count} + 1")
    math(EXPR seen "${seen} + 1")
    if(count EQUAL TARN_UNITY_BATCH OR seen EQUAL total)
      set(file ${dir}/batch_${index}.cpp)
      # Rewritten only when its text changes, so its object stays valid.
      file(CONFIGURE OUTPUT ${file} CONTENT "${content}" @ONLY)
      # GCC reports a file-local type inside a template's instance only in
      # files it takes for headers, which an included source now is; apart,
      # the same code compiles clean.
      set_source_files_properties(${file} PROPERTIES COMPILE_OPTIONS -Wno-subobject-linkage)
      list(APPEND result ${file})
      math(EXPR index "${index} + 1")
      set(count 0)
      set(content "")
    endif()
  endforeach()
  # Batches of an earlier, longer list would otherwise linger (harmless, but
  # confusing when read).
  file(GLOB stale ${dir}/batch_*.cpp)
  foreach(file IN LISTS stale)
    get_filename_component(name ${file} NAME_WE)
    string(REPLACE "batch_" "" n ${name})
    if(n GREATER_EQUAL index)
      file(REMOVE ${file})
    endif()
  endforeach()
  set(${out_var} ${result} PARENT_SCOPE)
endfunction()
