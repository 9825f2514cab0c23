// Sandbox MCP servers through the real tarn-core on the suite's Docker
// daemon: the reference server built offline and called, the scripted
// server of tests/support/mcp for every outcome of a call, sessions (one per
// task and server, at most 8, ended with their task, spared by clean-up),
// hostile servers, and faults (the engine killed mid-call, Docker cut).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tarn-engine/src/sandbox/docker/sandbox.hpp"
#include "tests/e2e/docker/core_client.hpp"
#include "tests/support/docker/fake_docker.hpp"
#include "tests/support/docker/socket_relay.hpp"
#include "tests/support/frame_client.hpp"

namespace mcp_test {
namespace {

using namespace tarn_e2e;

// A JSON array of seven names with two uses: the default approval list of `scripted`, and the
// expected number of recorded tools in EveryOutcomeOfACall.
const json SCRIPTED_TOOLS = {"echo", "image", "big", "secret", "oops", "broken", "slow"};

// Tests drive a real core by request, then check it against two sources that do not pass through
// it: the daemon's own container list and the rows of the core's database. Both can still be read
// after the core has stopped or been killed.
class McpE2e : public DockerE2e {
 protected:
  // This engine's MCP session containers, as the daemon lists them.
  std::set<std::string> mcp_containers() {
    // A sandbox object of the test's own, over the direct connection but with the engine's owner
    // id, so it lists that engine's resources without asking the core.
    tarn_engine::sandbox::docker::DockerSandbox c(direct_->api(), owner_id(), socket_);
    auto owned = run(c.owned_resources());
    EXPECT_TRUE(owned) << owned.error();
    std::set<std::string> out;
    // A failed listing gives an empty set, which would satisfy an "is empty" check; the
    // expectation above has already marked the test as failed by then.
    if (!owned) return out;
    for (const auto& x : owned->containers)
      if (x.labels.contains("tarn.kind") && x.labels.at("tarn.kind") == "mcp") out.insert(x.name);
    return out;
  }
  // A scripted server in `mode`, refreshed, with `approve` approved.
  json scripted(Core& core, const std::string& name, const std::string& mode,
                const json& approve = SCRIPTED_TOOLS) {
    // The last word of the command picks how the scripted server behaves; the image is the same
    // for each mode.
    core.ok("mcp.add",
            {{"name", name}, {"image", "tarn-test/mcp"}, {"command", {"python3", "/mcp.py", mode}}});
    // The refresh has to come before the approvals: approving a tool that no refresh has recorded
    // is answered with NOT_FOUND.
    json info = core.ok("mcp.refresh", {{"name", name}});
    // Each approval answers with the server's whole record, so the caller gets the state after the
    // last one, or the refresh's answer if `approve` is empty.
    for (const auto& tool : approve) info = core.ok("mcp.approve", {{"name", name}, {"tool", tool}});
    return info;
  }
  // Returns the whole answer, not its body, so that refusals can be checked too. A refused call
  // has an "error"; a call that ran and went wrong still has "ok" true, with FAILED or
  // UNKNOWN_OUTCOME as the status in its "body".
  json call(Core& core, const std::string& task, const std::string& server, const std::string& tool,
            json arguments = json::object()) {
    return core.call("mcp.call",
                     {{"task_id", task}, {"server", server}, {"tool", tool}, {"arguments", arguments}});
  }
  // Sends a call of the tool that never answers and waits for its ledger row.
  void start_slow_call(Core& core, const std::string& task) {
    // Sent without reading the answer, since waiting for it here would block the test. The id
    // "slow-1" lets a caller pick out the answer later.
    core.client().send(tarn_test::request(
        "slow-1", "mcp.call",
        {{"task_id", task}, {"server", "scripted"}, {"tool", "slow"}, {"arguments", json::object()}}));
    const auto until = Clock::now() + 60s;
    // The row turns RUNNING while the call is under way, so this is the sign that a kill or a cut
    // will now land in the middle of it. The count must be exactly 1, so no other call may be
    // running.
    while (query(data(), "SELECT COUNT(*) FROM mcp_calls WHERE status = 'RUNNING'") != "1") {
      // A fatal assertion leaves this helper but not the test that called it, which is why callers
      // wrap the call in ASSERT_NO_FATAL_FAILURE.
      ASSERT_LT(Clock::now(), until) << "the call never started";
      std::this_thread::sleep_for(20ms);
    }
  }
  // The ledger row as status, truncation flag and note, for example "SUCCEEDED|0|" for a plain
  // success. COALESCE is needed because in SQL joining a NULL note would make the whole string
  // NULL.
  std::string row(const std::string& call_id) {
    return query(data(),
                 fmt::format("SELECT status || '|' || output_truncated || '|' || COALESCE(note, '') FROM "
                             "mcp_calls WHERE id = '{}'",
                             call_id));
  }
};

TEST_F(McpE2e, ReferenceServerBuildsOnceListsAndEchoes) {
  Core core(data(), socket_);
  json installed = core.ok("mcp.install_reference", nullptr);
  EXPECT_EQ(installed["name"], "everything");
  EXPECT_EQ(installed["image"], "tarn-mcp-everything:1");
  EXPECT_EQ(installed["command"], json({"mcp-server-everything", "stdio"}));
  // Kept to compare with the image found after the second install; equal values show that the tag
  // was not given to a new build.
  auto image = run(direct_->local_image("tarn-mcp-everything:1"));
  ASSERT_TRUE(image);
  // Installed again: the image is there, nothing is built.
  EXPECT_EQ(core.ok("mcp.install_reference", nullptr), installed);
  EXPECT_EQ(run(direct_->local_image("tarn-mcp-everything:1")), image);

  json refreshed = core.ok("mcp.refresh", {{"name", "everything"}});
  std::set<std::string> names;
  for (const auto& t : refreshed["tools"]) {
    // Listing a tool does not approve it: each starts as "new" and has to be approved by name
    // before it can be called.
    EXPECT_EQ(t["state"], "new") << t.dump();
    names.insert(t["name"]);
  }
  ASSERT_TRUE(names.contains("echo")) << refreshed.dump();
  // The refresh ran a task-less container and removed it.
  EXPECT_TRUE(mcp_containers().empty());
  json approved = core.ok("mcp.approve", {{"name", "everything"}, {"tool", "echo"}});
  for (const auto& t : approved["tools"])
    if (t["name"] == "echo") {
      EXPECT_EQ(t["state"], "approved");
    }
  json unlisted = core.err("mcp.approve", {{"name", "everything"}, {"tool", "nope"}});
  EXPECT_EQ(unlisted["code"], "NOT_FOUND");
  EXPECT_EQ(unlisted["message"], "everything has no tool nope (refresh the server first)");

  const std::string task = ready_task(core);
  json r = call(core, task, "everything", "echo", {{"message", "hello there"}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["body"]["status"], "SUCCEEDED");
  EXPECT_NE(r["body"]["output"].get<std::string>().find("hello there"), std::string::npos) << r.dump();
  EXPECT_EQ(row(r["body"]["call_id"]), "SUCCEEDED|0|");
  // The ledger is checked by a digest of the arguments, taken over their compact JSON text with no
  // spaces.
  EXPECT_EQ(query(data(), "SELECT arguments_digest FROM mcp_calls"),
            tarn_engine::util::digest_hex(R"({"message":"hello there"})"));
  // The answered call leaves its container running, because the session belongs to the task and
  // not to the single call.
  EXPECT_EQ(mcp_containers().size(), 1u);
  // The session's end takes its container.
  EXPECT_EQ(core.stop(), 0);
  EXPECT_TRUE(mcp_containers().empty());
}

// A daemon whose build of the reference image fails: the build's own text as
// SANDBOX_UNAVAILABLE, and no server registered.
TEST_F(McpE2e, AFailingReferenceBuildIsUnavailableWithItsText) {
  // The fake daemon answers a build with JSON lines: one of progress, then one carrying the error.
  // The failure is therefore reported inside the stream, and the core has to read it from there.
  tarn_test::FakeDocker daemon(
      (tmp_ / "fake.sock").string(), tarn_test::FakeDocker::Mode::Answers, "1.41", "linux",
      {{"/build",
        "{\"stream\":\"Step 1/4 : FROM node:24-alpine\\n\"}\n"
        "{\"errorDetail\":{\"message\":\"npm error code ENOTCACHED\"},\"error\":\"npm error code "
        "ENOTCACHED\"}\n"}});
  Core core(data(), daemon.path());
  json e = core.err("mcp.install_reference", nullptr);
  EXPECT_EQ(e["code"], "SANDBOX_UNAVAILABLE") << e.dump();
  EXPECT_NE(e["message"].get<std::string>().find("npm error code ENOTCACHED"), std::string::npos) << e.dump();
  EXPECT_EQ(core.ok("mcp.list", nullptr)["servers"], json::array());
  // Shows that the core really asked for a build, so the error above is the build's and not that
  // of an earlier step.
  bool built = false;
  for (const auto& line : daemon.requests()) built = built || line.find("/build") != std::string::npos;
  EXPECT_TRUE(built);
}

TEST_F(McpE2e, EveryOutcomeOfACall) {
  Core core(data(), socket_);
  json info = scripted(core, "scripted", "normal");
  std::set<std::string> recorded;
  for (const auto& t : info["tools"]) recorded.insert(t["name"]);
  EXPECT_FALSE(recorded.contains("read__file"));
  // The seven scripted names were each approved above, so they are all recorded; a total of seven
  // leaves no room for another name.
  EXPECT_EQ(recorded.size(), SCRIPTED_TOOLS.size());
  const std::string task = ready_task(core);

  json echo = call(core, task, "scripted", "echo", {{"message", "hi"}});
  ASSERT_EQ(echo["ok"], true) << echo.dump();
  EXPECT_EQ(echo["body"]["status"], "SUCCEEDED");
  EXPECT_EQ(echo["body"]["output"], "Echo: hi");
  EXPECT_EQ(echo["body"]["note"], nullptr);
  // The set of names is kept, not just its size, so that later comparisons tell the same container
  // from a replacement.
  const auto first = mcp_containers();
  ASSERT_EQ(first.size(), 1u);
  // A second call shares the container.
  EXPECT_EQ(call(core, task, "scripted", "image")["body"]["output"],
            "before\n[image content omitted]\nafter");
  EXPECT_EQ(mcp_containers(), first);

  json big = call(core, task, "scripted", "big")["body"];
  const std::string out = big["output"];
  // The two bounds together say that the output is cut at 32 KiB at most and that the cut keeps
  // nearly all of that room, rather than dropping the output.
  EXPECT_LE(out.size(), 32768u);
  EXPECT_GT(out.size(), 32000u);
  EXPECT_TRUE(big["output_truncated"].get<bool>());
  EXPECT_EQ(row(big["call_id"]), "SUCCEEDED|1|");
  EXPECT_EQ(call(core, task, "scripted", "secret")["body"]["output"], "Authorization: [redacted]");
  json oops = call(core, task, "scripted", "oops")["body"];
  // An error reported by the tool itself is a normal answer in the protocol: the call is FAILED,
  // its output is kept, and the session goes on in the same container, as checked below.
  EXPECT_EQ(oops["status"], "FAILED");
  EXPECT_EQ(oops["output"], "it went wrong");
  EXPECT_EQ(oops["note"], "the tool reported an error");
  EXPECT_EQ(mcp_containers(), first);

  // Refused before anything is sent: no row.
  const std::string rows = query(data(), "SELECT COUNT(*) FROM mcp_calls");
  json array = call(core, task, "scripted", "echo", json::array({"hi"}));
  EXPECT_EQ(array["error"]["message"], "arguments must be a JSON object");
  // Registered but neither refreshed nor approved, so the call is refused although the image has a
  // tool named echo.
  core.ok("mcp.add", {{"name", "other"}, {"image", "tarn-test/mcp"}, {"command", {"python3", "/mcp.py"}}});
  json unapproved = call(core, task, "other", "echo");
  EXPECT_EQ(unapproved["error"]["code"], "UNAUTHORIZED");
  EXPECT_EQ(unapproved["error"]["message"], "other/echo is not approved");
  EXPECT_EQ(query(data(), "SELECT COUNT(*) FROM mcp_calls"), rows);

  // A JSON-RPC error breaks the session: the next call gets a new container.
  json broken = call(core, task, "scripted", "broken")["body"];
  EXPECT_EQ(broken["status"], "FAILED");
  EXPECT_EQ(broken["output"], "");
  EXPECT_EQ(broken["note"], "the server broke the protocol: the tool exploded (-32603)");
  EXPECT_TRUE(mcp_containers().empty());
  EXPECT_EQ(call(core, task, "scripted", "echo", {{"message", "again"}})["body"]["output"], "Echo: again");
  const auto second = mcp_containers();
  EXPECT_EQ(second.size(), 1u);
  // One container again, but under another name: the broken session was replaced, not reused.
  EXPECT_NE(second, first);
}

TEST_F(McpE2e, NoAnswerInTimeIsAnUnknownOutcomeSentOnce) {
  // The limit is shortened to 500 ms so that the test need not wait long; the note below gives the
  // same figure as "0.5 s".
  Core core(data(), socket_, "", {{"TARN_TEST_MCP_CALL_TIMEOUT_MS", "500"}});
  scripted(core, "scripted", "normal", {"slow"});
  const std::string task = ready_task(core);
  json slow = call(core, task, "scripted", "slow")["body"];
  EXPECT_EQ(slow["status"], "UNKNOWN_OUTCOME");
  EXPECT_EQ(slow["output"], "");
  EXPECT_EQ(slow["output_truncated"], false);
  EXPECT_EQ(slow["note"], "no answer within 0.5 s; the tool may have acted. Not retried.");
  // A single row for the tool shows that the call was not tried again. The tool may have acted
  // before the time ran out, so a repeat could act twice.
  EXPECT_EQ(query(data(), "SELECT COUNT(*) FROM mcp_calls WHERE tool = 'slow'"), "1");
  EXPECT_TRUE(mcp_containers().empty());
}

TEST_F(McpE2e, ADriftedToolIsRefusedWithoutARow) {
  Core core(data(), socket_);
  // The task-less refresh sees "v1"; the task's session, with its workspace, "v2".
  scripted(core, "drift", "drift", {"echo"});
  const std::string task = ready_task(core);
  // The approval holds for the definition seen at the refresh. The session lists the tools again
  // inside the task, finds echo different and refuses the call before it is recorded.
  json drifted = call(core, task, "drift", "echo");
  EXPECT_EQ(drifted["error"]["code"], "UNAUTHORIZED");
  EXPECT_EQ(drifted["error"]["message"], "drift/echo changed since it was approved; approve it again");
  EXPECT_EQ(query(data(), "SELECT COUNT(*) FROM mcp_calls"), "0");
  EXPECT_EQ(core.ok("mcp.list", nullptr)["servers"][0]["tools"][0]["state"], "changed");
  // The session stays; the next call is refused from the record alone.
  EXPECT_EQ(mcp_containers().size(), 1u);
  EXPECT_EQ(call(core, task, "drift", "echo")["error"]["message"],
            "drift/echo changed since it was approved; approve it again");
}

TEST_F(McpE2e, SessionsPerTaskCappedEndedWithTheirTaskSparedByCleanUp) {
  Core core(data(), socket_);
  scripted(core, "s1", "normal", {"echo"});
  // Eight more servers of the same definition share s1's tool rows.
  for (int i = 2; i <= 9; ++i) {
    // Registering the servers and copying s1's rows, approved digests included, makes their echo
    // callable without eight more refreshes and approvals.
    core.ok("mcp.add", {{"name", fmt::format("s{}", i)},
                        {"image", "tarn-test/mcp"},
                        {"command", {"python3", "/mcp.py", "normal"}}});
    sql(fmt::format(
        "INSERT INTO mcp_tools (server, name, description, input_schema, schema_digest, approved_digest, "
        "seen_at_ms) SELECT 's{}', name, description, input_schema, schema_digest, approved_digest, "
        "seen_at_ms FROM mcp_tools WHERE server = 's1'",
        i));
  }
  const std::string a = ready_task(core);
  const std::string b = ready_task(core);
  // Seven sessions for task a and one for task b make eight, the cap. Server s1 counts twice,
  // since a session belongs to a pair of task and server.
  for (int i = 1; i <= 7; ++i) ASSERT_EQ(call(core, a, fmt::format("s{}", i), "echo")["ok"], true) << i;
  ASSERT_EQ(call(core, b, "s1", "echo")["ok"], true);
  EXPECT_EQ(mcp_containers().size(), 8u);
  json ninth = call(core, a, "s8", "echo");
  EXPECT_EQ(ninth["error"]["code"], "LIMIT_EXCEEDED");
  EXPECT_EQ(ninth["error"]["message"], "too many MCP servers running");
  // At the cap a call to a session that already runs still works, because it needs no new
  // container.
  EXPECT_EQ(call(core, a, "s1", "echo")["body"]["status"], "SUCCEEDED");

  // The clean-up runs while both tasks are live, so all eight containers stay and b's session
  // still answers.
  core.ok("sandbox.cleanup", json::object());
  EXPECT_EQ(mcp_containers().size(), 8u);
  EXPECT_EQ(call(core, b, "s1", "echo")["body"]["status"], "SUCCEEDED");

  EXPECT_EQ(core.ok("task.cancel", {{"task_id", a}})["state"], "CANCELLED");
  // Ending task a takes its seven containers, 8 - 7 = 1, and leaves b's alone.
  EXPECT_EQ(mcp_containers().size(), 1u);
  EXPECT_EQ(call(core, b, "s1", "echo")["body"]["status"], "SUCCEEDED");
  json ended = call(core, a, "s1", "echo");
  EXPECT_EQ(ended["error"]["code"], "INVALID_TRANSITION");
  EXPECT_EQ(ended["error"]["message"], "the task has ended");
  // The refused call did not start a container for the ended task: the one left is still b's.
  EXPECT_EQ(mcp_containers().size(), 1u);
}

TEST_F(McpE2e, SilentAndHostileServersFailTheirRefreshAndLeaveNothing) {
  // A shorter handshake limit for the silent server; 1500 ms appears in the message as "1.5 s".
  Core core(data(), socket_, "", {{"TARN_TEST_MCP_HANDSHAKE_MS", "1500"}});
  core.ok("mcp.add",
          {{"name", "silent"}, {"image", "tarn-test/mcp"}, {"command", {"python3", "/mcp.py", "silent"}}});
  json silent = core.err("mcp.refresh", {{"name", "silent"}});
  EXPECT_EQ(silent["code"], "SANDBOX_UNAVAILABLE");
  EXPECT_EQ(silent["message"], "silent: no MCP handshake within 1.5 s");
  EXPECT_TRUE(mcp_containers().empty());

  // Each mode is also used as the server's name, so the expected message starts with it. The texts
  // are compared as prefixes, since the one for bad JSON goes on with details of the parse.
  struct Case {
    std::string mode, message;
  } cases[] = {
      {"pages", "pages: listing tools failed: the server sent more than 1000 pages of tools"},
      {"repeat", "repeat: listing tools failed: the server repeated the cursor \"again\""},
      {"flood", "flood: listing tools failed: the server sent a message over 8 MiB"},
      {"badjson", "badjson: listing tools failed: the server sent a message that is not JSON: "},
      {"strangers",
       "strangers: listing tools failed: the server answered a request that was never sent (id 999)"},
  };
  for (const auto& c : cases) {
    core.ok("mcp.add",
            {{"name", c.mode}, {"image", "tarn-test/mcp"}, {"command", {"python3", "/mcp.py", c.mode}}});
    json failed = core.err("mcp.refresh", {{"name", c.mode}});
    EXPECT_EQ(failed["code"], "SANDBOX_UNAVAILABLE") << c.mode;
    EXPECT_TRUE(failed["message"].get<std::string>().starts_with(c.message)) << failed.dump();
    EXPECT_TRUE(mcp_containers().empty()) << c.mode;
    // A listing that fails part of the way records nothing, not even tools from pages that had
    // already arrived.
    EXPECT_EQ(query(data(), fmt::format("SELECT COUNT(*) FROM mcp_tools WHERE server = '{}'", c.mode)), "0");
  }
  // Names with control characters are not recorded; the rest is.
  core.ok("mcp.add",
          {{"name", "control"}, {"image", "tarn-test/mcp"}, {"command", {"python3", "/mcp.py", "control"}}});
  json control = core.ok("mcp.refresh", {{"name", "control"}});
  ASSERT_EQ(control["tools"].size(), 1u) << control.dump();
  EXPECT_EQ(control["tools"][0]["name"], "ok");
  // An unregistered server fails before any container starts.
  EXPECT_EQ(core.err("mcp.refresh", {{"name", "ghost"}})["message"], "no MCP server named ghost");
}

TEST_F(McpE2e, KilledMidCallTheOutcomeIsUnknownAndNothingRuns) {
  std::string task;
  {
    // The inner block ends the killed core's object before a second core is started on the same
    // data folder.
    Core core(data(), socket_);
    scripted(core, "scripted", "normal", {"slow"});
    task = ready_task(core);
    ASSERT_NO_FATAL_FAILURE(start_slow_call(core, task));
    core.kill();
  }
  // The kill gave the core no chance to remove the container, so it is still there for the next
  // core to deal with.
  EXPECT_EQ(mcp_containers().size(), 1u);
  Core core(data(), socket_);
  // The new core has settled the row it found as RUNNING by the time it can be used; no request is
  // needed for that.
  EXPECT_EQ(query(data(), "SELECT status || '|' || note FROM mcp_calls"),
            "UNKNOWN_OUTCOME|the app stopped while the tool ran; it may have acted. Not retried.");
  // Here the clean-up does take the container, because no session of the new core holds it.
  core.ok("sandbox.cleanup", json::object());
  EXPECT_TRUE(mcp_containers().empty());
  EXPECT_EQ(query(data(), "SELECT COUNT(*) FROM mcp_calls"), "1");
}

TEST_F(McpE2e, DockerCutMidCallFailsItAndDropsTheSession) {
  // The core reaches Docker through this relay, so its connection can be cut while the daemon
  // keeps running and the fixture's direct connection keeps working.
  tarn_test::SocketRelay relay((tmp_.path() / "relay.sock").string(), socket_);
  Core core(data(), relay.path());
  scripted(core, "scripted", "normal", {"slow", "echo"});
  const std::string task = ready_task(core);
  ASSERT_NO_FATAL_FAILURE(start_slow_call(core, task));
  relay.set_mode(tarn_test::SocketRelay::Mode::Down);
  std::optional<json> answer;
  // Other messages may come before the answer, so they are skipped until the id matches. The 60 s
  // limit applies to each read, not to the whole wait.
  while (!answer) {
    auto m = core.client().read(60s);
    ASSERT_TRUE(m) << "no answer";
    if ((*m)["request_id"] == "slow-1") answer = *m;
  }
  ASSERT_EQ((*answer)["ok"], true) << answer->dump();
  // A lost connection counts as a broken protocol and gives FAILED, unlike a missed time limit or
  // a killed core, which give UNKNOWN_OUTCOME.
  EXPECT_EQ((*answer)["body"]["status"], "FAILED");
  EXPECT_TRUE((*answer)["body"]["note"].get<std::string>().starts_with("the server broke the protocol: "))
      << answer->dump();
  // The relay has to pass traffic again before the next call, which needs the daemon to start a
  // new container.
  relay.set_mode(tarn_test::SocketRelay::Mode::Pass);
  // The session went: the next call starts afresh.
  EXPECT_EQ(call(core, task, "scripted", "echo", {{"message", "back"}})["body"]["output"], "Echo: back");
}

}  // namespace
}  // namespace mcp_test
