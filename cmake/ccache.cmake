# The compiler cache. CI builds a fresh clone in another folder right after a
# session built the same sources on the same machine, so nothing in a cache
# key may depend on where the checkout lies:
# - base_dir: absolute paths below the checkout enter the key as paths
#   relative to the build folder; what the objects say of them (__FILE__, the
#   debug information) is relative to the checkout's root by -ffile-prefix-map
#   (CMakeLists.txt), so an object served to another checkout names no path of
#   the one that built it;
# - hash_dir off: the build folder's path, which -g writes into the objects,
#   stays out of the key;
# - pch_defines, time_macros and -fpch-preprocess: what ccache needs to cache
#   a compile that uses a precompiled header at all; include_file_mtime and
#   include_file_ctime: a fresh clone's headers are all newer than the cache;
# - depend mode: a miss takes its includes from the compiler's own -MD output
#   instead of running the preprocessor first, so a cold build pays nothing
#   for the cache;
# - the inode cache: every compile includes the 200 MB precompiled header,
#   whose hash is then computed once, not once per file.
# The cache lies outside every checkout and holds two full builds. Each build
# folder logs its own hits and misses (ccache-stats.log), apart from other
# builds that share the cache.
option(TARN_CCACHE "compile through ccache when it is installed" ON)
find_program(TARN_CCACHE_PROGRAM ccache)
set(TARN_CCACHE_SLOPPINESS "pch_defines,time_macros,include_file_mtime,include_file_ctime")
set(TARN_CCACHE_MAXSIZE "16G")
if(TARN_CCACHE AND TARN_CCACHE_PROGRAM)
  if(DEFINED ENV{TARN_CCACHE_DIR})
    set(dir "$ENV{TARN_CCACHE_DIR}")
  else()
    set(dir /var/cache/tarn-ccache)
    execute_process(COMMAND mkdir -p ${dir} RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
    if(rc EQUAL 0)
      execute_process(COMMAND test -w ${dir} RESULT_VARIABLE rc)
    endif()
    if(NOT rc EQUAL 0)
      set(dir "$ENV{HOME}/.cache/tarn-ccache")
    endif()
  endif()
  set(TARN_CCACHE_DIR "${dir}" CACHE PATH "the compiler cache's folder, outside the checkout")
  set(launcher /usr/bin/env CCACHE_DIR=${TARN_CCACHE_DIR} CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=1 CCACHE_DEPEND=1 CCACHE_INODECACHE=1
      CCACHE_SLOPPINESS=${TARN_CCACHE_SLOPPINESS} CCACHE_MAXSIZE=${TARN_CCACHE_MAXSIZE}
      CCACHE_STATSLOG=${CMAKE_BINARY_DIR}/ccache-stats.log ${TARN_CCACHE_PROGRAM})
  # The fuzz scripts compile outside CMake and take the same launcher from here.
  list(JOIN launcher " " launcher_line)
  file(WRITE ${CMAKE_BINARY_DIR}/compiler-launcher "${launcher_line}\n")
  set(TARN_PCH_LAUNCHER ${CMAKE_SOURCE_DIR}/cmake/fresh-pch ${launcher})
  set(CMAKE_C_COMPILER_LAUNCHER ${launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fpch-preprocess>)
  endif()
else()
  set(TARN_PCH_LAUNCHER ${CMAKE_SOURCE_DIR}/cmake/fresh-pch)
  file(WRITE ${CMAKE_BINARY_DIR}/compiler-launcher "")
endif()
