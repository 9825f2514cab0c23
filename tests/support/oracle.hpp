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

// What `cmd` printed as JSON, or null (with the reason, named by `what`, in
// `error`) when it could not be run or did not answer JSON.
inline nlohmann::json json_of_command(const std::string& cmd, const std::string& what, std::string& error) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) {
    error = "cannot start " + what;
    return nullptr;
  }
  std::string out;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  const int rc = ::pclose(p);
  auto value = nlohmann::json::parse(out, nullptr, false);
  if (rc != 0 || value.is_discarded()) {
    error = what + " failed: " + out;
    return nullptr;
  }
  return value;
}

// The script's answer, or null (with the reason in `error`) when it could
// not be run or did not answer JSON.
inline nlohmann::json oracle(const std::string& script, const nlohmann::json& input, std::string& error) {
  TempDir dir("tarn-oracle");
  const auto in = dir / "in.json";
  write_file(in, input.dump());
  return json_of_command(
      "python3 " + (source_dir() / "tests/support/oracles" / script).string() + " < " + in.string() + " 2>&1",
      script, error);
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
  return json_of_command("node " + (source_dir() / "tests/support/schema/validate_args.js").string() + " " +
                             bundle.string() + " < " + in.string() + " 2>&1",
                         "validate_args.js", error);
}

}  // namespace tarn_test
