// A model request whose conversation is large (written on the blocking pool)
// is the same request a small one is: one JSON object as the JSON layer writes
// it (members by name, compact), its messages the ones the policy row's digest
// names, a repeated read folded into a pointer.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tarn-engine/src/util/ids.hpp"
#include "tests/support/agent_e2e.hpp"

namespace agent_request_bytes_test {
namespace {

using nlohmann::json;
using tarn_test::Reply;
using namespace tarn_test::agent_e2e;

class AgentRequestBytes : public AgentE2e {
 protected:
  AgentRequestBytes() : AgentE2e("tarn-e2e-request-bytes") {}
};

TEST_F(AgentRequestBytes, ALargeConversationIsSentAsTheJsonOfItsRequest) {
  // Four files of 30 KB of text that JSON escapes and UTF-8 spells in several
  // widths: 120 KB of tool results, past what the engine thread writes itself.
  std::vector<std::string> payloads;
  for (int f = 0; f < 4; ++f) {
    std::string text;
    for (int i = 0; text.size() < 30'000; ++i)
      text += "file " + std::to_string(f) + " line " + std::to_string(i) +
              ": \"quoted\"\t\\ caf\u00e9 \u4e2d\u6587 \U0001F600 \x01\n";
    tarn_test::write_file(tmp_ / "ws" / ("big" + std::to_string(f) + ".txt"), text);
    payloads.push_back(
        call("r" + std::to_string(f), "read_file", {{"path", "big" + std::to_string(f) + ".txt"}}, f));
  }
  // The first file again: the same bytes, folded.
  payloads.push_back(call("r4", "read_file", {{"path", "big0.txt"}}, 4));
  payloads.push_back(finish("tool_calls", 10, 1, 0));
  auto& p = provider_.server;
  p.on("/models/" + std::string(MODEL) + "/endpoints", endpoints());
  p.on("/chat/completions",
       std::vector<Reply>{answer(payloads), answer({say("Read them."), finish(10, 1, 0)}),
                          answer({say("Read them."), finish(10, 1, 0)})});
  core_->ok("sandbox.configure", {{"local_runtime", "macos"}});
  const std::string ws = core_->ok("workspace.open", {{"root_path", (tmp_ / "ws").string()}})["workspace_id"];
  const std::string task = core_->ok(
      "agent.start",
      {{"workspace_id", ws}, {"user_request", "read the files"}, {"client_command_id", "b1"}})["task_id"];
  const json run = core_->settled_run(task);
  EXPECT_EQ(run["state"], "SUCCEEDED") << run.dump().substr(0, 600);

  std::vector<std::string> bodies;
  for (const auto& r : p.requests())
    if (r.target == "/chat/completions") bodies.push_back(r.body);
  ASSERT_GE(bodies.size(), 2u);
  const std::string& sent = bodies[1];
  ASSERT_GT(sent.size(), 100'000u);
  const json body = json::parse(sent);
  // Byte for byte the request object written whole.
  EXPECT_EQ(body.dump(), sent);
  const json& messages = body["messages"];
  // The last message carries the cache marker: its text is a block.
  auto text_of = [](const json& m) {
    const json& c = m["content"];
    return c.is_string() ? c.get<std::string>() : c[0]["text"].get<std::string>();
  };
  std::vector<json> tools_results;
  for (const auto& m : messages)
    if (m["role"] == "tool") tools_results.push_back(m);
  ASSERT_EQ(tools_results.size(), 5u) << messages.dump().substr(0, 400);
  EXPECT_NE(text_of(tools_results[0]).find("caf\u00e9 \u4e2d\u6587 \U0001F600"), std::string::npos);
  // The second read returned the same bytes: folded into a pointer at the first.
  EXPECT_NE(text_of(tools_results[4]).find("exactly the same bytes as tool call r0"), std::string::npos)
      << text_of(tools_results[4]).substr(0, 200);
  // The policy row of that call names these messages.
  const std::string digests = column(
      "SELECT json_extract(detail, '$.messages_digest') FROM agent_efficiency_events WHERE task_id = '" +
      task + "' AND kind = 'model_request_policy' ORDER BY rowid");
  EXPECT_NE(digests.find(tarn_engine::util::digest_hex(std::string_view(messages.dump()))), std::string::npos)
      << digests;
  EXPECT_EQ(column("SELECT count(*) FROM agent_efficiency_events WHERE task_id = '" + task +
                   "' AND kind = 'duplicate_read_bytes_removed'"),
            "1");
}

}  // namespace
}  // namespace agent_request_bytes_test
