// The reference answers table tests compare the engine's with: the Python
// scripts in tests/support/oracles and Ajv under node, each given a JSON value
// on its standard input and read back as the JSON value it writes.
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

// Whether Ajv (strict mode) finds each arguments text valid against the
// parameter schema of `definition`, a function tool; null with the reason in
// `error` when node or the bundle cannot answer.
inline nlohmann::json ajv_accepts(const nlohmann::json& definition, const nlohmann::json& arguments,
                                  std::string& error) {
  const auto bundle = source_dir() / "third_party/ajv-dist/dist/ajv7.bundle.js";
  if (!std::filesystem::exists(bundle)) {
    error = "run scripts/setup: Ajv's bundle is missing";
    return nullptr;
  }
  TempDir dir("tarn-oracle");
  const auto in = dir / "in.json";
  write_file(in, nlohmann::json({{"definition", definition}, {"arguments", arguments}}).dump());
  const std::string cmd = "node " + (source_dir() / "tests/support/schema/validate_args.js").string() + " " +
                          bundle.string() + " < " + in.string() + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) {
    error = "cannot start node";
    return nullptr;
  }
  std::string out;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  const int rc = ::pclose(p);
  auto value = nlohmann::json::parse(out, nullptr, false);
  if (rc != 0 || value.is_discarded()) {
    error = "validate_args.js failed: " + out;
    return nullptr;
  }
  return value;
}

}  // namespace tarn_test
