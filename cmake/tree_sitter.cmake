# The tree-sitter runtime and the five grammars the syntax index parses, all
# C sources fetched by scripts/fetch-npm-sources. One static library; only
# index/ includes the runtime's header.
set(TS_DIR ${CMAKE_SOURCE_DIR}/third_party)
set(TS_RUNTIME ${TS_DIR}/tree-sitter/vendor/tree-sitter/lib)
foreach(probe ${TS_RUNTIME}/src/lib.c ${TS_DIR}/tree-sitter-rust/src/parser.c
        ${TS_DIR}/tree-sitter-python/src/parser.c ${TS_DIR}/tree-sitter-javascript/src/parser.c
        ${TS_DIR}/tree-sitter-typescript/typescript/src/parser.c ${TS_DIR}/tree-sitter-typescript/tsx/src/parser.c)
  if(NOT EXISTS ${probe})
    message(FATAL_ERROR "tree-sitter sources are missing (${probe}): run scripts/setup")
  endif()
endforeach()

set(ts_grammar_dirs
  ${TS_DIR}/tree-sitter-rust/src
  ${TS_DIR}/tree-sitter-python/src
  ${TS_DIR}/tree-sitter-javascript/src
  ${TS_DIR}/tree-sitter-typescript/typescript/src
  ${TS_DIR}/tree-sitter-typescript/tsx/src)
set(ts_grammar_sources)
foreach(dir IN LISTS ts_grammar_dirs)
  list(APPEND ts_grammar_sources ${dir}/parser.c ${dir}/scanner.c)
  # Each grammar includes its own copy of tree_sitter/parser.h.
  set_source_files_properties(${dir}/parser.c ${dir}/scanner.c PROPERTIES
    INCLUDE_DIRECTORIES ${dir}
    # The generated tables are large; debug info for them only slows the build.
    COMPILE_OPTIONS "-g0;-w")
endforeach()

add_library(tree_sitter STATIC ${TS_RUNTIME}/src/lib.c ${ts_grammar_sources})
target_include_directories(tree_sitter SYSTEM PUBLIC ${TS_RUNTIME}/include)
target_include_directories(tree_sitter PRIVATE ${TS_RUNTIME}/src)
target_compile_definitions(tree_sitter PRIVATE _POSIX_C_SOURCE=200112L _DEFAULT_SOURCE)
target_compile_options(tree_sitter PRIVATE -w)

