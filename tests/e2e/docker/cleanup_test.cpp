// "sandbox.cleanup" and the egress shutdown through the real tarn-core: what
// is removed and what is spared on the suite's Docker daemon, the task copies
// alone without a daemon, a failed task read, terminals left by a killed
// core, and the bounded shutdown against a daemon that stopped answering.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/e2e/docker/core_client.hpp"
#include "tests/support/docker/socket_relay.hpp"

namespace cleanup_test {
namespace {

using namespace tarn_e2e;

class CleanupE2e : public DockerE2e {
 protected:
  // The daemon as this engine's owner sees it.
  json api(const std::string& method, const std::string& target, json body = nullptr) {
    auto r = run(direct_->api().call(method, target, body.is_null() ? "" : body.dump(),
                                     body.is_null() ? "" : "application/json"));
    if (!r) return json{{"status", r.error().status}};
    if (r->body.empty()) return json::object();
    return json::parse(r->body, nullptr, false);
  }
  json labels(const std::string& kind, std::vector<std::pair<std::string, std::string>> extra = {}) {
    json l = {{"tarn.owner", owner_id()}};
    if (!kind.empty()) l["tarn.kind"] = kind;
    for (auto& [k, v] : extra) l[k] = v;
    return l;
  }
  std::string container(const std::string& name, json l) {
    json made = api("POST", "/containers/create?name=" + name,
                    {{"Image", "alpine:3"}, {"Cmd", {"sleep", "600"}}, {"Labels", l}});
    EXPECT_TRUE(made.contains("Id")) << made.dump();
    return made.value("Id", "");
  }
  void volume(const std::string& name, json l) {
    json made = api("POST", "/volumes/create", {{"Name", name}, {"Labels", l}});
    EXPECT_EQ(made.value("Name", ""), name) << made.dump();
  }
  void network(const std::string& name, json l) {
    json made = api("POST", "/networks/create", {{"Name", name}, {"Internal", true}, {"Labels", l}});
    EXPECT_TRUE(made.contains("Id")) << made.dump();
  }
  bool container_exists(const std::string& id) {
    return !api("GET", "/containers/" + id + "/json").contains("status");
  }
  bool volume_exists(const std::string& name) { return !api("GET", "/volumes/" + name).contains("status"); }
  bool network_exists(const std::string& name) { return !api("GET", "/networks/" + name).contains("status"); }
  std::string row_state(const std::string& volume) {
    return query(data(), fmt::format("SELECT state FROM sandbox_workspaces WHERE volume = '{}'", volume));
  }
  void agent_run(const std::string& task, const std::string& state) {
    sql(fmt::format(
        "INSERT OR REPLACE INTO agent_runs (task_id, provider, endpoint, model_id, verified_at_ms, "
        "toolchain, allow_exec, state, created_at_ms, updated_at_ms) VALUES ('{}', 'p', 'e', 'm', 0, "
        "'t', 0, '{}', 0, 0)",
        task, state));
  }
  void operation(const std::string& id, const std::string& task, const std::string& status) {
    sql(fmt::format(
        "INSERT INTO operations (id, task_id, epoch, client_command_id, volume, command, input_digest, "
        "timeout_ms, status, created_at_ms, updated_at_ms) VALUES ('{0}', '{1}', 1, 'cc-{0}', 'v', "
        "'true', 'd', 1000, '{2}', 0, 0)",
        id, task, status));
  }
  json cleanup(Core& core) { return core.ok("sandbox.cleanup", json::object()); }
};

// One engine's leftovers, each with the rule that decides it.
TEST_F(CleanupE2e, RemovesWhatNothingUses) {
  Core core(data(), socket_);
  const std::string live = ready_task(core);
  const std::string ended = ready_task(core);
  const std::string cancelling = ready_task(core);
  const std::string mounted = ready_task(core);
  const std::string live_vol = volume_of(live), ended_vol = volume_of(ended),
                    cancelling_vol = volume_of(cancelling), mounted_vol = volume_of(mounted);
  // An open terminal keeps its container and so the volume it mounts.
  json term = core.open(mounted);
  sql(fmt::format("UPDATE tasks SET state = 'FAILED' WHERE id = '{}'", ended));
  sql(fmt::format("UPDATE tasks SET state = 'CANCELLING' WHERE id = '{}'", cancelling));
  sql(fmt::format("UPDATE tasks SET state = 'FAILED' WHERE id = '{}'", mounted));
  const std::string epoch =
      query(data(), fmt::format("SELECT attempt_epoch FROM tasks WHERE id = '{}'", live));

  const std::string s = tarn_engine::util::new_id("x").substr(2);
  volume("tarn-old-epoch-" + s,
         labels("workspace", {{"tarn.task", live}, {"tarn.epoch", std::to_string(std::stoll(epoch) - 1)}}));
  volume("tarn-same-epoch-" + s, labels("workspace", {{"tarn.task", live}, {"tarn.epoch", epoch}}));
  volume("tarn-no-epoch-" + s, labels("workspace", {{"tarn.task", live}}));
  volume("tarn-no-task-" + s, labels("workspace", {{"tarn.task", "task_gone"}, {"tarn.epoch", "1"}}));
  volume("tarn-lsp-" + s, labels("lsp-view"));
  volume("tarn-cache-" + s, labels("cache"));
  volume("tarn-kindless-" + s, labels(""));
  operation("op_unknown" + s, live, "UNKNOWN_OUTCOME");
  operation("op_done" + s, live, "SUCCEEDED");
  const std::string unknown_c =
      container("tarn-op-unknown-" + s, labels("operation", {{"tarn.operation", "op_unknown" + s}}));
  const std::string done_c =
      container("tarn-op-done-" + s, labels("operation", {{"tarn.operation", "op_done" + s}}));
  const std::string old_term_c = container("tarn-old-term-" + s, labels("terminal"));
  const std::string helper_c = container("tarn-helper-" + s, labels("helper"));
  const std::string egress_c = container("tarn-egress-" + s, labels("egress"));
  network("tarn-net-" + s, labels("egress"));

  // While a run is busy the proxy and every network stay.
  agent_run(live, "VERIFYING");
  json first = cleanup(core);
  EXPECT_TRUE(container_exists(egress_c));
  EXPECT_TRUE(network_exists("tarn-net-" + s));
  EXPECT_EQ(first["removed_containers"], 3) << first.dump();  // done, old terminal, helper
  EXPECT_FALSE(container_exists(done_c));
  EXPECT_FALSE(container_exists(old_term_c));
  EXPECT_FALSE(container_exists(helper_c));
  EXPECT_TRUE(container_exists(unknown_c));
  EXPECT_EQ(terminal_containers().size(), 1u);

  struct Vol {
    std::string name;
    bool stays;
  } volumes[] = {{live_vol, true},
                 {ended_vol, false},
                 {cancelling_vol, true},
                 {mounted_vol, true},
                 {"tarn-old-epoch-" + s, false},
                 {"tarn-same-epoch-" + s, true},
                 {"tarn-no-epoch-" + s, false},
                 {"tarn-no-task-" + s, false},
                 {"tarn-lsp-" + s, false},
                 {"tarn-cache-" + s, true},
                 {"tarn-kindless-" + s, true}};
  for (const auto& v : volumes) EXPECT_EQ(volume_exists(v.name), v.stays) << v.name;
  EXPECT_EQ(first["removed_volumes"], 5);
  EXPECT_EQ(row_state(ended_vol), "removed");
  // Still mounted by the open terminal: not removed, not counted, still ready.
  EXPECT_EQ(row_state(mounted_vol), "ready");
  EXPECT_EQ(row_state(live_vol), "ready");

  // Nothing ended since: nothing more goes; then the run ends and the proxy
  // and its network go.
  json second = cleanup(core);
  EXPECT_EQ(second["removed_containers"], 0) << second.dump();
  EXPECT_EQ(second["removed_volumes"], 0);
  agent_run(live, "COMPLETED");
  json third = cleanup(core);
  EXPECT_EQ(third["removed_containers"], 1) << third.dump();
  EXPECT_FALSE(container_exists(egress_c));
  EXPECT_FALSE(network_exists("tarn-net-" + s));
  core.ok("terminal.close", {{"terminal_id", term["terminal_id"]}});
}

// A command in flight keeps the proxy and the networks as a busy run does.
TEST_F(CleanupE2e, CommandInFlightSparesTheProxy) {
  Core core(data(), socket_);
  const std::string task = ready_task(core);
  const std::string s = tarn_engine::util::new_id("x").substr(2);
  const std::string egress_c = container("tarn-egress-" + s, labels("egress"));
  network("tarn-net-" + s, labels("egress"));
  const std::string id = core.next_id();
  core.client().send(tarn_test::request(
      id, "operation.run", {{"task_id", task}, {"command", "sleep 60"}, {"client_command_id", "cc-s"}}));
  // The command's container is there once the operation runs.
  const auto limit = Clock::now() + 60s;
  while (query(data(), "SELECT status FROM operations") != "RUNNING" && Clock::now() < limit)
    std::this_thread::sleep_for(50ms);
  // Settled in the database or not, a command the runner holds is in flight.
  sql("UPDATE operations SET status = 'SUCCEEDED'");
  json r = cleanup(core);
  EXPECT_TRUE(container_exists(egress_c));
  EXPECT_TRUE(network_exists("tarn-net-" + s));
  core.client().send(tarn_test::cancel(id));
  while (true) {
    auto f = core.client().read(60s);
    ASSERT_TRUE(f);
    if (f->value("request_id", "") == id) break;
  }
  r = cleanup(core);
  EXPECT_FALSE(container_exists(egress_c));
  EXPECT_FALSE(network_exists("tarn-net-" + s));
}

// A helper still filling a task's volume is spared; one that no fill of this
// core holds (its core was killed) goes. The fill's image holds the helper
// until the test signals it, so the clean-up runs while the fill is in flight.
TEST_F(CleanupE2e, HelperInFlightIsSpared) {
  const fs::path root = tmp_ / "held-root";
  fs::create_directories(root / "bin");
  fs::create_directories(root / "workspace");
  fs::create_directories(root / "tmp");
  fs::copy_file("/usr/bin/busybox", root / "bin" / "busybox");
  tarn_test::write_file(root / "bin" / "sh",
                        "#!/bin/busybox sh\ngo=0\ntrap 'go=1' USR1\n"
                        "while [ \"$go\" = 0 ]; do busybox sleep 0.05; done\nexec /bin/busybox sh \"$@\"\n");
  fs::permissions(root / "bin" / "sh", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const std::string image = "tarn-test/held-helper";
  ASSERT_EQ(std::system(("tar -C '" + root.string() + "' -c . | docker -H 'unix://" + socket_ +
                         "' import - " + image + " >/dev/null")
                            .c_str()),
            0);

  Core core(data(), socket_);
  workspace_id_ = core.ok("workspace.open", {{"root_path", (tmp_ / "ws").string()}})["workspace_id"];
  json task =
      core.ok("task.create",
              {{"workspace_id", workspace_id_}, {"user_request", "work"}, {"client_command_id", "cc-h"}});
  const std::string task_id = task["task_id"];
  sql(fmt::format("UPDATE tasks SET image = '{}' WHERE id = '{}'", image, task_id));
  const std::string s = tarn_engine::util::new_id("x").substr(2);
  const std::string orphan =
      container("tarn-orphan-" + s, labels("helper", {{"tarn.helper", "tarn-orphan-" + s}}));

  const std::string prepare_id = core.next_id();
  core.client().send(tarn_test::request(prepare_id, "task.prepare", {{"task_id", task_id}}));
  // The fill's helper, once it runs.
  std::string helper;
  const auto limit = Clock::now() + 60s;
  while (helper.empty() && Clock::now() < limit) {
    const json filter = {{"label", {"tarn.owner=" + owner_id(), "tarn.kind=helper"}},
                         {"status", {"running"}}};
    json listed =
        api("GET", "/containers/json?filters=" + tarn_engine::sandbox::docker::encode(filter.dump()));
    for (const auto& c : listed)
      if (c.value("Id", "") != orphan) helper = c.value("Id", "");
    if (helper.empty()) std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(helper.empty()) << "the fill's helper never ran";

  json r = cleanup(core);
  EXPECT_EQ(r["removed_containers"], 1) << r.dump();
  EXPECT_FALSE(container_exists(orphan));
  EXPECT_TRUE(container_exists(helper));
  api("POST", "/containers/" + helper + "/kill?signal=USR1");
  json prepared;
  while (true) {
    auto f = core.client().read(120s);
    ASSERT_TRUE(f);
    if (f->value("kind", "") == "response" && f->value("request_id", "") == prepare_id) {
      prepared = *f;
      break;
    }
  }
  EXPECT_EQ(prepared["ok"], true) << prepared.dump();
  EXPECT_EQ(prepared["body"]["state"], "RUNNING") << prepared.dump();
}

// Without a daemon only the task copies go: those of ended or missing tasks,
// folders only inside the copy folder and never through a link; a task that
// cannot be read ends the request before anything goes.
TEST_F(CleanupE2e, CopiesWithoutDocker) {
  FrameClient client(
      tarn_test::core_binary(),
      FrameClient::Options{.args = {"--data-dir", data().string()},
                           .env = {{"DOCKER_HOST", "unix://" + (tmp_ / "none.sock").string()}}});
  client.handshake();
  json ws = client.call("c0", "workspace.open", {{"root_path", (tmp_ / "ws").string()}}, 30s);
  int n = 0;
  auto task = [&](const std::string& state) {
    json t = client.call("t" + std::to_string(++n), "task.create",
                         {{"workspace_id", ws["body"]["workspace_id"]},
                          {"user_request", "w"},
                          {"client_command_id", "cc-" + std::to_string(n)}},
                         30s);
    EXPECT_EQ(t["ok"], true) << t.dump();
    const std::string id = t["body"]["task_id"];
    sql(fmt::format("UPDATE tasks SET state = '{}' WHERE id = '{}'", state, id));
    return id;
  };
  const fs::path base = data() / "macos-sandbox" / "workspaces";
  auto copy = [&](const std::string& task_id, const fs::path& folder, bool make = true) {
    if (make) tarn_test::write_file(folder / "f.txt", "x");
    sql(fmt::format(
        "INSERT INTO sandbox_workspaces (volume, task_id, epoch, snapshot_id, image, image_digest, "
        "state, created_at_ms) SELECT 'macos:{}', '{}', 1, snapshot_id, 'i', 'd', 'ready', 0 FROM "
        "tasks LIMIT 1",
        folder.string(), task_id));
  };
  const std::string corrupt = task("RUNNING");
  copy(corrupt, base / "corrupt");
  const std::string failed = task("FAILED");
  copy(failed, base / "failed");
  const std::string live = task("WAITING_INPUT");
  copy(live, base / "live");
  copy("task_gone", base / "gone", false);
  const std::string outside_task = task("COMPLETED");
  copy(outside_task, tmp_ / "outside");
  const std::string linked = task("CANCELLED");
  fs::create_directories(tmp_ / "target");
  tarn_test::write_file(tmp_ / "target" / "keep.txt", "k");
  fs::create_symlink(tmp_ / "target", base / "link");
  copy(linked, base / "link", false);

  // The first row's task has a state no engine writes.
  sql(fmt::format("UPDATE tasks SET state = 'SIDEWAYS' WHERE id = '{}'", corrupt));
  json refused = client.call("c1", "sandbox.cleanup", json::object(), 30s);
  ASSERT_EQ(refused["ok"], false) << refused.dump();
  EXPECT_EQ(refused["error"]["code"], "CORRUPTION");
  EXPECT_TRUE(fs::exists(base / "failed"));
  EXPECT_EQ(query(data(), "SELECT COUNT(*) FROM sandbox_workspaces WHERE state = 'removed'"), "0");

  sql(fmt::format("UPDATE tasks SET state = 'RUNNING' WHERE id = '{}'", corrupt));
  json done = client.call("c2", "sandbox.cleanup", json::object(), 30s);
  ASSERT_EQ(done["ok"], true) << done.dump();
  EXPECT_EQ(done["body"], json({{"removed_containers", 0}, {"removed_volumes", 4}}));
  EXPECT_TRUE(fs::exists(base / "corrupt"));
  EXPECT_FALSE(fs::exists(base / "failed"));
  EXPECT_TRUE(fs::exists(base / "live"));
  // Outside the copy folder, or a link: the row goes, the files stay.
  EXPECT_TRUE(fs::exists(tmp_ / "outside" / "f.txt"));
  EXPECT_TRUE(fs::exists(tmp_ / "target" / "keep.txt"));
  EXPECT_EQ(query(data(), "SELECT COUNT(*) FROM sandbox_workspaces WHERE state = 'ready'"), "2");
  json again = client.call("c3", "sandbox.cleanup", json::object(), 30s);
  EXPECT_EQ(again["body"], json({{"removed_containers", 0}, {"removed_volumes", 0}}));
  client.close_stdin();
  EXPECT_EQ(client.wait_exit(60s), 0);
}

// Terminals of a core killed with them open are removed when the next core
// starts, by its background clean-up of leftovers: the next "sandbox.cleanup"
// finds none of them.
TEST_F(CleanupE2e, TerminalsOfAKilledCore) {
  {
    Core core(data(), socket_);
    const std::string task = ready_task(core);
    core.open(task);
    core.open(task);
    ASSERT_EQ(terminal_containers().size(), 2u);
    core.kill();
  }
  ASSERT_EQ(terminal_containers().size(), 2u);
  Core core(data(), socket_);
  // Nothing reports the background clean-up's end: Docker is watched until
  // the two are gone.
  const auto until = Clock::now() + 30s;
  while (!terminal_containers().empty() && Clock::now() < until) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(terminal_containers().empty());
  json r = cleanup(core);
  EXPECT_EQ(r["removed_containers"], 0) << r.dump();
}

// The session's end: no Docker call when Docker was not used; against a
// daemon that stopped answering, the proxy's removal is given up at 1.2 s.
TEST_F(CleanupE2e, EgressShutdown) {
  tarn_test::SocketRelay relay((tmp_ / "relay.sock").string(), socket_);
  auto timed_end = [&](bool use_docker) {
    FrameClient client(tarn_test::core_binary(),
                       FrameClient::Options{.args = {"--data-dir", data().string()},
                                            .env = {{"DOCKER_HOST", "unix://" + relay.path()}}});
    client.handshake();
    if (use_docker) {
      json r = client.call("c1", "sandbox.cleanup", json::object(), 60s);
      EXPECT_EQ(r["ok"], true) << r.dump();
    }
    relay.set_mode(tarn_test::SocketRelay::Mode::Hang);
    const auto t0 = Clock::now();
    client.close_stdin();
    EXPECT_EQ(client.wait_exit(30s), 0);
    relay.set_mode(tarn_test::SocketRelay::Mode::Pass);
    return Clock::now() - t0;
  };
  EXPECT_LT(timed_end(false), 1s);
  const auto held = timed_end(true);
  EXPECT_GE(held, 1150ms);
  EXPECT_LT(held, 5s);
}

}  // namespace
}  // namespace cleanup_test
