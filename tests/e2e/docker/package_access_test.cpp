// A run's package access through the real binary on the suite's Docker
// daemon: a root manifest that asks for packages sets the run's flag, starts
// the egress proxy before the run, and gives a Python run the setup note
// naming what the project declares; a proxy that cannot start fails the
// start with its cause.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "tarn-engine/src/sandbox/docker/sandbox.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tests/support/agent_e2e.hpp"
#include "tests/support/docker/fake_docker.hpp"
#include "tests/support/run_async.hpp"
#include "tests/support/temp_dir.hpp"

namespace package_access_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tarn_test::Reply;
using namespace tarn_test::agent_e2e;

// Runs the real core against a scripted model provider and the real daemon. The tests look at the
// daemon through a connection of their own, so what they see of the proxy does not pass through
// the core.
class PackageAccessE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_THROW(socket_ = tarn_test::test_docker_socket());
    // This connection has an owner id of its own, not the core's, so TearDown has to build a
    // second sandbox object with owner_ to find what the core made.
    auto d = run(tarn_engine::sandbox::docker::DockerSandbox::connect(socket_, "inst_e2e_direct"));
    ASSERT_TRUE(d) << d.error();
    direct_ = *d;
    provider_.server.on("/models/" + std::string(MODEL) + "/endpoints", endpoints());
    // Each chat request gets this same reply, a short text and a stop, so a run can settle without
    // a real model.
    provider_.server.on("/chat/completions", answer({say("Done."), finish("stop", 10, 1, 0)}));
    core_ = std::make_unique<Core>(tmp_.path() / "data", provider_.server.base_url(), socket_);
    core_->ok("credentials.set", {{"provider_id", "openrouter"}, {"secret", "sk-or-e2e"}});
    core_->ok("sandbox.configure", {{"local_runtime", "docker"}});
    // Read from the core's database once it is up; the names of the proxy container and its
    // network end in this value.
    owner_ = core_->column("SELECT value FROM meta WHERE key = 'install_id'");
  }
  void TearDown() override {
    // The core goes first, so that it cannot use or make anything while its objects are being
    // removed.
    core_.reset();
    // This engine's containers, volumes and network, whatever the test left.
    tarn_engine::sandbox::docker::DockerSandbox c(direct_->api(), owner_, socket_);
    if (auto owned = run(c.owned_resources())) {
      // Containers go before volumes and the network, since Docker refuses to remove a volume or
      // network that a container still uses.
      for (const auto& x : owned->containers) (void)run(c.remove_container(x.id));
      for (const auto& v : owned->volumes) (void)run(c.remove_volume(v.name));
    }
    (void)docker("DELETE", "/networks/tarn-egress-" + owner_);
  }
  template <class T>
  T run(boost::asio::awaitable<T> work) {
    return tarn_test::run_async(io_, std::move(work), std::chrono::seconds(60));
  }
  // The daemon's answer status and body.
  std::pair<int, json> docker(const std::string& method, const std::string& target, json body = nullptr) {
    auto r = run(direct_->api().call(method, target, body.is_null() ? "" : body.dump(),
                                     body.is_null() ? "" : "application/json"));
    // A refusal by the daemon keeps its status, so a test can compare with 404 directly.
    if (!r) return {r.error().status, json()};
    // Parses without throwing: an empty body, as after a deletion, gives a discarded value instead
    // of an exception.
    return {r->status, json::parse(r->body, nullptr, false)};
  }
  // Returns the whole answer and not just its body, as some tests expect a refusal. Keys in extra
  // replace those set here or add to them, such as "packages" or "toolchain".
  json start(const std::string& project, json extra = json::object()) {
    std::string ws =
        core_->ok("workspace.open", {{"root_path", (tmp_.path() / project).string()}})["workspace_id"];
    json body = {{"workspace_id", ws},
                 {"user_request", "set it up"},
                 {"client_command_id", tarn_engine::util::new_id("cc")},
                 {"allow_exec", true}};
    body.update(extra);
    return core_->call("agent.start", body);
  }

  // Members are destroyed in reverse order, so the directory outlives the core that keeps its data
  // there, and the provider outlives the core that calls it.
  tarn_test::TempDir tmp_{"tarn-e2e-packages"};
  std::string socket_;
  Provider provider_;
  std::unique_ptr<Core> core_;
  std::string owner_;
  boost::asio::io_context io_;
  std::shared_ptr<tarn_engine::sandbox::docker::DockerSandbox> direct_;
};

TEST_F(PackageAccessE2e, AManifestStartsTheProxyAndAPythonRunGetsItsNote) {
  tarn_test::write_file(tmp_.path() / "py" / "main.py", "import httpx\n");
  // The version bound and the trailing comment are there to be stripped: the note must name just
  // httpx and rich.
  tarn_test::write_file(tmp_.path() / "py" / "requirements.txt", "httpx>=0.27\nrich  # output\n");
  tarn_test::write_file(tmp_.path() / "plain" / "notes.txt", "notes\n");
  // A manifest below the root must not count, so this project still asks for no packages.
  tarn_test::write_file(tmp_.path() / "plain" / "sub" / "requirements.txt", "flask\n");

  // Nothing at the root asks for packages: no flag, no proxy.
  json plain = start("plain");
  ASSERT_EQ(plain["ok"], true) << plain.dump();
  const std::string plain_task = plain["body"]["task_id"];
  core_->settled_run(plain_task);
  EXPECT_EQ(core_->column("SELECT packages FROM agent_runs WHERE task_id = '" + plain_task + "'"), "0");
  // Only meaningful before the Python run below, which starts the proxy under this very name.
  EXPECT_EQ(docker("GET", "/containers/tarn-egress-proxy-" + owner_ + "/json").first, 404);

  json py = start("py", {{"toolchain", "python"}});
  ASSERT_EQ(py["ok"], true) << py.dump();
  const std::string task = py["body"]["task_id"];
  core_->settled_run(task);
  EXPECT_EQ(core_->column("SELECT packages FROM agent_runs WHERE task_id = '" + task + "'"), "1");
  const auto proxy = docker("GET", "/containers/tarn-egress-proxy-" + owner_ + "/json");
  ASSERT_EQ(proxy.first, 200);
  EXPECT_EQ(proxy.second["State"]["Running"], true);
  // The first turn's instructions name what requirements.txt declares.
  std::string first_request;
  // Each match overwrites the one before, so what remains is the last chat request in the list.
  // The plain run's request came earlier and does not stay.
  for (const auto& r : provider_.server.requests())
    if (r.target.starts_with("/chat/completions")) first_request = r.body;
  EXPECT_NE(
      first_request.find("neither the project nor its packages (it declares httpx, rich). For a quick check"),
      std::string::npos)
      << first_request;
  // The install command lists the bare names, httpx and not httpx>=0.27, after setuptools.
  EXPECT_NE(first_request.find(".venv/bin/pip -q install setuptools httpx rich && PYTHONPATH"),
            std::string::npos);
}

TEST_F(PackageAccessE2e, AProxyThatCannotStartFailsTheStartWithItsCause) {
  tarn_test::write_file(tmp_.path() / "node" / "package.json", R"({"dependencies":{"left-pad":"1"}})");
  // A network of the proxy's name that is not internal is never used.
  ASSERT_EQ(docker("POST", "/networks/create", {{"Name", "tarn-egress-" + owner_}}).first, 201);
  // The network above was created without the Internal option, which Docker takes as not internal.
  // It has to exist before this start, or the core could make a proper one under that name.
  json refused = start("node");
  ASSERT_EQ(refused["ok"], false) << refused.dump();
  EXPECT_EQ(refused["error"]["code"], "SANDBOX_UNAVAILABLE");
  EXPECT_EQ(refused["error"]["retry_class"], "USER_ACTION") << refused.dump();
  EXPECT_EQ(refused["error"]["message"],
            "Package registry access could not start: network tarn-egress-" + owner_ +
                " exists but is not internal; refusing to use it. Retry after the sandbox is available.");
  // The proxy comes before the run is stored, so a refused start leaves no run behind.
  EXPECT_EQ(core_->column("SELECT COUNT(*) FROM agent_runs"), "0");
  // Without packages the same project starts.
  json without = start("node", {{"packages", false}});
  // The unsuitable network is still in place, so this start can succeed only because it does not
  // need the proxy.
  EXPECT_EQ(without["ok"], true) << without.dump();
  // Lets the run end before TearDown takes the core away. The condition is needed because a failed
  // EXPECT goes on, and a refusal has no task id to wait for.
  if (without["ok"] == true) core_->settled_run(without["body"]["task_id"]);
}

// A stopped daemon is the start's failure as the connection gives it, and
// nothing is stored.
TEST_F(PackageAccessE2e, AStoppedDaemonFailsAPackageStartWithTheConnectionFailure) {
  tarn_test::write_file(tmp_.path() / "node" / "package.json", R"({"dependencies":{"left-pad":"1"}})");
  // Released first, because the new core opens the same data directory.
  core_.reset();
  // Nothing listens at this path, which is how a stopped daemon looks to the core.
  const std::string gone = (tmp_.path() / "stopped.sock").string();
  core_ = std::make_unique<Core>(tmp_.path() / "data", provider_.server.base_url(), gone);
  core_->ok("credentials.set", {{"provider_id", "openrouter"}, {"secret", "sk-or-e2e"}});
  json refused = start("node");
  ASSERT_EQ(refused["ok"], false) << refused.dump();
  EXPECT_EQ(refused["error"]["code"], "SANDBOX_UNAVAILABLE") << refused.dump();
  // The connection failure must come through as it is, without the wording that wraps a failed
  // proxy start.
  EXPECT_EQ(refused["error"]["message"].get<std::string>().find("Package registry access"), std::string::npos)
      << refused.dump();
  EXPECT_EQ(core_->column("SELECT COUNT(*) FROM agent_runs"), "0");
  // Not even the task is stored, although the request named a valid workspace.
  EXPECT_EQ(core_->column("SELECT COUNT(*) FROM tasks"), "0");
}

}  // namespace
}  // namespace package_access_test
