// Helpers for the storage tests: a temporary data directory, and run_to_end
// from the shared test support.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>

#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/run.hpp"

namespace tarn_test {

struct DataDirFixture {
  DataDirFixture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tarn-storage-XXXXXX").string();
    char* p = ::mkdtemp(tmpl.data());
    if (!p) throw std::runtime_error("mkdtemp failed");
    path = p;
  }
  ~DataDirFixture() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
};

}  // namespace tarn_test
