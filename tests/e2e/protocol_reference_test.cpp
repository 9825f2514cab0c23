// The protocol reference for client writers: the committed docs/protocol is
// what the generator writes from today's table and records (so a record change
// the reference does not follow fails here), the changelog's method count is
// the generator's, a client written from the reference alone speaks to the
// built core, and the suite's frame check refuses what the schema refuses.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/build_paths.hpp"
#include "tests/support/frame_client.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/temp_dir.hpp"

namespace protocol_reference_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tarn_test::read_file;
using tarn_test::shell_output;
using tarn_test::source_dir;
using tarn_test::TempDir;

fs::path generator() { return fs::path(tarn_test::core_binary()).parent_path() / "tarn-protocol-reference"; }

std::string sh_arg(const fs::path& p) { return "'" + p.string() + "'"; }

TEST(ProtocolReferenceE2E, CommittedReferenceAndChangelogAreWhatTheGeneratorWritesNow) {
  TempDir out("tarn-reference");
  const std::string printed =
      shell_output(sh_arg(generator()) + " " + sh_arg(out.path()) + " 2>&1; echo rc=$?");
  ASSERT_NE(printed.find("rc=0"), std::string::npos) << printed;
  for (const char* file : {"schema.json", "reference.md"}) {
    const auto committed = source_dir() / "docs/protocol" / file;
    ASSERT_TRUE(fs::exists(committed)) << committed;
    EXPECT_TRUE(read_file(out / file) == read_file(committed))
        << "docs/protocol/" << file
        << " differs from what the code gives; run build/bin/tarn-protocol-reference docs/protocol";
  }
  std::smatch count;
  ASSERT_TRUE(std::regex_search(printed, count, std::regex(R"((\d+) methods)"))) << printed;
  const std::string changelog = read_file(source_dir() / "CHANGELOG.md");
  std::smatch entry;
  ASSERT_TRUE(std::regex_search(changelog, entry, std::regex(R"((\d+) methods)"))) << changelog;
  EXPECT_EQ(entry[1], count[1]) << "CHANGELOG.md's latest entry names another method count";
}

TEST(ProtocolReferenceE2E, ClientWrittenFromTheReferenceOpensPingsListsPreferencesAndReadsEvents) {
  TempDir dir("tarn-reference-client");
  const std::string out =
      shell_output("python3 " + sh_arg(source_dir() / "tests/support/reference_client.py") + " " +
                   sh_arg(tarn_test::core_binary()) + " --data-dir " + sh_arg(dir / "data"));
  const json answer = json::parse(out, nullptr, false);
  ASSERT_TRUE(answer.is_object()) << out;
  EXPECT_EQ(answer["exit"], 0);
  EXPECT_GT(answer["hello_ack"]["methods"].get<int>(), 0);
  EXPECT_EQ(answer["hello_ack"]["storage_ready"], true);
  EXPECT_EQ(answer["hello_ack"]["max_frame_bytes"], "4194304");
  EXPECT_EQ(answer["ping"]["nonce"], "from the reference client");
  EXPECT_TRUE(std::regex_match(answer["ping"]["core_time_unix_ms"].get<std::string>(), std::regex("[0-9]+")));
  EXPECT_TRUE(answer["preferences"]["version"].is_string()) << answer["preferences"];
  EXPECT_TRUE(answer["preferences"]["preferences"].is_object()) << answer["preferences"];
  EXPECT_EQ(answer["events"]["epoch"], answer["hello_ack"]["epoch"]);
  EXPECT_EQ(answer["events"]["gap"], false);
  EXPECT_EQ(answer["events"]["types"][0], "core_started") << answer["events"];
}

// One client's log, as the frame client writes it.
std::string log_of(const std::vector<std::pair<std::string, json>>& frames) {
  std::string out;
  for (const auto& [direction, frame] : frames) out += json{{direction, frame.dump()}}.dump() + "\n";
  return out;
}

json ping_request(json body) {
  return {{"kind", "request"},
          {"protocol_version", 1},
          {"request_id", "p"},
          {"method", "core.ping"},
          {"body", body}};
}
json ok(json body) {
  return {{"kind", "response"}, {"protocol_version", 1}, {"request_id", "p"}, {"ok", true}, {"body", body}};
}
json refused() {
  return {{"kind", "response"},
          {"protocol_version", 1},
          {"request_id", "p"},
          {"ok", false},
          {"error",
           {{"code", "INVALID_REQUEST"}, {"message", "invalid core.ping body"}, {"retry_class", "NEVER"}}}};
}

TEST(ProtocolReferenceE2E, FrameCheckRefusesWhatTheSchemaRefusesAndNamesIt) {
  const auto bundle = source_dir() / "third_party/ajv-dist/dist/ajv7.bundle.js";
  ASSERT_TRUE(fs::exists(bundle)) << "run scripts/setup: Ajv's bundle is missing";
  const json pong = {{"nonce", "n"}, {"core_time_unix_ms", "17"}};
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, json>> frames;
    const char* failure;  // empty: the log passes
  };
  const std::vector<Case> cases = {
      {"a ping and its answer", {{"sent", ping_request({{"nonce", "n"}})}, {"received", ok(pong)}}, ""},
      {"an answer without a required member",
       {{"sent", ping_request({{"nonce", "n"}})}, {"received", ok({{"nonce", "n"}})}},
       "core.ping answer"},
      {"a 64-bit time sent as a number",
       {{"sent", ping_request({{"nonce", "n"}})},
        {"received", ok({{"nonce", "n"}, {"core_time_unix_ms", 17}})}},
       "core.ping answer"},
      {"an accepted request with a member its record does not declare",
       {{"sent", ping_request({{"nonce", "n"}, {"extra", 1}})}, {"received", ok(pong)}},
       "core.ping request"},
      {"a refused request is the test's own business",
       {{"sent", ping_request({{"extra", 1}})}, {"received", refused()}},
       ""},
      {"a frame of the core that is no envelope",
       {{"received", {{"kind", "notice"}, {"protocol_version", 1}}}},
       "not an Envelope"},
      {"an error with a code outside the list",
       {{"sent", ping_request({{"nonce", "n"}})},
        {"received",
         [] {
           json r = refused();
           r["error"]["code"] = "OOPS";
           return r;
         }()}},
       "not an Envelope"},
  };
  for (const auto& c : cases) {
    TempDir logs("tarn-frame-log");
    tarn_test::write_file(logs / "1-0.jsonl", log_of(c.frames));
    const std::string out =
        shell_output("node " + sh_arg(source_dir() / "tests/support/schema/validate_frames.js") + " " +
                     sh_arg(bundle) + " " + sh_arg(source_dir() / "docs/protocol/schema.json") + " " +
                     sh_arg(logs.path()) + " 2>&1; echo rc=$?");
    if (*c.failure == 0) {
      EXPECT_NE(out.find("rc=0"), std::string::npos) << c.what << ": " << out;
    } else {
      EXPECT_NE(out.find("rc=1"), std::string::npos) << c.what << ": " << out;
      EXPECT_NE(out.find(std::string("1-0.jsonl:") + (c.frames.size() == 1 ? "1" : "2")), std::string::npos)
          << c.what << ": " << out;
      EXPECT_NE(out.find(c.failure), std::string::npos) << c.what << ": " << out;
    }
  }
}

}  // namespace
}  // namespace protocol_reference_test
