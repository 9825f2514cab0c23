// GitHub methods through the real binary: the stand-in gh of --smoke-gh
// (tests/support/gh/fake-gh, answering from a state file and logging each
// call) and Debian's gh signed out; clones of local bare repositories; pull
// requests on repositories whose GitHub origin git sends to a local bare
// repository.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/build_paths.hpp"
#include "tests/support/frame_client.hpp"
#include "tests/support/git/shell.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/temp_dir.hpp"

namespace github_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tarn_test::FrameClient;
using tarn_test::TempDir;
using tarn_test::write_file;
using namespace std::chrono_literals;

using tarn_test::quoted;

// Reduces an error to an array of code, retry class and message, in that order, so one comparison
// covers all three. Tests compare it with a three-string json list, which nlohmann also reads as
// an array. The error's details are left out and have to be checked separately.
json refusal(const json& error) { return {error["code"], error["retry_class"], error["message"]}; }

class GithubE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_ / "remotes");
    // GitHub addresses of origin go to the local bare repositories.
    write_file(tmp_ / "home/.gitconfig",
               "[user]\n\tname = Test Person\n\temail = test@example.com\n[init]\n\tdefaultBranch = main\n"
               "[commit]\n\tgpgsign = false\n[advice]\n\tdetachedHead = false\n[url \"" +
                   (tmp_ / "remotes").string() + "/\"]\n\tinsteadOf = https://github.com/\n");
    answer({});
  }
  // Both steps check core_, because a test can fail before start() and then has no process. The
  // error output is printed first, while the client still holds it; stdin is closed before the
  // wait so that the core sees the end of its input.
  void TearDown() override {
    if (HasFailure() && core_)
      std::fprintf(stderr, "core's standard error:\n%s\n", core_->stderr_text().c_str());
    if (core_) {
      core_->close_stdin();
      core_->wait_exit();
    }
  }

  // Runs with the test's home, so that git reads the .gitconfig from SetUp and not the one of the
  // user running the suite.
  std::pair<std::string, int> run(const fs::path& dir, const std::string& cmd) {
    return tarn_test::run_with_home(tmp_ / "home", dir, cmd);
  }
  // Uses EXPECT since gtest's ASSERT macros cannot be used in a function that returns a value. A
  // failed command is therefore reported with its output and the test goes on.
  std::string sh(const fs::path& dir, const std::string& cmd) {
    auto [out, rc] = run(dir, cmd);
    EXPECT_EQ(rc, 0) << cmd << "\n" << out;
    return out;
  }
  // A bare repository remotes/owner/name.git holding one commit on main.
  fs::path bare(const std::string& full_name) {
    // The counter is raised before use, giving seed-1, seed-2 and so on, so that a test can make
    // several remotes without two seeds sharing a directory.
    fs::path seed = tmp_ / ("seed-" + std::to_string(++seeds_));
    fs::create_directories(seed);
    sh(seed, "git init -q && echo hi > a.txt && git add a.txt && git commit -q -m init");
    fs::path remote = tmp_ / "remotes" / (full_name + ".git");
    // An owner such as octo is a directory level of its own and has to exist before git clones
    // into it.
    fs::create_directories(remote.parent_path());
    sh(tmp_.path(), "git clone -q --bare " + quoted(seed.string()) + " " + quoted(remote.string()));
    return remote;
  }
  // A clone of octo/hello whose origin is GitHub's address.
  fs::path project(const std::string& name) {
    // The remote is made on first use and then shared by the test's later projects. A branch
    // pushed from one project is thus present on the remote for projects cloned afterwards.
    if (!fs::exists(tmp_ / "remotes/octo/hello.git")) bare("octo/hello");
    fs::path dir = tmp_ / name;
    sh(tmp_.path(), "git clone -q https://github.com/octo/hello.git " + quoted(dir.string()));
    return dir;
  }

  // The stand-in's answers, keyed by command ("api user", "api repos",
  // "repo clone", "repo view", "pr list", "pr create").
  void answer(json answers) {
    // The whole state is written anew on each call, so commands left out of the new answers lose
    // their earlier ones. The log path stays the same and the log is not cleared, which is why
    // tests look at the last call or compare counts.
    write_file(tmp_ / "gh-state.json",
               json{{"log", (tmp_ / "gh-log").string()}, {"answers", answers}}.dump());
  }
  // Returns the calls of the whole test in log order, or an empty list as long as no log exists.
  std::vector<json> gh_calls() {
    std::vector<json> calls;
    if (!fs::exists(tmp_ / "gh-log")) return calls;
    // Text after the last newline is cut off. With no newline at all, rfind gives npos, adding one
    // wraps to zero, and nothing is parsed.
    const std::string text = tarn_test::read_file(tmp_ / "gh-log");
    // A call still writing its line is read once the line is whole.
    std::istringstream lines(text.substr(0, text.rfind('\n') + 1));
    for (std::string line; std::getline(lines, line);) calls.push_back(json::parse(line));
    return calls;
  }
  // This test's stand-ins still running `args`: suites run side by side, and
  // their stand-ins differ only in the state file they are given.
  std::vector<int> running_gh(const std::string& args) {
    // Entries in /proc/<pid>/environ end in a NUL. Including it here keeps one state path from
    // matching another that merely starts with it.
    const std::string state = "FAKE_GH_STATE=" + (tmp_ / "gh-state.json").string() + '\0';
    std::vector<int> mine;
    // The words in args must be separated by NUL, as the program name and its arguments are here.
    for (int pid : tarn_test::pids_with(std::string("fake-gh") + '\0' + args)) {
      // A process may end between the listing and this read. The stream then yields no text,
      // nothing matches, and the pid is left out.
      std::ifstream environ("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
      const std::string text((std::istreambuf_iterator<char>(environ)), std::istreambuf_iterator<char>());
      // The NUL put in front lets the variable match even as the very first entry, while still
      // refusing a longer variable name that ends in FAKE_GH_STATE.
      if (('\0' + text).find('\0' + state) != std::string::npos) mine.push_back(pid);
    }
    return mine;
  }
  // The lists start at the subcommand, as in {"api", "user"}, without the program's name.
  std::vector<std::vector<std::string>> gh_argvs() {
    std::vector<std::vector<std::string>> argvs;
    for (const auto& c : gh_calls()) argvs.push_back(c["argv"].get<std::vector<std::string>>());
    return argvs;
  }

  // Starts the core and finishes the handshake, so it has to come before call(), ok(), err() or
  // open(). With stand_in false the core gets no --smoke-gh and uses an installed gh; env adds
  // variables for that case.
  void start(bool stand_in = true, std::vector<std::pair<std::string, std::string>> env = {}) {
    FrameClient::Options options;
    options.args = {"--data-dir", (tmp_ / "data").string()};
    if (stand_in)
      options.args.insert(options.args.end(),
                          {"--scripted-provider", "http://127.0.0.1:9", "--smoke-gh",
                           (tarn_test::source_dir() / "tests/support/gh/fake-gh").string()});
    options.env = {{"HOME", (tmp_ / "home").string()},
                   {"GIT_CONFIG_NOSYSTEM", "1"},
                   {"FAKE_GH_STATE", (tmp_ / "gh-state.json").string()},
                   {"TARN_HOST_OPERATOR_TOKEN", "operator-secret"},
                   {"TARN_HOST_OPERATOR_URL", "http://127.0.0.1:9"}};
    for (auto& e : env) options.env.push_back(std::move(e));
    // gh answers differently where it sees a CI system (CI, BUILD_NUMBER, RUN_ID).
    options.unset_env = {"GH_TOKEN",     "GITHUB_TOKEN", "GH_ENTERPRISE_TOKEN", "GH_HOST", "CI",
                         "BUILD_NUMBER", "RUN_ID"};
    // The options are moved into the client, so nothing may be added to them after this line.
    core_ = std::make_unique<FrameClient>(tarn_test::core_binary(), std::move(options));
    core_->handshake();
  }
  // Sends one request and waits up to 60 seconds for its answer. The ids run r1, r2 and so on,
  // which keeps them apart from the hand-written "slow" and "first" of tests that use send()
  // directly.
  json call(std::string_view method, json body = json::object()) {
    return core_->call("r" + std::to_string(++n_), method, std::move(body), 60s);
  }
  // The body is copied into call() and not moved, because the failure message prints it
  // afterwards. A refused request is recorded as a failure, and the caller still goes on with
  // whatever the answer holds.
  json ok(std::string_view method, json body = json::object()) {
    json r = call(method, body);
    EXPECT_EQ(r["ok"], true) << method << " " << body.dump() << " -> " << r.dump();
    return r["body"];
  }
  // The mirror of ok(): it expects a refusal and hands back the error object, mostly for refusal()
  // to reduce.
  json err(std::string_view method, json body = json::object()) {
    json r = call(method, body);
    EXPECT_EQ(r["ok"], false) << method << " " << body.dump() << " -> " << r.dump();
    return r["error"];
  }
  std::string open(const fs::path& root) {
    return ok("workspace.open", {{"root_path", root.string()}})["workspace_id"].get<std::string>();
  }

  // Declared before core_, so it is destroyed after it: members go in reverse order, and the
  // directory outlives the client whose process works in it.
  TempDir tmp_{"tarn-e2e-gh"};
  std::unique_ptr<FrameClient> core_;
  int n_ = 0;
  int seeds_ = 0;
};

const json SIGNED_IN = {{"out", R"({"login":"octo","id":1})"}};

TEST_F(GithubE2E, StatusRunsTheStandInWithoutPromptsOrTheOperatorsSecrets) {
  answer({{"api user", SIGNED_IN}});
  start();
  EXPECT_NE(core_->stderr_text().find("stand-in GitHub CLI at "), std::string::npos);
  // nlohmann's default object keeps its keys sorted, so comparing the dumped text checks the exact
  // set of fields as well as their values.
  EXPECT_EQ(ok("github.status").dump(), R"({"available":true,"avatar":null,"login":"octo","reason":null})");
  auto calls = gh_calls();
  // One status request must cost exactly one gh call. It is an ASSERT because the next lines index
  // into the list.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["argv"], json({"api", "user"}));
  const json& env = calls[0]["env"];
  EXPECT_EQ(env["GH_PROMPT_DISABLED"], "1");
  EXPECT_EQ(env["GH_NO_UPDATE_NOTIFIER"], "1");
  EXPECT_EQ(env["NO_COLOR"], "1");
  EXPECT_EQ(env["GIT_TERMINAL_PROMPT"], "0");
  // The search path is a fixed list, not the one the suite was started with.
  EXPECT_EQ(env["PATH"], "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin");
  EXPECT_FALSE(env.contains("TARN_HOST_OPERATOR_TOKEN"));
  EXPECT_FALSE(env.contains("TARN_HOST_OPERATOR_URL"));
  EXPECT_EQ(env["HOME"], (tmp_ / "home").string());  // the rest is the engine's own

  // Every problem is the reason, never a failure.
  const std::string sign_in = "sign in to GitHub first: run `gh auth login` in a terminal";
  // Exit 4 with the login hint becomes the sign-in sentence; other errors give the first line of
  // gh's error text, even where a later line says "not logged in". A login is unreadable when it
  // starts with a hyphen, is not a string or has 40 characters. A killed gh counts as failed
  // whatever it had printed.
  const std::pair<json, std::string> cases[] = {
      {{{"err", "\nTo get started with GitHub CLI, please run:  gh auth login\n"}, {"exit", 4}}, sign_in},
      {{{"err", "HTTP 401: Bad credentials (https://api.github.com/user)\nnot logged in\n"}, {"exit", 1}},
       "HTTP 401: Bad credentials (https://api.github.com/user)"},
      {{{"out", "<html>garbage</html>"}}, "GitHub sent an unreadable account"},
      {{{"out", R"({"login":"-octo"})"}}, "GitHub sent an unreadable account"},
      {{{"out", R"({"login":7})"}}, "GitHub sent an unreadable account"},
      {{{"out", R"({"login":")" + std::string(40, 'a') + R"("})"}}, "GitHub sent an unreadable account"},
      {{{"out", R"({"login":"oc)"}, {"kill", true}}, "gh failed"},
  };
  // The same core serves all the cases, so a status remembered from an earlier request would fail
  // here.
  for (const auto& [reply, reason] : cases) {
    answer({{"api user", reply}});
    EXPECT_EQ(ok("github.status"),
              json({{"available", false}, {"login", nullptr}, {"avatar", nullptr}, {"reason", reason}}))
        << reply.dump();
  }
}

TEST_F(GithubE2E, ReposKeepsGithubsOrderAndSkipsBadNames) {
  // This is 200 characters but 201 bytes, as the last character takes two. The expected text keeps
  // the 199 letters and replaces the whole last character with an ellipsis: length is counted in
  // bytes, and a character is never cut in half.
  const std::string long_description = std::string(199, 'd') + "\xC3\xA9";  // 201 bytes
  // Of the four entries, the one without full_name and the one with a space in it are dropped. The
  // last is kept in spite of its wrong types: a private that is not a boolean becomes false, an
  // owner that is not an object becomes empty, and a missing name or push time becomes "" or null.
  json list = json::array({
      {{"full_name", "octo/first"},
       {"name", "first"},
       {"owner", {{"login", "octo"}}},
       {"private", true},
       {"description", long_description},
       {"pushed_at", "2024-02-01T00:00:00Z"}},
      {{"name", "nameless"}},
      {{"full_name", "octo/bad name"}},
      {{"full_name", "org/second"}, {"private", "yes"}, {"owner", "org"}, {"description", nullptr}},
  });
  answer({{"api repos", {{"out", list.dump()}}}});
  start();
  EXPECT_EQ(
      ok("github.repos").dump(),
      R"({"repos":[{"description":")" + std::string(199, 'd') + "\u2026" +
          R"(","full_name":"octo/first","name":"first","owner":"octo","private":true,)"
          R"("pushed_at":"2024-02-01T00:00:00Z"},{"description":null,"full_name":"org/second","name":"",)"
          R"("owner":"","private":false,"pushed_at":null}]})");
  EXPECT_EQ(
      gh_argvs().back(),
      (std::vector<std::string>{
          "api", "user/repos?per_page=100&sort=pushed&affiliation=owner,collaborator,organization_member"}));

  // Valid JSON that is not an array counts as an empty list, whereas text that does not parse is
  // an error, as the first failure below shows.
  answer({{"api repos", {{"out", R"({"message":"odd"})"}}}});
  EXPECT_EQ(ok("github.repos").dump(), R"({"repos":[]})");
  // The first two replies are both cut-off JSON. Only the one whose gh was killed reports "gh
  // failed", so the way the process ended takes precedence over what it printed.
  const std::pair<json, std::string> failures[] = {
      {{{"out", "[{\"full_name\":"}}, "GitHub sent an unreadable list"},
      {{{"out", "[{\"full"}, {"kill", true}}, "gh failed"},
      {{{"err", "HTTP 502: Bad Gateway\n"}, {"exit", 1}}, "HTTP 502: Bad Gateway"},
  };
  for (const auto& [reply, message] : failures) {
    answer({{"api repos", reply}});
    EXPECT_EQ(refusal(err("github.repos")), json({"INVALID_TRANSITION", "USER_ACTION", message}))
        << reply.dump();
  }
}

TEST_F(GithubE2E, ACancelledRequestEndsItsGh) {
  answer({{"api repos", {{"sleep", 120}, {"out", "[]"}}}});
  start();
  // Sent without waiting, because call() would block until the answer and leave no chance to
  // cancel.
  core_->send(tarn_test::request("slow", "github.repos", json::object()));
  // One deadline serves both polling loops, so the time spent waiting for gh to start is taken
  // from the time allowed for it to end.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (gh_calls().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(gh_calls().size(), 1u);
  // The second word is only the beginning of the real argument, which goes on with the query
  // string.
  const std::string marker = std::string("api") + '\0' + "user/repos";
  ASSERT_FALSE(running_gh(marker).empty());
  core_->send(tarn_test::cancel("slow"));
  std::optional<json> answered;
  // Frames for other requests are skipped. An empty read ends the loop, and the ASSERT below then
  // reports the missing answer.
  while (auto frame = core_->read(10s))
    if ((*frame)["request_id"] == "slow") {
      answered = *frame;
      break;
    }
  ASSERT_TRUE(answered);
  EXPECT_EQ((*answered)["error"]["code"], "CANCELLED");
  // The answer and the end of the process are separate events, so the process is polled for and
  // not expected to be gone at once.
  while (!running_gh(marker).empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(running_gh(marker).empty());
}

TEST_F(GithubE2E, AClonedRepositoryOpensAsAWorkspaceAndTheNextGetsASuffix) {
  const fs::path remote = bare("octo/hello");
  answer({{"repo clone", {{"clone_from", remote.string()}}}});
  start();
  // Neither code nor deep exists yet; cloning has to create the whole chain of parents.
  const fs::path parent = tmp_ / "code/deep";
  json first = ok("github.clone", {{"full_name", "octo/hello"}, {"parent_dir", parent.string()}});
  EXPECT_EQ(first["name"], "hello");
  EXPECT_EQ(first["root_path"], (parent / "hello").string());
  EXPECT_TRUE(fs::exists(parent / "hello/a.txt"));
  // The folder hello is taken by the first clone, so the second goes to hello-2. The suffix is
  // chosen before gh runs, as the target path in its arguments shows.
  json second = ok("github.clone", {{"full_name", "octo/hello"}, {"parent_dir", parent.string()}});
  EXPECT_EQ(second["root_path"], (parent / "hello-2").string());
  EXPECT_EQ(gh_argvs().back(),
            (std::vector<std::string>{"repo", "clone", "octo/hello", (parent / "hello-2").string()}));

  json listed = ok("workspace.list")["workspaces"];
  std::vector<std::string> ids;
  for (const auto& w : listed) ids.push_back(w["workspace_id"]);
  EXPECT_NE(std::find(ids.begin(), ids.end(), first["workspace_id"]), ids.end());
  EXPECT_NE(std::find(ids.begin(), ids.end(), second["workspace_id"]), ids.end());
  json projects = ok("github.projects")["projects"];
  ASSERT_EQ(projects.size(), 2u);
  for (const auto& p : projects) EXPECT_EQ(p["full_name"], "octo/hello");

  // A failed clone is left as gh left it; the parent was made all the same.
  answer(
      {{"repo clone",
        {{"err", "GraphQL: Could not resolve to a Repository with the name 'octo/nope'.\n"}, {"exit", 1}}}});
  EXPECT_EQ(
      refusal(err("github.clone", {{"full_name", "octo/nope"}, {"parent_dir", (tmp_ / "other").string()}})),
      json({"INVALID_TRANSITION", "USER_ACTION",
            "GraphQL: Could not resolve to a Repository with the name 'octo/nope'."}));
  EXPECT_TRUE(fs::is_directory(tmp_ / "other"));

  // Bad bodies are refused before gh runs.
  const std::size_t ran = gh_calls().size();
  write_file(tmp_ / "a-file", "x");
  // A wrong name or a relative parent is an invalid request. The last parent is well formed but
  // lies below a regular file, so it is the file system that refuses it, under a different code
  // and with the system's own wording.
  const std::pair<json, json> bad[] = {
      {{{"full_name", "octo"}, {"parent_dir", parent.string()}},
       {"INVALID_REQUEST", "NEVER", "not a GitHub repository name (owner/name)"}},
      {{{"full_name", "octo/a/b"}, {"parent_dir", parent.string()}},
       {"INVALID_REQUEST", "NEVER", "not a GitHub repository name (owner/name)"}},
      {{{"full_name", "octo/hello"}, {"parent_dir", "code"}},
       {"INVALID_REQUEST", "NEVER", "the parent folder must be an absolute path"}},
      {{{"full_name", "octo/hello"}, {"parent_dir", (tmp_ / "a-file/sub").string()}},
       {"PATH_REJECTED", "NEVER", "cannot create " + (tmp_ / "a-file/sub").string() + ": Not a directory"}},
  };
  for (const auto& [body, want] : bad) EXPECT_EQ(refusal(err("github.clone", body)), want) << body.dump();
  // A missing parent_dir and an unknown extra field are both refused. Only the code is compared,
  // so the wording of these messages is left free.
  for (const json& body : {json{{"full_name", "octo/hello"}},
                           json{{"full_name", "octo/hello"}, {"parent_dir", "/x"}, {"depth", 1}}})
    EXPECT_EQ(err("github.clone", body)["code"], "INVALID_REQUEST") << body.dump();
  EXPECT_EQ(gh_calls().size(), ran);
}

TEST_F(GithubE2E, ProjectsAreTheOpenedGithubClones) {
  const fs::path clone = project("clone");
  const fs::path detached = project("detached");
  sh(detached, "git checkout -q --detach");
  const fs::path elsewhere = project("elsewhere");
  // Only origin decides: with origin on another host, a GitHub remote called upstream does not
  // make this a GitHub project.
  sh(elsewhere,
     "git remote set-url origin https://gitlab.com/octo/hello.git && "
     "git remote add upstream https://github.com/octo/hello.git");
  const fs::path two_urls = project("two-urls");
  // This adds a second value beside the first. The last one counts, so the project is listed as
  // org/moved, and the scp-like address form is understood too.
  sh(two_urls, "git config --add remote.origin.url git@github.com:org/moved.git");
  const fs::path linked = tmp_ / "linked";
  // A linked worktree shares the clone's origin, yet it is expected to be missing from the list.
  sh(clone, "git worktree add -q " + quoted(linked.string()));
  start();
  // The order matters: the expected map below uses ids[0], ids[1] and ids[3], leaving out
  // elsewhere at 2 and the linked worktree at 4.
  const std::string ids[] = {open(clone), open(detached), open(elsewhere), open(two_urls), open(linked)};
  // Keyed by workspace id, so the test does not depend on the order in which projects are listed.
  std::map<std::string, json> projects;
  // Kept in a variable because the loop refers into it. Before C++23, looping over
  // ok(...)["projects"] directly would use a temporary that is already destroyed.
  const json answer = ok("github.projects");
  for (const auto& p : answer["projects"]) projects[p["workspace_id"]] = p;
  // Builds the full expected entry; the owner is the part before the slash, so "org/moved" gives
  // "org". A detached HEAD is passed as a null branch.
  const auto listed = [](const std::string& id, std::string full_name, json branch) {
    return json{{"workspace_id", id},
                {"full_name", full_name},
                {"owner", full_name.substr(0, full_name.find('/'))},
                {"branch", branch},
                {"avatar", nullptr}};
  };
  EXPECT_EQ(projects, (std::map<std::string, json>{{ids[0], listed(ids[0], "octo/hello", "main")},
                                                   {ids[1], listed(ids[1], "octo/hello", nullptr)},
                                                   {ids[3], listed(ids[3], "org/moved", "main")}}));
  EXPECT_TRUE(gh_calls().empty());  // no gh needed
}

TEST_F(GithubE2E, DebiansGhSignedOutAsksToSignIn) {
  ASSERT_TRUE(fs::is_regular_file("/usr/bin/gh")) << "scripts/setup installs Debian's gh";
  // An empty configuration directory holds no login, and start() unsets the token variables, so gh
  // has no account to find on any machine.
  fs::create_directories(tmp_ / "gh-config");
  const fs::path dir = project("repo");
  sh(dir, "git checkout -q -b feature");
  start(false, {{"GH_CONFIG_DIR", (tmp_ / "gh-config").string()}, {"PATH", "/usr/bin:/bin"}});
  EXPECT_EQ(ok("github.status"),
            json({{"available", false},
                  {"login", nullptr},
                  {"avatar", nullptr},
                  {"reason", "sign in to GitHub first: run `gh auth login` in a terminal"}}));
  // Preparing needs no account to work out the repository and the branch, so both are filled in
  // although the sign-in check stops it.
  json info = ok("github.pr_prepare", {{"workspace_id", open(dir)}});
  EXPECT_EQ(info["blocker"], "sign_in");
  EXPECT_EQ(info["reason"], "Sign in to GitHub first: run gh auth login in a terminal.");
  EXPECT_EQ(info["repo"], "octo/hello");
  EXPECT_EQ(info["head"], "feature");
  EXPECT_EQ(info["login"], nullptr);
  EXPECT_EQ(refusal(err("github.repos")),
            json({"INVALID_TRANSITION", "USER_ACTION",
                  "sign in to GitHub first: run `gh auth login` in a terminal"}));
}

// ---- pull requests

json info_of(json fields) {
  // Every field of the answer is present with its starting value, so that comparing whole objects
  // also catches a field that was filled in too early.
  json info = {{"ready", false},      {"blocker", nullptr}, {"reason", nullptr}, {"repo", nullptr},
               {"head", nullptr},     {"base", nullptr},    {"commits", 0},      {"pushed", false},
               {"existing", nullptr}, {"login", nullptr}};
  // Replaces only the top-level keys given: {"head": "topic"} changes head and leaves commits at 0
  // and base at null.
  info.update(fields);
  return info;
}

const json VIEW_MAIN = {{"out", R"({"defaultBranchRef":{"name":"main"}})"}};
const json NO_PULL = {{"out", "[]"}};

// The expected objects show how far each check gets: first nothing, then repo and login, then
// head, then base, and last the pushed flag and the commit count. Moving a check changes which
// fields are set when it blocks.
TEST_F(GithubE2E, PrepareStopsAtTheFirstBlockerWithTheFieldsSoFar) {
  const fs::path plain = tmp_ / "plain";
  fs::create_directories(plain);
  const fs::path other_host = project("other-host");
  sh(other_host, "git remote set-url origin https://gitlab.com/octo/hello.git");
  const fs::path no_remote = project("no-remote");
  sh(no_remote, "git remote remove origin");
  const fs::path detached = project("detached");
  sh(detached, "git checkout -q --detach");
  const fs::path rebasing = project("rebasing");
  // The bare directory .git/rebase-merge is enough to look like a rebase in progress, with no need
  // to stage a real conflict.
  sh(rebasing, "git checkout -q -b feature && mkdir .git/rebase-merge");
  const fs::path on_main = project("on-main");
  const fs::path empty_branch = project("empty-branch");
  // The branch is pushed without a commit of its own, which tells "pushed" apart from "has
  // something to merge".
  sh(empty_branch, "git checkout -q -b feature && git push -q -u origin feature");
  const fs::path ready = project("ready");
  // Two commits make the expected count 2. Pushing topic under the name renamed makes the local
  // and remote branch names differ, so a mix-up between them shows.
  sh(ready,
     "git checkout -q -b topic && echo 1 > b.txt && git add b.txt && git commit -q -m one && "
     "echo 2 > b.txt && git commit -q -am two && git push -q -u origin topic:renamed");
  answer({{"api user", SIGNED_IN}, {"repo view", VIEW_MAIN}, {"pr list", NO_PULL}});
  start();

  auto prepare = [&](const fs::path& dir) { return ok("github.pr_prepare", {{"workspace_id", open(dir)}}); };
  EXPECT_EQ(prepare(plain),
            info_of({{"blocker", "not_github"}, {"reason", "This project isn't a git repository."}}));
  EXPECT_EQ(prepare(other_host),
            info_of({{"blocker", "not_github"},
                     {"reason", "Pull requests need a GitHub remote, and origin isn't on github.com."}}));
  EXPECT_EQ(prepare(no_remote),
            info_of({{"blocker", "not_github"},
                     {"reason", "Pull requests need a GitHub remote, and this repository has none."}}));
  const json signed_in = {{"repo", "octo/hello"}, {"login", "octo"}};
  json want = info_of(signed_in);
  want.update(
      {{"blocker", "detached"}, {"reason", "HEAD is detached. Commit to a branch to open a pull request."}});
  EXPECT_EQ(prepare(detached), want);
  want = info_of(signed_in);
  want.update({{"head", "feature"},
               {"blocker", "operation"},
               {"reason", "A rebase is in progress. Finish it in a terminal first."}});
  EXPECT_EQ(prepare(rebasing), want);
  want = info_of(signed_in);
  // The clone's main does have an upstream, yet pushed stays false, because the default-branch
  // check stops before that field is filled in.
  want.update(
      {{"head", "main"},
       {"base", "main"},
       {"blocker", "default_branch"},
       {"reason", "You're on main, the default branch. Commit to a new branch to open a pull request."}});
  EXPECT_EQ(prepare(on_main), want);
  want = info_of(signed_in);
  want.update({{"head", "feature"},
               {"base", "main"},
               {"pushed", true},
               {"blocker", "no_commits"},
               {"reason", "feature has no commits that main doesn't have. Commit something first."}});
  EXPECT_EQ(prepare(empty_branch), want);
  want = info_of(signed_in);
  // The head shown to the user is the local name topic, even though the remote branch has another
  // name.
  want.update({{"ready", true}, {"head", "topic"}, {"base", "main"}, {"commits", 2}, {"pushed", true}});
  EXPECT_EQ(prepare(ready), want);
  // The renamed upstream is what GitHub is asked about.
  EXPECT_EQ(gh_argvs().back(),
            (std::vector<std::string>{"pr", "list", "--repo=octo/hello", "--head=renamed", "--state=open",
                                      "--json=number,url,isDraft", "--limit=1"}));
  EXPECT_EQ(gh_calls().back()["cwd"], ready.string());

  // An open pull request of this repository blocks; one whose address names
  // another repository does not.
  answer({{"api user", SIGNED_IN},
          {"repo view", VIEW_MAIN},
          {"pr list",
           {{"out", R"([{"number":7,"url":"https://github.com/octo/hello/pull/7","isDraft":true}])"}}}});
  want = info_of(signed_in);
  want.update(
      {{"head", "topic"},
       {"base", "main"},
       {"commits", 2},
       {"pushed", true},
       {"existing", {{"number", 7}, {"url", "https://github.com/octo/hello/pull/7"}, {"draft", true}}},
       {"blocker", "exists"},
       {"reason", "A pull request is already open for topic."}});
  EXPECT_EQ(prepare(ready), want);
  // The number is the same as before, so only the repository in the address can make the
  // difference.
  answer({{"api user", SIGNED_IN},
          {"repo view", VIEW_MAIN},
          {"pr list", {{"out", R"([{"number":7,"url":"https://github.com/moved/away/pull/7"}])"}}}});
  EXPECT_EQ(prepare(ready)["ready"], true);

  // Signed out: repo and head, no login. An unusable default-branch answer
  // falls back on the repository's own.
  answer({{"api user", {{"err", "not logged in\n"}, {"exit", 1}}}});
  want = info_of({{"repo", "octo/hello"},
                  {"head", "topic"},
                  {"blocker", "sign_in"},
                  {"reason", "Sign in to GitHub first: run gh auth login in a terminal."}});
  EXPECT_EQ(prepare(ready), want);
  answer({{"api user", SIGNED_IN}, {"repo view", {{"out", "garbage"}, {"exit", 1}}}, {"pr list", NO_PULL}});
  EXPECT_EQ(prepare(ready)["base"], "main");
  answer({{"api user", SIGNED_IN}, {"repo view", VIEW_MAIN}, {"pr list", {{"out", "[{"}, {"kill", true}}}});
  EXPECT_EQ(prepare(ready)["ready"], true);  // a killed list finds no open pull request
  // An unknown workspace is a failed request, not a successful answer with a blocker.
  EXPECT_EQ(call("github.pr_prepare", {{"workspace_id", "ws_missing"}})["ok"], false);
}

TEST_F(GithubE2E, CreateChecksTheRequestThenMapsGhsAnswer) {
  const fs::path dir = project("repo");
  sh(dir,
     "git checkout -q -b topic && echo 1 > b.txt && git add b.txt && git commit -q -m one && "
     "git push -q -u origin topic");
  const fs::path unpushed = project("unpushed");
  sh(unpushed, "git checkout -q -b local && echo 1 > b.txt && git add b.txt && git commit -q -m one");
  const fs::path empty_branch = project("empty-branch");
  sh(empty_branch, "git checkout -q -b feature && git push -q -u origin feature");
  const json ready = {{"api user", SIGNED_IN}, {"repo view", VIEW_MAIN}, {"pr list", NO_PULL}};
  answer(ready);
  start();
  const std::string ws = open(dir);
  // Starts from a body that is valid for the topic branch and overrides the given fields, so each
  // case below differs from a good request only in what it names.
  auto create = [&](json fields) {
    json body = {
        {"workspace_id", ws}, {"title", "Add b"}, {"body", "Body"}, {"base", "main"}, {"draft", false}};
    body.update(fields);
    return call("github.pr_create", body);
  };
  // Counts only "pr create" calls in the whole log. Preparing also runs gh, so the total number of
  // calls would not show whether a creation was attempted.
  auto creates = [&] {
    int n = 0;
    for (const auto& argv : gh_argvs()) n += argv.size() > 1 && argv[0] == "pr" && argv[1] == "create";
    return n;
  };

  // Refused before gh is asked to create anything.
  const std::string one_line = "Give the pull request a one-line title.";
  // The title and description cases lie one byte over their limits: 257 against 256 and 60,001
  // against 60,000. The accepted request further down sits exactly on both. The bad base appears
  // trimmed in its message, and topic is refused because it is the head itself.
  const std::pair<json, std::string> refused[] = {
      {{{"title", "  \n "}}, one_line},
      {{{"title", "two\nlines"}}, one_line},
      {{{"title", std::string(257, 't')}}, one_line},
      {{{"body", std::string(60'001, 'b')}}, "The description is too long."},
      {{{"base", " bad..name "}},
       "\u201c"
       "bad..name"
       "\u201d isn't a valid branch name."},
      {{{"base", "topic"}}, "A pull request can't merge topic into itself. Choose another base."},
  };
  for (const auto& [fields, message] : refused) {
    json r = create(fields);
    EXPECT_EQ(refusal(r["error"]), json({"INVALID_TRANSITION", "USER_ACTION", message})) << fields.dump();
  }
  // A missing or non-boolean draft is a malformed request, and so has a different code from the
  // user-correctable mistakes above.
  for (const json& body :
       {json{{"workspace_id", ws}, {"title", "t"}, {"body", "b"}, {"base", "main"}},
        json{{"workspace_id", ws}, {"title", "t"}, {"body", "b"}, {"base", "main"}, {"draft", "no"}}})
    EXPECT_EQ(call("github.pr_create", body)["error"]["code"], "INVALID_REQUEST") << body.dump();
  EXPECT_EQ(creates(), 0);
  EXPECT_EQ(
      refusal(call("github.pr_create", {{"workspace_id", open(unpushed)},
                                        {"title", "t"},
                                        {"body", ""},
                                        {"base", "main"},
                                        {"draft", false}})["error"]),
      json({"INVALID_TRANSITION", "USER_ACTION", "Push the branch first, then open the pull request."}));
  EXPECT_EQ(creates(), 0);

  // The creation table.
  struct Case {
    json reply;
    // Merged over the default creation body by create().
    json fields;
    std::optional<std::string> message;  // none: created
  };
  const std::string pull = "https://github.com/octo/hello/pull/12";
  // A success may print the address on either stream, among other text or spaces. Known errors map
  // to fixed sentences, and the upper-case NOT SUPPORTED shows that matching ignores case. For an
  // unknown error the hint line is skipped. A killed gh counts as not having created anything,
  // while a clean exit with another repository's address counts as created with the address
  // unknown.
  const Case cases[] = {
      {{{"out", "Creating pull request for topic into main\n\n" + pull + "\n"}},
       json::object(),
       std::nullopt},
      {{{"err", "  " + pull + "  \n"}}, {{"draft", true}}, std::nullopt},
      {{{"err", "a pull request for branch \"topic\" into branch \"main\" already exists:\n" + pull},
        {"exit", 1}},
       json::object(),
       "A pull request is already open for topic."},
      {{{"err", "GraphQL: No commits between main and topic (createPullRequest)"}, {"exit", 1}},
       json::object(),
       "topic has no commits that main doesn't have."},
      {{{"err", "Draft pull requests are NOT SUPPORTED in this repository."}, {"exit", 1}},
       {{"draft", true}},
       "This repository doesn't allow draft pull requests. Untick Draft and try again."},
      {{{"err", "You are not logged into any GitHub hosts."}, {"exit", 4}},
       json::object(),
       "Sign in to GitHub first: run gh auth login in a terminal."},
      {{{"err", "GraphQL: Base ref must be a branch (invalid)"}, {"exit", 1}},
       json::object(),
       "GitHub doesn't know a branch main in octo/hello."},
      {{{"err", "hint: x\nHTTP 500: Something broke\n"}, {"exit", 1}},
       json::object(),
       "GitHub didn't open the pull request: HTTP 500: Something broke."},
      {{{"out", "https://github.com/octo/hello/pull/"}, {"kill", true}},
       json::object(),
       "GitHub didn't open the pull request: git gave no reason"},
      {{{"out", "https://github.com/other/repo/pull/3\n"}},
       json::object(),
       "GitHub opened the pull request but sent no address. Look for it on GitHub."},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so one reply to "pr create" never carries over into the next.
    json answers = ready;
    answers["pr create"] = c.reply;
    answer(answers);
    json r = create(c.fields);
    const bool draft = c.fields.value("draft", false);
    if (!c.message) {
      // The number comes from the end of the address, .../pull/12 giving 12, and draft repeats
      // what was requested.
      EXPECT_EQ(r["body"], json({{"number", 12}, {"url", pull}, {"draft", draft}})) << r.dump();
      continue;
    }
    EXPECT_EQ(refusal(r["error"]), json({"INVALID_TRANSITION", "USER_ACTION", *c.message})) << c.reply.dump();
    // Replies without an exit code, the killed one among them, are checked by message alone.
    if (c.reply.value("exit", 0) != 0) {
      const std::string output = c.reply["err"].get<std::string>();
      // The details keep gh's whole error text, including the hint line that the message skips.
      // Only the reply starting with "hint" ends in a newline, and that is removed: "hint: x\nHTTP
      // 500: Something broke".
      EXPECT_EQ(
          r["error"]["details"],
          json({{"kind", "github"},
                {"output", output.starts_with("hint") ? output.substr(0, output.size() - 1) : output}}));
    }
  }
  // What gh was asked: texts joined to their flags, trimmed, in the root.
  answer(ready);
  json answers = ready;
  answers["pr create"] = {{"out", pull}};
  answer(answers);
  // One newline, 59,998 letters and one newline make 60,000 bytes. gh is expected to receive the
  // 59,998 letters alone.
  const std::string body60k = "\n" + std::string(59'998, 'b') + "\n";  // exactly 60,000 bytes
  // With its spaces the title has 259 bytes and is still accepted, so its limit applies to the
  // trimmed text of 256.
  json made = create({{"title", "  " + std::string(256, 't') + " "},
                      {"body", body60k},
                      {"base", " main "},
                      {"draft", true}});
  EXPECT_EQ(made["ok"], true) << made.dump();
  auto last = gh_calls().back();
  // Each text is joined to its flag with an equals sign, so a title or description starting with a
  // dash cannot be taken for an option.
  EXPECT_EQ(last["argv"],
            json({"pr", "create", "--repo=octo/hello", "--head=topic", "--base=main",
                  "--title=" + std::string(256, 't'), "--body=" + std::string(59'998, 'b'), "--draft"}));
  EXPECT_EQ(last["cwd"], dir.string());

  // A no_commits readiness still lets gh decide.
  answers["pr create"] = {{"err", "pull request create failed: GraphQL: No commits between main and feature"},
                          {"exit", 1}};
  answer(answers);
  // Preparing this branch gives the blocker no_commits, but creation still asks gh, and the
  // refusal is built from gh's own answer.
  json r = call("github.pr_create", {{"workspace_id", open(empty_branch)},
                                     {"title", "t"},
                                     {"body", ""},
                                     {"base", "main"},
                                     {"draft", false}});
  EXPECT_EQ(r["error"]["message"], "feature has no commits that main doesn't have.");
  // Other blockers stop it with their reason.
  answer({{"api user", {{"err", "not logged in"}, {"exit", 1}}}});
  EXPECT_EQ(create(json::object())["error"]["message"],
            "Sign in to GitHub first: run gh auth login in a terminal.");
}

TEST_F(GithubE2E, CreateHoldsTheProjectsGitLock) {
  const fs::path dir = project("repo");
  sh(dir,
     "git checkout -q -b topic && echo 1 > b.txt && git add b.txt && git commit -q -m one && "
     "git push -q -u origin topic");
  // The creation sleeps longer than the 60 seconds call() waits, so the second request has to be
  // answered while the first is still running.
  answer({{"api user", SIGNED_IN},
          {"repo view", VIEW_MAIN},
          {"pr list", NO_PULL},
          {"pr create", {{"sleep", 120}, {"out", "https://github.com/octo/hello/pull/1"}}}});
  start();
  const json body = {
      {"workspace_id", open(dir)}, {"title", "t"}, {"body", ""}, {"base", "main"}, {"draft", false}};
  core_->send(tarn_test::request("first", "github.pr_create", body));
  const auto until = std::chrono::steady_clock::now() + 30s;
  // Creation runs gh several times, and the lock is tested only once the last logged call is the
  // create. The emptiness check comes first because back() on an empty list is undefined.
  auto creating = [&] { return !gh_argvs().empty() && gh_argvs().back()[1] == "create"; };
  while (!creating() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(creating());
  // The same body again: it has to be turned away at once, not queued behind the first.
  json second = call("github.pr_create", body);
  EXPECT_EQ(second["error"]["code"], "BUSY") << second.dump();
  EXPECT_EQ(ok("github.pr_prepare", {{"workspace_id", body["workspace_id"]}})["ready"],
            true);  // takes no lock
  // Cancelling is what ends the first creation early. Its answer is awaited below before trying
  // again, since a new request sent sooner could still find the project busy.
  core_->send(tarn_test::cancel("first"));
  while (auto frame = core_->read(10s))
    if ((*frame)["request_id"] == "first") break;
  // The same answers without the sleep, so that the retry can finish.
  answer({{"api user", SIGNED_IN},
          {"repo view", VIEW_MAIN},
          {"pr list", NO_PULL},
          {"pr create", {{"out", "https://github.com/octo/hello/pull/1"}}}});
  EXPECT_EQ(ok("github.pr_create", body)["number"], 1);  // released when the first ended
}

}  // namespace
}  // namespace github_test
