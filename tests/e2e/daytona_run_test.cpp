// A live run's "run_command" in the project's cloud sandbox, through the
// binary: on "daytona" against the fake Daytona service, and on "cloud"
// through the fake gateway's "/api"; the operation row, its one event, what
// comes back into the project; and a kill -9 while the command runs, after
// which the operation is reconciled and never sent again.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "tarn-engine/src/util/ids.hpp"
#include "tests/support/agent_e2e.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/web/daytona_service.hpp"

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
  // Starts a live run whose model calls "run_command" once; its task id.
  std::string start_live(const std::string& command) {
    provider_.server.on("/chat/completions",
                        std::vector<Reply>{answer({call("c0", "run_command", {{"command", command}}),
                                                   finish("tool_calls", 10, 1, 0)}),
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

}  // namespace
