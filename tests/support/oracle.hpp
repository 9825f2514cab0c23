// Runs one of the Python scripts in tests/support/oracles with a JSON value on
// its standard input and reads back the JSON value it writes: the reference
// answer a table test compares the engine's with.
#pragma once
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/support/build_paths.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarn_test {

// The script's answer, or null (with the reason in `error`) when it could
// not be run or did not answer JSON.
inline nlohmann::json oracle(const std::string& script, const nlohmann::json& input, std::string& error) {
  TempDir dir("tarn-oracle");
  const auto in = dir / "in.json";
  write_file(in, input.dump());
  const std::string cmd =
      "python3 " + (source_dir() / "tests/support/oracles" / script).string() + " < " + in.string() + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) {
    error = "cannot start python3";
    return nullptr;
  }
  std::string out;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  const int rc = ::pclose(p);
  auto value = nlohmann::json::parse(out, nullptr, false);
  if (rc != 0 || value.is_discarded()) {
    error = script + " failed: " + out;
    return nullptr;
  }
  return value;
}

}  // namespace tarn_test
