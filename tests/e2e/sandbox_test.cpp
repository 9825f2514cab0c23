// The local runtime choice through the real binary: "sandbox.status" for each
// stored choice with no Docker (--smoke-no-docker), with a daemon that answers
// and then goes away, and with the cloud backend; "sandbox.configure" with its
// event and its parameter refusals; a stored choice that is not one of the
// three words.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "tarn-engine/src/storage/sqlite.hpp"
#include "tests/support/docker/fake_docker.hpp"
#include "tests/support/frame_client.hpp"
#include "tests/support/temp_dir.hpp"

namespace sandbox_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tarn_test::FrameClient;
using namespace std::chrono_literals;

// Checks how the engine picks and reports the place where commands run, by comparing whole status
// replies. Each test shapes what a core can find through flags, environment variables or a value
// in the store, then asks over the frame client. What must outlive a core lies in the data
// directory, so some tests let one core end and start another on the same data. Fake daemons are
// up before the core meant to find them, and they record what reached them.
constexpr const char* SCRIPTED = "http://127.0.0.1:9";

// Like a scoped process: construction starts the engine and shakes hands, destruction ends it and
// expects exit code 0. DOCKER_HOST is removed from the inherited environment, so a daemon set up
// on the test machine has no say; a test that wants one names it in env.
struct Core {
  Core(const fs::path& data, std::vector<std::string> extra,
       std::vector<std::pair<std::string, std::string>> env = {})
      : client(tarn_test::core_binary(), FrameClient::Options{.args = args(data, std::move(extra)),
                                                              .env = std::move(env),
                                                              .unset_env = {"DOCKER_HOST"}}) {
    json ack = client.handshake();
    EXPECT_EQ(ack["control"]["storage_ready"], true) << ack.dump();
  }
  // Static, since it is called while client is still being constructed.
  static std::vector<std::string> args(const fs::path& data, std::vector<std::string> extra) {
    std::vector<std::string> a{"--data-dir", data.string(), "--scripted-provider", SCRIPTED};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  ~Core() {
    // The core ends when its input closes, so this must come before the wait.
    client.close_stdin();
    EXPECT_EQ(client.wait_exit(), 0) << client.stderr_text();
  }
  // Returns the whole reply, refusals included; ok() builds on it where a refusal would be a
  // failure.
  json call(std::string_view method, json body) {
    return client.call("r" + std::to_string(++n), method, std::move(body), 30s);
  }
  json ok(std::string_view method, json body = json::object()) {
    json r = call(method, std::move(body));
    EXPECT_EQ(r["ok"], true) << method << ": " << r.dump();
    return r["body"];
  }
  // Reads from the beginning of the event list and keeps the chosen value of each runtime change,
  // in order. The limit of 1024 counts all kinds of events, which is far more than these tests
  // cause.
  std::vector<std::string> runtime_events() {
    std::vector<std::string> out;
    json listed = ok("events.list", {{"after_seq", "0"}, {"limit", 1024}});
    for (const auto& rec : listed["events"])
      if (rec["event"]["type"] == "sandbox_runtime_changed") out.push_back(rec["event"]["local_runtime"]);
    return out;
  }
  FrameClient client;
  int n = 0;
};

// Writes the value past the checks of "sandbox.configure", which would refuse an unknown word. The
// meta table must exist already, so a core has to have run on this directory before. A failed
// ASSERT leaves this function but not the test that called it.
void store_choice(const fs::path& data, const std::string& value) {
  auto c =
      tarn_engine::storage::Connection::open(data / "tarn.db", tarn_engine::storage::OpenMode::ReadWrite);
  ASSERT_TRUE(c);
  auto st =
      c->query("INSERT OR REPLACE INTO meta (key, value) VALUES ('sandbox.local_runtime.v1', ?)", value);
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->run());
}

TEST(SandboxStatus, EachChoiceWithoutDocker) {
  tarn_test::TempDir data;
  Core core(data.path(), {"--smoke-no-docker"});
  // With nothing stored the choice is "automatic", and without Docker that comes down to the macOS
  // sandbox.
  json status = core.ok("sandbox.status");
  EXPECT_EQ(status, (json{{"available", true},
                          {"runtime", "macOS sandbox"},
                          {"reason", nullptr},
                          {"local_runtime", "automatic"},
                          {"active", "macos"},
                          {"docker_available", false}}));
  // Keys in byte order, "active" first.
  EXPECT_EQ(status.begin().key(), "active");

  // An explicit choice does not fall back: "docker" stays active though unavailable, and the
  // reason says why.
  json docker = core.ok("sandbox.configure", {{"local_runtime", "docker"}});
  EXPECT_EQ(docker, (json{{"available", false},
                          {"runtime", nullptr},
                          {"reason", "no Docker socket found"},
                          {"local_runtime", "docker"},
                          {"active", "docker"},
                          {"docker_available", false}}));
  json macos = core.ok("sandbox.configure", {{"local_runtime", "macos"}});
  EXPECT_EQ(macos["active"], "macos");
  EXPECT_EQ(macos["available"], true);
  EXPECT_EQ(core.ok("sandbox.configure", {{"local_runtime", "automatic"}})["local_runtime"], "automatic");
  // One event for each accepted change, carrying the new value. Asking for the status adds none.
  EXPECT_EQ(core.runtime_events(), (std::vector<std::string>{"docker", "macos", "automatic"}));

  // The first body differs from a valid word only by its capital letter, the second lacks the
  // field. Both go through call(), since a refusal is the expected reply.
  for (auto [body, message] : std::vector<std::pair<json, std::string>>{
           {{{"local_runtime", "Docker"}},
            "invalid sandbox.configure body: unknown variant `Docker`, expected one of `automatic`, `macos`, "
            "`docker`"},
           {json::object(), "invalid sandbox.configure body: missing field `local_runtime`"}}) {
    json r = core.call("sandbox.configure", body);
    EXPECT_EQ(r["error"]["message"], message) << r.dump();
  }
  // Still three, so a refused body changes nothing and announces nothing.
  EXPECT_EQ(core.runtime_events().size(), 3u);
}

TEST(SandboxStatus, AStoredChoiceIsOneOfThreeExactWords) {
  tarn_test::TempDir data;
  { Core first(data.path(), {"--smoke-no-docker"}); }
  // "Docker" and "auto" are close to valid words but read as "automatic"; the exact "docker" is
  // kept, which shows that the stored row is really used.
  for (const char* stored : {"Docker", "auto", "docker"}) {
    SCOPED_TRACE(stored);
    // Runs while no core is open: the one from the previous round ended with its scope.
    store_choice(data.path(), stored);
    Core core(data.path(), {"--smoke-no-docker"});
    EXPECT_EQ(core.ok("sandbox.status")["local_runtime"],
              std::string(stored) == "docker" ? "docker" : "automatic");
  }
}

TEST(SandboxStatus, ADaemonThatAnswersAndThenGoesAway) {
  tarn_test::TempDir data, sock;
  auto fake = std::make_unique<tarn_test::FakeDocker>((sock / "docker.sock").string(),
                                                      tarn_test::FakeDocker::Mode::Answers);
  // Copied because the fake is destroyed below, while its path is still needed for the last
  // message.
  const std::string fake_path = fake->path();
  Core core(data.path(), {}, {{"DOCKER_HOST", "unix://" + fake_path}});
  json status = core.ok("sandbox.status");
  EXPECT_EQ(status["active"], "docker") << status.dump();
  EXPECT_EQ(status["available"], true) << status.dump();
  EXPECT_EQ(status["docker_available"], true);
  // This daemon names no platform, version or architecture: those parts stay empty.
  EXPECT_EQ(status["runtime"], "Docker  (API 1.41, linux/)") << status.dump();

  // Chosen explicitly, because under "automatic" a missing daemon could lead to the macOS sandbox
  // and hide the failure this test looks for.
  core.ok("sandbox.configure", {{"local_runtime", "docker"}});
  fake.reset();
  // The first status after the loss fails at the version request, so its reason starts with that
  // step. The second one, below, fails earlier, at finding a socket.
  json gone = core.ok("sandbox.status");
  EXPECT_EQ(gone["available"], false) << gone.dump();
  EXPECT_TRUE(gone["reason"].get<std::string>().starts_with("docker version: ")) << gone.dump();
  // The connection was dropped: the next user connects afresh and finds no daemon.
  json again = core.ok("sandbox.status");
  EXPECT_EQ(again["reason"], "no Docker socket found (tried " + fake_path + ")") << again.dump();
}

// Linux places for a user's daemon are tried after the specified ones; a
// DOCKER_HOST that names no Unix socket is named in the reason.
TEST(SandboxStatus, LinuxSocketsAndAnIgnoredDockerHost) {
  if (fs::exists("/var/run/docker.sock")) GTEST_SKIP() << "the system socket would be tried first";
  // HOME points to an empty directory, so no socket from the real user's home can be picked up;
  // the fake's socket lies in the runtime directory.
  tarn_test::TempDir data, home, runtime;
  tarn_test::FakeDocker rootless((runtime / "docker.sock").string(), tarn_test::FakeDocker::Mode::Answers);
  {
    Core core(data.path(), {},
              {{"HOME", home.path().string()}, {"XDG_RUNTIME_DIR", runtime.path().string()}});
    json status = core.ok("sandbox.status");
    EXPECT_EQ(status["docker_available"], true) << status.dump();
    EXPECT_EQ(status["active"], "docker") << status.dump();
    // The request log shows that it was this daemon that answered, not another one on the machine.
    const auto seen = rootless.requests();
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const std::string& r) {
      return r.find("/_ping") != std::string::npos;
    })) << seen.size();
  }
  {
    Core core(data.path(), {},
              {{"HOME", home.path().string()},
               {"XDG_RUNTIME_DIR", runtime.path().string()},
               {"DOCKER_HOST", "tcp://127.0.0.1:2375"}});
    // Docker is chosen explicitly so that the reason is reported instead of a fallback. The
    // rootless fake still runs and would answer, which makes the refusal to try other sockets
    // visible.
    json status = core.ok("sandbox.configure", {{"local_runtime", "docker"}});
    EXPECT_EQ(status["available"], false) << status.dump();
    EXPECT_EQ(
        status["reason"],
        "no Docker socket found: DOCKER_HOST \"tcp://127.0.0.1:2375\" is not a unix:// address, so it was "
        "ignored and no other socket was tried")
        << status.dump();
  }
}

// With a cloud sandbox chosen, neither the status nor the start-up clean-up
// of leftovers asks the local daemon anything.
TEST(SandboxStatus, TheCloudBackendAsksNoDocker) {
  tarn_test::TempDir data, sock;
  {
    // Stores the cloud choice with a core that cannot see Docker, then ends it. The next core thus
    // finds the choice at start-up, before it could have asked a daemon anything.
    Core first(data.path(), {"--smoke-no-docker"});
    first.ok("preferences.update", {{"client_command_id", "p-first"}, {"patch", {{"sandbox", "cloud"}}}});
  }
  tarn_test::FakeDocker fake((sock / "docker.sock").string(), tarn_test::FakeDocker::Mode::Answers);
  Core core(data.path(), {}, {{"DOCKER_HOST", "unix://" + fake.path()}});
  // Each backend has its own reason for being unavailable. The command ids "p-cloud" and
  // "p-daytona" differ from "p-first", so no update repeats an earlier id.
  for (auto [backend, reason] : std::vector<std::pair<std::string, std::string>>{
           {"cloud", "Corvane Cloud is not available in this build"},
           {"daytona",
            "Daytona is chosen as the sandbox but no Daytona API key is stored: add it in Settings"}}) {
    SCOPED_TRACE(backend);
    core.ok("preferences.update", {{"client_command_id", "p-" + backend}, {"patch", {{"sandbox", backend}}}});
    json status = core.ok("sandbox.status");
    // Comparing the whole object also shows that there is no "active" key here, unlike in the
    // replies for the local runtimes.
    EXPECT_EQ(status, (json{{"available", false},
                            {"runtime", nullptr},
                            {"reason", reason},
                            {"local_runtime", "automatic"},
                            {"docker_available", false}}));
  }
  // The fake was reachable through DOCKER_HOST all along, so zero connections covers the start-up,
  // both updates and both status calls.
  EXPECT_EQ(fake.connections(), 0);
}

}  // namespace
}  // namespace sandbox_test
