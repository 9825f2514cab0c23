// A request's answer says what its work did: one answered CANCELLED has kept
// nothing, and one answered OK has kept all it changed, also after a restart.
// The cancels land while the write waits for another writer's lock (a second
// connection holding BEGIN IMMEDIATE, as a busy writer would), and at moments
// around the commit with nothing else in the way.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/core_fixture.hpp"
#include "tests/support/frame_client.hpp"
#include "tests/support/game_worker.hpp"
#include "tests/support/thread_waits.hpp"
#include "tests/support/wait.hpp"

namespace cancel_outcomes_test {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// One way of changing something: the change that is cancelled, the change
// sent after it, and whether each is in force.
struct Change {
  std::string method;
  std::function<json(int)> cancelled;
  std::function<json(int)> after;
  std::function<std::pair<bool, bool>(int)> in_force;
  std::function<void()> reset = [] {};
};

class CancelOutcomes : public tarn_test::CoreFixture {
 protected:
  CancelOutcomes() : CoreFixture("tarn-e2e-cancel-outcomes") {}

  void SetUp() override {
    fs::create_directories(tmp_ / "ws");
    start();
    ws_ = ok("workspace.open", {{"root_path", (tmp_ / "ws").string()}})["workspace_id"];
  }

  std::vector<Change> changes() {
    std::vector<Change> out;
    out.push_back({"permissions.configure",
                   [](int) {
                     return json{{"approval_policy", "never"}};
                   },
                   [this](int) {
                     return json{{"network", !network_}};
                   },
                   [this](int) {
                     const json config = ok("permissions.get", json::object())["config"];
                     const bool flipped = config["network"] != network_;
                     network_ = config["network"];
                     return std::pair{config["approval_policy"] == "never", flipped};
                   },
                   [this] {
                     ok("permissions.configure", {{"approval_policy", "on_request"}});
                   }});
    auto server = [](std::string name) {
      return json{{"name", std::move(name)}, {"transport", "stdio"}, {"command", "/bin/true"}};
    };
    out.push_back(
        {"mcp_hosts.save", [server](int i) { return server("a" + std::to_string(i)); },
         [server](int i) { return server("b" + std::to_string(i)); },
         [this](int i) {
           std::set<std::string> names;
           const json listed = ok("mcp_hosts.list", json::object())["servers"];
           for (const json& s : listed) names.insert(s["name"]);
           for (const auto& n : names) ok("mcp_hosts.remove", {{"name", n}});
           return std::pair{names.contains("a" + std::to_string(i)), names.contains("b" + std::to_string(i))};
         }});
    out.push_back(
        {"preferences.update",
         [](int i) {
           return json{{"client_command_id", "pa" + std::to_string(i)}, {"patch", {{"theme", "dark"}}}};
         },
         [](int i) {
           return json{{"client_command_id", "pb" + std::to_string(i)}, {"patch", {{"models", "own_key"}}}};
         },
         [this](int) {
           const json p = ok("preferences.get", json::object())["preferences"];
           return std::pair{p["theme"] == "dark", p["models"] == "own_key"};
         },
         [this] {
           ok("preferences.update", {{"client_command_id", "reset" + std::to_string(++resets_)},
                                     {"patch", {{"theme", "system"}, {"models", "plan"}}}});
         }});
    auto game = [this](std::string name) {
      return tarn_test::game_params({{"workspace_id", ws_}, {"name", name}, {"command_id", "cmd-" + name}},
                                    {{"template", "arena"}});
    };
    out.push_back(
        {"game.create", [game](int i) { return game("A" + std::to_string(i)); },
         [game](int i) { return game("B" + std::to_string(i)); },
         [this](int i) {
           std::set<std::string> names;
           const json listed = ok("game.list", tarn_test::game_params({}))["value"];
           for (const json& p : listed["projects"]) names.insert(p["name"]);
           return std::pair{names.contains("A" + std::to_string(i)), names.contains("B" + std::to_string(i))};
         }});
    return out;
  }

  // The answer to request `id`, read past any event frames.
  json answer_to(const std::string& id) {
    for (;;) {
      auto r = core_->read(30s);
      if (!r) return json{{"missing", id}};
      if (r->contains("request_id") && (*r)["request_id"] == id) return *r;
    }
  }

  // One round: the cancelled change, then the one after it, then both rules.
  // `between` runs after the first request is sent and before its cancel.
  void round(const Change& c, int i, const std::function<void()>& between,
             const std::function<void()>& after_cancel) {
    const std::string first = "c" + std::to_string(++n_);
    ASSERT_TRUE(core_->send(tarn_test::request(first, c.method, c.cancelled(i))));
    between();
    ASSERT_TRUE(core_->send(tarn_test::cancel(first)));
    const json a = answer_to(first);
    after_cancel();
    const json b = call(c.method, c.after(i));
    // Whatever the core still had to commit, it has.
    ASSERT_TRUE(
        tarn_test::wait_until([&] { return tarn_test::idle(core_->pid()); }, tarn_test::EVENT_LIMIT, 1ms))
        << "the core settling";
    const auto [first_kept, after_kept] = c.in_force(i);
    const bool first_cancelled = a["ok"] == false && a["error"]["code"] == "CANCELLED";
    ASSERT_TRUE(a["ok"] == true || first_cancelled) << c.method << " " << a;
    EXPECT_EQ(first_kept, !first_cancelled) << c.method << " round " << i << ": " << a;
    ASSERT_EQ(b["ok"], true) << c.method << " " << b;
    EXPECT_TRUE(after_kept) << c.method << " round " << i << ": the change answered OK was lost";
    if (first_cancelled) ++cancelled_;
    c.reset();
  }

  std::string ws_;
  bool network_ = false;
  int resets_ = 0;
  int cancelled_ = 0;
};

TEST_F(CancelOutcomes, ACancelledWriteKeepsNothingAndAnAnsweredOneKeepsAll) {
  int i = 0;
  for (const Change& c : changes()) {
    SCOPED_TRACE(c.method);
    // Behind another writer's lock: the cancel lands while the write waits in
    // SQLite for it, then the lock is let go.
    for (int k = 0; k < 2; ++k) {
      sqlite3* h = nullptr;
      ASSERT_EQ(sqlite3_open((tmp_ / "data" / "tarn.db").c_str(), &h), SQLITE_OK);
      sqlite3_busy_timeout(h, 60'000);
      ASSERT_EQ(sqlite3_exec(h, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
      round(
          c, ++i,
          [&] {
            ASSERT_TRUE(tarn_test::wait_until([&] { return tarn_test::waits_for_lock(core_->pid()); },
                                              tarn_test::EVENT_LIMIT, 1ms))
                << "the write waiting";
          },
          [&] {
            ASSERT_EQ(sqlite3_exec(h, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
            sqlite3_close(h);
          });
      if (HasFatalFailure()) return;
    }
    // Nothing in the way: cancels from at once to past the commit.
    for (int us = 0; us <= 3000; us += 250) {
      round(
          c, ++i,
          [us] {
            const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(us);
            while (std::chrono::steady_clock::now() < until) {
            }
          },
          [] {});
      if (HasFatalFailure()) return;
    }
  }
  // Each write behind the lock was cancelled before it could commit.
  EXPECT_GE(cancelled_, 8);

  // What was answered OK is still there after a restart.
  ok("permissions.configure", {{"network", true}});
  ok("mcp_hosts.save", {{"name", "kept"}, {"transport", "stdio"}, {"command", "/bin/true"}});
  const json games = ok("game.list", tarn_test::game_params({}))["value"]["projects"];
  stop();
  start();
  EXPECT_EQ(ok("permissions.get", json::object())["config"]["network"], true);
  EXPECT_EQ(ok("mcp_hosts.list", json::object())["servers"].size(), 1u);
  EXPECT_EQ(ok("game.list", tarn_test::game_params({}))["value"]["projects"].size(), games.size());
  stop();
}

}  // namespace cancel_outcomes_test
