// An engine opened in-process on a temporary data directory, for the unit
// tests of the engine and its subsystems on a real database.
#pragma once
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "domain/api/preferences.hpp"
#include "tarn-engine/src/credentials/backend.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/preferences/preferences.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tests/support/run.hpp"
#include "tests/support/run_async.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarn_test {

// Opens an engine with credentials held in memory, so a test does not touch the platform's
// keychain. The result is returned unjudged, so a test can also examine an open that fails.
inline tarn_engine::Result<std::shared_ptr<tarn_engine::Engine>> open_engine(
    boost::asio::io_context& io, const std::filesystem::path& dir,
    std::optional<std::string> provider = std::nullopt) {
  return run_to_end(
      io, tarn_engine::Engine::open(dir, "0.4.0", tarn_engine::credentials::CredentialBackend::in_memory(),
                                    std::nullopt, std::move(provider)));
}

// Runs SQL on the database directly, outside the engine (foreign keys off).
inline void sql(const std::filesystem::path& data, const std::string& statement) {
  sqlite3* h = nullptr;
  // A fatal assertion returns from the function at once, which is why this helper has to return
  // void.
  ASSERT_EQ(sqlite3_open((data / "tarn.db").c_str(), &h), SQLITE_OK);
  // The engine may hold a lock on the same file; SQLite then retries for up to 5000 ms before it
  // reports the database as busy.
  sqlite3_busy_timeout(h, 5000);
  char* err = nullptr;
  const int rc = sqlite3_exec(h, statement.c_str(), nullptr, nullptr, &err);
  // This check is not fatal, so the message and the handle are still released below. The message
  // stays null on success, and sqlite3_free accepts null.
  EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "") << " in " << statement;
  sqlite3_free(err);
  sqlite3_close(h);
}

class EngineTest : public ::testing::Test {
 protected:
  using PreferencesState = tarn_domain::api::PreferencesState;

  // When the open fails, the fatal assertion keeps the test body from running, so a body can use
  // engine_ without checking it.
  void SetUp() override {
    auto e = open_engine(io_, data());
    ASSERT_TRUE(e) << e.error().message;
    engine_ = *e;
  }
  std::filesystem::path data() const { return tmp_ / "data"; }
  template <class T>
  T run(boost::asio::awaitable<T> aw) {
    // Opened workspaces have indexers waiting for work: run until this coroutine ends.
    return run_async(io_, std::move(aw));
  }
  // The store gets the body twice, as the typed request and as the JSON it was read from.
  tarn_engine::Result<PreferencesState> update(const nlohmann::json& body) {
    auto request = tarn_domain::json::from_value<tarn_domain::api::PreferencesUpdateRequest>(body);
    EXPECT_TRUE(request) << body.dump();
    return run(engine_->preference_store().update_preferences(*request, body));
  }
  std::int64_t count(const std::string& query) {
    auto select = [](tarn_engine::storage::Connection& c, auto& query) {
      return c.query_one<std::int64_t>(query);
    };
    return run(engine_->storage().read(select, query)).value();
  }
  std::string text(const std::string& query) {
    auto select = [](tarn_engine::storage::Connection& c, auto& query) {
      return c.query_one<std::string>(query);
    };
    return run(engine_->storage().read(select, query)).value();
  }

  // Members are destroyed in reverse order: the fixture lets go of its engine first, then the
  // temporary directory goes, and the io_context last. Keep the engine declared after the two
  // things it uses.
  boost::asio::io_context io_;
  TempDir tmp_{"tarn-engine"};
  std::shared_ptr<tarn_engine::Engine> engine_;
};

}  // namespace tarn_test
