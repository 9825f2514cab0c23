// The session against a hostile or careless client, through the real binary:
// a client that stops reading, a process started with standard descriptors
// closed, client text that would flood or forge log lines, and frames and
// answers of many megabytes.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/support/flood.hpp"
#include "tests/support/frame_client.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

namespace session_limits_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tarn_test::FrameClient;
using namespace std::chrono_literals;

// Splits as getline does: a newline ends a line rather than starting another, so "a\nb\n" gives
// two entries and not three. That lets the tests below count log lines exactly; an empty line in
// the middle would still count as one.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A core on a data directory of `tmp` with the test knob `pause_at` set.
FrameClient paused_core(const tarn_test::TempDir& tmp, const std::string& pause_at) {
  // The data directory lies inside `tmp`, so the caller's TempDir has to outlive the client. The
  // tests declare it first, which makes it the last to be destroyed.
  return FrameClient(tarn_test::core_binary(),
                     {.args = {"--data-dir", (tmp / "data").string(), tarn_test::KNOBS_PROFILE},
                      .env = {{"TARN_TEST_PAUSE_AT", pause_at}}});
}

// Standard error arrives while the core runs, so the text is polled rather than looked at once.
// The search is for a substring anywhere in what has been logged so far; callers end the text with
// a newline so that a longer line does not match.
bool logged(FrameClient& core, const std::string& line) {
  return tarn_test::wait_until([&] { return core.stderr_text().find(line) != std::string::npos; });
}

// 100,000 small elements: a frame of about 200 KB.
json many_elements() {
  // One digit and one separator each: 100,000 digits, 99,999 commas and two brackets make 200,001
  // bytes. The size comes from the number of elements, so decoding has many values to build,
  // unlike one long string.
  json out = json::array();
  for (int i = 0; i < 100'000; ++i) out.push_back(i % 10);
  return out;
}

}  // namespace

TEST(SessionLimitsE2E, ALargeFrameIsReadWhileTheEngineGoesOnAndLaterFramesWaitTheirTurn) {
  tarn_test::TempDir tmp("tarn-e2e-large-frame");
  FrameClient core = paused_core(tmp, "session.large_frame");
  ASSERT_EQ(core.handshake()["control"]["storage_ready"], true);
  std::string burst = tarn_test::frame_bytes(
      tarn_test::request("big", "core.ping", {{"nonce", "n"}, {"e", many_elements()}}).dump());
  burst += tarn_test::frame_bytes(tarn_test::request("after", "core.ping", {{"nonce", "n"}}).dump());
  // Both frames go out in one buffer, so the small request is already behind the large one when
  // the read of the large one is held.
  ASSERT_TRUE(core.send_raw(burst));
  // The read of the large frame is held where it runs; the engine thread
  // still serves the signal that asks it to stop.
  ASSERT_TRUE(logged(core, "[tarn-core] paused at session.large_frame\n")) << core.stderr_text();
  // The signal is sent after the pause line has been seen. Sent earlier, it could be served before
  // the large read began, and the log line below would prove nothing about the two running side by
  // side.
  ASSERT_EQ(::kill(core.pid(), SIGTERM), 0);
  EXPECT_TRUE(logged(core, "[tarn-core] shutdown requested: SIGTERM\n")) << core.stderr_text();
  ::kill(core.pid(), SIGKILL);
  // The exit code is not checked: the process was held at the pause and ended by SIGKILL, which it
  // cannot handle. The wait collects the process before `tmp` is removed.
  core.wait_exit();
}

TEST(SessionLimitsE2E, ALargeAnswerIsWrittenWhileLaterRequestsAreServedAndItsIdStaysInFlight) {
  tarn_test::TempDir tmp("tarn-e2e-large-answer");
  FrameClient core = paused_core(tmp, "session.large_answer");
  ASSERT_EQ(core.handshake()["control"]["storage_ready"], true);
  // The answer repeats the nonce, so it is over 2,000,000 bytes as well, yet under the frame limit
  // of 4,194,304. It is therefore held at the pause and not refused for its size.
  ASSERT_TRUE(core.send(tarn_test::request("big", "core.ping", {{"nonce", std::string(2'000'000, 'n')}})));
  ASSERT_TRUE(logged(core, "[tarn-core] paused at session.large_answer\n")) << core.stderr_text();
  // The first "big" has been run, but its answer is not out yet. An id stays taken until then;
  // were it released earlier, two answers with the same id could be on their way and the client
  // could not tell them apart.
  EXPECT_EQ(core.call("big", "core.ping", {{"nonce", "again"}})["error"],
            (json{{"code", "INVALID_REQUEST"},
                  {"message", "request_id is already in flight"},
                  {"retry_class", "NEVER"}}));
  // A new id is answered while the large answer is still held, so one slow write does not stop the
  // requests behind it.
  const json next = core.call("next", "core.ping", {{"nonce", "next"}});
  EXPECT_EQ(next["body"]["nonce"], "next") << next.dump().substr(0, 400);
  ::kill(core.pid(), SIGKILL);
  core.wait_exit();
}

TEST(SessionLimitsE2E, LargeBodiesAndAnswersGetTheAnswersSmallOnesGet) {
  struct Case {
    std::string method;
    json body;
    std::string code;     // empty: answered
    std::string message;  // the start of the error's message
  };
  const json elements = many_elements();
  const std::string long_nonce(300'000, 'n');
  // Its request fits one frame; its answer, with the clock beside it, does not.
  const std::string limit_nonce(4'194'304 - 120, 'n');
  // The third case is sized to the byte. With id r3, an envelope like the protocol's worked
  // example adds 98 bytes to the nonce of 4,194,184: 4,194,282, within 4,194,304. The response
  // adds 124 with a clock of 13 digits: 4,194,308, four too many. A longer id or another member in
  // the request envelope eats into the 22 bytes left there.
  const Case cases[] = {
      {"core.ping", {{"nonce", long_nonce}}, "", ""},
      {"core.ping",
       {{"nonce", "n"}, {"elements", elements}},
       "INVALID_REQUEST",
       "invalid core.ping body: unknown field `elements`, expected `nonce`"},
      {"core.ping", {{"nonce", limit_nonce}}, "FRAME_TOO_LARGE", "response exceeds the frame limit"},
      {"no.such_method", {{"elements", elements}}, "UNKNOWN_METHOD", "unknown method: no.such_method"},
      {"workspace.list", {{"elements", elements}}, "INVALID_REQUEST", "workspace.list takes no parameters"},
      {"task.get",
       {{"task_id", "t"}, {"elements", elements}},
       "INVALID_REQUEST",
       "invalid task.get body: unknown field `elements`"},
  };
  tarn_test::TempDir tmp("tarn-e2e-large-bodies");
  // One core serves all the cases in turn, so each case also shows that the refusal before it, the
  // oversized answer included, left the session usable.
  FrameClient core({"--data-dir", (tmp / "data").string()});
  ASSERT_EQ(core.handshake()["control"]["storage_ready"], true);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.message);
    const json r = core.call("r" + std::to_string(++n), c.method, c.body, 60s);
    if (c.code.empty()) {
      // The dump is cut to 400 characters because a failing answer here may hold hundreds of
      // thousands.
      ASSERT_EQ(r["ok"], true) << r.dump().substr(0, 400);
      EXPECT_EQ(r["body"]["nonce"], c.body["nonce"]);
      EXPECT_TRUE(r["body"]["core_time_unix_ms"].is_string());
      continue;
    }
    ASSERT_EQ(r["ok"], false) << r.dump().substr(0, 400);
    EXPECT_EQ(r["error"]["code"], c.code);
    EXPECT_TRUE(r["error"]["message"].get<std::string>().starts_with(c.message)) << r["error"].dump();
  }
  // End of input between frames is a clean end. The FRAME_TOO_LARGE above concerned one answer;
  // the same code for an incoming frame ends the session with exit code 3.
  core.close_stdin();
  EXPECT_EQ(core.wait_exit(), 0);
}

TEST(SessionLimitsE2E, AClientThatStopsReadingHoldsTheCoreBackAndGetsEveryAnswerOnce) {
  // 1,000 answers of 250 KB would be 250 MB held, were they all read in; the
  // core may hold its queue of 256 and 64 requests in flight.
  constexpr std::size_t REQUESTS = 1000, NONCE = 250'000;
  // The queue and the requests in flight come to 256 + 64 = 320 answers, 80 MB at 250,000 bytes
  // each. 150 MiB leaves room for the process itself and for copies, and is still well under the
  // 250 MB of all the answers.
  constexpr std::uint64_t BOUND = 150ull << 20;
  FrameClient core({});
  core.handshake();
  const auto flood = tarn_test::flood_unread(core, REQUESTS, NONCE);
  EXPECT_LT(flood.written_unread, REQUESTS) << "the core read every request while its answers were unread";
  // A peak of zero would mean that no measurement was taken, and the upper bound below would then
  // hold for no reason.
  EXPECT_GT(flood.peak_rss_bytes, 0u);
  EXPECT_LT(flood.peak_rss_bytes, BOUND) << flood.peak_rss_bytes / (1 << 20) << " MiB";
  // The streamed message is evaluated when the expectation fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(flood.faults.empty()) << flood.faults.front();
  EXPECT_EQ(flood.answered + flood.refused, REQUESTS);
  // More than the 320 that the queue and the in-flight limit hold together: the core must have
  // gone back to reading once its answers were taken.
  EXPECT_GT(flood.answered, 320u);
  core.close_stdin();
  EXPECT_EQ(core.wait_exit(), 0);
}

// An open takes the lowest free descriptor number. With 0, 1 or 2 closed at the start, a data file
// could be given that number, and frames or log lines meant for the stream would be written into
// it.
TEST(SessionLimitsE2E, ClosedStandardDescriptorsActClosedAndNothingLandsElsewhere) {
  struct Case {
    int closed;
    int exit;
    std::string line;  // expected on standard error
  };
  // Losing input or output ends the session with code 1. Losing standard error costs the log lines
  // alone, so that session runs to a clean end.
  const Case cases[] = {
      {STDIN_FILENO, 1, "[tarn-core] stdin read failed: Bad file descriptor (os error 9)\n"},
      {STDOUT_FILENO, 1, "[tarn-core] stdout write failed: Bad file descriptor (os error 9)\n"},
      {STDERR_FILENO, 0, ""},
  };
  for (const auto& c : cases) {
    tarn_test::TempDir tmp("tarn-e2e-closed");
    const fs::path data = tmp / "data";
    FrameClient core(tarn_test::core_binary(),
                     {.args = {"--data-dir", data.string()}, .closed_fds = {c.closed}});
    if (c.closed == STDIN_FILENO) {
      EXPECT_FALSE(core.read(5s)) << "no frame is written";
    } else {
      // The results of these sends are not asserted: with standard output closed, the core may end
      // on its first failed write, before the second frame is read.
      core.send(tarn_test::hello());
      core.send(tarn_test::request("p", "core.ping", {{"nonce", "n"}}));
      if (c.closed == STDERR_FILENO) {
        auto ack = core.read();
        ASSERT_TRUE(ack);
        EXPECT_EQ((*ack)["control"]["type"], "hello_ack");
        auto pong = core.read();
        ASSERT_TRUE(pong);
        EXPECT_EQ((*pong)["body"]["nonce"], "n");
      }
      core.close_stdin();
    }
    EXPECT_EQ(core.wait_exit(), c.exit) << c.closed;
    const std::string err = core.stderr_text();
    if (c.closed == STDERR_FILENO) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_NE(err.find(c.line), std::string::npos) << err;
      EXPECT_TRUE(err.ends_with("[tarn-core] exiting: Io\n")) << err;
    }
    // No log line or frame went into a file the engine opened.
    for (const auto& entry : fs::recursive_directory_iterator(data)) {
      if (!entry.is_regular_file()) continue;
      const std::string contents = tarn_test::read_file(entry.path());
      EXPECT_EQ(contents.find("[tarn-core]"), std::string::npos) << entry.path();
      EXPECT_EQ(contents.find("\"kind\":\"response\""), std::string::npos) << entry.path();
    }
  }
}

TEST(SessionLimitsE2E, ClientTextInLogLinesIsBoundedAndCannotForgeALine) {
  // Starts and ends with a newline: written out raw, it would stand in the log as a complete line
  // of its own, the same as a real clean exit.
  const std::string forged = "\n[tarn-core] exiting: Clean\n";
  {
    FrameClient core({});
    auto h = tarn_test::hello();
    // The escape sequence, which clears a terminal, comes after 200,000 characters. It is beyond
    // the cut, so it must not turn up in the log line.
    h["control"]["client"] = "app" + forged + std::string(200'000, 'c') + "\x1b[2J";
    core.send(h);
    auto ack = core.read();
    ASSERT_TRUE(ack);
    EXPECT_EQ((*ack)["control"]["type"], "hello_ack");
    core.send(tarn_test::shutdown("bye" + forged + std::string(5000, 'r')));
    EXPECT_EQ(core.wait_exit(), 0);
    const auto lines = lines_of(core.stderr_text());
    // Start, handshake, shutdown and exit. Each raw newline from the client would add to the
    // count, so this is the check that nothing was forged.
    ASSERT_EQ(lines.size(), 4u) << core.stderr_text().substr(0, 4000);
    EXPECT_EQ(lines[0], "[tarn-core] starting v0.4.0");
    EXPECT_TRUE(lines[1].starts_with("[tarn-core] handshake with app\\n[tarn-core] exiting: Clean\\nccc"))
        << lines[1].substr(0, 200);
    // The ellipsis marks the cut, and the core's own word still follows it: the client's text is
    // shortened, not the finished line.
    EXPECT_TRUE(lines[1].ends_with("ccc\u2026 complete")) << lines[1].substr(lines[1].size() - 50);
    EXPECT_LE(lines[1].size(), 1100u);
    EXPECT_TRUE(
        lines[2].starts_with("[tarn-core] shutdown requested: bye\\n[tarn-core] exiting: Clean\\nrrr"));
    EXPECT_LE(lines[2].size(), 1100u);
    EXPECT_EQ(lines[3], "[tarn-core] exiting: Clean");
  }
  {
    // The client is told the whole offered list; the log line holds its start.
    FrameClient core({});
    core.send(tarn_test::hello(std::vector<std::uint32_t>(100'000, 2)));
    auto reject = core.read();
    ASSERT_TRUE(reject);
    const std::string message = (*reject)["control"]["message"];
    // Each version takes three characters, "2, ", but the last has no separator: two versions give
    // "2, 2", 2 * 3 - 2 = 4 characters, and 100,000 give 299,998.
    EXPECT_EQ(message.size(),
              std::string("core speaks protocol 1, client offered []").size() + 100'000 * 3 - 2);
    EXPECT_EQ(core.wait_exit(), 2);
    const auto lines = lines_of(core.stderr_text());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[1].starts_with("[tarn-core] core speaks protocol 1, client offered [2, 2, 2"));
    EXPECT_LE(lines[1].size(), 1100u);
  }
}
}  // namespace session_limits_test
