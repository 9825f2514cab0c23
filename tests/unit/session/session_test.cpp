// The session server in process, over pipes, with a dispatcher whose
// operations wait: cancellation, back-pressure, duplicate ids, shutdown with
// requests in flight, oversized responses, and the ordered shutdown steps.
#include "tarn-desktop-core/src/session.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "tarn-engine/src/runtime/error.hpp"
#include "tarn-engine/src/runtime/panic.hpp"
#include "tests/support/frame_client.hpp"

namespace asio = boost::asio;
using namespace tarn_desktop_core;
using namespace std::chrono_literals;
using nlohmann::json;

namespace session_test {
namespace {

// "test.wait" waits until cancelled; "test.echo" answers its parameters;
// "test.big" answers a body over the frame limit; "test.panic" faults.
asio::awaitable<Result<json>> fake_dispatch(json params, const EngineState&, std::string_view method,
                                            CancellationToken) {
  if (method == "test.wait") {
    // An hour is far longer than the tests wait for anything, so an answer to this method during a
    // test comes from cancellation and not from the timer.
    asio::steady_timer t(co_await asio::this_coro::executor, 1h);
    co_await t.async_wait(asio::use_awaitable);
    co_return json("woke");
  }
  // The text alone is 4 MiB; its quotes and the envelope around it come on top.
  if (method == "test.big") co_return json(std::string(4194304, 'x'));
  // Thrown inside the coroutine, so it reaches the session when the dispatch is awaited, as a
  // fault in a real operation would.
  if (method == "test.panic") throw tarn_engine::Panic("test fault");
  co_return params;
}

// Runs run_session on a thread with its own io_context, while the test holds the other ends of the
// two pipes. The usual order is handshake, then send and read, then close_input or a shutdown
// message, then wait. The thread keeps a pointer to this object, so the object must stay where it
// is until the thread is joined.
class Session {
 public:
  explicit Session(std::vector<ShutdownStep> steps = {}) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    to_core_ = in[1];
    from_core_ = out[0];
    thread_ = std::thread([this, core_in = in[0], core_out = out[1], steps = std::move(steps)]() mutable {
      asio::io_context io;
      Stream input(io, core_in), output(io, core_out);
      auto f = asio::co_spawn(io,
                              run_session(input, output, std::string("no data directory was given"),
                                          DispatchFn(&fake_dispatch), std::move(steps)),
                              asio::use_future);
      io.run();
      // Set only after io.run() has returned, so wait() also waits for work the session left on
      // the context.
      exit_.set_value(f.get());
    });
    // The thread may already have set its value by now; a promise allows either order.
    exit_future_ = exit_.get_future();
  }
  // The order matters. Closing the input lets the session see the end and finish; joining first
  // could wait forever. The read end of the output closes last, since a late write into a pipe
  // without a reader could raise SIGPIPE and end the test process.
  ~Session() {
    close_input();
    if (thread_.joinable()) thread_.join();
    if (from_core_ >= 0) ::close(from_core_);
  }

  // A failed ASSERT returns from this helper only; the calling test goes on.
  void send(const json& envelope) {
    ASSERT_TRUE(tarn_test::write_all(to_core_, tarn_test::frame_bytes(envelope.dump())));
  }
  // Empty on a time-out as well as at the end of the output. The reader is made once and kept,
  // because it may hold part of a frame from an earlier call.
  std::optional<json> read(std::chrono::milliseconds timeout = 10s) {
    if (!reader_) reader_.emplace(from_core_);
    auto body = reader_->next(timeout);
    if (!body) return std::nullopt;
    return json::parse(*body);
  }
  // Each test that uses a Session calls this before its first request, so the acknowledgement
  // never mixes with the answers it reads later.
  void handshake() {
    send(tarn_test::hello());
    auto ack = read();
    ASSERT_TRUE(ack);
    ASSERT_EQ((*ack)["control"]["type"], "hello_ack");
  }
  int to_core() const { return to_core_; }
  // May be called repeatedly: the -1 stops the destructor from closing a descriptor number that
  // may by then belong to something else.
  void close_input() {
    if (to_core_ >= 0) ::close(to_core_);
    to_core_ = -1;
  }
  // Call it once per session, as get() uses up the future.
  Exit wait() {
    EXPECT_EQ(exit_future_.wait_for(20s), std::future_status::ready);
    return exit_future_.get();
  }

 private:
  int to_core_ = -1, from_core_ = -1;
  std::optional<tarn_test::FrameReader> reader_;
  // Started in the constructor's body, when exit_ below already exists, and joined in the
  // destructor's body, before any member is destroyed.
  std::thread thread_;
  std::promise<Exit> exit_;
  std::future<Exit> exit_future_;
};

// at() throws when there is no "error" field, while operator[] on a const object must not be given
// a missing key.
json error_of(const json& response) { return response.at("error"); }

// Checks id, code and message; retry_class is left to the callers that care about it.
void expect_error(const std::optional<json>& r, std::string_view id, std::string_view code,
                  std::string_view message) {
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["request_id"], id);
  EXPECT_EQ((*r)["ok"], false) << r->dump();
  EXPECT_EQ(error_of(*r)["code"], code) << r->dump();
  EXPECT_EQ(error_of(*r)["message"], message) << r->dump();
}

}  // namespace

TEST(Session, CancelAnswersCancelledAndUnknownIdsGetNothing) {
  Session s;
  s.handshake();
  s.send(tarn_test::request("w", "test.wait", nullptr));
  s.send(tarn_test::cancel("nobody"));
  // Answered while "w" is still waiting, so one pending request does not hold up those after it.
  s.send(tarn_test::request("e", "test.echo", {{"a", 1}}));
  // The unknown cancel sent nothing: the next frame is the echo.
  auto echo = s.read();
  ASSERT_TRUE(echo);
  EXPECT_EQ((*echo)["request_id"], "e");
  EXPECT_EQ((*echo)["body"], (json{{"a", 1}}));
  s.send(tarn_test::cancel("w"));
  auto cancelled = s.read();
  expect_error(cancelled, "w", "CANCELLED", "request was cancelled");
  EXPECT_EQ(error_of(*cancelled)["retry_class"], "NEVER");
  // The end of the input is a clean way to finish, without a shutdown message.
  s.close_input();
  EXPECT_EQ(s.wait(), Exit::Clean);
}

TEST(Session, BackpressureAtSixtyFiveAndDuplicateIdsUntilAnswered) {
  Session s;
  s.handshake();
  // Fills every slot with w0 to w63, none of which ends by itself.
  for (int i = 0; i < 64; ++i) s.send(tarn_test::request("w" + std::to_string(i), "test.wait", nullptr));
  s.send(tarn_test::request("w0", "test.echo", nullptr));  // the duplicate test comes first
  expect_error(s.read(), "w0", "INVALID_REQUEST", "request_id is already in flight");
  // A new id, so only the limit can refuse it. That the echo would finish at once does not help:
  // it is not started.
  s.send(tarn_test::request("extra", "test.echo", nullptr));
  auto refused = s.read();
  expect_error(refused, "extra", "BACKPRESSURE", "more than 64 requests in flight");
  EXPECT_EQ(error_of(*refused)["retry_class"], "AFTER_BACKOFF");

  // Once one is answered, its id and its slot are free again.
  s.send(tarn_test::cancel("w0"));
  // The answer has to be read before w0 is sent again; until it is answered, the id would still
  // count as in flight.
  expect_error(s.read(), "w0", "CANCELLED", "request was cancelled");
  s.send(tarn_test::request("w0", "test.echo", "again"));
  auto again = s.read();
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["ok"], true);
  EXPECT_EQ((*again)["body"], "again");

  // Shutdown answers every request in flight with CANCELLED before the end.
  s.send(tarn_test::shutdown("done"));
  // A set, because the order of these answers is not fixed. Of the 64 waiting requests w0 was
  // cancelled and its echo answered, which leaves w1 to w63, or 63 ids.
  std::set<std::string> ids;
  while (auto r = s.read(5s)) {
    EXPECT_EQ(error_of(*r)["code"], "CANCELLED");
    ids.insert((*r)["request_id"]);
  }
  EXPECT_EQ(ids.size(), 63u);
  EXPECT_EQ(s.wait(), Exit::Clean);
}

TEST(Session, OversizedResponseAndPanickingRequestAnswerTheirIds) {
  Session s;
  s.handshake();
  s.send(tarn_test::request("big", "test.big", nullptr));
  auto big = s.read();
  expect_error(big, "big", "FRAME_TOO_LARGE", "response exceeds the frame limit");
  EXPECT_EQ(error_of(*big)["retry_class"], "NEVER");

  // The hook is shared by all threads, so it catches the fault on the session's thread. The
  // earlier one is kept and put back below, because the replacement refers to the local variable
  // seen.
  auto hook = tarn_engine::take_panic_hook();
  std::string seen;
  tarn_engine::set_panic_hook([&](const tarn_engine::PanicInfo& info) { seen = info.message; });
  s.send(tarn_test::request("p", "test.panic", nullptr));
  auto faulted = s.read();
  // The answer shows that the failure was reported under its own id; its code and message are not
  // pinned down here.
  ASSERT_TRUE(faulted);
  EXPECT_EQ((*faulted)["request_id"], "p");
  EXPECT_EQ((*faulted)["ok"], false);
  // Only that request failed: the id is free and the session serves on.
  s.send(tarn_test::request("p", "test.echo", 1));
  auto echo = s.read();
  ASSERT_TRUE(echo);
  EXPECT_EQ((*echo)["body"], 1);
  tarn_engine::set_panic_hook(std::move(hook));
  EXPECT_EQ(seen, "test fault");
  s.close_input();
  EXPECT_EQ(s.wait(), Exit::Clean);
}

TEST(Session, ResponsesQueuedTogetherLeaveAsWholeFramesEachOnce) {
  Session s;
  s.handshake();
  // Sent in one write, so their answers are queued while the writer is busy
  // and leave together; the oversized one among them is replaced in place.
  std::string burst;
  std::set<std::string> sent;
  // Sixty stays below the limit of 64, so none is refused even if all are in flight together.
  for (int i = 0; i < 60; ++i) {
    const std::string id = "e" + std::to_string(i);
    const json request = i == 30 ? tarn_test::request("big", "test.big", nullptr)
                                 : tarn_test::request(id, "test.echo", std::string(1500 + i, 'a' + i % 26));
    burst += tarn_test::frame_bytes(request.dump());
    sent.insert(i == 30 ? "big" : id);
  }
  ASSERT_TRUE(tarn_test::write_all(s.to_core(), burst));
  std::set<std::string> answered;
  for (std::size_t n = 0; n < sent.size(); ++n) {
    auto r = s.read();
    ASSERT_TRUE(r) << "after " << n << " answers";
    const std::string id = (*r)["request_id"];
    // Answers may come in any order, but insert reports false when an id comes a second time.
    EXPECT_TRUE(answered.insert(id).second) << id;
    if (id == "big") {
      expect_error(r, "big", "FRAME_TOO_LARGE", "response exceeds the frame limit");
    } else {
      // Gets i back from the id, "e27" giving 27, to build the body that belongs to it.
      const int i = std::stoi(id.substr(1));
      EXPECT_EQ((*r)["body"], std::string(1500 + i, 'a' + i % 26)) << id;
    }
  }
  EXPECT_EQ(answered, sent);
  s.close_input();
  EXPECT_EQ(s.wait(), Exit::Clean);
}

TEST(Session, ShutdownStepsRunInOrderAndBoundedOnesAreAbandoned) {
  std::vector<std::string> ran;
  // Builds a step that notes its name, then throws, hangs or returns. The lambda's captures live
  // in the step and not in the coroutine frame, so the step must outlive the coroutine it started.
  auto step = [&](std::string_view name, bool hang, bool fail,
                  std::optional<std::chrono::milliseconds> bound) {
    return ShutdownStep{name,
                        [&ran, name, hang, fail]() -> asio::awaitable<void> {
                          // Recorded on entry, so steps that fail or are abandoned still appear in
                          // the order.
                          ran.emplace_back(name);
                          if (fail) throw std::runtime_error("step failed");
                          if (hang) {
                            // Without a bound this would hold up the shutdown for an hour.
                            asio::steady_timer t(co_await asio::this_coro::executor, 1h);
                            co_await t.async_wait(asio::use_awaitable);
                          }
                        },
                        bound};
  };
  std::vector<ShutdownStep> steps;
  steps.push_back(step("studio", false, false, std::nullopt));
  steps.push_back(step("product", false, true, std::nullopt));  // a failure does not stop the next
  steps.push_back(step("semantics", true, false, SEMANTICS_SHUTDOWN_BOUND));
  steps.push_back(step("terminals", false, false, std::nullopt));
  steps.push_back(step("egress", true, false, EGRESS_SHUTDOWN_BOUND));

  asio::io_context io;
  auto start = std::chrono::steady_clock::now();
  auto f = asio::co_spawn(io, run_shutdown_steps(std::move(steps)), asio::use_future);
  io.run();
  // get() would rethrow an exception that escaped, so this also shows that the failure of
  // "product" was contained.
  f.get();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(ran, (std::vector<std::string>{"studio", "product", "semantics", "terminals", "egress"}));
  // Three steps end at once, so the time is that of the two hanging ones. They run one after the
  // other, so their bounds add up; the upper limit leaves room for a slow machine.
  EXPECT_GE(took, 2700ms);
  EXPECT_LT(took, 4000ms);
}

TEST(Session, EngineShutdownStepsAreInTheSessionOrder) {
  // No engine is needed, because only names and bounds are read and no step is run.
  auto steps = engine_shutdown_steps(nullptr);
  std::vector<std::string_view> names;
  for (auto& s : steps) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string_view>{"studio", "product", "semantics", "terminals", "mcp",
                                                  "mcp_hosts", "connectors", "egress"}));
  // The product worker's step waits, bounded, for a tick under way to end.
  EXPECT_EQ(steps[1].bound, PRODUCT_SHUTDOWN_BOUND);
  EXPECT_EQ(steps[2].bound, SEMANTICS_SHUTDOWN_BOUND);
  EXPECT_EQ(steps[7].bound, EGRESS_SHUTDOWN_BOUND);
  // The remaining steps have no bound, so the shutdown waits for them however long they take.
  for (std::size_t i : {0, 3, 4, 5, 6}) EXPECT_FALSE(steps[i].bound) << names[i];
}

// The tests' reader keeps a frame that its time-out cut: the next read
// finishes it, and the frames after it stay in step.
TEST(FrameReader, AFrameCutByATimeOutIsFinishedByTheNextRead) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  tarn_test::FrameReader reader(p[0]);
  // Four bytes of length and 5000 of body, 5004 in all, sent below in three cuts.
  const std::string first = tarn_test::frame_bytes(std::string(5000, 'a'));
  ASSERT_TRUE(tarn_test::write_all(p[1], std::string_view(first).substr(0, 2)));
  EXPECT_FALSE(reader.next(20ms));  // inside the prefix
  // Brings the total to 3002 bytes: the whole prefix and 2998 of the 5000 body bytes.
  ASSERT_TRUE(tarn_test::write_all(p[1], std::string_view(first).substr(2, 3000)));
  EXPECT_FALSE(reader.next(20ms));  // inside the body
  // The last 2002 bytes arrive together with the whole next frame, so the reader must stop at the
  // first frame's end and keep the rest for the following call.
  ASSERT_TRUE(tarn_test::write_all(p[1], first.substr(3002) + tarn_test::frame_bytes("second")));
  EXPECT_EQ(reader.next(1s), std::string(5000, 'a'));
  EXPECT_EQ(reader.next(1s), "second");
  ::close(p[1]);
  // With the write end closed and nothing left over, the end of the stream gives no frame, just as
  // a time-out does.
  EXPECT_FALSE(reader.next(1s));
  ::close(p[0]);
}
}  // namespace session_test
