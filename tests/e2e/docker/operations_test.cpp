// "operation.run", "operation.get" and "operation.output" through the real
// tarn-core on the suite's Docker daemon: the planning refusals, repeats,
// outcomes and the cancel control, and the core killed (SIGKILL) at each step
// of an operation's life, after which the next start settles the row without
// creating a container.
#include "tests/e2e/docker/core_client.hpp"

namespace operations_test {
namespace {

using namespace tarn_e2e;

// Adds two helpers to the shared Docker fixture: a builder for "operation.run" bodies and a count
// of container creations taken from the daemon's own event log. The count does not rely on what
// the core reports about itself.
class OperationsE2e : public tarn_e2e::DockerE2e {
 protected:
  // Without an id each call gets a fresh client_command_id, so two calls with the same command are
  // two operations; a test that wants a repeat must send the same body again. An empty id also
  // turns into a fresh one, which is why the empty-id case builds its body by hand.
  static json run_body(const std::string& task, const std::string& command,
                       std::optional<std::uint32_t> timeout = {}, std::string id = "") {
    json b = {{"task_id", task},
              {"command", command},
              {"client_command_id", id.empty() ? tarn_engine::util::new_id("cc") : id}};
    // Left out altogether when not given, so the core's own default applies.
    if (timeout) b["timeout_ms"] = *timeout;
    return b;
  }
  // Takes milliseconds. A failed call to the daemon gives -1, so a check for 0 creations fails
  // instead of passing unnoticed.
  int containers_created_since(std::int64_t since) {
    // Only this engine's: other tests share the daemon.
    const std::string filters =
        R"({"type":["container"],"event":["create"],"label":["tarn.owner=)" + owner_id() + R"("]})";
    std::string encoded;
    // Encodes each byte, letters included, which a query string allows and which spares a list of
    // exceptions. The cast keeps a negative char from being formatted with a sign.
    for (char ch : filters) encoded += fmt::format("%{:02X}", static_cast<unsigned char>(ch));
    // The daemon wants seconds with a nanosecond fraction: 1700000000007 ms becomes
    // 1700000000.007000000, and the {:03} keeps the leading zeros of the 7. The until bound is the
    // next whole second, so it takes in the newest events and also ends the stream, which would
    // otherwise stay open.
    auto r = run(direct_->api().call(
        "GET", fmt::format("/events?since={}.{:03}000000&until={}&filters={}", since / 1000, since % 1000,
                           tarn_engine::util::now_ms() / 1000 + 1, encoded)));
    if (!r) return -1;
    int n = 0;
    // The body is a run of JSON objects, not one document, so creations are counted as text.
    // Stepping one past each match keeps find from returning the same one again.
    for (std::size_t at = 0; (at = r->body.find("\"Action\":\"create\"", at)) != std::string::npos; ++at) ++n;
    return n;
  }
};

// Each state-based refusal has a task of its own, changed in one respect behind the core's back,
// so that the expected answer can have one cause only.
TEST_F(OperationsE2e, PlanningRefusals) {
  Core core(data(), socket_);
  const std::string ready = ready_task(core);
  // Created but not passed through ready_task, so it is not in a state that allows operations.
  const std::string queued = core.ok("task.create", {{"workspace_id", workspace_id_},
                                                     {"user_request", "q"},
                                                     {"client_command_id", "cc-queued"}})["task_id"];
  const std::string cancel = ready_task(core);
  // Written straight into the database while the core runs; the refusal shows that the core looks
  // at the stored row when the request comes in.
  sql(fmt::format("UPDATE tasks SET cancel_requested = 1 WHERE id = '{}'", cancel));
  const std::string late = ready_task(core);
  sql(fmt::format("UPDATE tasks SET deadline_at_ms = {} WHERE id = '{}'", tarn_engine::util::now_ms() - 1000,
                  late));
  const std::string old_epoch = ready_task(core);
  // Moves the task on to another attempt while its sandbox workspace stays that of the earlier
  // one.
  sql(fmt::format("UPDATE tasks SET attempt_epoch = 2 WHERE id = '{}'", old_epoch));
  const std::string lost = ready_task(core);
  // The database still names this volume, so only a look at the daemon can show that it is gone.
  // The removal must succeed, or the last case would simply run its command.
  ASSERT_TRUE(run(direct_->remove_volume(volume_of(lost))));

  struct Case {
    std::string what;
    json body;
    std::string code, message;
  };
  // The sizes sit one past the limits: 129 bytes of id against 128, and 65,536 spaces plus "x"
  // against 65,536. The blank command has bytes but nothing besides whitespace, and gets the same
  // message as one that is too long.
  const std::vector<Case> cases = {
      {"empty id", json{{"task_id", ready}, {"command", "true"}, {"client_command_id", ""}},
       "INVALID_REQUEST", "client_command_id must be 1..=128 bytes"},
      {"long id", run_body(ready, "true", {}, std::string(129, 'i')), "INVALID_REQUEST",
       "client_command_id must be 1..=128 bytes"},
      {"blank command", run_body(ready, " \n\t "), "INVALID_REQUEST", "command must be 1..=65536 bytes"},
      {"65,537 bytes", run_body(ready, std::string(65'536, ' ') + "x"), "INVALID_REQUEST",
       "command must be 1..=65536 bytes"},
      {"unknown task", run_body("task_none", "true"), "NOT_FOUND", "unknown task"},
      {"queued task", run_body(queued, "true"), "INVALID_TRANSITION",
       "operations run only while the task is running or validating"},
      {"cancel asked", run_body(cancel, "true"), "INVALID_TRANSITION",
       "operations run only while the task is running or validating"},
      {"deadline past", run_body(late, "true"), "DEADLINE_EXCEEDED", "the task's deadline has passed"},
      {"old epoch", run_body(old_epoch, "true"), "RESOURCE_LOST",
       "no sandbox workspace for the current attempt"},
      {"lost volume", run_body(lost, "true"), "RESOURCE_LOST",
       "the sandbox workspace is gone (REL-04); recover the task"},
  };
  for (const auto& c : cases) {
    json e = core.err("operation.run", c.body);
    EXPECT_EQ(e["code"], c.code) << c.what << ": " << e.dump();
    EXPECT_EQ(e["message"], c.message) << c.what;
  }
  // A refusal comes before anything is stored. The length query further down relies on this too,
  // as it reads the table without a WHERE.
  EXPECT_EQ(query(data(), "SELECT COUNT(*) FROM operations"), "0");

  // 65,536 bytes is accepted and stored untrimmed.
  const std::string longest = " true" + std::string(65'531, ' ');
  // The space and the four letters make 5 bytes, and 65,531 more spaces bring the command to
  // exactly 65,536.
  json big = core.ok("operation.run", run_body(ready, longest));
  EXPECT_EQ(big["status"], "SUCCEEDED");
  EXPECT_EQ(query(data(), "SELECT length(command) FROM operations"), "65536");

  // The cloud backend: a volume workspace is refused; a project-folder one is
  // planned and settled as the cloud run fails (this core has no credential
  // store to read a Daytona key from).
  const std::string bound = ready_task(core);
  // Switched only after the task "bound" was made ready under Docker. From here on the setting
  // applies to the older task "ready" as well, which is what gets it refused.
  core.ok("preferences.update", {{"client_command_id", "prefs-1"}, {"patch", {{"sandbox", "daytona"}}}});
  json cloud = core.err("operation.run", run_body(ready, "true"));
  EXPECT_EQ(cloud["code"], "SANDBOX_UNAVAILABLE");
  EXPECT_EQ(
      cloud["message"],
      "Daytona runs work on the project folder itself; this task has a copy (switch the sandbox to Docker)");
  // The "bind:" form marks the workspace as the project folder itself. Without this change the run
  // would get the same refusal as the one before.
  sql(fmt::format("UPDATE sandbox_workspaces SET volume = 'bind:{}' WHERE task_id = '{}'",
                  (tmp_ / "ws").string(), bound));
  json failed = core.err("operation.run", run_body(bound, "true"));
  EXPECT_EQ(failed["message"], "reading the key: the credential store is not available") << failed.dump();
  // Unlike the refusals above, this run got past planning, so it leaves a row, settled with the
  // failure as its note.
  EXPECT_EQ(query(data(), fmt::format("SELECT status, note FROM operations WHERE task_id = '{}'", bound)),
            "RECONCILED|reading the key: the credential store is not available");
}

TEST_F(OperationsE2e, RunGetOutputEventsAndTheCancelControl) {
  Core core(data(), socket_);
  const std::string task = ready_task(core);
  // The shell's printf turns the two octal escapes into the two bytes of one UTF-8 letter, so the
  // output is 1 + 2 + 3 = 6 bytes for five characters. The exit code 3 makes the operation FAILED
  // although the command ran to its end.
  json body = run_body(task, "printf 'h\\303\\251llo'; exit 3", 30'000);
  json first = core.ok("operation.run", body);
  EXPECT_EQ(first["status"], "FAILED");
  EXPECT_EQ(first["exit_code"], 3);
  EXPECT_EQ(first["output_bytes"], "6");
  const std::string id = first["operation_id"];
  EXPECT_EQ(core.ok("operation.get", {{"operation_id", id}}), first);
  // A repeat answers the first record; another time-out is no conflict.
  body["timeout_ms"] = 5;
  // The body still carries the same client_command_id, so nothing runs again; the changed time-out
  // is ignored and the stored record comes back.
  EXPECT_EQ(core.ok("operation.run", body), first);
  body["command"] = "true";
  // The same id with another command is a conflict, as the stored answer would not belong to it.
  EXPECT_EQ(core.err("operation.run", body)["code"], "COMMAND_CONFLICT");

  // Two bytes from offset 0 would cut the second letter in half. The answer stops before it, so
  // the text is "h" and the next offset is 1, not 2.
  EXPECT_EQ(core.ok("operation.output", {{"operation_id", id}, {"offset", "0"}, {"limit", 2}}),
            (json{{"text", "h"}, {"next_offset", "1"}, {"eof", false}, {"total_bytes", "6"}}));
  // A leading plus sign is accepted in the offset, and a limit past the end gives the remaining
  // five bytes.
  EXPECT_EQ(core.ok("operation.output", {{"operation_id", id}, {"offset", "+1"}, {"limit", 100}})["text"],
            "\xC3\xA9llo");
  EXPECT_EQ(core.err("operation.output", {{"operation_id", id}, {"offset", "x"}, {"limit", 1}})["message"],
            "offset is not a number");
  // A number instead of a string is refused while the body is decoded, before the offset is
  // parsed, hence a message unlike that for "x".
  EXPECT_EQ(core.err("operation.output", {{"operation_id", id}, {"offset", 0}, {"limit", 1}})["message"],
            "invalid operation.output body: invalid type: integer `0`, expected a string");
  EXPECT_EQ(core.err("operation.output", {{"operation_id", id}, {"offset", "0"}})["message"],
            "invalid operation.output body: missing field `limit`");
  EXPECT_EQ(core.err("operation.get", {{"operation_id", "op_never"}})["message"], "unknown operation");

  const auto finished = core.events("operation_finished");
  // Three runs were asked for, but the repeat and the conflict finish nothing, so there is one
  // event. This has to be checked before the cancelled command below adds to them.
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(
      finished[0],
      (json{{"type", "operation_finished"}, {"operation_id", id}, {"task_id", task}, {"status", "FAILED"}}));

  // The cancel control stops the running command within a poll.
  ASSERT_TRUE(core.client().send(tarn_test::request("slow", "operation.run", run_body(task, "sleep 60"))));
  // The request was sent without waiting for its answer, which would take the whole sleep. Up to
  // 12 s (600 times 20 ms) are allowed for the row to reach RUNNING; before that, neither the busy
  // refusal nor the cancel would test a running command.
  for (int i = 0; i < 600 && query(data(), "SELECT COUNT(*) FROM operations WHERE status = 'RUNNING'") != "1";
       ++i)
    std::this_thread::sleep_for(20ms);
  // The task's one slot is taken: another command is refused and leaves no row.
  json busy = core.err("operation.run", run_body(task, "echo again"));
  EXPECT_EQ(busy["code"], "BUSY");
  EXPECT_EQ(busy["retry_class"], "AFTER_BACKOFF");
  EXPECT_EQ(busy["message"], "another operation is running in this task");
  EXPECT_EQ(query(data(), "SELECT COUNT(*) FROM operations WHERE command = 'echo again'"), "0");
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(core.client().send(tarn_test::cancel("slow")));
  // Waits longer than the 15 s allowed below, so a slow cancel is reported as too slow and not as
  // a missing answer. Both bounds are well under the 60 s of the sleep, so an answer in time means
  // the command was stopped.
  auto answer = core.client().read(30s);
  ASSERT_TRUE(answer);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 15s);
  EXPECT_EQ((*answer)["error"]["code"], "CANCELLED") << answer->dump();
  // The client is told CANCELLED, while the row keeps FAILED with the cancelled flag set.
  EXPECT_EQ(query(data(), "SELECT status, cancelled FROM operations WHERE command = 'sleep 60'"), "FAILED|1");
}

// The core is killed at each step; the next start settles the row as the
// table of the start-up pass says and creates no container.
TEST_F(OperationsE2e, KilledAtEachStepAndSettledAtTheNextStart) {
  // Where the first core is halted and what it was running, followed by what the next core must
  // report for that operation.
  struct Point {
    std::string pause_at, command, status, note;
    bool cancelled;
  };
  // Before the command has started there is no result, so the first three end as RECONCILED. A
  // sleep still alive is stopped and counts as cancelled; a command that has already ended keeps
  // its real outcome and output.
  const std::vector<Point> points = {
      {"operation.planned", "echo hi", "RECONCILED", "never dispatched; not re-run", false},
      {"operation.dispatching", "echo hi", "RECONCILED", "never started; not re-run", false},
      {"operation.created", "echo hi", "RECONCILED", "never started; not re-run", false},
      {"operation.running", "sleep 60", "FAILED", "stopped during recovery", true},
      {"operation.exited", "echo hi", "SUCCEEDED", "result collected during recovery", false},
  };
  for (const auto& p : points) {
    SCOPED_TRACE(p.pause_at);
    std::string task;
    {
      // The inner scope destroys this core before the next one opens the same data directory.
      Core core(data(), socket_, p.pause_at);
      task = ready_task(core);
      ASSERT_TRUE(core.client().send(tarn_test::request("op", "operation.run", run_body(task, p.command))));
      core.kill_when_paused();
    }
    // The core died before it could answer, so the id comes from the database. Finding one also
    // shows that the row was written before the earliest pause point.
    const std::string id = query(data(), fmt::format("SELECT id FROM operations WHERE task_id = '{}'", task));
    ASSERT_FALSE(id.empty());
    if (p.pause_at == "operation.exited") {
      // The command has ended by itself before the core was stopped.
      for (int i = 0; i < 300; ++i) {
        auto seen = run(direct_->inspect("tarn-" + id));
        if (seen && !seen->running) break;
        std::this_thread::sleep_for(20ms);
      }
    }
    // Taken after the kill, so the creation made by the first core is not counted against the
    // second.
    const std::int64_t since = tarn_engine::util::now_ms();
    Core again(data(), socket_);
    json info = again.ok("operation.get", {{"operation_id", id}});
    EXPECT_EQ(info["status"], p.status) << info.dump();
    EXPECT_EQ(info["note"], p.note);
    EXPECT_EQ(info["cancelled"], p.cancelled);
    if (p.status == "SUCCEEDED") {
      EXPECT_EQ(again.ok("operation.output", {{"operation_id", id}, {"offset", "0"}, {"limit", 100}})["text"],
                "hi\n");
    }
    const auto summaries = again.events("operations_reconciled");
    ASSERT_FALSE(summaries.empty());
    // The latest summary holds this round's id alone: rows settled in earlier rounds of the loop
    // are not reported again.
    EXPECT_EQ(summaries.back()["reconciled"], json::array({id}));
    EXPECT_EQ(containers_created_since(since), 0);
    // Whatever container there was is gone.
    auto seen = run(direct_->inspect("tarn-" + id));
    // A missing container is a successful answer with exists set to false, so a failed call to the
    // daemon cannot pass for a removed container.
    ASSERT_TRUE(seen);
    EXPECT_FALSE(seen->exists);
  }
}

// The package caches the tools read from the environment are the task's: a
// volume that what one command put there keeps for the next, whatever its
// network, until the clean-up after the task ended.
TEST_F(OperationsE2e, ATasksCommandsShareItsPackageCache) {
  Core core(data(), socket_);
  const std::string task = ready_task(core);
  const std::string other = ready_task(core);
  // Writes a probe file in each of the three cache directories; the "|| exit 1" makes the
  // operation fail if any of them cannot be written.
  const std::string fill =
      "for d in \"$npm_config_cache\" \"$PIP_CACHE_DIR\" \"$CARGO_HOME\"; do mkdir -p \"$d/sub\" && echo "
      "kept > "
      "\"$d/probe\" || exit 1; done";
  json first = core.ok("operation.run", run_body(task, fill));
  EXPECT_EQ(first["status"], "SUCCEEDED") << first.dump();
  // The semicolon gives the operation the exit status of the last echo, so a missing probe shows
  // in the output compared below and not in the status.
  json second = core.ok("operation.run", run_body(task,
                                                  "cat \"$npm_config_cache/probe\" \"$PIP_CACHE_DIR/probe\" "
                                                  "\"$CARGO_HOME/probe\"; echo \"$CARGO_HOME\""));
  EXPECT_EQ(second["status"], "SUCCEEDED") << second.dump();
  EXPECT_EQ(core.ok("operation.output",
                    {{"operation_id", second["operation_id"]}, {"offset", "0"}, {"limit", 1000}})["text"],
            "kept\nkept\nkept\n/tarn-cache/cargo\n");
  const std::string cache = "tarn-cache-" + task;
  auto inspected = run(direct_->api().call("GET", "/volumes/" + cache));
  ASSERT_TRUE(inspected.has_value());
  const json seen = json::parse(inspected->body);
  EXPECT_EQ(seen["Labels"],
            (json{{"tarn.owner", owner_id()}, {"tarn.kind", "package-cache"}, {"tarn.task", task}}))
      << seen.dump();

  // Another task has a cache of its own.
  json elsewhere = core.ok("operation.run", run_body(other, "test ! -e \"$npm_config_cache/probe\""));
  // The command exits with 0 only if the probe is absent, so success here means the first task's
  // file is not visible.
  EXPECT_EQ(elsewhere["status"], "SUCCEEDED") << elsewhere.dump();

  // A live task keeps its cache through a clean-up; an ended one loses it.
  const auto exists = [&](const std::string& volume) {
    return run(direct_->api().call("GET", "/volumes/" + volume)).has_value();
  };
  core.ok("sandbox.cleanup", json::object());
  EXPECT_TRUE(exists(cache));
  // Cancelling ends the task but is not what removes the volume; the second clean-up does that.
  // The other task is never ended, so its cache must outlast both.
  core.ok("task.cancel", {{"task_id", task}});
  core.ok("sandbox.cleanup", json::object());
  EXPECT_FALSE(exists(cache));
  EXPECT_TRUE(exists("tarn-cache-" + other));
}

}  // namespace
}  // namespace operations_test
