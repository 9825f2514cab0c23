// The parts of the command tools that need no sandbox: the time-out and
// status-line rules, the process tools' arguments and summaries, which paths
// a command's capture takes as generated (with git itself as the judge of
// ignore rules), the live-mode capture, and the process tools' flush and
// capture around a process service that is handed in.

#include "tarn-engine/src/agent/tools/command_runs.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <set>

#include "domain/api/operations.hpp"
#include "tarn-engine/src/agent/approvals/gate.hpp"
#include "tarn-engine/src/agent/lifecycle/runs.hpp"
#include "tarn-engine/src/agent/tools/call.hpp"
#include "tarn-engine/src/agent/tools/command_tools.hpp"
#include "tarn-engine/src/agent/tools/execute.hpp"
#include "tarn-engine/src/agent/turns/checkpoints.hpp"
#include "tarn-engine/src/permissions/permissions.hpp"
#include "tarn-engine/src/tasks/tasks.hpp"
#include "tarn-engine/src/workspace/registry.hpp"
#include "tarn-engine/src/workspace/workspace.hpp"
#include "tests/support/engine_fixture.hpp"
#include "tests/support/tool_call.hpp"

namespace command_runs_test {
namespace {

namespace fs = std::filesystem;
namespace agent = tarn_engine::agent;
using tarn_domain::api::OperationInfo;
using tarn_engine::Result;
using tarn_engine::processes::Report;
using TaskTree = tarn_engine::agent::tree::TaskTree;

// An absent time-out becomes 120 s, while a given one is held to 1 to 600 s before it counts as
// milliseconds: 0 gives 1,000 and 3600 gives 600,000.
TEST(CommandRuns, TimeOutInMilliseconds) {
  struct Case {
    std::optional<std::uint32_t> seconds;
    std::uint32_t ms;
  };
  // UINT32_MAX is the overflow row: its product with 1000 does not fit in 32 bits, so the limit
  // has to apply before a 32-bit multiplication.
  for (const Case& c : {Case{std::nullopt, 120'000}, Case{0, 1'000}, Case{1, 1'000}, Case{600, 600'000},
                        Case{601, 600'000}, Case{3600, 600'000}, Case{UINT32_MAX, 600'000}})
    EXPECT_EQ(agent::tool_timeout_ms(c.seconds), c.ms) << (c.seconds ? *c.seconds : -1);
}

// A time-out outranks an out-of-memory kill, and both outrank the exit code. A timed-out command
// that reports code 0 must therefore not read as a success.
TEST(CommandRuns, StatusLinePrecedence) {
  struct Case {
    bool timed_out, oom;
    std::optional<std::int64_t> code;
    std::string line;
  };
  // The 137 rows show that a code is not printed once a stronger cause is known. A missing code
  // has its own wording, so it cannot be mistaken for exit code 0.
  const std::vector<Case> cases = {
      {true, true, 137, "timed out"},
      {true, false, 0, "timed out"},
      {true, false, std::nullopt, "timed out"},
      {false, true, 137, "was killed (out of memory)"},
      {false, true, std::nullopt, "was killed (out of memory)"},
      {false, false, 0, "exit code 0"},
      {false, false, -1, "exit code -1"},
      {false, false, 255, "exit code 255"},
      {false, false, std::nullopt, "exit code unknown"},
  };
  for (const auto& c : cases) {
    OperationInfo info;
    info.timed_out = c.timed_out;
    info.oom_killed = c.oom;
    info.exit_code = c.code;
    EXPECT_EQ(agent::status_line(info), c.line);
  }
}

// Two rules meet here. A whole number above the maximum is lowered to it (wait 60, yield 30), but
// a value of the wrong kind is dropped for the default (wait 5, yield 10). So 120 becomes 60,
// while -1 becomes 5 and not 0.
TEST(ProcessTools, WaitAndYieldSeconds) {
  struct Case {
    std::string arguments;
    std::uint32_t wait, yield;
  };
  // Zero is a real value and does not select the default. 1e3 is a whole number in value but JSON
  // parsing yields a floating-point one, and the twenty-digit number is too large for a 64-bit
  // integer, so both fall back.
  const std::vector<Case> cases = {
      {R"({"wait_seconds": 120, "yield_seconds": 100})", 60, 30},
      {R"({"wait_seconds": 2.5, "yield_seconds": 2.5})", 5, 10},
      {R"({"wait_seconds": "10", "yield_seconds": "10"})", 5, 10},
      {R"({"wait_seconds": -1, "yield_seconds": -1})", 5, 10},
      {R"({"wait_seconds": 0, "yield_seconds": 0})", 0, 0},
      {R"({"wait_seconds": 60, "yield_seconds": 30})", 60, 30},
      {R"({"wait_seconds": null})", 5, 10},
      {R"({})", 5, 10},
      {R"({"wait_seconds": 1e3})", 5, 10},
      {R"({"wait_seconds": 99999999999999999999})", 5, 10},
      {"not json", 5, 10},
  };
  for (const auto& c : cases) {
    auto a = agent::process_args(c.arguments);
    EXPECT_EQ(a.wait_seconds, c.wait) << c.arguments;
    EXPECT_EQ(a.yield_seconds, c.yield) << c.arguments;
  }
}

TEST(ProcessTools, ArgumentsAndSummaries) {
  auto a = agent::process_args(R"({"id": "p3", "command": "npm run dev"})");
  EXPECT_EQ(a.id, "p3");
  EXPECT_EQ(a.command, "npm run dev");
  EXPECT_EQ(agent::process_summary("start_process", a), "$ npm run dev (background)");
  EXPECT_EQ(agent::process_summary("read_process", a), "read p3");
  EXPECT_EQ(agent::process_summary("stop_process", a), "stop p3");
  // Broken JSON, JSON that is no object, and fields of the wrong type all leave the strings empty.
  // Nothing is converted, so the id 7 does not become "7", and parsing reports no error of its
  // own.
  for (const char* text : {"[1, 2]", "\"p1\"", "{\"id\": 7, \"command\": [\"ls\"]}", "{"}) {
    auto b = agent::process_args(text);
    EXPECT_EQ(b.id, "") << text;
    EXPECT_EQ(b.command, "") << text;
  }
  // The raw-string pieces join into one JSON object whose command is 400 characters long, enough
  // for the summary to be shortened and to say how many bytes it leaves out.
  auto long_one = agent::process_args(R"({"command": ")" + std::string(400, 'x') + R"("})");
  const std::string summary = agent::process_summary("start_process", long_one);
  EXPECT_TRUE(summary.starts_with("$ xxx")) << summary;
  EXPECT_NE(summary.find("more bytes not shown]"), std::string::npos) << summary;
  // Only the first line of an answer becomes its summary, and the carriage return before the line
  // feed is dropped with it.
  EXPECT_EQ(agent::result_summary("p1 ended with exit code 0.\r\nOutput:\nx"), "p1 ended with exit code 0.");
  EXPECT_EQ(agent::result_summary(""), "");
}

// ---- absorb_generated

TaskTree tree_of(std::initializer_list<std::pair<const char*, const char*>> files) {
  TaskTree t;
  for (auto [p, c] : files) t.put(p, c, 0644);
  return t;
}

// The trees play different parts: base is what changes are measured against, before and after
// surround one command, and generated remembers paths from one command to the next. The call
// updates base and generated.
TEST(AbsorbGenerated, WhatACommandGeneratedStaysOutOfTheChanges) {
  // dist/tracked.js matches the dist/ rule but is already in the base. As with git, an ignore rule
  // does not hide a file that is tracked, so its rewrite below must stay visible as a change.
  TaskTree base = tree_of({{".gitignore", "dist/\n*.log\n"}, {"src/a.js", "a"}, {"dist/tracked.js", "t"}});
  std::set<std::string, std::less<>> generated;
  TaskTree before = base;
  before.put("src/b.js", "model", 0644);  // the model's own change

  // A build: a new file in an ignored folder, a new ignored log, a tracked
  // file in the ignored folder rewritten, a new plain file, a tracked edit.
  TaskTree after = before;
  after.put("dist/app.js", "built", 0755);
  after.put("run.log", "log", 0644);
  after.put("dist/tracked.js", "rebuilt", 0644);
  after.put("notes.txt", "new", 0644);
  after.put("src/a.js", "edited", 0644);
  auto absorbed = agent::absorb_generated(base, generated, before, after);
  EXPECT_EQ(absorbed, (std::vector<std::string>{"dist/app.js", "run.log"}));
  EXPECT_EQ(generated, (std::set<std::string, std::less<>>{"dist/app.js", "run.log"}));
  // Absorbing copies the file into the base, contents and mode alike. A later comparison with the
  // base then finds no difference for it, which is how it stays out of the changes.
  EXPECT_EQ(*base.get("dist/app.js"), "built");
  EXPECT_EQ(*base.mode("dist/app.js"), 0755u);
  // src/b.js was written before the command ran and is still listed, so absorbing a command's
  // output does not swallow the model's earlier edits.
  EXPECT_EQ(after.changed_paths(base),
            (std::vector<std::string>{"dist/tracked.js", "notes.txt", "src/a.js", "src/b.js"}));

  // A second command edits and removes generated files: absorbed again, even
  // though they are no longer new.
  TaskTree again = after;
  // By now both paths are in the base, so the test for new files would miss them. Their entries in
  // generated are what let an edit and a removal be absorbed.
  again.put("dist/app.js", "rebuilt", 0755);
  again.remove("run.log");
  auto second = agent::absorb_generated(base, generated, after, again);
  EXPECT_EQ(second, (std::vector<std::string>{"dist/app.js", "run.log"}));
  // The removal has to reach the base too; otherwise run.log would show up as a file deleted by
  // the task.
  EXPECT_FALSE(base.get("run.log"));
  EXPECT_EQ(again.changed_paths(base),
            (std::vector<std::string>{"dist/tracked.js", "notes.txt", "src/a.js", "src/b.js"}));

  // A generated path that the .gitignore no longer covers is still generated.
  TaskTree third = again;
  third.put(".gitignore", "", 0644);
  third.put("dist/app.js", "third", 0755);
  auto more = agent::absorb_generated(base, generated, again, third);
  // Emptying .gitignore is itself an edit of a tracked file, so it is not among the absorbed
  // paths.
  EXPECT_EQ(more, (std::vector<std::string>{"dist/app.js"}));
}

TEST(AbsorbGenerated, ANewFileInAFolderNoRuleCoversIsAChange) {
  TaskTree base = tree_of({{".gitignore", "dist/\n"}});
  std::set<std::string, std::less<>> generated;
  TaskTree after = base;
  after.put("src/new.js", "n", 0644);
  // "distant" begins with "dist", but the rule dist/ names a whole folder name, not a prefix, so
  // this file stays a change.
  after.put("distant/x.js", "n", 0644);
  EXPECT_TRUE(agent::absorb_generated(base, generated, base, after).empty());
  EXPECT_TRUE(generated.empty());
}

// Output and exit status of a shell command.
std::pair<std::string, int> shell(const std::string& command) {
  std::string out;
  // popen's "r" mode passes on standard output only; a caller that wants the error text as well
  // adds 2>&1 to the command.
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return {"", -1};
  char buf[4096];
  // The output is read to its end before pclose. Closing the pipe early could end a command that
  // is still writing and so change the status it reports.
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose waits for the command and returns a wait status, not the exit code, so it has to be
  // unpacked. A command ended by a signal gives -1, which no real exit code (0 to 255) can equal.
  const int status = ::pclose(p);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(AbsorbGenerated, IgnoreDecisionsEqualGit) {
  tarn_test::TempDir tmp("tarn-absorb-git");
  const fs::path repo = tmp.path();
  // check-ignore works only inside a repository, so one is made first. Nothing is added to its
  // index, since by default git does not report tracked files as ignored.
  ASSERT_EQ(shell("git init -q '" + repo.string() + "' 2>&1").second, 0);
  const std::vector<std::pair<std::string, std::string>> rules = {
      {".gitignore",
       "# build "
       "output\nbuild/\n*.log\n!keep.log\n/root-only.txt\ndocs/*.tmp\n**/cache/\nout?.bin\n[ab].gen\n"},
      {"pkg/.gitignore", "gen/\n*.o\n!important.o\n/local.txt\n"},
      {"pkg/sub/.gitignore", "!*.log\n"},
  };
  // Most rules have a near miss beside their match: out1.bin and out12.bin for the
  // single-character ?, a.gen and c.gen for [ab], build/ and buildx/ for whole folder names.
  const std::vector<std::string> paths = {
      "build/app.js",  "src/build/app.js",  "a.log",          "keep.log",
      "src/keep.log",  "x/y/z.log",         "root-only.txt",  "src/root-only.txt",
      "docs/a.tmp",    "docs/sub/a.tmp",    "src/docs/a.tmp", "deep/er/cache/c.txt",
      "cache/c.txt",   "out1.bin",          "out12.bin",      "a.gen",
      "c.gen",         "pkg/gen/x.c",       "pkg/x.o",        "pkg/important.o",
      "pkg/local.txt", "pkg/sub/local.txt", "pkg/sub/b.log",  "pkg/sub/gen/y",
      "other/x.o",     "src/main.c",        "buildx/app.js",  "pkg/sub/deeper/c.log",
  };
  // The same rules and files are set up twice, in a tree for absorb_generated and on disk for git,
  // so a difference in the answers can only come from how the rules are read.
  TaskTree base;
  for (const auto& [path, text] : rules) {
    base.put(path, text, 0644);
    tarn_test::write_file(repo / path, text);
  }
  TaskTree after = base;
  for (const auto& path : paths) {
    after.put(path, "generated", 0644);
    tarn_test::write_file(repo / path, "generated");
  }
  std::set<std::string, std::less<>> generated;
  // The call writes what it absorbs into its first argument, so it gets a copy and base stays
  // usable as the state before the command.
  TaskTree baseline = base;
  auto absorbed = agent::absorb_generated(baseline, generated, base, after);
  const std::set<std::string> ours(absorbed.begin(), absorbed.end());
  for (const auto& path : paths) {
    const int code = shell("git -C '" + repo.string() + "' check-ignore -q '" + path + "'").second;
    // git answers 0 for ignored and 1 for not ignored; other codes, such as 128, mean that it
    // failed. Without this check a failure would pass as "not ignored".
    ASSERT_TRUE(code == 0 || code == 1) << path;
    EXPECT_EQ(ours.contains(path), code == 0)
        << path << (code == 0 ? " is ignored by git" : " is not ignored by git");
  }
}

// ---- captures after a command, and the process tools, on a task's copy
// folder (no sandbox runtime needed to move files in and out of it)

class CaptureTest : public tarn_test::EngineTest {
 protected:
  // After set-up the base, the in-memory tree and the copy folder hold the same two files and
  // nothing is waiting to be flushed, so each difference a test sees was made by that test.
  void SetUp() override {
    EngineTest::SetUp();
    fs::create_directories(project());
    tarn_test::write_file(project() / "keep.txt", "keep\n");
    tarn_test::write_file(project() / ".gitignore", "gen/\n");
    auto info = run(engine_->workspaces().open_workspace(project().string()));
    ASSERT_TRUE(info) << info.error().message;
    tarn_domain::api::TaskCreateRequest req{
        .workspace_id = info->workspace_id, .user_request = "x", .client_command_id = "c1"};
    auto task = run(engine_->tasks().create_task_with_image(req, nlohmann::json::object(), "tarn-node"));
    ASSERT_TRUE(task) << task.error().message;
    ctx_.task_id = task->task_id;
    // The volume names a plain folder on the host, which lets flushes and captures move files
    // without a container.
    work_.volume = "macos:" + copy().string();
    work_.image = "tarn-node";
    work_.base = tree_of({{"keep.txt", "keep\n"}, {".gitignore", "gen/\n"}});
    work_.tree = work_.base;
    // The folder must start with the base's files, since a capture reads the folder and would take
    // a missing one as removed.
    for (const auto& [path, file] : work_.base.files()) tarn_test::write_file(copy() / path, file.contents);
  }
  fs::path project() const { return tmp_ / "project"; }
  fs::path copy() const { return tmp_ / "copy"; }
  std::vector<std::string> strings(const std::string& query) {
    auto select = [](tarn_engine::storage::Connection& c, auto& query) {
      return c.query_column<std::string>(query);
    };
    // value() throws if the query failed, so a mistake in the SQL ends the test and does not pass
    // as an empty list.
    return run(engine_->storage().read(select, query)).value();
  }

  // A process service whose processes write into the task's folder.
  agent::ProcessCalls fake_processes() {
    agent::ProcessCalls calls;
    calls.start = [this](tarn_engine::Engine&, std::string, std::string command,
                         std::optional<tarn_engine::permissions::SandboxPolicy> policy,
                         std::uint32_t) -> boost::asio::awaitable<Result<Report>> {
      // Both lists grow together, so the same index in starts_ and policies_ belongs to the same
      // start.
      starts_.push_back(command);
      policies_.push_back(std::move(policy));
      co_return Report{"Started p1 in the background: " + command + "\nStill running.", false};
    };
    calls.read = [this](tarn_engine::Engine&, std::string, std::string id,
                        std::uint32_t) -> boost::asio::awaitable<Result<Report>> {
      // The wording equals the engine's own answer for an unknown id;
      // UnknownIdsAreAnsweredNotFailed holds the two together.
      if (id != "p1")
        co_return std::unexpected(tarn_engine::error::EngineError::invalid(
            "no background process " + id + "; start_process returns the ids"));
      // A read of p1 writes both files even while the process still counts as running, so the
      // folder can be ahead of the tree. gen/server.log falls under the gen/ rule; made.txt falls
      // under none.
      tarn_test::write_file(copy() / "gen/server.log", "listening\n");
      tarn_test::write_file(copy() / "made.txt", "by the process\n");
      co_return Report{ended_ ? "p1 ended with exit code 0.\nOutput:\nlistening\n"
                              : "p1 is still running.\n(no new output)",
                       ended_};
    };
    // Unlike read, this accepts whatever id it is given, so it cannot serve to test unknown ids.
    calls.stop = [](tarn_engine::Engine&, std::string,
                    std::string id) -> boost::asio::awaitable<Result<std::string>> {
      co_return "Stopped " + id + ".\np1 ended.";
    };
    return calls;
  }
  Result<agent::CommandAnswer> tool(std::string_view name, std::string arguments) {
    // The fake calls are coroutine lambdas, which reach their captured this through the lambda
    // object. The temporary holding them lives until this whole expression ends, and run() has its
    // result by then.
    return run(
        agent::process_tool(*engine_, ctx_, work_, name, agent::process_args(arguments), fake_processes()));
  }

  agent::RunCtx ctx_;
  agent::Work work_;
  std::vector<std::string> starts_;
  std::vector<std::optional<tarn_engine::permissions::SandboxPolicy>> policies_;
  // Tests set this to make the next read report the end of the process, the point at which the
  // folder is captured into the tree.
  bool ended_ = false;
};

TEST_F(CaptureTest, AnEndedProcessKeepsTheModelsEditsBesideItsFiles) {
  auto started = tool("start_process", R"({"command": "npm run dev", "yield_seconds": 0})");
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_TRUE(started->ok);
  EXPECT_EQ(starts_, std::vector<std::string>{"npm run dev"});

  // The model writes while the process runs; nothing flushes it yet.
  ASSERT_TRUE(work_.tree.write("src/model.txt", "the model's\n"));
  // Writing to the tree changes memory only; marking the path dirty is what queues it for the next
  // flush to the folder.
  work_.mark_dirty("src/model.txt");
  // This path is the conflict under test: the fake process writes its own made.txt to the folder
  // on the next read.
  ASSERT_TRUE(work_.tree.write("made.txt", "the model's version\n"));
  work_.mark_dirty("made.txt");

  // Still running: the tree is left alone.
  auto running = tool("read_process", R"({"id": "p1"})");
  ASSERT_TRUE(running) << running.error().message;
  EXPECT_EQ(running->text, "p1 is still running.\n(no new output)");
  EXPECT_FALSE(work_.tree.get("gen/server.log"));
  EXPECT_EQ(*work_.tree.get("made.txt"), "the model's version\n");

  ended_ = true;
  // This read puts the process's made.txt on disk again, yet the tree must end with the model's
  // text: edits still waiting to be flushed win over the process's version, while gen/server.log
  // comes in beside them.
  auto ended = tool("read_process", R"({"id": "p1", "wait_seconds": 1})");
  ASSERT_TRUE(ended) << ended.error().message;
  EXPECT_TRUE(ended->ok);
  EXPECT_EQ(*work_.tree.get("src/model.txt"), "the model's\n");
  EXPECT_EQ(*work_.tree.get("made.txt"), "the model's version\n");
  EXPECT_EQ(*work_.tree.get("gen/server.log"), "listening\n");
  EXPECT_TRUE(work_.dirty.empty());
  // The process's ignored output is generated, not a change.
  EXPECT_EQ(work_.tree.changed_paths(work_.base), (std::vector<std::string>{"made.txt", "src/model.txt"}));
  EXPECT_TRUE(work_.generated.contains("gen/server.log"));
}

TEST_F(CaptureTest, StartFlushesEvenWhenTheStartFails) {
  ASSERT_TRUE(work_.tree.write("a.txt", "flushed\n"));
  work_.mark_dirty("a.txt");
  // A command of blanks is turned down like an empty one. The outer result still succeeds, because
  // the refusal is an answer for the model to read, with ok set to false.
  auto r = run(agent::process_tool(*engine_, ctx_, work_, "start_process",
                                   agent::process_args(R"({"command": "   "})"), agent::engine_processes()));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(r->ok);
  EXPECT_EQ(r->text, "command must be 1..=65536 bytes");
  EXPECT_EQ(tarn_test::read_file(copy() / "a.txt"), "flushed\n");
  EXPECT_TRUE(work_.dirty.empty());
  // The files a process starts from are the task's checkpoint.
  EXPECT_EQ(strings("SELECT json_extract(value, '$.path') FROM agent_checkpoints, json_each(changes)"),
            std::vector<std::string>{"a.txt"});

  auto other =
      run(agent::process_tool(*engine_, ctx_, work_, "start_process",
                              agent::process_args(R"({"command": "sleep 100"})"), agent::engine_processes()));
  ASSERT_TRUE(other) << other.error().message;
  EXPECT_FALSE(other->ok);
}

TEST_F(CaptureTest, UnknownIdsAreAnsweredNotFailed) {
  // Running the same check on the engine's calls and on the fake keeps the fake's error text from
  // drifting away from the real one.
  for (bool fake : {false, true}) {
    const auto processes = fake ? fake_processes() : agent::engine_processes();
    auto read = run(agent::process_tool(*engine_, ctx_, work_, "read_process",
                                        agent::process_args(R"({"id": "p9"})"), processes));
    ASSERT_TRUE(read) << read.error().message;
    // The service returns an error, but the tool turns its message into the answer's text; an
    // error in the outer result is left for failures of the tool itself.
    EXPECT_EQ(read->text, "no background process p9; start_process returns the ids");
    EXPECT_FALSE(read->ok);
  }
  auto stop = run(agent::process_tool(*engine_, ctx_, work_, "stop_process",
                                      agent::process_args("{\"id\": \"p9\"}"), agent::engine_processes()));
  ASSERT_TRUE(stop) << stop.error().message;
  EXPECT_EQ(stop->text, "no background process p9");
  EXPECT_FALSE(stop->ok);
}

// A background process is never escalated: it gets the chat's starting
// access (the saved hosts, read-only in a read-only chat) and asks nothing;
// a chat without stored permissions starts it as before.
TEST_F(CaptureTest, AChatWithPermissionsStartsProcessesWithItsOwnAccess) {
  namespace api = tarn_domain::api;
  using tarn_engine::permissions::EgressNetwork;
  using tarn_engine::permissions::SandboxPolicy;
  ctx_.thread_id = "th1";
  // The chat has an id but no stored permissions yet, so this start must pass no policy at all. It
  // becomes policies_[0], the other case to the start further down.
  ASSERT_TRUE(tool("start_process", R"({"command": "plain"})"));
  api::RunPermissions read_only{.approval_policy = api::ApprovalPolicy::never,
                                .sandbox = api::SandboxLevel::read_only,
                                .reviewer = api::ApprovalsReviewer::user,
                                .network = false};
  ASSERT_TRUE(run(engine_->permissions().set_thread_permissions("th1", read_only)));
  ASSERT_TRUE(run(engine_->permissions().add_rule("th1", api::PermissionRuleKind::host, {"saved.example"})));
  ASSERT_TRUE(work_.tree.write("a.txt", "x"));
  work_.mark_dirty("a.txt");
  auto r = tool("start_process", R"({"command": "npm run dev"})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->ok);
  EXPECT_TRUE(work_.dirty.empty());  // flushed first, as any start
  ASSERT_EQ(policies_.size(), 2u);
  EXPECT_EQ(policies_[0], std::nullopt);
  // The chat's network switch is off, but the saved host still gets through: the policy lists
  // saved.example alone, with the registries closed and the files read-only.
  EXPECT_EQ(policies_[1],
            (SandboxPolicy{.network = EgressNetwork{.hosts = {"saved.example"}, .registries = false},
                           .read_only = true}));

  // An escalated command in a chat that asks nothing is not run at all.
  tarn_engine::agent::tools::RunArgs escalated{.command = "touch x",
                                               .timeout_seconds = std::nullopt,
                                               .sandbox_permissions = "require_escalated",
                                               .justification = std::nullopt,
                                               .prefix_rule = std::nullopt};
  // Asking for escalation needs an approval, and the policy here is never to ask, so the call is
  // answered with the fixed refusal text.
  auto cmd = run(agent::run_command(*engine_, ctx_, work_, "call_1", escalated));
  ASSERT_TRUE(cmd) << cmd.error().message;
  EXPECT_EQ(cmd->text, "Not run.\n" + std::string(tarn_engine::agent::approvals::REFUSED_NEVER));
  EXPECT_FALSE(cmd->ok);
  // No operation row exists, which shows that the command was refused before it was started.
  EXPECT_EQ(count("SELECT COUNT(*) FROM operations"), 0);
}

TEST_F(CaptureTest, AFailedCaptureKeepsTheTree) {
  ASSERT_TRUE(work_.tree.write("a.txt", "x"));
  const TaskTree before = work_.tree;
  // The volume's last path part is made a regular file, so reading it as a folder has to fail.
  work_.volume = "macos:" + (tmp_ / "missing" / "folder").string();
  fs::create_directories(tmp_ / "missing");
  tarn_test::write_file(tmp_ / "missing" / "folder", "a file, not a folder");
  auto r = run(agent::take_capture(*engine_, work_));
  ASSERT_FALSE(r);
  // A failed capture must not leave the tree empty or half replaced, as the model's edits live
  // there.
  EXPECT_EQ(work_.tree, before);
}

TEST_F(CaptureTest, LiveModeRecordsOnlyTheFilesNotGenerated) {
  auto ws = tarn_engine::workspace::Workspace::open("ws", "project", project());
  ASSERT_TRUE(ws) << ws.error().message;
  work_.live = *ws;
  // In live mode the volume is the project folder itself, not a copy, so the edits below go
  // straight to the user's files.
  work_.volume = "bind:" + project().string();
  // capture_tree only returns what it read. Storing it as both tree and base makes the next
  // capture show just what changed after this point.
  auto first = run(agent::capture_tree(*engine_, work_));
  ASSERT_TRUE(first) << first.error().message;
  work_.tree = *first;
  work_.base = *first;
  // A command edits a tracked file and writes build output.
  tarn_test::write_file(project() / "keep.txt", "edited\n");
  tarn_test::write_file(project() / "gen/bundle.js", "bundle");
  auto absorbed = run(agent::take_capture(*engine_, work_));
  ASSERT_TRUE(absorbed) << absorbed.error().message;
  EXPECT_EQ(*absorbed, std::vector<std::string>{"gen/bundle.js"});
  // touched maps a path to the contents it was left with. The absorbed gen/bundle.js is missing
  // from it, so build output is not recorded as an edit.
  ASSERT_EQ(work_.touched.size(), 1u);
  EXPECT_EQ(work_.touched.at("keep.txt"), std::optional<std::string>("edited\n"));
  // A removal is recorded as none.
  fs::remove(project() / "keep.txt");
  ASSERT_TRUE(run(agent::take_capture(*engine_, work_)));
  // The entry stays, with no contents. That differs from a missing entry, which means the path was
  // not touched and would make at() throw.
  EXPECT_EQ(work_.touched.at("keep.txt"), std::nullopt);
  EXPECT_EQ(work_.touched.size(), 1u);
}

TEST_F(CaptureTest, TheFrameShowsProcessCallsAndOffersThemOnlyWithCommands) {
  work_.sent_tools = {"start_process", "read_process", "stop_process"};
  work_.turns = 2;
  ASSERT_TRUE(work_.tree.write("a.txt", "x"));
  work_.mark_dirty("a.txt");
  const tarn_domain::api::AgentToolCallItem start{"c1", "start_process", R"({"command": "npm run dev"})"};
  // This goes through the full path of a tool call, so the events are recorded as well as the
  // answer. The failed start has still flushed a.txt.
  auto r = run(tarn_test::execute_call(*engine_, ctx_, work_, start));
  ASSERT_TRUE(r) << r.error().message;
  // No ready workspace on a copy here, and no Docker daemon to start it in.
  EXPECT_TRUE(r->text.starts_with("no Docker socket found")) << r->text;
  EXPECT_FALSE(r->ok);
  EXPECT_FALSE(r->ends_turn);
  EXPECT_TRUE(work_.dirty.empty());
  const tarn_domain::api::AgentToolCallItem read{"c2", "read_process", "not json"};
  auto unknown = run(tarn_test::execute_call(*engine_, ctx_, work_, read));
  ASSERT_TRUE(unknown) << unknown.error().message;
  // Arguments that do not parse leave the id empty, hence the blank before the semicolon; the call
  // is answered and not failed.
  EXPECT_EQ(unknown->text, "no background process ; start_process returns the ids");

  std::vector<nlohmann::json> events;
  for (const auto& p : strings("SELECT payload FROM events ORDER BY seq")) {
    auto e = nlohmann::json::parse(p);
    // The log also holds events of other types, so only calls and results are kept. Two calls give
    // four: start and its result, then read and its result.
    if (e["type"] == "agent_tool_call" || e["type"] == "agent_tool_result") events.push_back(e);
  }
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0]["summary"], "$ npm run dev (background)");
  EXPECT_EQ(events[0]["turn"], 2);
  EXPECT_TRUE(events[1]["summary"].get<std::string>().starts_with("no Docker socket found")) << events[1];
  EXPECT_EQ(events[1]["ok"], false);
  EXPECT_EQ(events[2]["summary"], "read ");
  EXPECT_EQ(events[3]["call_id"], "c2");

  // Without the commands switch the built-in path refuses the name and
  // nothing is flushed.
  ctx_.allow_exec = false;
  ASSERT_TRUE(work_.tree.write("b.txt", "y"));
  work_.mark_dirty("b.txt");
  const tarn_domain::api::AgentToolCallItem off{"c3", "start_process", R"({"command": "npm run dev"})"};
  auto refused = run(tarn_test::execute_call(*engine_, ctx_, work_, off));
  ASSERT_TRUE(refused) << refused.error().message;
  EXPECT_FALSE(refused->ok);
  EXPECT_TRUE(refused->text.starts_with("unknown tool")) << refused->text;
  // The refusal comes before the flush, so b.txt keeps waiting for a later one.
  EXPECT_TRUE(work_.dirty.contains("b.txt"));
}

}  // namespace
}  // namespace command_runs_test
