// The credential requests through the real binary: with the in-memory store of
// scripted runs (the key rule as one table, status over set, delete and a
// restart, the table row and one credentials_changed per change, no key in
// any output or file), and with the Secret Service on a private bus (stored
// across a restart, a locked keyring, a stopped daemon, a failing table write).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tarn-engine/src/storage/sqlite.hpp"
#include "tests/support/core_process.hpp"
#include "tests/support/frame_client.hpp"
#include "tests/support/session_keyring.hpp"
#include "tests/support/temp_dir.hpp"

namespace credentials_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tarn_engine::storage::Connection;
using tarn_engine::storage::OpenMode;
using tarn_test::FrameClient;
using tarn_test::TempDir;
using namespace std::chrono_literals;

// Nothing listens there: these tests make no model calls.
constexpr const char* SCRIPTED = "http://127.0.0.1:9";
constexpr const char* SERVICE = "app.tarn.desktop";

struct Core : tarn_test::CoreProcess {
  Core(const fs::path& data, std::vector<std::string> extra = {"--scripted-provider", SCRIPTED},
       std::vector<std::pair<std::string, std::string>> env = {})
      : CoreProcess(data, std::move(extra), std::move(env)) {}

  std::string state(std::string_view id) { return ok("credentials.status", {{"provider_id", id}})["state"]; }
  // The credentials_changed events after `after`, as (provider_id, state).
  std::vector<std::pair<std::string, std::string>> changes(const std::string& after) {
    json body = ok("events.list", {{"after_seq", after}});
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& rec : body["events"])
      if (rec["event"]["type"] == "credentials_changed")
        out.emplace_back(rec["event"]["provider_id"], rec["event"]["state"]);
    return out;
  }
  std::string latest() { return ok("events.list", {{"after_seq", "0"}, {"limit", 1}})["latest_seq"]; }
};

struct Row {
  std::string ref;
  std::int64_t updated_at_ms = 0;
};

// The `credentials` row of an id, read beside the running core.
std::optional<Row> row(const fs::path& data, const std::string& id) {
  auto c = Connection::open(data / "tarn.db", OpenMode::ReadOnly);
  if (!c) throw std::runtime_error("cannot open the database");
  auto st = c->query("SELECT credential_ref, updated_at_ms FROM credentials WHERE provider_id = ?", id);
  if (!st) throw std::runtime_error("cannot query the database");
  auto has = st->step();
  if (!has || !*has) return std::nullopt;
  return Row{st->row().text(0), st->row().i64(1)};
}

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(CredentialsE2E, TheKeyRuleAsOneTable) {
  TempDir tmp("tarn-e2e-cred");
  Core core(tmp / "data");
  const std::string euro = "\xE2\x82\xAC";
  std::string euros_3000;
  for (int i = 0; i < 3000; ++i) euros_3000 += euro;
  struct Case {
    const char* what;
    json body;
    std::optional<std::string> message;  // none: stored
  };
  const std::string refused = "the key is empty or too long";
  const std::vector<Case> cases = {
      {"blank", {{"provider_id", "openrouter"}, {"secret", " \n\t\r\n"}}, refused},
      {"8192 bytes", {{"provider_id", "openrouter"}, {"secret", std::string(8192, 'k')}}, std::nullopt},
      {"8193 bytes", {{"provider_id", "openrouter"}, {"secret", std::string(8193, 'k')}}, refused},
      {"3000 three-byte characters", {{"provider_id", "openrouter"}, {"secret", euros_3000}}, refused},
      {"three-byte characters within 8192 bytes",
       {{"provider_id", "velquin"}, {"secret", euros_3000.substr(0, 2730 * 3)}},
       std::nullopt},
      {"NUL inside", {{"provider_id", "openrouter"}, {"secret", std::string("sk\0or", 5)}}, refused},
      {"surrounding white space",
       {{"provider_id", "daytona"}, {"secret", "\xC2\xA0 dt-key\n"}},
       std::nullopt},
      {"unknown key",
       {{"provider_id", "composio"}, {"secret", "ck"}, {"note", "x"}},
       "invalid credentials.set body: unknown field `note`, expected `provider_id` or `secret`"},
      {"secret missing",
       {{"provider_id", "composio"}},
       "invalid credentials.set body: missing field `secret`"},
      {"bad provider id",
       {{"provider_id", "Open_Router"}, {"secret", "sk"}},
       "provider_id must be lowercase letters, digits and dashes"},
  };
  for (const Case& c : cases) {
    const std::string before = core.latest();
    const std::string id = c.body["provider_id"];
    json r = core.call("credentials.set", c.body);
    if (c.message) {
      ASSERT_EQ(r["ok"], false) << c.what << ": " << r.dump();
      EXPECT_EQ(r["error"],
                (json{{"code", "INVALID_REQUEST"}, {"message", *c.message}, {"retry_class", "NEVER"}}))
          << c.what;
      EXPECT_TRUE(core.changes(before).empty()) << c.what;
    } else {
      ASSERT_EQ(r["ok"], true) << c.what << ": " << r.dump();
      EXPECT_EQ(r["body"].dump(), json({{"provider_id", id}, {"state", "stored"}}).dump()) << c.what;
      EXPECT_EQ(core.changes(before), (std::vector<std::pair<std::string, std::string>>{{id, "stored"}}))
          << c.what;
    }
  }
  // Refused before anything was stored.
  EXPECT_EQ(core.state("openrouter"), "stored");  // by the 8192-byte case
  EXPECT_EQ(core.state("composio"), "missing");
  EXPECT_FALSE(row(tmp / "data", "composio"));
}

TEST(CredentialsE2E, StatusRowsAndEventsOverSetDeleteAndRestart) {
  TempDir tmp("tarn-e2e-cred");
  const fs::path data = tmp / "data";
  // Unlikely to appear anywhere by chance; a secret must never be written out.
  const std::string planted = "sk-or-v1-PLANTED-7f3e9c1d2b";
  {
    Core core(data);
    EXPECT_EQ(core.state("openrouter"), "missing");

    // A never-stored delete: missing, one event, no row.
    std::string before = core.latest();
    EXPECT_EQ(core.ok("credentials.delete", {{"provider_id", "velquin"}}),
              (json{{"provider_id", "velquin"}, {"state", "missing"}}));
    EXPECT_EQ(core.changes(before),
              (std::vector<std::pair<std::string, std::string>>{{"velquin", "missing"}}));
    EXPECT_FALSE(row(data, "velquin"));

    before = core.latest();
    const std::int64_t start = wall_ms();
    EXPECT_EQ(core.ok("credentials.set", {{"provider_id", "openrouter"}, {"secret", " " + planted + "\n"}}),
              (json{{"provider_id", "openrouter"}, {"state", "stored"}}));
    EXPECT_EQ(core.state("openrouter"), "stored");
    auto r = row(data, "openrouter");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->ref, std::string(SERVICE) + "/openrouter");
    EXPECT_GE(r->updated_at_ms, start);
    EXPECT_LE(r->updated_at_ms, wall_ms());
    // The same key again still counts as a change.
    core.ok("credentials.set", {{"provider_id", "openrouter"}, {"secret", planted}});
    EXPECT_EQ(core.changes(before), (std::vector<std::pair<std::string, std::string>>{
                                        {"openrouter", "stored"}, {"openrouter", "stored"}}));

    // A refused set carrying the key.
    core.error("credentials.set",
               {{"provider_id", "openrouter"}, {"secret", planted + std::string(1, '\0')}});
    core.error("credentials.set", {{"provider_id", "OPENROUTER"}, {"secret", planted}});

    before = core.latest();
    EXPECT_EQ(core.ok("credentials.delete", {{"provider_id", "openrouter"}}),
              (json{{"provider_id", "openrouter"}, {"state", "missing"}}));
    EXPECT_EQ(core.state("openrouter"), "missing");
    EXPECT_FALSE(row(data, "openrouter"));
    EXPECT_EQ(core.changes(before),
              (std::vector<std::pair<std::string, std::string>>{{"openrouter", "missing"}}));

    core.ok("credentials.set", {{"provider_id", "daytona"}, {"secret", planted}});
    EXPECT_EQ(core.state("daytona"), "stored");
    core.stop();
    EXPECT_EQ(core.err.find(planted), std::string::npos) << core.err;
  }
  EXPECT_FALSE(tarn_test::any_file_holds(data, planted));

  // The in-memory store ended with the process; the row says only where it lived.
  Core again(data);
  EXPECT_EQ(again.state("daytona"), "missing");
  EXPECT_EQ(again.error("credentials.status", {{"provider_id", ""}})["message"],
            "provider_id must be lowercase letters, digits and dashes");
}

// One keyring for the program: its daemon is shared by every Secret Service test.
tarn_test::SessionKeyring& keyring() {
  static std::unique_ptr<tarn_test::SessionKeyring> k = std::make_unique<tarn_test::SessionKeyring>();
  return *k;
}

TEST(CredentialsSecretServiceE2E, StoredAcrossARestartLockedStoppedAndAFailingTableWrite) {
  tarn_test::SessionKeyring& ring = keyring();
  TempDir tmp("tarn-e2e-cred-ss");
  const fs::path data = tmp / "data";
  const std::vector<std::pair<std::string, std::string>> env = {{"DBUS_SESSION_BUS_ADDRESS", ring.address()}};
  const std::string planted = "ss-PLANTED-5a1c0e";
  {
    Core core(data, {}, env);
    EXPECT_EQ(
        core.ok("credentials.set", {{"provider_id", "openrouter"}, {"secret", planted + "-1"}})["state"],
        "stored");
  }
  {
    Core core(data, {}, env);
    EXPECT_EQ(core.state("openrouter"), "stored");  // read from the keyring, not a cache

    // A table write that fails after the store took the key: the error is the
    // answer, store and cache keep the key, no row, no event. The triggers are
    // written beside the running core, waiting for its workers' writes.
    {
      auto c = Connection::open(data / "tarn.db", OpenMode::ReadWrite);
      ASSERT_TRUE(c);
      ASSERT_TRUE(
          c->exec_script("PRAGMA busy_timeout = 10000; BEGIN IMMEDIATE; "
                         "CREATE TRIGGER refuse_insert BEFORE INSERT ON credentials BEGIN SELECT "
                         "RAISE(ABORT, 'refused'); END;"
                         "CREATE TRIGGER refuse_update BEFORE UPDATE ON credentials BEGIN SELECT "
                         "RAISE(ABORT, 'refused'); END; COMMIT;"));
    }
    std::string before = core.latest();
    json failed = core.error("credentials.set", {{"provider_id", "daytona"}, {"secret", planted + "-2"}});
    EXPECT_EQ(failed["code"], "STORAGE_UNAVAILABLE") << failed.dump();
    EXPECT_EQ(failed["retry_class"], "USER_ACTION");
    EXPECT_TRUE(failed["message"].get<std::string>().starts_with("database error: ")) << failed.dump();
    EXPECT_EQ(core.state("daytona"), "stored");
    EXPECT_FALSE(row(data, "daytona"));
    EXPECT_TRUE(core.changes(before).empty());
    {
      auto c = Connection::open(data / "tarn.db", OpenMode::ReadWrite);
      ASSERT_TRUE(c);
      ASSERT_TRUE(
          c->exec_script("PRAGMA busy_timeout = 10000; BEGIN IMMEDIATE; DROP TRIGGER refuse_insert; DROP "
                         "TRIGGER refuse_update; "
                         "COMMIT;"));
    }
    // Repeating brings the table and the log in line.
    core.ok("credentials.set", {{"provider_id", "daytona"}, {"secret", planted + "-2"}});
    EXPECT_TRUE(row(data, "daytona"));
    EXPECT_EQ(core.changes(before),
              (std::vector<std::pair<std::string, std::string>>{{"daytona", "stored"}}));
    core.ok("credentials.delete", {{"provider_id", "daytona"}});

    // A locked keyring: the set fails and says so; nothing changes.
    ring.lock_default_collection();
    before = core.latest();
    EXPECT_EQ(core.error("credentials.set", {{"provider_id", "openrouter"}, {"secret", planted + "-3"}}),
              (json{{"code", "CREDENTIAL_STORE_LOCKED"},
                    {"message", "saving the key: the credential store is locked"},
                    {"retry_class", "USER_ACTION"}}));
    EXPECT_TRUE(core.changes(before).empty());
    ring.stop_keyring();
    ring.start_keyring();  // unlocked again

    // A stopped daemon: unavailable.
    ring.stop_keyring();
    EXPECT_EQ(core.error("credentials.delete", {{"provider_id", "openrouter"}}),
              (json{{"code", "CREDENTIAL_STORE_UNAVAILABLE"},
                    {"message", "deleting the key: the credential store is not available"},
                    {"retry_class", "USER_ACTION"}}));
    EXPECT_EQ(core.error("credentials.set", {{"provider_id", "velquin"}, {"secret", planted + "-4"}})["code"],
              "CREDENTIAL_STORE_UNAVAILABLE");
    ring.start_keyring();
    EXPECT_EQ(core.ok("credentials.delete", {{"provider_id", "openrouter"}})["state"], "missing");
    core.stop();
    EXPECT_EQ(core.err.find(planted), std::string::npos) << core.err;
  }
  EXPECT_FALSE(tarn_test::any_file_holds(data, planted));
}

}  // namespace
}  // namespace credentials_test
