// The event log through the real binary: events of other requests come back
// in order, a waiting "events.list" is woken by another request's commit,
// ends empty at its deadline or CANCELLED when cancelled, a refused change
// leaves no event and wakes nobody; on a seeded log, retention, the gap rules,
// the 1 MiB cut, an event too large for a frame and an unreadable payload.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "tarn-engine/src/storage/sqlite.hpp"
#include "tests/support/frame_client.hpp"
#include "tests/support/temp_dir.hpp"

namespace events_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tarn_test::FrameClient;
using tarn_test::TempDir;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Core {
  explicit Core(const fs::path& data) : client({"--data-dir", data.string()}) {
    ack = client.handshake();
    EXPECT_EQ(ack["control"]["storage_ready"], true) << ack.dump();
  }
  ~Core() {
    client.close_stdin();
    EXPECT_EQ(client.wait_exit(), 0) << client.stderr_text();
  }
  json list(std::string_view id, const json& body, std::chrono::milliseconds timeout = 40s) {
    return client.call(id, "events.list", body, timeout);
  }
  // The latest sequence number, as text.
  std::string latest() { return list("latest", {{"after_seq", "0"}, {"limit", 1}})["body"]["latest_seq"]; }

  FrameClient client;
  json ack;
};

// The answer to a request sent earlier with send().
json answer_of(FrameClient& client, std::string_view id, std::chrono::milliseconds timeout = 20s) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    auto frame = client.read(std::max(left, 1ms));
    if (!frame) throw std::runtime_error("no answer to " + std::string(id));
    if ((*frame).value("kind", "") == "response" && (*frame).value("request_id", "") == id) return *frame;
  }
}

json prefs_update(std::string theme, std::string command_id) {
  return {{"client_command_id", std::move(command_id)}, {"patch", {{"theme", std::move(theme)}}}};
}

TEST(EventsE2E, EventsOfOtherRequestsComeBackInOrder) {
  TempDir tmp;
  fs::create_directories(tmp / "project");
  Core core(tmp / "data");
  auto opened = core.client.call("o", "workspace.open", {{"root_path", (tmp / "project").string()}});
  ASSERT_TRUE(opened["ok"]) << opened.dump();
  auto updated = core.client.call("u", "preferences.update", prefs_update("dark", "cmd-1"));
  ASSERT_TRUE(updated["ok"]) << updated.dump();

  auto r = core.list("l", {{"after_seq", "0"}});
  ASSERT_TRUE(r["ok"]) << r.dump();
  const json& body = r["body"];
  EXPECT_EQ(body["epoch"], core.ack["control"]["epoch"]);
  EXPECT_EQ(body["gap"], false);
  const json* ws = nullptr;
  const json* prefs = nullptr;
  long long previous = 0;
  for (const auto& rec : body["events"]) {
    ASSERT_TRUE(rec["seq"].is_string());
    ASSERT_TRUE(rec["at_unix_ms"].is_string());
    const long long seq = std::stoll(rec["seq"].get<std::string>());
    EXPECT_GT(seq, previous);
    previous = seq;
    if (rec["event"]["type"] == "workspace_opened") ws = &rec;
    if (rec["event"]["type"] == "preferences_changed") prefs = &rec;
  }
  ASSERT_TRUE(ws && prefs) << body.dump();
  EXPECT_EQ((*ws)["event"]["workspace"], opened["body"]);
  EXPECT_EQ((*prefs)["event"]["preferences"], updated["body"]["preferences"]);
  EXPECT_EQ((*prefs)["event"]["version"], updated["body"]["version"]);
  EXPECT_LT(std::stoll((*ws)["seq"].get<std::string>()), std::stoll((*prefs)["seq"].get<std::string>()));
  EXPECT_EQ(body["latest_seq"], (*prefs)["seq"]);
}

TEST(EventsE2E, WaitingListWokenByACommitEndsAtDeadlineAndCancels) {
  TempDir tmp;
  Core core(tmp / "data");
  const std::string after = core.latest();

  // Woken by another request's commit.
  core.client.send(tarn_test::request("w", "events.list", {{"after_seq", after}, {"wait_ms", 20000}}));
  // The ping's answer means the session has taken the list request in; the
  // result below does not depend on the list already waiting.
  core.client.call("p", "core.ping", {{"nonce", ""}});
  const auto sent = Clock::now();
  auto updated = core.client.call("u", "preferences.update", prefs_update("light", "cmd-w"));
  ASSERT_TRUE(updated["ok"]) << updated.dump();
  auto woken = answer_of(core.client, "w");
  const auto latency = Clock::now() - sent;
  ASSERT_TRUE(woken["ok"]) << woken.dump();
  ASSERT_EQ(woken["body"]["events"].size(), 1u) << woken.dump();
  EXPECT_EQ(woken["body"]["events"][0]["event"]["type"], "preferences_changed");
  // Woken by the commit, not by its 20 s deadline; the margin is for loaded machines.
  EXPECT_LT(latency, 10s);

  // Nothing new: empty at the deadline.
  const std::string now_latest = woken["body"]["latest_seq"];
  auto start = Clock::now();
  auto empty = core.list("d", {{"after_seq", now_latest}, {"wait_ms", 300}});
  EXPECT_GE(Clock::now() - start, 300ms);
  EXPECT_EQ(empty["body"]["events"], json::array());
  EXPECT_EQ(empty["body"]["gap"], false);

  // A refused change commits nothing and wakes nobody.
  core.client.send(tarn_test::request("r", "events.list", {{"after_seq", now_latest}, {"wait_ms", 500}}));
  core.client.call("p2", "core.ping", {{"nonce", ""}});
  json stale = prefs_update("dark", "cmd-stale");
  stale["expected_version"] = "99";
  auto refused = core.client.call("s", "preferences.update", stale);
  EXPECT_EQ(refused["ok"], false) << refused.dump();
  start = Clock::now();
  auto after_refusal = answer_of(core.client, "r");
  EXPECT_EQ(after_refusal["body"]["events"], json::array());
  EXPECT_EQ(after_refusal["body"]["latest_seq"], now_latest);

  // Cancelled while waiting.
  core.client.send(tarn_test::request("c", "events.list", {{"after_seq", now_latest}, {"wait_ms", 30000}}));
  core.client.call("p3", "core.ping", {{"nonce", ""}});
  core.client.send(tarn_test::cancel("c"));
  auto cancelled = answer_of(core.client, "c");
  EXPECT_EQ(cancelled["ok"], false);
  EXPECT_EQ(cancelled["error"]["code"], "CANCELLED");
  EXPECT_EQ(cancelled["error"]["message"], "request was cancelled");

  // A bad position is refused before any query.
  auto bad = core.list("b", {{"after_seq", "-1"}});
  EXPECT_EQ(bad["error"]["code"], "INVALID_REQUEST");
  EXPECT_EQ(bad["error"]["message"], "after_seq is not a valid sequence number");
  auto unknown = core.list("k", {{"after_seq", "0"}, {"cursor", 1}});
  EXPECT_EQ(unknown["error"]["code"], "INVALID_REQUEST");
}

std::string text_payload(std::size_t text_bytes) {
  return json{{"type", "agent_text"}, {"task_id", "t"}, {"turn", 1}, {"text", std::string(text_bytes, 'x')}}
      .dump();
}

// Seeds seq 1..10000 while no core runs: 600 KiB payloads at 9000..9002, 2 MiB
// at 9500, one too large for a frame at 9600, an unknown kind at 9900.
void seed(const fs::path& data) {
  auto c =
      tarn_engine::storage::Connection::open(data / "tarn.db", tarn_engine::storage::OpenMode::ReadWrite);
  ASSERT_TRUE(c) << c.error().text;
  ASSERT_TRUE(c->exec_script("BEGIN; DELETE FROM events;"));
  const std::string small = text_payload(10);
  for (int seq = 1; seq <= 10000; ++seq) {
    std::string payload = small;
    if (seq >= 9000 && seq <= 9002) payload = text_payload(600 * 1024);
    if (seq == 9500) payload = text_payload(2 * 1024 * 1024);
    if (seq == 9600) payload = text_payload(4 * 1024 * 1024);
    if (seq == 9900) payload = R"({"type":"from_a_later_engine"})";
    auto r = c->execute("INSERT INTO events (seq, event_id, at_ms, payload) VALUES (?, ?, ?, ?)", seq,
                        "ev_" + std::to_string(seq), 1700000000000LL + seq, payload);
    ASSERT_TRUE(r) << r.error().text;
  }
  ASSERT_TRUE(c->exec_script("COMMIT"));
}

TEST(EventsE2E, SeededLogRetentionGapsCutsAndCorruption) {
  TempDir tmp;
  { Core first(tmp / "data"); }
  seed(tmp / "data");
  Core core(tmp / "data");
  fs::create_directories(tmp / "project");
  ASSERT_TRUE(core.client.call("o", "workspace.open", {{"root_path", (tmp / "project").string()}})["ok"]);

  auto probe = core.list("p", {{"after_seq", "9990"}})["body"];
  const long long latest = std::stoll(probe["latest_seq"].get<std::string>());
  const long long oldest = std::stoll(probe["oldest_seq"].get<std::string>());
  ASSERT_GT(latest, 10000);
  EXPECT_EQ(latest - oldest, 9999);  // the newest 10,000 sequence numbers, whatever opening appended

  struct GapCase {
    long long after;
    bool gap;
    long long first;  // 0: no events
  };
  const GapCase cases[] = {{oldest - 1, false, oldest},
                           {oldest - 2, true, oldest},
                           {0, true, oldest},
                           {latest, false, 0},
                           {latest + 1, true, oldest}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.after);
    auto r = core.list("g", {{"after_seq", std::to_string(c.after)}, {"limit", 2}});
    ASSERT_TRUE(r["ok"]) << r.dump().substr(0, 300);
    EXPECT_EQ(r["body"]["gap"], c.gap);
    if (c.first) {
      EXPECT_EQ(r["body"]["events"][0]["seq"], std::to_string(c.first));
    } else {
      EXPECT_EQ(r["body"]["events"], json::array());
    }
  }

  auto seqs = [&](long long after) {
    auto r = core.list("s", {{"after_seq", std::to_string(after)}, {"limit", 10}});
    std::vector<std::string> out;
    for (const auto& rec : r["body"]["events"]) out.push_back(rec["seq"]);
    return std::pair{r, out};
  };
  // 600 KiB each: one per answer.
  EXPECT_EQ(seqs(8999).second, std::vector<std::string>{"9000"});
  EXPECT_EQ(seqs(9000).second, std::vector<std::string>{"9001"});
  // 2 MiB: alone.
  EXPECT_EQ(seqs(9499).second, std::vector<std::string>{"9500"});
  // Too large for a frame: stepped over with a gap, the read goes on after it.
  auto [over, over_seqs] = seqs(9599);
  EXPECT_EQ(over["body"]["gap"], true);
  ASSERT_FALSE(over_seqs.empty());
  EXPECT_EQ(over_seqs.front(), "9601");
  // An unknown kind: every read reaching it fails; past it, reads work.
  for (long long after : {9899LL, 9850LL}) {
    auto r = core.list("x", {{"after_seq", std::to_string(after)}, {"limit", 100}});
    EXPECT_EQ(r["error"]["code"], "CORRUPTION");
    EXPECT_EQ(r["error"]["message"], "stored event is unreadable");
  }
  EXPECT_EQ(seqs(9900).second.front(), "9901");
}

}  // namespace
}  // namespace events_test
