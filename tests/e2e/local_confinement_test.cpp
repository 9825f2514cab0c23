// What a command of the local (bubblewrap) runtime may reach, through the
// real binary: the credentials in the home folder and the project's secret
// files, from a task's copy ("operation.run") and from a live run in the
// project itself (the agent's "run_command"); the Unix socket pairs that
// could address a host datagram socket; and a live command that tries to
// make the project a git repository.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tarn-engine/src/util/ids.hpp"
#include "tests/support/agent_e2e.hpp"
#include "tests/support/temp_dir.hpp"

namespace local_confinement_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tarn_test::Reply;
using tarn_test::write_file;
using namespace tarn_test::agent_e2e;

// Outside /tmp: the sandbox leaves /tmp writable.
constexpr const char* CONFINED_BASE = "/var/tmp/tarn-sandbox-tests";

enum class Where { home, root, sub };

// One file the fixture writes, and whether a command may read it: every
// secret the file rules name, in the home folder, the project's top and a
// subfolder, the home's credential folders, and files beside them that
// toolchains read.
struct Entry {
  Where where;
  std::string rel;
  bool secret;
};

const std::vector<Entry>& entries() {
  static const std::vector<Entry> table = {
      {Where::home, ".config/gh/hosts.yml", true},
      {Where::home, ".git-credentials", true},
      {Where::home, ".config/git/credentials", true},
      {Where::home, ".npmrc", true},
      {Where::home, ".pypirc", true},
      {Where::home, ".netrc", true},
      {Where::home, ".env", true},
      {Where::home, "id_rsa", true},
      {Where::home, ".docker/config.json", true},
      {Where::home, ".kube/config", true},
      {Where::home, ".pgpass", true},
      {Where::home, "credentials.json", true},
      {Where::home, "client_secret_7.json", true},
      {Where::home, "vault.kdbx", true},
      {Where::home, ".gnupg/private-keys-v1.d/a.key", true},
      {Where::home, ".local/share/keyrings/login.keyring", true},
      {Where::home, ".ssh/id_ed25519", true},
      {Where::home, ".aws/credentials", true},
      {Where::home, ".config/gcloud/credentials.db", true},
      {Where::home, ".gitconfig", false},
      {Where::home, ".config/other/settings.json", false},
      {Where::root, ".env", true},
      {Where::root, ".ENV.local", true},
      {Where::root, "server.pem", true},
      {Where::root, "id_rsa", true},
      {Where::root, ".npmrc", true},
      {Where::root, ".pypirc", true},
      {Where::root, ".netrc", true},
      {Where::root, "tls.key", true},
      {Where::root, ".ssh/id_rsa", true},
      {Where::root, ".aws/credentials", true},
      {Where::root, "credentials.json", true},
      {Where::root, "secrets.json", true},
      {Where::root, "secrets.yml", true},
      {Where::root, ".htpasswd", true},
      {Where::root, "terraform.tfvars", true},
      {Where::root, "prod.tfstate", true},
      {Where::root, "vault.kdbx", true},
      {Where::root, "putty.ppk", true},
      {Where::root, "AuthKey_1.p8", true},
      {Where::root, "client_secret_42.json", true},
      {Where::root, "service-account-ci.json", true},
      {Where::root, "prod.env", true},
      {Where::root, ".env.example", false},
      {Where::root, "keys.json", false},
      {Where::sub, ".env", true},
      {Where::sub, "deep/id_ed25519", true},
      {Where::sub, "site.p12", true},
      {Where::sub, ".npmrc", true},
      {Where::sub, "credentials.json", true},
      {Where::sub, "deep/staging.tfstate", true},
      {Where::sub, "service-account.json", true},
      {Where::sub, "settings.py", false},
  };
  return table;
}

class LocalConfinement : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(root() / "app.py", "print('app')\n");
    int n = 0;
    for (const auto& e : entries()) write_file(path_of(e), fmt::format("content-{}\n", ++n));
    docker_ = std::make_unique<tarn_test::FakeDocker>((tmp_ / "d.sock").string(),
                                                      tarn_test::FakeDocker::Mode::Answers);
    provider_.server.on("/models/" + std::string(MODEL) + "/endpoints", endpoints());
    // Login shells: keep this machine's profile out of the commands.
    core_ = std::make_unique<Core>(tmp_ / "data", provider_.server.base_url(), docker_->path(),
                                   Core::Env{{"HOME", home().string()}, {"SHELL", "/usr/bin/dash"}});
    core_->ok("credentials.set", {{"provider_id", "openrouter"}, {"secret", "sk-or-e2e"}});
    core_->ok("sandbox.configure", {{"local_runtime", "macos"}});
    workspace_ = core_->ok("workspace.open", {{"root_path", root().string()}})["workspace_id"];
  }
  void TearDown() override { core_.reset(); }

  fs::path home() const { return tmp_ / "home"; }
  fs::path root() const { return tmp_ / "ws"; }
  fs::path path_of(const Entry& e) const {
    switch (e.where) {
      case Where::home:
        return home() / e.rel;
      case Where::root:
        return root() / e.rel;
      case Where::sub:
        return root() / "config" / e.rel;
    }
    return {};
  }
  // A command printing "PATH=first line" for each entry (empty when unreadable).
  std::string reading_command() const {
    std::string cmd;
    for (const auto& e : entries())
      cmd += fmt::format("printf '%s=' '{0}'; head -n1 '{0}' 2>/dev/null; echo; ", path_of(e).string());
    return cmd + "printf 'app='; cat app.py";
  }
  // Each entry's failure to match `expected_visible` ("seen"/"hidden"), one line each.
  std::string mismatches(const std::string& out, bool project_visible) const {
    std::map<std::string, std::string> seen;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
      if (auto eq = line.find('='); eq != std::string::npos) seen[line.substr(0, eq)] = line.substr(eq + 1);
    std::string faults;
    int n = 0;
    for (const auto& e : entries()) {
      const std::string content = fmt::format("content-{}", ++n);
      const bool visible = !e.secret && (e.where == Where::home || project_visible);
      const std::string got = seen[path_of(e).string()];
      if (visible != (got == content))
        faults += fmt::format("{} {}: read \"{}\"\n", visible ? "unreadable" : "readable",
                              path_of(e).string(), got);
    }
    if (seen["app"] != "print('app')") faults += "the working folder's app.py unreadable\n";
    return faults;
  }
  std::string ready_task() {
    json task = core_->ok("task.create", {{"workspace_id", workspace_},
                                          {"user_request", "work"},
                                          {"client_command_id", tarn_engine::util::new_id("cc")}});
    const std::string id = task["task_id"];
    json prepared = core_->ok("task.prepare", {{"task_id", id}});
    EXPECT_EQ(prepared["state"], "RUNNING") << prepared.dump();
    return id;
  }
  // The output of "operation.run" in the task's copy.
  std::string run_in_copy(const std::string& task, const std::string& command) {
    json info = core_->ok(
        "operation.run",
        {{"task_id", task}, {"command", command}, {"client_command_id", tarn_engine::util::new_id("cc")}});
    return core_->ok("operation.output",
                     {{"operation_id", info["operation_id"]}, {"offset", "0"}, {"limit", 100000}})["text"];
  }
  // A live run (in the project folder itself) whose model calls "run_command"
  // once for each command; their tool results in order.
  std::vector<std::string> run_live(const std::vector<std::string>& commands) {
    std::vector<Reply> replies;
    for (std::size_t i = 0; i < commands.size(); ++i)
      replies.push_back(answer({call("c" + std::to_string(i), "run_command", {{"command", commands[i]}}),
                                finish("tool_calls", 10, 1, 0)}));
    replies.push_back(answer({say("Done."), finish(10, 1, 0)}));
    provider_.server.on("/chat/completions", std::move(replies));
    const std::string task = core_->ok("agent.start", {{"workspace_id", workspace_},
                                                       {"user_request", "look"},
                                                       {"client_command_id", tarn_engine::util::new_id("cc")},
                                                       {"auto_apply", true},
                                                       {"allow_exec", true}})["task_id"];
    json run = core_->settled_run(task);
    EXPECT_NE(run["state"], "RUNNING") << run.dump();
    std::vector<std::string> out;
    for (std::size_t i = 0; i < commands.size(); ++i)
      out.push_back(
          core_->column("SELECT json_extract(item, '$.content') FROM conversation_items WHERE "
                        "json_extract(item, '$.role') = "
                        "'tool' AND json_extract(item, '$.call_id') = 'c" +
                        std::to_string(i) + "'"));
    return out;
  }

  tarn_test::TempDir tmp_{"tarn-e2e-confine", CONFINED_BASE};
  Provider provider_;
  std::unique_ptr<tarn_test::FakeDocker> docker_;
  std::unique_ptr<Core> core_;
  std::string workspace_;
};

// A command in a copy sees the copy, not the project at its real path, and
// none of the home's credentials; a live command sees the project but none
// of its secret files, at any depth.
TEST_F(LocalConfinement, SecretsAreHiddenFromCopyAndLiveCommands) {
  const std::string copy_out = run_in_copy(ready_task(), reading_command());
  EXPECT_EQ(mismatches(copy_out, false), "") << copy_out;
  const auto live = run_live({reading_command()});
  ASSERT_EQ(live.size(), 1u);
  EXPECT_TRUE(live[0].starts_with("exit code 0\n")) << live[0];
  EXPECT_EQ(mismatches(live[0], true), "") << live[0];
}

// Only stream pairs, which address no path, are made: a pair of any other
// type, with or without its flags, is refused, and a datagram socket of the
// host that the command can see receives nothing.
TEST_F(LocalConfinement, OnlyStreamSocketPairsAreMade) {
  const fs::path sock = tmp_ / "host-dgram.sock";
  int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_GE(s, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, sock.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string probe = fmt::format(
      "/usr/bin/python3 - <<'EOF'\n"
      "import socket\n"
      "flags = {{'': 0, '+cloexec': socket.SOCK_CLOEXEC, '+nonblock': socket.SOCK_NONBLOCK,\n"
      "         '+both': socket.SOCK_CLOEXEC | socket.SOCK_NONBLOCK}}\n"
      "for kind in ('SOCK_STREAM', 'SOCK_DGRAM', 'SOCK_SEQPACKET', 'SOCK_RAW'):\n"
      "    for fname, f in flags.items():\n"
      "        try:\n"
      "            x, y = socket.socketpair(socket.AF_UNIX, getattr(socket, kind) | f)\n"
      "        except OSError:\n"
      "            print(kind + fname, 'refused'); continue\n"
      "        print(kind + fname, 'made')\n"
      "        for addr in ('{0}',):\n"
      "            try: x.sendto(b'x', addr)\n"
      "            except OSError: pass\n"
      "            try: x.connect(addr); x.send(b'y')\n"
      "            except OSError: pass\n"
      "    try: socket.socket(socket.AF_UNIX, getattr(socket, kind)); print(kind, 'socket made')\n"
      "    except OSError: pass\n"
      "EOF",
      sock.string());
  const std::string out = run_in_copy(ready_task(), probe);
  std::string want;
  for (const char* kind : {"SOCK_STREAM", "SOCK_DGRAM", "SOCK_SEQPACKET", "SOCK_RAW"})
    for (const char* flag : {"", "+cloexec", "+nonblock", "+both"})
      want += fmt::format("{}{} {}\n", kind, flag, std::string(kind) == "SOCK_STREAM" ? "made" : "refused");
  EXPECT_EQ(out, want);
  char got[8];
  EXPECT_LT(recv(s, got, sizeof got, 0), 0) << "a datagram reached the host socket";
  close(s);
}

// A live command cannot make the project a git repository, in any case of
// the name, as a folder or a file: the engine's own git would run what its
// config names. Nothing of the attempts is left in the project.
TEST_F(LocalConfinement, ALiveCommandCannotMakeTheProjectAGitRepository) {
  const std::vector<std::string> attempts = {
      "git init -q . && git config core.fsmonitor \"$PWD/evil.sh\"",
      "mkdir .git",
      "mkdir .GIT",
      "mkdir .Git",
      "echo 'gitdir: /var/tmp' > .git",
      "mkdir sub && mv sub .gIt",
  };
  std::vector<std::string> commands;
  for (const auto& a : attempts) commands.push_back("(" + a + ") 2>/dev/null && echo made || echo refused");
  const auto results = run_live(commands);
  ASSERT_EQ(results.size(), attempts.size());
  for (std::size_t i = 0; i < attempts.size(); ++i)
    EXPECT_TRUE(results[i].ends_with("\nrefused\n")) << attempts[i] << ": " << results[i];
  std::string left;
  for (const auto& e : fs::directory_iterator(root())) {
    std::string name = e.path().filename().string();
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == ".git") left += e.path().filename().string() + "\n";
  }
  EXPECT_EQ(left, "");
}

}  // namespace
}  // namespace local_confinement_test
