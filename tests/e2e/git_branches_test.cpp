// Branches, push and model-written messages through the real binary, on
// repositories made with Debian's git: the listing held against
// `git for-each-ref`, checkout and branch creation with git's real refusals,
// pushes to loopback remotes that refuse in each way git reports (hooks, a
// missing repository, HTTP 401 and 403, an SSH server that does not know us),
// a kill of the engine in the middle of a push, and "git.message" against the
// scripted provider.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/agent_e2e.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/frame_client.hpp"
#include "tests/support/git/shell.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/provider_thread.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

namespace git_branches_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tarn_test::FrameClient;
using tarn_test::Reply;
using tarn_test::TempDir;
using tarn_test::write_file;
using namespace std::chrono_literals;
namespace e2e = tarn_test::agent_e2e;

using tarn_test::quoted;

// Reads the file byte for byte. A file that cannot be opened gives an empty string rather than an
// error, so a caller who needs the content must know that the file exists.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A key that is missing and a key that holds null count as the same thing here. The contains test
// has to come first: indexing a const json object with a missing key is undefined in
// nlohmann::json.
bool absent(const json& j, const char* key) { return !j.contains(key) || j[key].is_null(); }

// Works on its own copy and looks at the top level only, so nulls inside nested values stay. The
// erase call returns the next iterator, which is why the loop advances itself only in the other
// case. For example, {"name":"main","worktree":null} becomes {"name":"main"}.
json without_nulls(json j) {
  for (auto it = j.begin(); it != j.end();) it = it->is_null() ? j.erase(it) : std::next(it);
  return j;
}

// A helper process of the test, stopped with it.
struct Child {
  // The value -1 stands for no process, and a failed fork leaves it too. The destructor's test for
  // a positive pid matters: kill with -1 signals every process the user may signal, and with 0 the
  // test's own process group.
  pid_t pid = -1;
  // SIGKILL cannot be caught, so the waitpid that follows does not wait on the helper's goodwill,
  // and it reaps the process so that no zombie remains.
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// Gives each test its own temporary home, a scripted model provider and at most one running
// engine. A test builds repositories with sh() and its relatives, calls start(), opens a folder to
// get a workspace id, and then talks to the engine through ok(), err() or call(). Git commands run
// by the test and by the engine see the same home folder, so they read the same user config.
class GitBranches : public ::testing::Test {
 protected:
  void SetUp() override {
    // The repositories depend on this config. Without an identity git refuses to commit, and the
    // many checks for "main" need init.defaultBranch, since git's built-in default may be another
    // name.
    write_file(tmp_ / "home/.gitconfig",
               "[user]\n\tname = Test Person\n\temail = test@example.com\n[init]\n\tdefaultBranch = main\n"
               "[commit]\n\tgpgsign = false\n[advice]\n\tdetachedHead = false\n");
    // The answer for tests that need some message but do not care which. A later on() for the same
    // route takes its place, as the message tests do case by case.
    provider_.server.on("/chat/completions", message_answer("Add things"));
  }
  // Ends the engine while the provider and the temporary folder still exist. It is harmless after
  // a test that stopped or killed the engine itself, because stop() returns at once when there is
  // none.
  void TearDown() override { stop(); }

  // Returns output and exit code without judging them, for commands that are expected to fail,
  // such as a rev-parse of a ref that must not exist.
  std::pair<std::string, int> run(const fs::path& dir, const std::string& cmd) {
    return tarn_test::run_with_home(tmp_ / "home", dir, cmd);
  }
  // A failing command is recorded with its output, but the test goes on and the output is returned
  // as it is. ASSERT_EQ is not possible here, because it returns from the function without a
  // value.
  std::string sh(const fs::path& dir, const std::string& cmd) {
    auto [out, rc] = run(dir, cmd);
    EXPECT_EQ(rc, 0) << cmd << "\n" << out;
    return out;
  }
  std::string trimmed(const fs::path& dir, const std::string& cmd) {
    // Line ends are removed at the end of the output only, so that a one-line answer such as a
    // hash can be compared or put into another command. Output made of nothing but line ends
    // becomes empty.
    std::string s = sh(dir, cmd);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }
  // A repository with one commit of a.txt and b.txt.
  fs::path committed(const std::string& name) {
    // Each name can be used once in a test. A second call with the same name would find nothing to
    // commit, git commit would fail, and sh() would report it.
    fs::path dir = tmp_ / name;
    fs::create_directories(dir);
    // The exact content, one line in each file, carries later numbers: writing "a\nmore\n" to
    // a.txt is what the message tests expect to see as "+1 -0".
    sh(dir,
       "git init -q && printf 'a\\n' > a.txt && printf 'b\\n' > b.txt && git add -A && git commit -q -m "
       "init");
    return dir;
  }
  // A bare remote `name`.git with the repository's main on it as origin.
  fs::path with_origin(const fs::path& dir, const std::string& name) {
    // The remote is bare because git refuses by default to update the checked-out branch of a
    // repository that has a working tree.
    fs::path bare = tmp_ / (name + ".git");
    sh(tmp_.path(), "git init -q --bare " + quoted(bare.string()));
    // The -u makes origin/main the upstream of main, so the repository starts with nothing to
    // push. A test that wants a real push has to add a commit first.
    sh(dir, "git remote add origin " + quoted(bare.string()) + " && git push -q -u origin main");
    return bare;
  }

  void start(std::vector<std::pair<std::string, std::string>> env = {}) {
    FrameClient::Options options;
    // The data folder belongs to the test and not to one run of the engine, so a second start() in
    // the same test works on what the first run left there.
    options.args = {"--data-dir", (tmp_ / "data").string(), "--scripted-provider",
                    provider_.server.base_url()};
    // GIT_DIR names a folder that does not exist. Were the engine to hand this variable on to git,
    // its git commands would look there instead of in the opened project and these tests would
    // fail. GIT_CONFIG_NOSYSTEM keeps the machine's own git config out of the results.
    options.env = {{"HOME", (tmp_ / "home").string()},
                   {"GIT_CONFIG_NOSYSTEM", "1"},
                   {"GIT_DIR", (tmp_ / "nowhere").string()}};
    for (auto& e : env) options.env.push_back(std::move(e));
    // The handshake is done before start() returns, so callers can send requests right away. An
    // engine that is still running should be ended with stop() first, as the assignment here
    // destroys its client.
    core_ = std::make_unique<FrameClient>(tarn_test::core_binary(), std::move(options));
    core_->handshake();
  }
  void stop() {
    // An empty pointer means that no engine runs. Closing its input is what tells the engine to
    // end, so that has to come before the wait for its exit.
    if (!core_) return;
    core_->close_stdin();
    core_->wait_exit();
    core_.reset();
  }
  json call(std::string_view method, json body, std::chrono::milliseconds timeout = 60s) {
    // Ids run r1, r2, r3 and keep counting over a restart, because n_ is not reset. They cannot
    // clash with the fixed ids "push", "busy", "list" and "m" that some tests use themselves.
    return core_->call("r" + std::to_string(++n_), method, std::move(body), timeout);
  }
  // The body is copied into the call so that it can still be printed if the check fails. When the
  // engine refuses, the failure is recorded and the returned value is a null json, so the checks
  // after it are likely to fail as well.
  json ok(std::string_view method, json body) {
    json r = call(method, body);
    EXPECT_EQ(r["ok"], true) << method << " " << body.dump() << " -> " << r.dump();
    return r["body"];
  }
  // The counterpart of ok(): it expects a refusal and returns the error object with its code,
  // message and optional details. A request that succeeds by surprise is recorded as a failure and
  // yields null.
  json err(std::string_view method, json body) {
    json r = call(method, body);
    EXPECT_EQ(r["ok"], false) << method << " " << body.dump() << " -> " << r.dump();
    return r["error"];
  }
  // If the folder cannot be opened, get on the missing id throws and ends the test there, so no
  // later request goes out with an empty id. Opening the same folder twice in one test is fine;
  // several tests do it.
  std::string open(const fs::path& root) {
    return ok("workspace.open", {{"root_path", root.string()}})["workspace_id"].get<std::string>();
  }
  // Needed before a "git.message" that should reach the model. Without a key the engine refuses
  // before it sends anything, which one test below checks.
  void set_key() { ok("credentials.set", {{"provider_id", "openrouter"}, {"secret", "sk-or-e2e"}}); }

  // A text piece of the writer's model (another model's name is a mismatch).
  static std::string say(const std::string& t) {
    // This is a single streamed piece with no finish reason. It makes a complete answer only when
    // e2e::finish follows it; sent alone it is a stream that was cut off.
    return json({{"model", "deepseek/deepseek-v4.1-flash-1017"},
                 {"choices", json::array({{{"index", 0}, {"delta", {{"content", t}}}}})}})
        .dump();
  }
  static Reply message_answer(const std::string& message) {
    // The model answers by calling a tool, so the text arrives as the "message" argument of
    // write_commit_message. The finish reason has to be "tool_calls" to match.
    return e2e::answer({e2e::call("c1", "write_commit_message", {{"message", message}}),
                        e2e::finish("tool_calls", 10, 1, 0)});
  }
  // The bodies the provider was sent on its chat route.
  std::vector<json> sent() {
    // Holds each chat request since the test began, in the order they came, and not just those
    // since the last on(). Tests therefore look at back() for the newest one.
    std::vector<json> out;
    for (const auto& r : provider_.server.requests())
      if (r.target.starts_with("/chat/completions")) out.push_back(json::parse(r.body));
    return out;
  }
  // The engine's temporary files in .git are known by their "vireo-" prefix, and an empty set
  // after a request shows that it cleaned up. The folder needs a real .git directory: in a linked
  // worktree .git is a file, and the iterator would throw.
  std::set<std::string> scratch_files(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir / ".git"))
      if (e.path().filename().string().starts_with("vireo-")) out.insert(e.path().filename().string());
    return out;
  }

  // A loopback server of tests/support/git/status-server; its port.
  std::string status_server(Child& child, const std::string& mode) {
    // The port file is named after the mode, so one test can start each mode once. A second server
    // of the same mode would find the first one's file already there, and the old port would be
    // returned.
    const fs::path port_file = tmp_ / ("port-" + mode);
    // The strings are built before the fork, so the child has nothing to do but exec. If that
    // fails, _exit leaves at once without running the test program's own exit handlers in the
    // child.
    const std::string script = (tarn_test::source_dir() / "tests/support/git/status-server").string();
    child.pid = ::fork();
    if (child.pid == 0) {
      ::execl(script.c_str(), script.c_str(), port_file.c_str(), mode.c_str(), nullptr);
      ::_exit(127);
    }
    // The server chooses its port and writes it to the file, so the file's appearance is the sign
    // that the port is known. The text is later put into a URL unchanged.
    tarn_test::wait_until([&] { return fs::exists(port_file); });
    return read_text(port_file);
  }

  // Declared first so that it is destroyed last: members go in reverse order, and the engine and
  // the provider are gone before their folder is deleted.
  TempDir tmp_;
  e2e::Provider provider_;
  std::unique_ptr<FrameClient> core_;
  int n_ = 0;
};

// ---------------------------------------------------------------- listing

// What the listing must hold, made from git's own output with the rules of
// the listing written out once more, plainly.
json expected_listing(const std::string& refs, const std::string& root, const std::string& current,
                      const std::string& def) {
  // Keeps the order of git's output, newest commit first. The cut at 100 further down depends on
  // it.
  std::vector<std::pair<std::string, std::string>> locals;
  std::string_view rest = refs;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // A line looks like "refs/heads/b1-2", a NUL byte, and then the worktree path, which is empty
    // for a branch that is not checked out. If the NUL is missing, the whole line is taken as the
    // ref.
    auto z = line.find('\0');
    std::string ref(line.substr(0, z));
    std::string where = z == std::string_view::npos ? "" : std::string(line.substr(z + 1));
    // Git reports a worktree for the project's current branch too, namely the project itself, and
    // the listing leaves that one out. Resolving the path makes the comparison hold when the
    // temporary folder is reached through a symlink; root must already be resolved by the caller.
    // The path that is kept is still git's own spelling.
    const bool own = !where.empty() && fs::weakly_canonical(where).string() == root;
    // The prefix "refs/heads/" is 11 characters long, so "refs/heads/b1-2" gives "b1-2".
    if (ref.starts_with("refs/heads/")) locals.emplace_back(ref.substr(11), own ? "" : where);
    // Must stand before the next step. With no line end left, nl + 1 would wrap round to 0,
    // nothing would be removed and the loop would never end.
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  json out = json::array();
  std::set<std::string> seen;
  auto add = [&](const std::pair<std::string, std::string>& e) {
    // A branch can qualify up to three times, as the default, as the current one and among the
    // newest. The first time decides its place and the others are dropped.
    if (!seen.insert(e.first).second) return;
    json b = {{"name", e.first}};
    if (!e.second.empty()) b["worktree"] = e.second;
    out.push_back(b);
  };
  // The default branch comes first and then the current one, whatever their dates. If both are the
  // same branch it appears once, and a name that is not a local branch adds nothing.
  for (const auto& wanted : {def, current})
    for (const auto& e : locals)
      if (e.first == wanted) {
        add(e);
        break;
      }
  // The limit counts git's first 100 lines, not the entries in the result. In the big test below
  // main is 101st and old-current is older still, so both come on top of the 100 and the list has
  // 102 entries.
  for (std::size_t i = 0; i < locals.size() && i < 100; ++i) add(locals[i]);
  return out;
}

// Holds the engine's listing against one worked out from git's output, on a repository large
// enough for the limits to matter, and then tries searches on the same branches. One second
// worktree, two remotes with overlapping names and a tracking ref without a remote supply the
// special cases.
TEST_F(GitBranches, ListingOfThreeThousandBranchesMatchesForEachRef) {
  fs::path dir = committed("many");
  // Thirty commits a minute apart, a hundred branches on each, so that the
  // committer date orders them and equal dates fall back to git's own order
  // (main, on the newest, comes 101st); the current branch is older still.
  sh(dir,
     "{ echo 'commit refs/heads/old-current'; echo 'committer T <t@example.com> 1600000000 +0000'; "
     "printf 'data <<END\\nold\\nEND\\n\\n'; for i in $(seq 1 30); do echo 'commit refs/heads/main'; "
     "echo \"mark :$i\"; echo \"committer T <t@example.com> $((1700000000 + i * 60)) +0000\"; "
     "printf 'data <<END\\nc%s\\nEND\\n' $i; if [ $i = 1 ]; then echo \"from $(git rev-parse HEAD)\"; fi; "
     "echo; for j in $(seq 1 100); do printf 'reset refs/heads/b%s-%s\\nfrom :%s\\n\\n' $i $j $i; done; "
     "done; } | "
     "git fast-import --quiet && git checkout -q -f old-current && "
     "git worktree add -q ../elsewhere b30-100 && "
     "git remote add origin /nowhere/a && git remote add origin/fork /nowhere/b && "
     "git update-ref refs/remotes/origin/main HEAD && git update-ref refs/remotes/origin/fork/x HEAD && "
     "git update-ref refs/remotes/origin/only-remote HEAD && git update-ref refs/remotes/gone/y HEAD && "
     "git symbolic-ref refs/remotes/origin/HEAD refs/remotes/origin/main && git pack-refs --all");
  start();
  const std::string ws = open(dir);
  json listing = ok("git.branches", {{"workspace_id", ws}});
  const std::string refs =
      sh(dir, "git for-each-ref --sort=-committerdate '--format=%(refname)%00%(worktreepath)' refs/heads/");
  // The engine may send null for a field that does not apply, while expected_listing leaves the
  // field out. Removing the nulls makes the two comparable.
  for (auto& b : listing["branches"]) b = without_nulls(b);
  // The root is passed in resolved form, as expected_listing compares it with resolved worktree
  // paths.
  EXPECT_EQ(listing["branches"], expected_listing(refs, fs::canonical(dir).string(), "old-current", "main"));
  EXPECT_EQ(listing["current"], "old-current");
  EXPECT_EQ(listing["default_branch"], "main");
  EXPECT_EQ(listing["head"], trimmed(dir, "git rev-parse --short=7 HEAD"));
  EXPECT_EQ(listing["unborn"], false);
  EXPECT_EQ(listing["prefix"], ok("git.settings", json::object())["branch_prefix"]);
  // The default first, the current second, though both are older than the 100 newest.
  ASSERT_GE(listing["branches"].size(), 2u);
  EXPECT_EQ(listing["branches"][0]["name"], "main");
  EXPECT_EQ(listing["branches"][1]["name"], "old-current");
  EXPECT_FALSE(listing["branches"][1].contains("worktree"));

  // Searches: words in any order, case-blind; remote branches without a
  // local one; a remote named origin/fork inside origin's refs.
  auto search = [&](const std::string& q) {
    // Packs each hit into one string so that name, remote and worktree are checked together. A
    // remote hit reads "fork/x@origin/fork/x", and a branch in another worktree reads as its name,
    // then "#" and the path.
    std::vector<std::string> names;
    const json found = ok("git.branches", {{"workspace_id", ws}, {"query", q}});
    for (json b : found["branches"]) {
      b = without_nulls(b);
      names.push_back(b["name"].get<std::string>() +
                      (b.contains("remote") ? "@" + b["remote"].get<std::string>() : "") +
                      (b.contains("worktree") ? "#" + b["worktree"].get<std::string>() : ""));
    }
    return names;
  };
  // The expected path is asked of git and not built from tmp_, because git may report the folder
  // with its symlinks resolved.
  const std::string elsewhere =
      trimmed(dir, "git for-each-ref '--format=%(worktreepath)' refs/heads/b30-100");
  // Both words have to occur in the name, in either order and either case. Of the 3000 names only
  // b30-100 contains both "100" and "b30".
  EXPECT_EQ(search("100 B30"), (std::vector<std::string>{"b30-100#" + elsewhere}))
      << "the worktree column is the raw path git reports";
  // The ref refs/remotes/origin/fork/x fits two remotes, origin with branch fork/x and origin/fork
  // with branch x. The expected answer is origin's reading.
  EXPECT_EQ(search("x"), (std::vector<std::string>{"fork/x@origin/fork/x"}));
  EXPECT_EQ(search("ONLY"), (std::vector<std::string>{"only-remote@origin/only-remote"}));
  EXPECT_EQ(search("gone"), std::vector<std::string>{}) << "gone is not a remote of this repository";
  EXPECT_EQ(search("main"), (std::vector<std::string>{"main"})) << "origin/main yields to the local main";
  // All 3000 numbered branches match the letter, and a search stops at 20 hits.
  EXPECT_EQ(search("b").size(), 20u);
  EXPECT_EQ(search("HEAD"), std::vector<std::string>{}) << "origin/HEAD is never offered";
  // A query made of spaces counts as no query, so it gives the full listing with the default and
  // current branch in front, not a search result.
  json blank = ok("git.branches", {{"workspace_id", ws}, {"query", "   "}})["branches"];
  for (auto& b : blank) b = without_nulls(b);
  EXPECT_EQ(blank, listing["branches"]);
}

TEST_F(GitBranches, ListingOfEmptyAndPlainFolders) {
  fs::path empty = tmp_ / "empty";
  fs::create_directories(empty);
  sh(empty, "git init -q");
  fs::path plain = tmp_ / "plain";
  fs::create_directories(plain);
  start();
  // A repository without commits is still listed as a repository. It has no commit to name, so
  // head is absent and unborn is true; creating a branch in it is refused, since there is nothing
  // to branch from.
  json e = ok("git.branches", {{"workspace_id", open(empty)}});
  EXPECT_EQ(e["unborn"], true);
  EXPECT_TRUE(absent(e, "head"));
  EXPECT_EQ(err("git.create_branch", {{"workspace_id", open(empty)}, {"name", "x"}})["message"],
            "Commit changes to create and checkout a new branch.");
  // A folder without git is no error for the listing, which answers with repository false, no
  // branches and the prefix from the settings. An action such as checkout is refused in the same
  // folder.
  json p = ok("git.branches", {{"workspace_id", open(plain)}});
  EXPECT_EQ(p["repository"], false);
  EXPECT_EQ(p["branches"], json::array());
  EXPECT_TRUE(p["prefix"].is_string());
  EXPECT_EQ(err("git.checkout", {{"workspace_id", open(plain)}, {"branch", "x"}})["message"],
            "This project isn't a git repository.");
}

// ---------------------------------------------------------------- checkout

TEST_F(GitBranches, CheckoutCases) {
  // Runs through the outcomes of a checkout on one repository, so the order of the steps counts:
  // each part has to leave main checked out and the files clean for the part after it.
  fs::path dir = committed("co");
  fs::path bare = with_origin(dir, "co-origin");
  // A remote-only branch, one on two remotes, a tag and a second worktree.
  sh(dir, "git push -q origin main:twice && git remote add mirror " + quoted(bare.string()) +
              " && git fetch -q mirror && git push -q origin main:remote-only && git fetch -q origin && "
              "git tag v1 && git branch busy && git worktree add -q ../co-busy busy && "
              "git branch other && git switch -q other && printf 'A\\n' > a.txt && printf 'B\\n' > b.txt && "
              "git commit -qam other && git switch -q main");
  start();
  const std::string ws = open(dir);
  // Returns the whole reply and not just the body, because some of these checkouts succeed and
  // others are refused.
  auto checkout = [&](const std::string& b) {
    return call("git.checkout", {{"workspace_id", ws}, {"branch", b}});
  };

  // Spaces around the name are ignored. Choosing the branch that is already checked out succeeds
  // and changes nothing, so created is false.
  json same = checkout(" main ");
  EXPECT_EQ(
      without_nulls(same["body"]),
      json({{"branch", "main"}, {"head", trimmed(dir, "git rev-parse --short HEAD")}, {"created", false}}))
      << same.dump();

  // The name exists only on origin. Checking it out creates a local branch, reports it as created
  // and sets origin/remote-only as its upstream, which the next git command confirms.
  json tracking = checkout("remote-only");
  EXPECT_EQ(tracking["body"]["tracking"], "origin/remote-only") << tracking.dump();
  EXPECT_EQ(tracking["body"]["created"], true);
  EXPECT_EQ(trimmed(dir, "git rev-parse --abbrev-ref @{u}"), "origin/remote-only");

  // Both remotes point at the same folder, yet twice was pushed before mirror was fetched and
  // remote-only after it. So git knows twice on two remotes and remote-only on one, and for twice
  // it cannot tell which to follow.
  EXPECT_EQ(checkout("twice")["error"]["message"], "Branch 'twice' exists on multiple remotes.");
  EXPECT_EQ(checkout("nothing-here")["error"]["message"],
            "There's no branch or commit named “nothing-here”.");
  // Git forbids ".." inside a ref name, as it marks a range. A name with a leading dash is refused
  // as well, since git would read it as an option.
  EXPECT_EQ(checkout("a..b")["error"]["message"], "“a..b” isn't a valid branch name.");
  EXPECT_EQ(checkout("-x")["error"]["message"], "“-x” isn't a valid branch name.");

  // A tag is not a branch, so HEAD is detached: the answer gives the commit and no branch, and the
  // listing then has no current branch.
  json tag = checkout("v1");
  EXPECT_TRUE(absent(tag["body"], "branch")) << tag.dump();
  EXPECT_EQ(tag["body"]["head"], trimmed(dir, "git rev-parse --short HEAD"));
  EXPECT_TRUE(absent(ok("git.branches", {{"workspace_id", ws}}), "current"));
  ok("git.checkout", {{"workspace_id", ws}, {"branch", "main"}});

  // git's own refusals, from its real output.
  const std::string busy_at = trimmed(dir, "git for-each-ref '--format=%(worktreepath)' refs/heads/busy");
  json busy = checkout("busy")["error"];
  // The error carries the path twice, in the sentence for the person and in details for a program,
  // and both must be git's own spelling.
  EXPECT_EQ(busy["message"], "This branch is already checked out at " + busy_at + ".");
  EXPECT_EQ(busy["details"]["kind"], "worktree");
  EXPECT_EQ(busy["details"]["path"], busy_at);

  // Both files differ between main and other, so switching would overwrite both edits. That gives
  // the count of 2 in the message and the two paths in details.
  write_file(dir / "a.txt", "mine\n");
  write_file(dir / "b.txt", "mine too\n");
  json blocked = checkout("other")["error"];
  EXPECT_EQ(blocked["message"], "Your changes to 2 files would be overwritten by checkout.");
  EXPECT_EQ(blocked["details"]["kind"], "blocked");
  EXPECT_EQ(blocked["details"]["paths"], json({"a.txt", "b.txt"}));
  // A refused switch must leave the repository where it was.
  EXPECT_EQ(trimmed(dir, "git branch --show-current"), "main");
  // Throws the edits away, so that the next refusal can come from the lock file alone.
  sh(dir, "git checkout -q -- .");

  // Any other refusal keeps git's own line.
  write_file(dir / ".git/index.lock", "");
  // Git takes an existing index.lock as a sign that another git process is writing the index and
  // refuses to switch. This refusal has no sentence of its own, so the message is a fixed start
  // followed by git's line, which names the file.
  json locked = checkout("other")["error"];
  EXPECT_EQ(locked["details"]["kind"], "git") << locked.dump();
  EXPECT_EQ(locked["details"]["branch"], "other");
  EXPECT_TRUE(locked["message"].get<std::string>().starts_with("Failed to switch branch: ")) << locked.dump();
  EXPECT_NE(locked["message"].get<std::string>().find("index.lock"), std::string::npos) << locked.dump();
  // The lock has to go before the next step, because later git commands in this test need to write
  // the index.
  fs::remove(dir / ".git/index.lock");
  write_file(dir / ".git/refs/heads/while-locked.lock", "");
  // This lock blocks just the ref of the new branch, so the failure belongs to creating it and not
  // to switching, and the kind is "branch" instead of "git".
  json create_locked = err("git.create_branch", {{"workspace_id", ws}, {"name", "while-locked"}});
  EXPECT_EQ(create_locked["details"]["kind"], "branch") << create_locked.dump();
  EXPECT_TRUE(create_locked["message"].get<std::string>().starts_with("Failed to create branch: "))
      << create_locked.dump();
  fs::remove(dir / ".git/refs/heads/while-locked.lock");

  // A merge stops every switch, even to the current branch.
  sh(dir, "git merge -q --no-commit --no-ff other || true");
  // The "|| true" hides whether the merge worked, so the test checks for git's own mark of an open
  // merge. With --no-ff the merge is not a mere move of main, and --no-commit leaves it unfinished
  // even though nothing conflicts.
  ASSERT_TRUE(fs::exists(dir / ".git/MERGE_HEAD"));
  EXPECT_EQ(checkout("main")["error"]["message"],
            "A merge is in progress. Finish or stop it in a terminal, then switch branches.");
  EXPECT_EQ(err("git.create_branch", {{"workspace_id", ws}, {"name", "during"}})["message"],
            "A merge is in progress. Finish or stop it in a terminal first.");
}

// Goes from names the engine refuses, through malformed requests, to one branch that is really
// made, and checks that the refused ones left nothing behind.
TEST_F(GitBranches, CreateBranchCases) {
  fs::path dir = committed("cb");
  sh(dir, "git branch taken");
  start();
  const std::string ws = open(dir);
  // A full ref name is accepted under refs/heads/ only. With that prefix removed, "refs/heads/"
  // leaves an empty name, which is why the message quotes nothing. The trailing slash has a
  // sentence of its own, unlike other malformed names.
  struct Case {
    std::string name;
    std::string message;
  } refusals[] = {
      {"refs/remotes/origin/x", "Only local branches can be created."},
      {"refs/tags/v1", "Only local branches can be created."},
      {"refs/heads/", "“” isn't a valid branch name."},
      {"topic/", "Branch name cannot end with “/”."},
      {"two words", "“two words” isn't a valid branch name."},
      {"taken", "Branch already exists."},
  };
  for (const auto& c : refusals) {
    json e = err("git.create_branch", {{"workspace_id", ws}, {"name", c.name}});
    EXPECT_EQ(e["message"], c.message) << c.name;
    EXPECT_EQ(e["code"], "INVALID_TRANSITION");
  }
  // Bodies the records refuse: nothing runs.
  const json bad[][2] = {
      {"git.push", json::object()},
      {"git.checkout", {{"workspace_id", ws}}},
      {"git.create_branch", {{"workspace_id", ws}, {"name", 5}}},
      {"git.create_branch", {{"workspace_id", ws}, {"name", "x"}, {"extra", true}}},
      {"git.branches", {{"workspace_id", ws}, {"query", 3}}},
      {"git.message", {{"workspace_id", ws}, {"kind", "poem"}}},
  };
  // These requests have a missing field, a wrong type, an unknown field or an unknown kind, and
  // get INVALID_REQUEST. The well-formed requests above, which merely cannot be carried out, get
  // INVALID_TRANSITION.
  for (const auto& [method, body] : bad)
    EXPECT_EQ(call(method.get<std::string>(), body)["error"]["code"], "INVALID_REQUEST") << method << body;
  // One of the malformed requests asked for a branch x with an extra field. An empty list shows
  // that it was refused as a whole and not carried out without the field.
  EXPECT_EQ(trimmed(dir, "git branch --list x"), "");
  // The surrounding spaces and the refs/heads/ prefix are both removed, so the branch is called
  // "topic". It is also checked out, not just created.
  json made = ok("git.create_branch", {{"workspace_id", ws}, {"name", " refs/heads/topic "}});
  EXPECT_EQ(
      without_nulls(made),
      json({{"branch", "topic"}, {"head", trimmed(dir, "git rev-parse --short HEAD")}, {"created", true}}));
  EXPECT_EQ(trimmed(dir, "git branch --show-current"), "topic");
}

// ---------------------------------------------------------------- push

TEST_F(GitBranches, PushNewBranchTrackedBranchAndRenamedUpstream) {
  fs::path dir = committed("p");
  fs::path bare = tmp_ / "up.git";
  sh(tmp_.path(), "git init -q --bare " + quoted(bare.string()));
  // The second commit makes the expected count meaningful: the empty remote has neither "init" nor
  // "two", so the first push reports 2.
  sh(dir, "git remote add upstream " + quoted(bare.string()) + " && git commit -q --allow-empty -m two");
  start();
  const std::string ws = open(dir);
  // No upstream, one remote that is not origin: set-upstream, every commit counted.
  json first = ok("git.push", {{"workspace_id", ws}});
  EXPECT_EQ(first, json({{"branch", "main"},
                         {"remote", "upstream"},
                         {"commits", 2},
                         {"new_branch", true},
                         {"up_to_date", false}}));
  EXPECT_EQ(trimmed(dir, "git rev-parse --abbrev-ref @{u}"), "upstream/main");
  EXPECT_EQ(trimmed(bare, "git rev-parse main"), trimmed(dir, "git rev-parse HEAD"));

  // Nothing ahead: no git push at all (the remote is gone and nobody notices).
  fs::rename(bare, tmp_ / "up-moved.git");
  // The remote's folder has been moved away, so a real push would fail. Success here shows that
  // the engine decided from the local tracking ref alone.
  json again = ok("git.push", {{"workspace_id", ws}});
  EXPECT_EQ(again, json({{"branch", "main"},
                         {"remote", "upstream"},
                         {"commits", 0},
                         {"new_branch", false},
                         {"up_to_date", true}}));
  // Puts the remote back for the last push of the test.
  fs::rename(tmp_ / "up-moved.git", bare);

  // A local branch tracking upstream/main under another name pushes there.
  sh(dir, "git switch -q -c work --track upstream/main && git commit -q --allow-empty -m three");
  // The branch work is one commit ahead of upstream/main, and that commit goes to main on the
  // remote. So new_branch is false, although no push has been made from work before.
  json renamed = ok("git.push", {{"workspace_id", ws}});
  EXPECT_EQ(renamed["branch"], "work");
  EXPECT_EQ(renamed["commits"], 1);
  EXPECT_EQ(renamed["new_branch"], false);
  EXPECT_EQ(trimmed(bare, "git rev-parse main"), trimmed(dir, "git rev-parse HEAD"));
  // A push that used the local name would have created this ref, so the lookup has to fail. It
  // uses run() because sh() would report the non-zero exit code.
  EXPECT_NE(run(bare, "git rev-parse --verify -q refs/heads/work").second, 0);
}

// A branch whose upstream's tracking ref is gone is compared with nothing, so
// it counts as having no upstream and is pushed rather than called up to date.
TEST_F(GitBranches, PushWhenTheUpstreamsTrackingRefIsGone) {
  struct Case {
    std::string name, setup;
    json answer;
  };
  // In the first case init is on origin/main while f1 and f2 are on no tracking ref that is left,
  // which gives 2; the remote still has feature, so the branch is not new. In the second case t1
  // reached origin/main, which gives 0, but the remote has no topic any more, so the branch is new
  // and a push is still needed.
  const Case cases[] = {
      {"deleted by hand",
       "git switch -q -c feature && git commit -q --allow-empty -m f1 && git push -q -u origin feature && "
       "git update-ref -d refs/remotes/origin/feature && git commit -q --allow-empty -m f2",
       {{"branch", "feature"},
        {"remote", "origin"},
        {"commits", 2},
        {"new_branch", false},
        {"up_to_date", false}}},
      // Merged into main on the remote and deleted there: its commits are on
      // origin/main, and the push puts the branch back.
      {"deleted on the remote",
       "git switch -q -c topic && git commit -q --allow-empty -m t1 && git push -q -u origin topic && "
       "git push -q origin topic:main && git push -q origin --delete topic",
       {{"branch", "topic"},
        {"remote", "origin"},
        {"commits", 0},
        {"new_branch", true},
        {"up_to_date", false}}},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The distance from the start of the array is the case's index and gives the names gone-0 and
    // gone-1. It works because c is a reference into the array; a copy would have an unrelated
    // address.
    fs::path dir = committed("gone-" + std::to_string(&c - cases));
    fs::path bare = with_origin(dir, "gone-" + std::to_string(&c - cases));
    sh(dir, c.setup);
    const std::string branch = c.answer["branch"];
    // Checks the setup itself. If the tracking ref were still there, the push would be an ordinary
    // one and the test would show nothing.
    ASSERT_NE(run(dir, "git rev-parse --verify -q refs/remotes/origin/" + branch).second, 0);
    EXPECT_EQ(ok("git.push", {{"workspace_id", open(dir)}}), c.answer);
    EXPECT_EQ(trimmed(bare, "git rev-parse refs/heads/" + branch), trimmed(dir, "git rev-parse HEAD"));
    // The push also brings the tracking ref back, so a later push has something to compare with
    // again.
    EXPECT_EQ(trimmed(dir, "git rev-parse refs/remotes/origin/" + branch),
              trimmed(dir, "git rev-parse HEAD"));
  }
}

// These refusals depend on the state of the repository alone. The remotes a and b point at folders
// that do not exist, which does no harm, since the engine refuses before it contacts a remote.
TEST_F(GitBranches, PushRefusalsBeforeGit) {
  fs::path dir = committed("pr");
  fs::path empty = tmp_ / "pr-empty";
  fs::create_directories(empty);
  sh(empty, "git init -q");
  start();
  const std::string ws = open(dir);
  auto message = [&](const std::string& w) { return err("git.push", {{"workspace_id", w}})["message"]; };
  EXPECT_EQ(message(ws),
            "This repository has no remote to push to. Add one in a terminal (git remote add origin <url>), "
            "then push.");
  // With one remote the engine can choose it, as an earlier test shows with "upstream". With two
  // and no origin it will not guess.
  sh(dir, "git remote add a /nowhere/a && git remote add b /nowhere/b");
  EXPECT_EQ(
      message(ws),
      "This repository has several remotes and none is origin. Set the branch's upstream in a terminal (git "
      "push -u <remote> <branch>) once.");
  EXPECT_EQ(message(open(empty)), "There's nothing to push yet: the branch has no commits.");
  sh(dir, "git switch -q --detach");
  EXPECT_EQ(message(ws), "HEAD is detached. Check out a branch to push.");
  // The folder .git/rebase-merge is git's mark for a rebase in progress, and an empty one is
  // enough here. Main is checked out again first, so that a detached HEAD is not a second reason
  // to refuse.
  sh(dir, "git switch -q main && mkdir .git/rebase-merge");
  EXPECT_EQ(message(ws), "A rebase is in progress. Finish it in a terminal, then push.");
}

TEST_F(GitBranches, PushFailuresFromRealGit) {
  // The servers are owned by these objects and run until the end of the test, so the ports read
  // below stay valid for all cases.
  Child http401, http403, stall;
  const std::string p401 = status_server(http401, "401");
  const std::string p403 = status_server(http403, "403");
  const std::string pstall = status_server(stall, "stall");
  fs::path dir = committed("pf");
  fs::path bare = with_origin(dir, "pf-origin");
  // Keeps the repository one commit ahead through all the cases, as each of their pushes fails.
  // With nothing ahead the engine would answer "up to date" and never meet the refusals.
  sh(dir, "git commit -q --allow-empty -m ahead");
  // Git runs a hook only under its exact name, so this file does nothing until a case copies it to
  // pre-receive. What the hook prints travels back to the pushing side, and that text is what sets
  // this refusal apart from the plain one below.
  write_file(
      bare / "hooks/pre-receive.protected",
      "#!/bin/sh\necho 'error: GH006: Protected branch update failed for refs/heads/main.' >&2\nexit 1\n");
  write_file(bare / "hooks/pre-receive.declined", "#!/bin/sh\necho 'no thanks' >&2\nexit 1\n");
  fs::path behind = tmp_ / "pf-other";
  // Cloned while the remote holds just the first commit. The "behind" case later pushes a commit
  // from here, which makes the main repository out of date.
  sh(tmp_.path(), "git clone -q " + quoted(bare.string()) + " pf-other");
  // The cases run in order on one repository, and each setup starts from what the one before left.
  // The declined hook is copied over a file that is already executable and keeps its mode, so it
  // needs no chmod; the later setups remove the earlier hooks. Moving or dropping a case changes
  // the ones after it.
  struct Case {
    std::string name;
    std::string setup;  // run in the repository before the push
    std::string kind;
    std::string message;
  } cases[] = {
      {"protected",
       "cp " + quoted((bare / "hooks/pre-receive.protected").string()) + " " +
           quoted((bare / "hooks/pre-receive").string()) + " && chmod +x " +
           quoted((bare / "hooks/pre-receive").string()),
       "protected", "The remote protects main. Push to a new branch and open a pull request instead."},
      {"declined",
       "cp " + quoted((bare / "hooks/pre-receive.declined").string()) + " " +
           quoted((bare / "hooks/pre-receive").string()),
       "remote_rejected",
       "The remote refused the push (pre-receive hook declined). See git's output for what to change."},
      {"pre-push hook",
       "rm " + quoted((bare / "hooks/pre-receive").string()) +
           " && printf '#!/bin/sh\\necho checks failed >&2\\nexit 1\\n' > .git/hooks/pre-push && "
           "chmod +x .git/hooks/pre-push",
       "hook", "The push didn't go through. A pre-push hook may have stopped it: see git's output."},
      {"behind",
       "rm .git/hooks/pre-push && cd " + quoted(behind.string()) +
           " && git commit -q --allow-empty -m theirs && git push -q origin main",
       "rejected", "The remote has new commits on main. Pull them first, then push again."},
      {"missing repository", "git remote set-url origin " + quoted((tmp_ / "no-such.git").string()), "remote",
       "Couldn't reach origin. Check its address (git remote -v) and your connection, then push again."},
      {"http 401", "git remote set-url origin http://127.0.0.1:" + p401 + "/r.git", "auth",
       "Git couldn't sign in to origin. Check your git credentials in a terminal (for GitHub: gh auth login, "
       "then "
       "gh auth setup-git), then push again."},
      {"http 403", "git remote set-url origin http://127.0.0.1:" + p403 + "/r.git", "auth",
       "Git couldn't sign in to origin. Check your git credentials in a terminal (for GitHub: gh auth login, "
       "then "
       "gh auth setup-git), then push again."},
  };
  start();
  const std::string ws = open(dir);
  for (const auto& c : cases) {
    sh(dir, c.setup);
    // The kind is for programs and the message for the person, so both are checked. The
    // "protected" and "declined" cases show that two refusals by the same hook can lead to
    // different advice.
    json e = err("git.push", {{"workspace_id", ws}});
    EXPECT_EQ(e["details"]["kind"], c.kind) << c.name << " " << e.dump();
    EXPECT_EQ(e["message"], c.message) << c.name << " " << e.dump();
    EXPECT_EQ(e["code"], "INVALID_TRANSITION") << c.name;
  }
  // A remote that never answers runs into the (shortened) limit.
  stop();
  // The limit comes from the environment, so the engine has to be started anew to get it. The
  // sentence in the error is fixed and speaks of 2 minutes even when the limit is 1500
  // milliseconds.
  start({{"TARN_TEST_PUSH_LIMIT_MS", "1500"}});
  sh(dir, "git remote set-url origin http://127.0.0.1:" + pstall + "/r.git");
  json slow = err("git.push", {{"workspace_id", open(dir)}});
  EXPECT_EQ(
      slow["message"],
      "The push didn't finish within 2 minutes and was stopped. Check your connection, then push again.");
  EXPECT_EQ(slow["details"], json({{"kind", "remote"}}));
}

TEST_F(GitBranches, PushOverSshToAnUnknownHostAndWithARefusedKey) {
  if (!fs::exists("/usr/sbin/sshd")) GTEST_SKIP() << "openssh-server is not installed (scripts/setup)";
  // Debian's sshd does not start without this folder, which it uses for privilege separation.
  fs::create_directories("/run/sshd");
  fs::path keys = tmp_ / "ssh";
  fs::create_directories(keys);
  // The empty passphrase lets both keys be used without a prompt, which nobody could answer here.
  sh(keys, "ssh-keygen -q -t ed25519 -N '' -f host && ssh-keygen -q -t ed25519 -N '' -f client");
  // A free port: bind, read, close; sshd takes it right after.
  const std::string port = trimmed(tmp_.path(),
                                   "python3 -c 'import socket;s=socket.socket();s.bind((\"127.0.0.1\",0));"
                                   "print(s.getsockname()[1])'");
  // The server turns away each login: no file of authorized keys is read, and passwords and
  // keyboard-interactive logins are off. StrictModes is off so that the permissions of the
  // temporary folder play no part.
  write_file(keys / "sshd_config", "Port " + port + "\nListenAddress 127.0.0.1\nHostKey " +
                                       (keys / "host").string() +
                                       "\nPidFile none\nAuthorizedKeysFile none\nPasswordAuthentication no\n"
                                       "KbdInteractiveAuthentication no\nUsePAM no\nStrictModes no\n");
  Child sshd;
  const std::string config = (keys / "sshd_config").string();
  // With -D the server stays in the foreground, so the pid kept in the Child is the server itself
  // and stopping it at the end works. Without it sshd would fork into the background under another
  // pid.
  sshd.pid = ::fork();
  if (sshd.pid == 0) {
    // Its log stays out of the test's output.
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f", config.c_str(), nullptr);
    ::_exit(127);
  }
  // Tries to connect up to 200 times with 20 ms between attempts, which allows at least 4 seconds.
  // Running out of attempts is not checked here; it would show in the message of the first push.
  for (int i = 0;
       i < 200 &&
       run(tmp_.path(), "python3 -c 'import socket;socket.create_connection((\"127.0.0.1\"," + port + "))'")
               .second != 0;
       ++i)
    std::this_thread::sleep_for(20ms);

  fs::path dir = committed("ssh");
  sh(dir, "git remote add origin ssh://git@127.0.0.1:" + port + "/srv/r.git");
  start();
  const std::string ws = open(dir);
  // The engine's own batch SSH command: the host is unknown here.
  json unknown = err("git.push", {{"workspace_id", ws}});
  // The host key was made a moment ago, so no known_hosts file can contain it yet. Git's failure
  // has to be recognised as a matter of trust in the host, not as a refused login.
  EXPECT_EQ(
      unknown["message"],
      "This Mac doesn't trust origin's SSH host key yet. Connect once in a terminal to accept it, then push "
      "again.")
      << unknown.dump();
  // Known host, but the server takes no key.
  write_file(keys / "known_hosts", "[127.0.0.1]:" + port + " " + read_text(keys / "host.pub"));
  // This command replaces the engine's own for the second push and points at the known_hosts file
  // written above, where a port other than 22 needs the form with brackets. IdentitiesOnly and -i
  // offer just the new client key, so keys held by an agent cannot change the outcome.
  sh(dir, "git config core.sshCommand 'ssh -o BatchMode=yes -o UserKnownHostsFile=" +
              (keys / "known_hosts").string() +
              " -o GlobalKnownHostsFile=/dev/null -o IdentitiesOnly=yes -i " + (keys / "client").string() +
              "'");
  json refused = err("git.push", {{"workspace_id", ws}});
  // With the host now known, the refusal comes from the login itself, so it is reported as "auth"
  // with the same advice as for HTTP 401 and 403.
  EXPECT_EQ(refused["details"]["kind"], "auth") << refused.dump();
  EXPECT_EQ(refused["message"],
            "Git couldn't sign in to origin. Check your git credentials in a terminal (for GitHub: gh auth "
            "login, then "
            "gh auth setup-git), then push again.");
}

TEST_F(GitBranches, KilledMidPushLeavesTheOldOrNewRefAndTheNextPushWorks) {
  fs::path dir = committed("kill");
  fs::path bare = with_origin(dir, "kill-origin");
  // Taken before the new commit, so that after the kill the remote's main can be compared with
  // both values it may have.
  const std::string old_ref = trimmed(bare, "git rev-parse main");
  sh(dir, "git commit -q --allow-empty -m ahead");
  const fs::path entered = tmp_ / "entered", release = tmp_ / "release";
  // The hook holds the push open for as long as the test needs. It writes its pid to a temporary
  // name and then renames it, so the file "entered" never exists half written. It then waits until
  // "release" appears.
  write_file(bare / "hooks/pre-receive", "#!/bin/sh\necho $$ > " + quoted(entered.string() + ".tmp") +
                                             " && mv " + quoted(entered.string() + ".tmp") + " " +
                                             quoted(entered.string()) + "\nwhile [ ! -e " +
                                             quoted(release.string()) + " ]; do sleep 0.05; done\ntouch " +
                                             quoted((tmp_ / "left").string()) + "\nexit 0\n");
  sh(bare, "chmod +x hooks/pre-receive");
  start();
  const std::string ws = open(dir);
  // Sent without waiting for an answer, as the push cannot end while its hook waits and the engine
  // is killed before it could reply.
  core_->send(tarn_test::request("push", "git.push", {{"workspace_id", ws}}));
  tarn_test::wait_until([&] { return fs::exists(entered); });
  // Without this check a push that never reached the hook would let the rest of the test pass
  // without testing a kill in the middle.
  ASSERT_TRUE(fs::exists(entered));
  // While the push holds the project's git lock, changing actions are turned
  // away at once and reading ones still answer.
  json busy = core_->call("busy", "git.checkout", {{"workspace_id", ws}, {"branch", "main"}}, 30s);
  // A refused action gets BUSY at once and is not put in a queue; a queued one would wait for a
  // push that cannot finish yet.
  EXPECT_EQ(busy["error"]["code"], "BUSY") << busy.dump();
  EXPECT_EQ(busy["error"]["message"], "another git action is running in this project");
  EXPECT_EQ(core_->call("list", "git.branches", {{"workspace_id", ws}}, 30s)["ok"], true);
  ::kill(core_->pid(), SIGKILL);
  core_->wait_exit();
  // The client of the dead engine has to go here, so that neither start() nor TearDown tries to
  // shut it down in the normal way.
  core_.reset();
  // The hook is let go only after the engine is dead. Whatever git does from here on, it does
  // without the engine.
  write_file(release, "");
  // The orphaned git is stopped with the engine, or may still finish: wait
  // until its hook has ended either way, then briefly for the ref it may write.
  const std::string new_ref = trimmed(dir, "git rev-parse HEAD");
  int hook = 0;
  std::istringstream(tarn_test::read_file(entered)) >> hook;
  // The pid read from "entered" is that of the hook's shell. Checking the ref while it still runs
  // could catch a change that is about to happen.
  EXPECT_TRUE(tarn_test::ends_within(hook, 10s)) << hook;
  // Waits up to 50 times 10 ms, plus the time git takes, for the new value. Running out is no
  // failure, since the old value is allowed as well.
  for (int i = 0; i < 50 && trimmed(bare, "git rev-parse main") != new_ref; ++i)
    std::this_thread::sleep_for(10ms);
  const std::string now = trimmed(bare, "git rev-parse main");
  EXPECT_TRUE(now == old_ref || now == new_ref) << now;
  start();
  // Only the end state and the branch are checked. The number of commits depends on whether the
  // interrupted push got through, so the test makes no claim about it.
  json pushed = ok("git.push", {{"workspace_id", open(dir)}});
  EXPECT_EQ(trimmed(bare, "git rev-parse main"), trimmed(dir, "git rev-parse HEAD"));
  EXPECT_EQ(pushed["branch"], "main");
}

// ------------------------------------------------------- the repository's programs

// An executable script in `folder` that marks `name` in `marks`, then runs `then`.
std::string marking_script(const fs::path& folder, const fs::path& marks, const std::string& name,
                           const std::string& then) {
  const fs::path p = folder / name;
  // The last command decides how git sees the program. A clean filter has to pass its input on,
  // hence "cat", while "exit 1" makes a signature check fail. The mark is set first, so it is
  // there whatever follows.
  write_file(p, "#!/bin/sh\ntouch " + quoted((marks / name).string()) + "\n" + then + "\n");
  // Git skips a hook that is not executable, and such a script would never leave a mark.
  fs::permissions(p, fs::perms::owner_all);
  return p.string();
}

std::set<std::string> marks_in(const fs::path& marks) {
  // Gives the names of the scripts that have run since the folder was last emptied. A script that
  // runs twice leaves one mark, so this says whether it ran and not how often.
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(marks)) out.insert(e.path().filename().string());
  return out;
}

// A repository whose config names a program for each way a read can start
// one: a file-system monitor, required clean filters on tracked patterns (one
// from an included file, with "=" in its name), a hooks folder with a
// post-index-change hook, and signature checks by log. Plain git runs every
// one of them; no reading method of the engine runs any, and each still answers.
TEST_F(GitBranches, ReadsRunNoProgramTheRepositoryConfigNames) {
  fs::path dir = committed("armed");
  const fs::path marks = tmp_ / "marks", bin = tmp_ / "bin", hooks = tmp_ / "hooks";
  for (const auto& d : {marks, bin, hooks}) fs::create_directories(d);
  // The attributes are committed before any filter is configured, so the files are stored
  // unchanged and setting them up starts no script.
  write_file(dir / ".gitattributes", "*.txt filter=mark\n*.md filter=x=y\n");
  write_file(dir / "c.md", "c\n");
  sh(dir, "git add -A && git commit -q -m attributes");
  // HEAD re-made with a signature header, so that log asks gpg.program.
  sh(dir,
     "c=$(git cat-file commit HEAD | awk '{print} /^committer /{print \"gpgsig -----BEGIN PGP "
     "SIGNATURE-----\"; "
     "print \" x\"; print \" -----END PGP SIGNATURE-----\"}' | git hash-object -t commit -w --stdin) && "
     "git update-ref refs/heads/main \"$c\"");
  // The path in include.path is relative to .git/config, so the file lies inside .git. The section
  // can hold the name "x=y" because it is quoted; on a command line, -c name=value is split at the
  // first "=", so such a name cannot be overridden that way.
  write_file(dir / ".git/extra.config",
             "[filter \"x=y\"]\n\tclean = " + marking_script(bin, marks, "clean-xy", "cat") +
                 "\n\tsmudge = cat\n\trequired = true\n");
  marking_script(hooks, marks, "post-index-change", "");
  sh(dir, "git config core.fsmonitor " + quoted(marking_script(bin, marks, "fsmonitor", "")) +
              " && git config filter.mark.clean " + quoted(marking_script(bin, marks, "clean-mark", "cat")) +
              " && git config filter.mark.required true && git config include.path extra.config" +
              " && git config core.hooksPath " + quoted(hooks.string()) +
              " && git config log.showSignature true && git config gpg.program " +
              quoted(marking_script(bin, marks, "gpg", "exit 1")));
  // A changed file, one whose time alone changed (git reads it through its
  // filter to compare), and a new one.
  write_file(dir / "a.txt", "a\nmore\n");
  // The new time no longer agrees with what the index remembers, so git must read c.md again to
  // see whether it changed, and that read goes through the x=y filter.
  sh(dir, "touch -d 2030-01-01 c.md");
  write_file(dir / "new.txt", "fresh\n");

  // The fixture is armed: git as a person runs it starts every program.
  sh(dir,
     "GIT_OPTIONAL_LOCKS=0 git status --porcelain >/dev/null 2>&1; git diff >/dev/null 2>&1; "
     "git log -1 --format=%s >/dev/null 2>&1; GIT_INDEX_FILE=" +
         quoted((tmp_ / "probe.index").string()) + " git read-tree HEAD");
  // Without this proof an empty folder later on would mean nothing. The probing commands leave the
  // repository as it was: GIT_OPTIONAL_LOCKS=0 keeps status from refreshing the index, so c.md
  // still looks changed to the engine, and read-tree writes a separate index.
  ASSERT_EQ(marks_in(marks),
            (std::set<std::string>{"clean-mark", "clean-xy", "fsmonitor", "gpg", "post-index-change"}));
  for (const auto& e : fs::directory_iterator(marks)) fs::remove(e.path());

  start();
  set_key();
  const std::string ws = open(dir);
  struct Case {
    std::string method;
    json request;
    // Looks at the content of the answer. A method that failed or gave an empty answer would start
    // no program either, so the absence of marks alone would prove little.
    std::function<void(const json&)> check;
  };
  auto has_path = [](const json& list, const std::string& path) {
    for (const auto& f : list)
      if (f["path"] == path) return true;
    return false;
  };
  const std::vector<Case> cases = {
      {"workspace.git_status",
       {{"workspace_id", ws}},
       [&](const json& b) {
         EXPECT_EQ(b["repository"], true);
         EXPECT_TRUE(has_path(b["files"], "a.txt")) << b.dump();
       }},
      {"git.info",
       {{"workspace_id", ws}},
       [&](const json& b) {
         EXPECT_EQ(b["branch"], "main");
         EXPECT_TRUE(has_path(b["changes"], "a.txt")) << b.dump();
       }},
      {"git.branches", {{"workspace_id", ws}}, [](const json& b) { EXPECT_EQ(b["current"], "main"); }},
      {"git.diff",
       {{"workspace_id", ws}, {"source", "unstaged"}},
       [&](const json& b) {
         EXPECT_TRUE(has_path(b["files"], "a.txt")) << b.dump();
         EXPECT_TRUE(has_path(b["files"], "new.txt")) << b.dump();
       }},
      {"git.message",
       {{"workspace_id", ws}, {"kind", "commit"}, {"paths", {"a.txt", "new.txt"}}},
       [](const json& b) { EXPECT_EQ(b["message"], "Add things"); }},
      {"github.pr_prepare", {{"workspace_id", ws}}, [](const json& b) { EXPECT_EQ(b["ready"], false); }},
  };
  // Opening the project reads the repository too, so it is checked before any of the listed
  // methods is called.
  EXPECT_EQ(marks_in(marks), std::set<std::string>{}) << "workspace.open";
  for (const auto& c : cases) {
    json body = ok(c.method, c.request);
    c.check(body);
    EXPECT_EQ(marks_in(marks), std::set<std::string>{}) << c.method;
    // Emptied after each method, so that a program started by one is not blamed on the next.
    for (const auto& e : fs::directory_iterator(marks)) fs::remove(e.path());
  }
}

// A change the person asks for runs the repository's hooks, but no hook or
// config that lives inside the project, where the agent writes: hooks there
// are skipped, and an included config file there stops the change.
TEST_F(GitBranches, ChangesRunNoHookOrConfigFromInsideTheProject) {
  const fs::path marks = tmp_ / "marks", outside = tmp_ / "hooks-outside";
  fs::create_directories(marks);
  fs::create_directories(outside);
  marking_script(outside, marks, "pre-commit", "");
  // Each case prepares a fresh repository with arm, says whether the commit must be refused, and
  // names the hooks that are expected to run. Skipped hooks show as a commit that succeeds with an
  // empty set.
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> arm;
    bool refused;
    std::set<std::string> ran;
  };
  const std::vector<Case> cases = {
      {"hooks outside the project",
       [&](const fs::path& dir) { sh(dir, "git config core.hooksPath " + quoted(outside.string())); },
       false,
       {"pre-commit"}},
      {"hooks inside the project",
       [&](const fs::path& dir) {
         fs::create_directories(dir / ".husky");
         marking_script(dir / ".husky", marks, "pre-commit", "");
         // A relative core.hooksPath is taken from the top of the working tree, so this names a
         // folder inside the project.
         sh(dir, "git config core.hooksPath .husky");
       },
       false,
       {}},
      {"hooks in a folder of the project by its full path",
       [&](const fs::path& dir) {
         fs::create_directories(dir / "tools/hooks");
         marking_script(dir / "tools/hooks", marks, "pre-commit", "");
         // The ".." in the path means that a plain comparison of strings is not enough; the path
         // has to be resolved to see that it lies in the project.
         sh(dir, "git config core.hooksPath " + quoted((dir / "tools/../tools/hooks").string()));
       },
       false,
       {}},
      {"an included config file in the project",
       [&](const fs::path& dir) {
         // The included file points to the hooks folder outside, which the first case allows. So
         // the refusal is due to where the config file lies, not to what it says. The include path
         // is relative to .git, hence the "../".
         write_file(dir / "team.gitconfig", "[core]\n\thooksPath = " + outside.string() + "\n");
         sh(dir, "git config include.path ../team.gitconfig");
       },
       true,
       {}},
      {"a conditionally included config file in the project",
       [&](const fs::path& dir) {
         write_file(dir / "sub/team.gitconfig", "[core]\n\thooksPath = " + outside.string() + "\n");
         // The condition is true because the repository is on main, so git really does read the
         // file.
         sh(dir, "git config includeIf.onbranch:main.path " + quoted((dir / "sub/team.gitconfig").string()));
       },
       true,
       {}},
  };
  std::vector<std::pair<fs::path, std::string>> repos;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    fs::path dir = committed("change" + std::to_string(i));
    // Armed after the first commit has been made, so that commit starts no hook and the marks
    // folder is still empty when the engine begins.
    cases[i].arm(dir);
    write_file(dir / "a.txt", "a\nchanged\n");
    repos.emplace_back(dir, trimmed(dir, "git rev-parse HEAD"));
  }
  start();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const auto& [dir, before] = repos[i];
    const std::string ws = open(dir);
    json request = {{"workspace_id", ws}, {"paths", {"a.txt"}}, {"message", "Change a"}};
    // A refused commit must leave HEAD where it was, while reading the same repository still
    // works.
    if (c.refused) {
      json e = err("git.commit", request);
      EXPECT_NE(e["message"].get<std::string>().find("a file inside the project that the agent can change"),
                std::string::npos)
          << c.name << " " << e.dump();
      EXPECT_EQ(trimmed(dir, "git rev-parse HEAD"), before) << c.name;
      // Reads still answer: they run nothing the config names.
      EXPECT_EQ(ok("git.info", {{"workspace_id", ws}})["branch"], "main") << c.name;
    } else {
      ok("git.commit", request);
      // HEAD has to move even when the hooks are skipped, so that leaving them out is not mistaken
      // for refusing the commit.
      EXPECT_NE(trimmed(dir, "git rev-parse HEAD"), before) << c.name;
    }
    EXPECT_EQ(marks_in(marks), c.ran) << c.name;
    for (const auto& e : fs::directory_iterator(marks)) fs::remove(e.path());
  }
}

// ---------------------------------------------------------------- git.message

TEST_F(GitBranches, CommitMessageBodyContextAndCleaning) {
  fs::path dir = committed("m");
  // Gives the history a second subject, which shows that the list in the prompt runs from the
  // newest to the oldest.
  sh(dir, "git commit -q --allow-empty -m 'Earlier subject'");
  // The four files cover what the prompt treats differently: a changed file and a small new one
  // with their diffs, and two that are listed by name with their contents held back, .env for its
  // name and big.bin for its 300,000 bytes.
  write_file(dir / "a.txt", "a\nmore\n");
  write_file(dir / "new.txt", "fresh\n");
  write_file(dir / ".env", "SECRET=1\n");
  write_file(dir / "big.bin", std::string(300'000, 'x'));
  // The reply carries a code fence and a final full stop. Both are removed, which leaves "Add more
  // to a".
  provider_.server.on("/chat/completions", message_answer("```\nAdd more to a.\n```"));
  start();
  set_key();
  const std::string ws = open(dir);
  json answer =
      ok("git.message",
         {{"workspace_id", ws}, {"kind", "commit"}, {"paths", {"a.txt", "new.txt", ".env", "big.bin"}}});
  // The nulls are compared as well, so all three keys have to be in the answer for either kind of
  // message.
  EXPECT_EQ(answer, json({{"message", "Add more to a"}, {"title", nullptr}, {"body", nullptr}}));
  auto bodies = sent();
  ASSERT_EQ(bodies.size(), 1u);
  const json& body = bodies[0];
  std::set<std::string> keys;
  for (const auto& [k, v] : body.items()) keys.insert(k);
  // The exact set of fields is checked, so a field that is added to or dropped from the request is
  // noticed here.
  EXPECT_EQ(keys, (std::set<std::string>{"model", "stream", "stream_options", "max_tokens", "messages",
                                         "tools", "tool_choice", "provider"}));
  EXPECT_EQ(body["model"], "deepseek/deepseek-v4.1-flash-1017");
  EXPECT_EQ(body["max_tokens"], 4000);
  EXPECT_EQ(body["tool_choice"], "auto");
  EXPECT_EQ(body["provider"], json({{"require_parameters", true}}));
  EXPECT_EQ(body["tools"][0]["function"]["name"], "write_commit_message");
  ASSERT_EQ(body["messages"].size(), 2u);
  EXPECT_EQ(body["messages"][0]["role"], "system");
  // The size stands for the whole instruction text, in bytes. Whoever changes that text has to
  // change this number with it.
  EXPECT_EQ(body["messages"][0]["content"].get<std::string>().size(), 806u);
  // The diff's index line carries shortened blob hashes. They are worked out by git here, as
  // HEAD's a.txt for the old side and the files on disk for the new one.
  const std::string a_index = trimmed(dir, "git rev-parse --short=7 HEAD:a.txt");
  const std::string new_blob = trimmed(dir, "git hash-object new.txt").substr(0, 7);
  EXPECT_EQ(body["messages"][1]["content"],
            "Branch: main\n"
            "\nRecent commit subjects in this repository (newest first):\n- Earlier subject\n- init\n"
            "\nFiles in this commit (4):\n"
            "M a.txt +1 -0\n"
            "U new.txt +1 -0\n"
            "U .env (contents not shown: may hold secrets)\n"
            "U big.bin (large new file; contents not shown)\n"
            "\nDiff:\n"
            "diff --git a/a.txt b/a.txt\nindex " +
                a_index + ".." + trimmed(dir, "git hash-object a.txt").substr(0, 7) +
                " 100644\n--- a/a.txt\n+++ b/a.txt\n@@ -1 +1,2 @@\n a\n+more\n"
                "diff --git a/new.txt b/new.txt\nnew file mode 100644\nindex 0000000.." +
                new_blob + "\n--- /dev/null\n+++ b/new.txt\n@@ -0,0 +1 @@\n+fresh\n");
  // New files show up in the diff although nobody has staged them. That work is done in a scratch
  // index, which must be gone afterwards, and the next check shows that the person's own index has
  // nothing staged.
  EXPECT_EQ(scratch_files(dir), std::set<std::string>{});
  EXPECT_EQ(trimmed(dir, "git diff --cached --name-only"), "") << "the real index is untouched";
}

TEST_F(GitBranches, CommitMessageFirstCommitAndFailures) {
  fs::path dir = tmp_ / "first";
  fs::create_directories(dir);
  sh(dir, "git init -q && printf 'x\\n' > x.txt");
  start();
  const std::string ws = open(dir);
  const json request = {{"workspace_id", ws}, {"kind", "commit"}, {"paths", {"x.txt"}}};
  // No key: nothing is sent.
  json nokey = err("git.message", request);
  // The advice for a missing key comes at once, and the count of requests below shows that the
  // provider was never asked.
  EXPECT_EQ(nokey["message"],
            "Add an OpenRouter key in Settings, or sign in, to have messages written. You can also write one "
            "yourself.");
  EXPECT_EQ(nokey["details"], json({{"kind", "model"}}));
  EXPECT_EQ(sent().size(), 0u);
  set_key();

  struct Case {
    std::string name;
    Reply reply;
    std::string message;
    // A null here means that the error must have no details. The other cases name the model as the
    // cause.
    json details;
  } cases[] = {
      {"unreadable first call",
       e2e::answer(
           {e2e::call("c1", "write_commit_message", "placeholder", 0), e2e::finish("tool_calls", 1, 1, 0)}),
       "The model's answer was unreadable. Try again, or write it yourself.", nullptr},
      {"key refused",
       Reply::json(401, R"({"error":{"message":"bad key"}})"),
       "The model key was refused. Check it in Settings, or write the message yourself.",
       {{"kind", "model"}}},
      {"no credit",
       Reply::json(402, R"({"error":{"message":"no money"}})"),
       "The model provider has no credit left on this key. Add credit, or write the message yourself.",
       {{"kind", "model"}}},
      {"unavailable",
       Reply::json(503, R"({"error":{"message":"later"}})"),
       "Couldn't reach the model. Try again, or write the message yourself.",
       {{"kind", "model"}}},
      {"cut stream",
       Reply::sse({say("Half")}),
       "Couldn't reach the model. Try again, or write the message yourself.",
       {{"kind", "model"}}},
      {"nothing usable", e2e::answer({say("..."), e2e::finish("stop", 1, 1, 0)}),
       "Couldn't write a message for these changes. Write one yourself.", nullptr},
  };
  // The unreadable call: its arguments are "{" although a later call is fine.
  {
    // The first tool call's arguments stop after "{", which is not valid JSON, while the second
    // call is complete. The expected error shows that the engine does not fall back on the second
    // call.
    json tc0 = {{"index", 0},
                {"id", "c1"},
                {"type", "function"},
                {"function", {{"name", "write_commit_message"}, {"arguments", "{"}}}};
    json tc1 = {{"index", 1},
                {"id", "c2"},
                {"type", "function"},
                {"function", {{"name", "write_commit_message"}, {"arguments", R"({"message":"Fine"})"}}}};
    // Replaces the placeholder reply in the first entry, so the unreadable case has to remain
    // first in the array.
    cases[0].reply =
        e2e::answer({json({{"choices", {{{"index", 0}, {"delta", {{"tool_calls", {tc0, tc1}}}}}}}}).dump(),
                     e2e::finish("tool_calls", 1, 1, 0)});
  }
  for (auto& c : cases) {
    provider_.server.on("/chat/completions", c.reply);
    json e = err("git.message", request);
    EXPECT_EQ(e["message"], c.message) << c.name << " " << e.dump();
    if (c.details.is_null())
      EXPECT_TRUE(absent(e, "details")) << c.name << " " << e.dump();
    else
      EXPECT_EQ(e["details"], c.details) << c.name;
    // A failed request has to remove its scratch index just as a successful one does.
    EXPECT_EQ(scratch_files(dir), std::set<std::string>{}) << c.name;
  }

  // 201 chosen files: 200 listed, then a count of the rest.
  {
    sh(dir, "for i in $(seq 1 200); do echo $i > f$i.txt; done");
    json paths = json::array({"x.txt"});
    // With x.txt in front, the 200 names that are listed are x.txt and f1 to f199. So f200.txt is
    // the "1 more" and must not appear.
    for (int i = 1; i <= 200; ++i) paths.push_back("f" + std::to_string(i) + ".txt");
    provider_.server.on("/chat/completions", message_answer("Add files"));
    EXPECT_EQ(ok("git.message", {{"workspace_id", ws}, {"kind", "commit"}, {"paths", paths}})["message"],
              "Add files");
    const std::string listed = sent().back()["messages"][1]["content"];
    EXPECT_NE(listed.find("Files in this commit (201):\n"), std::string::npos);
    EXPECT_NE(listed.find("U f199.txt +1 -0\n… and 1 more files\n\nDiff:\n"), std::string::npos);
    EXPECT_EQ(listed.find("U f200.txt +1"), std::string::npos);
    // The extra files are removed so that the following requests see the small folder again.
    sh(dir, "rm f*.txt");
  }

  // A plain answer still gives a commit message; the first commit reads no log.
  provider_.server.on("/chat/completions",
                      e2e::answer({say("Commit message: Start the project."), e2e::finish("stop", 1, 1, 0)}));
  // The model answered with plain text instead of a tool call. The label in front and the final
  // full stop are removed, and the rest is used as the message.
  EXPECT_EQ(ok("git.message", request)["message"], "Start the project");
  const std::string user = sent().back()["messages"][1]["content"];
  EXPECT_EQ(
      user.substr(0, user.find("\nDiff:\n")),
      "Branch: main\nThis is the repository's first commit.\n\nFiles in this commit (1):\nU x.txt +1 -0\n");

  // The model's message loses controls and reordering characters, a NUL too.
  provider_.server.on("/chat/completions",
                      message_answer(std::string("Add\0 the \x1b[1mparser\u202e\x07\r\n\r\nWhy\rit", 33)));
  // The reply's length is given as 33 because the NUL byte would otherwise end the string after
  // "Add". NUL, escape, the U+202E character and the bell are dropped, "\r\n" and a lone "\r"
  // become "\n", and the "[1m" behind the escape stays as ordinary text.
  EXPECT_EQ(ok("git.message", request)["message"], "Add the [1mparser\n\nWhy\nit");
}

TEST_F(GitBranches, CommitMessageCancelledAndTimedOutLeaveNoScratchIndex) {
  fs::path dir = committed("cancel");
  write_file(dir / "a.txt", "changed\n");
  Reply stalled;
  // The provider accepts the request and sends nothing, so the engine's own limit, shortened to
  // 1500 ms below, is what ends the wait.
  stalled.stall_before_headers = true;
  provider_.server.on("/chat/completions", stalled);
  start({{"TARN_TEST_WRITE_LIMIT_MS", "1500"}});
  set_key();
  const std::string ws = open(dir);
  const json request = {{"workspace_id", ws}, {"kind", "commit"}, {"paths", {"a.txt"}}};
  json slow = err("git.message", request);
  EXPECT_EQ(slow["message"], "Writing took too long. Try again, or write it yourself.");
  EXPECT_EQ(slow["details"], json({{"kind", "model"}}));
  EXPECT_EQ(scratch_files(dir), std::set<std::string>{});

  // Cancelled while git itself runs. A read runs no filter or hook of the
  // repository, so git is held where it reads its config: an included FIFO
  // that the test answers (empty) until the scratch index exists, after
  // which the next git to read it waits.
  const fs::path fifo = tmp_ / "held.config";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // From here on the test must not run git in this folder itself: opening a FIFO for reading
  // blocks until someone opens it for writing. The checks below look at the files directly.
  sh(dir, "git config include.path " + quoted(fifo.string()));
  bool held = false;
  core_->send(tarn_test::request("m", "git.message", request));
  // Bounded by time, not by rounds: each round that finds git reading is quick.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!held && std::chrono::steady_clock::now() < until) {
    // Looked at before the FIFO is answered in each round. Once the scratch index is there, the
    // loop ends without letting another git go on.
    held = !scratch_files(dir).empty();
    if (held) break;
    // With O_NONBLOCK the open fails at once while no git has the FIFO open for reading, and the
    // loop pauses. When it succeeds, the close that follows gives git an empty config, and it
    // continues.
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0)
      ::close(fd);
    else
      std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(held) << "the scratch index exists while git works";
  core_->send(tarn_test::cancel("m"));
  for (;;) {
    auto frame = core_->read(20s);
    ASSERT_TRUE(frame);
    // Frames that belong to something else are passed over. If nothing arrives for 20 seconds the
    // assertion ends the test, so the loop cannot run for ever.
    if ((*frame).value("request_id", "") == "m") {
      EXPECT_EQ((*frame)["error"]["code"], "CANCELLED") << frame->dump();
      break;
    }
  }
  // The request was stopped while its scratch index existed, so this checks the clean-up on the
  // way out and not just at the normal end.
  EXPECT_EQ(scratch_files(dir), std::set<std::string>{});
}

TEST_F(GitBranches, PullRequestTextContextAndCleaning) {
  fs::path dir = committed("pr");
  with_origin(dir, "pr-origin");
  // Two -m options make a commit body of two paragraphs, "why 1" and "why 2". The prompt shows
  // them on neighbouring lines, without the empty line between them.
  sh(dir,
     "git switch -q -c feature && printf 'a\\nb\\n' > a.txt && git commit -qam 'Grow a' -m 'why 1' -m 'why "
     "2' && "
     "printf 'fresh\\n' > c.txt && git add c.txt && git commit -qm 'Add c'");
  provider_.server.on(
      "/chat/completions",
      e2e::answer({e2e::call("c1", "write_pull_request",
                             {{"title", "Title: Grow a and add c."}, {"body", "  ## Summary\n- x\n "}}),
                   e2e::finish("tool_calls", 1, 1, 0)}));
  start();
  set_key();
  const std::string ws = open(dir);
  json answer = ok("git.message", {{"workspace_id", ws}, {"kind", "pull_request"}});
  // The label "Title:" and the final full stop are taken off the title. The body loses the spaces
  // and line ends around it but keeps its own line break.
  EXPECT_EQ(answer, json({{"message", nullptr}, {"title", "Grow a and add c"}, {"body", "## Summary\n- x"}}));
  const json body = sent().back();
  EXPECT_EQ(body["tools"][0]["function"]["name"], "write_pull_request");
  EXPECT_EQ(body["messages"][0]["content"].get<std::string>().size(), 706u);
  const std::string user = body["messages"][1]["content"];
  // No base was given, so the default branch main is used. Each file has one added line: a.txt
  // grew from "a" to "a" and "b", and c.txt is new.
  EXPECT_EQ(user.substr(0, user.find("\nDiff:\n")),
            "Branch: feature → main\n\nCommits (2, oldest first):\n- Grow a\n  why 1\n  why 2\n- Add c\n"
            "\nFiles changed (2):\na.txt +1 -0\nc.txt +1 -0\n");
  EXPECT_NE(user.find("\nDiff:\ndiff --git a/a.txt b/a.txt\n"), std::string::npos);

  // 150 commits: the newest 100, oldest first; a body of 12 lines shows 8.
  sh(dir,
     "p=$(git rev-parse main) && for i in $(seq 1 150); do echo 'commit refs/heads/long'; "
     "echo \"committer T <t@example.com> $((1700000000 + i)) +0000\"; if [ $i = 150 ]; then "
     "printf 'data <<END\\nc150\\n\\n'; seq 1 12 | sed 's/^/line /'; echo END; else "
     "printf 'data <<END\\nc%s\\nEND\\n' $i; fi; if [ $i = 1 ]; then echo \"from $p\"; fi; echo; done | "
     "git fast-import --quiet && git switch -q long");
  // Here the base is named in the request, and the answer itself does not matter; what the model
  // was sent is read below.
  ok("git.message", {{"workspace_id", ws}, {"kind", "pull_request"}, {"base", "main"}});
  const std::string longer = sent().back()["messages"][1]["content"];
  // Of the commits c1 to c150 the newest 100 are c51 to c150, so the list begins with c51. The
  // heading gives the number shown, 100, and not 150.
  EXPECT_EQ(longer.substr(0, longer.find("\n- c52\n")),
            "Branch: long → main\n\nCommits (100, oldest first):\n- c51");
  // The body has 12 lines and ends after the eighth. The number of files is 0 because the imported
  // commits contain no file changes, so their content equals main's.
  EXPECT_NE(
      longer.find("- c150\n  line 1\n  line 2\n  line 3\n  line 4\n  line 5\n  line 6\n  line 7\n  line "
                  "8\n\nFiles changed (0):\n"),
      std::string::npos)
      << longer;
  // Back to the branch with real changes, as the requests below describe whatever is checked out.
  sh(dir, "git switch -q feature");

  struct Case {
    json request;
    std::string message;
  } refusals[] = {
      {{{"workspace_id", ws}, {"kind", "pull_request"}, {"base", "a..b"}},
       "“a..b” isn't a valid branch name."},
      {{{"workspace_id", ws}, {"kind", "pull_request"}, {"base", "nowhere"}},
       "nowhere isn't known here yet. Fetch it in a terminal (git fetch), then try again."},
  };
  for (const auto& c : refusals) EXPECT_EQ(err("git.message", c.request)["message"], c.message);
  provider_.server.on("/chat/completions", e2e::answer({say("Just text"), e2e::finish("stop", 1, 1, 0)}));
  // A pull request needs a title and a body, so plain text is not accepted here, although it is
  // for a commit message.
  EXPECT_EQ(err("git.message", {{"workspace_id", ws}, {"kind", "pull_request"}})["message"],
            "Couldn't write a title and description. Write them yourself.");
  EXPECT_EQ(
      call("git.message", {{"workspace_id", ws}, {"kind", "pull_request"}, {"extra", 1}})["error"]["code"],
      "INVALID_REQUEST");
}

}  // namespace
}  // namespace git_branches_test
