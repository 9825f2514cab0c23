// Crash safety of the journaled apply: the core is killed (SIGKILL) at each
// step of an apply, of the open's roll-back and of an undo, through the
// test-only pause points, and at random steps of a large apply. After the
// next open every file is wholly as before or wholly as applied, the journal
// and the candidate agree, and a repeat of the same command finishes the work.
// An apply whose final transaction fails puts the files back before it answers.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "tarn-engine/src/storage/sqlite.hpp"
#include "tests/support/frame_client.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

namespace crash_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tarn_engine::storage::Connection;
using tarn_engine::storage::OpenMode;
using tarn_test::FrameClient;
using tarn_test::read_file;
using tarn_test::TempDir;
using tarn_test::write_file;
using namespace std::chrono_literals;

std::unique_ptr<FrameClient> core_on(const fs::path& data, std::string pause_at = "") {
  FrameClient::Options o{.args = {"--data-dir", data.string(), tarn_test::KNOBS_PROFILE},
                         .env = {},
                         .unset_env = {"TARN_TEST_PAUSE_AT"}};
  if (!pause_at.empty()) o.env.emplace_back("TARN_TEST_PAUSE_AT", pause_at);
  return std::make_unique<FrameClient>(tarn_test::core_binary(), std::move(o));
}

// The open may roll back hundreds of files on a loaded machine first.
void handshake(FrameClient& core) {
  ASSERT_TRUE(core.send(tarn_test::hello()));
  auto ack = core.read(300s);
  ASSERT_TRUE(ack);
  ASSERT_EQ((*ack)["control"]["type"], "hello_ack") << ack->dump();
}

json ok(FrameClient& core, std::string_view method, json body) {
  static int n = 0;
  json r = core.call("c" + std::to_string(++n), method, std::move(body), 300s);
  EXPECT_EQ(r["ok"], true) << method << " -> " << r.dump();
  return r["body"];
}

// Waits until the core reports that it stopped at its pause point, then kills it.
void kill_when_paused(FrameClient& core, const std::string& point) {
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (core.stderr_text().find("[tarn-core] paused at") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), until)
        << "never paused at " << point << ": " << core.stderr_text();
  }
  ::kill(core.pid(), SIGKILL);
  EXPECT_EQ(core.wait_exit(), 128 + SIGKILL);
}

// A workspace with `n` files and a candidate that modifies the first third,
// creates as many new files and deletes the last third.
struct Scene {
  fs::path dir, data, ws;
  std::string candidate;
  std::map<std::string, std::optional<std::string>> before, after;

  void prepare(int n) {
    data = dir / "data";
    ws = dir / "ws";
    for (int i = 0; i < n; ++i) {
      const std::string name = fmt::format("f{:04}.txt", i);
      write_file(ws / name, "before " + name);
      before[name] = "before " + name;
    }
    json changes = json::array();
    for (int i = 0; i < n; ++i) {
      const std::string name = fmt::format("f{:04}.txt", i);
      const std::string added = fmt::format("new/g{:04}.txt", i);
      if (i % 3 == 0) {
        changes.push_back({{"path", name}, {"content", "after " + name}});
        after[name] = "after " + name;
      } else if (i % 3 == 1) {
        changes.push_back({{"path", added}, {"content", "added " + added}});
        before[added] = std::nullopt;
        after[added] = "added " + added;
        after[name] = before[name];
      } else {
        changes.push_back({{"path", name}, {"content", nullptr}});
        after[name] = std::nullopt;
      }
    }
    auto core = core_on(data);
    handshake(*core);
    const std::string ws_id = ok(*core, "workspace.open", {{"root_path", ws.string()}})["workspace_id"];
    const std::string snap = ok(*core, "snapshot.create", {{"workspace_id", ws_id}})["snapshot_id"];
    candidate = ok(*core, "candidate.create",
                   {{"base_snapshot_id", snap}, {"summary", "s"}, {"changes", changes}})["candidate_id"];
    core->close_stdin();
    EXPECT_EQ(core->wait_exit(), 0);
  }

  // "before", "after", or "mixed" when the files agree with neither.
  std::string files_state() const {
    auto matches = [&](const std::map<std::string, std::optional<std::string>>& want) {
      for (const auto& [path, content] : want) {
        const bool there = fs::exists(ws / path);
        if (there != content.has_value()) return false;
        if (there && read_file(ws / path) != *content) return false;
      }
      return true;
    };
    if (matches(after)) return "after";
    if (matches(before)) return "before";
    return "mixed";
  }

  json apply_body() const { return {{"candidate_id", candidate}, {"client_command_id", "apply-1"}}; }
};

std::string candidate_state(FrameClient& core, const std::string& id) {
  return ok(core, "candidate.diff", {{"candidate_id", id}})["candidate"]["state"];
}

std::size_t count_events(FrameClient& core, std::string_view type) {
  json listed = ok(core, "events.list", {{"after_seq", "0"}, {"limit", 1024}});
  std::size_t n = 0;
  for (const auto& e : listed["events"]) n += e["event"]["type"] == type;
  return n;
}

// After a kill and a fresh open: files, journal and candidate agree; a repeat
// of the apply ends applied.
void check_recovered(Scene& s, bool committed, bool retry = true) {
  auto core = core_on(s.data);
  handshake(*core);
  const std::string state = candidate_state(*core, s.candidate);
  const std::string files = s.files_state();
  const bool rolled =
      core->stderr_text().find("[tarn-core] rolling back interrupted apply apply_") != std::string::npos;
  if (committed) {
    EXPECT_EQ(state, "applied");
    EXPECT_EQ(files, "after");
    EXPECT_FALSE(rolled);
  } else {
    EXPECT_EQ(state, "proposed");
    EXPECT_EQ(files, "before");
    EXPECT_TRUE(rolled) << core->stderr_text();
    EXPECT_EQ(count_events(*core, "apply_rolled_back"), 1u);
  }
  if (retry) {
    json again = ok(*core, "candidate.apply", s.apply_body());
    EXPECT_EQ(again["candidate"]["state"], "applied");
    EXPECT_EQ(s.files_state(), "after");
    EXPECT_EQ(count_events(*core, "candidate_applied"), 1u);
  }
  core->close_stdin();
  EXPECT_EQ(core->wait_exit(), 0);
}

TEST(CrashSafety, KillAtEveryStepOfAThreeFileApply) {
  const std::vector<std::pair<std::string, bool>> points = {
      {"apply.journal_committed:1", false}, {"apply.file_written:1", false},
      {"apply.file_verified:1", false},     {"apply.entry_updated:1", false},
      {"apply.file_written:2", false},      {"apply.file_verified:2", false},
      {"apply.entry_updated:2", false},     {"apply.file_written:3", false},
      {"apply.file_verified:3", false},     {"apply.entry_updated:3", false},
      {"apply.before_commit:1", false},     {"apply.committed:1", true},
  };
  for (const auto& [point, committed] : points) {
    SCOPED_TRACE(point);
    TempDir tmp("tarn-crash");
    Scene s{.dir = tmp.path()};
    s.prepare(3);
    auto core = core_on(s.data, point);
    handshake(*core);
    ASSERT_TRUE(core->send(tarn_test::request("apply", "candidate.apply", s.apply_body())));
    kill_when_paused(*core, point);
    check_recovered(s, committed);
  }
  RecordProperty("kill_points", static_cast<int>(points.size()));
}

TEST(CrashSafety, AKilledRollBackAtOpenIsFinishedByTheNextOpen) {
  TempDir tmp("tarn-crash");
  Scene s{.dir = tmp.path()};
  s.prepare(6);
  auto core = core_on(s.data, "apply.entry_updated:5");
  handshake(*core);
  ASSERT_TRUE(core->send(tarn_test::request("apply", "candidate.apply", s.apply_body())));
  kill_when_paused(*core, "apply");
  // The open rolls back, and is killed after its second entry.
  auto opening = core_on(s.data, "rollback.entry:2");
  kill_when_paused(*opening, "rollback");
  EXPECT_EQ(s.files_state(), "mixed");
  check_recovered(s, false);
}

TEST(CrashSafety, AKilledUndoIsFinishedByItsRepeat) {
  for (const std::string point : {"rollback.entry:2", "undo.rolled_back:1"}) {
    SCOPED_TRACE(point);
    TempDir tmp("tarn-crash");
    Scene s{.dir = tmp.path()};
    s.prepare(3);
    {
      auto core = core_on(s.data);
      handshake(*core);
      ok(*core, "candidate.apply", s.apply_body());
      core->close_stdin();
      EXPECT_EQ(core->wait_exit(), 0);
    }
    const json undo = {{"candidate_id", s.candidate}, {"client_command_id", "undo-1"}};
    auto core = core_on(s.data, point);
    handshake(*core);
    ASSERT_TRUE(core->send(tarn_test::request("undo", "candidate.undo", undo)));
    kill_when_paused(*core, point);
    auto again = core_on(s.data);
    handshake(*again);
    json done = ok(*again, "candidate.undo", undo);
    EXPECT_EQ(done["candidate"]["state"], "reverted");
    EXPECT_EQ(done["needs_attention"], json::array());
    EXPECT_EQ(done["restored"].size(), 3u);
    EXPECT_EQ(s.files_state(), "before");
    EXPECT_EQ(ok(*again, "candidate.undo", undo), done);
    again->close_stdin();
    EXPECT_EQ(again->wait_exit(), 0);
  }
}

// A trigger refuses the final transaction of an apply, at one of its writes or
// at its commit (a deferred foreign key), and in the last case also the
// roll-back's own record. The answer is the failure, the files are as before
// and the candidate proposed; once the trigger is gone the same command
// applies, and the next open leaves the applied files alone.
TEST(CrashSafety, AFailedFinalTransactionPutsTheFilesBack) {
  const std::string refused_write =
      "CREATE TRIGGER refuse BEFORE UPDATE OF state ON candidates WHEN NEW.state = 'applied' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;";
  struct Case {
    std::string name, triggers, journal_after_failure;
  };
  const std::vector<Case> cases = {
      {"a refused write", refused_write, "rolled_back"},
      {"a refused commit",
       "CREATE TABLE fail_parent (id TEXT PRIMARY KEY);"
       "CREATE TABLE fail_child (p TEXT REFERENCES fail_parent(id) DEFERRABLE INITIALLY DEFERRED);"
       "CREATE TRIGGER refuse AFTER UPDATE OF state ON candidates WHEN NEW.state = 'applied' "
       "BEGIN INSERT INTO fail_child VALUES ('none'); END;",
       "rolled_back"},
      {"a refused write and roll-back record",
       refused_write + "CREATE TRIGGER refuse_record BEFORE UPDATE OF state ON apply_journals WHEN NEW.state "
                       "= 'rolled_back' "
                       "BEGIN SELECT RAISE(ABORT, 'refused'); END;",
       "applying"},
  };
  // Whole or not at all, and again while the engine's own writes keep the
  // lock past the busy time-out on a loaded machine.
  auto sql = [](const fs::path& data, const std::string& script) {
    const bool done = tarn_test::wait_until([&] {
      auto c = Connection::open(data / "tarn.db", OpenMode::ReadWrite);
      if (!c) return false;
      if (c->exec_script("BEGIN IMMEDIATE;" + script + "COMMIT;")) return true;
      (void)c->exec_script("ROLLBACK;");
      return false;
    });
    ASSERT_TRUE(done) << script;
  };
  auto journals = [](const fs::path& data) {
    auto c = Connection::open(data / "tarn.db", OpenMode::ReadOnly);
    std::vector<std::string> out;
    if (!c) return out;
    auto states =
        c->query_column<std::string>("SELECT state FROM apply_journals ORDER BY created_at_ms, rowid");
    if (states) out = *states;
    return out;
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir tmp("tarn-crash");
    Scene s{.dir = tmp.path()};
    s.prepare(3);
    {
      auto core = core_on(s.data);
      handshake(*core);
      sql(s.data, k.triggers);
      json failed = core->call("a1", "candidate.apply", s.apply_body(), 60s);
      EXPECT_EQ(failed["ok"], false) << failed.dump();
      EXPECT_EQ(s.files_state(), "before");
      EXPECT_EQ(candidate_state(*core, s.candidate), "proposed");
      EXPECT_EQ(journals(s.data), std::vector<std::string>{k.journal_after_failure});
      sql(s.data, "DROP TRIGGER refuse; DROP TRIGGER IF EXISTS refuse_record;");
      json again = ok(*core, "candidate.apply", s.apply_body());
      EXPECT_EQ(again["candidate"]["state"], "applied");
      EXPECT_EQ(s.files_state(), "after");
      core->close_stdin();
      EXPECT_EQ(core->wait_exit(), 0);
    }
    auto core = core_on(s.data);
    handshake(*core);
    EXPECT_EQ(candidate_state(*core, s.candidate), "applied");
    EXPECT_EQ(s.files_state(), "after");
    EXPECT_EQ(journals(s.data), (std::vector<std::string>{"rolled_back", "applied"}));
    core->close_stdin();
    EXPECT_EQ(core->wait_exit(), 0);
  }
}

// The hundred kills are dealt to four quarters that run side by side, each on
// its own copy of the scene: the kills are slow (each file's write is synced)
// and one after another they held the whole suite up.
class CrashSafetyQuarter : public ::testing::TestWithParam<int> {};

TEST_P(CrashSafetyQuarter, RandomKillsInAFiveHundredFileApply) {
  constexpr int RUNS = 100, QUARTERS = 4;
  const int quarter = GetParam();
  TempDir tmp("tarn-crash-500");
  Scene s{.dir = tmp / "cur"};
  s.prepare(500);
  const fs::path saved = tmp / "saved";
  fs::copy(s.dir, saved, fs::copy_options::recursive);
  std::mt19937 random(14);
  // 1 journal step, 3 per file, 2 around the final commit.
  std::uniform_int_distribution<int> step(1, 1 + 3 * 500 + 2);
  int committed_runs = 0;
  for (int run = 0; run < RUNS; ++run) {
    const int k = step(random);
    if (run % QUARTERS != quarter) continue;
    SCOPED_TRACE("kill at pass " + std::to_string(k));
    fs::remove_all(s.dir);
    fs::copy(saved, s.dir, fs::copy_options::recursive);
    auto core = core_on(s.data, "*:" + std::to_string(k));
    handshake(*core);
    ASSERT_TRUE(core->send(tarn_test::request("apply", "candidate.apply", s.apply_body())));
    kill_when_paused(*core, "random");
    const bool committed = k == 1 + 3 * 500 + 2;
    committed_runs += committed;
    // Every tenth run also repeats the apply to its end.
    check_recovered(s, committed, run % 10 == 0);
    if (HasFailure()) break;
  }
  RecordProperty("committed_runs", committed_runs);
}

INSTANTIATE_TEST_SUITE_P(Kills, CrashSafetyQuarter, ::testing::Range(0, 4));

}  // namespace
}  // namespace crash_test
