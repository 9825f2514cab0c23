# Build information of `tarn-core --build-info`: the target triple and profile of
# this build, and a SHA-256 over the tracked sources, recomputed at every build.
string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" tarn_arch)
if(tarn_arch STREQUAL "amd64")
  set(tarn_arch x86_64)
elseif(tarn_arch STREQUAL "arm64")
  set(tarn_arch aarch64)
endif()
string(TOLOWER "${CMAKE_SYSTEM_NAME}" tarn_os)
if(tarn_os STREQUAL "linux")
  set(TARN_TARGET "${tarn_arch}-unknown-linux-gnu")
elseif(tarn_os STREQUAL "darwin")
  set(TARN_TARGET "${tarn_arch}-apple-darwin")
else()
  set(TARN_TARGET "${tarn_arch}-unknown-${tarn_os}")
endif()
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(TARN_PROFILE debug)
else()
  set(TARN_PROFILE release)
endif()

set(TARN_BUILD_INFO_CPP ${CMAKE_BINARY_DIR}/generated/build_info.cpp)
add_custom_target(tarn_source_digest
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DOUT=${TARN_BUILD_INFO_CPP}
          -DTARGET=${TARN_TARGET} -DPROFILE=${TARN_PROFILE}
          -P ${CMAKE_SOURCE_DIR}/cmake/source_digest.cmake
  BYPRODUCTS ${TARN_BUILD_INFO_CPP}
  COMMENT "" VERBATIM)
