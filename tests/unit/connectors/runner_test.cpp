// Connector operations against the SDK-based HTTPS test endpoint: listing and
// its bounds, calls and refusals, the checks made before any connection, and
// the runner's process-wide limit, deadline and cancellation.
#include "tarn-engine/src/connectors/transport/runner.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "tarn-engine/src/util/pause.hpp"
#include "tests/support/mcp/connector_server.hpp"
#include "tests/support/wait.hpp"

namespace runner_test {
namespace {

namespace asio = boost::asio;
namespace transport = tarn_engine::connectors::transport;
using nlohmann::json;
using tarn_engine::CancellationToken;
using transport::CallOutcome;
using transport::RemoteError;
using transport::Tools;
using namespace std::chrono_literals;

// The engine's thread: an io_context on a thread of its own, so the test can
// wait for the server meanwhile.
class EngineThread {
 public:
  // The work guard has to exist before the thread starts: with nothing queued yet, run() would
  // otherwise return at once and later coroutines would not be run.
  EngineThread() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  // Dropping the guard lets run() return once the started coroutines have ended, and the join
  // waits for that. Destroying this object therefore blocks while an operation is still running.
  ~EngineThread() {
    work_.reset();
    thread_.join();
  }
  // Runs `make()`'s coroutine there; its result once it ends.
  template <class T, class Make>
  std::future<T> start(Make make) {
    // Shared, because the coroutine fulfils the promise after start() has returned.
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    // co_spawn keeps the lambda for as long as its coroutine runs, so the captured make stays
    // valid across each suspension.
    asio::co_spawn(
        io_,
        [make = std::move(make), promise]() -> asio::awaitable<void> { promise->set_value(co_await make()); },
        asio::detached);
    return future;
  }
  // Posted rather than called directly, so the token is cancelled on the thread the coroutines run
  // on.
  void cancel(const CancellationToken& t) {
    asio::post(io_, [t] { t.cancel(); });
  }

 private:
  // Members are built in this order, and the thread uses the two before it, so it has to stay
  // last.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

using Listed = std::expected<Tools, RemoteError>;
using Called = std::expected<CallOutcome, RemoteError>;

// Blocks until the listing ends. The future is read before the engine is destroyed, so the join
// that follows has no listing left to wait for.
Listed list(const std::string& url, std::optional<std::string> bearer = std::nullopt) {
  EngineThread engine;
  return engine
      .start<Listed>([url, bearer] { return transport::list_tools(url, bearer, CancellationToken()); })
      .get();
}

// An empty accept adds no check of its own. The 20 s deadline is generous, so a test that gets
// Timeout from here has a real hang.
Called call(const std::string& url, std::string name, json arguments = json::object(),
            transport::Accept accept = {}) {
  EngineThread engine;
  // Copies the arguments, since the coroutine runs on the other thread.
  return engine
      .start<Called>([=] {
        return transport::call_tool(url, std::nullopt, name, arguments, accept, CancellationToken(), 20s);
      })
      .get();
}

// The ids make this and the next one requests, which expect an answer. PROGRESS has no id and so
// is a notification, which expects none.
const json PING_REQUEST = {{"jsonrpc", "2.0"}, {"id", "s1"}, {"method", "ping"}};
const json ROOTS_REQUEST = {{"jsonrpc", "2.0"}, {"id", "s2"}, {"method", "roots/list"}};
const json PROGRESS = {
    {"jsonrpc", "2.0"}, {"method", "notifications/progress"}, {"params", {{"progress", 1}}}};

// Each "d" adds one byte to the record's compact JSON, so the description sets its size exactly.
json tool_named(std::string name, std::size_t description) {
  return {{"name", std::move(name)}, {"description", std::string(description, 'd')}};
}

// Five tools at two per page come as 2, 2 and 1, hence three listing requests between the
// handshake and the deletion.
TEST(ConnectorRunner, ListsEveryPageAndClosesTheSession) {
  tarn_test::ConnectorServer server(
      json::object({{"tools", 5}, {"page_size", 2}, {"instructions", "Use\tthe\ntools."}}));
  auto tools = list(server.url(), "secret-token");
  ASSERT_TRUE(tools) << transport::name(tools.error());
  ASSERT_EQ(tools->size(), 5u);
  EXPECT_EQ((*tools)[4]["name"], "tool_5");
  // The deletion goes out as the operation's thread winds down.
  const std::vector<std::string> expected = {
      "initialize", "notifications/initialized", "tools/list", "tools/list", "tools/list", "DELETE"};
  // list() can return before the deletion reaches the server, so comparing at once would race with
  // it. Waiting for the count and then comparing the whole list also catches a wrong order.
  EXPECT_TRUE(tarn_test::wait_until([&] { return server.methods().size() >= expected.size(); }));
  EXPECT_EQ(server.methods(), expected);
  // Covers every request, the closing deletion included.
  for (const auto& r : server.requests()) EXPECT_EQ(r["auth"], "Bearer secret-token");
  // The instructions given at the handshake are kept by server URL and stay readable after the
  // session has closed. The tab is dropped and the newline kept.
  EXPECT_EQ(transport::server_notes(server.url()), "Usethe\ntools.");
}

// A set count means the listing succeeds with that many tools. Without one it must fail with
// error, which is Protocol unless the case says otherwise.
struct ListingCase {
  const char* what;
  json config;
  std::optional<std::size_t> count;
  RemoteError error = RemoteError::Protocol;
};

void check_listings(const std::vector<ListingCase>& cases) {
  for (const auto& c : cases) {
    // A new server for each case, so the requests counted below belong to that case alone.
    tarn_test::ConnectorServer server(c.config);
    const auto got = list(server.url());
    if (c.count) {
      EXPECT_TRUE(got) << c.what << ": " << transport::name(got.error());
      if (got) {
        EXPECT_EQ(got->size(), *c.count) << c.what;
      }
    } else {
      EXPECT_FALSE(got) << c.what;
      if (!got) {
        // Compared by name so that a mismatch prints as text.
        EXPECT_EQ(transport::name(got.error()), transport::name(c.error)) << c.what;
      }
    }
    // Each answer offers another cursor, so the client has to stop by itself: 32 pages are asked
    // for and then the listing fails. The check hangs on this exact text, so renaming the case
    // would drop it without a failure.
    if (std::string(c.what) == "pages without end") {
      const auto methods = server.methods();
      EXPECT_EQ(std::count(methods.begin(), methods.end(), "tools/list"), 32);
    }
  }
}

// Pairs of cases sit on both sides of a bound: 512 and 513 tools, names of 256 and 257 bytes, 4
// MiB and one byte more. Going over the total size, tool count or page count is Limit; a bad name,
// a repeated name or a bad cursor is Protocol.
TEST(ConnectorRunner, ListingBounds) {
  // Two pages whose compact tool records are exactly 4 MiB together.
  const std::size_t half = (4u << 20) / 2;
  // Half is 2,097,152 bytes. Taking off the record's size with an empty description leaves the
  // padding that brings it to exactly half. It serves "b" as well, since both names are one byte
  // long.
  const std::size_t pad = half - tool_named("a", 0).dump().size();
  // The 4 MiB cases put one tool on each page, so neither page is near the bound alone and the sum
  // across pages has to be kept.
  check_listings({
      {"512 tools", {{"tools", 512}, {"page_size", 200}}, 512},
      {"513 tools", {{"tools", 513}, {"page_size", 200}}, std::nullopt, RemoteError::Limit},
      {"a repeated cursor", {{"tools", 6}, {"page_size", 2}, {"cursor", "repeat"}}, std::nullopt},
      {"an empty cursor", {{"tools", 6}, {"page_size", 2}, {"cursor", "empty"}}, std::nullopt},
      {"pages without end", {{"tools", 1}, {"cursor", "forever"}}, std::nullopt, RemoteError::Limit},
      {"a name twice across pages",
       {{"tool_list", {tool_named("a", 1), tool_named("b", 1), tool_named("a", 1)}}, {"page_size", 2}},
       std::nullopt},
      {"a 256-byte name", {{"tool_list", {tool_named(std::string(256, 'n'), 1)}}}, 1},
      {"a 257-byte name", {{"tool_list", {tool_named(std::string(257, 'n'), 1)}}}, std::nullopt},
      {"an empty name", {{"tool_list", {tool_named("", 1)}}}, std::nullopt},
      {"exactly 4 MiB", {{"tool_list", {tool_named("a", pad), tool_named("b", pad)}}, {"page_size", 1}}, 2},
      {"a byte over 4 MiB",
       {{"tool_list", {tool_named("a", pad), tool_named("b", pad + 1)}}, {"page_size", 1}},
       std::nullopt,
       RemoteError::Limit},
  });
}

// A 401 is told apart from other failing statuses, as it asks the person to sign in, while a 500
// is Transport at the handshake and in the listing alike. Before the answer, a ping and
// notifications are tolerated; another server request, or a stream that ends without an answer, is
// Protocol.
TEST(ConnectorRunner, ListingServerFaultsAndStreams) {
  check_listings({
      {"sign-in asked at the handshake",
       {{"fail", {{"rpc", "initialize"}, {"status", 401}}}},
       std::nullopt,
       RemoteError::AuthorizationRequired},
      {"a server fault at the handshake",
       {{"fail", {{"rpc", "initialize"}, {"status", 500}}}},
       std::nullopt,
       RemoteError::Transport},
      {"a server fault while listing",
       {{"fail", {{"rpc", "tools/list"}, {"status", 500}}}},
       std::nullopt,
       RemoteError::Transport},
      {"JSON answers, no sessions", {{"tools", 3}, {"json", true}, {"sessions", false}}, 3},
      {"a ping and a notification before the answer",
       {{"raw",
         {{"rpc", "tools/list"},
          {"events", {PING_REQUEST, PROGRESS}},
          {"answer", {{"tools", {tool_named("x", 1)}}}}}}},
       1},
      {"only notifications, then the end",
       {{"raw", {{"rpc", "tools/list"}, {"events", {PROGRESS, PROGRESS}}}}},
       std::nullopt},
      {"a server request other than ping first",
       {{"raw",
         {{"rpc", "tools/list"}, {"events", {ROOTS_REQUEST}}, {"answer", {{"tools", json::array()}}}}}},
       std::nullopt},
  });
}

TEST(ConnectorRunner, CallsAndRefusals) {
  // A result the tool itself marks as failed. It travels as an ordinary answer, not as a JSON-RPC
  // error.
  json failing = {{"content", json::array({{{"type", "text"}, {"text", "it failed"}}})}, {"isError", true}};
  tarn_test::ConnectorServer server(json::object({{"results", {{"tool_2", failing}}}}));
  auto done = call(server.url(), "tool_1", {{"q", 1}});
  ASSERT_TRUE(done) << transport::name(done.error());
  auto* answer = std::get_if<CallOutcome::Done>(&done->value);
  ASSERT_TRUE(answer);
  // The text echoes the arguments the server got, so this also shows that they arrived unchanged.
  EXPECT_EQ(answer->text, "called tool_1 with {\"q\":1}");
  EXPECT_FALSE(answer->is_error);

  auto failed = call(server.url(), "tool_2");
  ASSERT_TRUE(failed);
  ASSERT_TRUE(std::get_if<CallOutcome::Done>(&failed->value));
  // A tool's own failure is still Done, with is_error set. RemoteError is for an operation that
  // did not get an answer.
  EXPECT_TRUE(std::get<CallOutcome::Done>(failed->value).is_error);

  // A tool that is not offered, or whose check fails: the list, and no call.
  const auto before = server.methods().size();
  // tool_9 is not in the server's list; tool_1 is, but its check says no. Both end as Refused,
  // which is a result and not an error.
  for (const auto& [name, accept] : std::vector<std::pair<std::string, transport::Accept>>{
           {"tool_9", {}}, {"tool_1", [](const json&) { return false; }}}) {
    auto refused = call(server.url(), name, json::object(), accept);
    ASSERT_TRUE(refused) << name;
    auto* r = std::get_if<CallOutcome::Refused>(&refused->value);
    ASSERT_TRUE(r) << name;
    // The refusal carries the fresh listing, so the caller can use it without asking the server
    // again.
    EXPECT_EQ(r->tools.size(), 3u);
  }
  const auto methods = server.methods();
  // Counted from before the refusals, as the two calls above did go out.
  EXPECT_EQ(std::count(methods.begin() + static_cast<std::ptrdiff_t>(before), methods.end(), "tools/call"),
            0);
}

TEST(ConnectorRunner, RefusedBeforeAnyConnection) {
  tarn_test::ConnectorServer server;
  // A name that resolves into a private range is refused by its address, although the URL itself
  // is well formed.
  server.add_name("private.example.com", "10.1.2.3");
  // One permitted and one loopback address under the same name. A single bad address refuses the
  // host; picking the good one and going on would make this case fail.
  server.add_name("mixed.example.com", tarn_test::CONNECTOR_ADDRESS);
  server.add_name("mixed.example.com", "127.0.0.1");
  // The text around the padding takes 8 bytes, 6 before and 2 after, so the whole is 49,152 bytes,
  // the largest arguments accepted. The last case puts one more "x" before the closing quote and
  // makes it 49,153.
  const std::string sized = "{\"a\":\"" + std::string(49'152 - 8, 'x') + "\"}";
  ASSERT_EQ(sized.size(), 49'152u);
  const struct {
    std::string url;
    std::string name;
    json arguments;
    RemoteError error;
  } cases[] = {
      {"https://private.example.com/mcp", "", json(), RemoteError::Address},
      {"https://mixed.example.com/mcp", "", json(), RemoteError::Address},
      {"https://unknown.example.com/mcp", "", json(), RemoteError::Address},
      {"https://user:pw@mcp.example.com/mcp", "", json(), RemoteError::Endpoint},
      {"https://mcp.example.com/mcp?token=1", "", json(), RemoteError::Endpoint},
      {"https://127.0.0.1/mcp", "", json(), RemoteError::Endpoint},
      {server.url(), std::string(257, 't'), json::object(), RemoteError::Endpoint},
      {server.url(), "", json::object(), RemoteError::Endpoint},
      {server.url(), "tool_1", json::parse(sized.substr(0, sized.size() - 2) + "x\"}"), RemoteError::Limit},
  };
  for (const auto& c : cases) {
    // Null arguments mark a case that lists; an empty object is not null and marks a call. That is
    // how the two cases with a bad tool name reach call().
    if (c.arguments.is_null()) {
      const auto got = list(c.url);
      ASSERT_FALSE(got) << c.url;
      EXPECT_EQ(transport::name(got.error()), transport::name(c.error)) << c.url;
    } else {
      const auto got = call(c.url, c.name, c.arguments);
      ASSERT_FALSE(got) << c.name.size();
      EXPECT_EQ(transport::name(got.error()), transport::name(c.error)) << c.name.size();
    }
  }
  // This has to stay before the call below, which does reach the server.
  EXPECT_TRUE(server.requests().empty());
  // At the bound the call goes out.
  EXPECT_TRUE(call(server.url(), "tool_1", json::parse(sized)));
}

TEST(ConnectorRunner, EightInFlightANinthWaitsAndCancelStopsThem) {
  // The server takes the first request and does not answer it, so each operation stays in flight
  // until it is cancelled or runs out of time.
  tarn_test::ConnectorServer server(json::object({{"fail", {{"rpc", "initialize"}, {"hang", true}}}}));
  const auto& permits = transport::operation_permits();
  // The permits are shared by the whole process, so the counts below hold only if no other
  // operation has one at this point.
  ASSERT_EQ(permits.available(), 8u);
  EngineThread engine;
  CancellationToken cancel;
  std::vector<std::future<Listed>> hung;
  for (int i = 0; i < 8; ++i)
    hung.push_back(engine.start<Listed>(
        [&server, cancel] { return transport::list_tools(server.url(), std::nullopt, cancel); }));
  // Eight handshakes have arrived and none was answered, so all eight operations are running at
  // the same time.
  ASSERT_TRUE(tarn_test::wait_until([&] {
    const auto m = server.methods();
    return std::count(m.begin(), m.end(), "initialize") == 8;
  }));
  // Each operation has its own named thread.
  int named = 0;
  // Linux lists a process's threads here, and comm holds each one's name. The kernel keeps 15
  // characters of it, which is exactly the length of this one.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    named += name == "tarn-plugin-mcp";
  }
  EXPECT_EQ(named, 8);
  // The ninth gets no thread: it waits for a permit until its deadline.
  auto ninth = engine.start<std::expected<transport::Outcome, RemoteError>>([&server] {
    return transport::run(server.url(), std::nullopt, {transport::Operation::List{}}, CancellationToken(),
                          1s);
  });
  // Seen in the queue before its result is read, so the timeout below comes from waiting for a
  // permit and not from a slow connection.
  ASSERT_TRUE(tarn_test::wait_until([&] { return permits.waiting() == 1; }));
  const auto got = ninth.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(transport::name(got.error()), "Timeout");
  const auto m = server.methods();
  // Still eight: the ninth gave up without contacting the server, so time spent waiting for a
  // permit counts against the deadline.
  EXPECT_EQ(std::count(m.begin(), m.end(), "initialize"), 8);
  // Cancelled while connecting: each answers at once, and its thread stops
  // and gives its permit back.
  engine.cancel(cancel);
  // The eight share one token through its copies, so the single cancel reaches them all.
  for (auto& f : hung) {
    const auto r = f.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(transport::name(r.error()), "Canceled");
  }
  // An operation answers before its thread has stopped, so the permits may come back a little
  // later; each acquire waits up to 10 s for one. The permits are held until the count is taken,
  // otherwise a single freed permit could be acquired eight times.
  auto freed = engine.start<std::size_t>([&permits]() -> asio::awaitable<std::size_t> {
    std::vector<tarn_engine::connectors::Permits::Permit> held;
    for (int i = 0; i < 8; ++i)
      if (auto p = co_await permits.acquire(std::chrono::steady_clock::now() + 10s))
        held.push_back(std::move(*p));
    co_return held.size();
  });
  EXPECT_EQ(freed.get(), 8u);
}

// The handshake and the listing go through and the call itself gets no answer, so the 2 s deadline
// has to cover a request already sent. The 10 s limit is loose to allow for a slow machine, yet
// still shows that the call does not hang.
TEST(ConnectorRunner, DeadlineWhileTheToolRuns) {
  tarn_test::ConnectorServer server(json::object({{"fail", {{"rpc", "tools/call"}, {"hang", true}}}}));
  EngineThread engine;
  const auto started = std::chrono::steady_clock::now();
  auto got = engine
                 .start<Called>([&server] {
                   return transport::call_tool(server.url(), std::nullopt, "tool_1", json::object(), {},
                                               CancellationToken(), 2s);
                 })
                 .get();
  ASSERT_FALSE(got);
  EXPECT_EQ(transport::name(got.error()), "Timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

// The process of the test below: an operation whose thread is still
// closing when the program ends. The thread holds at its closing until the
// exit has begun, closes slowly, then reports its end on standard error.
TEST(ConnectorRunnerExit, ChildEndsWhileAnOperationCloses) {
  // An ordinary run skips this test, as its std::exit would end the whole test program.
  if (!std::getenv("TARN_RUNNER_EXIT_CHILD")) GTEST_SKIP() << "run as a process of its own by the test below";
  // Static, because std::atexit takes a plain function and the lambda given to it can't capture
  // anything.
  static std::atomic<bool> exiting{false};
  tarn_engine::util::set_pause_hook([](std::string_view point) {
    if (point == "connector.operation.closing") {
      // Blocks while the value is false, and returns at once if the exit has already begun.
      exiting.wait(false);
      // A close that takes its time, as one against a slow server does (up
      // to its 1 s): an exit that does not wait is over long before.
      std::this_thread::sleep_for(300ms);
    }
    // A direct write needs no stream that the exit might already be tearing down. 16 is the length
    // of the text with its newline.
    if (point == "connector.operation.ended") (void)!::write(STDERR_FILENO, "operation ended\n", 16);
  });
  // Held by pointer so that it can be destroyed before the exit: std::exit does not run the
  // destructors of local objects.
  auto server = std::make_unique<tarn_test::ConnectorServer>(
      json::object({{"fail", {{"rpc", "tools/call"}, {"hang", true}}}}));
  EngineThread engine;
  auto got = engine
                 .start<Called>([&server] {
                   return transport::call_tool(server->url(), std::nullopt, "tool_1", json::object(), {},
                                               CancellationToken(), 1s);
                 })
                 .get();
  ASSERT_FALSE(got);
  // The caller has its answer while the operation's thread is still held at its closing, which is
  // the state the exit has to begin in.
  EXPECT_EQ(transport::name(got.error()), "Timeout");
  // Registered after the runner's own exit hook, so it runs first: the
  // exit has begun when the thread goes on.
  std::atexit([] {
    // Set before the notify, so the woken thread finds the new value and leaves its wait.
    exiting = true;
    exiting.notify_all();
  });
  server.reset();
  // Ends the process from inside the test, so what the parent sees is this status and the line
  // written by the hook.
  std::exit(0);
}

TEST(ConnectorRunner, AnExitWaitsForAnOperationStillClosing) {
  // Runs this same program again. The path uses this process's id because "self" would mean the
  // shell that popen starts. Standard error is merged in, as popen reads standard output and the
  // line looked for is written to the other.
  FILE* child = popen(("TARN_RUNNER_EXIT_CHILD=1 /proc/" + std::to_string(getpid()) +
                       "/exe --gtest_filter=ConnectorRunnerExit.ChildEndsWhileAnOperationCloses 2>&1")
                          .c_str(),
                      "r");
  ASSERT_NE(child, nullptr);
  std::string out;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, child)) out.append(buf, n);
  // Waits for the child and gives its wait status, which has to be taken apart with the W macros:
  // a child killed by a signal is not a normal exit.
  const int status = pclose(child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << out;
  // A status of 0 alone would also fit an exit that left the thread behind. The line is written
  // after the 300 ms pause, so finding it shows that the exit waited for the thread.
  EXPECT_NE(out.find("operation ended"), std::string::npos) << out;
}

}  // namespace
}  // namespace runner_test
