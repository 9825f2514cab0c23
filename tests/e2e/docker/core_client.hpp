// The binary driven over frames for the Docker end-to-end tests of
// operations, terminals and sandbox clean-up: a core on a data directory
// with its DOCKER_HOST, terminal helpers, and direct SQL on its database.
#pragma once
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tarn-engine/src/sandbox/docker/sandbox.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tests/support/docker/fake_docker.hpp"
#include "tests/support/frame_client.hpp"
#include "tests/support/run_async.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarn_e2e {

namespace fs = std::filesystem;
using nlohmann::json;
using tarn_test::FrameClient;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Opens its own connection for each call, beside the one the running core has, and waits up to 5 s
// on a lock the core holds. Columns are joined by "|", rows by a newline, and SQL NULL becomes the
// text NULL: rows (1, NULL) and (2, x) give "1|NULL\n2|x". No rows give an empty string, which
// callers use as "not there".
inline std::string query(const fs::path& data, const std::string& statement) {
  sqlite3* h = nullptr;
  EXPECT_EQ(sqlite3_open((data / "tarn.db").c_str(), &h), SQLITE_OK);
  sqlite3_busy_timeout(h, 5000);
  std::string out;
  char* err = nullptr;
  auto take = [](void* to, int n, char** values, char**) {
    auto& s = *static_cast<std::string*>(to);
    if (!s.empty()) s += "\n";
    for (int i = 0; i < n; ++i) s += (i ? "|" : "") + std::string(values[i] ? values[i] : "NULL");
    // Any value but 0 would make sqlite3_exec stop at this row and report an abort.
    return 0;
  };
  const int rc = sqlite3_exec(h, statement.c_str(), take, &out, &err);
  EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "") << " in " << statement;
  sqlite3_free(err);
  sqlite3_close(h);
  return out;
}

// Gathers 6 bits per character and writes a byte once 8 are there. "TWE=": T and W (19, 22) make
// 12 bits, 1238, whose top 8 are 77, "M", with 4 left over; E (4) brings that to 10 bits, whose
// top 8 are 97, "a"; "=" ends it and the 2 spare bits are dropped. Characters outside the
// alphabet, such as line breaks, are skipped.
inline std::string unbase64(const std::string& in) {
  static const std::string abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=') break;
    const auto v = abc.find(c);
    if (v == std::string::npos) continue;
    // Used bits are never cleared: they move up and off the unsigned 32 bits, and the 0xff mask
    // below hides them.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

// One core process for the life of the object. Request ids are "r1", "r2" and so on from one
// counter, so a frame sent directly through client() should take its id from next_id(), or a later
// call could reuse it.
class Core {
 public:
  // With `pause_at`, the core stops at that pause point (TARN_TEST_PAUSE_AT).
  // `env` is added to the core's environment.
  Core(const fs::path& data, const std::string& socket, const std::string& pause_at = "",
       const std::vector<std::pair<std::string, std::string>>& env = {}) {
    FrameClient::Options o{.args = {"--data-dir", data.string(), tarn_test::KNOBS_PROFILE},
                           .env = {{"DOCKER_HOST", "unix://" + socket}},
                           .unset_env = {"TARN_TEST_PAUSE_AT"}};
    if (!pause_at.empty()) o.env.emplace_back("TARN_TEST_PAUSE_AT", pause_at);
    for (const auto& e : env) o.env.push_back(e);
    client_ = std::make_unique<FrameClient>(tarn_test::core_binary(), std::move(o));
    json ack = client_->handshake();
    EXPECT_EQ(ack["control"]["storage_ready"], true) << ack.dump();
  }
  ~Core() {
    // A core ended by kill() or stop() has already been waited for; any other must exit with 0
    // once its input closes.
    if (killed_) return;
    client_->close_stdin();
    EXPECT_EQ(client_->wait_exit(60s), 0) << client_->stderr_text();
  }
  json call(std::string_view method, json body, std::chrono::milliseconds limit = 120s) {
    return client_->call("r" + std::to_string(++n_), method, std::move(body), limit);
  }
  // The check is not fatal: after a refusal the test goes on with whatever "body" holds, null if
  // the reply has none.
  json ok(std::string_view method, json body) {
    json r = call(method, std::move(body));
    EXPECT_EQ(r["ok"], true) << method << ": " << r.dump();
    return r["body"];
  }
  json err(std::string_view method, json body) {
    json r = call(method, std::move(body));
    EXPECT_EQ(r["ok"], false) << method << ": " << r.dump();
    return r["error"];
  }
  FrameClient& client() { return *client_; }
  std::string next_id() { return "r" + std::to_string(++n_); }
  // SIGKILL cannot be caught, so the core runs no shutdown of its own and its containers stay with
  // the daemon. The call needs "::", since this member hides the system function.
  void kill() {
    ::kill(client_->pid(), SIGKILL);
    EXPECT_EQ(client_->wait_exit(), 128 + SIGKILL);
    killed_ = true;
  }
  // Closes the core's input and waits for it to end; its exit code.
  int stop(std::chrono::milliseconds limit = 60s) {
    client_->close_stdin();
    killed_ = true;  // nothing left for the destructor to wait for
    return client_->wait_exit(limit);
  }
  // Waits for the core to stop at its pause point, then kills it.
  void kill_when_paused() {
    const auto until = Clock::now() + 60s;
    while (client_->stderr_text().find("[tarn-core] paused at") == std::string::npos) {
      // A fatal check only leaves this function: the test goes on, kill() is not reached, and the
      // destructor ends the core the ordinary way.
      ASSERT_LT(Clock::now(), until) << "never paused: " << client_->stderr_text();
      std::this_thread::sleep_for(20ms);
    }
    kill();
  }
  // The events of one type recorded so far.
  std::vector<json> events(const std::string& type) {
    std::vector<json> out;
    // A single request from the start, with no further page asked for: the limit bounds what a
    // test can see.
    json listed = ok("events.list", {{"after_seq", "0"}, {"limit", 1024}});
    for (const auto& rec : listed["events"])
      if (rec["event"]["type"] == type) out.push_back(rec["event"]);
    return out;
  }

  // --- terminals
  json open(const std::string& task, int cols = 80, int rows = 24) {
    return ok("terminal.open", {{"task_id", task}, {"cols", cols}, {"rows", rows}});
  }
  void type(const std::string& term, const std::string& text) {
    ok("terminal.input", {{"terminal_id", term}, {"data", text}});
  }
  struct Read {
    std::string bytes;
    std::uint64_t next = 0;
    bool gap = false;
    bool closed = false;
  };
  // Offsets travel as decimal strings both ways. Without `wait` the field is left out, not sent as
  // 0.
  Read read(const std::string& term, std::uint64_t offset, std::optional<std::uint32_t> wait = std::nullopt) {
    json b = {{"terminal_id", term}, {"offset", std::to_string(offset)}};
    if (wait) b["wait_ms"] = *wait;
    json r = ok("terminal.read", b);
    return {unbase64(r.value("data_base64", "")), std::stoull(r.value("next_offset", "0")),
            r.value("gap", false), r.value("closed", false)};
  }
  // Reads on from `offset` until the output holds a match of `pattern` (or
  // the terminal ends); offsets must follow on from each other.
  std::string until(const std::string& term, std::uint64_t& offset, const std::string& pattern,
                    std::smatch* match = nullptr) {
    const std::regex re(pattern);
    std::string seen;
    const auto limit = Clock::now() + 60s;
    while (Clock::now() < limit) {
      Read r = read(term, offset, 5000);
      EXPECT_FALSE(r.gap) << "output lost at " << offset;
      // With offset 10 and 5 bytes read, the next offset must be 15.
      EXPECT_EQ(r.next, offset + r.bytes.size());
      offset = r.next;
      // The search runs over everything read in this call, so a match split between two reads is
      // found. `offset` moves past the whole read, so text that came after the match in it is not
      // seen by the next call.
      seen += r.bytes;
      std::smatch m;
      if (std::regex_search(seen, m, re)) {
        if (match) {
          // The text is kept alive for the match by the caller's copy.
          last_ = seen;
          // An smatch holds iterators into the searched string, and `seen` ends with this call.
          // The search is repeated on the member, so `match` stays valid until the next call that
          // asks for one, or the end of this Core.
          std::regex_search(last_, *match, re);
        }
        return seen;
      }
      // Tested after the search, so the last output of a closing terminal still counts.
      if (r.closed) break;
    }
    ADD_FAILURE() << "no " << pattern << " in " << seen;
    return seen;
  }

 private:
  std::unique_ptr<FrameClient> client_;
  int n_ = 0;
  bool killed_ = false;
  std::string last_;
};

// A temporary data directory, the suite daemon, and a direct connection
// to it that removes what the engine left at the end.
class DockerE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_THROW(socket_ = tarn_test::test_docker_socket());
    tarn_test::write_file(tmp_ / "ws" / "a.txt", "a\n");
    // The engine's own id does not exist until a core has made its database, so this connection
    // has a fixed one. Code that needs the engine's view builds a second sandbox over the same api
    // with owner_id().
    auto d = run(tarn_engine::sandbox::docker::DockerSandbox::connect(socket_, "inst_e2e_direct"));
    ASSERT_TRUE(d) << d.error();
    direct_ = *d;
  }
  void TearDown() override {
    // GoogleTest runs TearDown even when SetUp failed, and then there may be no connection.
    if (!direct_) return;
    const std::string owner = owner_id();
    if (owner.empty()) return;
    tarn_engine::sandbox::docker::DockerSandbox c(direct_->api(), owner, socket_);
    auto owned = run(c.owned_resources());
    if (owned) {
      // Containers go first, as Docker refuses to remove a volume that a container still uses.
      // Failures are ignored.
      for (const auto& x : owned->containers) (void)run(c.remove_container(x.id));
      for (const auto& v : owned->volumes) (void)run(c.remove_volume(v.name));
    }
  }
  template <class T>
  T run(boost::asio::awaitable<T> work) {
    return tarn_test::run_async(io_, std::move(work), std::chrono::seconds(60));
  }
  fs::path data() const { return tmp_ / "data"; }
  std::string owner_id() { return query(data(), "SELECT value FROM meta WHERE key = 'install_id'"); }
  // Drops the result text, but a failing statement still fails the test inside query().
  void sql(const std::string& statement) { (void)query(data(), statement); }

  std::string ready_task(Core& core) {
    // Opened once per test and kept in the fixture, so several tasks share the workspace, even
    // across a restart of the core on the same data directory.
    if (workspace_id_.empty())
      workspace_id_ = core.ok("workspace.open", {{"root_path", (tmp_ / "ws").string()}})["workspace_id"];
    json task = core.ok("task.create", {{"workspace_id", workspace_id_},
                                        {"user_request", "work"},
                                        {"client_command_id", tarn_engine::util::new_id("cc")}});
    const std::string id = task["task_id"];
    json prepared = core.ok("task.prepare", {{"task_id", id}});
    EXPECT_EQ(prepared["state"], "RUNNING") << prepared.dump();
    return id;
  }
  // Empty when the task has no ready volume, for example once its row is marked removed.
  std::string volume_of(const std::string& task) {
    return query(
        data(),
        fmt::format("SELECT volume FROM sandbox_workspaces WHERE task_id = '{}' AND state = 'ready'", task));
  }
  // This engine's terminal containers, as the daemon lists them.
  std::vector<std::string> terminal_containers() {
    tarn_engine::sandbox::docker::DockerSandbox c(direct_->api(), owner_id(), socket_);
    auto owned = run(c.owned_resources());
    EXPECT_TRUE(owned) << owned.error();
    std::vector<std::string> out;
    if (!owned) return out;
    for (const auto& x : owned->containers)
      if (x.labels.contains("tarn.kind") && x.labels.at("tarn.kind") == "terminal") out.push_back(x.id);
    return out;
  }

  // Members are destroyed in reverse order, so `direct_`, connected on this context, is released
  // before it.
  boost::asio::io_context io_;
  tarn_test::TempDir tmp_{"tarn-docker-e2e"};
  std::string socket_;
  std::string workspace_id_;
  std::shared_ptr<tarn_engine::sandbox::docker::DockerSandbox> direct_;
};

}  // namespace tarn_e2e
