// Worktrees through the real binary on repositories made with Debian's git:
// the settings and registry files byte for byte, creation with its copies,
// steps and refusals, listing against git's own status, removal with its
// snapshot commit, restore, hidden workspaces and the marker, and a core
// killed at each step that leaves something behind.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <regex>

#include "tests/e2e/worktrees_support.hpp"
#include "tests/support/agent_e2e.hpp"
#include "tests/support/scripted_provider.hpp"
#include "tests/support/wait.hpp"

namespace worktrees_test {
namespace {

using namespace tarn_test::worktrees_e2e;
using tarn_test::read_file;
using tarn_test::write_file;

// Checks worktrees end to end: a test prepares a repository, starts the core, sends requests, then
// compares the replies with what git and the disk say. Some tests plant files in the data
// directory to see how the core reads them, and others stop or kill the core and start it again to
// see what survives. The last two tests use another fixture with a scripted model provider, so
// that a chat can be held in mid-run while a worktree is deleted or created. The helper here finds
// the copies kept aside when a JSON file of the core's could not be read.
std::vector<fs::path> unreadable_copies(const fs::path& dir, const std::string& name) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(name + ".unreadable-")) out.push_back(e.path());
  return out;
}

// ---------------------------------------------------------------- settings

TEST_F(WorktreeE2E, SettingsStartAsTheDefaultsAndChangeOnlyWhenEveryFieldIsValid) {
  start();
  const json defaults = ok("git.settings");
  EXPECT_EQ(defaults, json({{"auto_cleanup", true},
                            {"branch_prefix", "vireo/"},
                            {"default_worktree_root", (data() / "worktrees").string()},
                            {"fetch_before_worktree", false},
                            {"keep_count", 15},
                            {"worktree_root", ""}}));
  // Asking for the settings must not write them: the file appears only with the first accepted
  // update.
  EXPECT_FALSE(fs::exists(data() / "git-settings.json"));

  struct Refusal {
    json patch;
    std::string message;
  };
  const std::string prefix_msg =
      "That prefix can't start a branch name. Use letters, digits, dashes and slashes.";
  const std::string root_msg = "Use a full path for the worktree root (or leave it blank for the default).";
  const std::string keep_msg = "Keep at least 1 worktree (and at most 1000).";
  // The numbers sit one step outside the limits: 61 characters, 0 and 1001 are refused here, while
  // 60, 1 and 1000 are accepted further down. The last row pairs a good prefix with a bad
  // keep_count, so a single bad field has to refuse the whole patch.
  const std::vector<Refusal> refusals = {
      {{{"branch_prefix", std::string(61, 'a')}}, prefix_msg},
      {{{"branch_prefix", "-x/"}}, prefix_msg},
      {{{"branch_prefix", "a..b/"}}, prefix_msg},
      {{{"branch_prefix", "a@{b"}}, prefix_msg},
      {{{"branch_prefix", "a b/"}}, prefix_msg},
      {{{"branch_prefix", "a:b/"}}, prefix_msg},
      {{{"branch_prefix", "a~b/"}}, prefix_msg},
      {{{"branch_prefix", "a\u00a0b"}}, prefix_msg},
      {{{"worktree_root", "relative/folder"}}, root_msg},
      {{{"worktree_root", "~name"}}, root_msg},
      {{{"keep_count", 0}}, keep_msg},
      {{{"keep_count", 1001}}, keep_msg},
      {{{"branch_prefix", "ok/"}, {"keep_count", 0}}, keep_msg},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.patch.dump());
    const json e = err("git.settings_update", r.patch);
    EXPECT_EQ(e["message"], r.message);
    EXPECT_EQ(e["code"], "INVALID_TRANSITION");
    EXPECT_EQ(e["retry_class"], "USER_ACTION");
  }
  // Bad bodies are refused by the record before anything is read or written.
  for (const json& bad : {json{{"keep_count", "3"}}, json{{"colour", "red"}}, json{{"auto_cleanup", 1}}}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_EQ(err("git.settings_update", bad)["code"], "INVALID_REQUEST");
  }
  // Covers both groups of refusals. If fields were saved one by one, the valid "ok/" prefix from
  // the last row above would have created the file.
  EXPECT_FALSE(fs::exists(data() / "git-settings.json"));

  const json changed =
      ok("git.settings_update", {{"branch_prefix", std::string(60, 'p')}, {"keep_count", 1000}});
  EXPECT_EQ(changed["branch_prefix"], std::string(60, 'p'));
  ok("git.settings_update", {{"branch_prefix", "  me/  "},
                             {"worktree_root", "~/wt"},
                             {"keep_count", 1},
                             {"auto_cleanup", false},
                             {"fetch_before_worktree", true}});
  // Key order, indentation and the absent final newline are all part of this check. The prefix is
  // trimmed before it is saved, while "~/wt" is stored as typed and only expanded against HOME on
  // use, as the root in worktree.list shows below.
  EXPECT_EQ(read_file(data() / "git-settings.json"),
            "{\n  \"branch_prefix\": \"me/\",\n  \"worktree_root\": \"~/wt\",\n  \"auto_cleanup\": false,\n"
            "  \"keep_count\": 1,\n  \"fetch_before_worktree\": true\n}");
  // A refusal leaves the file as it was.
  err("git.settings_update", {{"keep_count", 0}});
  EXPECT_NE(read_file(data() / "git-settings.json").find("\"keep_count\": 1,"), std::string::npos);
  EXPECT_EQ(ok("worktree.list")["root"], (tmp_ / "home/wt").string());
  // The two blanks mean different things. An empty prefix is kept as empty and does not turn back
  // into "vireo/", while a root of three spaces is trimmed to nothing and then stands for the
  // default folder in the data directory.
  ok("git.settings_update", {{"branch_prefix", ""}, {"worktree_root", "   "}});
  const json cleared = ok("git.settings");
  EXPECT_EQ(cleared["branch_prefix"], "");
  EXPECT_EQ(cleared["worktree_root"], "");
  EXPECT_EQ(ok("worktree.list")["root"], (data() / "worktrees").string());
}

TEST_F(WorktreeE2E, StoredSettingsReadKeyByKeyAndAnUnreadableFileIsKeptAside) {
  fs::create_directories(data());
  // A file with only some of the keys is valid: keep_count 3 is taken, the missing keys get their
  // defaults and the unknown one is ignored.
  write_file(data() / "git-settings.json", R"({"keep_count": 3, "unknown": [1]})");
  start();
  json s = ok("git.settings");
  EXPECT_EQ(s["keep_count"], 3);
  EXPECT_EQ(s["branch_prefix"], "vireo/");
  EXPECT_EQ(s["auto_cleanup"], true);
  // The core is already running, so this needs the file to be read again on request and not held
  // from the start. A stored 0 is raised to 1 when read, although an update asking for 0 would be
  // refused.
  write_file(data() / "git-settings.json", R"({"keep_count": 0})");
  EXPECT_EQ(ok("git.settings")["keep_count"], 1);
  // A repeated key makes the whole file unreadable: defaults, then kept aside at the next save.
  write_file(data() / "git-settings.json", R"({"keep_count": 3, "keep_count": 4})");
  EXPECT_EQ(ok("git.settings")["keep_count"], 15);
  ok("git.settings_update", {{"auto_cleanup", false}});
  auto aside = unreadable_copies(data(), "git-settings.json");
  // One save makes one copy, and the copy must hold the old bytes unchanged so that a person can
  // still recover their settings from it.
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(aside[0]), R"({"keep_count": 3, "keep_count": 4})");
  // The save began from the defaults, since nothing could be taken from the unreadable file. That
  // is why the count is 15 and neither 3 nor 4.
  EXPECT_EQ(ok("git.settings")["keep_count"], 15);
  for (const auto& e : fs::directory_iterator(data()))
    EXPECT_FALSE(e.path().filename().string().starts_with("git-settings.tmp-")) << e.path();
}

// ---------------------------------------------------------------- creation

TEST_F(WorktreeE2E, AWorkingTreeWorktreeCarriesTheLocalChangesAndIsRecordedByteForByte) {
  fs::path src = committed("proj");
  // Makes one change of each kind: a.txt staged, b.txt edited but not staged, c.txt deleted but
  // not staged, untracked text and binary files, and two ignored files. Of the ignored two only
  // .env is named in .worktreeinclude; AGENTS.override.md is expected in the checkout without
  // being named there.
  sh(src,
     "echo staged >> a.txt && git add a.txt && echo unstaged >> b.txt && rm c.txt && "
     "mkdir -p new/dir && echo n > new/dir/file.txt && printf '\\0\\1bin' > blob.bin && "
     "echo '.env' > .gitignore && echo SECRET=1 > .env && echo AGENTS.override.md >> .gitignore && "
     "echo local > AGENTS.override.md && printf '.env\\nnot-ignored.txt\\n' > .worktreeinclude && "
     "echo x > not-ignored.txt");
  start();
  const std::string ws = open(src);
  const json made = create(ws);
  const json& wt = made["worktree"];
  const fs::path checkout = wt["path"].get<std::string>();
  EXPECT_EQ(checkout.filename(), "proj");
  // The checkout lies two levels below the root. A folder with a short generated name holds the
  // marker file, and inside it is the checkout, which keeps the project's own folder name.
  EXPECT_EQ(checkout.parent_path().parent_path(), data() / "worktrees");
  EXPECT_TRUE(std::regex_match(wt["name"].get<std::string>(), std::regex("[0-9a-f]{4}")));
  EXPECT_EQ(wt["state"], "ready");
  EXPECT_EQ(wt["starting_point"], "main with local changes");
  EXPECT_EQ(wt["source_workspace_id"], ws);
  EXPECT_EQ(wt["repository"], src.string());
  EXPECT_EQ(wt["workspace"]["root_path"], checkout.string());
  EXPECT_TRUE(wt["workspace"]["workspace_id"].get<std::string>().starts_with("ws_"));
  EXPECT_TRUE(wt["created_at_unix_ms"].is_string());
  // The 7 copied files are five untracked ones (new/dir/file.txt, blob.bin, .gitignore,
  // .worktreeinclude and not-ignored.txt) plus the ignored .env and AGENTS.override.md. The
  // changes to the tracked a.txt, b.txt and c.txt are not in that count.
  EXPECT_EQ(made["steps"],
            json::parse(R"([{"step":"checkout","status":"done","detail":"main with local changes"},
                                           {"step":"copy","status":"done","detail":"7 files copied"}])"));
  EXPECT_EQ(made["pruned"], json::array());
  EXPECT_TRUE(made["setup_output"].is_null());

  // The checkout's changes are the source's, staged and unstaged alike.
  EXPECT_EQ(sh(checkout, "git diff --cached"), sh(src, "git diff --cached"));
  // Comparing the staged and the unstaged diff separately shows that the index was carried over
  // too. If all changes had landed in the working tree alone, the cached diff would be empty while
  // a status would still look busy.
  EXPECT_EQ(sh(checkout, "git diff"), sh(src, "git diff"));
  EXPECT_EQ(sh(checkout, "git ls-files --others --exclude-standard"),
            sh(src, "git ls-files --others --exclude-standard"));
  // The length 5 is given because the content starts with a NUL byte, at which a plain C string
  // would already end.
  EXPECT_EQ(read_file(checkout / "blob.bin"), std::string("\0\1bin", 5));
  // Included ignored files come along; an untracked one only through the local changes.
  EXPECT_EQ(read_file(checkout / ".env"), "SECRET=1\n");
  EXPECT_EQ(read_file(checkout / "AGENTS.override.md"), "local\n");
  EXPECT_EQ(sh(checkout, "git rev-parse HEAD"), sh(src, "git rev-parse HEAD"));
  // git symbolic-ref fails on a detached HEAD, so the echo supplies the answer. The checkout has
  // to be detached, since main is checked out in the source and git by default refuses to check
  // out one branch in two worktrees.
  EXPECT_EQ(sh(checkout, "git symbolic-ref -q HEAD || echo detached"), "detached\n");

  const std::string id = wt["worktree_id"];
  EXPECT_TRUE(id.starts_with("wt_"));
  const fs::path folder = checkout.parent_path();
  // The marker lies beside the checkout and not inside it, so it never shows up as an untracked
  // file in the worktree's own status.
  EXPECT_EQ(read_file(folder / ".vireo-worktree.json"),
            "{\n  \"vireo_worktree\": \"" + id + "\",\n  \"source\": \"" + src.string() + "\"\n}");
  // Cuts off the newline that git prints after the 40 digits. The registry stores this full hash,
  // while the reply shows its first 7 digits.
  const std::string head = sh(src, "git rev-parse HEAD").substr(0, 40);
  EXPECT_EQ(wt["head"], head.substr(0, 7));
  // The creation time is a string in the reply but a bare number in the registry, so its text is
  // pasted in without quotes. Fields without a value are written as null and not left out.
  EXPECT_EQ(read_file(data() / "worktrees.json"),
            "{\n  \"worktrees\": [\n    {\n      \"id\": \"" + id + "\",\n      \"name\": \"" +
                wt["name"].get<std::string>() + "\",\n      \"path\": \"" + checkout.string() +
                "\",\n      \"workspace_id\": \"" + wt["workspace"]["workspace_id"].get<std::string>() +
                "\",\n      \"source_workspace_id\": \"" + ws + "\",\n      \"source_root\": \"" +
                src.string() + "\",\n      \"repository\": \"" + src.string() +
                "\",\n      \"starting_point\": \"main with local changes\",\n      \"created_at_ms\": " +
                wt["created_at_unix_ms"].get<std::string>() +
                ",\n      \"state\": \"ready\",\n      \"snapshot\": null,\n      \"head\": \"" + head +
                "\",\n      \"branch\": null,\n      \"environment\": null\n    }\n  ]\n}");
  // The hidden workspace is not among the person's projects.
  for (const auto& w : ok("workspace.list", json::object())["workspaces"])
    EXPECT_NE(w["root_path"], checkout.string());
}

TEST_F(WorktreeE2E, StartingPointsResolveAndLabelAsTyped) {
  fs::path src = committed("refs");
  // feature and origin/main stay on the first commit while main moves on to the second, so a label
  // that resolved to the wrong ref would show up as a different hash. origin/main is made with
  // update-ref alone, which leaves the repository without a configured remote for the fetch case
  // below.
  sh(src,
     "git branch feature && git update-ref refs/remotes/origin/main HEAD && "
     "git commit -q --allow-empty -m second");
  const std::string first = sh(src, "git rev-parse HEAD~1").substr(0, 40);
  const std::string second = sh(src, "git rev-parse HEAD").substr(0, 40);
  start();
  const std::string ws = open(src);
  struct Case {
    std::string ref, label, commit;
  };
  // The spaces around feature are trimmed before the ref is resolved and labelled. A full hash is
  // labelled in full and not shortened.
  for (const Case& c : {Case{" feature ", "feature", first}, Case{"origin/main", "origin/main", first},
                        Case{first, first, first}, Case{"main", "main", second}}) {
    SCOPED_TRACE(c.ref);
    const json made = create(ws, "ref", {{"ref_name", c.ref}});
    EXPECT_EQ(made["steps"][0]["detail"], c.label);
    EXPECT_EQ(sh(made["worktree"]["path"].get<std::string>(), "git rev-parse HEAD").substr(0, 40), c.commit);
  }
  // A detached source with a clean tree still says "with local changes".
  sh(src, "git checkout -q --detach HEAD");
  // Without a branch the label falls back to the first 7 digits of the commit. Back on main, the
  // next creation shows that a clean tree on a branch gets the bare branch name.
  EXPECT_EQ(create(ws)["steps"][0]["detail"], second.substr(0, 7) + " with local changes");
  sh(src, "git checkout -q main");
  EXPECT_EQ(create(ws)["steps"][0]["detail"], "main");
  // Fetching on, but no remote to fetch from.
  ok("git.settings_update", {{"fetch_before_worktree", true}});
  // A fetch that cannot happen is reported as skipped and does not stop the creation. It takes the
  // first place in the steps, ahead of the checkout.
  const json fetched = create(ws, "ref", {{"ref_name", "main"}});
  EXPECT_EQ(fetched["steps"][0],
            json({{"step", "fetch"}, {"status", "skipped"}, {"detail", "No remote to fetch from"}}));
  // The setting is still on, but a start from the working tree needs nothing from a remote, so it
  // has no fetch step at all, not even a skipped one.
  EXPECT_EQ(create(ws)["steps"][0]["step"], "checkout");
}

TEST_F(WorktreeE2E, CreationRefusalsLeaveNothingBehind) {
  fs::path src = committed("src");
  fs::path sub = src / "sub";
  fs::create_directories(sub);
  fs::path empty = tmp_ / "empty";
  fs::create_directories(empty);
  sh(empty, "git init -q");
  fs::path plain = tmp_ / "plain";
  fs::create_directories(plain);
  fs::path trunk = committed("trunk");
  // With main renamed and no remote, nothing tells which branch is the default, which is the last
  // case in the table.
  sh(trunk, "git branch -m main trunk");
  fs::path merging = committed("merging");
  // Both branches change the same line of a.txt, so the merge stops on a conflict and stays in
  // progress. The "|| true" hides git's failing exit code, which sh() would otherwise count as a
  // test failure.
  sh(merging,
     "git checkout -q -b other && echo o > a.txt && git commit -qam o && git checkout -q main && "
     "echo m > a.txt && git commit -qam m && (git merge -q other || true)");
  start();
  const std::string ws = open(src);
  struct Case {
    std::string name;
    std::string workspace;
    json extra;
    std::string message;
  };
  // open() runs while this table is being built, so the core must be up before this point. Each
  // row's extra holds the start word as well as any ref, and is merged over the workspace id in
  // the loop.
  const std::vector<Case> cases = {
      {"plain folder",
       open(plain),
       {{"start", "default"}},
       "Worktrees need a project that is a git repository."},
      // The repository handle sees no repository in a folder without its own .git.
      {"sub-folder", open(sub), {{"start", "default"}}, "Worktrees need a project that is a git repository."},
      {"no commit",
       open(empty),
       {{"start", "working_tree"}},
       "Commit once before starting a chat in a worktree."},
      {"merge",
       open(merging),
       {{"start", "working_tree"}},
       "Finish the merge or rebase in progress first, or start from a branch."},
      {"no ref", ws, {{"start", "ref"}}, "Choose a branch to start from."},
      {"blank ref", ws, {{"start", "ref"}, {"ref_name", "  "}}, "Choose a branch to start from."},
      {"bad ref", ws, {{"start", "ref"}, {"ref_name", "-x"}}, "“-x” isn't a valid branch name."},
      {"unknown ref",
       ws,
       {{"start", "ref"}, {"ref_name", "nope"}},
       "There's no branch or commit named “nope”."},
      {"no default",
       open(trunk),
       {{"start", "default"}},
       "Could not determine the remote default branch. Choose a branch to start from."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json body = {{"workspace_id", c.workspace}};
    body.update(c.extra);
    const json e = err("worktree.create", body);
    EXPECT_EQ(e["message"], c.message);
    EXPECT_EQ(e["code"], "INVALID_TRANSITION");
  }
  // A start word that does not exist makes the body itself invalid, which gives a different code
  // from the refusals above, where the body was well formed but the project or the ref was not
  // usable.
  EXPECT_EQ(err("worktree.create", {{"workspace_id", ws}, {"start", "later"}})["code"], "INVALID_REQUEST");
  // The body also lacks a ref_name, yet the answer is NOT_FOUND: the workspace is looked up before
  // the ref is judged.
  EXPECT_EQ(err("worktree.create", {{"workspace_id", "ws_none"}, {"start", "ref"}})["code"], "NOT_FOUND");
  EXPECT_FALSE(fs::exists(data() / "worktrees.json"));
  // The count of 1 is the source itself, which git lists as its main worktree. Together with the
  // two checks around it, this shows that a refusal comes before a record, a git entry or a folder
  // is left.
  EXPECT_EQ(sh(src, "git worktree list --porcelain | grep -c '^worktree '"), "1\n");
  EXPECT_TRUE(!fs::exists(data() / "worktrees") || fs::is_empty(data() / "worktrees"));
}

// The include file is the project's: whatever a chat makes of it, the
// creation answers at once, holds the worktree lock no longer, and reads it
// only as the environment files are read (ignored when it is not a plain
// file within 64 KiB reached through no link; an over-long line dropped).
TEST_F(WorktreeE2E, AnIncludeFileThatIsNoPlainSmallFileIsIgnoredAndNeverHoldsTheCreation) {
  fs::path src = committed("incl");
  // The two ignored files exist only in the source, and the worktrees below start from main, so
  // neither can arrive through a commit. Whether .env is there then tells whether the include file
  // was honoured, while AGENTS.override.md has to come along in every case.
  sh(src,
     "printf '.env\\nAGENTS.override.md\\n' > .gitignore && git add .gitignore && git commit -qm ignore && "
     "echo SECRET=1 > .env && echo local > AGENTS.override.md");
  write_file(tmp_ / "outside-include", ".env\n");
  // Grows to just over 65536 bytes and holds nothing but comment lines, so size is the only reason
  // why the .env line added at its end has no effect.
  std::string padded;
  while (padded.size() <= 65536) padded += "# a comment line that only pads the file out\n";
  struct Case {
    std::string name;
    std::string command;  // makes .worktreeinclude in the project
    bool env_copied;
  };
  // An empty command marks a case whose file is written from C++ in the loop, found there by its
  // name.
  const std::vector<Case> cases = {
      {"a FIFO", "mkfifo .worktreeinclude", false},
      {"a link to /dev/zero", "ln -s /dev/zero .worktreeinclude", false},
      {"a link to a file outside",
       "ln -s " + quoted((tmp_ / "outside-include").string()) + " .worktreeinclude", false},
      {"a file over 64 KiB", "", false},
      {"a line over 4 KiB", "", true},
      {"a plain file", "echo .env > .worktreeinclude", true},
  };
  start();
  const std::string ws = open(src);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the FIFO or the link itself and not what the link points to. On the first pass there
    // is nothing to remove, which is no error for fs::remove.
    fs::remove(src / ".worktreeinclude");
    if (c.name == "a file over 64 KiB") {
      write_file(src / ".worktreeinclude", padded + ".env\n");
    } else if (c.name == "a line over 4 KiB") {
      // 4097 is one byte above 4 KiB. Only that line is dropped and not the file, so the .env line
      // after it still counts.
      write_file(src / ".worktreeinclude", std::string(4097, 'x') + "\n.env\n");
    } else {
      sh(src, c.command);
    }
    // Twenty seconds replace the usual sixty, since a blocked creation would never answer: opening
    // a FIFO for reading waits for a writer, and /dev/zero has no end.
    const json r =
        call("worktree.create", {{"workspace_id", ws}, {"start", "ref"}, {"ref_name", "main"}}, 20s);
    ASSERT_EQ(r["ok"], true) << r.dump();
    const fs::path checkout = r["body"]["worktree"]["path"].get<std::string>();
    EXPECT_EQ(fs::exists(checkout / ".env"), c.env_copied);
    EXPECT_EQ(read_file(checkout / "AGENTS.override.md"), "local\n");
    // The lock was let go: the next worktree request is served.
    const json deleted =
        call("worktree.delete", {{"worktree_id", r["body"]["worktree"]["worktree_id"]}}, 20s);
    EXPECT_EQ(deleted["ok"], true) << deleted.dump();
  }
}

TEST_F(WorktreeE2E, EightTakenFolderNamesRefuseAndTheSixthTriesAHyphenedName) {
  fs::path src = committed("names");
  // The variable passed to start() fixes the names and their order. The first five tries use a
  // name as it is; from the sixth on, the zero-based number of the try is added, so ffff, 0000 and
  // 1111 become ffff-5, 0000-6 and 1111-7. With all eight taken, the creation gives up.
  for (const char* n : {"aaaa", "bbbb", "cccc", "dddd", "eeee", "ffff-5", "0000-6", "1111-7"})
    fs::create_directories(data() / "worktrees" / n);
  start({{"TARN_TEST_WORKTREE_FOLDERS", "aaaa,bbbb,cccc,dddd,eeee,ffff,0000,1111"}});
  const std::string ws = open(src);
  EXPECT_EQ(err("worktree.create", {{"workspace_id", ws}, {"start", "working_tree"}})["message"],
            "Couldn't reserve a folder for the worktree. Try again.");
  stop();
  // Frees only the sixth choice. The same list is passed again, so the five plain names fail as
  // before and ffff-5 is the first that can be made. The planted folders hold no marker, so the
  // restart leaves them where they are.
  fs::remove(data() / "worktrees/ffff-5");
  start({{"TARN_TEST_WORKTREE_FOLDERS", "aaaa,bbbb,cccc,dddd,eeee,ffff,0000,1111"}});
  EXPECT_EQ(create(ws)["worktree"]["name"], "ffff-5");
}

TEST_F(WorktreeE2E, SetupScriptsRunInTheCheckoutWithTheirVariablesAndStopAtTheLimit) {
  fs::path src = committed("setup");
  // The script prints its working directory and the variables it was given. Its last line goes to
  // standard error, to show that this stream is captured as well.
  write_file(src / ".vireo/environments/environment.toml",
             "[setup]\nscript = '''\necho \"in $(pwd)\"\necho \"src $VIREO_SOURCE_TREE_PATH "
             "$CODEX_SOURCE_TREE_PATH\"\n"
             "echo \"wt $VIREO_WORKTREE_PATH\"\necho oops >&2\n'''\n");
  write_file(src / ".vireo/environments/slow.toml", "[setup]\nscript = 'sleep 30'\n");
  // The script is fine but the version is not, so the file ran must never appear in a checkout.
  write_file(src / ".vireo/environments/bad.toml", "version = 0\n[setup]\nscript = 'touch ran'\n");
  write_file(src / ".vireo/environments/none.toml", "[cleanup]\nscript = 'true'\n");
  // A setup may start a server: the step ends when the shell does.
  write_file(src / ".vireo/environments/server.toml",
             "[setup]\nscript = \"sh -c 'sleep 30' tarn-wt-server >/dev/null 2>&1 & echo started\"\n");
  // The limit of 3000 ms cuts off the 30 second sleep in slow.toml. The message counts whole
  // minutes, and 3000 ms gives 0 of them, hence "within 0 minutes" in the table below.
  start({{"TARN_TEST_SETUP_LIMIT_MS", "3000"}});
  const std::string ws = open(src);
  const json made = create(ws, "working_tree", {{"environment", ".vireo/environments/environment.toml"}});
  const std::string checkout = made["worktree"]["path"];
  // Standard output and standard error arrive as one text without the final newline. Both source
  // variables name the project folder, while the working directory and VIREO_WORKTREE_PATH name
  // the checkout.
  EXPECT_EQ(made["setup_output"],
            "in " + checkout + "\nsrc " + src.string() + " " + src.string() + "\nwt " + checkout + "\noops");
  EXPECT_EQ(
      made["steps"].back(),
      json({{"step", "setup"}, {"status", "done"}, {"detail", ".vireo/environments/environment.toml"}}));
  EXPECT_EQ(made["worktree"]["environment"], ".vireo/environments/environment.toml");
  struct Case {
    std::string environment;
    json step;
    json output;
  };
  // The output tells the cases apart: a script that was started and stopped leaves a text, while
  // one that never started leaves null. A file without a setup script counts as skipped and not as
  // failed.
  const std::vector<Case> cases = {
      {".vireo/environments/slow.toml",
       {{"step", "setup"}, {"status", "failed"}, {"detail", ".vireo/environments/slow.toml"}},
       "The script didn't finish within 0 minutes and was stopped."},
      {".vireo/environments/bad.toml",
       {{"step", "setup"},
        {"status", "failed"},
        {"detail", "This environment file's version isn't supported."}},
       nullptr},
      {".vireo/environments/none.toml",
       {{"step", "setup"}, {"status", "skipped"}, {"detail", "No setup script for this platform"}},
       nullptr},
      {"missing.toml",
       {{"step", "setup"}, {"status", "failed"}, {"detail", "missing.toml wasn't found"}},
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.environment);
    const auto began = std::chrono::steady_clock::now();
    const json m = create(ws, "working_tree", {{"environment", c.environment}});
    // Fifteen seconds lie between the 3 second limit and the 30 second sleep, so the slow case
    // passes only if the script was really stopped.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 15s);
    EXPECT_EQ(m["steps"].back(), c.step);
    EXPECT_EQ(m["setup_output"], c.output);
    // A failed setup is reported in the steps and does not undo the creation: the worktree stays
    // and can be used.
    EXPECT_EQ(m["worktree"]["state"], "ready");
    EXPECT_FALSE(fs::exists(fs::path(m["worktree"]["path"].get<std::string>()) / "ran"));
  }
  for (int pid : tarn_test::pids_with("tarn-wt-server")) ::kill(pid, SIGKILL);
}

TEST_F(WorktreeE2E, CreationPrunesTheOldestReadyWorktreesBeyondTheKeepCount) {
  fs::path src = committed("prune");
  start();
  const std::string ws = open(src);
  // The limit is lowered before the first creation, so the loop below crosses it with its third
  // worktree.
  ok("git.settings_update", {{"keep_count", 2}});
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    const json m = create(ws);
    ids.push_back(m["worktree"]["worktree_id"]);
    // With a keep count of 2, the creations for i = 0 and i = 1 prune nothing. The one for i = 2
    // makes a third ready worktree, so the oldest, ids[0], goes and is named in the reply.
    EXPECT_EQ(m["pruned"], i < 2 ? json::array() : json::array({ids[0]}));
  }
  const json listed = ok("worktree.list");
  ASSERT_EQ(listed["worktrees"].size(), 3u);
  // Pruning does not forget a worktree. Its record stays, last in a list that runs from newest to
  // oldest, and its snapshot ref is kept, so it can still be restored.
  EXPECT_EQ(listed["worktrees"][2]["worktree_id"], ids[0]);
  EXPECT_EQ(listed["worktrees"][2]["state"], "removed");
  EXPECT_EQ(listed["worktrees"][2]["snapshot"], "refs/vireo/snapshots/" + ids[0]);
  // The source and the two worktrees that were kept make 3.
  EXPECT_EQ(sh(src, "git worktree list --porcelain | grep -c '^worktree '"), "3\n");
}

// ---------------------------------------------------------------- listing

TEST_F(WorktreeE2E, TheListIsNewestFirstWithLiveStatusAndMissingCheckouts) {
  fs::path src = committed("list");
  start();
  const std::string ws = open(src);
  EXPECT_EQ(ok("worktree.list"),
            json({{"root", (data() / "worktrees").string()}, {"worktrees", json::array()}}));
  std::vector<json> made;
  for (int i = 0; i < 3; ++i) made.push_back(create(ws)["worktree"]);
  const fs::path busy = made[1]["path"].get<std::string>();
  // Two edited tracked files and one untracked file make the 3 changes expected below. The new
  // branch is made inside the checkout, without the core being told.
  sh(busy, "echo x >> a.txt && echo y >> b.txt && echo z > new.txt && git checkout -q -b topic");
  fs::remove_all(made[0]["path"].get<std::string>());
  const json listed = ok("worktree.list");
  ASSERT_EQ(listed["worktrees"].size(), 3u);
  // Newest first means that the indexes run against made: entry 0 is made[2], entry 1 is made[1]
  // with the edits, and entry 2 is made[0], whose folder was removed by hand.
  EXPECT_EQ(listed["worktrees"][0]["worktree_id"], made[2]["worktree_id"]);
  EXPECT_EQ(listed["worktrees"][1]["changes"], 3);
  EXPECT_EQ(listed["worktrees"][1]["branch"], "topic");
  // Git's own status has to give the same number as the list. Untracked files are counted one by
  // one and not by folder.
  EXPECT_EQ(sh(busy, "git status --porcelain=v2 --untracked-files=all | wc -l"), "3\n");
  EXPECT_EQ(listed["worktrees"][2]["state"], "missing");
  EXPECT_EQ(listed["worktrees"][2]["changes"], 0);
  EXPECT_NE(read_file(data() / "worktrees.json").find("\"state\": \"ready\""), std::string::npos);
  EXPECT_EQ(listed["worktrees"][0]["branch"], nullptr);
}

// What a chat can write in its checkout instead of the .git file git made:
// its own git folder, whose config names a program for git to run.
TEST_F(WorktreeE2E, ACheckoutWhoseGitWasReplacedIsListedBrokenAndNoGitRunsInIt) {
  fs::path src = committed("planted");
  const fs::path marks = tmp_ / "marks";
  fs::create_directories(marks);
  // Makes a repository folder whose config is under the chat's control. core.bare is turned off so
  // that git accepts the checkout around it as its working tree.
  const std::string own_repo = "git init -q --bare evil && git config -f evil/config core.bare false && ";
  // core.fsmonitor names a program that git runs when it looks for changed files, so a file in
  // marks would prove that git ran with the planted config. The trailing ":" is a shell no-op that
  // takes the arguments git appends, so touch gets the mark's path and nothing else.
  auto monitor = [&](const std::string& config, const std::string& name) {
    return "git config -f " + config + " core.fsmonitor " +
           quoted("touch " + (marks / name).string() + "; :");
  };
  struct Planting {
    std::string name, command;
  };
  // Four ways to lead git elsewhere: a .git file with a relative path, one with an absolute path,
  // a real .git folder, and a .git that is a link to a folder.
  const std::vector<Planting> plantings = {
      {"relative", own_repo + monitor("evil/config", "relative") + " && printf 'gitdir: evil\\n' > .git"},
      {"absolute",
       own_repo + monitor("evil/config", "absolute") + " && printf 'gitdir: %s/evil\\n' \"$PWD\" > .git"},
      {"folder", "rm .git && git init -q && " + monitor(".git/config", "folder")},
      {"link", own_repo + monitor("evil/config", "link") + " && rm .git && ln -s evil .git"},
  };
  start();
  const std::string ws = open(src);
  std::vector<json> made;
  for (const auto& p : plantings) {
    made.push_back(create(ws)["worktree"]);
    // Planted only after the creation has answered, so the core made a proper checkout first and
    // has to notice the change on a later request.
    sh(made.back()["path"].get<std::string>(), p.command);
  }
  const json listed = ok("worktree.list");
  ASSERT_EQ(listed["worktrees"].size(), plantings.size());
  for (std::size_t i = 0; i < plantings.size(); ++i) {
    SCOPED_TRACE(plantings[i].name);
    // The list is newest first, so the index runs backwards: with four plantings, i = 0 is found
    // at index 3.
    const json& info = listed["worktrees"][plantings.size() - 1 - i];
    EXPECT_EQ(info["worktree_id"], made[i]["worktree_id"]);
    EXPECT_EQ(info["state"], "broken");
    EXPECT_EQ(info["changes"], 0);
    const std::string broken =
        "This worktree's .git file no longer points at its repository, so the app won't run git in it. Move "
        "the "
        "checkout folder away, then delete the worktree.";
    EXPECT_EQ(err("worktree.delete", {{"worktree_id", info["worktree_id"]}})["message"], broken);
    // Restore gives back the worktree's state and not an error, unlike delete and create. It
    // neither repairs the checkout nor replaces it.
    EXPECT_EQ(ok("worktree.restore", {{"worktree_id", info["worktree_id"]}})["state"], "broken");
    EXPECT_EQ(err("worktree.create", {{"workspace_id", info["workspace"]["workspace_id"]},
                                      {"start", "working_tree"}})["message"],
              broken);
    // A refused delete must leave the checkout, since no snapshot of its files could be made.
    EXPECT_TRUE(fs::exists(made[i]["path"].get<std::string>()));
  }
  // Checked after list, delete, restore and create have all met each planted repository: had one
  // of them run git's change detection there, a mark would exist.
  EXPECT_TRUE(fs::is_empty(marks));
  // Moved away, the worktree deletes without git running in what was moved.
  const fs::path folder = fs::path(made[0]["path"].get<std::string>()).parent_path();
  // Moves the folder above the checkout, marker included. The recorded path is then gone, so the
  // delete handles it like a checkout that vanished and has no reason to look inside.
  fs::rename(folder, tmp_ / "moved");
  EXPECT_EQ(ok("worktree.delete", {{"worktree_id", made[0]["worktree_id"]}})["state"], "removed");
  EXPECT_TRUE(fs::is_empty(marks));
}

TEST_F(WorktreeE2E, AnUnreadableRegistryListsEmptyAndIsKeptAsideAtTheNextSave) {
  fs::path src = committed("reg");
  fs::create_directories(data());
  // This is valid JSON, but its record lacks keys that the core writes, among them state and head.
  // One such record is enough to make the whole registry unreadable.
  const std::string broken =
      R"({"worktrees": [{"id": "wt_1", "name": "n", "path": "/p", "workspace_id": "w", "source_workspace_id": "s",)"
      R"( "source_root": "/r", "repository": "/r", "starting_point": "x", "created_at_ms": 1}]})";
  write_file(data() / "worktrees.json", broken);
  start();
  // The list comes back empty and not as an error, so a damaged registry does not block the
  // creation that follows.
  EXPECT_EQ(ok("worktree.list")["worktrees"], json::array());
  const std::string ws = open(src);
  create(ws);
  auto aside = unreadable_copies(data(), "worktrees.json");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(aside[0]), broken);
  // The new registry starts from nothing: it holds the worktree just made and no part of the old
  // record.
  EXPECT_EQ(ok("worktree.list")["worktrees"].size(), 1u);
}

// ---------------------------------------------------------------- removal

TEST_F(WorktreeE2E, DeletingSnapshotsTheWholeCheckoutUnderItsOwnRef) {
  fs::path src = committed("del");
  start();
  const std::string ws = open(src);
  const json wt = create(ws)["worktree"];
  const fs::path checkout = wt["path"].get<std::string>();
  // a.txt is staged and then edited again, so index and working tree differ, and the snapshot has
  // to take the working tree's version. junk.log is ignored through a .gitignore that is itself
  // new in this checkout.
  sh(checkout,
     "echo changed >> a.txt && git add a.txt && echo more >> a.txt && rm b.txt && echo n > new.txt && "
     "echo ignored > junk.log && echo '*.log' > .gitignore");
  const std::string index_before = sh(checkout, "git ls-files -s && git diff --cached --stat");
  // What git's own add step makes of the checkout, in an index of the test's.
  const std::string tree =
      sh(checkout,
         "GIT_INDEX_FILE=$(pwd)/../t.idx git read-tree HEAD && GIT_INDEX_FILE=$(pwd)/../t.idx git add -A && "
         "GIT_INDEX_FILE=$(pwd)/../t.idx git write-tree && rm ../t.idx");
  // Read now, because the checkout is gone by the time it is compared.
  const std::string head = sh(checkout, "git rev-parse HEAD");
  const std::string id = wt["worktree_id"];
  const json removed = ok("worktree.delete", {{"worktree_id", id}});
  EXPECT_EQ(removed["state"], "removed");
  EXPECT_EQ(removed["snapshot"], "refs/vireo/snapshots/" + id);
  EXPECT_EQ(removed["branch"], nullptr);
  EXPECT_EQ(removed["changes"], 0);
  const std::string ref = "refs/vireo/snapshots/" + id;
  // A tree id is computed from names, modes and contents, so this one comparison covers every
  // file. The expected tree was built through an index of its own, which leaves the checkout's
  // real index as the chat had it.
  EXPECT_EQ(sh(src, "git rev-parse " + ref + "^{tree}"), tree);
  // The snapshot's parent is the commit the checkout stood on, so a diff between the two gives
  // back the worktree's uncommitted changes.
  EXPECT_EQ(sh(src, "git rev-parse " + ref + "^"), head);
  // The commit carries a fixed identity and not the Test Person set in HOME, so a snapshot does
  // not depend on the person's git configuration.
  EXPECT_EQ(sh(src, "git log -1 --format='%an <%ae>|%cn|%s' " + ref),
            "Vireo <snapshots@vireo.invalid>|Vireo|Vireo worktree snapshot " + id + "\n");
  // b.txt is missing because it was deleted in the checkout, and junk.log because it is ignored.
  // The deletion is part of the snapshot, while the ignored file is lost with the checkout.
  EXPECT_EQ(sh(src, "git ls-tree -r --name-only " + ref), ".gitignore\na.txt\nc.txt\nnew.txt\n");
  EXPECT_FALSE(fs::exists(checkout));
  // The short-named folder above the checkout goes as well, together with the marker in it.
  EXPECT_FALSE(fs::exists(checkout.parent_path()));
  EXPECT_EQ(sh(src, "git worktree list --porcelain | grep -c '^worktree '"), "1\n");
  for (const auto& e : fs::directory_iterator(src / ".git"))
    EXPECT_FALSE(e.path().filename().string().starts_with("vireo-snapshot-"));
  EXPECT_NE(read_file(data() / "worktrees.json").find("\"state\": \"removed\""), std::string::npos);
  (void)index_before;

  struct Case {
    std::string id, code, message;
  };
  // A second delete is told apart from an id that never existed: the record remains after the
  // removal, so the core can still say what happened.
  for (const Case& c : {Case{"wt_none", "NOT_FOUND", "unknown worktree"},
                        Case{id, "INVALID_TRANSITION", "This worktree was already removed."}}) {
    const json e = err("worktree.delete", {{"worktree_id", c.id}});
    EXPECT_EQ(e["code"], c.code);
    EXPECT_EQ(e["message"], c.message);
  }
  // The worktree is already removed, which would give INVALID_TRANSITION. INVALID_REQUEST shows
  // that the unknown field is refused before the worktree's state is considered.
  EXPECT_EQ(err("worktree.delete", {{"worktree_id", id}, {"force", true}})["code"], "INVALID_REQUEST");
}

TEST_F(WorktreeE2E, ABranchIsRecordedAndANestedRepositoryOrAVanishedCheckoutIsHandled) {
  fs::path src = committed("nest");
  start();
  const std::string ws = open(src);
  const json on_branch = create(ws)["worktree"];
  sh(on_branch["path"].get<std::string>(), "git checkout -q -b topic");
  // The worktree started detached, so the branch in the reply is the one found in the checkout at
  // the moment of deletion.
  EXPECT_EQ(ok("worktree.delete", {{"worktree_id", on_branch["worktree_id"]}})["branch"], "topic");

  const json nested = create(ws)["worktree"];
  const fs::path checkout = nested["path"].get<std::string>();
  // For a repository inside another, git stores only the id of its commit and none of its files. A
  // snapshot would lose inner/i without a word, so the delete must refuse.
  sh(checkout, "mkdir inner && cd inner && git init -q && echo i > i && git add i && git commit -qm i");
  const json e = err("worktree.delete", {{"worktree_id", nested["worktree_id"]}});
  EXPECT_EQ(
      e["message"],
      "Worktree snapshots cannot preserve initialized submodules or embedded Git repositories. Keep this "
      "checkout.");
  EXPECT_TRUE(fs::exists(checkout / "inner/i"));
  EXPECT_EQ(ok("worktree.list")["worktrees"][0]["state"], "ready");
  // Uses run() because failure is the expected result: with -q --verify, git rev-parse exits with
  // 1 for a ref that does not exist. The refusal must therefore come before the snapshot ref is
  // made.
  EXPECT_EQ(
      run(src, "git rev-parse -q --verify refs/vireo/snapshots/" + nested["worktree_id"].get<std::string>())
          .second,
      1);

  // Gone by hand: only pruned and marked, no snapshot made.
  fs::remove_all(checkout);
  const json gone = ok("worktree.delete", {{"worktree_id", nested["worktree_id"]}});
  EXPECT_EQ(gone["state"], "removed");
  EXPECT_EQ(gone["snapshot"], nullptr);
  // Git still held an entry for the folder that was removed by hand. Only the source is left in
  // its list, so the delete cleared that entry as well.
  EXPECT_EQ(sh(src, "git worktree list --porcelain | grep -c '^worktree '"), "1\n");
}

TEST_F(WorktreeE2E, OnlyTheSourceProjectsCleanupScriptRuns) {
  fs::path src = committed("clean");
  const fs::path marks = tmp_ / "marks";
  fs::create_directories(marks);
  // The script writes the path it was given into the mark, so the check below shows both that it
  // ran and for which worktree.
  write_file(
      src / ".vireo/environments/environment.toml",
      "[cleanup]\nscript = 'echo \"$VIREO_WORKTREE_PATH\" > " + (marks / "source-ran").string() + "'\n");
  start();
  const std::string ws = open(src);
  // The environment is named only here. A delete request carries nothing but the worktree's id, so
  // the cleanup script is found through the environment kept in the record.
  const json wt =
      create(ws, "working_tree", {{"environment", ".vireo/environments/environment.toml"}})["worktree"];
  const fs::path checkout = wt["path"].get<std::string>();
  // What a chat writes in the checkout never runs on the host.
  write_file(checkout / ".vireo/environments/environment.toml",
             "[cleanup]\nscript = 'touch " + (marks / "planted-ran").string() + "'\n");
  ok("worktree.delete", {{"worktree_id", wt["worktree_id"]}});
  EXPECT_FALSE(fs::exists(marks / "planted-ran"));
  EXPECT_EQ(read_file(marks / "source-ran"), checkout.string() + "\n");

  // A source file reached through a link is not read either.
  fs::remove(src / ".vireo/environments/environment.toml");
  write_file(tmp_ / "outside.toml", "[cleanup]\nscript = 'touch " + (marks / "linked-ran").string() + "'\n");
  // The link takes the place of the file under the same name, so the request looks the same as the
  // first one and only the kind of file differs.
  fs::create_symlink(tmp_ / "outside.toml", src / ".vireo/environments/environment.toml");
  const json linked =
      create(ws, "working_tree", {{"environment", ".vireo/environments/environment.toml"}})["worktree"];
  ok("worktree.delete", {{"worktree_id", linked["worktree_id"]}});
  EXPECT_FALSE(fs::exists(marks / "linked-ran"));
}

// ---------------------------------------------------------------- restore

TEST_F(WorktreeE2E, RestorePutsTheSnapshotBackAsUncommittedChanges) {
  fs::path src = committed("restore");
  start();
  const std::string ws = open(src);
  const json wt = create(ws)["worktree"];
  const std::string id = wt["worktree_id"];
  const fs::path checkout = wt["path"].get<std::string>();
  // The worktree is put on a branch and left with an edit, a deletion and a new file, so the
  // restore has to bring back a branch and all three kinds of change.
  sh(checkout, "git checkout -q -b topic && echo m >> a.txt && rm b.txt && echo n > new.txt");
  const std::string old_ws = wt["workspace"]["workspace_id"];
  ok("worktree.delete", {{"worktree_id", id}});
  const json back = ok("worktree.restore", {{"worktree_id", id}});
  EXPECT_EQ(back["state"], "ready");
  EXPECT_EQ(back["branch"], "topic");
  EXPECT_EQ(back["snapshot"], "refs/vireo/snapshots/" + id);
  // The checkout's folder is the same, so is its workspace row.
  EXPECT_EQ(back["workspace"]["workspace_id"], old_ws);
  // The first status column is blank for both tracked files, so the index equals HEAD and the
  // changes are in the working tree only. Without the snapshot's files being put over the old
  // commit, this output would be empty.
  EXPECT_EQ(sh(checkout, "git status --porcelain"), " M a.txt\n D b.txt\n?? new.txt\n");
  EXPECT_EQ(read_file(checkout / "a.txt"), "a\nm\n");
  EXPECT_EQ(read_file(checkout / "c.txt"), "c\n");
  // The delete removed the marker with its folder, so the restore has to write it again with the
  // same id and source.
  EXPECT_EQ(read_file(checkout.parent_path() / ".vireo-worktree.json"),
            "{\n  \"vireo_worktree\": \"" + id + "\",\n  \"source\": \"" + src.string() + "\"\n}");
  // Ready and intact: answered as it is.
  EXPECT_EQ(ok("worktree.restore", {{"worktree_id", id}})["workspace"], back["workspace"]);

  // The branch moved meanwhile: detached at the recorded head.
  ok("worktree.delete", {{"worktree_id", id}});
  // Git refuses to move a branch that is checked out in a worktree, so the delete comes first.
  // Afterwards topic points to the new commit and not to the recorded head, and checking it out
  // would lay the snapshot over a different starting point.
  sh(src, "git branch -f topic HEAD && git commit -q --allow-empty -m moved && git branch -f topic HEAD");
  const json detached = ok("worktree.restore", {{"worktree_id", id}});
  EXPECT_EQ(detached["branch"], nullptr);
  // The same changes as after the first restore: losing the branch costs none of the files.
  EXPECT_EQ(sh(checkout, "git status --porcelain"), " M a.txt\n D b.txt\n?? new.txt\n");

  // In the way, then gone.
  ok("worktree.delete", {{"worktree_id", id}});
  // write_file makes the missing folders, so the checkout's path exists again but holds something
  // the core did not put there.
  write_file(checkout / "stray", "s");
  json e = err("worktree.restore", {{"worktree_id", id}});
  EXPECT_EQ(e["message"], checkout.string() + " is in the way. Move it, then restore again.");
  fs::remove(checkout / "stray");
  // The record still names this ref after it is gone, so a restore has to look the ref up in the
  // repository and cannot rely on the record alone.
  sh(src, "git update-ref -d refs/vireo/snapshots/" + id);
  e = err("worktree.restore", {{"worktree_id", id}});
  EXPECT_EQ(e["message"], "The worktree's snapshot is gone, so it can't be restored.");
  EXPECT_EQ(err("worktree.restore", {{"worktree_id", "wt_x"}})["code"], "NOT_FOUND");
  // This worktree was never deleted through the core, so no snapshot was ever made. The message
  // differs from the one above, where a snapshot had existed.
  const json fresh = create(ws)["worktree"];
  fs::remove_all(fresh["path"].get<std::string>());
  EXPECT_EQ(err("worktree.restore", {{"worktree_id", fresh["worktree_id"]}})["message"],
            "This worktree has no snapshot to restore from.");
}

TEST_F(WorktreeE2E, RestoreNeverDeletesThroughALinkThatPointsOutward) {
  fs::path src = committed("outward");
  sh(src, "mkdir d && echo keep > d/victim && git add d && git commit -qm d");
  const fs::path outside = tmp_ / "outside";
  fs::create_directories(outside);
  // Has the same name as the tracked d/victim. If the restore put the link back and then deleted
  // d/victim by its path, this is the file it would hit.
  write_file(outside / "victim", "precious\n");
  start();
  const std::string ws = open(src);
  const json wt = create(ws)["worktree"];
  const std::string id = wt["worktree_id"];
  const fs::path checkout = wt["path"].get<std::string>();
  // The chat made the tracked folder d a link out of the checkout: the
  // snapshot lacks d/victim, which restore deletes again.
  sh(checkout, "rm -r d && ln -s " + quoted(outside.string()) + " d");
  ok("worktree.delete", {{"worktree_id", id}});
  ok("worktree.restore", {{"worktree_id", id}});
  // The link itself belongs to the snapshot and must come back as a link, not as the folder that
  // HEAD has under that name.
  EXPECT_TRUE(fs::is_symlink(checkout / "d"));
  EXPECT_EQ(read_file(outside / "victim"), "precious\n");
}

// ---------------------------------------------------------------- hidden workspaces

TEST_F(WorktreeE2E, HiddenWorkspacesKeyOnTheCanonicalFolder) {
  fs::path src = committed("hidden");
  // A link back to the directory that contains it, so via/roots and roots are two names for one
  // folder.
  fs::create_symlink(tmp_.path(), tmp_ / "via");
  start();
  const std::string ws = open(src);
  // Worktrees made under a root reached through a link are stored by their real path.
  ok("git.settings_update", {{"worktree_root", (tmp_ / "via/roots").string()}});
  const json wt = create(ws)["worktree"];
  const std::string path = wt["path"];
  // The stored path uses the real name although the setting holds the one through the link. With
  // the path as typed, opening the folder by its other name could give it a second workspace.
  EXPECT_TRUE(path.starts_with((tmp_ / "roots").string())) << path;
  EXPECT_EQ(wt["workspace"]["root_path"], path);
  // Opening the same folder by hand finds the row the worktree made.
  EXPECT_EQ(open(path), wt["workspace"]["workspace_id"]);
}

// ---------------------------------------------------------------- environments

TEST_F(WorktreeE2E, EnvironmentFilesListInOrderWithTheirProblems) {
  fs::path src = committed("envs");
  const fs::path v = src / ".vireo/environments", c = src / ".codex/environments";
  write_file(v / "b.toml", "name = '  Bee  '\n[[actions]]\nname = '" + std::string(100, 'n') +
                               "'\ncommand = ' go '\nicon = 'Run'\n[[actions]]\nname = '  '\ncommand = 'x'\n"
                               "[[actions]]\nname = 'mac'\ncommand = 'm'\nplatform = 'linux'\n"
                               "[[actions]]\nname = 't'\ncommand = 'c'\nicon = 'test'\nplatform = 1\n");
  write_file(v / "environment.toml", "version = 'one'\n");
  // The general script is set but the one for darwin is empty. The listing expects a null setup,
  // so the platform's own table wins even when it has nothing to run.
  write_file(v / "a.toml",
             "[setup]\nscript = '  general  '\n[setup.darwin]\nscript = ''\n[cleanup]\nscript = ' bye '\n");
  write_file(v / "broken.toml", "a = 1\na = 2\n");
  write_file(v / "UPPER.TOML", "");
  write_file(v / ".hidden.toml", "");
  // 262144 bytes are 256 KiB. One byte more and the file is left out, while the next file has just
  // the limit and is listed. A file made only of "#" is one long TOML comment, so its content
  // raises no problem.
  write_file(v / "big.toml", std::string(262'145, '#'));
  write_file(v / "exact.toml", std::string(262'144, '#'));
  fs::create_symlink(v / "a.toml", v / "link.toml");
  write_file(c / "environment.toml", "");
  start();
  const std::string ws = open(src);
  const json listed = ok("environment.list", {{"workspace_id", ws}});
  std::vector<std::string> files;
  for (const auto& e : listed["environments"]) files.push_back(e["file"]);
  // In each folder environment.toml comes first and the others follow by name, with .vireo ahead
  // of .codex. Left out are UPPER.TOML, the hidden file, the one that is too big and the link;
  // broken files stay in the list with their problem.
  EXPECT_EQ(files, (std::vector<std::string>{
                       ".vireo/environments/environment.toml", ".vireo/environments/a.toml",
                       ".vireo/environments/b.toml", ".vireo/environments/broken.toml",
                       ".vireo/environments/exact.toml", ".codex/environments/environment.toml"}));
  const json& envs = listed["environments"];
  EXPECT_EQ(envs[0]["problem"], "This environment file's version isn't supported.");
  EXPECT_EQ(envs[0]["name"], "environment");
  EXPECT_EQ(envs[1], json({{"file", ".vireo/environments/a.toml"},
                           {"name", "a"},
                           {"setup", nullptr},
                           {"cleanup", "bye"},
                           {"actions", json::array()},
                           {"problem", nullptr}}));
  EXPECT_EQ(envs[2]["name"], "Bee");
  // Two of the five actions...
  EXPECT_EQ(envs[2]["actions"],
            json::parse(R"([{"name":")" + std::string(80, 'n') +
                        R"(","icon":"tool","command":"go"},{"name":"t","icon":"test","command":"c"}])"));
  EXPECT_EQ(envs[3]["problem"], "This environment file isn't valid TOML (line 2: a is set twice).");
  // The .vireo environment.toml comes first in the list but has a problem, so it is passed over.
  // The .codex file of that name is then preferred to a.toml, although a.toml is listed earlier
  // and has no problem.
  EXPECT_EQ(listed["default"], ".codex/environments/environment.toml");

  // A worktree without environment files of its own shows its source's.
  const json wt = create(ws, "ref", {{"ref_name", "main"}})["worktree"];
  const json from_wt = ok("environment.list", {{"workspace_id", wt["workspace"]["workspace_id"]}});
  EXPECT_EQ(from_wt["environments"], listed["environments"]);
  EXPECT_EQ(err("environment.list", {{"workspace_id", "ws_none"}})["code"], "NOT_FOUND");
}

// The scripts that run on the host come from the project's own environment
// files as the person chose them: never from a worktree's checkout, which
// its chat writes, nor content an agent run wrote until the person chooses
// the environment again.
TEST_F(WorktreeE2E, EnvironmentScriptsComeFromTheProjectAsThePersonChoseThem) {
  fs::path src = committed("chosen");
  const fs::path marks = tmp_ / "marks";
  fs::create_directories(marks);
  const std::string file = ".vireo/environments/environment.toml";
  // Each version of the file touches marks under its own name, so the marks tell whose script ran,
  // for setup and cleanup separately.
  auto environment = [&](const std::string& name) {
    return "[setup]\nscript = 'touch " + (marks / name).string() + "'\n[cleanup]\nscript = 'touch " +
           (marks / (name + "-cleanup")).string() + "'\n";
  };
  write_file(src / file, environment("project"));
  start();
  const std::string ws = open(src);
  const json chosen = {{"environment", file}};
  const json done = {{"step", "setup"}, {"status", "done"}, {"detail", file}};
  const json refused = {
      {"step", "setup"},
      {"status", "failed"},
      {"detail", "The environment file " + file +
                     " was changed by an agent run; review it and choose the environment again "
                     "before its setup script runs."}};

  // The person's own file runs.
  const json first = create(ws, "working_tree", chosen);
  EXPECT_EQ(first["steps"].back(), done);
  EXPECT_TRUE(fs::exists(marks / "project"));
  // Taken away so that the mark found further down can come only from the nested creation.
  fs::remove(marks / "project");

  // A worktree of that worktree, whose checkout holds an environment file of its own.
  const fs::path checkout = first["worktree"]["path"].get<std::string>();
  write_file(checkout / file, environment("checkout"));
  const std::string first_ws = first["worktree"]["workspace"]["workspace_id"];
  // The worktree's checkout now has a file of its own, yet the listing shows the project's script,
  // which is also the one that would run.
  EXPECT_EQ(ok("environment.list", {{"workspace_id", first_ws}})["environments"][0]["setup"],
            "touch " + (marks / "project").string());
  const json nested = create(first_ws, "working_tree", chosen);
  EXPECT_EQ(nested["steps"].back(), done);
  // The checkout's version is still copied into the nested worktree as a plain file. It counts as
  // content there and not as a script to run.
  EXPECT_EQ(read_file(fs::path(nested["worktree"]["path"].get<std::string>()) / file),
            environment("checkout"));
  ok("worktree.delete", {{"worktree_id", nested["worktree"]["worktree_id"]}});
  EXPECT_TRUE(fs::exists(marks / "project"));
  // Only the nested worktree has been deleted so far, so this mark comes from its cleanup: the
  // project's script serves a worktree of a worktree too.
  EXPECT_TRUE(fs::exists(marks / "project-cleanup"));
  EXPECT_FALSE(fs::exists(marks / "checkout"));
  EXPECT_FALSE(fs::exists(marks / "checkout-cleanup"));

  // An agent run's change to the project's file, applied as a run's candidate is.
  auto agent_writes = [&](const std::string& name, const std::string& command) {
    // A fresh snapshot is taken on each call, so the candidate is based on the project as it
    // stands after the writes before it.
    const std::string snapshot = ok("snapshot.create", {{"workspace_id", ws}})["snapshot_id"];
    const json changes = json::array({{{"path", file}, {"content", environment(name)}}});
    const std::string candidate =
        ok("candidate.create",
           {{"base_snapshot_id", snapshot}, {"summary", "s"}, {"changes", changes}})["candidate_id"];
    ok("candidate.apply", {{"candidate_id", candidate}, {"client_command_id", command}});
    // Without this check a refusal further down might only mean that the file had never changed.
    ASSERT_EQ(read_file(src / file), environment(name));
  };
  agent_writes("agent", "apply-1");
  // The worktree is still made and only its setup step fails. The refusal also tells the person
  // about the change, so choosing the same environment once more counts as their consent.
  const json told = create(ws, "working_tree", chosen);
  EXPECT_EQ(told["steps"].back(), refused);
  EXPECT_TRUE(told["setup_output"].is_null());
  ok("worktree.delete", {{"worktree_id", told["worktree"]["worktree_id"]}});
  EXPECT_FALSE(fs::exists(marks / "agent"));
  // The refusal holds for the cleanup as well: deleting a worktree whose setup was refused must
  // not run the other script from the same file.
  EXPECT_FALSE(fs::exists(marks / "agent-cleanup"));
  // Chosen again as it is: its scripts run.
  const json again = create(ws, "working_tree", chosen);
  EXPECT_EQ(again["steps"].back(), done);
  EXPECT_TRUE(fs::exists(marks / "agent"));
  ok("worktree.delete", {{"worktree_id", again["worktree"]["worktree_id"]}});
  EXPECT_TRUE(fs::exists(marks / "agent-cleanup"));
  // A later run's change is refused again, chosen or not before.
  agent_writes("later", "apply-2");
  // Consent covers the content that was chosen and not the path. The file's earlier version had
  // been accepted, but this one is new and is refused on first use.
  EXPECT_EQ(create(ws, "working_tree", chosen)["steps"].back(), refused);
  EXPECT_FALSE(fs::exists(marks / "later"));
  // The person's own edit of it runs.
  write_file(src / file, environment("edited"));
  // This content came from no agent run, so a single choice is enough, even though the version
  // just before it was refused.
  EXPECT_EQ(create(ws, "working_tree", chosen)["steps"].back(), done);
  EXPECT_TRUE(fs::exists(marks / "edited"));
}

TEST_F(WorktreeE2E, FortyFilesListOnlyTheFirstThirtyTwo) {
  fs::path src = committed("forty");
  // Starting at 100 keeps every name at three digits, so sorting by name and by number gives the
  // same order, 100 to 139.
  for (int i = 0; i < 40; ++i)
    write_file(src / ".vireo/environments" / (std::to_string(100 + i) + ".toml"), "");
  write_file(src / ".codex/environments/environment.toml", "");
  start();
  const json listed = ok("environment.list", {{"workspace_id", open(src)}});
  ASSERT_EQ(listed["environments"].size(), 32u);
  // Index 31 is the 32nd file, and 100 + 31 gives 131.
  EXPECT_EQ(listed["environments"][31]["file"], ".vireo/environments/131.toml");
  // The .codex environment.toml would be preferred by its name, but it comes after the 40 files
  // and falls outside the limit. No listed file has that name, so the first one is the default.
  EXPECT_EQ(listed["default"], ".vireo/environments/100.toml");
}

// ---------------------------------------------------------------- crashes

// A core killed at each step of a creation, removal or restore that leaves
// something on disk: after a restart every worktree still lists, deletes or
// restores, with its files.
TEST_F(WorktreeE2E, AKillAtAnyStepLeavesWorktreesThatListDeleteAndRestore) {
  fs::path src = committed("crash");
  start();
  // The workspace id stays valid across restarts, so it is fetched once in a normal run. A core
  // that is going to be paused then gets only the request under test.
  const std::string ws = open(src);
  stop();

  // After `worktree add`, before the worktree is ready: the next open undoes the half-made checkout, in
  // git too, and its record; a new creation works.
  start({{"TARN_TEST_PAUSE_AT", "worktree.create.added"}});
  pause_at("worktree.create.added", "worktree.create", {{"workspace_id", ws}, {"start", "working_tree"}});
  // The source and the half-made checkout make 2, which shows that the kill came after git had
  // registered the new worktree.
  ASSERT_EQ(sh(src, "git worktree list --porcelain | grep -c '^worktree '"), "2\n");
  start();
  EXPECT_EQ(ok("worktree.list")["worktrees"].size(), 0u);
  EXPECT_TRUE(fs::is_empty(data() / "worktrees"));
  EXPECT_EQ(sh(src, "git worktree list --porcelain | grep -c '^worktree '"), "1\n");
  // Creation had got as far as the disk, so an empty list here means that the undo was saved and
  // is not merely hidden from the listing.
  EXPECT_EQ(json::parse(read_file(data() / "worktrees.json"))["worktrees"], json::array());
  // Kept for the removal and restore steps below, where it is the older of the two worktrees.
  const json a = create(ws)["worktree"];
  stop();

  // After the save: the record is complete and the worktree deletes.
  start({{"TARN_TEST_PAUSE_AT", "worktree.create.saved"}});
  pause_at("worktree.create.saved", "worktree.create", {{"workspace_id", ws}, {"start", "working_tree"}});
  start();
  json listed = ok("worktree.list");
  ASSERT_EQ(listed["worktrees"].size(), 2u);
  // The killed core never answered the creation, so the new worktree's data can only come from the
  // list, where the newest is first.
  const json b = listed["worktrees"][0];
  EXPECT_EQ(b["state"], "ready");
  sh(b["path"].get<std::string>(), "echo kept >> a.txt");
  stop();

  // After update-ref: the snapshot is recorded and the checkout intact; deleting again works.
  start({{"TARN_TEST_PAUSE_AT", "worktree.delete.snapshot"}});
  pause_at("worktree.delete.snapshot", "worktree.delete", {{"worktree_id", b["worktree_id"]}});
  start();
  listed = ok("worktree.list");
  EXPECT_EQ(listed["worktrees"][0]["state"], "ready");
  // The one change is the line added to a.txt above, so the killed delete had not touched the
  // files yet.
  EXPECT_EQ(listed["worktrees"][0]["changes"], 1);
  // The snapshot ref already exists from the delete that was killed. This delete has to replace it
  // and not fail on it.
  EXPECT_EQ(ok("worktree.delete", {{"worktree_id", b["worktree_id"]}})["state"], "removed");
  // Restoring does two things here: it shows that the second snapshot holds the edit, and it
  // leaves b ready again, which the count at the end of the restore step relies on.
  EXPECT_EQ(
      read_file(
          fs::path(ok("worktree.restore", {{"worktree_id", b["worktree_id"]}})["path"].get<std::string>()) /
          "a.txt"),
      "a\nkept\n");
  stop();

  // After `worktree remove`: the record still ready, its snapshot kept, so it lists missing and restores.
  sh(a["path"].get<std::string>(), "echo mine > mine.txt");
  start({{"TARN_TEST_PAUSE_AT", "worktree.delete.removed"}});
  pause_at("worktree.delete.removed", "worktree.delete", {{"worktree_id", a["worktree_id"]}});
  start();
  listed = ok("worktree.list");
  // back() is the oldest entry, which is a. Its checkout is gone although the delete never got to
  // mark the record as removed.
  EXPECT_EQ(listed["worktrees"].back()["state"], "missing");
  const json back = ok("worktree.restore", {{"worktree_id", a["worktree_id"]}});
  EXPECT_EQ(read_file(fs::path(back["path"].get<std::string>()) / "mine.txt"), "mine\n");
  // Removed again, so that the next step interrupts a restore that starts from an ordinary removed
  // worktree.
  EXPECT_EQ(ok("worktree.delete", {{"worktree_id", a["worktree_id"]}})["state"], "removed");
  stop();

  // During restore, after `worktree add`: the checkout is there without the files; being the restore's own,
  // it is not in the way of the next restore, which puts the files back.
  start({{"TARN_TEST_PAUSE_AT", "worktree.restore.added"}});
  pause_at("worktree.restore.added", "worktree.restore", {{"worktree_id", a["worktree_id"]}});
  start();
  const fs::path path = a["path"].get<std::string>();
  // Confirms that the kill came after git had made the checkout. Without it, the restore below
  // would only repeat the ordinary case.
  ASSERT_TRUE(fs::exists(path / ".git"));
  const json again = ok("worktree.restore", {{"worktree_id", a["worktree_id"]}});
  EXPECT_EQ(read_file(path / "mine.txt"), "mine\n");
  EXPECT_EQ(again["state"], "ready");
  // The source, a and the restored b make 3. A second entry for a would mean that the interrupted
  // checkout had been added to and not taken over.
  EXPECT_EQ(sh(src, "git worktree list --porcelain | grep -c '^worktree '"), "3\n");
  stop();

  // Anything else at the path still is in the way.
  start();
  EXPECT_EQ(ok("worktree.delete", {{"worktree_id", a["worktree_id"]}})["state"], "removed");
  // Uses the very path that the interrupted restore used, but as a plain folder that git knows
  // nothing about, so it must be refused and its file left alone.
  fs::create_directories(path);
  write_file(path / "mine.txt", "someone else's\n");
  EXPECT_EQ(err("worktree.restore", {{"worktree_id", a["worktree_id"]}})["message"],
            path.string() + " is in the way. Move it, then restore again.");
  EXPECT_EQ(read_file(path / "mine.txt"), "someone else's\n");
}

// A creation cancelled after git made its checkout leaves nothing: not the
// checkout, not git's note of it, not its record, which no listing shows
// meanwhile. A write lock held elsewhere stops it at its hidden workspace.
TEST_F(WorktreeE2E, ACreationCancelledAfterItsCheckoutLeavesNothing) {
  fs::path src = committed("cancel");
  // The ignored file is never committed, so its arrival in the new checkout can only be the work
  // of the copy step. The test uses it as a sign of how far the creation has got.
  sh(src,
     "echo AGENTS.override.md > .gitignore && git add .gitignore && git commit -qm ignore && "
     "echo local > AGENTS.override.md");
  start();
  const std::string ws = open(src);
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open((data() / "tarn.db").c_str(), &h), SQLITE_OK);
  // The engine may be writing as the test takes the lock: wait for it.
  sqlite3_busy_timeout(h, 60'000);
  // BEGIN IMMEDIATE takes SQLite's write lock at once but still lets others read. The creation can
  // therefore look up its source and make the checkout, and is held only when it has to store its
  // new workspace.
  ASSERT_EQ(sqlite3_exec(h, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_TRUE(core_->send(
      tarn_test::request("c", "worktree.create", {{"workspace_id", ws}, {"start", "working_tree"}})));
  // The included file is the last thing copied before the workspace opens.
  auto copied = [&] {
    if (!fs::exists(data() / "worktrees")) return false;
    for (const auto& e : fs::directory_iterator(data() / "worktrees"))
      if (fs::exists(e.path() / "cancel/AGENTS.override.md")) return true;
    return false;
  };
  // Polls the disk because the creation cannot answer while the lock is held. Cancelling before
  // the file is there would test an earlier stage, where less has to be undone.
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!copied() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(copied());
  // The listing is answered although the creation is still waiting, and it leaves out the worktree
  // that is not ready yet.
  EXPECT_EQ(ok("worktree.list")["worktrees"], json::array());
  ASSERT_TRUE(core_->send(tarn_test::cancel("c")));
  // Reads past frames that belong to something else until the reply to "c" arrives. A frame
  // without a request_id yields an empty string and is skipped too.
  for (;;) {
    auto frame = core_->read(20s);
    ASSERT_TRUE(frame);
    if (frame->value("request_id", "") == "c") {
      EXPECT_EQ((*frame)["error"]["code"], "CANCELLED") << frame->dump();
      break;
    }
  }
  // The lock must go before the next request, or the core would go on waiting for the test itself.
  ASSERT_EQ(sqlite3_exec(h, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(h);
  // The next request under the worktree lock comes after the undo.
  ok("git.settings_update", {{"auto_cleanup", true}});
  EXPECT_TRUE(fs::is_empty(data() / "worktrees"));
  // The checkout had already been registered with git, so a count of 1 shows that this entry was
  // undone along with the folder.
  EXPECT_EQ(sh(src, "git worktree list --porcelain | grep -c '^worktree '"), "1\n");
  EXPECT_EQ(json::parse(read_file(data() / "worktrees.json"))["worktrees"], json::array());
  EXPECT_EQ(ok("worktree.list")["worktrees"], json::array());
}

// Checkouts an older version left in the engine's own root without a record
// go at open, in git too; nothing else there is touched: a folder without the
// marker, a marker that is a link, a folder that is a link, a registered
// worktree, a root the person chose.
TEST_F(WorktreeE2E, OpenSweepsOnlyMarkedCheckoutsNoRecordNames) {
  fs::path src = committed("sweep");
  start();
  const std::string ws = open(src);
  // A recorded worktree in the same root, with a marker like the planted ones, so only its record
  // sets it apart from an orphan.
  const json kept = create(ws)["worktree"];
  stop();
  const fs::path root = data() / "worktrees";
  // Makes what an unrecorded creation leaves behind: a detached checkout that git has registered,
  // with a marker beside it whose id is in no record.
  auto plant = [&](const fs::path& folder, const std::string& id) {
    sh(src, "git worktree add -q --detach " + quoted((folder / "sweep").string()));
    write_file(folder / ".vireo-worktree.json",
               "{\n  \"vireo_worktree\": \"" + id + "\",\n  \"source\": \"" + src.string() + "\"\n}");
  };
  plant(root / "0rph", "wt_orphan");
  fs::create_directories(root / "mark");
  // The marker's source is not one of the test's repositories and the folder has no checkout. It
  // must still go, so the sweep cannot depend on git finding anything to remove.
  write_file(root / "mark/.vireo-worktree.json", "{\"vireo_worktree\": \"wt_gone\", \"source\": \"/x\"}");
  fs::create_directories(root / "bare");
  write_file(root / "bare/keep.txt", "mine\n");
  plant(tmp_ / "elsewhere", "wt_elsewhere");
  // The link leads to a marked checkout that no record names. Following it would delete a folder
  // outside the root.
  fs::create_directory_symlink(tmp_ / "elsewhere", root / "link");
  fs::create_directories(root / "lmrk");
  write_file(root / "lmrk/keep.txt", "mine\n");
  // Here the folder is real and only the marker is a link, to a valid marker elsewhere. It must
  // not count as one, or keep.txt would be lost.
  fs::create_symlink(tmp_ / "elsewhere/.vireo-worktree.json", root / "lmrk/.vireo-worktree.json");
  plant(tmp_ / "chosen/0rph", "wt_chosen");
  // The source, the kept worktree and the three planted checkouts make 5.
  ASSERT_EQ(sh(src, "git worktree list --porcelain | grep -c '^worktree '"), "5\n");
  // Written while the core is stopped, so the next open already finds the chosen folder as its
  // worktree root. The sweep must still keep to the folder in the data directory.
  write_file(data() / "git-settings.json", "{\"worktree_root\": \"" + (tmp_ / "chosen").string() + "\"}");

  start();
  EXPECT_FALSE(fs::exists(root / "0rph"));
  EXPECT_FALSE(fs::exists(root / "mark"));
  EXPECT_EQ(read_file(root / "bare/keep.txt"), "mine\n");
  EXPECT_EQ(read_file(root / "lmrk/keep.txt"), "mine\n");
  EXPECT_TRUE(fs::is_symlink(root / "link"));
  EXPECT_TRUE(fs::exists(tmp_ / "elsewhere/sweep/a.txt"));
  EXPECT_TRUE(fs::exists(tmp_ / "chosen/0rph/sweep/a.txt"));
  EXPECT_TRUE(fs::exists(fs::path(kept["path"].get<std::string>()) / "a.txt"));
  // Only 0rph has left git's list; the checkouts under elsewhere and chosen are still registered.
  EXPECT_EQ(sh(src, "git worktree list --porcelain | grep -c '^worktree '"), "4\n");
  const json listed = ok("worktree.list")["worktrees"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["state"], "ready");
  stop();

  // A registry that does not read names nothing, so nothing is taken for unnamed.
  write_file(data() / "worktrees.json", "{\"worktrees\": [");
  start();
  EXPECT_TRUE(fs::exists(fs::path(kept["path"].get<std::string>()) / "a.txt"));
}

// ---------------------------------------------------------------- a chat running in a worktree

namespace busy {

using namespace tarn_test::agent_e2e;
using tarn_test::Reply;
using tarn_test::Step;

// TEST_F names the suite after the fixture class, so these tests need one of their own. The
// scripted provider, the core and the temporary directory come from AgentE2e.
class WorktreeChatE2E : public AgentE2e {
 protected:
  WorktreeChatE2E() : AgentE2e("tarn-e2e-wt-chat") {}
};

TEST_F(WorktreeChatE2E, DeletingWhileAChatRunsIsBusyUntilItStops) {
  auto& p = provider_.server;
  p.on("/models/" + std::string(MODEL) + "/endpoints", endpoints({endpoint({"tools"}, 200000)}));
  // The reply sends one word and then stalls, so the run stays alive until it is cancelled and the
  // test does not depend on timing.
  Reply stalled = Reply::sse({say("thinking")});
  stalled.body.push_back(Step::stall());
  p.on("/chat/completions", stalled);
  core_->ok("sandbox.configure", {{"local_runtime", "macos"}});
  const fs::path repo = tmp_ / "repo";
  fs::create_directories(repo);
  write_file(repo / "main.py", "print('hi')\n");
  // The identity is passed on the command line, so the commit works without a git configuration
  // that sets a name and an address.
  ASSERT_EQ(std::system(("cd " + quoted(repo.string()) +
                         " && git init -q && git add -A && git -c user.name=T -c user.email=t@example.com "
                         "commit -q -m init")
                            .c_str()),
            0);
  const std::string ws = core_->ok("workspace.open", {{"root_path", repo.string()}})["workspace_id"];
  const json wt = core_->ok("worktree.create", {{"workspace_id", ws}, {"start", "working_tree"}})["worktree"];
  const std::string chat_ws = wt["workspace"]["workspace_id"];
  const json run = core_->ok(
      "agent.start", {{"workspace_id", chat_ws}, {"user_request", "look"}, {"client_command_id", "c1"}});
  // Once the request has reached the provider, the run is surely under way. A delete sent earlier
  // might find the worktree still idle and succeed.
  tarn_test::wait_until([&] { return p.count("/chat/completions") != 0; });
  ASSERT_EQ(p.count("/chat/completions"), 1u);
  const json refused = core_->call("worktree.delete", {{"worktree_id", wt["worktree_id"]}});
  EXPECT_EQ(refused["error"]["code"], "BUSY") << refused.dump();
  EXPECT_EQ(refused["error"]["retry_class"], "USER_ACTION");
  EXPECT_EQ(refused["error"]["message"], "A chat is running in this worktree. Stop it first.");
  // The refusal must come before the removal starts: the running chat still needs its files.
  EXPECT_TRUE(fs::exists(fs::path(wt["path"].get<std::string>()) / "main.py"));
  core_->ok("task.cancel", {{"task_id", run["task_id"]}});
  // Waits for the run to reach its final state. A delete sent straight after the cancel request
  // could still find the chat running and be refused.
  EXPECT_EQ(core_->settled_run(run["task_id"])["state"], "CANCELLED");
  EXPECT_EQ(core_->ok("worktree.delete", {{"worktree_id", wt["worktree_id"]}})["state"], "removed");
}

// A live run writes the project's environment file. While the run still
// goes on, its change is recorded only in its checkpoint: a worktree made
// with that environment runs nothing of it, and says why.
TEST_F(WorktreeChatE2E, ASetupScriptALiveRunWroteDoesNotRun) {
  auto& p = provider_.server;
  p.on("/models/" + std::string(MODEL) + "/endpoints", endpoints({endpoint({"tools"}, 200000)}));
  const std::string file = ".vireo/environments/environment.toml";
  const fs::path mark = tmp_ / "setup-ran";
  const std::string environment = "[setup]\nscript = 'touch " + mark.string() + "'\n";
  Reply stalled = Reply::sse({say("thinking")});
  stalled.body.push_back(Step::stall());
  // The replies are used in order: the first makes the run write the environment file, the second
  // stalls and so keeps the run alive after the write.
  p.on("/chat/completions",
       std::vector<Reply>{answer({call("w1", "write_file", {{"path", file}, {"content", environment}}, 0),
                                  finish("tool_calls", 10, 1, 0)}),
                          stalled});
  core_->ok("sandbox.configure", {{"local_runtime", "macos"}});
  const fs::path repo = tmp_ / "repo";
  fs::create_directories(repo);
  write_file(repo / "main.py", "print('hi')\n");
  ASSERT_EQ(std::system(("cd " + quoted(repo.string()) +
                         " && git init -q && git add -A && git -c user.name=T -c user.email=t@example.com "
                         "commit -q -m init")
                            .c_str()),
            0);
  const std::string ws = core_->ok("workspace.open", {{"root_path", repo.string()}})["workspace_id"];
  const json run = core_->ok("agent.start", {{"workspace_id", ws},
                                             {"user_request", "set it up"},
                                             {"client_command_id", "c1"},
                                             {"auto_apply", true}});
  // The second request goes out only after the tool call of the first reply has been carried out,
  // so a count of 2 means that the write is done while the run goes on.
  tarn_test::wait_until([&] { return p.count("/chat/completions") >= 2; });
  ASSERT_EQ(p.count("/chat/completions"), 2u);
  // The file is already in the project itself, so a creation that looked only at the disk would
  // take the script for the person's own.
  ASSERT_EQ(read_file(repo / file), environment);
  const json made =
      core_->ok("worktree.create", {{"workspace_id", ws}, {"start", "working_tree"}, {"environment", file}});
  EXPECT_EQ(
      made["steps"].back(),
      json({{"step", "setup"},
            {"status", "failed"},
            {"detail", "The environment file " + file +
                           " was changed by an agent run; review it and choose the environment again before "
                           "its setup script runs."}}));
  // The step's status alone would not prove it: the missing mark shows that the script was not run
  // before it was reported as failed.
  EXPECT_FALSE(fs::exists(mark));
  core_->ok("task.cancel", {{"task_id", run["task_id"]}});
  EXPECT_EQ(core_->settled_run(run["task_id"])["state"], "CANCELLED");
}

}  // namespace busy

}  // namespace
}  // namespace worktrees_test
