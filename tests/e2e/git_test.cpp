// Git methods through the real binary, on repositories the tests make with
// Debian's git (a HOME, config and hooks of their own): repository state,
// the review diff, staging and discarding with undo, and commit, each held
// against what git itself prints.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/build_paths.hpp"
#include "tests/support/flood.hpp"
#include "tests/support/frame_client.hpp"
#include "tests/support/git/shell.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/temp_dir.hpp"

namespace git_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tarn_test::FrameClient;
using tarn_test::TempDir;
using tarn_test::write_file;
using namespace std::chrono_literals;

using tarn_test::quoted;

// Each test owns a temporary directory with its HOME, the engine's data directory and its
// repositories. A test usually crafts repositories with `sh`, calls `start`, opens a folder with
// `open` to get a workspace id, and then sends methods through `ok` or `err`. Git run by the test
// and git run by the engine share one HOME, so both read the same configuration.
class GitE2E : public ::testing::Test {
 protected:
  // Runs before any repository is made, because `git init` and `git commit` in the helpers read
  // this file. Without the name and email the commits would have no set identity, and without
  // `defaultBranch` the tests could not expect `main` by name.
  void SetUp() override {
    write_file(tmp_ / "home/.gitconfig",
               "[user]\n\tname = Test Person\n\temail = test@example.com\n[init]\n\tdefaultBranch = main\n"
               "[commit]\n\tgpgsign = false\n[advice]\n\tdetachedHead = false\n");
  }
  // Closing stdin asks the engine to end, and waiting for it keeps it from using the temporary
  // directory while that is removed. `core_` is null when a test never started an engine, or
  // killed it and called `reset`.
  void TearDown() override {
    if (core_) {
      core_->close_stdin();
      core_->wait_exit();
    }
  }

  // A shell command in `dir` with the test's HOME; its output and status.
  std::pair<std::string, int> run(const fs::path& dir, const std::string& cmd) {
    return tarn_test::run_with_home(tmp_ / "home", dir, cmd);
  }
  // Checks the exit status with EXPECT, so a failing command marks the test failed but still
  // returns its output and lets the test go on. The output keeps its final newline, which is why
  // expected values in the tests end in "\n". Commands that are meant to fail need `|| true` or a
  // direct call to `run`.
  std::string sh(const fs::path& dir, const std::string& cmd) {
    auto [out, rc] = run(dir, cmd);
    EXPECT_EQ(rc, 0) << cmd << "\n" << out;
    return out;
  }
  fs::path repo(const std::string& name) {
    fs::path dir = tmp_ / name;
    fs::create_directories(dir);
    sh(dir, "git init -q");
    return dir;
  }
  // A repository with one commit of a.txt (ten lines) and b.txt.
  fs::path committed(const std::string& name) {
    fs::path dir = repo(name);
    std::string ten;
    for (int i = 1; i <= 10; ++i) ten += "line " + std::to_string(i) + "\n";
    write_file(dir / "a.txt", ten);
    write_file(dir / "b.txt", "b\n");
    sh(dir, "git add -A && git commit -q -m init");
    return dir;
  }

  // Starts an engine on the test's data directory and finishes the handshake, so requests can
  // follow at once. A second call in the same test uses the same directory and therefore sees what
  // the earlier engine left there. The earlier process must have exited first, since its client is
  // replaced here.
  void start(std::vector<std::pair<std::string, std::string>> env = {}) {
    FrameClient::Options options;
    options.args = {"--data-dir", (tmp_ / "data").string(), tarn_test::KNOBS_PROFILE};
    options.env = {{"HOME", (tmp_ / "home").string()},
                   {"GIT_CONFIG_NOSYSTEM", "1"},
                   // Must not lead the engine's git anywhere.
                   {"GIT_DIR", (tmp_ / "nowhere").string()},
                   {"GIT_INDEX_FILE", (tmp_ / "nowhere-index").string()}};
    // Extra variables, such as the lowered limits and pause points some tests pass, go after the
    // fixed ones.
    for (auto& e : env) options.env.push_back(std::move(e));
    core_ = std::make_unique<FrameClient>(tarn_test::core_binary(), std::move(options));
    core_->handshake();
  }
  // Request ids run r1, r2, r3 and so on, and the counter carries on across restarts. Requests the
  // tests send by hand use "c1", so the two kinds never share an id.
  json call(std::string_view method, json body, std::chrono::milliseconds timeout = 30s) {
    return core_->call("r" + std::to_string(++n_), method, std::move(body), timeout);
  }
  // A failed call is reported with its request and its whole answer, but doesn't end the test. `r`
  // isn't const, so a missing "body" comes back as null instead of being an invalid access.
  json ok(std::string_view method, json body, std::chrono::milliseconds timeout = 30s) {
    json r = call(method, body, timeout);
    EXPECT_EQ(r["ok"], true) << method << " " << body.dump() << " -> " << r.dump();
    return r["body"];
  }
  // The counterpart of `ok` for calls that must be refused. It has no timeout parameter, so a
  // refusal expected to take longer than 30 seconds has to go through `call`.
  json err(std::string_view method, json body) {
    json r = call(method, body);
    EXPECT_EQ(r["ok"], false) << method << " " << body.dump() << " -> " << r.dump();
    return r["error"];
  }
  std::string open(const fs::path& root) {
    return ok("workspace.open", {{"root_path", root.string()}})["workspace_id"].get<std::string>();
  }
  // Large trees take longer than the usual wait on a loaded machine.
  json diff(const std::string& ws, std::string source, std::chrono::milliseconds timeout = 30s) {
    return ok("git.diff", {{"workspace_id", ws}, {"source", source}}, timeout);
  }
  // Returns a pointer into `d`, or null when the path isn't listed. `d` must outlive the pointer:
  // with a temporary, as in `*file_of(diff(...), "a.txt")`, the result has to be copied within the
  // same statement, and the path must be known to be there.
  static const json* file_of(const json& d, const std::string& path) {
    for (const auto& f : d["files"])
      if (f["path"] == path) return &f;
    return nullptr;
  }
  // Sends one file with the path and id a diff gave it. `file` must hold both keys, because
  // reading a missing key of a const json object isn't checked. `hunk` is left out of the request
  // when there is none, which makes the action cover the whole file.
  json apply(const std::string& ws, std::string source, std::string action, const json& file,
             std::optional<std::string> hunk = std::nullopt, std::chrono::milliseconds timeout = 30s) {
    json body = {{"workspace_id", ws},
                 {"source", source},
                 {"action", action},
                 {"files", json::array({{{"path", file["path"]}, {"id", file["id"]}}})}};
    if (hunk) body["hunk"] = *hunk;
    return ok("git.apply", body, timeout);
  }
  // Names the entries directly inside `.git` that start with "vireo-", without descending into
  // subdirectories. Tests compare the result with an empty set, so a leftover shows up by name in
  // the failure.
  std::set<std::string> scratch_left(const fs::path& dir) {
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(dir / ".git"))
      if (e.path().filename().string().starts_with("vireo-")) left.insert(e.path().filename().string());
    return left;
  }

  // Declared before `core_` so that it is destroyed after it: the directory must outlast the
  // client whose engine works in it.
  TempDir tmp_{"tarn-e2e-git"};
  std::unique_ptr<FrameClient> core_;
  int n_ = 0;
};

// Reduces an error to an array of code, retry class and message, so one comparison covers all
// three. "details" is left out on purpose here; tests that care about it read it separately.
json refusal(const json& error) { return {error["code"], error["retry_class"], error["message"]}; }
// The expected form, matching `refusal`, of an error the user has to act on. Only the message
// differs between such errors.
json user(const std::string& message) { return {"INVALID_TRANSITION", "USER_ACTION", message}; }

// ---- status and information

TEST_F(GitE2E, StatusAndInfoAgreeWithGitOnCraftedRepositories) {
  fs::path conflict = committed("conflict");
  // Both branches change b.txt from the same commit, so the merge stops on a conflict and stays in
  // progress. That gives the "C" code and the "merge" operation checked below. The merge exits
  // non-zero, hence the `|| true`.
  sh(conflict,
     "git switch -q -c other && echo theirs > b.txt && git commit -qam theirs && git switch -q main && "
     "echo ours > b.txt && git commit -qam ours && (git merge -q other || true)");
  fs::path nested = committed("nested");
  fs::create_directories(nested / "inner");
  // The inner repository gets a commit of its own, so the outer one sees it as a single untracked
  // entry, `inner/`, and doesn't list the file x inside it.
  sh(nested / "inner", "git init -q && echo x > x && git add x && git commit -qm x");
  write_file(nested / "with space.txt", "s\n");
  write_file(nested / ".env.local", "K=1\n");
  sh(nested, "git mv b.txt moved.txt && echo more >> a.txt");
  fs::path unborn = repo("unborn");
  write_file(unborn / "new.txt", "n\n");
  sh(unborn, "git add new.txt && echo u > untracked.txt");
  fs::path detached = committed("detached");
  // HEAD is moved back to the first commit without a branch, and a.txt is then edited, so this
  // repository has both a detached HEAD and a change to report.
  sh(detached, "echo 2 >> b.txt && git commit -qam two && git switch -q --detach HEAD~1 && echo d >> a.txt");

  start();
  for (const fs::path& dir : {conflict, nested, unborn, detached}) {
    SCOPED_TRACE(dir.filename().string());
    const std::string ws = open(dir);
    // "workspace.git_status" is git's short status, codes mapped.
    const json status = ok("workspace.git_status", {{"workspace_id", ws}});
    EXPECT_EQ(status["repository"], true);
    std::map<std::string, std::string> expected;
    std::string porcelain = sh(dir, "git status --porcelain=v1 --untracked-files=normal");
    std::size_t at = 0;
    while (at < porcelain.size()) {
      auto nl = porcelain.find('\n', at);
      std::string line = porcelain.substr(at, nl - at);
      at = nl + 1;
      std::string xy = line.substr(0, 2), path = line.substr(3);
      if (auto arrow = path.find(" -> "); arrow != std::string::npos) path = path.substr(arrow + 4);
      if (path.starts_with('"')) path = path.substr(1, path.size() - 2);
      while (path.ends_with('/')) path.pop_back();
      // The order of the tests matters. The conflict pairs come first, since "AA" would otherwise
      // count as added and "DD" as deleted. A rename or addition in the index then wins over what
      // the working tree column says, a deletion in either column comes next, and what is left,
      // such as " M", counts as modified.
      std::string code = xy == "??"                                 ? "U"
                         : (xy == "UU" || xy == "AA" || xy == "DD") ? "C"
                         : xy[0] == 'R'                             ? "R"
                         : xy[0] == 'A'                             ? "A"
                         : (xy[0] == 'D' || xy[1] == 'D')           ? "D"
                                                                    : "M";
      expected[path] = code;
    }
    std::map<std::string, std::string> got;
    for (const auto& f : status["files"]) got[f["path"]] = f["code"];
    EXPECT_EQ(got, expected) << porcelain;

    // "git.info": the changed paths are git's tracked changes and untracked files.
    const json info = ok("git.info", {{"workspace_id", ws}});
    std::set<std::string> paths, git_paths;
    for (const auto& c : info["changes"]) paths.insert(c["path"]);
    // The union of tracked changes and untracked files. `git diff HEAD` fails in the unborn
    // repository, which has no HEAD commit, and the comparison of the index takes its place there.
    // `sort -u` removes paths that more than one command lists.
    std::string listed =
        sh(dir,
           "{ git diff --name-only HEAD 2>/dev/null || git diff --name-only --cached; "
           "git diff --name-only --cached; git ls-files --others --exclude-standard; } | sort -u");
    // Walks the lines; `nl` is set inside the body before the loop's step uses it. The nested
    // repository is listed with a trailing slash, which is removed to match the engine's path.
    for (std::size_t i = 0, nl; i < listed.size(); i = nl + 1) {
      nl = listed.find('\n', i);
      std::string p = listed.substr(i, nl - i);
      while (p.ends_with('/')) p.pop_back();
      git_paths.insert(p);
    }
    if (dir == nested) {
      // The rename's old side is carried in "from"; the nested repository is one entry.
      git_paths.erase("b.txt");
    }
    EXPECT_EQ(paths, git_paths) << info.dump();
    const bool is_unborn = dir == unborn;
    EXPECT_EQ(info["unborn"], is_unborn);
    // With a detached HEAD there is no branch name, so the engine must give null and identify the
    // position by the seven-digit commit instead. The other repositories, the unborn one included,
    // are on main.
    if (dir == detached) {
      EXPECT_TRUE(info["branch"].is_null());
      EXPECT_EQ(info["head"], sh(dir, "git rev-parse --short=7 HEAD").substr(0, 7));
    } else {
      EXPECT_EQ(info["branch"], "main");
    }
    if (dir == conflict) {
      EXPECT_EQ(info["operation"], "merge");
    }
    EXPECT_EQ(info["can_generate"], false);
  }
  const json nested_info = ok("git.info", {{"workspace_id", open(nested)}});
  // The loop checks only entries it finds. That they are all present was already settled by the
  // comparison of path sets above, so a missing entry can't pass unnoticed.
  for (const auto& c : nested_info["changes"]) {
    if (c["path"] == "moved.txt") {
      EXPECT_EQ(c, (json{{"code", "R"}, {"from", "b.txt"}, {"path", "moved.txt"}, {"secret", false}}));
    } else if (c["path"] == ".env.local") {
      EXPECT_EQ(c["secret"], true);
    } else if (c["path"] == "inner") {
      EXPECT_EQ(c["code"], "U");
    }
  }
}

TEST_F(GitE2E, InfoOnACloneCountsAsGitDoes) {
  // The script must have built the clone before anything else makes sense, so a failure ends the
  // test here rather than spreading into later errors.
  ASSERT_EQ(run(tmp_.path(),
                tarn_test::source_dir().string() + "/tests/support/git/make-repo " + (tmp_ / "m").string())
                .second,
            0);
  fs::path work = tmp_ / "m/work";
  // Two commits go on main and one on topic, and topic then tracks origin/main instead of a branch
  // of its own name. "ahead" must therefore include the two commits made on main, not just the one
  // made on topic.
  sh(work,
     "echo x >> d1/f1.txt && git commit -qam local1 && echo y >> d2/f2.txt && git commit -qam local2 && "
     "git switch -q -c topic && echo t > t.txt && git add t.txt && git commit -qm topic && "
     "git branch --set-upstream-to=origin/main topic >/dev/null");
  start();
  const json info = ok("git.info", {{"workspace_id", open(work)}});
  EXPECT_EQ(info["branch"], "topic");
  EXPECT_EQ(info["upstream"], "origin/main");
  EXPECT_EQ(info["remote"], "origin");
  EXPECT_EQ(info["default_branch"], "main");
  EXPECT_EQ(std::to_string(info["ahead"].get<int>()) + "\n",
            sh(work, "git rev-list --count origin/main..HEAD"));
  // The upstream and the default branch's remote copy are the same ref in this setup, so both
  // counts agree here. They are still compared separately, because the engine reports them as
  // separate fields.
  EXPECT_EQ(std::to_string(info["ahead_of_base"].get<int>()) + "\n",
            sh(work, "git rev-list --count refs/remotes/origin/main..HEAD"));
  EXPECT_EQ(info["branches"], (json{"main", "topic"}));
  EXPECT_TRUE(info["github"].is_null());
  EXPECT_EQ(info["changes"], json::array());
}

TEST_F(GitE2E, AFolderWithoutItsOwnGitAnswersNoRepository) {
  // Two ways of having no repository. `sub` lies inside a real one, which git itself would find by
  // walking up, yet the engine must not report the parent's state. `damaged` has a `.git`
  // directory with nothing in it.
  fs::path dir = committed("parent");
  fs::create_directories(dir / "sub");
  fs::path damaged = tmp_ / "damaged";
  fs::create_directories(damaged / ".git");
  start();
  for (const fs::path& root : {dir / "sub", damaged}) {
    const std::string ws = open(root);
    EXPECT_EQ(ok("workspace.git_status", {{"workspace_id", ws}}),
              (json{{"files", json::array()}, {"repository", false}, {"truncated", false}}));
    const json info = ok("git.info", {{"workspace_id", ws}});
    EXPECT_EQ(info["repository"], false);
    // The answer keeps its full set of fields even without a repository, so a client can read each
    // of them without checking for its presence first.
    EXPECT_EQ(info.size(), 16u);
    EXPECT_EQ(diff(ws, "unstaged")["repository"], false);
    EXPECT_EQ(refusal(err("git.commit", {{"workspace_id", ws}, {"paths", {"a"}}, {"message", "m"}})),
              user("This project isn't a git repository."));
  }
}

// ---- review diff

TEST_F(GitE2E, DiffCountsAndHunksAreGitsAndTheIndexIsLeftAlone) {
  ASSERT_EQ(run(tmp_.path(),
                tarn_test::source_dir().string() + "/tests/support/git/make-repo " + (tmp_ / "m").string())
                .second,
            0);
  fs::path work = tmp_ / "m/work";
  // One change of each kind: text added at the top and at the end of a file, a deletion, a binary
  // change (the NUL byte makes git treat it as binary), a mode change, a rename, an untracked
  // file, and a symbolic link replaced by a regular file.
  sh(work,
     "printf 'top\\n' | cat - d0/f0.txt > t && mv t d0/f0.txt && echo end >> d0/f0.txt && "
     "git rm -q d3/f3.txt && printf '\\x00\\x09' >> bin.dat && chmod +x d4/f4.txt && git mv d5/f5.txt "
     "d5/g5.txt && "
     "echo new > brand-new.txt && rm link && echo file > link");
  // Hashed after the edits and before the engine runs. The diff also has to show the untracked
  // file, and it must do so without recording anything in the user's own index.
  const std::string index_before = sh(work, "b3sum .git/index");
  start();
  const std::string ws = open(work);
  const json d = diff(ws, "uncommitted");
  EXPECT_EQ(sh(work, "b3sum .git/index"), index_before);
  EXPECT_EQ(scratch_left(work), std::set<std::string>{});

  std::map<std::string, std::pair<int, int>> numstat;
  // `git diff` leaves out untracked files, so brand-new.txt is entered with `add -N` for this one
  // command and reset afterwards. This changes the index, so it has to come after the hash
  // comparison above.
  const std::string ns =
      sh(work, "git add -N brand-new.txt && git diff -M --numstat HEAD; git reset -q brand-new.txt");
  for (std::size_t i = 0, nl; i < ns.size(); i = nl + 1) {
    nl = ns.find('\n', i);
    std::string line = ns.substr(i, nl - i);
    auto t1 = line.find('\t'), t2 = line.find('\t', t1 + 1);
    std::string a = line.substr(0, t1), r = line.substr(t1 + 1, t2 - t1 - 1), p = line.substr(t2 + 1);
    if (auto arrow = p.find(" => "); arrow != std::string::npos) p = "d5/g5.txt";
    numstat[p] = {a == "-" ? 0 : std::stoi(a), r == "-" ? 0 : std::stoi(r)};
  }
  std::map<std::string, std::pair<int, int>> counts;
  for (const auto& f : d["files"]) counts[f["path"]] = {f["added"].get<int>(), f["removed"].get<int>()};
  EXPECT_EQ(counts, numstat) << d.dump();

  const json* f0 = file_of(d, "d0/f0.txt");
  ASSERT_TRUE(f0);
  std::string headers;
  for (const auto& h : (*f0)["hunks"]) headers += h["header"].get<std::string>() + "\n";
  // Comparing the complete @@ lines checks positions and lengths, as well as any text git adds
  // after the second @@.
  EXPECT_EQ(headers, sh(work, "git diff -U3 HEAD -- d0/f0.txt | grep '^@@'"));
  struct Expect {
    std::string path, status;
    bool binary;
    json mode_change;
  };
  for (const Expect& e :
       {Expect{"d3/f3.txt", "deleted", false, nullptr}, Expect{"bin.dat", "modified", true, nullptr},
        Expect{"d4/f4.txt", "modified", false, "100644 → 100755"},
        Expect{"d5/g5.txt", "renamed", false, nullptr}, Expect{"brand-new.txt", "untracked", false, nullptr},
        Expect{"link", "type_changed", false, "120000 → 100644"}}) {
    const json* f = file_of(d, e.path);
    ASSERT_TRUE(f) << e.path << " " << d.dump();
    EXPECT_EQ((*f)["status"], e.status) << e.path;
    EXPECT_EQ((*f)["binary"], e.binary) << e.path;
    EXPECT_EQ((*f)["mode_change"], e.mode_change) << e.path;
    EXPECT_EQ((*f)["too_large"], false) << e.path;
  }
  EXPECT_EQ((*file_of(d, "d5/g5.txt"))["from"], "d5/f5.txt");
  // An untracked file isn't in the index, so the staged view must not list it although the
  // uncommitted view does.
  EXPECT_EQ(file_of(diff(ws, "staged"), "brand-new.txt"), nullptr);
  // `counts` is a map and would hide a path listed twice. Comparing the length of the list itself
  // catches that.
  EXPECT_EQ(d["files"].size(), numstat.size());
}

TEST_F(GitE2E, BranchDiffComparesWithTheMergeBase) {
  fs::path dir = committed("branch");
  sh(dir, "git switch -q -c topic && echo t >> a.txt && git commit -qam t");
  start();
  const std::string ws = open(dir);
  // The spaces around the base check that the name is trimmed before use and reported back
  // trimmed.
  const json d = ok("git.diff", {{"workspace_id", ws}, {"source", "branch"}, {"base", "  main "}});
  EXPECT_EQ(d["base"], "main");
  EXPECT_EQ(d["merge_base"], sh(dir, "git merge-base HEAD main").substr(0, 7));
  EXPECT_EQ(d["files"].size(), 1u);
  struct Case {
    json base;
    std::string message;
  };
  // One name that is well formed but doesn't exist, and one that git would read as an option if it
  // were passed on as it stands. They get different messages, because only the second is invalid
  // as a name.
  for (const Case& c : {Case{"no-such", "There's no branch no-such here to compare with."},
                        Case{"--output=x", "“--output=x” isn't a valid branch name."}}) {
    EXPECT_EQ(refusal(err("git.diff", {{"workspace_id", ws}, {"source", "branch"}, {"base", c.base}})),
              user(c.message));
  }
  // `git diff --output=x` would write its result to a file named x, so the absence of that file
  // shows the name never took effect as an option.
  EXPECT_FALSE(fs::exists(dir / "x"));
}

TEST_F(GitE2E, DiffLimits) {
  fs::path many = repo("many");
  // f1000 to f2000 are 1001 changed files, one more than the diff lists. The list therefore ends
  // at f1999, f2000 is dropped and "truncated" is set.
  sh(many,
     "for i in $(seq 1000 2000); do echo $i > f$i; done && git add -A && git commit -qm many && "
     "for i in $(seq 1000 2000); do echo x >> f$i; done");
  fs::path fresh = committed("fresh");
  // u100 to u399 are 300 untracked files. 256 of them are shown and the other 44 are only counted
  // in "untracked_skipped".
  sh(fresh, "for i in $(seq 100 399); do echo $i > u$i; done");
  fs::path sizes = committed("sizes");
  // Pairs on either side of a limit. `exact` is 2 MiB and `over` one byte more. `lines` and `five`
  // are replaced by numbers they didn't contain before, so each old line counts as removed and
  // each new line as added.
  sh(sizes,
     "head -c 2097152 /dev/zero | tr '\\0' 'x' > exact && head -c 2097153 /dev/zero | tr '\\0' 'x' > over && "
     "seq 1 1001 > lines && seq 1 1000 > five && git add lines five && git commit -qm lines && "
     "seq 5001 9000 > lines && seq 6001 10000 > five");
  start();
  const json d_many = diff(open(many), "unstaged");
  EXPECT_EQ(d_many["truncated"], true);
  ASSERT_EQ(d_many["files"].size(), 1000u);
  EXPECT_EQ(d_many["files"][0]["path"], "f1000");
  EXPECT_EQ(d_many["files"][999]["path"], "f1999");

  const std::string fresh_ws = open(fresh);
  const json d_fresh = diff(fresh_ws, "unstaged");
  EXPECT_EQ(d_fresh["untracked_skipped"], 44);
  EXPECT_EQ(d_fresh["files"].size(), 256u);
  EXPECT_EQ(d_fresh["files"][0]["status"], "untracked");
  // u100 holds the single line "100". A json value built from one string in braces is an array
  // with one element, so this compares with the whole list of lines.
  EXPECT_EQ(d_fresh["files"][0]["hunks"][0]["lines"], json{"+100"});
  const json d_staged = diff(fresh_ws, "staged");
  EXPECT_EQ(d_staged["files"], json::array());
  EXPECT_EQ(d_staged["untracked_skipped"], 0);

  const std::string sizes_ws = open(sizes);
  struct Case {
    std::string source, path, status;
    bool too_large;
    int added, removed;
  };
  // `lines` has 4000 added and 1001 removed, 5001 changed lines, and is too large; `five` has 4000
  // and 1000, exactly 5000, and is shown. A file with too many changed lines still gets its real
  // counts, while a file over the byte limit reports zero for both. `exact` has no newline, so it
  // is one added line.
  const Case cases[] = {
      {"unstaged", "exact", "untracked", false, 1, 0},
      {"unstaged", "over", "untracked", true, 0, 0},
      {"uncommitted", "over", "added", true, 0, 0},
      {"unstaged", "lines", "modified", true, 4000, 1001},
      {"unstaged", "five", "modified", false, 4000, 1000},
  };
  std::map<std::string, json> shown;
  for (const auto& c : cases) {
    // Each source is asked for once and its answer kept, so cases with the same source look at the
    // same diff. The pointers from `file_of` stay valid, because a std::map doesn't move its
    // values when it grows.
    if (!shown.contains(c.source)) shown[c.source] = diff(sizes_ws, c.source);
    const json* f = file_of(shown[c.source], c.path);
    ASSERT_TRUE(f) << c.source << " " << c.path;
    EXPECT_EQ((*f)["status"], c.status) << c.path;
    EXPECT_EQ((*f)["too_large"], c.too_large) << c.path;
    // The flag and the hunks go together: a file marked too large has no hunks, and one that isn't
    // marked has some.
    EXPECT_EQ((*f)["hunks"].empty(), c.too_large) << c.path;
    EXPECT_EQ((*f)["added"], c.added) << c.path;
    EXPECT_EQ((*f)["removed"], c.removed) << c.path;
  }
  for (const fs::path& dir : {many, fresh, sizes}) EXPECT_EQ(scratch_left(dir), std::set<std::string>{});
}

// ---- staging, discarding and undo

TEST_F(GitE2E, OneHunkIsStagedAndUnstaged) {
  fs::path dir = committed("hunks");
  sh(dir, "sed -i 's/line 1$/LINE 1/; s/line 10/LINE 10/' a.txt");
  start();
  const std::string ws = open(dir);
  json d = diff(ws, "unstaged");
  const json a = *file_of(d, "a.txt");
  ASSERT_EQ(a["hunks"].size(), 2u);
  const json staged = apply(ws, "unstaged", "stage", a, a["hunks"][1]["id"].get<std::string>());
  EXPECT_EQ(staged, (json{{"applied", {"a.txt"}}, {"failed", json::array()}, {"undo", nullptr}}));
  EXPECT_NE(sh(dir, "git diff --cached").find("+LINE 10"), std::string::npos);
  EXPECT_EQ(sh(dir, "git diff --cached").find("+LINE 1\n"), std::string::npos);

  // Unstaging takes its ids from a fresh staged diff, not from the unstaged one used before: ids
  // belong to the source whose diff gave them.
  const json cached = *file_of(diff(ws, "staged"), "a.txt");
  ASSERT_EQ(cached["hunks"].size(), 1u);
  apply(ws, "staged", "unstage", cached, cached["hunks"][0]["id"].get<std::string>());
  EXPECT_EQ(sh(dir, "git diff --cached"), "");
  EXPECT_EQ(scratch_left(dir), std::set<std::string>{});
}

TEST_F(GitE2E, IdenticalHunksAreNumberedAndEachCanBeStaged) {
  fs::path dir = repo("same");
  std::string block = "a\nb\nc\nTARGET\nd\ne\nf\n", text;
  for (int i = 0; i < 3; ++i) text += block + "filler " + std::to_string(i) + "\n1\n2\n3\n4\n5\n6\n7\n";
  write_file(dir / "same.txt", text);
  sh(dir, "git add -A && git commit -qm same && sed -i 's/TARGET/CHANGED/' same.txt");
  start();
  const std::string ws = open(dir);
  const json f = *file_of(diff(ws, "unstaged"), "same.txt");
  ASSERT_EQ(f["hunks"].size(), 3u);
  const std::string base = f["hunks"][0]["id"];
  // Equal hunks would share an id, so the later ones get a number: the first keeps the plain id,
  // and the second and third end in -2 and -3.
  EXPECT_EQ(f["hunks"][1]["id"], base + "-2");
  EXPECT_EQ(f["hunks"][2]["id"], base + "-3");
  apply(ws, "unstaged", "stage", f, base + "-2");
  EXPECT_NE(sh(dir, "git diff --cached").find(f["hunks"][1]["header"].get<std::string>()), std::string::npos);
  EXPECT_EQ(sh(dir, "git diff --cached | grep -c '^+CHANGED'"), "1\n");
}

TEST_F(GitE2E, HunkIdsHoldUnderLinesAboveAndStaleIdsAreRefused) {
  fs::path dir = committed("ids");
  sh(dir, "sed -i 's/line 9/LINE 9/' a.txt");
  start();
  const std::string ws = open(dir);
  const json before = *file_of(diff(ws, "unstaged"), "a.txt");
  // The new first line moves the edited line from 9 to 10 and adds a hunk above it. The old hunk
  // is now the second one and must keep its id, while the file's id must change because its diff
  // as a whole did.
  sh(dir, "sed -i '1i new top' a.txt");
  const json after = *file_of(diff(ws, "unstaged"), "a.txt");
  ASSERT_EQ(after["hunks"].size(), 2u);
  EXPECT_EQ(after["hunks"][1]["id"], before["hunks"][0]["id"]);
  EXPECT_NE(after["id"], before["id"]);

  // The file id shown before the edit is stale now; so is a hunk id that is gone.
  const json stale = apply(ws, "unstaged", "stage", before);
  EXPECT_EQ(
      stale["failed"],
      (json{{{"path", "a.txt"}, {"reason", "It changed since the diff was shown. Refresh and try again."}}}));
  // The file id is current here, so only the hunk can be at fault. A hunk that is gone refuses the
  // whole call, whereas a stale file id, as above, is reported under "failed" in a call that
  // succeeds.
  EXPECT_EQ(refusal(err("git.apply", {{"workspace_id", ws},
                                      {"source", "unstaged"},
                                      {"action", "stage"},
                                      {"files", {{{"path", "a.txt"}, {"id", after["id"]}}}},
                                      {"hunk", "0123456789abcdef"}})),
            user("That hunk of a.txt changed since the diff was shown. Refresh and try again."));
  const json gone = apply(ws, "unstaged", "stage", json{{"path", "nothing.txt"}, {"id", "x"}});
  EXPECT_EQ(gone["failed"][0]["reason"], "It has no changes here any more. Refresh to see the changes now.");
  EXPECT_EQ(sh(dir, "git diff --cached"), "");
}

TEST_F(GitE2E, DiscardsAreUndoneAndKeptTwentyDeep) {
  fs::path dir = committed("discard");
  write_file(dir / "new.txt", "fresh\n");
  start();
  const std::string ws = open(dir);
  const json untracked = *file_of(diff(ws, "unstaged"), "new.txt");
  EXPECT_EQ(untracked["status"], "untracked");
  // Discarding an untracked file deletes it, so the undo token is the way back to its content.
  const json gone = apply(ws, "unstaged", "revert", untracked);
  ASSERT_TRUE(gone["undo"].is_string()) << gone.dump();
  EXPECT_FALSE(fs::exists(dir / "new.txt"));
  // Another workspace's token use leaves the record for its own.
  const std::string other = open(committed("other"));
  EXPECT_EQ(refusal(err("git.undo_revert", {{"workspace_id", other}, {"undo", gone["undo"]}})),
            user("This revert can't be undone any more."));
  // An undo reports the files it restored in the form `git.apply` uses, with a null "undo" because
  // it gives no token of its own.
  EXPECT_EQ(ok("git.undo_revert", {{"workspace_id", ws}, {"undo", gone["undo"]}}),
            (json{{"applied", {"new.txt"}}, {"failed", json::array()}, {"undo", nullptr}}));
  EXPECT_EQ(tarn_test::read_file(dir / "new.txt"), "fresh\n");

  std::vector<std::string> tokens;
  // Each round edits b.txt and discards the edit, which returns it to the committed text for the
  // next round. The 21 tokens are one more than is kept, so tokens[0] has been pushed out and
  // tokens[1] is the oldest left.
  for (int i = 0; i < 21; ++i) {
    write_file(dir / "b.txt", "edit " + std::to_string(i) + "\n");
    const json b = *file_of(diff(ws, "unstaged"), "b.txt");
    tokens.push_back(apply(ws, "unstaged", "revert", b)["undo"].get<std::string>());
  }
  EXPECT_EQ(refusal(err("git.undo_revert", {{"workspace_id", ws}, {"undo", tokens[0]}})),
            user("This revert can't be undone any more."));
  // An undo over new edits fails with git's reason and keeps the record.
  write_file(dir / "b.txt", "in the way\n");
  const json blocked = err("git.undo_revert", {{"workspace_id", ws}, {"undo", tokens[20]}});
  EXPECT_TRUE(blocked["message"].get<std::string>().starts_with(
      "The files changed since the revert, so it can't be undone: "))
      << blocked.dump();
  // Removes the edit that blocked the undo. The kept patch starts from the committed text, so
  // b.txt must be back in that state before each undo that is to succeed.
  sh(dir, "git checkout -- b.txt");
  ok("git.undo_revert", {{"workspace_id", ws}, {"undo", tokens[20]}});
  EXPECT_EQ(tarn_test::read_file(dir / "b.txt"), "edit 20\n");
  sh(dir, "git checkout -- b.txt");
  // An older discard can be undone after a newer one: tokens don't have to be used in reverse
  // order.
  ok("git.undo_revert", {{"workspace_id", ws}, {"undo", tokens[1]}});
  EXPECT_EQ(tarn_test::read_file(dir / "b.txt"), "edit 1\n");
}

// Kept discards outlive the core: one discarded before a restart is undone
// after it and then gone for good, twenty newer discards across restarts
// still push the oldest out, and a kept patch past the limit the core opens
// with cannot be undone.
TEST_F(GitE2E, DiscardsAreKeptAcrossRestarts) {
  fs::path dir = committed("kept");
  write_file(dir / "new.txt", "fresh\n");
  start();
  std::string ws = open(dir);
  // Waits for the old engine to exit before starting the next, so two engines never work on the
  // data directory at once. The folder is opened again and `ws` replaced, which the lambdas see
  // because they capture it by reference.
  const auto restart = [&](std::vector<std::pair<std::string, std::string>> env = {}) {
    core_->close_stdin();
    core_->wait_exit();
    start(std::move(env));
    ws = open(dir);
  };
  const auto undo = [&](const json& token) {
    return call("git.undo_revert", {{"workspace_id", ws}, {"undo", token}});
  };
  const auto gone_for_good = json{{"ok", false}, {"error", user("This revert can't be undone any more.")}};
  // Puts the status beside the reduced error, and a null in its place when the call went through.
  // An undo that succeeds by mistake then shows up as a plain difference from `gone_for_good`.
  const auto refused = [](const json& r) {
    return json{{"ok", r["ok"]}, {"error", r["ok"] == false ? refusal(r["error"]) : json()}};
  };
  const json gone = apply(ws, "unstaged", "revert", *file_of(diff(ws, "unstaged"), "new.txt"));
  ASSERT_TRUE(gone["undo"].is_string()) << gone.dump();
  restart();
  EXPECT_EQ(undo(gone["undo"])["body"],
            (json{{"applied", {"new.txt"}}, {"failed", json::array()}, {"undo", nullptr}}));
  EXPECT_EQ(tarn_test::read_file(dir / "new.txt"), "fresh\n");
  // The restored file is removed again so that it can't be in the way. The refusal after the
  // restart must come from the token being used up, not from a conflict with the file.
  fs::remove(dir / "new.txt");
  restart();
  EXPECT_EQ(refused(undo(gone["undo"])), gone_for_good);

  std::vector<std::string> tokens;
  for (int i = 0; i < 21; ++i) {
    // Ten discards are made before this restart and eleven after it. The oldest can only be pushed
    // out if the new engine counts those it found on disk.
    if (i == 10) restart();
    write_file(dir / "b.txt", "edit " + std::to_string(i) + "\n");
    const json b = *file_of(diff(ws, "unstaged"), "b.txt");
    tokens.push_back(apply(ws, "unstaged", "revert", b)["undo"].get<std::string>());
  }
  restart();
  EXPECT_EQ(refused(undo(tokens[0])), gone_for_good);
  EXPECT_EQ(undo(tokens[1])["ok"], true);
  EXPECT_EQ(tarn_test::read_file(dir / "b.txt"), "edit 1\n");
  sh(dir, "git checkout -- b.txt");
  // The data directory holds the nineteen still kept, each a record and its patch.
  std::size_t records = 0, patches = 0, other = 0;
  // The conditional picks one of the three counters and the increment applies to it. Of the 21
  // discards, tokens[0] was pushed out and tokens[1] was undone, which leaves 19. A file with any
  // other extension would be counted in `other` and fail the comparison.
  for (const auto& e : fs::directory_iterator(tmp_ / "data" / "reverts"))
    (e.path().extension() == ".json" ? records : e.path().extension() == ".patch" ? patches : other)++;
  EXPECT_EQ(std::vector<std::size_t>({records, patches, other}), std::vector<std::size_t>({19, 19, 0}));

  // Opened with a limit below the kept patches' size, none is undone.
  restart({{"TARN_TEST_KEPT_PATCH_LIMIT", "10"}});
  // tokens[20] is the newest and would still be kept under the normal limit, so the refusal here
  // comes from the size of its patch. b.txt was restored to "b\n" above and must stay that way.
  EXPECT_EQ(refused(undo(tokens[20])), gone_for_good);
  EXPECT_EQ(tarn_test::read_file(dir / "b.txt"), "b\n");
}

TEST_F(GitE2E, AStagedDiscardOverOtherEditsIsOnlyUnstaged) {
  fs::path dir = committed("staged-discard");
  // The index holds the line "staged" and the working tree has "later" after it. Taking "staged"
  // out works in the index, but in the file it is no longer the last line, so the same patch
  // doesn't fit there.
  sh(dir, "echo staged >> b.txt && git add b.txt && echo later >> b.txt");
  start();
  const std::string ws = open(dir);
  const json b = *file_of(diff(ws, "staged"), "b.txt");
  const json r = apply(ws, "staged", "revert", b);
  // The file is listed twice on purpose: under "applied" because the index was changed, and under
  // "failed" because the working tree wasn't. Nothing was removed from the file, so there is
  // nothing to undo.
  EXPECT_EQ(r,
            (json{{"applied", {"b.txt"}},
                  {"failed",
                   {{{"path", "b.txt"},
                     {"reason", "Unstaged, but the file has other edits there, so it was left as it is."}}}},
                  {"undo", nullptr}}));
  EXPECT_EQ(sh(dir, "git diff --cached"), "");
  EXPECT_EQ(tarn_test::read_file(dir / "b.txt"), "b\nstaged\nlater\n");
}

TEST_F(GitE2E, LargePatchesAreLimited) {
  fs::path dir = committed("large");
  // Every line of a 1.2 MB file changed: a patch past the kept-patch limit
  // (lowered to 1 MiB for the test), applied but not kept for undo.
  sh(dir,
     "head -c 1200000 /dev/zero | tr '\\0' 'x' | fold -w 199 > big.txt && git add big.txt && "
     "git commit -qm big && sed -i 's/^x/y/' big.txt");
  start({{"TARN_TEST_KEPT_PATCH_LIMIT", "1048576"}});
  const std::string ws = open(dir);
  const json listed = diff(ws, "unstaged", 120s);
  const json big = *file_of(listed, "big.txt");
  // About 6000 lines are both removed and added, far more than the diff shows, so there are no
  // hunks to choose from. The whole file can still be discarded by its id.
  EXPECT_EQ(big["too_large"], true);
  json r = apply(ws, "unstaged", "revert", big, std::nullopt, 120s);
  EXPECT_EQ(r["applied"], json{"big.txt"}) << r.dump();
  EXPECT_TRUE(r["undo"].is_null());
  // No kept patch may be left on disk either. The directory may be missing altogether, or there
  // but empty.
  EXPECT_FALSE(fs::exists(tmp_ / "data" / "reverts") && !fs::is_empty(tmp_ / "data" / "reverts"));
  // The discard itself went through: only the undo was given up because of the size.
  EXPECT_EQ(sh(dir, "git status --porcelain"), "");
}

TEST_F(GitE2E, PatchesPastTheRequestLimitAreRefusedAndChangeNothing) {
  fs::path dir = committed("huge");
  // Every line of a 1.2 MB file changed: its patch removes and adds each
  // line, so it passes the request limit (lowered to 2 MiB for the test).
  sh(dir,
     "head -c 1200000 /dev/zero | tr '\\0' 'x' | fold -w 199 > huge.txt && git add huge.txt && "
     "git commit -qm huge && sed -i 's/^x/y/' huge.txt");
  start({{"TARN_TEST_PATCHES_LIMIT", "2097152"}});
  const std::string ws = open(dir);
  const json huge = *file_of(diff(ws, "unstaged", 120s), "huge.txt");
  const json body = {{"workspace_id", ws},
                     {"source", "unstaged"},
                     {"action", "stage"},
                     {"files", json::array({{{"path", huge["path"]}, {"id", huge["id"]}}})}};
  // Uses `call` and not `err`, since the request needs the longer timeout. The answer is cut in
  // the failure message because it could hold very large text.
  const json r = call("git.apply", body, 120s);
  ASSERT_EQ(r["ok"], false) << r.dump().substr(0, 400);
  EXPECT_EQ(r["error"]["message"], "These changes are too large to apply from here. Use git in a terminal.");
  EXPECT_EQ(sh(dir, "git diff --cached --name-only"), "");
  EXPECT_EQ(sh(dir, "git status --porcelain"), " M huge.txt\n");
  EXPECT_EQ(scratch_left(dir), std::set<std::string>{});
}

TEST_F(GitE2E, ApplyRefusalsChangeNothing) {
  fs::path dir = committed("refusals");
  sh(dir, "echo x >> a.txt");
  start();
  const std::string ws = open(dir);
  const json a = *file_of(diff(ws, "unstaged"), "a.txt");
  // The outer braces make an array with one object, the form "files" takes in a request. `file[0]`
  // below is that object.
  const json file = {{{"path", "a.txt"}, {"id", a["id"]}}};
  struct Case {
    json body;
    json error;
  };
  auto body = [&](std::string source, std::string action, json files) {
    return json{{"workspace_id", ws}, {"source", source}, {"action", action}, {"files", files}};
  };
  json two_with_hunk = body("unstaged", "stage", json::array({file[0], file[0]}));
  two_with_hunk["hunk"] = "x";
  // The first case also has no files, yet the expected message is about the action, so the pairing
  // of source and action is checked before the list of files. The hunk "x" in the last case
  // doesn't exist, but the request is refused for having two files before that matters.
  const Case cases[] = {
      {body("staged", "stage", json::array()), user("This action isn't available for these changes.")},
      {body("unstaged", "unstage", file), user("This action isn't available for these changes.")},
      {body("uncommitted", "revert", file), user("This action isn't available for these changes.")},
      {body("branch", "stage", file), user("This action isn't available for these changes.")},
      {body("unstaged", "stage", json::array()), user("Choose the changes first.")},
      {two_with_hunk, user("A hunk belongs to one file.")},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(err("git.apply", c.body)), c.error) << c.body.dump();

  struct Bad {
    std::string method;
    json body;
    std::string message;
  };
  // Requests of the wrong form are INVALID_REQUEST, unlike the well-formed ones above that can't
  // be carried out. The messages are compared word for word, including the listed variants and
  // fields, so adding a field or a variant to one of these requests means changing the text here.
  const Bad bad[] = {
      {"git.apply", body("unstaged", "drop", file),
       "invalid git.apply body: unknown variant `drop`, expected one of `stage`, `unstage`, `revert`"},
      {"git.apply", body("unstaged", "stage", json::array({json::array({"a.txt"})})),
       "invalid git.apply body: invalid length 1, expected struct GitApplyFile with 2 elements"},
      {"git.apply", body("unstaged", "stage", json::array({{{"path", "a.txt"}, {"id", nullptr}}})),
       "invalid git.apply body: invalid type: null, expected a string"},
      {"git.diff",
       {{"workspace_id", ws}, {"source", "all"}},
       "invalid git.diff body: unknown variant `all`, expected one of `unstaged`, `staged`, `uncommitted`, "
       "`branch`"},
      {"git.diff", json::object(), "invalid git.diff body: missing field `workspace_id`"},
      {"git.commit",
       {{"workspace_id", ws}, {"paths", {"a.txt"}}, {"message", "m"}, {"amend", true}},
       "invalid git.commit body: unknown field `amend`, expected one of `workspace_id`, `paths`, `message`, "
       "`new_branch`"},
      {"git.undo_revert", {{"workspace_id", ws}}, "invalid git.undo_revert body: missing field `undo`"},
      {"git.info",
       {{"workspace_id", 5}},
       "invalid git.info body: invalid type: integer `5`, expected a string"},
  };
  for (const auto& b : bad) {
    const json e = err(b.method, b.body);
    EXPECT_EQ(e["code"], "INVALID_REQUEST") << b.body.dump();
    EXPECT_EQ(e["message"], b.message) << b.body.dump();
  }
  // The array form of a file reads like the object.
  json as_array = body("unstaged", "stage", json::array({json::array({"a.txt", a["id"]})}));
  // The id was read before all the refusals above and is still accepted, which also shows that
  // none of them changed a.txt.
  EXPECT_EQ(ok("git.apply", as_array)["applied"], json{"a.txt"});
  EXPECT_EQ(sh(dir, "git diff --cached --name-only"), "a.txt\n");
  EXPECT_EQ(scratch_left(dir), std::set<std::string>{});
}

// ---- commit

TEST_F(GitE2E, CommitTakesOnlyTheChosenPathsAndBothSidesOfARename) {
  fs::path dir = committed("commit");
  // b.txt is staged but not chosen below, so it must stay out of the commit and still be staged
  // afterwards. a.txt is renamed in the index, and new.txt is untracked.
  sh(dir, "echo staged >> b.txt && git add b.txt && git mv a.txt renamed.txt && echo n > new.txt");
  start();
  const std::string ws = open(dir);
  // new.txt is given twice and counts once, so "files" is 2: the rename and the new file. Only the
  // new name of the rename is given, and the commit must still include the removal of a.txt, or
  // both copies would remain in it.
  const json c = ok("git.commit", {{"workspace_id", ws},
                                   {"paths", {"renamed.txt", "new.txt", "new.txt"}},
                                   {"message", "  Rename a\n\nand add new  \n"}});
  // %x00 prints a NUL between the parts, which can't occur in any of them, so the three values can
  // be joined and compared as one string.
  const std::string log = sh(dir, "git log -1 --format=%H%x00%h%x00%s");
  EXPECT_EQ(c["commit"].get<std::string>() + '\0' + c["short"].get<std::string>() + '\0' +
                c["subject"].get<std::string>() + "\n",
            log);
  EXPECT_EQ(c["files"], 2);
  EXPECT_EQ(c["branch"], "main");
  EXPECT_EQ(c["created_branch"], false);
  // With rename detection turned off, git lists the deletion and the addition separately, which
  // makes both sides of the rename visible.
  EXPECT_EQ(sh(dir, "git show --no-renames --name-status --format= HEAD"),
            "D\ta.txt\nA\tnew.txt\nA\trenamed.txt\n");
  EXPECT_EQ(sh(dir, "git diff --cached --name-only"), "b.txt\n");
}

TEST_F(GitE2E, CommitRefusalsAndGitFailuresInPlainWords) {
  fs::path dir = committed("failures");
  sh(dir, "echo x >> a.txt");
  start();
  const std::string ws = open(dir);
  // "new_branch" is added only when a name is given, so a null branch tests a request without the
  // field.
  auto commit = [&](json paths, std::string message, json branch = nullptr) {
    json body = {{"workspace_id", ws}, {"paths", paths}, {"message", message}};
    if (!branch.is_null()) body["new_branch"] = branch;
    return refusal(err("git.commit", body));
  };
  struct Case {
    json paths;
    std::string message;
    json branch;
    std::string refusal;
  };
  // b.txt exists but has no changes, and "--output=x" isn't among the changes either; both are
  // refused as a list that is out of date. The message of 16385 characters is one over the limit,
  // and the commit of 16384 after the loop is the longest accepted. That commit also needs a.txt
  // to be still uncommitted, so none of these cases may have committed it.
  const Case cases[] = {
      {{"a.txt"}, " \n\t ", nullptr, "Write a commit message, or leave it empty to have one written."},
      {{"a.txt"}, std::string(16385, 'm'), nullptr, "The commit message is too long."},
      {json::array(), "m", nullptr, "Choose at least one file to commit."},
      {{"b.txt"},
       "m",
       nullptr,
       "Some files changed since the list was read. Review the list again, then commit."},
      {{"--output=x"},
       "m",
       nullptr,
       "Some files changed since the list was read. Review the list again, then commit."},
      {{"a.txt"}, "m", "--orphan=x", "“--orphan=x” isn't a valid branch name."},
      {{"a.txt"}, "m", "-D", "“-D” isn't a valid branch name."},
      {{"a.txt"}, "m", "two..dots", "“two..dots” isn't a valid branch name."},
      {{"a.txt"}, "m", "main", "A branch named main already exists. Choose another name."},
  };
  for (const auto& c : cases) EXPECT_EQ(commit(c.paths, c.message, c.branch), user(c.refusal)) << c.refusal;
  const json longest =
      ok("git.commit", {{"workspace_id", ws}, {"paths", {"a.txt"}}, {"message", std::string(16384, 'm')}});
  EXPECT_EQ(longest["subject"], std::string(16384, 'm'));

  // Git's own failures, each in one of its kinds.
  sh(dir, "echo y >> a.txt");
  // `setup` makes git fail in one way, and `undo` takes that away again so the next kind starts
  // from a repository that works.
  struct Kind {
    std::string setup, undo, kind;
  };
  const Kind kinds[] = {
      {"git config user.useConfigOnly true && git config user.name '' && git config user.email ''",
       "git config --unset user.useConfigOnly; git config --unset user.name; git config --unset user.email",
       "identity"},
      {"touch .git/index.lock", "rm .git/index.lock", "locked"},
      {"printf '#!/bin/sh\\necho refused by hook >&2\\nexit 1\\n' > .git/hooks/pre-commit && chmod +x "
       ".git/hooks/pre-commit",
       "rm .git/hooks/pre-commit", "hook"},
      {"git config commit.gpgsign true && git config gpg.program false", "git config --unset commit.gpgsign",
       "signing"},
      // Staged, while the working tree holds the committed text again: nothing to take.
      {"git add a.txt && git show HEAD:a.txt > a.txt", "git reset -q", "empty"},
  };
  for (const auto& k : kinds) {
    sh(dir, k.setup);
    const json e = err("git.commit", {{"workspace_id", ws}, {"paths", {"a.txt"}}, {"message", "m"}});
    EXPECT_EQ((*e.find("details"))["kind"], k.kind) << e.dump();
    if (k.kind == "hook") {
      EXPECT_EQ(e["message"], "The commit didn't go through: refused by hook.");
    }
    // Uses `run`, so the exit status of the cleanup isn't checked.
    run(dir, k.undo);
  }
  sh(dir, "git checkout -- a.txt");
}

// A message is committed as shown: controls and reordering characters are
// dropped, and a NUL (where git's argument would end) is refused with
// nothing committed.
TEST_F(GitE2E, CommitMessagesAreCommittedAsShown) {
  fs::path dir = committed("plain");
  start();
  const std::string ws = open(dir);
  const std::string head = sh(dir, "git rev-parse HEAD");
  int edit = 0;
  auto commit = [&](const std::string& message) {
    // Each attempt writes a different text first. Without a change to a.txt the request would be
    // refused for its path, and the message would never be what decides.
    write_file(dir / "a.txt", "edit " + std::to_string(++edit) + "\n");
    return call("git.commit", {{"workspace_id", ws}, {"paths", {"a.txt"}}, {"message", message}});
  };
  using namespace std::string_literals;
  // The `s` suffix keeps the length of the literal. Without it the string would be built up to the
  // first NUL, and the first case would be an ordinary message. The third case has only characters
  // that are dropped, so it ends up empty and is refused like a blank message.
  const std::pair<std::string, std::string> refused[] = {
      {"Fix the parser\0\n\nrm -rf is what this really does"s,
       "The commit message contains a NUL character, which git can't keep. Remove it, then commit again."},
      {"\0"s,
       "The commit message contains a NUL character, which git can't keep. Remove it, then commit again."},
      {"\x1b\x07\u202e", "Write a commit message, or leave it empty to have one written."},
  };
  for (const auto& [message, words] : refused) {
    const json r = commit(message);
    EXPECT_EQ(r["ok"], false) << r;
    EXPECT_EQ(refusal(r["error"]), user(words)) << r;
    EXPECT_EQ(sh(dir, "git rev-parse HEAD"), head);
  }
  // Only the control character itself goes: "ESC[31m" leaves "[31m" as visible text. CR LF and a
  // lone CR both become a line feed, so no line break is lost. Tabs, accented letters and the
  // marks U+200E and U+200F stay.
  const std::pair<std::string, std::string> cleaned[] = {
      {"Fix \x1b[31mred\x1b[0m text\x07", "Fix [31mred[0m text"},
      {"Allow \u202egnp.exe\u202c and \u2066isolates\u2069", "Allow gnp.exe and isolates"},
      {"Subject\r\n\r\nBody line\rshown as written", "Subject\n\nBody line\nshown as written"},
      {"DEL\x7f and C1\u009b controls", "DEL and C1 controls"},
      {"Keep\ttabs, \u200fmarks\u200e and caf\u00e9", "Keep\ttabs, \u200fmarks\u200e and caf\u00e9"},
  };
  for (const auto& [message, want] : cleaned) {
    const json r = commit(message);
    ASSERT_EQ(r["ok"], true) << r;
    EXPECT_EQ(sh(dir, "git log -1 --format=%B"), want + "\n\n") << r;  // the message, then log's line end
    EXPECT_EQ(r["body"]["subject"], want.substr(0, want.find('\n')));
  }
}

TEST_F(GitE2E, AFailedCommitPutsTheRepositoryBack) {
  // Three starting points that are put back in different ways: a branch with commits, a branch
  // without any commit, and a HEAD that isn't on a branch.
  fs::path on_branch = committed("on-branch");
  fs::path unborn = repo("unborn");
  fs::path detached = committed("detached");
  sh(detached, "git switch -q --detach HEAD");
  for (const fs::path& dir : {on_branch, unborn, detached}) {
    write_file(dir / "chosen.txt", "c\n");
    write_file(dir / ".git/hooks/pre-commit", "#!/bin/sh\nexit 1\n");
    // Git skips a hook that isn't executable, and the commit would then succeed.
    fs::permissions(dir / ".git/hooks/pre-commit", fs::perms::owner_all);
  }
  start();
  for (const fs::path& dir : {on_branch, unborn, detached}) {
    SCOPED_TRACE(dir.filename().string());
    // Gives the branch HEAD points to, or the commit when it is detached. On the unborn repository
    // it still gives the branch name, so one command describes all three states.
    const std::string head = sh(dir, "git symbolic-ref -q HEAD || git rev-parse HEAD");
    const std::string branches = sh(dir, "git for-each-ref refs/heads");
    for (json branch : {json(nullptr), json("feature/x")}) {
      // This combination is refused before git runs, so there would be no hook failure to look at.
      // It is checked by itself after the loop.
      if (branch.is_null() && dir == detached) continue;
      json body = {{"workspace_id", open(dir)}, {"paths", {"chosen.txt"}}, {"message", "m"}};
      if (!branch.is_null()) body["new_branch"] = branch;
      const json e = err("git.commit", body);
      EXPECT_EQ((*e.find("details"))["kind"], "hook") << e.dump();
      // chosen.txt was untracked and must be so again. Left staged, it would show as "A " instead.
      // The hook and the new branch are checked in the same way: HEAD and the list of branches
      // must match what they were before, with no feature/x remaining.
      EXPECT_EQ(sh(dir, "git status --porcelain"), "?? chosen.txt\n");
      EXPECT_EQ(sh(dir, "git symbolic-ref -q HEAD || git rev-parse HEAD"), head);
      EXPECT_EQ(sh(dir, "git for-each-ref refs/heads"), branches);
    }
  }
  const json e =
      err("git.commit", {{"workspace_id", open(detached)}, {"paths", {"chosen.txt"}}, {"message", "m"}});
  EXPECT_EQ(refusal(e),
            user("HEAD is detached, so this commit would belong to no branch. Commit to a new branch."));
}

TEST_F(GitE2E, ANewBranchCommitAndInjectedNamesRunNothingAsOptions) {
  fs::path dir = committed("inject");
  // Both names would be options if they reached git where options are read. As files they must be
  // listed, staged and committed like any others.
  write_file(dir / "--output=x", "o\n");
  write_file(dir / "-D", "d\n");
  start();
  const std::string ws = open(dir);
  const json d = diff(ws, "unstaged");
  ASSERT_TRUE(file_of(d, "--output=x") && file_of(d, "-D")) << d.dump();
  const json staged = ok("git.apply", {{"workspace_id", ws},
                                       {"source", "unstaged"},
                                       {"action", "stage"},
                                       {"files", {{{"path", "-D"}, {"id", (*file_of(d, "-D"))["id"]}}}}});
  EXPECT_EQ(staged["applied"], json{"-D"});
  const json c = ok("git.commit", {{"workspace_id", ws},
                                   {"paths", {"--output=x", "-D"}},
                                   {"message", "odd names"},
                                   {"new_branch", " topic "}});
  EXPECT_EQ(c["branch"], "topic");
  EXPECT_EQ(c["created_branch"], true);
  EXPECT_EQ(sh(dir, "git branch --show-current"), "topic\n");
  // Git lists names in byte order, and "-" comes before "D", so "--output=x" is first.
  EXPECT_EQ(sh(dir, "git show --name-only --format= HEAD"), "--output=x\n-D\n");
  EXPECT_FALSE(fs::exists(dir / "x"));
  EXPECT_EQ(sh(dir, "git status --porcelain"), "");
}

// ---- faults

// A hook that prints without end costs the engine only the bounded head and
// tail of each stream it keeps: the refusal still names the hook's own error
// line, and the engine's peak memory stays far below what the hook printed.
TEST_F(GitE2E, AHookPrintingHundredsOfMegabytesIsAnsweredWithinBoundedMemory) {
  fs::path dir = committed("loud-hook");
  // 210 MB on each stream, the error line first on standard error and a last word after the noise.
  write_file(dir / ".git/hooks/pre-commit",
             "#!/bin/sh\necho 'error: the loud hook refused' >&2\nyes noise | head -n 35000000\n"
             "yes noise | head -n 35000000 >&2\necho 'last word' >&2\nexit 1\n");
  // The hook must be executable, or git would skip it.
  fs::permissions(dir / ".git/hooks/pre-commit", fs::perms::owner_all);
  sh(dir, "echo x >> a.txt");
  start();
  const std::string ws = open(dir);
  const json r = call("git.commit", {{"workspace_id", ws}, {"paths", {"a.txt"}}, {"message", "m"}}, 120s);
  ASSERT_EQ(r["ok"], false) << r.dump().substr(0, 2000);
  const json& e = r["error"];
  // The line comes from the start of standard error, with its "error: " prefix removed. The output
  // checked below must end with what was printed last, so both the beginning and the end have to
  // survive the noise between them.
  EXPECT_EQ(e["message"], "The commit didn't go through: the loud hook refused.");
  EXPECT_EQ((*e.find("details"))["kind"], "hook");
  const std::string output = (*e.find("details"))["output"];
  EXPECT_TRUE(output.ends_with("noise\nlast word"))
      << output.substr(output.size() - std::min<std::size_t>(200, output.size()));
  // Read while the engine is still running, since the value is looked up by its process id. The
  // check for more than zero catches a reading that didn't work, which would otherwise pass the
  // upper bound.
  const std::uint64_t peak = tarn_test::peak_rss_bytes(core_->pid());
  EXPECT_GT(peak, 0u);
  // The bound is 209,715,200 bytes, just under the 210,000,000 each stream prints, so holding even
  // one stream whole would go past it.
  EXPECT_LT(peak, 200u << 20) << peak / (1 << 20) << " MiB";
  EXPECT_EQ(sh(dir, "git status --porcelain"), " M a.txt\n");
}

// A listing past its limit (lowered here to 4 KiB) is never read as the
// whole: the review's patch shows the files that fit and marks the rest too
// large, and a repository whose status does not fit is refused, not shown in part.
TEST_F(GitE2E, AListingPastItsLimitIsNeverTakenForTheWhole) {
  fs::path dir = committed("listing");
  // Fifty numbered lines that begin with the given word. Going from "old" to "new" changes each of
  // them, so a file's patch has 50 removed and 50 added lines and no context, the 100 lines
  // expected below.
  auto text = [](const std::string& word) {
    std::string t;
    for (int i = 0; i < 50; ++i) t += word + " line " + std::to_string(i) + " of a longer text\n";
    return t;
  };
  for (const std::string name : {"c1.txt", "c2.txt", "c3.txt"}) write_file(dir / name, text("old"));
  sh(dir, "git add -A && git commit -q -m three");
  // About 3 KB of patch each: the first fits, the second is cut, the third is past the end.
  for (const std::string name : {"c1.txt", "c2.txt", "c3.txt"}) write_file(dir / name, text("new"));
  start({{"TARN_TEST_LISTING_LIMIT", "4096"}});
  const std::string ws = open(dir);
  const json d = diff(ws, "unstaged");
  ASSERT_EQ(d["files"].size(), 3u) << d.dump();
  const json* first = file_of(d, "c1.txt");
  ASSERT_TRUE(first) << d.dump();
  EXPECT_EQ((*first)["too_large"], false);
  ASSERT_EQ((*first)["hunks"].size(), 1u);
  EXPECT_EQ((*first)["hunks"][0]["lines"].size(), 100u);
  for (const std::string name : {"c2.txt", "c3.txt"}) {
    const json* f = file_of(d, name);
    ASSERT_TRUE(f) << name;
    EXPECT_EQ((*f)["too_large"], true) << name;
    EXPECT_TRUE((*f)["hunks"].empty()) << name;
  }

  // The names alone come to 5690 bytes: 26 characters each, plus 490 digits for the numbers 0 to
  // 199. That is more than the 4096 the engine accepts here, so the status listing itself no
  // longer fits.
  for (int i = 0; i < 200; ++i) write_file(dir / ("new-file-with-a-long-name-" + std::to_string(i)), "n\n");
  EXPECT_EQ(refusal(err("git.diff", {{"workspace_id", ws}, {"source", "unstaged"}})),
            user("This repository is too large to read here. Use git in a terminal."));
}

TEST_F(GitE2E, AHookPastTheLimitLeavesNoLockAndTheNextCommitWorks) {
  fs::path dir = committed("slow-hook");
  write_file(dir / ".git/hooks/pre-commit", "#!/bin/sh\nsleep 30\n");
  fs::permissions(dir / ".git/hooks/pre-commit", fs::perms::owner_all);
  sh(dir, "echo x >> a.txt && echo n > n.txt");
  // Short enough to keep the test quick, long enough that the hookless commit after it still fits on a loaded
  // machine: the limit holds for every commit of this engine.
  start({{"TARN_TEST_COMMIT_LIMIT_MS", "3000"}});
  const std::string ws = open(dir);
  const json e = err("git.commit", {{"workspace_id", ws}, {"paths", {"a.txt", "n.txt"}}, {"message", "m"}});
  // The wording is fixed and names the usual limit, although this engine was started with three
  // seconds.
  EXPECT_EQ(refusal(e),
            user("The commit didn't finish within 5 minutes (a hook may be waiting) and was stopped."));
  EXPECT_FALSE(fs::exists(dir / ".git/index.lock"));
  // The stopped commit must leave both files as they were: a.txt modified but not staged, and
  // n.txt untracked again.
  EXPECT_EQ(sh(dir, "git status --porcelain"), " M a.txt\n?? n.txt\n");
  fs::remove(dir / ".git/hooks/pre-commit");
  EXPECT_EQ(
      ok("git.commit", {{"workspace_id", ws}, {"paths", {"a.txt", "n.txt"}}, {"message", "m"}})["files"], 2);
}

// A killed engine stops the git it started, and with it what git started:
// the commit's hook and the command the hook runs, which git's own
// parent-death signal does not reach.
TEST_F(GitE2E, AKilledEngineStopsTheGitItStarted) {
  fs::path dir = committed("killed");
  // Kept outside the repository, so it doesn't appear among the changes there.
  const fs::path pids = tmp_ / "hook.pids";
  // The hook starts a child and writes down its own id and the child's. The ids go to a temporary
  // name that is then renamed, so once the file exists under its final name it is complete and the
  // test can't read half of it. `wait` keeps the hook running until it is stopped.
  write_file(dir / ".git/hooks/pre-commit", "#!/bin/sh\nsleep 30 &\necho $$ $! > '" + pids.string() +
                                                ".tmp' && mv '" + pids.string() + ".tmp' '" + pids.string() +
                                                "'\nwait\n");
  fs::permissions(dir / ".git/hooks/pre-commit", fs::perms::owner_all);
  sh(dir, "echo x >> a.txt");
  start();
  const std::string ws = open(dir);
  // Sent without waiting for an answer, because the hook holds the commit open and the engine is
  // killed before it could reply.
  core_->send(
      tarn_test::request("c1", "git.commit", {{"workspace_id", ws}, {"paths", {"a.txt"}}, {"message", "m"}}));
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!fs::exists(pids) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(fs::exists(pids));
  ::kill(core_->pid(), SIGKILL);
  // Waits until the process has really ended. Resetting the client then keeps `TearDown` from
  // closing and waiting for it a second time.
  core_->wait_exit();
  core_.reset();
  int hook = 0, child = 0;
  std::istringstream(tarn_test::read_file(pids)) >> hook >> child;
  // Ends the test if the file couldn't be read as two numbers. It also protects the cleanup below,
  // since `kill` with an id of 0 would signal the test's own process group.
  ASSERT_GT(child, 0);
  EXPECT_TRUE(tarn_test::ends_within(hook, 10s)) << "the hook " << hook;
  EXPECT_TRUE(tarn_test::ends_within(child, 10s)) << "the hook's child " << child;
  // git got SIGTERM from the engine's death and took its lock with it.
  const auto lock_until = std::chrono::steady_clock::now() + 10s;
  while (fs::exists(dir / ".git/index.lock") && std::chrono::steady_clock::now() < lock_until)
    std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(fs::exists(dir / ".git/index.lock"));
  fs::remove(dir / ".git/hooks/pre-commit");
  start();
  // The workspace id came from the killed engine and still works with the new one, which uses the
  // same data directory. The commit going through shows that nothing left behind blocks the
  // repository.
  EXPECT_EQ(ok("git.commit", {{"workspace_id", ws}, {"paths", {"a.txt"}}, {"message", "m"}})["files"], 1);
  // If either process outlived the checks, it is killed here so the test doesn't leave it running.
  for (int pid : {hook, child})
    if (!tarn_test::ends_within(pid, 0ms)) ::kill(pid, SIGKILL);
}

// A commit onto a new branch killed in its hook: the next open puts HEAD back
// on the branch it was on, drops the branch the commit made and unstages the
// new file it added, so the same commit then goes through.
TEST_F(GitE2E, ACommitOntoANewBranchKilledInItsHookIsPutBackAtTheNextOpen) {
  fs::path dir = committed("new-branch");
  const fs::path ran = tmp_ / "hook.ran";
  // The file shows that the hook was reached, which means the new branch and the index changes
  // have already been made. `exec` turns the shell into the sleep, so only one process is left to
  // stop.
  write_file(dir / ".git/hooks/pre-commit", "#!/bin/sh\ntouch '" + ran.string() + "'\nexec sleep 30\n");
  fs::permissions(dir / ".git/hooks/pre-commit", fs::perms::owner_all);
  sh(dir, "echo x >> a.txt && echo new > fresh.txt");
  const std::string before = sh(dir, "git symbolic-ref --short HEAD");
  start();
  const std::string ws = open(dir);
  const json body = {
      {"workspace_id", ws}, {"paths", {"a.txt", "fresh.txt"}}, {"message", "m"}, {"new_branch", "feature"}};
  core_->send(tarn_test::request("c1", "git.commit", body));
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!fs::exists(ran) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(fs::exists(ran));
  ::kill(core_->pid(), SIGKILL);
  core_->wait_exit();
  core_.reset();
  const auto lock_until = std::chrono::steady_clock::now() + 10s;
  // Git may still be ending after the engine is gone. Its lock has to disappear first, or the next
  // engine would find the repository locked.
  while (fs::exists(dir / ".git/index.lock") && std::chrono::steady_clock::now() < lock_until)
    std::this_thread::sleep_for(20ms);
  fs::remove(dir / ".git/hooks/pre-commit");
  start();
  // These checks follow the handshake directly and no workspace is opened by request, so the
  // repository must have been put back by the time the engine answers.
  EXPECT_EQ(sh(dir, "git symbolic-ref --short HEAD"), before);
  EXPECT_EQ(sh(dir, "git branch --list feature"), "");
  EXPECT_EQ(sh(dir, "git status --porcelain"), " M a.txt\n?? fresh.txt\n");
  // The same request again, including the new branch name. It would be refused if the branch from
  // the killed commit still existed.
  const json done = ok("git.commit", body);
  EXPECT_EQ(done["branch"], "feature") << done.dump();
  EXPECT_EQ(done["created_branch"], true);
  EXPECT_EQ(sh(dir, "git symbolic-ref --short HEAD"), "feature\n");
}

TEST_F(GitE2E, AKillBetweenAStagedDiscardsTwoAppliesLosesNothing) {
  fs::path dir = committed("between");
  sh(dir, "echo staged >> b.txt && git add b.txt");
  // Makes the engine stop between its two steps and say so on standard error. The test can then
  // kill it at exactly that point instead of relying on timing.
  start({{"TARN_TEST_PAUSE_AT", "git.staged_discard"}});
  const std::string ws = open(dir);
  const json b = *file_of(diff(ws, "staged"), "b.txt");
  core_->send(tarn_test::request("c1", "git.apply",
                                 {{"workspace_id", ws},
                                  {"source", "staged"},
                                  {"action", "revert"},
                                  {"files", {{{"path", "b.txt"}, {"id", b["id"]}}}}}));
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (core_->stderr_text().find("paused at git.staged_discard") == std::string::npos &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  ASSERT_NE(core_->stderr_text().find("paused at git.staged_discard"), std::string::npos);
  ::kill(core_->pid(), SIGKILL);
  core_->wait_exit();
  core_.reset();
  // Unstaged, still in the working tree.
  EXPECT_EQ(sh(dir, "git status --porcelain"), " M b.txt\n");
  // The index is changed before the working tree, so at this point the text still exists in the
  // file. In the other order a kill could leave the file already without it while no undo had been
  // handed out.
  EXPECT_EQ(tarn_test::read_file(dir / "b.txt"), "b\nstaged\n");
}

TEST_F(GitE2E, ABackgroundJobOfAHookDoesNotHoldTheAnswer) {
  fs::path dir = committed("post-commit");
  // The job stays in the background with the hook's output still open, so waiting for those
  // streams to close would take the full 60 seconds. The `:` after the sleep keeps the shell from
  // replacing itself with it, so the name given as its last argument stays visible for the search
  // that ends it.
  write_file(dir / ".git/hooks/post-commit", "#!/bin/sh\nsh -c 'sleep 60; :' tarn-post-commit-job &\n");
  fs::permissions(dir / ".git/hooks/post-commit", fs::perms::owner_all);
  sh(dir, "echo x >> a.txt");
  start();
  const std::string ws = open(dir);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(ok("git.commit", {{"workspace_id", ws}, {"paths", {"a.txt"}}, {"message", "m"}})["files"], 1);
  // Far below the job's 60 s, whatever the machine's load.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
  for (int pid : tarn_test::pids_with("tarn-post-commit-job")) ::kill(pid, SIGKILL);
}

TEST_F(GitE2E, OnlyChangingActionsAreBusy) {
  fs::path dir = committed("busy");
  // The hook reports through `hook-ran` that it has started and then waits for `go`. Both are in
  // the top directory of the working tree, where git runs the hook, so the test decides how long
  // the commit stays open.
  write_file(dir / ".git/hooks/pre-commit",
             "#!/bin/sh\ntouch hook-ran\nwhile [ ! -e go ]; do sleep 0.05; done\n");
  fs::permissions(dir / ".git/hooks/pre-commit", fs::perms::owner_all);
  sh(dir, "echo x >> a.txt && echo y >> b.txt");
  fs::path elsewhere = committed("elsewhere");
  sh(elsewhere, "echo z >> a.txt");
  start();
  const std::string ws = open(dir), other = open(elsewhere);
  core_->send(
      tarn_test::request("c1", "git.commit", {{"workspace_id", ws}, {"paths", {"a.txt"}}, {"message", "m"}}));
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!fs::exists(dir / "hook-ran") && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(fs::exists(dir / "hook-ran"));
  // The second commit takes a different file and is still refused, so the limit applies to the
  // project and not to single files. The error asks for a retry after a pause and not for
  // something the user must do.
  const json busy = err("git.commit", {{"workspace_id", ws}, {"paths", {"b.txt"}}, {"message", "m"}});
  EXPECT_EQ(busy["code"], "BUSY");
  EXPECT_EQ(busy["retry_class"], "AFTER_BACKOFF");
  EXPECT_EQ(busy["message"], "another git action is running in this project");
  // The id "x" isn't valid, yet the answer is BUSY, so the running action is checked before the
  // files are.
  EXPECT_EQ(err("git.apply", {{"workspace_id", ws},
                              {"source", "unstaged"},
                              {"action", "stage"},
                              {"files", {{{"path", "b.txt"}, {"id", "x"}}}}})["code"],
            "BUSY");
  // Reading goes on while the commit is open, and the commit in the other repository right after
  // shows that one project doesn't hold up another.
  EXPECT_EQ(ok("git.info", {{"workspace_id", ws}})["repository"], true);
  EXPECT_EQ(diff(ws, "unstaged")["repository"], true);
  EXPECT_EQ(ok("workspace.git_status", {{"workspace_id", ws}})["repository"], true);
  EXPECT_EQ(ok("git.commit", {{"workspace_id", other}, {"paths", {"a.txt"}}, {"message", "m"}})["files"], 1);
  write_file(dir / "go", "");
  json answer;
  // Frames that aren't the answer to c1 are read and passed over. Each read waits up to 30
  // seconds, and if none arrives in that time the test ends instead of hanging.
  for (;;) {
    auto frame = core_->read(30s);
    ASSERT_TRUE(frame);
    if ((*frame)["kind"] == "response" && (*frame)["request_id"] == "c1") {
      answer = *frame;
      break;
    }
  }
  EXPECT_EQ(answer["ok"], true) << answer.dump();
}

}  // namespace
}  // namespace git_test
