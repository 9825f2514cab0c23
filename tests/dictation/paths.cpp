// The build's absolute path of the program reaches this file only.
#include "tests/dictation/harness.hpp"

namespace tarn_dictation_test {

std::filesystem::path dictation_bin() { return TARN_DICTATION_BIN; }

}  // namespace tarn_dictation_test
