// The LSP client session against the scripted language server of
// tests/support run as a child over pipes: the handshake and its refusals,
// the server's requests to the client, progress and settling, document
// versions, retries on -32801 and the server's exit.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "tarn-engine/src/semantics/session/session.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fstream>
#include <nlohmann/json.hpp>

#include "tests/support/build_paths.hpp"
#include "tests/support/lsp/pipe_io.hpp"
#include "tests/support/run_async.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
using nlohmann::json;
using tarn_engine::semantics::session::Clock;
using tarn_engine::semantics::session::Session;
using namespace std::chrono_literals;

// The scripted server as a child with its standard streams on pipes.
class Child {
 public:
  Child(asio::io_context& io, const std::string& mode, const std::string& log) : out_(io), in_(io) {
    int to_child[2], from_child[2];
    EXPECT_EQ(pipe(to_child), 0);
    EXPECT_EQ(pipe(from_child), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(to_child[0], 0);
      dup2(from_child[1], 1);
      close(to_child[1]);
      close(from_child[0]);
      setenv("SCRIPTED_LSP_MODE", mode.c_str(), 1);
      setenv("SCRIPTED_LSP_LOG", log.c_str(), 1);
      const std::string script = (tarn_test::source_dir() / "tests/support/lsp/scripted_lsp.py").string();
      execlp("python3", "python3", script.c_str(), nullptr);
      _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    in_.assign(to_child[1]);
    out_.assign(from_child[0]);
  }
  ~Child() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  void kill_now() { kill(pid_, SIGKILL); }

  tarn_engine::semantics::session::ReadFn reader() { return tarn_test::pipe_reader(out_); }
  tarn_engine::semantics::session::WriteFn writer() { return tarn_test::pipe_writer(in_); }

 private:
  pid_t pid_ = -1;
  asio::posix::stream_descriptor out_;
  asio::posix::stream_descriptor in_;
};

std::vector<json> read_log(const std::string& path) {
  std::vector<json> out;
  std::ifstream f(path);
  std::string line;
  while (std::getline(f, line))
    if (!line.empty()) out.push_back(json::parse(line));
  return out;
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override { signal(SIGPIPE, SIG_IGN); }
  std::string log() const { return (dir_.path() / "lsp.log").string(); }

  std::unique_ptr<Session> connect(Child& child, std::chrono::milliseconds limit = 10s) {
    auto r =
        tarn_test::run_async(io_, Session::connect(child.reader(), child.writer(), json{{"k", 1}}, limit));
    EXPECT_TRUE(r.has_value()) << r.error();
    return r ? std::move(*r) : nullptr;
  }
  std::string refused(Child& child, std::chrono::milliseconds limit = 10s) {
    auto r = tarn_test::run_async(io_, Session::connect(child.reader(), child.writer(), std::nullopt, limit));
    EXPECT_FALSE(r.has_value());
    return r ? "" : r.error();
  }
  void wait(std::chrono::milliseconds d) {
    tarn_test::run_async(io_, [](std::chrono::milliseconds d) -> asio::awaitable<void> {
      asio::steady_timer t(co_await asio::this_coro::executor, d);
      co_await t.async_wait(asio::use_awaitable);
    }(d));
  }
  // Waits until the log holds a message satisfying `pred`.
  json logged(const std::function<bool(const json&)>& pred) {
    for (int i = 0; i < 200; ++i) {
      for (const auto& m : read_log(log()))
        if (pred(m)) return m;
      wait(20ms);
    }
    ADD_FAILURE() << "never logged";
    return nullptr;
  }

  tarn_test::TempDir dir_;
  asio::io_context io_;
  std::vector<std::unique_ptr<Child>> children_;
};

TEST_F(SessionTest, HandshakeSendsExactlyTheInitializeParametersAndReadsCapabilities) {
  Child child(io_, "", log());
  auto s = connect(child);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->server_info, "scripted-lsp 1");
  EXPECT_TRUE(s->definition);
  EXPECT_TRUE(s->references);
  EXPECT_TRUE(s->call_hierarchy);
  EXPECT_FALSE(s->implementation);
  EXPECT_TRUE(s->alive());
  const json init = logged([](const json& m) { return m.value("method", "") == "initialize"; });
  const json& p = init["params"];
  std::vector<std::string> keys;
  for (auto& [k, v] : p.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"capabilities", "initializationOptions", "processId", "rootUri",
                                            "workspaceFolders"}));
  EXPECT_EQ(p["processId"], nullptr);
  EXPECT_EQ(p["rootUri"], "file:///workspace");
  EXPECT_EQ(p["initializationOptions"], (json{{"k", 1}}));
  EXPECT_EQ(p["workspaceFolders"], (json::array({{{"uri", "file:///workspace"}, {"name", "workspace"}}})));
  EXPECT_EQ(p["capabilities"], tarn_engine::semantics::session::client_capabilities());
  EXPECT_EQ(p["capabilities"]["general"]["positionEncodings"], json::array({"utf-16"}));
  logged(
      [](const json& m) { return m.value("method", "") == "initialized" && m["params"] == json::object(); });
}

TEST_F(SessionTest, HandshakeRefusals) {
  struct Case {
    std::string mode;
    std::chrono::milliseconds limit;
    std::string error;
  } cases[] = {
      {"utf8", 10s, "the server negotiated utf-8 positions; only utf-16 is supported"},
      {"silent", 600ms, "the language server did not answer initialize"},
  };
  for (const auto& c : cases) {
    // A refused start lets its client loop go: the child outlives it.
    Child& child = *children_.emplace_back(std::make_unique<Child>(io_, c.mode, log()));
    const auto started = Clock::now();
    EXPECT_EQ(refused(child, c.limit), c.error) << c.mode;
    if (c.mode == "silent") {
      EXPECT_GE(Clock::now() - started, c.limit);
    }
  }
  // A server that is gone before it answers.
  Child& gone = *children_.emplace_back(std::make_unique<Child>(io_, "", log()));
  gone.kill_now();
  const std::string why = refused(gone);
  EXPECT_TRUE(why.starts_with("initialize failed: ")) << why;
}

TEST_F(SessionTest, AnswersTheServersRequests) {
  Child child(io_, "chatty", log());
  auto s = connect(child);
  ASSERT_TRUE(s);
  auto answer = [&](const char* id) {
    return logged([&](const json& m) { return m.contains("id") && m["id"] == id && !m.contains("method"); });
  };
  EXPECT_EQ(answer("c1")["result"], (json::array({nullptr, nullptr, nullptr})));
  EXPECT_EQ(answer("c2")["result"],
            (json{{"applied", false}, {"failureReason", "edits go through candidates"}}));
  EXPECT_EQ(answer("c3")["error"]["code"], -32601);
  EXPECT_EQ(answer("c3")["error"]["message"], "unsupported: workspace/semanticTokens/refresh");
  EXPECT_EQ(answer("c4")["result"], nullptr);
}

TEST_F(SessionTest, ProgressMakesBusyAndSettleWaitsItOut) {
  Child child(io_, "", log());
  auto s = connect(child);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->busy());
  auto step = [&](const char* kind, int token) {
    auto r = tarn_test::run_async(
        io_, s->request("test/progress", json{{"kind", kind}, {"token", token}}, Clock::now() + 5s));
    ASSERT_TRUE(r.has_value()) << r.error();
  };
  step("begin", 7);
  EXPECT_TRUE(s->busy());
  step("report", 7);
  EXPECT_TRUE(s->busy());
  step("end", 99);  // an unknown token changes nothing
  EXPECT_TRUE(s->busy());
  // A settle on a busy server runs to its longest wait.
  auto started = Clock::now();
  tarn_test::run_async(io_, s->settle(100ms, 300ms));
  EXPECT_GE(Clock::now() - started, 400ms);
  step("end", 7);
  EXPECT_FALSE(s->busy());
  started = Clock::now();
  tarn_test::run_async(io_, s->settle(100ms, 5s));
  EXPECT_LT(Clock::now() - started, 1s);
}

TEST_F(SessionTest, DocumentVersionsOpenOnceThenChange) {
  Child child(io_, "", log());
  auto s = connect(child);
  ASSERT_TRUE(s);
  auto sync = [&](const std::string& text) {
    auto r = tarn_test::run_async(io_, s->sync_document("src/a b.rs", "rust", text));
    EXPECT_TRUE(r.has_value());
    return r.value_or(-1);
  };
  EXPECT_EQ(tarn_test::run_async(io_, s->version_of("src/a b.rs")), std::nullopt);
  EXPECT_EQ(sync("one"), 1);
  EXPECT_EQ(sync("one"), 1);
  EXPECT_EQ(sync("two"), 2);
  EXPECT_EQ(sync("three"), 3);
  EXPECT_EQ(tarn_test::run_async(io_, s->version_of("src/a b.rs")), std::optional<std::int32_t>(3));
  ASSERT_TRUE(s->files_changed({}).has_value());
  ASSERT_TRUE(s->files_changed({{"src/x.rs", 1}, {"src/y.rs", 3}}).has_value());
  logged([](const json& m) { return m.value("method", "") == "workspace/didChangeWatchedFiles"; });
  std::vector<json> opens, changes, watched;
  for (const auto& m : read_log(log())) {
    const std::string method = m.value("method", "");
    if (method == "textDocument/didOpen") opens.push_back(m["params"]);
    if (method == "textDocument/didChange") changes.push_back(m["params"]);
    if (method == "workspace/didChangeWatchedFiles") watched.push_back(m["params"]);
  }
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0]["textDocument"], (json{{"uri", "file:///workspace/src/a%20b.rs"},
                                            {"languageId", "rust"},
                                            {"version", 1},
                                            {"text", "one"}}));
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0]["textDocument"]["version"], 2);
  EXPECT_EQ(changes[1]["textDocument"]["version"], 3);
  EXPECT_EQ(changes[1]["contentChanges"], (json::array({{{"text", "three"}}})));
  ASSERT_EQ(watched.size(), 1u);
  EXPECT_EQ(watched[0]["changes"], (json::array({{{"uri", "file:///workspace/src/x.rs"}, {"type", 1}},
                                                 {{"uri", "file:///workspace/src/y.rs"}, {"type", 3}}})));
}

TEST_F(SessionTest, ContentModifiedIsAskedAgainUntilTheDeadline) {
  Child child(io_, "modified", log());
  auto s = connect(child);
  ASSERT_TRUE(s);
  const json params = {{"textDocument", {{"uri", "file:///workspace/a.rs"}}},
                       {"position", {{"line", 0}, {"character", 0}}}};
  const auto started = Clock::now();
  auto r = tarn_test::run_async(io_, s->request("textDocument/definition", params, Clock::now() + 1s));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "textDocument/definition timed out");
  EXPECT_GE(Clock::now() - started, 1s);
  int asked = 0;
  for (const auto& m : read_log(log())) asked += m.value("method", "") == "textDocument/definition";
  // One first ask and one every 300 ms after it.
  EXPECT_GE(asked, 3);
  EXPECT_LE(asked, 5);
}

TEST_F(SessionTest, AServerThatExitsEndsTheSession) {
  Child child(io_, "", log());
  auto s = connect(child);
  ASSERT_TRUE(s);
  child.kill_now();
  for (int i = 0; i < 100 && s->alive(); ++i) wait(20ms);
  EXPECT_FALSE(s->alive());
  auto r = tarn_test::run_async(io_, s->sync_document("a.rs", "rust", "x"));
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(tarn_test::run_async(io_, s->version_of("a.rs")), std::nullopt);
  auto q =
      tarn_test::run_async(io_, s->request("textDocument/definition", json::object(), Clock::now() + 1s));
  ASSERT_FALSE(q.has_value());
  EXPECT_TRUE(q.error().starts_with("textDocument/definition failed: ")) << q.error();
}

}  // namespace
