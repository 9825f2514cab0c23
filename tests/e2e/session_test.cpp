// The session through the real binary over pipes: handshake rules, requests
// before hello, protocol errors and their exit codes, end of input inside a
// frame, a client that stops reading, a session without storage, the order of
// the offered methods, and the protocol's pipes as the core leaves them.
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/frame_client.hpp"
#include "tests/support/temp_dir.hpp"

using tarn_test::FrameClient;
using namespace std::chrono_literals;
using nlohmann::json;

namespace session_test {
namespace {

// Waits for the exit before it reads standard error, so lines logged during the shutdown are
// included. Callers may pass a string built in the call itself: the view is used before that
// temporary ends. An empty `log_line` checks the exit code alone.
void expect_exit(FrameClient& core, int code, std::string_view log_line = {}) {
  EXPECT_EQ(core.wait_exit(), code);
  if (!log_line.empty()) {
    auto err = core.stderr_text();
    EXPECT_NE(err.find(log_line), std::string::npos) << err;
  }
}

}  // namespace

TEST(SessionE2E, HelloAcceptedOrRejectedByTheOfferedVersions) {
  struct Case {
    std::vector<std::uint32_t> offered;
    std::uint32_t envelope_version;
    bool accepted;
    std::string reject_message;
  };
  // One match is enough, wherever it stands in the list, and a repeated version does no harm. An
  // empty list is refused like a list of other versions. A matching list does not help when the
  // envelope carries a different version.
  const Case cases[] = {
      {{1}, 1, true, ""},
      {{2, 1}, 1, true, ""},
      {{1, 1}, 1, true, ""},
      {{2}, 1, false, "core speaks protocol 1, client offered [2]"},
      {{}, 1, false, "core speaks protocol 1, client offered []"},
      {{2, 3}, 1, false, "core speaks protocol 1, client offered [2, 3]"},
      // The envelope's own version is named: "offered [1]" alone reads as agreement.
      {{1}, 2, false, "core speaks protocol 1, client offered [1] in an envelope of protocol_version 2"},
      {{2}, 0, false, "core speaks protocol 1, client offered [2] in an envelope of protocol_version 0"},
  };
  for (const auto& c : cases) {
    // Each case needs its own process, since a refused hello ends the session.
    FrameClient core({});
    core.send(tarn_test::hello(c.offered, c.envelope_version));
    auto answer = core.read();
    ASSERT_TRUE(answer);
    // The answer comes in the core's own version, also to a client that did not offer it.
    EXPECT_EQ((*answer)["protocol_version"], 1);
    const auto& ctl = (*answer)["control"];
    if (c.accepted) {
      EXPECT_EQ(ctl["type"], "hello_ack");
      core.close_stdin();
      expect_exit(core, 0);
    } else {
      // The whole frame is compared, so a member added to the refusal fails here too.
      EXPECT_EQ(*answer, (json{{"kind", "control"},
                               {"protocol_version", 1},
                               {"control",
                                {{"type", "hello_reject"},
                                 {"code", "PROTOCOL_VERSION_MISMATCH"},
                                 {"message", c.reject_message}}}}));
      expect_exit(core, 2, "[tarn-core] " + c.reject_message + "\n");
    }
  }
}

TEST(SessionE2E, WithoutStorageOnlyPingAnswersAndTheAckSaysWhy) {
  FrameClient core({});
  // Sent before any hello. The refusal is one that may be tried again, and it does not end the
  // session: the handshake below runs on the same core.
  auto early = core.call("r0", "core.ping", {{"nonce", "n"}});
  EXPECT_EQ(early["error"], (json{{"code", "PROTOCOL_NOT_READY"},
                                  {"message", "handshake not complete"},
                                  {"retry_class", "AFTER_BACKOFF"}}));
  auto ack = core.handshake();
  // The capabilities are taken from the answer itself, so that one comparison can cover every
  // other member exactly. The list has its own test further down. The frame limit is sent as a
  // string, 4 * 1024 * 1024 = 4194304.
  auto expected = json{{"type", "hello_ack"},          {"core_version", "0.4.0"},
                       {"protocol_version", 1},        {"capabilities", ack["control"]["capabilities"]},
                       {"max_frame_bytes", "4194304"}, {"epoch", "unavailable"},
                       {"storage_ready", false},       {"storage_error", "no data directory was given"}};
  EXPECT_EQ(ack["control"], expected);
  // Every offered method other than core.ping needs the engine, whatever its parameters.
  const auto& capabilities = ack["control"]["capabilities"];
  ASSERT_TRUE(capabilities.is_array());
  EXPECT_NE(std::find(capabilities.begin(), capabilities.end(), json("core.ping")), capabilities.end());
  int n = 0;
  for (const auto& name : capabilities) {
    if (name == "core.ping") continue;
    // The null body fits no method that takes parameters. Getting the storage error all the same
    // shows that storage is checked before the body is decoded.
    auto r = core.call("m" + std::to_string(n++), name.get<std::string>(), nullptr);
    EXPECT_EQ(r["error"], (json{{"code", "STORAGE_UNAVAILABLE"},
                                {"message", "storage is unavailable: no data directory was given"},
                                {"retry_class", "USER_ACTION"}}))
        << name;
  }
  auto pong = core.call("r1", "core.ping", {{"nonce", "n"}});
  EXPECT_EQ(pong["ok"], true);
  EXPECT_EQ(pong["body"]["nonce"], "n");
  // An unknown name is reported as unknown even here, so the lookup of the method comes before the
  // check for storage.
  auto unknown = core.call("r2", "no.such.method", nullptr);
  EXPECT_EQ(unknown["error"]["code"], "UNKNOWN_METHOD");
  // The last argument is the version in the envelope. A wrong one in a request costs that request
  // alone; in a hello it ends the session with exit code 2.
  core.send(tarn_test::request("r4", "core.ping", {{"nonce", "n"}}, 2));
  auto v2 = core.read();
  ASSERT_TRUE(v2);
  EXPECT_EQ((*v2)["error"], (json{{"code", "PROTOCOL_VERSION_MISMATCH"},
                                  {"message", "unsupported protocol version"},
                                  {"retry_class", "NEVER"}}));
  // The session goes on; a second hello ends it.
  EXPECT_EQ(core.call("r5", "core.ping", {{"nonce", "n"}})["ok"], true);
  core.send(tarn_test::hello());
  auto dup = core.read();
  ASSERT_TRUE(dup);
  EXPECT_EQ(
      (*dup)["control"],
      (json{{"type", "protocol_error"}, {"code", "MALFORMED_PAYLOAD"}, {"message", "duplicate hello"}}));
  expect_exit(core, 3, "[tarn-core] duplicate hello\n");
  // The process has exited by now, so the text is complete and its end is really the last line.
  EXPECT_TRUE(core.stderr_text().ends_with("[tarn-core] exiting: ProtocolError\n"));
}

namespace {

// The protocol's method order, every name of it: hello_ack offers exactly
// these, in this order, so a method added at the end instead of at its place,
// or one left out, shows up here.
constexpr std::string_view METHOD_ORDER = R"(
agent.requests agent.answer_request permissions.get permissions.configure permissions.set_thread
permissions.remove_rule workbench.list native.status artifacts.get artifacts.list artifacts.read
agent.deliverables chat.search queue.put queue.list queue.edit queue.remove queue.release queue.steer
queue.reorder automations.list automations.save automations.remove automations.run notifications.claim
core.ping events.list preferences.get preferences.update workspace.open workspace.list workspace.list_dir
workspace.forget cloud.status cloud.oauth_start cloud.oauth_finish cloud.email_code cloud.email_link
cloud.email_verify cloud.sign_out cloud.runtime_session github.status github.repos github.clone github.projects site.icon
site.preview workspace.git_status git.info git.commit git.push git.message github.pr_prepare github.pr_create
git.branches git.checkout git.create_branch git.diff git.apply git.undo_revert git.settings
git.settings_update worktree.list worktree.create worktree.delete worktree.restore environment.list
document.open document.edit document.save document.close snapshot.create candidate.create candidate.list
candidate.diff candidate.file candidate.apply candidate.reject candidate.undo credentials.status
credentials.set credentials.delete storage.backup sandbox.status sandbox.configure sandbox.cleanup task.create
task.get task.prepare task.cancel task.capture operation.run operation.get operation.output model.binding
agent.start agent.get agent.resume agent.continue agent.retry agent.versions agent.select_version
agent.restore_check agent.delete_thread agent.side_chats agent.side_close threads.list threads.update
agent.list agent.transcript agent.rate agent.changes index.status index.search index.outline semantics.status
semantics.install semantics.definition semantics.references graph.neighborhood task.list terminal.open
terminal.input terminal.read terminal.resize terminal.close mcp.list mcp.add mcp.install_reference mcp.refresh
mcp.approve mcp.call mcp_hosts.list mcp_hosts.save mcp_hosts.remove mcp_hosts.set_enabled
mcp_hosts.set_tool_enabled mcp_hosts.approve mcp_hosts.refresh mcp_hosts.logs mcp_hosts.sign_in mcp.requests
mcp.answer_request skill.add skill.list skill.user_list skill.user_save skill.user_enable skill.user_import
personal.get personal.update personal.instructions_save memory.get memory.configure memory.save memory.delete
memory.reset memory.chat import.scan import.apply connectors.list connectors.connect connectors.flow
connectors.cancel connectors.disconnect connectors.refresh connectors.approve connectors.add_custom
connectors.catalog connectors.logo studio.catalog game.import.ready game.list game.get game.create game.submit
game.jobs game.claim game.complete game.heartbeat game.cancel game.events game.asset.put game.asset.read
game.release game.build studio.projects studio.project.save studio.quote studio.submit studio.jobs
studio.asset studio.cancel goal.get goal.update automations.draft
)";

}  // namespace

TEST(SessionE2E, HelloAckOffersTheMethodsInTheProtocolOrder) {
  std::vector<std::string> order;
  // The braces matter: with parentheses this would declare a function instead of a stream. Reading
  // word by word makes the line breaks of the table irrelevant.
  std::istringstream words{std::string(METHOD_ORDER)};
  for (std::string name; words >> name;) order.push_back(name);
  FrameClient core({});
  const auto offered = core.handshake()["control"]["capabilities"].get<std::vector<std::string>>();
  ASSERT_FALSE(offered.empty());
  // Collected by name before the lists are compared, so a failure tells which method was added
  // without a place in the table.
  std::vector<std::string> unknown;
  for (const auto& name : offered)
    if (std::find(order.begin(), order.end(), name) == order.end()) unknown.push_back(name);
  EXPECT_TRUE(unknown.empty()) << fmt::format("offered but not in the order: {}", fmt::join(unknown, ", "));
  std::vector<std::string> expected;
  // Keeps the table's order and drops what is not offered. If the table has a, b, c and the core
  // offers a, c, b, this gives a, b, c and the comparison fails. A method offered twice fails too,
  // since it appears once here.
  std::copy_if(order.begin(), order.end(), std::back_inserter(expected), [&](const auto& name) {
    return std::find(offered.begin(), offered.end(), name) != offered.end();
  });
  EXPECT_EQ(offered, expected);
  // Every row is served: nothing of the table is missing.
  std::vector<std::string> missing;
  for (const auto& name : order)
    if (std::find(offered.begin(), offered.end(), name) == offered.end()) missing.push_back(name);
  EXPECT_TRUE(missing.empty()) << fmt::format("in the order but not offered: {}", fmt::join(missing, ", "));
  // The checks above compare the core with the table, so a method dropped from both would pass
  // them. The fixed number catches that, and has to be changed along with the table.
  EXPECT_EQ(offered.size(), 196u);
  core.close_stdin();
  expect_exit(core, 0);
}

TEST(SessionE2E, WorkedExampleIsByteExact) {
  FrameClient core({});
  core.handshake();
  const std::string request =
      R"({"kind":"request","protocol_version":1,"request_id":"r1","method":"ping","body":{}})";
  // The length 4 is needed because the prefix starts with zero bytes, at which a plain C string
  // would end. The prefix is big-endian and counts the body without itself: 0x53 = 83 bytes.
  ASSERT_TRUE(core.send_raw(std::string("\x00\x00\x00\x53", 4) + request));
  // Taken as raw bytes, not as parsed JSON: parsing would lose the order of the members and the
  // spacing, which are what this test is about.
  auto body = core.read_body();
  ASSERT_TRUE(body);
  EXPECT_EQ(
      *body,
      R"({"kind":"response","protocol_version":1,"request_id":"r1","ok":false,"error":{"code":"UNKNOWN_METHOD","message":"unknown method: ping","retry_class":"NEVER"}})");
  // 0x9E = 158, the length that the prefix of this answer has to carry.
  EXPECT_EQ(body->size(), 0x9Eu);
}

TEST(SessionE2E, StreamFaultsEndTheSessionWithTheirExitCode) {
  struct Case {
    std::string bytes;
    std::string code;  // empty: nothing is answered
    std::string message;
    int exit;
  };
  // Two kinds of case. Bytes that can never become a valid frame or message are answered and end
  // with code 3; 4194305 is one byte over the limit. Input that merely stops inside a frame is
  // logged and ends with code 0. The counts include the prefix: three of its four bytes in one
  // case, 4 + 3 = 7 in the other.
  const Case cases[] = {
      // 5 MiB announced and no body sent: refused from the prefix alone.
      {tarn_test::frame_prefix(5 * 1024 * 1024), "FRAME_TOO_LARGE", "invalid frame: frame size too big", 3},
      {tarn_test::frame_prefix(4194305), "FRAME_TOO_LARGE", "invalid frame: frame size too big", 3},
      {tarn_test::frame_prefix(0), "MALFORMED_PAYLOAD",
       "malformed payload: EOF while parsing a value at line 1 column 0", 3},
      {tarn_test::frame_bytes("[1"), "MALFORMED_PAYLOAD", "", 3},
      {tarn_test::frame_bytes(
           R"({"kind":"response","protocol_version":1,"request_id":"x","ok":true,"body":1})"),
       "MALFORMED_PAYLOAD", "unexpected response from client", 3},
      {tarn_test::frame_bytes(
           R"({"kind":"control","protocol_version":1,"control":{"type":"hello_reject","code":"BUSY","message":"no"}})"),
       "MALFORMED_PAYLOAD",
       "unexpected control message from client: HelloReject { code: Busy, message: \"no\" }", 3},
      {tarn_test::frame_prefix(9).substr(0, 3), "", "stdin closed with 3 bytes of an incomplete frame", 0},
      {tarn_test::frame_prefix(9) + "abc", "", "stdin closed with 7 bytes of an incomplete frame", 0},
  };
  for (const auto& c : cases) {
    // No hello is sent, so these faults are also shown to be handled before the handshake.
    FrameClient core({});
    ASSERT_TRUE(core.send_raw(c.bytes));
    if (!c.code.empty()) {
      // Answered without closing input: the core does not wait for a body.
      auto answer = core.read();
      ASSERT_TRUE(answer) << c.message;
      EXPECT_EQ((*answer)["control"]["type"], "protocol_error");
      EXPECT_EQ((*answer)["control"]["code"], c.code);
      // An empty message with a code, as for "[1", leaves the parser's wording open and checks the
      // code alone.
      if (!c.message.empty()) {
        EXPECT_EQ((*answer)["control"]["message"], c.message);
      }
    } else {
      // A frame cut short can still be completed while input is open, so it takes the end of input
      // to turn it into a fault.
      core.close_stdin();
    }
    expect_exit(core, c.exit, c.message.empty() ? "" : "[tarn-core] " + c.message + "\n");
  }
}

TEST(SessionE2E, CancelOfUnknownIdSendsNothingAndShutdownExitsClean) {
  FrameClient core({});
  core.handshake();
  core.send(tarn_test::cancel("nobody"));
  core.send(tarn_test::cancel("nobody"));
  // The next frame is the ping's answer: the cancels sent nothing.
  auto pong = core.call("p", "core.ping", {{"nonce", "x"}});
  EXPECT_EQ(pong["request_id"], "p");
  core.send(tarn_test::shutdown("bye"));
  // No frame follows the shutdown, so this read comes back empty and the ping's answer was the
  // last one.
  EXPECT_FALSE(core.read(5s));  // end of output
  expect_exit(core, 0, "[tarn-core] shutdown requested: bye\n");
}

// A termination signal is the "shutdown" control: a request still waiting
// answers CANCELLED, the shutdown runs, and the exit is clean.
TEST(SessionE2E, TerminationSignalsEndTheSessionInOrder) {
  // A fresh core and data directory for each signal, since each run ends its process. The name is
  // the one expected in the log.
  for (const auto& [number, name] : {std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGINT, "SIGINT"}}) {
    tarn_test::TempDir data("tarn-e2e-signal");
    FrameClient core({"--data-dir", (data / "data").string()});
    core.handshake();
    // Asking from sequence 0 tells where the log of events ends now. A wait that starts there
    // finds nothing to return at once and stays open.
    const json latest = core.call("l", "events.list", {{"after_seq", "0"}})["body"]["latest_seq"];
    core.send(tarn_test::request("w", "events.list", {{"after_seq", latest}, {"wait_ms", 30000}}));
    // Answered in order: the wait has been admitted before the signal.
    core.call("p", "core.ping", {{"nonce", ""}});
    ASSERT_EQ(::kill(core.pid(), number), 0);
    // The limit of 10 s is shorter than the wait's own 30 s, so an answer in time cannot come from
    // the wait running out.
    auto waited = core.read(10s);
    ASSERT_TRUE(waited) << name;
    EXPECT_EQ((*waited)["request_id"], "w");
    EXPECT_EQ((*waited)["error"]["code"], "CANCELLED") << waited->dump();
    EXPECT_FALSE(core.read(5s));  // end of output
    expect_exit(core, 0, fmt::format("[tarn-core] shutdown requested: {}\n", name));
    EXPECT_TRUE(core.stderr_text().ends_with("[tarn-core] exiting: Clean\n")) << core.stderr_text();
  }
}

TEST(SessionE2E, ClientThatStopsReadingMakesTheExitCodeOne) {
  FrameClient core({});
  // Closed before the hello, so already the first answer has no reader. Writing to such a pipe
  // raises SIGPIPE, which kills a process by default; the core has to survive that to report the
  // error and exit with its own code.
  core.close_stdout();
  core.send(tarn_test::hello());
  // Requests are still read and run; the session ends at the end of input.
  core.send(tarn_test::request("a", "core.ping", {{"nonce", "n"}}));
  core.close_stdin();
  expect_exit(core, 1, "[tarn-core] stdout write failed: Broken pipe (os error 32)\n");
  EXPECT_TRUE(core.stderr_text().ends_with("[tarn-core] exiting: Io\n"));
}

TEST(SessionE2E, TheProtocolPipesAreNotInheritedByChildProcesses) {
  FrameClient core(std::vector<std::string>{});
  core.handshake();
  const std::string proc = "/proc/" + std::to_string(core.pid());
  // readlink does not end the text with a zero byte, so the string is built from the returned
  // length. A link that cannot be read gives an empty string.
  auto link = [&](const std::string& fd) {
    char buf[256];
    const ssize_t n = ::readlink((proc + "/fd/" + fd).c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  };
  // For a pipe, the link names the pipe itself, the same text for every descriptor that refers to
  // it. Comparing these names therefore finds the core's own duplicates of its input and output.
  const std::string in = link("0"), out = link("1");
  // An empty name would match every descriptor whose link cannot be read.
  ASSERT_FALSE(in.empty());
  int copies = 0;
  for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd")) {
    const std::string fd = entry.path().filename().string();
    if (fd == "0" || fd == "1" || fd == "2") continue;
    const std::string target = link(fd);
    if (target != in && target != out) continue;
    ++copies;
    // "flags:" in fdinfo is octal; 02000000 is O_CLOEXEC.
    std::ifstream info(proc + "/fdinfo/" + fd);
    std::string key;
    std::string flags;
    // The file is pairs of a name and a value. Reading it word by word passes over the others
    // until the flags are found.
    while (info >> key) {
      if (key == "flags:") {
        info >> flags;
        break;
      }
    }
    // Base 8 matches how the kernel prints the flags. Without close-on-exec, a child would keep
    // the pipe open, and the client would not see the end of output when the core exits.
    EXPECT_NE(std::stoul(flags, nullptr, 8) & 02000000, 0u) << "descriptor " << fd << " (" << target << ")";
  }
  // One duplicate for each pipe. Without this count the loop would also pass when it found none.
  EXPECT_EQ(copies, 2);
  core.close_stdin();
  EXPECT_EQ(core.wait_exit(), 0);
}

TEST(SessionE2E, TheProtocolPipesAreWidenedToAMebibyte) {
  // The client keeps writing a large request while the last is decoded, and
  // reads a large answer while the next is encoded; an unprivileged process
  // may widen a pipe only up to the system's limit.
  long most = 0;
  std::ifstream("/proc/sys/fs/pipe-max-size") >> most;
  // Root may go beyond the system's limit, so 1,048,576 is expected there whatever the limit is.
  // For other users a lower limit wins: with 65,536 in the file, 65,536 is expected.
  const long want = ::geteuid() == 0 ? 1 << 20 : std::min<long>(1 << 20, most);
  FrameClient core(std::vector<std::string>{});
  core.handshake();
  // The capacity belongs to the pipe and not to one end of it, so the client's descriptors show
  // what the core has set.
  EXPECT_EQ(::fcntl(core.stdin_fd(), F_GETPIPE_SZ), want);
  EXPECT_EQ(::fcntl(core.stdout_fd(), F_GETPIPE_SZ), want);
  // A real exchange after the resizing: 600,000 characters each way, more than a pipe's usual 64
  // KiB and less than a mebibyte.
  auto pong = core.call("r1", "core.ping", {{"nonce", std::string(600'000, 'n')}});
  EXPECT_EQ(pong["ok"], true);
  EXPECT_EQ(pong["body"]["nonce"].get<std::string>().size(), 600'000u);
  core.close_stdin();
  EXPECT_EQ(core.wait_exit(), 0);
}

// The engine thread's longest stall is one line at the end of a session, and
// only where a test or benchmark asks for it.
TEST(SessionE2E, LongestStallIsLoggedAtShutdownWhenAsked) {
  for (bool asked : {true, false}) {
    // The variable is unset so that one inherited from the environment of the test run cannot turn
    // the report on in the run that expects none.
    FrameClient::Options options{
        .args = {tarn_test::KNOBS_PROFILE}, .env = {}, .unset_env = {"TARN_TEST_STALL_REPORT"}};
    if (asked) options.env = {{"TARN_TEST_STALL_REPORT", "1"}};
    FrameClient core(tarn_test::core_binary(), options);
    core.handshake();
    EXPECT_EQ(core.call("p", "core.ping", {{"nonce", "x"}})["ok"], true);
    core.send(tarn_test::shutdown("bye"));
    ASSERT_EQ(core.wait_exit(), 0);
    const std::string err = core.stderr_text();
    const auto at = err.find("[tarn-core] longest stall: ");
    if (!asked) {
      EXPECT_EQ(at, std::string::npos) << err;
      continue;
    }
    ASSERT_NE(at, std::string::npos) << err;
    // Cuts out the one line, without its newline, so that the closing bracket can be checked as
    // its last character.
    const std::string line = err.substr(at, err.find('\n', at) - at);
    EXPECT_TRUE(line.find(" ms (during ") != std::string::npos && line.ends_with(")")) << line;
    // Starts one past the first match, so it finds a second report if there is one.
    EXPECT_EQ(err.find("[tarn-core] longest stall: ", at + 1), std::string::npos) << err;
    EXPECT_LT(at, err.find("[tarn-core] exiting: ")) << err;
  }
}

TEST(SessionE2E, PingsKeepEveryRequestRuleAmongRequestsInFlight) {
  tarn_test::TempDir data("tarn-e2e-pings");
  FrameClient core({"--data-dir", (data / "data").string()});
  ASSERT_EQ(core.handshake()["control"]["storage_ready"], true);
  // The position from which the waits below start: nothing has happened after it, so they stay
  // open and keep their slots.
  const std::string latest =
      core.call("l", "events.list", {{"after_seq", "0"}, {"limit", 1}})["body"]["latest_seq"];
  std::string burst;
  // Gathers frames in one buffer. Sent in a single write, they reach the core together, and each
  // request is judged against those just before it.
  auto add = [&](const json& envelope) { burst += tarn_test::frame_bytes(envelope.dump()); };
  // 64 waits fill the in-flight limit; the pings in the same write are judged
  // against them.
  for (int i = 0; i < 64; ++i)
    add(tarn_test::request("w" + std::to_string(i), "events.list",
                           {{"after_seq", latest}, {"wait_ms", 60000}}));
  // All 64 slots are taken as well at this point, yet the answer expected is the one about the id:
  // a duplicate id is checked before the limit.
  add(tarn_test::request("w5", "core.ping", {{"nonce", "dup"}}));
  add(tarn_test::request("p", "core.ping", {{"nonce", "full"}}));
  // The cancel ends w0 and so frees the one slot that the pings of the second half go through.
  add(tarn_test::cancel("w0"));
  ASSERT_TRUE(core.send_raw(burst));
  std::map<std::string, json> got;
  // Three answers are due: the refused duplicate under the id w5, the refused ping p, and the
  // cancelled w0. Their order is left open, so they are gathered by id, and emplace fails on an id
  // answered twice. The waits last 60 s, longer than a read here, so none should run out in
  // between.
  while (got.size() < 3) {
    auto r = core.read(20s);
    ASSERT_TRUE(r) << "answers so far: " << got.size();
    EXPECT_TRUE(got.emplace((*r)["request_id"], *r).second) << r->dump();
  }
  EXPECT_EQ(got["w5"]["error"], (json{{"code", "INVALID_REQUEST"},
                                      {"message", "request_id is already in flight"},
                                      {"retry_class", "NEVER"}}));
  EXPECT_EQ(got["p"]["error"], (json{{"code", "BACKPRESSURE"},
                                     {"message", "more than 64 requests in flight"},
                                     {"retry_class", "AFTER_BACKOFF"}}));
  EXPECT_EQ(got["w0"]["error"]["code"], "CANCELLED");

  // With a slot free, many pings in one write (the same id among them again
  // and again): each answered once with its nonce; bad bodies refused as the
  // record says.
  burst.clear();
  // 63 waits are still open, so a single slot is left. That all of these pings succeed shows that
  // each gives its slot back before the next is judged.
  constexpr int PINGS = 200;  // with their answers, within the outgoing queue
  for (int i = 0; i < PINGS; ++i)
    add(tarn_test::request("p" + std::to_string(i), "core.ping", {{"nonce", "n" + std::to_string(i)}}));
  // The same id three times is allowed here, unlike w5 above: each of these pings is finished
  // before the next is looked at, so the id is free again.
  for (int i = 0; i < 3; ++i) add(tarn_test::request("same", "core.ping", {{"nonce", std::to_string(i)}}));
  add(tarn_test::request("bad", "core.ping", {{"nonce", 7}}));
  add(tarn_test::request("none", "core.ping", nullptr));
  // Written by hand: members in another order with escapes, and a version
  // refused as any request's is.
  const std::string_view by_hand[] = {
      R"({"body":{"nonce":"\u00e9\"\n"},"method":"core\u002eping","request_id":"e\t1",)"
      R"("protocol_version":1,"kind":"request"})",
      R"({"kind":"request","protocol_version":2,"request_id":"v2","method":"core.ping","body":{"nonce":"n"}})",
  };
  for (std::string_view text : by_hand) burst += tarn_test::frame_bytes(text);
  ASSERT_TRUE(core.send_raw(burst));
  got.clear();
  std::vector<std::string> same;
  // Besides the 200 numbered pings there are four more ids: bad, none, the one with a tab, and v2.
  // With the three answers to "same" that makes 207, below the outgoing queue's 256.
  while (got.size() < PINGS + 4 || same.size() < 3) {
    auto r = core.read(20s);
    ASSERT_TRUE(r) << "answers so far: " << got.size();
    const std::string id = (*r)["request_id"];
    // Kept apart from the map, where a repeated id counts as an error. The list also keeps the
    // order of arrival, which is compared below.
    if (id == "same") {
      same.push_back((*r)["body"]["nonce"]);
      continue;
    }
    EXPECT_TRUE(got.emplace(id, *r).second) << "answered twice: " << id;
  }
  for (int i = 0; i < PINGS; ++i) {
    const json& pong = got["p" + std::to_string(i)];
    EXPECT_EQ(pong["ok"], true) << pong.dump();
    EXPECT_EQ(pong["body"]["nonce"], "n" + std::to_string(i));
    EXPECT_TRUE(pong["body"]["core_time_unix_ms"].is_string());
  }
  EXPECT_EQ(same, (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(got["bad"]["error"],
            (json{{"code", "INVALID_REQUEST"},
                  {"message", "invalid core.ping body: invalid type: integer `7`, expected a string"},
                  {"retry_class", "NEVER"}}));
  EXPECT_EQ(got["none"]["error"]["code"], "INVALID_REQUEST");
  // The id comes back as the same text, tab included, and the nonce with its accent, quote and
  // newline: escapes change how a string is written, not what it is.
  EXPECT_EQ(got["e\t1"]["body"]["nonce"], "\u00e9\"\n") << got["e\t1"].dump();
  EXPECT_EQ(got["v2"]["error"]["code"], "PROTOCOL_VERSION_MISMATCH") << got["v2"].dump();
  // The 63 waits still in flight end CANCELLED with the session.
  core.send(tarn_test::shutdown("done"));
  std::set<std::string> cancelled;
  // Reads until the output ends. An answer without an error yields null for the code, which does
  // not match and is passed over.
  while (auto r = core.read(20s))
    if ((*r)["error"]["code"] == "CANCELLED") cancelled.insert((*r)["request_id"]);
  // 64 waits less the cancelled w0. The original w5 is among them: refusing the ping that reused
  // its id did not end it.
  EXPECT_EQ(cancelled.size(), 63u);
  EXPECT_EQ(core.wait_exit(), 0);
}
}  // namespace session_test
