// Turn versions through the real tarn-core over frames, each beside a peer
// doing the same reads:
// - "agent.versions" of a chat of 300 turns, each tried twice (600 runs, half
//   of them writing the folder themselves with a checkpoint of 5 files),
//   beside the sqlite3 shell running the listing's queries with -json (the
//   rows, the run rows joined with their tasks, the checkpoints);
// - "agent.restore_check" of a turn that created 2,000 files of 4 KiB, beside
//   b3sum hashing the same files (the plan reads and hashes each file once).
// Each peer starts a process per call; its start is measured apart.
//   build/bin/bench_agent_versions [calls, default 20]
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "tarn-engine/src/util/ids.hpp"
#include "tests/support/frame_client.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// The check in main expects one group for each turn, so this count also sets the size of a right
// answer.
constexpr int TURNS = 300;
constexpr int FILES = 2000;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// A failing statement ends the process through fail, so seed does not reach its COMMIT and none of
// its rows are kept.
void exec(sqlite3* h, const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK)
    fail("seed: " + std::string(message ? message : "?") + " in " + sql.substr(0, 200));
}

// Copies the workspace and snapshot ids from the seed task's row, so the new task points at ones
// the core itself made. If no task has the id in `seed`, the SELECT yields no row and the
// statement succeeds without inserting anything. The ids go into the SQL text as they are, so they
// must hold no single quote.
std::string task_row(const std::string& id, const std::string& seed) {
  return "INSERT INTO tasks (id, workspace_id, snapshot_id, user_request, state, state_version, "
         "attempt_epoch, "
         "execution_owner, image, created_at_ms, updated_at_ms, deadline_at_ms) SELECT '" +
         id +
         "', workspace_id, snapshot_id, 'turn', 'COMPLETED', 1, 1, 'LOCAL', 'alpine:3', 1, 1, 0 FROM tasks "
         "WHERE id = '" +
         seed + "'";
}

// A hidden run gets a deletion time one past its creation time; a shown run gets NULL, which the
// listing's queries test for.
std::string run_row(const std::string& id, const std::string& thread, std::int64_t at, bool hidden,
                    bool auto_apply, const std::string& options) {
  return "INSERT INTO agent_runs (task_id, provider, endpoint, model_id, verified_at_ms, toolchain, "
         "allow_exec, state, "
         "created_at_ms, updated_at_ms, thread_id, auto_apply, deleted_at_ms, run_options) VALUES ('" +
         id + "', 'openrouter', 'e', 'm', 1, 'node', 1, 'SUCCEEDED', " + std::to_string(at) + ", 1, '" +
         thread + "', " + (auto_apply ? "1" : "0") + ", " + (hidden ? std::to_string(at + 1) : "NULL") +
         ", '" + options + "')";
}

void checkpoint_row(sqlite3* h, const std::string& id, const json& changes) {
  exec(h, "INSERT INTO agent_checkpoints (task_id, turn, repairs, changes, at_ms) VALUES ('" + id +
              "', 1, 0, '" + changes.dump() + "', 1)");
}

// The listing's chat, and the restore check's turn with its 2,000 files.
void seed(const fs::path& db, const std::string& seed_task, const fs::path& files) {
  sqlite3* h = nullptr;
  if (sqlite3_open(db.c_str(), &h) != SQLITE_OK) fail("open the database");
  // One transaction holds all 1,503 rows (601 tasks, 601 runs, 301 checkpoints), so they share a
  // single commit.
  exec(h, "BEGIN");
  // Goes up by one for each run, which gives the listing a strict order: turn 0 has 1000 and 1001,
  // turn 299 has 1598 and 1599.
  std::int64_t at = 1'000;
  for (int t = 0; t < TURNS; ++t) {
    const std::string root = "turn-" + std::to_string(t);
    const std::string retry = root + "-b";
    json changes = json::array();
    // These paths and digests are made up from the turn's name; no such files are written, as the
    // listing's check looks at the groups alone.
    for (int f = 0; f < 5; ++f)
      changes.push_back({{"path", "src/f" + std::to_string(t) + "_" + std::to_string(f) + ".txt"},
                         {"digest", tarn_engine::util::digest_hex(root + std::to_string(f))},
                         {"mode", 420}});
    for (const auto& id : {root, retry}) exec(h, task_row(id, seed_task));
    exec(h, run_row(root, "th-bench", at++, true, t % 2 == 0, "{}"));
    // The retry names the first run under version.of, which ties the two into one group: turn-0 is
    // hidden, and turn-0-b is shown with "of" set to turn-0.
    exec(h, run_row(retry, "th-bench", at++, false, t % 2 == 0, R"({"version":{"of":")" + root + R"("}})"));
    // Even turns are the ones with auto_apply set, so 150 turns give 300 runs with a checkpoint.
    if (t % 2 == 0) {
      checkpoint_row(h, root, changes);
      checkpoint_row(h, retry, changes);
    }
  }
  // A thread of its own keeps this run out of the th-bench listing.
  exec(h, task_row("restore", seed_task));
  exec(h, run_row("restore", "th-restore", 1, false, true, "{}"));
  json changes = json::array();
  fs::create_directories(files);
  for (int f = 0; f < FILES; ++f) {
    char name[32];
    std::snprintf(name, sizeof name, "f%04d.txt", f);
    std::string content(4096, static_cast<char>('a' + f % 26));
    // The number makes each file's contents differ; by the letter alone f0000 and f0026 would be
    // equal. Sizes run from 4,097 to 4,100 bytes.
    content += std::to_string(f);
    std::ofstream(files / name, std::ios::binary) << content;
    // The path is relative to the workspace root, as main passes its "files" folder, and the
    // digest is of the very bytes written above.
    changes.push_back({{"path", std::string("files/") + name},
                       {"digest", tarn_engine::util::digest_hex(content)},
                       {"mode", 420}});
  }
  checkpoint_row(h, "restore", changes);
  exec(h, "COMMIT");
  sqlite3_close(h);
}

// Reads the output to its end, so the time covers the command producing all of it, and returns its
// size in bytes.
std::size_t run_shell(const std::string& command) {
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) fail("start " + command);
  char buf[1 << 16];
  std::size_t total = 0, n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) total += n;
  if (::pclose(p) != 0) fail("failed: " + command);
  return total;
}

struct Timing {
  double per_call_ms;
  std::size_t bytes;
};

// The first call is left out of the time, so caches are warm before the clock starts: with 20
// calls, `one` runs 21 times and the mean is over the last 20. The size kept is that of the last
// answer.
template <class F>
Timing timed(int calls, F&& one) {
  std::size_t bytes = one();
  const auto t = Clock::now();
  for (int i = 0; i < calls; ++i) bytes = one();
  return {ms_since(t) / calls, bytes};
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 20;
  tarn_test::TempDir tmp("tarn-bench-versions");
  fs::create_directories(tmp / "ws");
  const fs::path data = tmp / "data", db = data / "tarn.db";
  std::string seed_task;
  {
    // This first core creates the database and the one task that seed copies. It must have exited
    // before seed writes to the same database directly.
    tarn_test::FrameClient core({"--data-dir", data.string()});
    core.handshake("bench");
    json ws = core.call("w", "workspace.open", {{"root_path", (tmp / "ws").string()}});
    json made = core.call("t", "task.create",
                          {{"workspace_id", ws["body"]["workspace_id"]},
                           {"user_request", "seed"},
                           {"client_command_id", "seed"}});
    if (made["ok"] != true) fail("task.create: " + made.dump());
    seed_task = made["body"]["task_id"];
    core.close_stdin();
    if (core.wait_exit() != 0) fail("the core did not stop cleanly");
  }
  seed(db, seed_task, tmp / "ws" / "files");

  tarn_test::FrameClient core({"--data-dir", data.string()});
  core.handshake("bench");
  // Builds the request frame once, outside the timing. Each call then sends the same bytes, waits
  // for one answer, and parses and checks it, so the parsing counts in the core's figure.
  auto method = [&](const std::string& name, const json& body, auto check) {
    const std::string frame = tarn_test::frame_bytes(tarn_test::request("b", name, body).dump());
    return [&core, frame, check] {
      core.send_raw(frame);
      auto answer = core.read_body(std::chrono::seconds(60));
      if (!answer) fail("the core stopped answering");
      check(json::parse(*answer));
      return answer->size();
    };
  };
  const Timing versions =
      timed(calls, method("agent.versions", {{"thread_id", "th-bench"}}, [](const json& r) {
              if (r["ok"] != true || r["body"]["groups"].size() != TURNS)
                fail("agent.versions: " + r.dump().substr(0, 300));
            }));
  const Timing restore =
      timed(calls, method("agent.restore_check", {{"task_id", "restore"}}, [](const json& r) {
              if (r["ok"] != true || r["body"]["restore"].size() != FILES)
                fail("agent.restore_check: " + r.dump().substr(0, 300));
            }));

  // json_extract raises an error on malformed JSON, so the json_valid guard turns such options
  // into NULL instead.
  const std::string queries =
      "SELECT task_id, deleted_at_ms IS NULL AS shown, CASE WHEN json_valid(run_options) THEN "
      "json_extract(run_options, '$.version.of') END AS of FROM agent_runs WHERE thread_id = 'th-bench' "
      "ORDER BY "
      "created_at_ms, rowid; SELECT a.*, t.workspace_id, t.user_request, t.deadline_at_ms FROM agent_runs a "
      "JOIN tasks t "
      "ON t.id = a.task_id WHERE a.thread_id = 'th-bench' ORDER BY a.created_at_ms; SELECT c.task_id, "
      "c.changes FROM "
      "agent_checkpoints c JOIN agent_runs a ON a.task_id = c.task_id WHERE a.thread_id = 'th-bench';";
  // The double quotes let the SQL keep its single quotes, and the shell leaves "$." alone because
  // a dot cannot start a variable name.
  const Timing shell =
      timed(calls, [&] { return run_shell("sqlite3 -json '" + db.string() + "' \"" + queries + "\""); });
  const Timing shell_start =
      timed(calls, [&] { return run_shell("sqlite3 '" + db.string() + "' 'SELECT 1'"); });
  const std::string files = (tmp / "ws" / "files").string();
  const Timing hash =
      timed(calls, [&] { return run_shell("cd '" + files + "' && b3sum --num-threads 1 *"); });
  const Timing hash_start = timed(calls, [&] { return run_shell("b3sum --num-threads 1 /dev/null"); });

  std::printf("%d calls each\n", calls);
  std::printf("agent.versions, %d turns of 2 runs:      %8.2f ms per call, answer %zu bytes\n", TURNS,
              versions.per_call_ms, versions.bytes);
  std::printf(
      "sqlite3 -json, the listing's queries:     %8.2f ms per call (start %.2f ms), output %zu bytes\n",
      shell.per_call_ms, shell_start.per_call_ms, shell.bytes);
  // With 12 ms for the core, 10 ms for the shell and 2 ms for its start, this prints 12 / (10 - 2)
  // = 1.50; above 1 the core is the slower.
  std::printf("versions / queries less the shell start:  %8.2f\n",
              versions.per_call_ms / (shell.per_call_ms - shell_start.per_call_ms));
  std::printf("agent.restore_check, %d files of 4 KiB: %8.2f ms per call, answer %zu bytes\n", FILES,
              restore.per_call_ms, restore.bytes);
  std::printf("b3sum of the same files (one thread):     %8.2f ms per call (start %.2f ms)\n",
              hash.per_call_ms, hash_start.per_call_ms);
  std::printf("restore check / b3sum less its start:     %8.2f\n",
              restore.per_call_ms / (hash.per_call_ms - hash_start.per_call_ms));
  core.close_stdin();
  return core.wait_exit() == 0 ? 0 : 1;
}
