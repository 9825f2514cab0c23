// A chat's message queue through the real binary: puts and their repeats and
// refusals, attachments kept in the blob store, edits, removals, releases,
// reorders, steering (into the running turn, after it, or sent), stop and
// send, a steer that loses the message to the turn loop, and a kill after a
// put's commit. Rows are checked with sqlite3-style reads beside the core.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "tarn-engine/src/util/base64.hpp"
#include "tests/support/agent_e2e.hpp"
#include "tests/support/frame_client.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

namespace queue_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tarn_test::Reply;
using tarn_test::write_file;
using namespace std::chrono_literals;
using namespace tarn_test::agent_e2e;

// "aGVsbG8K" is "hello\n".
const json TEXT_FILE = {{"name", "notes.txt"}, {"media_type", "text/plain"}, {"data_base64", "aGVsbG8K"}};

// Fixture for the queue tests. A test opens one or more chats whose first turn has already ended,
// puts messages on their queues and reads the queued_messages and agent_runs tables beside the
// running core. Several tests also write states straight into those tables, which gives a run a
// state such as RUNNING or FAILED without playing out a real turn for it.
class QueueE2e : public AgentE2e {
 protected:
  QueueE2e() : AgentE2e("tarn-e2e-queue") {}
  void SetUp() override {
    AgentE2e::SetUp();
    auto& p = provider_.server;
    p.on("/models/" + std::string(MODEL) + "/endpoints", endpoints());
    // The reply a chat request gets unless a test registers another: one message and a finish, so
    // a turn ends after a single request. Tests that need a turn to stay open replace it.
    p.on("/chat/completions", answer({say("Done."), finish(10, 1, 0)}));
    core_->ok("sandbox.configure", {{"local_runtime", "macos"}});
    ws_ = core_->ok("workspace.open", {{"root_path", (tmp_ / "ws").string()}})["workspace_id"];
  }
  // A chat whose first turn has ended.
  std::string chat(const std::string& id = "first") {
    // The id doubles as the client_command_id, so a test that wants two chats in this workspace
    // passes a different id for each, as chat("mine") and chat("other") do.
    const std::string task =
        core_->ok("agent.start",
                  {{"workspace_id", ws_}, {"user_request", "look"}, {"client_command_id", id}})["task_id"];
    core_->settled_run(task);
    // Kept so that a test can set this run's state by SQL or ask for it with agent.get. It names
    // the task of the latest chat() call; chat_in does not touch it.
    task_ = task;
    return core_->ok("agent.get", {{"task_id", task}})["thread_id"];
  }
  json message(const std::string& thread, const std::string& text, json extra = json::object()) {
    // The command id is "cc-" and the first 20 bytes of the text, so it stays at 23 bytes even for
    // a 65,537-byte message. Two texts that share their first 20 bytes share a command id too.
    // Fields in extra replace defaults of the same name or are added beside them.
    json m = {{"thread_id", thread}, {"client_command_id", "cc-" + text.substr(0, 20)}, {"message", text}};
    m.update(extra);
    return m;
  }
  json put(const std::string& id, const json& request, const std::string& behavior = "queue") {
    return core_->call("queue.put", {{"id", id}, {"request", request}, {"behavior", behavior}});
  }
  json err(std::string_view method, json body) {
    // EXPECT and not ASSERT, because gtest's ASSERT macros need a function that returns void. If
    // the call succeeded after all, the missing "error" reads as null and the caller's own
    // comparison fails as well.
    json r = core_->call(method, std::move(body));
    EXPECT_EQ(r["ok"], false) << method << ": " << r.dump();
    return r["error"];
  }
  std::string q(const std::string& sql) { return core_->column(sql); }
  std::vector<std::string> ids(const json& listing) {
    // The listing's order is kept, so comparing the result with a vector checks the order of the
    // queue and not just its members.
    std::vector<std::string> out;
    for (const auto& m : listing["messages"]) out.push_back(m["id"]);
    return out;
  }

  // A chat whose first turn has ended, in a project of its own: a turn the
  // worker starts there keeps no other chat waiting.
  std::string chat_in(const std::string& name) {
    // The name serves as folder and as command id, so it has to be unique within a test.
    fs::create_directories(tmp_ / name);
    const std::string ws =
        core_->ok("workspace.open", {{"root_path", (tmp_ / name).string()}})["workspace_id"];
    const std::string task =
        core_->ok("agent.start",
                  {{"workspace_id", ws}, {"user_request", "look"}, {"client_command_id", name}})["task_id"];
    core_->settled_run(task);
    return core_->ok("agent.get", {{"task_id", task}})["thread_id"];
  }
  std::string state_of(const std::string& id) {
    // When error is NULL, '|' || error is NULL as well and COALESCE makes it empty. A row without
    // an error therefore reads "pending", one with an error reads "held|" and then its text.
    return q("SELECT state || COALESCE('|' || error, '') FROM queued_messages WHERE id = '" + id + "'");
  }
  std::string runs_in(const std::string& thread) {
    return q("SELECT count(*) FROM agent_runs WHERE thread_id = '" + thread + "'");
  }
  // Every run the worker started has ended.
  void settle() {
    const std::string tasks = q("SELECT task_id FROM agent_runs");
    // The ids arrive joined by '|'. For "t1|t2" the first step takes bytes 0 to 2 and moves to 3;
    // the second finds no '|', so min turns npos into the size 5, and moving to 6 ends the loop.
    // An empty result runs no step.
    for (std::size_t at = 0; at < tasks.size();) {
      const std::size_t end = std::min(tasks.find('|', at), tasks.size());
      core_->settled_run(tasks.substr(at, end - at));
      at = end + 1;
    }
  }

  std::string ws_;
  std::string task_;
};

TEST_F(QueueE2e, PutsListRepeatAndRefuse) {
  const std::string thread = chat();
  json r = put("m1", message(thread, "first"));
  ASSERT_EQ(r["ok"], true) << r.dump();
  ASSERT_EQ(r["body"]["messages"].size(), 1u);
  const json m = r["body"]["messages"][0];
  std::set<std::string> keys;
  for (const auto& [k, v] : m.items()) keys.insert(k);
  // The whole key set is compared, so a field that is added to the listing fails here just as a
  // dropped one does.
  EXPECT_EQ(keys, (std::set<std::string>{"id", "thread_id", "message", "model_id", "reasoning_effort",
                                         "connectors", "mcp_servers", "attachments", "state", "error",
                                         "created_at_ms", "behavior"}));
  EXPECT_EQ(m["state"], "pending");
  EXPECT_EQ(m["behavior"], "queue");
  EXPECT_EQ(m["attachments"], json::array());
  EXPECT_TRUE(m["created_at_ms"].is_string());
  // The request named no model. The key is still present, as the set above shows, with null as its
  // value.
  EXPECT_EQ(m["model_id"], nullptr);

  // The same put again is a repeat; another behaviour is a conflict.
  EXPECT_EQ(put("m1", message(thread, "first"))["body"], r["body"]);
  EXPECT_EQ(q("SELECT count(*) FROM queued_messages"), "1");
  json conflict =
      err("queue.put", {{"id", "m1"}, {"request", message(thread, "first")}, {"behavior", "steer"}});
  EXPECT_EQ(conflict["code"], "COMMAND_CONFLICT");
  EXPECT_EQ(conflict["message"], "client_command_id was already used with a different request");

  // An empty message in a case means that only the error code is compared.
  struct Case {
    std::string name, id;
    json request;
    std::string code, message;
  };
  // The length cases sit one past their limits: 129 bytes against an id limit of 128, and 65,537
  // against the 65,536-byte message that is accepted further down. A message of nothing but
  // whitespace gets the same refusal as one that is too long.
  const std::vector<Case> cases = {
      {"129-byte id", std::string(129, 'i'), message(thread, "x"), "INVALID_REQUEST",
       "client_command_id must be 1..=128 bytes"},
      {"empty id", "", message(thread, "x"), "INVALID_REQUEST", "client_command_id must be 1..=128 bytes"},
      {"blank message", "b", message(thread, " \n\t "), "INVALID_REQUEST", "Write a message"},
      {"65,537 bytes", "l", message(thread, std::string(65'537, 'a')), "INVALID_REQUEST", "Write a message"},
      {"unknown chat", "u", message("th_nope", "x"), "NOT_FOUND", "Unknown conversation"},
      {"bad attachment", "a",
       message(
           thread, "x",
           {{"attachments", {{{"name", "a.txt"}, {"media_type", "text/plain"}, {"data_base64", "Zm9="}}}}}),
       "INVALID_REQUEST", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json e = err("queue.put", {{"id", c.id}, {"request", c.request}, {"behavior", "queue"}});
    EXPECT_EQ(e["code"], c.code) << e.dump();
    if (!c.message.empty()) {
      EXPECT_EQ(e["message"], c.message);
    }
  }
  // Still the single row of "m1": none of the refused puts left anything behind.
  EXPECT_EQ(q("SELECT count(*) FROM queued_messages"), "1");
  EXPECT_EQ(err("queue.put", {{"id", "x"}, {"request", message(thread, "x")}, {"behavior", "later"}})["code"],
            "INVALID_REQUEST");
  // An unknown field is refused at both levels: "at" beside the request in the first body,
  // "colour" inside the request in the second. Just the start of the error text is pinned.
  json extra = message(thread, "x");
  extra["colour"] = "blue";
  for (const json& body :
       {json{{"id", "k1"}, {"request", message(thread, "x")}, {"behavior", "queue"}, {"at", 1}},
        json{{"id", "k2"}, {"request", extra}, {"behavior", "queue"}}}) {
    const json e = err("queue.put", body);
    EXPECT_EQ(e["code"], "INVALID_REQUEST") << e.dump();
    EXPECT_TRUE(e["message"].get<std::string>().starts_with("invalid ")) << e.dump();
  }
  EXPECT_EQ(q("SELECT count(*) FROM queued_messages"), "1");
  EXPECT_EQ(err("queue.list", {{"thread_id", "th_nope"}})["message"], "Unknown conversation");

  // 65,536 bytes is a message; 50 unsent in any state but 'sent' refuse the next.
  ASSERT_EQ(put("big", message(thread, std::string(65'536, 'a')))["ok"], true);
  // With "m1" and "big" these 48 make exactly 50 unsent messages, the most a chat may hold.
  for (int i = 0; i < 48; ++i)
    ASSERT_EQ(put("n" + std::to_string(i), message(thread, "n" + std::to_string(i)))["ok"], true);
  // Four rows are moved to the other unsent states, one to each, so the refusal below shows that
  // ready, sending, held and error count towards the limit as pending does.
  core_->sql("UPDATE queued_messages SET state = 'ready' WHERE id = 'n0'");
  core_->sql("UPDATE queued_messages SET state = 'sending' WHERE id = 'n1'");
  core_->sql("UPDATE queued_messages SET state = 'held', error = 'h' WHERE id = 'n2'");
  core_->sql("UPDATE queued_messages SET state = 'error', error = 'e' WHERE id = 'n3'");
  json full = err("queue.put", {{"id", "over"}, {"request", message(thread, "over")}, {"behavior", "queue"}});
  EXPECT_EQ(full["message"], "At most 50 queued messages per conversation");
  // One sent row brings the unsent count down to 49, so "over" fits. Its earlier refusal stored
  // nothing, so the same id can be used again.
  core_->sql("UPDATE queued_messages SET state = 'sent' WHERE id = 'n4'");
  EXPECT_EQ(put("over", message(thread, "over"))["ok"], true);
  // The table now has 51 rows, and the listing leaves out the sent one.
  EXPECT_EQ(core_->ok("queue.list", {{"thread_id", thread}})["messages"].size(), 50u);
}

TEST_F(QueueE2e, AttachmentsAreKeptAsBlobs) {
  const std::string thread = chat();
  json r = put("a", message(thread, "see file", {{"attachments", {TEXT_FILE}}}));
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["body"]["messages"][0]["attachments"],
            json::parse(R"([{"name":"notes.txt","media_type":"text/plain","size":6}])"));
  // The stored payload has a reference, "blob:" and a digest, where the request had the file's
  // base64. Dropping those five characters leaves the digest that keys the blobs table.
  const std::string payload = q("SELECT payload FROM queued_messages WHERE id = 'a'");
  const std::string data = json::parse(payload)["attachments"][0]["data_base64"];
  ASSERT_TRUE(data.starts_with("blob:")) << payload;
  const std::string digest = data.substr(5);
  EXPECT_EQ(digest.size(), 64u);
  EXPECT_EQ(q("SELECT size FROM blobs WHERE digest = '" + digest + "'"), "6");
  // The file's base64 must not be in the row as well, or the content would be stored twice.
  EXPECT_EQ(payload.find("aGVsbG8K"), std::string::npos);
  // A blob that is gone fails the chat's list.
  fs::remove(tmp_ / "data" / "blobs" / digest.substr(0, 2) / digest);
  // The error is the answer to the whole call: a chat with one unreadable attachment gets no
  // partial listing.
  EXPECT_EQ(err("queue.list", {{"thread_id", thread}})["code"], "CORRUPTION");
}

// Sizes are the attachments' byte counts, whatever base64 padding they took,
// small and large (as much as one frame carries), in the put's answer and the
// listing.
TEST_F(QueueE2e, AttachmentSizesAreTheirByteCounts) {
  const std::string thread = chat();
  // Three small and three large sizes, and in each group the remainders by 3 are all covered.
  // Sizes 3 and 900,000 need no padding, 2 and 900,002 need one '=', 1 and 900,001 need two. A
  // size worked out from the base64 length alone would be off by one or two for the padded ones.
  const std::vector<std::size_t> sizes = {1, 2, 3, 900'000, 900'001, 900'002};
  json files = json::array();
  // Each file is filled with its own letter, so no two of them have the same content.
  for (std::size_t i = 0; i < sizes.size(); ++i)
    files.push_back(
        {{"name", "f" + std::to_string(i) + ".txt"},
         {"media_type", "text/plain"},
         {"data_base64", tarn_engine::util::encode_base64(std::string(sizes[i], char('a' + i)))}});
  json r = put("big", message(thread, "large files", {{"attachments", files}}));
  // The message is cut to 400 characters because a full dump could run to megabytes.
  ASSERT_EQ(r["ok"], true) << r.dump().substr(0, 400);
  for (const json& listing : {r["body"], core_->ok("queue.list", {{"thread_id", thread}})}) {
    const json got = listing["messages"][0]["attachments"];
    ASSERT_EQ(got.size(), sizes.size()) << got.dump();
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      EXPECT_EQ(got[i]["name"], "f" + std::to_string(i) + ".txt");
      EXPECT_EQ(got[i]["size"], sizes[i]) << i;
    }
  }
}

TEST_F(QueueE2e, EditRemoveReleaseAndReorder) {
  const std::string thread = chat();
  for (const std::string id : {"a", "b", "c"}) ASSERT_EQ(put(id, message(thread, "text " + id))["ok"], true);
  // Equal times make the reorder below do some work: it cannot get the wanted order just by
  // handing the existing times out again.
  core_->sql("UPDATE queued_messages SET created_at_ms = 1000");
  // The row gets both an error state and an error text, so that the edit can be seen to clear the
  // text and leave the state.
  core_->sql("UPDATE queued_messages SET state = 'error', error = 'send failed' WHERE id = 'a'");

  // An edit: new text and a new command id, state kept, error cleared.
  json edited = core_->ok("queue.edit", {{"id", "a"}, {"message", "text a2"}});
  EXPECT_EQ(edited["messages"][0]["message"], "text a2");
  EXPECT_EQ(edited["messages"][0]["state"], "error");
  EXPECT_EQ(edited["messages"][0]["error"], nullptr);
  // The put stored "cc-text a" as the command id. The edit has to replace it, since a command id
  // stands for one request and the text is now another.
  const std::string command =
      json::parse(q("SELECT payload FROM queued_messages WHERE id = 'a'"))["client_command_id"];
  EXPECT_TRUE(command.starts_with("queue_")) << command;
  EXPECT_EQ(err("queue.edit", {{"id", "a"}, {"message", "  "}})["message"], "Write a message");
  // An id that is not in the queue gets the same answer as a message that is being sent.
  EXPECT_EQ(err("queue.edit", {{"id", "nope"}, {"message", "x"}})["message"],
            "This message is already being sent");

  // Reorder: three equal times become T, T+1, T+2 in the given order.
  json reordered = core_->ok("queue.reorder", {{"thread_id", thread}, {"ids", {"c", "a", "b"}}});
  EXPECT_EQ(ids(reordered), (std::vector<std::string>{"c", "a", "b"}));
  // The inner query sorts the rows before group_concat joins them, so the string shows the new
  // times in queue order.
  EXPECT_EQ(q("SELECT group_concat(id || '=' || created_at_ms) FROM (SELECT * FROM queued_messages ORDER BY "
              "created_at_ms)"),
            "c=1000,a=1001,b=1002");
  // The ids must name the chat's messages exactly: one missing, one too many, and a duplicate that
  // has the right length but leaves out "b".
  for (const json& given : {json{"c", "a"}, json{"c", "a", "b", "d"}, json{"c", "a", "a"}}) {
    SCOPED_TRACE(given.dump());
    EXPECT_EQ(err("queue.reorder", {{"thread_id", thread}, {"ids", given}})["message"],
              "The queue changed. Reorder it again.");
  }
  core_->sql("UPDATE queued_messages SET state = 'sending' WHERE id = 'b'");
  EXPECT_EQ(err("queue.reorder", {{"thread_id", thread}, {"ids", {"a", "b", "c"}}})["message"],
            "A queued message is being sent. Try again in a moment.");
  // What is being sent is neither edited nor removed.
  EXPECT_EQ(err("queue.edit", {{"id", "b"}, {"message", "x"}})["message"],
            "This message is already being sent");
  // Remove answers with an empty object whether or not it removed anything, for a message being
  // sent and for an unknown id alike. The row itself has to be read to see the difference.
  EXPECT_EQ(core_->ok("queue.remove", {{"id", "b"}}), json::object());
  EXPECT_EQ(q("SELECT state FROM queued_messages WHERE id = 'b'"), "sending");
  EXPECT_EQ(core_->ok("queue.remove", {{"id", "nope"}}), json::object());
  EXPECT_EQ(core_->ok("queue.remove", {{"id", "c"}}), json::object());
  EXPECT_EQ(q("SELECT count(*) FROM queued_messages WHERE id = 'c'"), "0");

  // Release: pending, held and error become ready; sending stays.
  EXPECT_EQ(core_->ok("queue.release", {{"id", "a"}}), json::object());
  EXPECT_EQ(core_->ok("queue.release", {{"id", "b"}}), json::object());
  // "c" is gone, so the two states are those of "a" and "b" in id order: the error became ready
  // and the sending one was left as it was.
  EXPECT_EQ(q("SELECT group_concat(state) FROM (SELECT state FROM queued_messages ORDER BY id)"),
            "ready,sending");
  EXPECT_EQ(err("queue.release", {{"id", 7}})["code"], "INVALID_REQUEST");
}

TEST_F(QueueE2e, SteerModesAndStopAndSend) {
  const std::string thread = chat();
  ASSERT_EQ(put("idle", message(thread, "later"))["ok"], true);
  // With no turn at work there is nothing to steer, so the message is marked ready to go as an
  // ordinary one, which the mode "send" reports.
  EXPECT_EQ(core_->ok("queue.steer", {{"id", "idle"}}), json::parse(R"({"mode":"send"})"));
  EXPECT_EQ(q("SELECT state || '/' || behavior FROM queued_messages WHERE id = 'idle'"), "ready/queue");
  EXPECT_EQ(core_->ok("queue.remove", {{"id", "idle"}}), json::object());

  // A chat at work: text steers, an attachment waits for the turn's end.
  core_->sql("UPDATE agent_runs SET state = 'RUNNING' WHERE task_id = '" + task_ + "'");
  ASSERT_EQ(put("s", message(thread, "use tabs"))["ok"], true);
  EXPECT_EQ(core_->ok("queue.steer", {{"id", "s"}}), json::parse(R"({"mode":"steer"})"));
  // A steering message stays pending. The behaviour is what marks it for the running turn, and the
  // turn loop moves it to sent when it takes it.
  EXPECT_EQ(q("SELECT state || '/' || behavior FROM queued_messages WHERE id = 's'"), "pending/steer");
  ASSERT_EQ(put("f", message(thread, "see file", {{"attachments", {TEXT_FILE}}}))["ok"], true);
  EXPECT_EQ(core_->ok("queue.steer", {{"id", "f"}}), json::parse(R"({"mode":"after"})"));
  EXPECT_EQ(q("SELECT state || '/' || behavior FROM queued_messages WHERE id = 'f'"), "ready/queue");
  // Written by hand as if the turn had taken the message; from then on a steer of it is refused.
  core_->sql("UPDATE queued_messages SET state = 'sent' WHERE id = 's'");
  EXPECT_EQ(err("queue.steer", {{"id", "s"}})["message"], "This message is already being sent");
  // The run is put back to its ended state, because the next case is about a stop that finds
  // nothing to cancel.
  core_->sql("UPDATE agent_runs SET state = 'SUCCEEDED' WHERE task_id = '" + task_ + "'");

  // Stop and send after the run ended only queues.
  ASSERT_EQ(put("done", message(thread, "after the end"), "stop_and_send")["ok"], true);
  // The request says "stop_and_send" and the row stores "stop".
  EXPECT_EQ(q("SELECT state || '/' || behavior FROM queued_messages WHERE id = 'done'"), "pending/stop");
  EXPECT_EQ(core_->ok("agent.get", {{"task_id", task_}})["state"], "SUCCEEDED");

  // While a turn works it cancels the task; the message stays queued.
  tarn_test::Reply slow = answer({say("Working.")});
  // The provider never gets as far as sending headers, so the turn stays open until something
  // cancels it.
  slow.stall_before_headers = true;
  provider_.server.on("/chat/completions", slow);
  const std::string busy = core_->ok(
      "agent.continue", {{"thread_id", thread}, {"client_command_id", "busy"}, {"message", "go"}})["task_id"];
  // Waits up to 4 seconds for the second chat request. The first one belonged to the turn chat()
  // ran; the second shows that the busy turn is now waiting on the model.
  for (int i = 0; i < 400 && provider_.server.count("/chat/completions") < 2; ++i)
    std::this_thread::sleep_for(10ms);
  json stop = put("stop", message(thread, "stop it"), "stop_and_send");
  ASSERT_EQ(stop["ok"], true) << stop.dump();
  EXPECT_EQ(core_->settled_run(busy)["state"], "CANCELLED");
  // The put cancels the turn but does not send the message itself; sending is left to the worker's
  // queue pass.
  EXPECT_EQ(q("SELECT state FROM queued_messages WHERE id = 'stop'"), "pending");
  EXPECT_EQ(q("SELECT state FROM tasks WHERE id = '" + busy + "'"), "CANCELLED");
  // Its repeat cancels nothing again and inserts nothing.
  EXPECT_EQ(put("stop", message(thread, "stop it"), "stop_and_send")["ok"], true);
  EXPECT_EQ(q("SELECT count(*) FROM queued_messages WHERE id = 'stop'"), "1");
}

// The running turn takes a steering message once, as the next turn's words.
TEST_F(QueueE2e, ASteeredMessageReachesTheNextTurnOnce) {
  const std::string thread = chat();
  // The first reply asks for a tool, so the run needs a second request, and that is where the
  // steering words can go in. Its headers are held back for 1.5 seconds, which leaves time to put
  // and steer the message while the turn is at work.
  tarn_test::Reply first =
      answer({call("c1", "read_file", {{"path", "main.py"}}), finish("tool_calls", 10, 1, 0)});
  first.header_delay = 1500ms;
  provider_.server.on("/chat/completions", {first, answer({say("Done."), finish(10, 1, 0)})});
  const std::string task = core_->ok(
      "agent.continue", {{"thread_id", thread}, {"client_command_id", "go"}, {"message", "go"}})["task_id"];
  ASSERT_EQ(put("s", message(thread, "mind the tabs"))["ok"], true);
  EXPECT_EQ(core_->ok("queue.steer", {{"id", "s"}}), json::parse(R"({"mode":"steer"})"));
  EXPECT_EQ(core_->settled_run(task)["state"], "SUCCEEDED");
  EXPECT_EQ(q("SELECT state FROM queued_messages WHERE id = 's'"), "sent");
  // Taken once: the chat's last request holds the steering words as one item.
  std::string last;
  // Each match overwrites the one before, so the last chat request's body remains. It carries the
  // conversation so far, and a message that had been added twice would show up twice in it.
  for (const auto& r : provider_.server.requests())
    if (r.target.starts_with("/chat/completions")) last = r.body;
  std::size_t seen = 0;
  const std::string words = "The user adds, while you work: mind the tabs";
  for (auto at = last.find(words); at != std::string::npos; at = last.find(words, at + 1)) ++seen;
  EXPECT_EQ(seen, 1u) << last;
  EXPECT_EQ(err("queue.steer", {{"id", "s"}})["message"], "This message is already being sent");
}

// The turn loop takes the message while a steer is between its read and its
// write: the steer refuses and the message stays taken.
TEST_F(QueueE2e, ASteerThatLosesTheMessageToTheTurnRefuses) {
  const std::string thread = chat();
  // The old process has to be gone before a new one opens the same data folder. Assigning the new
  // pointer alone would build the second Core before destroying the first.
  core_.reset();
  const fs::path go = tmp_ / "steer-go";
  core_ = std::make_unique<Core>(tmp_ / "data", provider_.server.base_url(), docker_->path(),
                                 Core::Env{{"TARN_TEST_STEER_HOLD", go.string()}});
  core_->sql("UPDATE agent_runs SET state = 'RUNNING' WHERE task_id = '" + task_ + "'");
  ASSERT_EQ(put("s", message(thread, "mind the tabs"), "steer")["ok"], true);
  // Sent without waiting for an answer, since the steer holds until the file at go exists and a
  // blocking call would never get to the lines that create it.
  ASSERT_TRUE(core_->client.send(tarn_test::request("st", "queue.steer", {{"id", "s"}})));
  for (int i = 0; i < 2000 && core_->client.stderr_text().find("steer holding") == std::string::npos; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_NE(core_->client.stderr_text().find("steer holding"), std::string::npos);
  // As the turn loop takes it.
  core_->sql("UPDATE queued_messages SET state = 'sent' WHERE id = 's' AND state = 'pending'");
  // Creating the file lets the held steer go on to its write, after the row has already changed
  // under it.
  write_file(go, "");
  json r;
  // Frames with another request id are skipped. If the answer never comes, r stays null and the
  // check of "ok" below fails.
  while (auto frame = core_->client.read(30s)) {
    if ((*frame)["request_id"] == "st") {
      r = *frame;
      break;
    }
  }
  EXPECT_EQ(r["ok"], false) << r.dump();
  EXPECT_EQ(r["error"]["message"], "This message is already being sent");
  EXPECT_EQ(q("SELECT state FROM queued_messages WHERE id = 's'"), "sent");
  core_->sql("UPDATE agent_runs SET state = 'SUCCEEDED' WHERE task_id = '" + task_ + "'");
}

// Killed after a put's commit: the message is listed once after the restart
// and the same put again is a repeat.
TEST_F(QueueE2e, AKillAfterAPutsCommitKeepsOneMessage) {
  const std::string thread = chat();
  core_.reset();
  core_ = std::make_unique<Core>(tmp_ / "data", provider_.server.base_url(), docker_->path(),
                                 Core::Env{{"TARN_TEST_PAUSE_AT", "queue.put"}});
  // Kept in a variable so that the put after the restart is the same request, field for field.
  const json body = {{"id", "k"}, {"request", message(thread, "kept")}, {"behavior", "queue"}};
  ASSERT_TRUE(core_->client.send(tarn_test::request("k", "queue.put", body)));
  for (int i = 0; i < 2000 && core_->client.stderr_text().find("paused at queue.put") == std::string::npos;
       ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_NE(core_->client.stderr_text().find("paused at queue.put"), std::string::npos);
  // The process dies after the commit and before any answer, which is the case where a client
  // cannot know whether its put was stored and has to send it again.
  core_->kill9();
  core_.reset();
  core_ = std::make_unique<Core>(tmp_ / "data", provider_.server.base_url(), docker_->path());
  // The list is read before the put is repeated, so the one message in it can only come from the
  // first put.
  EXPECT_EQ(ids(core_->ok("queue.list", {{"thread_id", thread}})), (std::vector<std::string>{"k"}));
  EXPECT_EQ(ids(core_->ok("queue.put", body)), (std::vector<std::string>{"k"}));
  EXPECT_EQ(q("SELECT count(*) FROM queued_messages"), "1");
}

// The worker's queue pass: each chat's oldest unsent message, sent once the
// chat and its project rest, held when the last turn did not end well.
TEST_F(QueueE2e, TheWorkerSendsEachChatsOldestMessageOnceItIsFree) {
  const std::string idle = chat_in("idle");
  const std::string blocked = chat_in("blocked");
  const std::string failed = chat_in("failed");
  const std::string stopped = chat_in("stopped");
  const std::string paused = chat_in("paused");
  const std::string gone = chat_in("gone");
  // chat_in leaves runs that ended well, so the other endings are written by hand. They decide
  // what happens to a waiting message: a failed or cancelled run holds a plain one back.
  for (const std::string& t : {failed})
    core_->sql("UPDATE agent_runs SET state = 'FAILED' WHERE thread_id = '" + t + "'");
  for (const std::string& t : {stopped, paused})
    core_->sql("UPDATE agent_runs SET state = 'CANCELLED' WHERE thread_id = '" + t + "'");
  ASSERT_EQ(put("i1", message(idle, "first"))["ok"], true);
  ASSERT_EQ(put("i2", message(idle, "second"))["ok"], true);
  ASSERT_EQ(put("b1", message(blocked, "held one"))["ok"], true);
  ASSERT_EQ(put("b2", message(blocked, "behind it"))["ok"], true);
  // "b1" is the oldest unsent message of its chat and is held, so "b2" behind it must wait even
  // though the chat is idle.
  core_->sql("UPDATE queued_messages SET state = 'held', error = 'h' WHERE id = 'b1'");
  ASSERT_EQ(put("f1", message(failed, "after the failure"))["ok"], true);
  // "s1" and "p1" both wait behind a cancelled run. The stop-and-send one goes out, since the stop
  // was part of the request; the plain one is held.
  ASSERT_EQ(put("s1", message(stopped, "stop and send"), "stop_and_send")["ok"], true);
  ASSERT_EQ(put("p1", message(paused, "queued"))["ok"], true);
  ASSERT_EQ(put("g1", message(gone, "to nobody"))["ok"], true);
  // A stored payload nested 100,000 deep does not read: that message fails.
  const std::string deep = chat_in("deep");
  ASSERT_EQ(put("d1", message(deep, "deep"))["ok"], true);
  core_->sql("UPDATE queued_messages SET payload = '{\"thread_id\":\"" + deep + "\",\"message\":" +
             std::string(100'000, '[') + std::string(100'000, ']') + "}' WHERE id = 'd1'");
  core_->sql("UPDATE agent_runs SET deleted_at_ms = 1 WHERE thread_id = '" + gone + "'");

  EXPECT_EQ(core_->tick(), "");
  EXPECT_EQ(state_of("i1"), "sent");
  EXPECT_EQ(state_of("i2"), "pending");  // its chat works on the first
  EXPECT_EQ(state_of("b2"), "pending");
  EXPECT_EQ(state_of("f1"), "held|The task needs attention. Send this message when you are ready.");
  EXPECT_EQ(state_of("s1"), "sent");
  EXPECT_EQ(state_of("p1"), "held|Paused because you stopped the task.");
  EXPECT_EQ(state_of("g1"), "held|The conversation is no longer available");
  EXPECT_EQ(state_of("d1"), "error|Unreadable queued message");
  // One run is the chat's first turn alone, so the unreadable message started nothing. Two, as for
  // idle and stopped, means that a message was sent.
  EXPECT_EQ(runs_in(deep), "1");
  EXPECT_EQ(runs_in(idle), "2");
  EXPECT_EQ(runs_in(stopped), "2");
  EXPECT_EQ(runs_in(failed), "1");
  // The sent turn carries the message's words.
  const std::string turn = q("SELECT task_id FROM agent_runs WHERE thread_id = '" + idle +
                             "' ORDER BY created_at_ms DESC LIMIT 1");
  EXPECT_EQ(core_->ok("agent.get", {{"task_id", turn}})["user_request"], "first");

  // Once the turn has ended the next goes; a released message goes whatever
  // the run's end.
  settle();
  // Releasing turns the held message ready, and a ready one goes out although the chat's last run
  // is still FAILED.
  core_->ok("queue.release", {{"id", "f1"}});
  EXPECT_EQ(core_->tick(), "");
  EXPECT_EQ(state_of("i2"), "sent");
  EXPECT_EQ(state_of("f1"), "sent");
  EXPECT_EQ(state_of("b2"), "pending");
  // The first turn, then one run each for "i1" and "i2".
  EXPECT_EQ(runs_in(idle), "3");
  settle();
}

// Another chat of the project at work holds a message back; a side chat at
// work does not.
TEST_F(QueueE2e, AnotherChatAtWorkInTheProjectHoldsTheMessageBack) {
  const std::string thread = chat("mine");
  const std::string other = chat("other");
  ASSERT_EQ(put("m", message(thread, "when free"))["ok"], true);
  // VERIFYING counts as being at work just as a running turn does. Both chats were opened in the
  // same workspace, so this one blocks the other.
  core_->sql("UPDATE agent_runs SET state = 'VERIFYING' WHERE thread_id = '" + other + "'");
  EXPECT_EQ(core_->tick(), "");
  EXPECT_EQ(state_of("m"), "pending");
  // The same run, still VERIFYING, is now marked as a side chat, so this mark alone accounts for
  // the different outcome of the next tick.
  core_->sql("UPDATE agent_runs SET run_options = json_set(run_options, '$.side_of', '" + thread +
             "') WHERE thread_id = '" + other + "'");
  EXPECT_EQ(core_->tick(), "");
  EXPECT_EQ(state_of("m"), "sent");
  // No process is carrying this run on, so it has to be ended by hand before settle() waits for
  // it.
  core_->sql("UPDATE agent_runs SET state = 'SUCCEEDED' WHERE thread_id = '" + other + "'");
  settle();
}

// Twenty messages sent per tick, chats still at work not counted: twenty
// busy chats with older messages keep no free chat waiting, and of 21 free
// chats the oldest 20 go first.
TEST_F(QueueE2e, ATickSendsAtMostTwentyMessages) {
  std::vector<std::string> threads;
  for (int i = 0; i < 22; ++i) threads.push_back(chat_in("p" + std::to_string(i)));
  for (int i = 0; i < 22; ++i)
    ASSERT_EQ(put("m" + std::to_string(i), message(threads[i], "go " + std::to_string(i)))["ok"], true);
  const auto set_oldest = [&](const std::string& state) {
    for (int i = 0; i < 20; ++i)
      core_->sql("UPDATE agent_runs SET state = '" + state + "' WHERE thread_id = '" + threads[i] + "'");
  };
  // The twenty oldest messages now belong to busy chats. If those used up the tick's allowance,
  // "m20" and "m21" would not be reached.
  set_oldest("RUNNING");
  EXPECT_EQ(core_->tick(), "");
  EXPECT_EQ(state_of("m20"), "sent");
  EXPECT_EQ(state_of("m21"), "sent");
  EXPECT_EQ(q("SELECT count(*) FROM queued_messages WHERE state = 'sent'"), "2");
  set_oldest("SUCCEEDED");
  settle();
  // Twenty-one chats now have something to send: the first twenty, and p20 with this newest
  // message.
  ASSERT_EQ(put("again", message(threads[20], "go again"))["ok"], true);
  EXPECT_EQ(core_->tick(), "");
  // The two from the first tick and twenty from this one. "again" is the twenty-first in age and
  // waits for the next tick.
  EXPECT_EQ(q("SELECT count(*) FROM queued_messages WHERE state = 'sent'"), "22");
  EXPECT_EQ(state_of("again"), "pending");
  EXPECT_EQ(core_->tick(), "");
  EXPECT_EQ(state_of("again"), "sent");
  settle();
}

// Left mid-send or released by the last process: held after the restart,
// never sent twice; a plain queued message stays.
TEST_F(QueueE2e, AKillWhileSendingHoldsTheMessage) {
  const std::string thread = chat();
  const std::string spare = chat("spare");
  ASSERT_EQ(put("ready", message(spare, "released"))["ok"], true);
  ASSERT_EQ(put("stop", message(spare, "stop after"), "stop_and_send")["ok"], true);
  ASSERT_EQ(put("later", message(spare, "later"))["ok"], true);
  core_->sql("UPDATE queued_messages SET state = 'ready' WHERE id = 'ready'");
  // The spare chat's messages are moved 100 seconds later, which makes "m" the oldest although it
  // is put last. The worker's pass therefore reaches "m" first and is paused there.
  core_->sql("UPDATE queued_messages SET created_at_ms = created_at_ms + 100000 WHERE thread_id = '" + spare +
             "'");
  ASSERT_EQ(put("m", message(thread, "kept once"))["ok"], true);
  core_.reset();
  core_ = std::make_unique<Core>(tmp_ / "data", provider_.server.base_url(), docker_->path(),
                                 Core::Env{{"TARN_TEST_PAUSE_AT", "queue.sending"}});
  // The gate file for the first tick is written directly, because this pass is meant to stop at
  // the pause and be killed.
  write_file(core_->tick_gate + "1", "");
  ASSERT_TRUE(tarn_test::wait_until(
      [&] { return core_->client.stderr_text().find("paused at queue.sending") != std::string::npos; }));
  core_->kill9();
  core_.reset();
  core_ = std::make_unique<Core>(tmp_ / "data", provider_.server.base_url(), docker_->path());
  const std::string closed =
      "held|The app closed while sending. Check the conversation before sending again.";
  // Polled, since the hold is applied by the new process and may come a little after it starts.
  ASSERT_TRUE(tarn_test::wait_until([&] { return state_of("m") == closed; })) << state_of("m");
  EXPECT_EQ(state_of("ready"), closed);
  // This one was still pending when the process died. Its stop-and-send behaviour is enough to
  // have it held, while the plain "later" stays pending.
  EXPECT_EQ(state_of("stop"), closed);
  EXPECT_EQ(state_of("later"), "pending");
  EXPECT_EQ(runs_in(thread), "1");
  // A further pass must not pick the held message up again: the chat still has its first run and
  // no other.
  EXPECT_EQ(core_->tick(), "");
  EXPECT_EQ(runs_in(thread), "1");
  EXPECT_EQ(state_of("m"), closed);
}

}  // namespace
}  // namespace queue_test
