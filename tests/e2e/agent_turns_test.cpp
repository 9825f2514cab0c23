// The turn loop and the model binding through the real binary, with the
// scripted provider on loopback (on a thread of its own) and a stand-in Docker
// daemon for the start's sandbox check.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "tarn-engine/src/storage/sqlite.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tests/support/agent_e2e.hpp"
#include "tests/support/docker/fake_docker.hpp"
#include "tests/support/frame_client.hpp"
#include "tests/support/scripted_provider.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

namespace agent_turns_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tarn_engine::storage::Connection;
using tarn_engine::storage::OpenMode;
using tarn_test::FrameClient;
using tarn_test::Reply;
using tarn_test::Step;
using namespace std::chrono_literals;
using namespace tarn_test::agent_e2e;

// The base class brings the provider, the fake Docker, the core and column(); this one only names
// the temporary folder. Unlike a run in the tools tests, a test here has to script the endpoints
// and choose the local runtime itself.
class AgentTurns : public AgentE2e {
 protected:
  AgentTurns() : AgentE2e("tarn-e2e-turns") {}
};

TEST_F(AgentTurns, ModelBindingCases) {
  auto& p = provider_.server;
  // The endpoint without tools has the longest context, 900000, but cannot serve an agent. The
  // binding is expected to report 200000, the larger of the two that can.
  p.on("/models/" + std::string(MODEL) + "/endpoints",
       endpoints({endpoint({"tools", "reasoning"}, 131072), endpoint({"tools", "reasoning"}, 200000),
                  endpoint({"reasoning"}, 900000)}));
  // "none" is expected back as "off". The default "turbo" is not among the supported efforts, so
  // the binding must not report it.
  p.on("/models",
       Reply::json(200, json({{"data", json::array({{{"id", MODEL},
                                                     {"reasoning",
                                                      {{"supported_efforts", {"low", "high", "none"}},
                                                       {"default_effort", "turbo"},
                                                       {"mandatory", true}}}}})}})
                            .dump()));
  // One endpoint has reasoning but no context length, the other 8192 without reasoning. The
  // binding must then say 8192 and no reasoning.
  p.on("/models/m/plain/endpoints",
       endpoints({endpoint({"tools", "reasoning"}, std::nullopt), endpoint({"tools"}, 8192)}));
  p.on("/models/m/gone/endpoints", Reply::json(404, R"({"error":{"message":"no"}})"));
  p.on("/models/m/bad/endpoints", Reply::text(200, "not json"));
  p.on("/models/m/notools/endpoints", endpoints({endpoint({"reasoning"}, 100)}));

  json def = core_->ok("model.binding", json::object());
  EXPECT_EQ(def["provider"], "openrouter");
  EXPECT_EQ(def["model_id"], MODEL);
  EXPECT_EQ(def["endpoint"], provider_.server.base_url() + "/chat/completions");
  EXPECT_EQ(def["context_length"], 200000);
  EXPECT_EQ(def["reasoning"], true);
  EXPECT_EQ(def["efforts"], json::array({"low", "high", "off"}));
  EXPECT_FALSE(def.contains("default_effort") && !def["default_effort"].is_null()) << def.dump();
  EXPECT_TRUE(def["verified_at_unix_ms"].is_string());
  // The last request the provider saw carries the stored credential as a bearer token.
  EXPECT_EQ(p.requests().back().headers.at("authorization"), "Bearer sk-or-e2e");

  json plain = core_->ok("model.binding", {{"model_id", "m/plain"}});
  EXPECT_EQ(plain["reasoning"], false);
  EXPECT_EQ(plain["context_length"], 8192);
  // The catalogue above lists only MODEL, so m/plain has no efforts to offer.
  EXPECT_EQ(plain["efforts"], json::array());

  // An empty message means that only the error code is compared.
  struct Case {
    json params;
    std::string code, message;
  } cases[] = {
      {{{"model_id", "m/gone"}}, "MODEL_UNAVAILABLE", "model unavailable: m/gone is not offered (404)"},
      {{{"model_id", "m/bad"}}, "PROVIDER_FAILED", "provider error: unreadable model list"},
      {{{"model_id", "m/notools"}},
       "MODEL_UNAVAILABLE",
       "model unavailable: m/notools has no endpoint with tool calls"},
      {{{"model_id", "m/../x"}}, "INVALID_REQUEST", "model_id has unexpected characters"},
      {{{"model_id", "m/x"}, {"extra", 1}}, "INVALID_REQUEST", ""},
  };
  for (const auto& c : cases) {
    json r = core_->call("model.binding", c.params);
    // Fatal, because a successful answer has no error object for the checks below to read.
    ASSERT_EQ(r["ok"], false) << r.dump();
    EXPECT_EQ(r["error"]["code"], c.code) << r.dump();
    if (!c.message.empty()) {
      EXPECT_EQ(r["error"]["message"], c.message) << r.dump();
    }
  }
  // The catalogue was fetched once for all of these.
  EXPECT_EQ(p.count("/models"), 1u);
}

TEST_F(AgentTurns, ASlowCatalogueStillBindsWithoutEfforts) {
  auto& p = provider_.server;
  p.on("/models/" + std::string(MODEL) + "/endpoints", endpoints({endpoint({"tools", "reasoning"}, 1000)}));
  // The catalogue never sends its headers, while the endpoint list answers at once; the binding
  // has to come from the latter alone.
  Reply slow = Reply::json(200, R"({"data":[]})");
  slow.stall_before_headers = true;
  p.on("/models", slow);
  const auto before = std::chrono::steady_clock::now();
  json b = core_->ok("model.binding", json::object());
  // The lower bound shows that the call really waited for the stalled catalogue and did not skip
  // it.
  EXPECT_GE(std::chrono::steady_clock::now() - before, 2900ms);
  EXPECT_EQ(b["efforts"], json::array());
  // A failed fetch is remembered for 5 seconds.
  json again = core_->ok("model.binding", json::object());
  EXPECT_EQ(again["efforts"], json::array());
  // Still one request after two bindings: the second call took the remembered failure and did not
  // wait again.
  EXPECT_EQ(p.count("/models"), 1u);
}

TEST_F(AgentTurns, AStartedRunAnswersThroughTheBinary) {
  auto& p = provider_.server;
  p.on("/models/" + std::string(MODEL) + "/endpoints", endpoints({endpoint({"tools"}, 1000)}));
  // The text comes in two pieces and the usage in the finishing chunk: 42 input and 7 output
  // tokens, read back below as "42/7".
  p.on("/chat/completions", Reply::sse({say("Looked "), say("at it."), finish(42, 7, 0.01), "[DONE]"}));
  // The local (bubblewrap) runtime: the run works in a copy folder, no Docker image.
  core_->ok("sandbox.configure", {{"local_runtime", "macos"}});
  std::string ws = core_->ok("workspace.open", {{"root_path", (tmp_ / "ws").string()}})["workspace_id"];
  json started =
      core_->ok("agent.start", {{"workspace_id", ws}, {"user_request", "look"}, {"client_command_id", "s1"}});
  const std::string task = started["task_id"];
  json run;
  // Polls for at most 200 times 50 ms, ten seconds; a run still going after that fails the state
  // check.
  for (int i = 0; i < 200; ++i) {
    run = core_->ok("agent.get", {{"task_id", task}});
    if (run["state"] != "RUNNING") break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(run["state"], "SUCCEEDED") << run.dump();
  EXPECT_EQ(run["turns"], 1) << run.dump();
  EXPECT_EQ(column("SELECT outcome FROM model_calls"), "OK");
  // column() joins rows with "|": the user's message is item 0 and the assistant's answer item 1.
  EXPECT_EQ(column("SELECT seq FROM conversation_items ORDER BY seq"), "0|1");
  // The first 19 characters are exactly {"role":"assistant", so the role must be the first key of
  // the stored item.
  EXPECT_EQ(column("SELECT substr(item, 1, 19) FROM conversation_items WHERE seq = 1"),
            R"({"role":"assistant")");
  EXPECT_EQ(column("SELECT input_tokens || '/' || output_tokens FROM agent_runs"), "42/7");
  json events = core_->ok("events.list", {{"after_seq", "0"}, {"limit", 500}});
  // The two pieces are expected as one joined delta, followed by the full text as its own event.
  std::vector<std::string> seen;
  for (const auto& e : events["events"]) {
    const std::string type = e["event"]["type"];
    if (type == "agent_delta") seen.push_back("delta:" + e["event"]["text"].get<std::string>());
    if (type == "agent_text") seen.push_back("text:" + e["event"]["text"].get<std::string>());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"delta:Looked at it.", "text:Looked at it."})) << events.dump();
}

TEST_F(AgentTurns, AKilledCoreLeavesTheRunInterruptedAndItsRowsIntact) {
  auto& p = provider_.server;
  p.on("/models/" + std::string(MODEL) + "/endpoints", endpoints({endpoint({"tools"}, 1000)}));
  // The answer starts and then hangs, which keeps the model call open until the core is killed.
  Reply stalled = Reply::sse({say("half an answer")});
  stalled.body.push_back(Step::stall());
  p.on("/chat/completions", stalled);
  // The local (bubblewrap) runtime: the run works in a copy folder, no Docker image.
  core_->ok("sandbox.configure", {{"local_runtime", "macos"}});
  std::string ws = core_->ok("workspace.open", {{"root_path", (tmp_ / "ws").string()}})["workspace_id"];
  json started =
      core_->ok("agent.start", {{"workspace_id", ws}, {"user_request", "look"}, {"client_command_id", "k1"}});
  const std::string task = started["task_id"];
  // Waits until the partial text is stored as an event. Killing earlier could hit the run before
  // the call had begun, and the receipt below would not be there.
  for (int i = 0;
       i < 200 && column("SELECT count(*) FROM events WHERE payload LIKE '%half an answer%'") != "1"; ++i)
    std::this_thread::sleep_for(50ms);
  core_->kill9();
  core_.reset();
  // A dead process is the one way a receipt stays open.
  EXPECT_EQ(column("SELECT outcome FROM model_calls"), "STARTED");
  // The new core opens the same data folder; it is the one that turns the run left active into an
  // interrupted one.
  core_ = std::make_unique<Core>(tmp_ / "data", provider_.server.base_url(), docker_->path());
  json run = core_->ok("agent.get", {{"task_id", task}});
  EXPECT_EQ(run["state"], "INTERRUPTED") << run.dump();
  EXPECT_EQ(run["reason"], "the app stopped while the run was active") << run.dump();
  // Only the user's message is a conversation item. The half answer lives on in the events but is
  // not stored as a reply.
  EXPECT_EQ(column("SELECT seq FROM conversation_items"), "0");
  // The copy folder is still marked ready after the crash.
  EXPECT_EQ(column("SELECT count(*) FROM sandbox_workspaces WHERE state = 'ready'"), "1");
}

// A turn whose written file cannot be stored as a blob (its shard folder's
// name is taken by a file): the checkpoint that would name the blob is not
// stored, nor anything of the next turn, and its request never leaves; the
// tool's result, held before the checkpoint, is stored.
TEST_F(AgentTurns, ACheckpointWhoseBlobCannotBeStoredIsNotStored) {
  auto& p = provider_.server;
  p.on("/models/" + std::string(MODEL) + "/endpoints", endpoints({endpoint({"tools"}, 1000)}));
  core_->ok("sandbox.configure", {{"local_runtime", "macos"}});
  const std::string ws = core_->ok("workspace.open", {{"root_path", (tmp_ / "ws").string()}})["workspace_id"];
  const fs::path blobs = tmp_ / "data" / "blobs";
  std::string content;
  std::string digest;
  // Tries "blocked 0", "blocked 1" and so on until the first two digits of the digest name a shard
  // folder that does not exist yet; only a free name can be taken by a file.
  for (int i = 0; digest.empty() || fs::exists(blobs / digest.substr(0, 2)); ++i) {
    content = "blocked " + std::to_string(i) + "\n";
    digest = tarn_engine::util::digest_hex(std::string_view(content));
  }
  // With a plain file under that name, the folder for this blob cannot be created.
  tarn_test::write_file(blobs / digest.substr(0, 2), "not a folder");
  // The second reply must stay unused; the request count of 1 below proves that the next turn
  // never reached the provider.
  p.on("/chat/completions",
       std::vector<Reply>{answer({call("w1", "write_file", {{"path", "new.txt"}, {"content", content}}),
                                  finish("tool_calls", 10, 1, 0)}),
                          Reply::sse({say("All done."), finish(3, 2, 0), "[DONE]"})});
  const std::string task = core_->ok(
      "agent.start",
      {{"workspace_id", ws}, {"user_request", "write new.txt"}, {"client_command_id", "k1"}})["task_id"];
  json run;
  // Waits past VERIFYING as well as RUNNING, so the state read last is a settled one.
  ASSERT_TRUE(tarn_test::wait_until([&] {
    run = core_->ok("agent.get", {{"task_id", task}});
    return run["state"] != "RUNNING" && run["state"] != "VERIFYING";
  }));
  EXPECT_EQ(run["state"], "INTERRUPTED") << run.dump();
  EXPECT_TRUE(run["reason"].get<std::string>().starts_with("blob store: ")) << run.dump();
  EXPECT_EQ(p.count("/chat/completions"), 1u);
  const std::string where = " WHERE task_id = '" + task + "'";
  EXPECT_EQ(column("SELECT count(*) FROM agent_checkpoints" + where + " AND changes LIKE '%" + digest + "%'"),
            "0");
  // A checkpoint of turn 0 may exist; what must be missing is any from a later turn.
  EXPECT_EQ(column("SELECT count(*) FROM agent_checkpoints" + where + " AND turn > 0"), "0");
  EXPECT_EQ(column("SELECT count(*) FROM blobs WHERE digest = '" + digest + "'"), "0");
  EXPECT_EQ(column("SELECT turns FROM agent_runs" + where), "1");
  // json_extract gives a JSON true as 1, so this counts the result of w1 only if the write
  // succeeded.
  EXPECT_EQ(column("SELECT count(*) FROM conversation_items" + where +
                   " AND json_extract(item, '$.call_id') = 'w1' AND json_extract(item, '$.ok') = 1"),
            "1");
}

// The arguments are JSON text inside a string, "{}", as the chat completions format has it, not a
// nested object.
std::string list_call(const std::string& id) {
  json tc = {{"index", 0},
             {"id", id},
             {"type", "function"},
             {"function", {{"name", "list_files"}, {"arguments", "{}"}}}};
  return json({{"choices", json::array({{{"index", 0}, {"delta", {{"tool_calls", json::array({tc})}}}}})}})
      .dump();
}
// Closes an answer with an empty delta and reports the given prompt size, which lets a test claim
// any token use without sending that much.
std::string tool_finish(std::int64_t prompt) {
  return json({{"choices",
                json::array({{{"index", 0}, {"delta", json::object()}, {"finish_reason", "tool_calls"}}})},
               {"usage", {{"prompt_tokens", prompt}, {"completion_tokens", 1}, {"cost", 0}}}})
      .dump();
}

class AgentLimits : public AgentTurns {
 protected:
  // Starts a run in the copy-folder runtime and waits for its end.
  json run_to_end(const std::string& command) {
    auto& p = provider_.server;
    p.on("/models/" + std::string(MODEL) + "/endpoints", endpoints({endpoint({"tools"}, 200000)}));
    core_->ok("sandbox.configure", {{"local_runtime", "macos"}});
    std::string ws = core_->ok("workspace.open", {{"root_path", (tmp_ / "ws").string()}})["workspace_id"];
    json started = core_->ok(
        "agent.start", {{"workspace_id", ws}, {"user_request", "look"}, {"client_command_id", command}});
    json run;
    // Waits at most 400 times 50 ms, twenty seconds. After that the last answer is returned with
    // RUNNING in it, and the caller's state check fails.
    for (int i = 0; i < 400; ++i) {
      run = core_->ok("agent.get", {{"task_id", started["task_id"]}});
      if (run["state"] != "RUNNING") break;
      std::this_thread::sleep_for(50ms);
    }
    return run;
  }
};

TEST_F(AgentLimits, AnswersOfOneAndAHalfMillionPromptTokensStopTheThirdTurn) {
  // The same reply serves every request, so the model would ask for list_files without end. After
  // turn one 1,500,000 tokens are used, below 2,000,000, so turn two goes out; it brings
  // 3,000,000, and turn three is refused.
  provider_.server.on("/chat/completions", Reply::sse({list_call("l"), tool_finish(1'500'000), "[DONE]"}));
  json run = run_to_end("b1");
  EXPECT_EQ(run["state"], "INTERRUPTED") << run.dump();
  EXPECT_EQ(run["reason"], "input token budget (2000000) used up; resume to continue") << run.dump();
  EXPECT_EQ(provider_.server.count("/chat/completions"), 2u);
  EXPECT_EQ(column("SELECT outcome FROM model_calls"), "OK|OK");
  // The budget is checked before a call and not during it, so the total may end above the limit.
  EXPECT_EQ(column("SELECT input_tokens || '/' || turns FROM agent_runs"), "3000000/2");
}

TEST_F(AgentLimits, AnOpenSpendBudgetRefusesTheCallBeforeAnyReceipt) {
  // A fixture row: nothing in the engine creates budgets.
  {
    // The connection lives only in this block and is closed before the run starts.
    auto c = Connection::open(tmp_ / "data" / "tarn.db", OpenMode::ReadWrite);
    ASSERT_TRUE(c);
    // Beside the running core: its workers' writes are waited for.
    ASSERT_TRUE(c->exec_script(
        "PRAGMA busy_timeout = 10000; BEGIN IMMEDIATE; "
        "CREATE TRIGGER budget AFTER INSERT ON agent_runs BEGIN INSERT INTO task_spend_budgets "
        "(task_id, limit_micros, created_at_ms) VALUES (NEW.task_id, 1000000, 0); END; COMMIT;"));
  }
  // Only there to be noticed: had the call gone out, it would have been answered and counted.
  provider_.server.on("/chat/completions", Reply::sse({say("never"), finish(1, 1, 0), "[DONE]"}));
  json run = run_to_end("o1");
  EXPECT_EQ(run["state"], "FAILED") << run.dump();
  EXPECT_EQ(run["reason"], "This capped task requires a trustworthy maximum charge before dispatch")
      << run.dump();
  // The refusal leaves the budget open, with no receipt written and no request sent.
  EXPECT_EQ(column("SELECT state FROM task_spend_budgets"), "OPEN");
  EXPECT_EQ(column("SELECT count(*) FROM model_calls"), "0");
  EXPECT_EQ(provider_.server.count("/chat/completions"), 0u);
}

}  // namespace
}  // namespace agent_turns_test
