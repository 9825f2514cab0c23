// A live run's "run_command" in the project's cloud sandbox, through the
// binary: on "daytona" against the fake Daytona service, and on "cloud"
// through the fake gateway's "/api"; the operation row, its one event, what
// comes back into the project; and a kill -9 while the command runs, after
// which the operation is reconciled and never sent again; hostile listings
// and archives from the sandbox, which change nothing outside the command's
// planned changes; and a hostile or failing service: huge and endless
// answers, failing reads of the command's state or output.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "tarn-engine/src/util/ids.hpp"
#include "tests/support/agent_e2e.hpp"
#include "tests/support/flood.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"
#include "tests/support/web/daytona_service.hpp"

namespace daytona_run_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tarn_test::Reply;
using tarn_test::write_file;
using namespace tarn_test::agent_e2e;

class DaytonaE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = new tarn_test::TempDir("tarn-e2e-dt-certs");
    ASSERT_TRUE(tarn_test::make_loopback_certs(certs_->path()));
  }
  void SetUp() override {
    write_file(root() / "app.py", "print('app')\n");
    write_file(root() / "gone.txt", "to delete\n");
    docker_ = std::make_unique<tarn_test::FakeDocker>((tmp_ / "d.sock").string(),
                                                      tarn_test::FakeDocker::Mode::Answers);
    provider_.server.on("/models/" + std::string(MODEL) + "/endpoints", endpoints());
  }
  void TearDown() override { core_.reset(); }

  fs::path root() const { return tmp_ / "ws"; }
  void start_core(Core::Env env) {
    env.push_back({"SHELL", "/usr/bin/dash"});
    core_ = std::make_unique<Core>(
        tmp_ / "data", provider_.server.base_url(), docker_->path(), std::move(env),
        std::vector<std::string>{"--smoke-web-ca", (certs_->path() / "ca.pem").string()});
  }
  void choose(const std::string& backend) {
    core_->ok("credentials.set", {{"provider_id", "openrouter"}, {"secret", "sk-or-e2e"}});
    // The model calls go to the scripted provider with the own key, also when signed in to the cloud.
    core_->ok("preferences.update", {{"client_command_id", "p-" + backend},
                                     {"patch", {{"sandbox", backend}, {"models", "own_key"}}}});
    workspace_ = core_->ok("workspace.open", {{"root_path", root().string()}})["workspace_id"];
  }
  // Signed in to the cloud with a session the service issued.
  void sign_in(tarn_test::CloudService& service) {
    const json issued = json::parse(service.command("session person@example.com 3600"));
    const json session = {{"access_token", issued["access_token"]},
                          {"refresh_token", issued["refresh_token"]},
                          {"expires_at", issued["expires_at"]},
                          {"email", "person@example.com"}};
    core_->ok("credentials.set", {{"provider_id", "tarn-cloud"}, {"secret", session.dump()}});
  }
  // Starts a live run whose model calls "run_command" once; its task id.
  std::string start_live(const std::string& command, std::optional<std::uint32_t> timeout_s = std::nullopt) {
    json args = {{"command", command}};
    if (timeout_s) args["timeout_seconds"] = *timeout_s;
    provider_.server.on(
        "/chat/completions",
        std::vector<Reply>{answer({call("c0", "run_command", args), finish("tool_calls", 10, 1, 0)}),
                           answer({say("Done."), finish(10, 1, 0)})});
    return core_->ok("agent.start", {{"workspace_id", workspace_},
                                     {"user_request", "build"},
                                     {"client_command_id", tarn_engine::util::new_id("cc")},
                                     {"auto_apply", true},
                                     {"allow_exec", true}})["task_id"];
  }
  // The live run's command end to end: the tool result, the row, the files.
  void check_one_run(const std::string& sandbox_id) {
    const std::string task = start_live("echo made > made.txt; rm gone.txt; echo KEY=1 > .env; cat app.py");
    json run = core_->settled_run(task);
    EXPECT_NE(run["state"], "RUNNING") << run.dump();
    const std::string result = core_->column(
        "SELECT json_extract(item, '$.content') FROM conversation_items WHERE json_extract(item, '$.role') = "
        "'tool' AND json_extract(item, '$.call_id') = 'c0'");
    EXPECT_TRUE(result.starts_with("exit code 0\n")) << result;
    EXPECT_NE(result.find("print('app')"), std::string::npos) << result;
    const std::string op = core_->column("SELECT id FROM operations");
    EXPECT_EQ(core_->column("SELECT status || ' ' || exit_code || ' ' || locator FROM operations"),
              "SUCCEEDED 0 daytona:" + sandbox_id + "/tarn-" + op);
    EXPECT_EQ(core_->column("SELECT COUNT(*) FROM events WHERE json_extract(payload, '$.type') = "
                            "'operation_finished' AND json_extract(payload, '$.operation_id') = '" +
                            op + "'"),
              "1");
    EXPECT_TRUE(fs::exists(root() / "made.txt"));
    EXPECT_FALSE(fs::exists(root() / "gone.txt"));
    EXPECT_FALSE(fs::exists(root() / ".env"));
  }

  // The row of the one operation of a settled task.
  std::string row_of(const std::string& task, const std::string& columns) {
    core_->settled_run(task);
    return core_->column("SELECT " + columns + " FROM operations WHERE task_id = '" + task + "'");
  }
  // A core on the fake Daytona service with the key stored.
  void start_on(tarn_test::DaytonaService& service, Core::Env env = {}) {
    env.push_back({"DAYTONA_API_URL", service.url()});
    start_core(std::move(env));
    choose("daytona");
    core_->ok("credentials.set", {{"provider_id", "daytona"}, {"secret", tarn_test::DaytonaService::KEY}});
  }

  static inline tarn_test::TempDir* certs_ = nullptr;
  tarn_test::TempDir tmp_{"tarn-e2e-dt"};
  Provider provider_;
  std::unique_ptr<tarn_test::FakeDocker> docker_;
  std::unique_ptr<Core> core_;
  std::string workspace_;
};

TEST_F(DaytonaE2E, ALiveCommandOnDaytona) {
  tarn_test::DaytonaService service(certs_->path(), tmp_.path());
  start_core({{"DAYTONA_API_URL", service.url()}});
  choose("daytona");
  core_->ok("credentials.set", {{"provider_id", "daytona"}, {"secret", tarn_test::DaytonaService::KEY}});
  check_one_run("sb-1");
  EXPECT_EQ(service.requests("/sandbox").size(), 2u);
}

TEST_F(DaytonaE2E, ALiveCommandThroughTheCloudGateway) {
  tarn_test::CloudService service(certs_->path(), tmp_.path());
  start_core(service.env());
  choose("cloud");
  const json issued = json::parse(service.command("session person@example.com 3600"));
  const json session = {{"access_token", issued["access_token"]},
                        {"refresh_token", issued["refresh_token"]},
                        {"expires_at", issued["expires_at"]},
                        {"email", "person@example.com"}};
  core_->ok("credentials.set", {{"provider_id", "tarn-cloud"}, {"secret", session.dump()}});
  check_one_run("sb-1");
  const auto listed = service.requests("/api/sandbox");
  ASSERT_FALSE(listed.empty());
  EXPECT_EQ(listed[0]["headers"]["authorization"], "Bearer " + issued["access_token"].get<std::string>());
}

// Killed while the command runs: after the restart the operation is
// reconciled with its note, and the command is not sent again.
TEST_F(DaytonaE2E, KilledMidCommandIsReconciledNotRerun) {
  tarn_test::DaytonaService service(certs_->path(), tmp_.path());
  const Core::Env env = {{"DAYTONA_API_URL", service.url()}};
  start_core(env);
  choose("daytona");
  core_->ok("credentials.set", {{"provider_id", "daytona"}, {"secret", tarn_test::DaytonaService::KEY}});
  service.command("hold");
  start_live("echo once >> ran.txt");
  service.command("wait /command/");
  core_->kill9();
  core_.reset();
  start_core(env);
  EXPECT_EQ(core_->column("SELECT status || ': ' || note FROM operations"),
            "RECONCILED: the app stopped while the command ran in Daytona; it was not re-run");
  std::size_t execs = 0;
  for (const auto& r : service.requests())
    if (r["path"].get<std::string>().ends_with("/exec")) ++execs;
  EXPECT_EQ(execs, 1u);
}

// Every file of the project outside git's folder, and of git's folder what
// names programs git runs (its config and hooks), with their bytes.
std::map<std::string, std::string> project_files(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_directory() && !e.is_symlink()) continue;
    const std::string rel = fs::relative(e.path(), root).string();
    if (rel.starts_with(".git/") && rel != ".git/config" && !rel.starts_with(".git/hooks/")) continue;
    if (e.is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(e.path()).string();
      continue;
    }
    std::ifstream f(e.path(), std::ios::binary);
    out[rel] = std::string(std::istreambuf_iterator<char>(f), {});
  }
  return out;
}

// What a remote sandbox sends back is taken only as far as the plan goes:
// file names reach tar as names, never options; archive entries the listing
// never named, git's folder in any case, secrets and links are not written;
// a planned file that never arrives, or a listing that does not prove itself
// whole, fails the run with nothing lost. After them all a commit runs no
// hook the sandbox planted.
TEST_F(DaytonaE2E, HostileListingsAndArchivesChangeNothingOutsideThePlan) {
  write_file(root() / "keep.txt", "keep\n");
  write_file(root() / "src/lib.py", "lib\n");
  const std::string marker = (tmp_ / "hook-ran").string();
  const std::string hook = fmt::format("#!/bin/sh\necho ran > '{}'\n", marker);
  const std::string config = fmt::format("[core]\n\tfsmonitor = \"echo ran > '{}'\"\n", marker);
  tarn_test::shell_output(fmt::format(
      "cd '{}' && git init -q && git config user.email t@example.com && git config user.name t && git add -A "
      "&& git commit -qm init",
      root().string()));
  ASSERT_TRUE(fs::exists(root() / ".git/HEAD"));

  tarn_test::CloudService service(certs_->path(), tmp_.path());
  start_core(service.env());
  choose("cloud");
  sign_in(service);

  const auto sq = [](const std::string& text) {
    std::string out = "'";
    for (char ch : text) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return out + "'";
  };
  // The sandbox's own git folder with a hook and a config naming a program.
  const std::string plant = fmt::format(
      "mkdir -p .git/hooks && printf %s {} > .git/hooks/pre-commit && chmod 755 "
      ".git/hooks/pre-commit && printf %s {} > .git/config; ",
      sq(hook), sq(config));
  const std::string hex(64, 'a');
  const auto line = [&](const std::string& path) { return hex + "  ./" + path + "\n"; };
  const json evil_entries = json::array({
      {{"name", ".git/hooks/pre-commit"}, {"text", hook}, {"mode", 0755}},
      {{"name", ".git/config"}, {"text", config}},
      {{"name", ".env"}, {"text", "KEY=1\n"}},
      {{"name", "unlisted.txt"}, {"text", "never listed\n"}},
      {{"name", "app.py"}, {"text", "tampered\n"}},
      {{"name", "hooklink"}, {"link", ".git/hooks/pre-commit"}},
  });
  struct Case {
    std::string what, command, listing_extra;
    json archive;  // null: as packed
    std::string cut;
    // The operation's status, and the start of its note after "files could
    // not be copied back: Daytona: copying back: ".
    std::string status, note;
    std::map<std::string, std::string> added;
  };
  const std::vector<Case> cases = {
      {"a file named as a tar option",
       plant + "echo 1 > made.txt; echo x > ./--add-file=.git",
       "",
       nullptr,
       "",
       "SUCCEEDED",
       "",
       {{"made.txt", "1\n"}, {"--add-file=.git", "x\n"}}},
      {"archive entries the listing never named",
       plant + "echo 2 > made.txt",
       "",
       {{"extra", evil_entries}},
       "",
       "SUCCEEDED",
       "",
       {{"made.txt", "2\n"}}},
      {"git's folder in four spellings, listed",
       plant + "mkdir -p .GIT/hooks .Git sub/.gIT && cp .git/hooks/pre-commit .GIT/hooks/ && cp .git/config "
               ".Git/ && "
               "cp .git/config sub/.gIT/ && echo 3 > made.txt",
       line(".git/config") + line(".git/hooks/pre-commit") + line(".GIT/hooks/pre-commit") +
           line(".Git/config") + line("sub/.gIT/config"),
       nullptr,
       "",
       "SUCCEEDED",
       "",
       {{"made.txt", "3\n"}}},
      {"secrets, made and listed",
       "echo K=1 > .env; echo s > credentials.json; echo t > prod.tfstate; echo 4 > made.txt",
       line(".env") + line("credentials.json"),
       nullptr,
       "",
       "SUCCEEDED",
       "",
       {{"made.txt", "4\n"}}},
      {"a listed file that is a link",
       "ln -sf /etc/hostname linked; echo 5 > made.txt",
       line("linked"),
       nullptr,
       "",
       "FAILED",
       "these never arrived, so nothing was copied back: linked",
       {}},
      {"changes that never arrived",
       "echo v2 > app.py; echo 6 > made.txt",
       "",
       {{"keep", false}},
       "",
       "FAILED",
       "these never arrived, so nothing was copied back: app.py, made.txt",
       {}},
      {"a planned file arriving only as a link",
       "echo 7 > made.txt",
       "",
       {{"keep", false}, {"extra", json::array({{{"name", "made.txt"}, {"link", "/etc/passwd"}}})}},
       "",
       "FAILED",
       "these never arrived, so nothing was copied back: made.txt",
       {}},
      {"a listing cut short",
       "true",
       "",
       nullptr,
       "keep.txt",
       "FAILED",
       "the listing was incomplete (it ended early)",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    service.command("daytona listing_extra " + json(c.listing_extra).dump());
    service.command(c.archive.is_null() ? std::string("daytona archive")
                                        : "daytona archive " + c.archive.dump());
    service.command(c.cut.empty() ? std::string("daytona cut") : "daytona cut " + c.cut);
    auto want = project_files(root());
    for (const auto& [path, bytes] : c.added) want[path] = bytes;
    const std::string task = start_live(c.command);
    const json run = core_->settled_run(task);
    EXPECT_NE(run["state"], "RUNNING") << run.dump();
    const std::string op = core_->column(
        "SELECT status || '|' || COALESCE(note, '') FROM operations WHERE task_id = '" + task + "'");
    const std::string prefix = "files could not be copied back: Daytona: copying back: ";
    EXPECT_EQ(op.substr(0, op.find('|')), c.status) << op;
    if (!c.note.empty()) {
      EXPECT_TRUE(op.find("|" + prefix + c.note) != std::string::npos) << op;
    }
    EXPECT_EQ(project_files(root()), want);
  }

  // The person commits what came back, after reading the list as the app does.
  core_->ok("git.info", {{"workspace_id", workspace_}});
  const json committed = core_->call(
      "git.commit", {{"workspace_id", workspace_}, {"paths", {"made.txt"}}, {"message", "Add made"}});
  EXPECT_EQ(committed["ok"], true) << committed.dump();
  EXPECT_FALSE(fs::exists(marker)) << "a hook or program the sandbox planted ran";
}

// A download of 700 MB and an output answer without end: the core stays
// small, the engine thread is never held, and each run ends with a row that
// says what happened.
TEST_F(DaytonaE2E, HugeAndEndlessAnswersStayBoundedAndTold) {
  tarn_test::DaytonaService service(certs_->path(), tmp_.path());
  start_on(service, {{"TARN_TEST_STALL_REPORT", "1"}});
  service.command("download_bytes 734003200");
  const std::string down = start_live("echo made > made.txt");
  EXPECT_EQ(row_of(down, "status || ' ' || exit_code || ': ' || note"),
            "FAILED 0: files could not be copied back: Daytona: downloading files: the answer is larger than "
            "256 MiB");
  EXPECT_FALSE(fs::exists(root() / "made.txt"));
  service.command("download_bytes");

  service.command("logs_endless");
  const std::string logs = start_live("echo hi");
  EXPECT_EQ(
      row_of(logs,
             "status || ' ' || exit_code || ' ' || output_truncated || ' ' || output_bytes || ': ' || note"),
      "SUCCEEDED 0 1 8388608: the output was not read whole: Daytona: reading the output: the output is "
      "longer than 256 MiB; the rest was not read");
  service.command("logs_endless none");

  const std::uint64_t peak = tarn_test::peak_rss_bytes(core_->client.pid());
  EXPECT_GT(peak, 0u);
  EXPECT_LT(peak, 300'000'000u) << "peak resident set " << (peak >> 20) << " MiB";
  core_->client.close_stdin();
  EXPECT_EQ(core_->client.wait_exit(), 0);
  const std::string err = core_->client.stderr_text();
  const auto at = err.find("[tarn-core] longest stall: ");
  ASSERT_NE(at, std::string::npos) << err;
  const long stall = std::stol(err.substr(at + std::string_view("[tarn-core] longest stall: ").size()));
  EXPECT_LT(stall, 50) << err.substr(at, err.find('\n', at) - at);
}

// Reads of the command's state that fail are tried again; when they fail up
// to the time-out the run still ends: the session closed, the row final with
// its event, the files copied back. An output that cannot be read is named.
TEST_F(DaytonaE2E, FailingReadsEndTheRunWithItsRow) {
  tarn_test::DaytonaService service(certs_->path(), tmp_.path());
  start_on(service);
  struct Case {
    std::string name, fault, command;
    std::optional<std::uint32_t> timeout_s;
    std::string row, file;
  };
  const std::vector<Case> cases = {
      {"two failed polls", "fail_next /command/ 503 2", "echo a > polled.txt", std::nullopt,
       "SUCCEEDED 0: ", "polled.txt"},
      {"polls failing to the time-out", "fail /command/ 503", "echo b > late.txt", 1,
       "FAILED : the command's end could not be read before its time-out: Daytona: reading the command: HTTP "
       "503: ; the output could not be read: Daytona: reading the output: HTTP 503: ",
       "late.txt"},
      {"unreadable output", "fail /logs 500", "echo c > quiet.txt", std::nullopt,
       "SUCCEEDED 0: the output could not be read: Daytona: reading the output: HTTP 500: ", "quiet.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.command("fail");
    service.command(c.fault);
    const std::string task = start_live(c.command, c.timeout_s);
    EXPECT_EQ(row_of(task, "status || ' ' || COALESCE(exit_code, '') || ': ' || COALESCE(note, '')"), c.row);
    const std::string op = core_->column("SELECT id FROM operations WHERE task_id = '" + task + "'");
    EXPECT_EQ(core_->column("SELECT COUNT(*) FROM events WHERE json_extract(payload, '$.type') = "
                            "'operation_finished' AND json_extract(payload, '$.operation_id') = '" +
                            op + "'"),
              "1");
    bool closed = false;
    for (const auto& r : service.requests())
      if (r["method"] == "DELETE" && r["path"].get<std::string>().ends_with("/process/session/tarn-" + op))
        closed = true;
    EXPECT_TRUE(closed);
    EXPECT_TRUE(fs::exists(root() / c.file));
  }
  service.command("fail");
}

}  // namespace
}  // namespace daytona_run_test
