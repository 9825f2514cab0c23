// "agent.transcript" of a run of 2,000 conversation items through the real
// tarn-core over frames, beside the sqlite3 shell printing the same rows with
// -json. The core decodes each stored item into its record and writes the
// whole transcript as one answer frame; the shell only copies the stored
// texts into JSON strings, and starts a process per query (its start-up is
// measured apart with "SELECT 1").
//   build/bin/bench_agent_transcript [calls, default 50]
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "domain/api/conversation.hpp"
#include "domain/json/record.hpp"
#include "tests/support/frame_client.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace api = tarn_domain::api;
namespace tj = tarn_domain::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Sets both how many rows are seeded and how many items the first answer must hold.
constexpr int ITEMS = 2000;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Being noreturn, it lets callers use a checked value straight after the test, as main does with
// the frame body.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

std::string words(std::mt19937_64& rng, int n) {
  static const char* const pool[] = {"the",    "file",  "reads",    "config",  "caf\u00e9", "\"quoted\"",
                                     "line\n", "tab\t", "function", "returns", "an",        "error",
                                     "when",   "the",   "path",     "is",      "empty"};
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i) out.push_back(' ');
    out += pool[rng() % std::size(pool)];
  }
  return out;
}

// A run's conversation as the turn loop stores it: a request, then answers
// with reasoning and two reads each, and the reads' results.
std::vector<std::string> items() {
  std::mt19937_64 rng(7);
  std::vector<std::string> out;
  out.push_back(tj::to_text(api::ConversationItem{api::UserItem{words(rng, 40)}}));
  // A pass adds three items after the single request, so 667 passes reach 2,002 and the resize
  // drops two. The last item kept is then an answer whose two tool results were cut.
  for (int i = 0; out.size() < ITEMS; ++i) {
    api::AssistantItem answer{words(rng, 60), {}, api::AgentReasoning{words(rng, 80), 1200, std::nullopt}};
    for (int c = 0; c < 2; ++c)
      answer.tool_calls.push_back(
          {"call_" + std::to_string(i) + "_" + std::to_string(c), "read_file",
           R"({"path":"src/module_)" + std::to_string(i % 50) + R"(.rs","start_line":1})"});
    out.push_back(tj::to_text(api::ConversationItem{std::move(answer)}));
    for (int c = 0; c < 2; ++c)
      out.push_back(tj::to_text(api::ConversationItem{api::ToolItem{
          "call_" + std::to_string(i) + "_" + std::to_string(c), "read_file", true, words(rng, 120)}}));
  }
  out.resize(ITEMS);
  return out;
}

// For statements without parameters. A failure ends the process, so callers need no check and the
// message is not freed.
void exec(sqlite3* h, const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK)
    fail("seed: " + std::string(message ? message : "?"));
}

// A finished run "bench" beside the task the core created, with the items.
std::size_t seed(const fs::path& db, const std::string& task) {
  // Writes straight into the core's database, so it runs only after the first core has exited and
  // its schema and task exist.
  sqlite3* h = nullptr;
  if (sqlite3_open(db.c_str(), &h) != SQLITE_OK) fail("open the database");
  // One transaction for all rows, so the inserts share a single commit instead of each paying for
  // its own.
  exec(h, "BEGIN");
  // Copying from the core's own task gives the run a workspace and snapshot that exist. If no task
  // had that id, the SELECT would yield no row and the statement would still succeed.
  exec(h,
       "INSERT INTO tasks (id, workspace_id, snapshot_id, user_request, state, state_version, attempt_epoch, "
       "execution_owner, image, created_at_ms, updated_at_ms, deadline_at_ms) SELECT 'bench', workspace_id, "
       "snapshot_id, 'bench', 'COMPLETED', 1, 1, 'LOCAL', 'alpine:3', 1, 1, 0 FROM tasks WHERE id = '" +
           task + "'");
  exec(h,
       "INSERT INTO agent_runs (task_id, provider, endpoint, model_id, verified_at_ms, toolchain, "
       "allow_exec, state, "
       "created_at_ms, updated_at_ms, thread_id) VALUES ('bench', 'openrouter', 'e', 'm', 1, 'node', 1, "
       "'SUCCEEDED', "
       "1, 1, 'th-bench')");
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(h,
                     "INSERT INTO conversation_items (task_id, seq, item, at_ms) VALUES ('bench', ?, ?, 1)",
                     -1, &st, nullptr);
  std::size_t bytes = 0;
  const auto texts = items();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    sqlite3_bind_int64(st, 1, static_cast<sqlite3_int64>(i));
    // SQLITE_STATIC makes SQLite use the bytes in place without a copy, so texts must stay alive
    // and unchanged while the statement runs.
    sqlite3_bind_text(st, 2, texts[i].data(), static_cast<int>(texts[i].size()), SQLITE_STATIC);
    if (sqlite3_step(st) != SQLITE_DONE) fail("insert an item");
    // A stepped statement must be reset before new values can be bound to it.
    sqlite3_reset(st);
    bytes += texts[i].size();
  }
  // The statement has to be finalized before the close below, which would otherwise refuse with
  // SQLITE_BUSY.
  sqlite3_finalize(st);
  exec(h, "COMMIT");
  sqlite3_close(h);
  return bytes;
}

// Runs the sqlite3 shell with -json on the query; the bytes it printed.
std::size_t shell(const fs::path& db, const std::string& query) {
  // The query sits in double quotes for the command shell, so it may hold single quotes, as
  // 'bench' does, but no double quotes, dollar signs or backticks.
  const std::string command = "sqlite3 -json '" + db.string() + "' \"" + query + "\"";
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) fail("start sqlite3");
  // The output is read to its end and only counted, so the time covers the shell producing and
  // sending all of it.
  char buf[1 << 16];
  std::size_t total = 0, n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) total += n;
  if (::pclose(p) != 0) fail("sqlite3 failed: " + command);
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  // Must be at least 1, since the measured totals are divided by it.
  const int calls = argc > 1 ? std::atoi(argv[1]) : 50;
  tarn_test::TempDir tmp("tarn-bench-transcript");
  fs::create_directories(tmp / "ws");
  const fs::path data = tmp / "data", db = data / "tarn.db";
  std::string task;
  {
    // This first core creates the database and one real task for seed to copy from. It must be
    // gone before the rows are written, hence the closed stdin and the wait for its exit.
    tarn_test::FrameClient core({"--data-dir", data.string()});
    core.handshake("bench");
    json ws = core.call("w", "workspace.open", {{"root_path", (tmp / "ws").string()}});
    json made = core.call("t", "task.create",
                          {{"workspace_id", ws["body"]["workspace_id"]},
                           {"user_request", "seed"},
                           {"client_command_id", "seed"}});
    if (made["ok"] != true) fail("task.create: " + made.dump());
    task = made["body"]["task_id"];
    core.close_stdin();
    if (core.wait_exit() != 0) fail("the core did not stop cleanly");
  }
  const std::size_t stored = seed(db, task);

  // A second core opens the seeded database and stays up while the shell is timed as well.
  tarn_test::FrameClient core({"--data-dir", data.string()});
  core.handshake("bench");
  // Encoded once, so building the request is not timed. Reusing the id works because each call
  // waits for its answer before the next is sent.
  const std::string frame =
      tarn_test::frame_bytes(tarn_test::request("tr", "agent.transcript", {{"task_id", "bench"}}).dump());
  std::size_t answer_bytes = 0;
  // Sends the request and waits up to 60 seconds for the whole answer. The body is not parsed
  // here, so the timed calls leave out the client's JSON work.
  auto one = [&] {
    core.send_raw(frame);
    auto body = core.read_body(std::chrono::seconds(60));
    if (!body) fail("the core stopped answering");
    answer_bytes = body->size();
    return *body;
  };
  {
    // An untimed call that proves the seeded run is read back in full; the timed calls after it
    // check only that an answer arrives.
    const json first = json::parse(one());
    if (first["ok"] != true || first["body"]["items"].size() != ITEMS)
      fail("transcript: " + first.dump().substr(0, 300));
  }
  auto t = Clock::now();
  for (int i = 0; i < calls; ++i) one();
  const double transcript_ms = ms_since(t) / calls;

  const std::string rows = "SELECT seq, item FROM conversation_items WHERE task_id = 'bench' ORDER BY seq";
  // One untimed run of each query first, so the timed loops do not include the first start of
  // sqlite3.
  std::size_t shell_bytes = shell(db, rows);
  shell(db, "SELECT 1");
  t = Clock::now();
  for (int i = 0; i < calls; ++i) shell_bytes = shell(db, rows);
  const double shell_ms = ms_since(t) / calls;
  t = Clock::now();
  // Reads no table, so what it costs is the process start, the pipe and the exit.
  for (int i = 0; i < calls; ++i) shell(db, "SELECT 1");
  const double start_ms = ms_since(t) / calls;

  std::printf("run of %d items, %zu stored bytes; %d calls each\n", ITEMS, stored, calls);
  std::printf("agent.transcript (frames, real tarn-core): %8.2f ms per call, answer %zu bytes\n",
              transcript_ms, answer_bytes);
  std::printf("sqlite3 -json of the same rows:            %8.2f ms per call, output %zu bytes\n", shell_ms,
              shell_bytes);
  std::printf("  of which the shell's start (SELECT 1):   %8.2f ms per call\n", start_ms);
  // With a transcript of 6 ms, a shell query of 10 ms and a start of 4 ms this prints 6 / (10 - 4)
  // = 1.00. It means something only while the query takes clearly longer than the bare start.
  std::printf("transcript / shell query less its start:   %8.2f\n", transcript_ms / (shell_ms - start_ms));
  // The figures are already printed, but a core that does not exit with 0 still makes the
  // benchmark fail.
  core.close_stdin();
  return core.wait_exit() == 0 ? 0 : 1;
}
