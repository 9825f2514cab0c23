// The reviewed golden files of tests/fixtures/tools: a text is compared with
// its file byte for byte; TARN_WRITE_GOLDEN=1 rewrites the file instead (then
// review the difference before committing).
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/build_paths.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarn_test {

inline std::filesystem::path golden_dir() { return source_dir() / "tests/fixtures/tools"; }

inline void expect_golden(const std::string& file, const std::string& text) {
  if (std::getenv("TARN_WRITE_GOLDEN")) return write_file(golden_dir() / file, text);
  EXPECT_EQ(text, read_file(golden_dir() / file)) << file;
}

}  // namespace tarn_test
