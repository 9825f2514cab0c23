// The LSP client session against the scripted language server of
// tests/support run as a child over pipes: the handshake and its refusals,
// the server's requests to the client, progress and settling, document
// versions, retries on -32801 and the server's exit; the framing: a stream
// split anywhere, large bodies parsed on the pool in the order sent, and the
// limits on headers and bodies that end a session with their reason.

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
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "tarn-engine/src/util/pause.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/lsp/pipe_io.hpp"
#include "tests/support/run_async.hpp"
#include "tests/support/temp_dir.hpp"

namespace session_test {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using tarn_engine::semantics::session::Clock;
using tarn_engine::semantics::session::HEADER_LIMIT;
using tarn_engine::semantics::session::MESSAGE_LIMIT;
using tarn_engine::semantics::session::POOL_PARSE_ABOVE;
using tarn_engine::semantics::session::ReadFn;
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

// The server's output handed on `n` bytes at a time, so that reads end
// anywhere in a frame; 0 hands on each read whole.
ReadFn in_pieces(ReadFn inner, std::size_t n) {
  if (n == 0) return inner;
  auto held = std::make_shared<std::string>();
  return [inner, n, held]() -> asio::awaitable<std::optional<std::string>> {
    if (held->empty()) {
      auto chunk = co_await inner();
      if (!chunk) co_return std::nullopt;
      *held = std::move(*chunk);
    }
    std::string piece = held->substr(0, n);
    held->erase(0, piece.size());
    co_return piece;
  };
}

// One frame for "test/frames" (see the scripted server).
json frame(std::string body, json more = json::object()) {
  more["body"] = std::move(body);
  return more;
}
json progress(const std::string& kind, const std::string& title = "") {
  return {{"jsonrpc", "2.0"},
          {"method", "$/progress"},
          {"params", {{"token", "t"}, {"value", {{"kind", kind}, {"title", title}}}}}};
}
// An answer to the frames request with `result`.
std::string answer_with(const json& result) {
  return R"({"jsonrpc":"2.0","id":$ID,"result":)" + result.dump() + "}";
}
// A result of every kind of value, `n` locations long.
json rich_result(int n) {
  json out = json::array();
  for (int i = 0; i < n; ++i)
    out.push_back(
        {{"uri", "file:///workspace/src/m\u00e9 \"q\"\\" + std::to_string(i) + ".rs"},
         {"range", {{"start", {{"line", i}, {"character", -i}}}, {"end", {{"line", i}, {"character", 0.5}}}}},
         {"big", 18446744073709551615ull},
         {"flags", {true, false, nullptr}},
         {"text", "line\nnext \t\u00e9\u4e2d\U0001f600"}});
  return out;
}

// The threads that parsed a server message on the pool, while installed.
struct PoolParses {
  PoolParses() {
    tarn_engine::util::set_pause_hook([this](std::string_view point) {
      if (point != "lsp.message.parsing") return;
      std::lock_guard lock(mu);
      threads.push_back(std::this_thread::get_id());
    });
  }
  ~PoolParses() { tarn_engine::util::set_pause_hook({}); }
  std::vector<std::thread::id> seen() {
    std::lock_guard lock(mu);
    return threads;
  }
  std::mutex mu;
  std::vector<std::thread::id> threads;
};

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override { signal(SIGPIPE, SIG_IGN); }
  std::string log() const { return (dir_.path() / "lsp.log").string(); }

  std::unique_ptr<Session> connect(Child& child, std::chrono::milliseconds limit = 10s,
                                   std::size_t pieces = 0) {
    auto r = tarn_test::run_async(
        io_, Session::connect(in_pieces(child.reader(), pieces), child.writer(), json{{"k", 1}}, limit));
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
  // The server sends `frames` as its answer to one request.
  std::expected<json, std::string> send_frames(Session& s, json frames) {
    return tarn_test::run_async(
        io_, s.request("test/frames", json{{"frames", std::move(frames)}}, Clock::now() + 20s));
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

// However the reads cut the stream (inside a header, between header and
// body, inside a large body, several frames in one read), the same messages
// come out: extra header lines are skipped and a large answer is read whole.
TEST_F(SessionTest, FramesSplitAnywhereAreReadTheSame) {
  const json result = rich_result(1500);
  ASSERT_GT(result.dump().size(), 2 * POOL_PARSE_ABOVE);
  for (std::size_t pieces : {1, 3, 64, 4099, 0}) {
    Child& child = *children_.emplace_back(std::make_unique<Child>(io_, "", log()));
    auto s = connect(child, 10s, pieces);
    ASSERT_TRUE(s) << pieces;
    const json log_message = {{"jsonrpc", "2.0"},
                              {"method", "window/logMessage"},
                              {"params", {{"type", 3}, {"message", std::string(3 * POOL_PARSE_ABOVE, 'm')}}}};
    auto r =
        send_frames(*s, {frame(progress("begin").dump()), frame(log_message.dump()),
                         frame(answer_with(result),
                               {{"head", "Content-Type: application/vscode-jsonrpc; charset=utf-8\r\n"}})});
    ASSERT_TRUE(r.has_value()) << pieces << ": " << r.error();
    EXPECT_EQ(*r, result) << pieces;
    EXPECT_TRUE(s->busy()) << pieces;
    EXPECT_TRUE(s->alive()) << pieces;
  }
}

// A body above the threshold is parsed off this thread, and the reader waits
// for it before the next message: a small message behind a large one is not
// dispatched first (here the large "begin" would come after its "end" and
// leave the server busy). A body at the threshold is parsed inline.
TEST_F(SessionTest, LargeBodiesAreParsedOnThePoolInTheOrderSent) {
  PoolParses parses;
  Child child(io_, "", log());
  auto s = connect(child);
  ASSERT_TRUE(s);
  const json result = rich_result(3000);
  const json padded_begin = progress("begin", "$PAD");
  auto r = send_frames(*s, {frame(padded_begin.dump(), {{"pad_to", POOL_PARSE_ABOVE + 1}}),
                            frame(progress("end").dump()), frame(answer_with(result))});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, result);
  EXPECT_FALSE(s->busy());
  const auto seen = parses.seen();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& id : seen) EXPECT_NE(id, std::this_thread::get_id());

  r = send_frames(*s, {frame(padded_begin.dump(), {{"pad_to", POOL_PARSE_ABOVE}}), frame(answer_with(7))});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, 7);
  EXPECT_TRUE(s->busy());
  EXPECT_EQ(parses.seen().size(), 2u);
}

// Headers up to the limit and a body of exactly the limit are read; past
// either, or with no length at all, the session ends at once with the reason,
// which the request waiting and every later one are told. An oversized body
// is refused at its header: the server here never sends the rest.
TEST_F(SessionTest, TheFramingLimitsEndTheSessionWithTheirReason) {
  // Padded, the answer's string is 36 bytes short of the body (its id is 2:
  // the first request after initialize).
  const std::string small = R"({"jsonrpc":"2.0","id":$ID,"result":"$PAD"})";
  auto header_of = [](std::size_t pad) { return "X-Pad: " + std::string(pad, 'y') + "\r\n"; };
  // The header block of a 100-byte body: the pad line and "Content-Length: 100".
  const std::size_t at_limit = HEADER_LIMIT - (9 + 19);
  struct Case {
    std::string name;
    json frames;
    std::string error;  // none: answered with a string of `answered` x's
    std::size_t answered = 0;
  } cases[] = {
      {"headers at the limit",
       {frame(small, {{"pad_to", 100}, {"head", header_of(at_limit)}})},
       "",
       100 - 36},
      {"headers over the limit",
       {frame(small, {{"pad_to", 100}, {"head", header_of(at_limit + 1)}})},
       "the language server sent headers over 8 KiB"},
      {"no Content-Length",
       {frame(
           small,
           {{"pad_to", 100}, {"head", "Content-Type: application/vscode-jsonrpc\r\n"}, {"length", nullptr}})},
       "the language server sent a message without a Content-Length"},
      {"a body at the limit", {frame(small, {{"pad_to", MESSAGE_LIMIT}})}, "", MESSAGE_LIMIT - 36},
      {"a body over the limit",
       {frame("{", {{"length", MESSAGE_LIMIT + 1}})},
       "the language server sent a message of 16777217 bytes, over the 16 MiB limit"},
  };
  for (const auto& c : cases) {
    Child& child = *children_.emplace_back(std::make_unique<Child>(io_, "", log()));
    auto s = connect(child);
    ASSERT_TRUE(s) << c.name;
    auto r = send_frames(*s, c.frames);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error();
      EXPECT_EQ(*r, std::string(c.answered, 'x')) << c.name;
      EXPECT_TRUE(s->alive()) << c.name;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), "test/frames failed: " + c.error) << c.name;
    EXPECT_FALSE(s->alive()) << c.name;
    auto later =
        tarn_test::run_async(io_, s->request("textDocument/definition", json::object(), Clock::now() + 1s));
    ASSERT_FALSE(later.has_value()) << c.name;
    EXPECT_EQ(later.error(), "textDocument/definition failed: " + c.error) << c.name;
    EXPECT_FALSE(tarn_test::run_async(io_, s->sync_document("a.rs", "rust", "x")).has_value()) << c.name;
  }
}

}  // namespace
}  // namespace session_test
