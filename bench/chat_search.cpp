// Chat search over 2,000 runs of 20 conversation items each, through the real
// tarn-core over pipes: the first "chat.search" (while the backlog of runs is
// still being indexed), then, once it is indexed, repeated two-word searches (p50,
// p95) beside the sqlite3 command-line program running the same ranked query
// on the same database (its own start included, as a person would run it),
// the joined ranked query alone as the shell's own ".timer" measures it, and
// the query the engine itself runs for a settled search (the best entries
// ranked without the join, the visibility of their runs read after), timed
// the same way: the floor any answer of the engine stands on.
//   build/bin/bench_chat_search [runs] [searches]
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/frame_client.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr const char* QUERY =
    "SELECT s.id,s.workspace_id,s.task_id,s.thread_id,s.artifact_id,s.seq,s.title,"
    "snippet(search_index,7,'','',' … ',20) AS excerpt FROM search_index s JOIN agent_runs a ON "
    "a.task_id=s.task_id "
    "JOIN tasks t ON t.id=a.task_id JOIN workspaces w ON w.id=t.workspace_id WHERE search_index MATCH "
    "'\"amber\" AND \"river\"' AND a.deleted_at_ms IS NULL AND w.hidden=0 ORDER BY "
    "bm25(search_index,0,0,0,0,0,0,4,1) LIMIT 40";

// The engine ranks the index alone, 40 entries and a slack of 8 for hidden
// runs, and joins only when those were not enough.
constexpr const char* OWN_QUERY =
    "SELECT s.id,s.workspace_id,s.task_id,s.thread_id,s.artifact_id,s.seq,s.title,"
    "snippet(search_index,7,'','',' … ',20) AS excerpt,bm25(search_index,0,0,0,0,0,0,4,1) AS score "
    "FROM search_index s WHERE search_index MATCH '\"amber\" AND \"river\"' ORDER BY score LIMIT 48";

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void exec(sqlite3* h, const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    std::fprintf(stderr, "sql: %s\n", message ? message : "?");
    std::exit(1);
  }
}

// Runs and their conversations, written straight into the stopped core's database.
void seed(const std::filesystem::path& db, const std::string& seed_task, int runs) {
  static const char* WORDS[] = {"amber", "river",  "stone", "cloud",  "fix",    "build",
                                "test",  "parser", "error", "cache",  "index",  "query",
                                "token", "branch", "merge", "layout", "screen", "order"};
  std::mt19937 rng(5);
  sqlite3* h = nullptr;
  sqlite3_open(db.c_str(), &h);
  exec(h, "BEGIN");
  for (int r = 0; r < runs; ++r) {
    const std::string id = "bench" + std::to_string(r);
    exec(h,
         "INSERT INTO tasks (id, workspace_id, snapshot_id, user_request, state, state_version, "
         "attempt_epoch, "
         "execution_owner, image, created_at_ms, updated_at_ms, deadline_at_ms) SELECT '" +
             id + "', workspace_id, snapshot_id, 'Run " + std::to_string(r) + " " + WORDS[rng() % 18] +
             "', 'COMPLETED', 1, 1, 'LOCAL', 'alpine:3', 1, 1, 0 FROM tasks WHERE id = '" + seed_task + "'");
    exec(h,
         "INSERT INTO agent_runs (task_id, provider, endpoint, model_id, verified_at_ms, toolchain, "
         "allow_exec, "
         "state, created_at_ms, updated_at_ms, thread_id, run_options) VALUES ('" +
             id + "', 'openrouter', 'e', 'm', 1, 'node', 1, 'SUCCEEDED', " + std::to_string(1000 + r) + ", " +
             std::to_string(1000 + r) + ", 'th" + id + "', '{}')");
    for (int s = 0; s < 20; ++s) {
      std::string text;
      for (int w = 0; w < 40; ++w) text += std::string(w ? " " : "") + WORDS[rng() % 18];
      const json item = s % 2 ? json{{"role", "assistant"}, {"text", text}, {"tool_calls", json::array()}}
                              : json{{"role", "user"}, {"text", text}};
      exec(h, "INSERT INTO conversation_items VALUES ('" + id + "', " + std::to_string(s) + ", '" +
                  item.dump() + "', 1)");
    }
  }
  exec(h, "COMMIT");
  sqlite3_close(h);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int searches = argc > 2 ? std::atoi(argv[2]) : 50;
  tarn_test::TempDir tmp("tarn-bench-chat-search");
  std::filesystem::create_directories(tmp / "ws");
  const std::vector<std::string> args{"--data-dir", (tmp / "data").string()};
  std::string seed_task;
  {
    tarn_test::FrameClient core(args);
    core.handshake();
    const json ws = core.call("w", "workspace.open", {{"root_path", (tmp / "ws").string()}});
    const json task = core.call("t", "task.create",
                                {{"workspace_id", ws["body"]["workspace_id"]},
                                 {"user_request", "seed"},
                                 {"client_command_id", "seed"}});
    seed_task = task["body"]["task_id"];
    core.close_stdin();
    core.wait_exit();
  }
  seed(tmp / "data" / "tarn.db", seed_task, runs);

  tarn_test::FrameClient core(args);
  core.handshake();
  const json body = {{"query", "amber river"}};
  auto t0 = Clock::now();
  json first = core.call("s0", "chat.search", body, std::chrono::seconds(600));
  const double first_ms = ms_since(t0);
  if (first["ok"] != true) {
    std::fprintf(stderr, "%s\n", first.dump().c_str());
    return 1;
  }
  // The first search no longer waits for the backlog: the repeated searches
  // are timed over the whole index, once the background update has it.
  {
    sqlite3* h = nullptr;
    sqlite3_open_v2((tmp / "data" / "tarn.db").c_str(), &h, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_busy_timeout(h, 10'000);
    for (int indexed = 0; indexed < runs;) {
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(h, "SELECT count(*) FROM product_indexed_runs", -1, &st, nullptr);
      if (sqlite3_step(st) == SQLITE_ROW) indexed = sqlite3_column_int(st, 0);
      sqlite3_finalize(st);
      if (indexed < runs) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    sqlite3_close(h);
  }
  // A query alone, timed by the shell inside one process; the first run of
  // each process warms its page cache, as the engine's connection is warm,
  // and is not counted.
  const auto timed = [&](const char* query, int count, std::vector<double>& out) {
    const std::filesystem::path script = tmp / "timed.sql";
    {
      std::FILE* f = std::fopen(script.c_str(), "w");
      std::fprintf(f, ".timer on\n.output /dev/null\n");
      for (int i = 0; i <= count; ++i) std::fprintf(f, "%s;\n", query);
      std::fclose(f);
    }
    const std::string command =
        "sqlite3 -readonly '" + (tmp / "data" / "tarn.db").string() + "' < '" + script.string() + "' 2>&1";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    char line[512];
    bool warm = false;
    while (pipe && std::fgets(line, sizeof line, pipe)) {
      double real = 0;
      if (std::sscanf(line, "Run Time: real %lf", &real) != 1) continue;
      if (warm) out.push_back(real * 1000.0);
      warm = true;
    }
    if (pipe) ::pclose(pipe);
  };
  const std::string cli =
      "sqlite3 -readonly '" + (tmp / "data" / "tarn.db").string() + "' \"" + QUERY + "\" >/dev/null";
  // The sides take turns in blocks, so that a change in the machine's load
  // falls on all of them alike.
  constexpr int BLOCK = 10;
  std::vector<double> ours, peer, floor, own;
  for (int done = 0, n = 0; done < searches; done += BLOCK) {
    const int count = std::min(BLOCK, searches - done);
    for (int i = 0; i < count; ++i) {
      t0 = Clock::now();
      json r = core.call("s" + std::to_string(++n), "chat.search", body);
      ours.push_back(ms_since(t0));
      if (r["ok"] != true || r["body"]["hits"].size() != 40) {
        std::fprintf(stderr, "unexpected answer: %s\n", r.dump().substr(0, 300).c_str());
        return 1;
      }
    }
    for (int i = 0; i < count; ++i) {
      t0 = Clock::now();
      if (std::system(cli.c_str()) != 0) return 1;
      peer.push_back(ms_since(t0));
    }
    timed(QUERY, count, floor);
    timed(OWN_QUERY, count, own);
  }
  if (floor.empty() || own.empty()) {
    std::fprintf(stderr, "the shell printed no timings\n");
    return 1;
  }
  core.close_stdin();
  core.wait_exit();
  std::printf("first search (while %d runs of 20 items wait to be indexed): %.0f ms\n", runs, first_ms);
  std::printf("chat.search  p50 %.2f ms  p95 %.2f ms\n", pct(ours, 0.5), pct(ours, 0.95));
  std::printf("sqlite3 CLI  p50 %.2f ms  p95 %.2f ms\n", pct(peer, 0.5), pct(peer, 0.95));
  std::printf("ratio p50 %.2f  p95 %.2f\n", pct(ours, 0.5) / pct(peer, 0.5),
              pct(ours, 0.95) / pct(peer, 0.95));
  std::printf("ranked query (sqlite3 .timer)  min %.2f  p50 %.2f  max %.2f ms\n", pct(floor, 0),
              pct(floor, 0.5), pct(floor, 1));
  std::printf("chat.search min %.2f  p50 %.2f  max %.2f ms; ratio to the query alone p50 %.2f\n",
              pct(ours, 0), pct(ours, 0.5), pct(ours, 1), pct(ours, 0.5) / pct(floor, 0.5));
  std::printf("the engine's own query (sqlite3 .timer)  min %.2f  p50 %.2f  max %.2f ms\n", pct(own, 0),
              pct(own, 0.5), pct(own, 1));
  std::printf("ratio to the engine's own query p50 %.2f\n", pct(ours, 0.5) / pct(own, 0.5));
  return 0;
}
