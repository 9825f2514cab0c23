/*
 * Turns the path macros defined by the build into plain functions, so that callers never need the
 * macros themselves.
 */
#include "tests/support/build_paths.hpp"

#include "tests/support/frame_client.hpp"

namespace tarn_test {

std::string core_binary() { return TARN_CORE_BIN; }
std::filesystem::path source_dir() { return TARN_SOURCE_DIR; }
std::string dockerd_state_file() { return TARN_DOCKERD_STATE; }
std::string thread_probe_library() { return TARN_THREAD_PROBE; }

}  // namespace tarn_test
