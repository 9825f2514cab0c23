// The engine in-process: open with its identity rows and lock, the settings
// read at open, preferences and the workspace registry on a real database.
#include "tarn-engine/src/engine.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>

#include "domain/api/preferences.hpp"
#include "domain/api/workspace.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/workspace/workspace.hpp"
#include "tests/support/run.hpp"
#include "tests/support/run_async.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace tarn_domain::api;
using nlohmann::json;
using tarn_domain::protocol::ErrorCode;
using tarn_domain::protocol::RetryClass;
using tarn_engine::Engine;
using tarn_engine::Result;

Result<std::shared_ptr<Engine>> open_engine(asio::io_context& io, const fs::path& dir,
                                            std::optional<std::string> provider = std::nullopt) {
  return tarn_test::run_to_end(
      io, Engine::open(dir, "0.4.0", tarn_engine::credentials::CredentialBackend::in_memory(), std::nullopt,
                       std::move(provider)));
}

// Runs SQL on the database directly, outside the engine (foreign keys off).
void sql(const fs::path& data, const std::string& statement) {
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open((data / "tarn.db").c_str(), &h), SQLITE_OK);
  sqlite3_busy_timeout(h, 5000);
  char* err = nullptr;
  const int rc = sqlite3_exec(h, statement.c_str(), nullptr, nullptr, &err);
  EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "") << " in " << statement;
  sqlite3_free(err);
  sqlite3_close(h);
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto e = open_engine(io_, data());
    ASSERT_TRUE(e) << e.error().message;
    engine_ = *e;
  }
  fs::path data() const { return tmp_ / "data"; }
  template <class T>
  T run(asio::awaitable<T> aw) {
    // Opened workspaces have indexers waiting for work: run until this coroutine ends.
    return tarn_test::run_async(io_, std::move(aw));
  }
  Result<PreferencesState> update(const json& body) {
    auto request = tarn_domain::json::from_value<PreferencesUpdateRequest>(body);
    EXPECT_TRUE(request) << body.dump();
    return run(engine_->update_preferences(*request, body));
  }
  std::int64_t count(const std::string& query) {
    auto select = [query](tarn_engine::storage::Connection& c) { return c.query_one<std::int64_t>(query); };
    return run(engine_->storage().read(std::move(select))).value();
  }
  std::string text(const std::string& query) {
    auto select = [query](tarn_engine::storage::Connection& c) { return c.query_one<std::string>(query); };
    return run(engine_->storage().read(std::move(select))).value();
  }

  asio::io_context io_;
  tarn_test::TempDir tmp_{"tarn-engine"};
  std::shared_ptr<Engine> engine_;
};

TEST(EngineOpen, RelativeDirectoryIsRefusedAndNothingIsCreated) {
  asio::io_context io;
  auto e = open_engine(io, "relative/tarn-data");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().code, ErrorCode::StorageUnavailable);
  EXPECT_EQ(e.error().retry_class, RetryClass::USER_ACTION);
  EXPECT_EQ(e.error().message, "data directory must be an absolute path");
  EXPECT_FALSE(fs::exists("relative"));
}

TEST_F(EngineTest, IdentityRowsLockAndSettings) {
  EXPECT_TRUE(fs::exists(data() / "tarn.lock"));
  EXPECT_TRUE(fs::is_directory(data() / "blobs"));
  EXPECT_TRUE(engine_->event_epoch().starts_with("ep_"));
  EXPECT_TRUE(engine_->install_id().starts_with("inst_"));
  EXPECT_EQ(engine_->provider_url(), tarn_engine::DEFAULT_PROVIDER_URL);

  // The lock is held for the engine's life, also against this process.
  asio::io_context io;
  auto second = open_engine(io, data());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "another TARN core is already using this data directory");

  const std::string epoch = engine_->event_epoch(), install = engine_->install_id();
  engine_.reset();
  ::setenv("DAYTONA_API_URL", "http://daytona.example", 1);
  auto plain = open_engine(io, data(), "http://127.0.0.1:9");
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_EQ((*plain)->event_epoch(), epoch);
  EXPECT_EQ((*plain)->install_id(), install);
  EXPECT_EQ((*plain)->daytona_url(), tarn_engine::DEFAULT_DAYTONA_URL);
  EXPECT_EQ((*plain)->provider_url(), "http://127.0.0.1:9");
  plain->reset();
  ::setenv("DAYTONA_API_URL", "https://daytona.example/api", 1);
  auto https = open_engine(io, data());
  ASSERT_TRUE(https);
  EXPECT_EQ((*https)->daytona_url(), "https://daytona.example/api");
  ::unsetenv("DAYTONA_API_URL");
}

TEST_F(EngineTest, PreferenceUpdatesThatChangeNothing) {
  const json empty = {{"client_command_id", "e1"}, {"patch", json::object()}};
  auto r = update(empty);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->version, "0");
  EXPECT_EQ(count("SELECT COUNT(*) FROM preferences"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM command_ledger WHERE client_command_id = 'e1'"), 1);

  auto same = update({{"client_command_id", "e2"}, {"patch", {{"theme", "system"}, {"models", "plan"}}}});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->version, "0");
  EXPECT_EQ(count("SELECT COUNT(*) FROM preferences"), 0);

  auto experience =
      update({{"client_command_id", "e3"},
              {"expected_version", "+0"},
              {"patch",
               {{"experience",
                 {{"desktop_notifications", true}, {"sound_alerts", true}, {"send_behavior", "queue"}}}}}});
  ASSERT_TRUE(experience) << experience.error().message;
  EXPECT_EQ(experience->version, "1");
  EXPECT_EQ(experience->preferences.experience, (ExperiencePreferences{true, true, SendBehavior::queue}));
  auto stored = run(engine_->preferences());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->preferences, experience->preferences);
  EXPECT_EQ(stored->version, "1");
}

TEST_F(EngineTest, ExpectedVersionMustBeADecimalInteger) {
  for (const char* bad : {"", " 1", "1.0", "0x1", "+", "99999999999999999999"}) {
    auto r = update({{"client_command_id", std::string("v") + bad},
                     {"expected_version", bad},
                     {"patch", json::object()}});
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().code, ErrorCode::InvalidRequest);
    EXPECT_EQ(r.error().message, "expected_version is not a number");
  }
  auto negative =
      update({{"client_command_id", "vneg"}, {"expected_version", "-3"}, {"patch", json::object()}});
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().message, "preferences are at version 0, not -3");
  // Refused updates are not recorded: the same id runs again as new.
  EXPECT_EQ(count("SELECT COUNT(*) FROM command_ledger"), 0);
}

TEST_F(EngineTest, UnreadableStoredPreferencesBlockReadsAndUpdates) {
  engine_.reset();
  sql(data(), R"(INSERT INTO preferences (id, value, version) VALUES (1, '{"theme":"dark","font":"x"}', 4))");
  auto e = open_engine(io_, data());
  ASSERT_TRUE(e);
  engine_ = *e;
  auto get = run(engine_->preferences());
  ASSERT_FALSE(get);
  EXPECT_EQ(get.error().code, ErrorCode::Corruption);
  EXPECT_EQ(get.error().message, "stored preferences are unreadable");
  auto upd = update({{"client_command_id", "u1"}, {"patch", {{"theme", "light"}}}});
  ASSERT_FALSE(upd);
  EXPECT_EQ(upd.error().message, "stored preferences are unreadable");
  EXPECT_EQ(count("SELECT version FROM preferences"), 4);
  EXPECT_EQ(count("SELECT COUNT(*) FROM command_ledger"), 0);
}

TEST_F(EngineTest, RecentListKeepsTheNewest200VisibleRows) {
  std::string inserts = "BEGIN;";
  for (int i = 0; i < 260; ++i)
    inserts +=
        "INSERT INTO workspaces (id, root_path, name, created_at_ms, last_opened_at_ms, hidden) VALUES "
        "('ws_" +
        std::to_string(i) + "', '/p/" + std::to_string(i) + "', 'p', 1, " + std::to_string(i) + ", " +
        (i >= 250 ? "1" : "0") + ");";
  inserts += "COMMIT;";
  auto run_sql = [inserts](tarn_engine::storage::Connection& c) { return c.exec_script(inserts); };
  ASSERT_TRUE(run(engine_->storage().read(std::move(run_sql))));
  auto list = run(engine_->list_workspaces());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 200u);
  EXPECT_EQ(list->front().workspace_id, "ws_249");
  EXPECT_EQ(list->back().workspace_id, "ws_50");
}

TEST_F(EngineTest, WorkspaceLookupsAndRelocation) {
  const fs::path project = tmp_ / "chats/one/project";
  tarn_test::write_file(project / "f.txt", "x");
  auto info = run(engine_->open_workspace(project.string()));
  ASSERT_TRUE(info) << info.error().message;
  const std::string id = info->workspace_id;

  auto unknown = run(engine_->workspace("ws_missing"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, ErrorCode::NotFound);
  EXPECT_EQ(unknown.error().message, "unknown workspace");

  tarn_test::write_file(tmp_ / "taken/keep.txt", "");
  auto onto_existing = run(engine_->relocate_workspace(id, (tmp_ / "taken").string()));
  ASSERT_FALSE(onto_existing);
  EXPECT_EQ(onto_existing.error().message, "the new project folder already exists");
  EXPECT_TRUE(fs::exists(project / "f.txt"));

  // Cut at the NUL, the text would name the folder "cut" and move the project there.
  auto with_nul = run(engine_->relocate_workspace(id, (tmp_ / "cut").string() + std::string("\0/x", 3)));
  ASSERT_FALSE(with_nul);
  EXPECT_EQ(with_nul.error().code, ErrorCode::PathRejected);
  EXPECT_EQ(with_nul.error().message, "cannot move the chat folder: path contains NUL");
  EXPECT_FALSE(fs::exists(tmp_ / "cut"));
  EXPECT_TRUE(fs::exists(project / "f.txt"));

  ASSERT_TRUE(engine_->reserve_workspace(id));
  auto during_apply = run(engine_->relocate_workspace(id, (tmp_ / "moved/p2").string()));
  ASSERT_FALSE(during_apply);
  EXPECT_EQ(during_apply.error().code, ErrorCode::Busy);
  EXPECT_EQ(during_apply.error().retry_class, RetryClass::AFTER_BACKOFF);
  EXPECT_EQ(during_apply.error().message, "an apply is running in this project");
  engine_->release_workspace(id);

  sql(data(),
      "PRAGMA foreign_keys = OFF; INSERT INTO sandbox_workspaces (volume, task_id, epoch, snapshot_id, "
      "image, "
      "image_digest, state, created_at_ms) VALUES ('bind:" +
          project.string() + "', 't', 1, 's', 'i', 'd', 'ready', 1)");
  const fs::path target = tmp_ / "moved/p2";
  auto moved = run(engine_->relocate_workspace(id, target.string()));
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ(moved->workspace_id, id);
  EXPECT_EQ(moved->name, "p2");
  EXPECT_EQ(moved->root_path, target.string());
  EXPECT_FALSE(fs::exists(tmp_ / "chats/one"));  // the emptied parent went
  auto ws = run(engine_->workspace(id));
  ASSERT_TRUE(ws);
  EXPECT_EQ((*ws)->root(), target);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sandbox_workspaces WHERE volume = 'bind:" + target.string() + "'"),
            1);
  // The log's newest entry tells readers where the workspace is now.
  const auto newest = text("SELECT payload FROM events ORDER BY seq DESC LIMIT 1");
  EXPECT_NE(newest.find("\"workspace_opened\""), std::string::npos) << newest;
  EXPECT_NE(newest.find(target.string()), std::string::npos) << newest;
  // The reservation ended with the move.
  EXPECT_TRUE(engine_->reserve_workspace(id));
  engine_->release_workspace(id);

  // A registered folder that was deleted fails when it is opened again.
  engine_.reset();
  fs::remove_all(target);
  auto e = open_engine(io_, data());
  ASSERT_TRUE(e);
  engine_ = *e;
  auto gone = run(engine_->workspace(id));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, ErrorCode::NotFound);
  EXPECT_EQ(gone.error().message, "opening workspace: not found");
}

}  // namespace

namespace {

// Two updates with one command id at the same time: the write transaction
// serialises them, so one performs the change and the other replays it.
TEST_F(EngineTest, ConcurrentTwinsWithOneCommandIdReplay) {
  const json body = {{"client_command_id", "twin"}, {"patch", {{"theme", "dark"}}}};
  auto request = tarn_domain::json::from_value<PreferencesUpdateRequest>(body).value();
  std::vector<Result<PreferencesState>> answers;
  for (int i = 0; i < 2; ++i)
    asio::co_spawn(io_, engine_->update_preferences(request, body),
                   [&](std::exception_ptr e, Result<PreferencesState> r) {
                     ASSERT_FALSE(e);
                     answers.push_back(std::move(r));
                   });
  io_.restart();
  io_.run();
  ASSERT_EQ(answers.size(), 2u);
  for (const auto& a : answers) {
    ASSERT_TRUE(a) << a.error().message;
    EXPECT_EQ(a->version, "1");
  }
  EXPECT_EQ(count("SELECT version FROM preferences"), 1);
}

}  // namespace
