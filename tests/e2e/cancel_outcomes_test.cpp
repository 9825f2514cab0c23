// A request's answer says what its work did: one answered CANCELLED has kept
// nothing, and one answered OK has kept all it changed, also after a restart.
// The cancels land while the write waits for another writer's lock (a second
// connection holding BEGIN IMMEDIATE, as a busy writer would), and at moments
// around the commit with nothing else in the way. The same holds for writes
// that are files, git refs and backups rather than rows.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/core_fixture.hpp"
#include "tests/support/frame_client.hpp"
#include "tests/support/game_worker.hpp"
#include "tests/support/git/shell.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/thread_waits.hpp"
#include "tests/support/wait.hpp"

namespace cancel_outcomes_test {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// What the cancelled request left, read before the request after it.
struct Seen {
  // Both flags can be false at once, and that is the case the two exist for: a write cut halfway
  // is neither kept nor as before. A skill that is listed but has no SKILL.md gives false and
  // false, which fails the check for CANCELLED and the one for OK alike.
  bool kept;       // all it changes is there
  bool as_before;  // nothing it changes is
  // Read only for the failure message, so it says what was found rather than what was expected.
  std::string what;
};

// One way of changing something: the change that is cancelled, the change
// sent after it, and whether each is in force. A change whose trace the one
// after it would cover is read in between (`first_state`, with `after_in_force`
// for the second); the others are read after both (`in_force`). After the
// restart each round's outcome is read again (`holds`), or, where each round
// overwrites the last, the whole state is (`state`).
struct Change {
  // Also the key of `answers_` and of the states compared across the restart, so two entries with
  // the same method would overwrite each other there.
  std::string method;
  // The argument here and in the members below is the round number. It runs on over the whole
  // test, so a name built from it is not used by another round.
  std::function<json(int)> cancelled;
  std::function<json(int)> after;
  // First is the cancelled change, second the one after it. `round` calls this only when
  // `first_state` is null, so an entry needs one or the other, and one with `first_state` needs
  // `after_in_force` too.
  std::function<std::pair<bool, bool>(int)> in_force;
  // Runs last in a round, once everything has been read. It takes back a value that would
  // otherwise still be there in the next round and look like that round's cancelled change.
  std::function<void()> reset = [] {};
  // Runs before the other writer's lock is taken, so it may itself send requests that write to the
  // database.
  std::function<void(int)> prepare = [](int) {};
  std::function<Seen(int)> first_state = nullptr;
  std::function<bool(int)> after_in_force = nullptr;
  // The flag is whether the round's first change was found to be kept. An entry with neither this
  // nor `state` would not be looked at after the restart.
  std::function<bool(int, bool)> holds = nullptr;
  std::function<json()> state = nullptr;
  // True adds two rounds under the lock before the timed ones. The entries that set it false have
  // only the timed rounds.
  bool behind_lock = true;
  // A write whose file is already in place may see its record through
  // behind the lock: the lock is let go if no answer came by then.
  std::optional<std::chrono::milliseconds> lock_held_at_most = std::nullopt;
  // Microseconds from sending the request to sending its cancel, one round for each. Left empty,
  // the test uses 0 to 3000 in steps of 250, which is 13 rounds.
  std::vector<int> delays_us = {};
};

// Cancels from at once to past the end of a write of files: dense where the
// write is, thinner up to 40 ms.
const std::vector<int> FILE_DELAYS_US = {0,    250,  500,   1000,  1500,  2000,  3000, 4500,
                                         6000, 9000, 13000, 18000, 25000, 32000, 40000};

// A file that can't be opened reads as a marker rather than as empty text, so "not there" and
// "there but empty" differ when a state before is compared with one after.
std::string text_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return "<missing>";
  return {std::istreambuf_iterator<char>(in), {}};
}

// Holds the table of changes and runs its rounds against one core. What a round needs later (the
// state before it, its document, its outcome) is kept in members, because the table's lambdas are
// built once and reach round data only through `this` and the round number.
class CancelOutcomes : public tarn_test::CoreFixture {
 protected:
  CancelOutcomes() : CoreFixture("tarn-e2e-cancel-outcomes") {}

  void SetUp() override {
    fs::create_directories(tmp_ / "ws");
    // The commit below needs an identity, and the checkout rounds go back to a branch called main,
    // so both are set here instead of being left to the machine's git configuration. This has to
    // be written before the first git command runs.
    tarn_test::write_file(
        tmp_ / "home/.gitconfig",
        "[user]\n\tname = Test Person\n\temail = test@example.com\n[init]\n\tdefaultBranch = "
        "main\n[commit]\n\tgpgsign = false\n");
    fs::create_directories(tmp_ / "repo");
    // `side` is made at the same commit as main, so switching between the two moves HEAD and
    // leaves the files alike.
    git("git init -q && printf 'a\\n' > a.txt && git add -A && git commit -q -m init && git branch side");
    start();
    // Both ids are used again after the restart without opening the workspaces anew, so they have
    // to mean the same to the second core.
    ws_ = ok("workspace.open", {{"root_path", (tmp_ / "ws").string()}})["workspace_id"];
    repo_ws_ = ok("workspace.open", {{"root_path", (tmp_ / "repo").string()}})["workspace_id"];
  }
  // The core's own output is printed only for a failed test. The pointer is checked because a test
  // may end without a running core.
  void TearDown() override {
    if (HasFailure() && core_)
      std::fprintf(stderr, "core's standard error:\n%s\n", core_->stderr_text().c_str());
  }

  // The fixture's core with a HOME and git configuration of the test's own.
  void start() {
    // Called twice, in `SetUp` and for the restart. Both times it names the same data directory,
    // which is what lets the second core show what the first one stored.
    tarn_test::FrameClient::Options options;
    options.args = {"--data-dir", (tmp_ / "data").string()};
    // GIT_DIR names a directory the test doesn't create. Git that took it from the environment
    // would look there and not in the workspace, so the git rounds pass only if the core's git
    // commands work on the workspace's repository regardless.
    options.env = {{"HOME", (tmp_ / "home").string()},
                   {"GIT_CONFIG_NOSYSTEM", "1"},
                   {"GIT_DIR", (tmp_ / "nowhere").string()}};
    core_ = std::make_unique<tarn_test::FrameClient>(tarn_test::core_binary(), std::move(options));
    core_->handshake();
  }

  // A failing command is recorded but doesn't stop the caller. The newlines at the end are cut so
  // that the output can be compared with a bare branch name.
  std::string git(const std::string& cmd) {
    auto [out, rc] = tarn_test::run_with_home(tmp_ / "home", tmp_ / "repo", cmd);
    EXPECT_EQ(rc, 0) << cmd << "\n" << out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // symbolic-ref fails when HEAD is detached, so a checkout that left no branch checked out shows
  // up as a failure in `git`.
  std::string head() { return git("git symbolic-ref --short HEAD"); }
  // Goes round `git` because a non-zero exit is an ordinary answer here: the branch doesn't exist.
  // The full refs/heads/ name keeps a tag of the same name from counting.
  bool branch(const std::string& name) {
    return tarn_test::run_with_home(tmp_ / "home", tmp_ / "repo",
                                    "git rev-parse --verify -q refs/heads/" + name + " >/dev/null")
               .second == 0;
  }

  // The entries outlive this call, so the local helper lambdas are captured by value; a reference
  // to one would dangle on return. Those that capture `this` need the fixture alive. The order
  // matters for git: the checkout rounds begin on the branch the last git.create_branch round
  // left.
  std::vector<Change> changes() {
    std::vector<Change> out;
    out.push_back({.method = "permissions.configure",
                   .cancelled =
                       [](int) {
                         return json{{"approval_policy", "never"}};
                       },
                   .after =
                       [this](int) {
                         // Flips the value last read, so that each round asks for a different one
                         // and the result can be told from the round before.
                         return json{{"network", !network_}};
                       },
                   .in_force =
                       [this](int) {
                         const json config = ok("permissions.get", json::object())["config"];
                         // Compares with the old value before `network_` takes the new one, so
                         // this may run only once a round. With `network_` false the request sends
                         // true; reading true gives flipped, and `network_` becomes true for the
                         // next round. A second call would see no flip.
                         const bool flipped = config["network"] != network_;
                         network_ = config["network"];
                         return std::pair{config["approval_policy"] == "never", flipped};
                       },
                   .reset =
                       [this] {
                         // Without this, "never" from a round answered OK would still be in force
                         // in the next, and a cancel there would look as if it had kept its
                         // change.
                         ok("permissions.configure", {{"approval_policy", "on_request"}});
                       },
                   .state = [this] { return ok("permissions.get", json::object())["config"]; }});
    auto server = [](std::string name) {
      return json{{"name", std::move(name)}, {"transport", "stdio"}, {"command", "/bin/true"}};
    };
    auto servers = [this] {
      std::set<std::string> names;
      const json listed = ok("mcp_hosts.list", json::object())["servers"];
      for (const json& s : listed) names.insert(s["name"]);
      return names;
    };
    // Each round adds names of its own, such as a16 and b16, so both traces can be read after both
    // requests, and again after the restart.
    out.push_back({.method = "mcp_hosts.save",
                   .cancelled = [server](int i) { return server("a" + std::to_string(i)); },
                   .after = [server](int i) { return server("b" + std::to_string(i)); },
                   .in_force =
                       [servers](int i) {
                         const auto names = servers();
                         return std::pair{names.contains("a" + std::to_string(i)),
                                          names.contains("b" + std::to_string(i))};
                       },
                   .holds =
                       [servers](int i, bool kept) {
                         const auto names = servers();
                         return names.contains("a" + std::to_string(i)) == kept &&
                                names.contains("b" + std::to_string(i));
                       }});
    // The two patches set different keys, theme and models, so the second doesn't cover the first
    // and one read tells both.
    out.push_back(
        {.method = "preferences.update",
         .cancelled =
             [](int i) {
               return json{{"client_command_id", "pa" + std::to_string(i)}, {"patch", {{"theme", "dark"}}}};
             },
         .after =
             [](int i) {
               return json{{"client_command_id", "pb" + std::to_string(i)},
                           {"patch", {{"models", "own_key"}}}};
             },
         .in_force =
             [this](int) {
               const json p = ok("preferences.get", json::object())["preferences"];
               return std::pair{p["theme"] == "dark", p["models"] == "own_key"};
             },
         .reset =
             [this] {
               // Both keys go back to values that neither request sends. The ids come from a
               // counter of their own, so they differ from each other and from the rounds' pa and
               // pb ids.
               ok("preferences.update", {{"client_command_id", "reset" + std::to_string(++resets_)},
                                         {"patch", {{"theme", "system"}, {"models", "plan"}}}});
             },
         .state = [this] { return ok("preferences.get", json::object()); }});
    auto game = [this](std::string name) {
      // The command id is made from the name, so the cancelled creation and the one after it
      // differ in both.
      return tarn_test::game_params({{"workspace_id", ws_}, {"name", name}, {"command_id", "cmd-" + name}},
                                    {{"template", "arena"}});
    };
    auto games = [this] {
      std::set<std::string> names;
      const json listed = ok("game.list", tarn_test::game_params({}))["value"];
      for (const json& p : listed["projects"]) names.insert(p["name"]);
      return names;
    };
    out.push_back({.method = "game.create",
                   .cancelled = [game](int i) { return game("A" + std::to_string(i)); },
                   .after = [game](int i) { return game("B" + std::to_string(i)); },
                   .in_force =
                       [games](int i) {
                         const auto names = games();
                         return std::pair{names.contains("A" + std::to_string(i)),
                                          names.contains("B" + std::to_string(i))};
                       },
                   .holds =
                       [games](int i, bool kept) {
                         const auto names = games();
                         return names.contains("A" + std::to_string(i)) == kept &&
                                names.contains("B" + std::to_string(i));
                       }});

    // A document of its own each round, edited to new text: the save is
    // cancelled, then the same save is sent again.
    out.push_back({.method = "document.save",
                   .cancelled = [this](int i) { return docs_[i].save; },
                   .after = [this](int i) { return docs_[i].save; },
                   .in_force = nullptr,
                   .prepare =
                       [this](int i) {
                         // Request, file and expected texts are built together here and stored
                         // under the round number, so `cancelled`, `after` and the checks of this
                         // entry need `prepare` to have run for the same `i`.
                         const std::string name = "doc" + std::to_string(i) + ".txt";
                         // Most 8 KB, some 512 KB: a longer write is more often cut.
                         const std::size_t lines = i % 4 == 3 ? 32768 : 512;
                         // `save` stays null until the document has been opened and edited, as it
                         // needs the id and revision those calls answer with.
                         Doc d{.path = name, .old_text = "", .new_text = "", .save = nullptr};
                         for (std::size_t k = 0; k < lines; ++k) {
                           // Each line is 16 bytes: 9 of words, 6 digits and a newline. So 512
                           // lines make 8192 bytes and 32768 make 524288, and the digits stay six
                           // up to 132767. Old and new text are equally long, which is why the
                           // checks compare content and not size.
                           d.old_text += "old line " + std::to_string(100000 + k) + "\n";
                           d.new_text += "new line " + std::to_string(100000 + k) + "\n";
                         }
                         // Written before the document is opened, so that the core starts from the
                         // old text and the disk holds what `as_before` looks for.
                         tarn_test::write_file(tmp_ / "ws" / name, d.old_text);
                         const json opened = ok("document.open", {{"workspace_id", ws_}, {"path", name}});
                         // One edit replaces the whole text. The byte count serves as the end in
                         // UTF-16 units because the text is plain ASCII, where the two are the
                         // same.
                         const json edited = ok("document.edit",
                                                {{"document_id", opened["document_id"]},
                                                 {"base_revision", opened["revision"]},
                                                 {"client_edit_id", "e" + std::to_string(i)},
                                                 {"edits", json::array({json{{"start_utf16", 0},
                                                                             {"end_utf16", d.old_text.size()},
                                                                             {"text", d.new_text}}})}});
                         d.save = {{"document_id", opened["document_id"]}, {"revision", edited["revision"]}};
                         docs_[i] = std::move(d);
                       },
                   .first_state =
                       [this](int i) {
                         // Compared whole with both texts, so a file cut short or mixed matches
                         // neither. The size is for the message; a missing file shows as 9 bytes,
                         // the length of the marker `text_of` returns.
                         const std::string now = text_of(tmp_ / "ws" / docs_[i].path);
                         return Seen{now == docs_[i].new_text, now == docs_[i].old_text,
                                     "the file " + std::to_string(now.size()) + " bytes"};
                       },
                   .after_in_force =
                       [this](int i) { return text_of(tmp_ / "ws" / docs_[i].path) == docs_[i].new_text; },
                   .holds =
                       [this](int i, bool) {
                         // The kept flag is ignored: the second save sends the same text, so the
                         // new text must be there whichever way the first was answered. Reopening
                         // also shows that the restarted core sees no unsaved edit and no
                         // difference from the disk.
                         const json d = ok("document.open", {{"workspace_id", ws_}, {"path", docs_[i].path}});
                         return d["content"] == docs_[i].new_text && d["dirty"] == false &&
                                d["disk_changed"] == false;
                       },
                   .behind_lock = true,
                   .lock_held_at_most = 5s,
                   .delays_us = FILE_DELAYS_US});

    // AGENTS.md: each save replaces the last one's text.
    auto instructions = [](char side, int i) {
      // The letter and round number come first, so ten characters tell whose text it is: round 78
      // gives "a78 aaaaaa". The space after the number keeps round 7 from matching round 78.
      return std::string(1, side) + std::to_string(i) + " " + std::string(4000, side) + "\n";
    };
    auto agents = [this] { return text_of(tmp_ / "data" / "AGENTS.md"); };
    out.push_back(
        {.method = "personal.instructions_save",
         .cancelled =
             [instructions](int i) {
               return json{{"text", instructions('a', i)}};
             },
         .after =
             [instructions](int i) {
               return json{{"text", instructions('b', i)}};
             },
         .in_force = nullptr,
         .prepare = [this, agents](int) { before_ = agents(); },
         .first_state =
             [this, agents, instructions](int i) {
               // `before_` is the whole text from just before the request. If there was no file
               // then, it holds the missing-file marker, and a cancelled save must leave no file
               // either.
               const std::string now = agents();
               return Seen{now.starts_with(instructions('a', i).substr(0, 10)), now == before_,
                           "AGENTS.md begins " + now.substr(0, 12)};
             },
         .after_in_force = [agents, instructions](
                               int i) { return agents().starts_with(instructions('b', i).substr(0, 10)); },
         .state =
             [this, agents] {
               // The file and what the core shows are kept side by side, so a restart that changed
               // either one is noticed.
               return json{{"file", agents()},
                           {"shown", ok("personal.get", json::object())["global_instructions"]}};
             },
         .behind_lock = false,
         .delays_us = FILE_DELAYS_US});

    out.push_back({.method = "git.settings_update",
                   .cancelled =
                       [](int i) {
                         // A new number each round, for instance 193 in round 93, so a value kept
                         // from an earlier round isn't taken for this one's.
                         return json{{"keep_count", 100 + i}};
                       },
                   .after =
                       [](int i) {
                         return json{{"branch_prefix", "b" + std::to_string(i) + "/"}};
                       },
                   .in_force = nullptr,
                   .prepare = [this](int) { before_ = ok("git.settings", json::object()).dump(); },
                   .first_state =
                       [this](int i) {
                         const json now = ok("git.settings", json::object());
                         // The whole settings are compared as text, so a cancelled update that
                         // touched some other setting also fails. The text can be compared because
                         // this JSON type keeps its keys sorted.
                         return Seen{now["keep_count"] == 100 + i, now.dump() == before_, now.dump()};
                       },
                   .after_in_force =
                       [this](int i) {
                         return ok("git.settings", json::object())["branch_prefix"] ==
                                "b" + std::to_string(i) + "/";
                       },
                   .state = [this] { return ok("git.settings", json::object()); },
                   .behind_lock = false,
                   .delays_us = FILE_DELAYS_US});

    auto skills = [this] {
      std::set<std::string> names;
      const json listed = ok("skill.user_list", json::object())["skills"];
      for (const json& s : listed) names.insert(s["name"]);
      return names;
    };
    auto skill = [](const std::string& name) {
      return json{{"name", name}, {"description", "Does " + name}, {"body", "Steps for " + name}};
    };
    auto skill_file = [this](const std::string& name) {
      return tmp_ / "data" / "skills" / name / "SKILL.md";
    };
    out.push_back({.method = "skill.user_save",
                   .cancelled = [skill](int i) { return skill("a" + std::to_string(i)); },
                   .after = [skill](int i) { return skill("b" + std::to_string(i)); },
                   .in_force = nullptr,
                   .first_state =
                       [skills, skill_file](int i) {
                         const std::string name = "a" + std::to_string(i);
                         // The list and the file must agree. One without the other counts neither
                         // as kept nor as before.
                         const bool listed = skills().contains(name), file = fs::exists(skill_file(name));
                         return Seen{listed && file, !listed && !file,
                                     std::string("listed ") + (listed ? "yes" : "no") + ", SKILL.md " +
                                         (file ? "there" : "not there")};
                       },
                   .after_in_force =
                       [skills, skill_file](int i) {
                         const std::string name = "b" + std::to_string(i);
                         return skills().contains(name) && fs::exists(skill_file(name));
                       },
                   .holds =
                       [skills](int i, bool kept) {
                         // After the restart only the core's list is asked; the file was looked at
                         // during the round.
                         const auto names = skills();
                         return names.contains("a" + std::to_string(i)) == kept &&
                                names.contains("b" + std::to_string(i));
                       },
                   .behind_lock = false,
                   .delays_us = FILE_DELAYS_US});

    // A branch made and checked out; the one after it is made from there.
    out.push_back({.method = "git.create_branch",
                   .cancelled =
                       [this](int i) {
                         return json{{"workspace_id", repo_ws_}, {"name", "a" + std::to_string(i)}};
                       },
                   .after =
                       [this](int i) {
                         return json{{"workspace_id", repo_ws_}, {"name", "b" + std::to_string(i)}};
                       },
                   .in_force = nullptr,
                   .prepare = [this](int) { before_ = head(); },
                   .first_state =
                       [this](int i) {
                         const std::string name = "a" + std::to_string(i), now = head();
                         const bool made = branch(name);
                         // Making the branch and checking it out count as one change. A branch
                         // made while HEAD stayed where it was gives false for both.
                         return Seen{made && now == name, !made && now == before_,
                                     "HEAD " + now + (made ? ", branch made" : ", no branch")};
                       },
                   .after_in_force = [this](int i) { return head() == "b" + std::to_string(i); },
                   .holds =
                       [this](int i, bool kept) {
                         // HEAD is left out, as later rounds have moved it by now; the branches
                         // themselves stay.
                         return branch("a" + std::to_string(i)) == kept && branch("b" + std::to_string(i));
                       },
                   .behind_lock = false,
                   .delays_us = FILE_DELAYS_US});

    out.push_back({.method = "git.checkout",
                   .cancelled =
                       [this](int) {
                         return json{{"workspace_id", repo_ws_}, {"branch", "side"}};
                       },
                   .after =
                       [this](int) {
                         return json{{"workspace_id", repo_ws_}, {"branch", "main"}};
                       },
                   .in_force = nullptr,
                   .prepare = [this](int) { before_ = head(); },
                   .first_state =
                       [this](int) {
                         const std::string now = head();
                         // `before_` is the last created branch in the first of these rounds and
                         // main in the later ones, as each round ends with a checkout of main. It
                         // isn't "side", so kept and as before can't both hold.
                         return Seen{now == "side", now == before_, "HEAD " + now};
                       },
                   .after_in_force = [this](int) { return head() == "main"; },
                   .state = [this] { return json(head()); },
                   .behind_lock = false,
                   .delays_us = FILE_DELAYS_US});

    // A finished backup is known by its manifest, written last.
    auto backup = [this](char side, int i) { return tmp_ / "backups" / (side + std::to_string(i)); };
    // Each backup goes to a directory of its own, so an earlier one can't be taken for it. A
    // directory with files but no manifest counts as no backup.
    out.push_back({.method = "storage.backup",
                   .cancelled =
                       [backup](int i) {
                         return json{{"dest_dir", backup('a', i).string()}};
                       },
                   .after =
                       [backup](int i) {
                         return json{{"dest_dir", backup('b', i).string()}};
                       },
                   .in_force = nullptr,
                   .first_state =
                       [backup](int i) {
                         const bool made = fs::exists(backup('a', i) / "backup.json");
                         return Seen{made, !made, made ? "a backup made" : "no backup"};
                       },
                   .after_in_force = [backup](int i) { return fs::exists(backup('b', i) / "backup.json"); },
                   .holds =
                       [backup](int i, bool kept) {
                         return fs::exists(backup('a', i) / "backup.json") == kept &&
                                fs::exists(backup('b', i) / "backup.json");
                       },
                   .behind_lock = false,
                   .delays_us = FILE_DELAYS_US});
    return out;
  }

  // The answer to request `id`, read past any event frames.
  json answer_to(const std::string& id, std::chrono::milliseconds limit = 30s) {
    // One deadline for the whole wait: a steady run of event frames uses it up rather than
    // starting it afresh.
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      auto r = left > 0ms ? core_->read(left) : std::nullopt;
      // Running out of time is answered with a marker instead of a failure, since `round` may let
      // the lock go and ask again. The marker has no "ok", so it passes for neither OK nor
      // CANCELLED.
      if (!r) return json{{"missing", id}};
      // A frame that doesn't match is dropped. That works because a round waits for one answer
      // before it sends its next request.
      if (r->contains("request_id") && (*r)["request_id"] == id) return *r;
    }
  }

  // Whatever the core still had to do for the requests answered, it has done.
  void settle() {
    // An answer may come while work for it is still going on, and reading files or refs then could
    // catch them midway. A failure here returns only from this method, so callers must check
    // `HasFatalFailure` themselves.
    ASSERT_TRUE(
        tarn_test::wait_until([&] { return tarn_test::idle(core_->pid()); }, tarn_test::EVENT_LIMIT, 1ms))
        << "the core settling";
  }

  // One round: the cancelled change, then the one after it, then both rules.
  // `between` runs after the first request is sent and before its cancel.
  void round(const Change& c, int i, const std::function<void()>& between,
             const std::function<void()>& after_cancel) {
    const std::string first = "c" + std::to_string(++n_);
    ASSERT_TRUE(core_->send(tarn_test::request(first, c.method, c.cancelled(i))));
    // A failed ASSERT inside this callback leaves only the callback. The round goes on to the
    // cancel and to `after_cancel`, so the other writer's lock is still let go.
    between();
    ASSERT_TRUE(core_->send(tarn_test::cancel(first)));
    // The lock is still held during this wait. Letting it go earlier would give the write a chance
    // to commit and the cancel nothing to interrupt.
    json a = answer_to(first, c.lock_held_at_most.value_or(30s));
    after_cancel();
    // Only an entry with a bound on the lock gets a second wait. For document.save that is 5 s
    // with the lock held, then up to 30 s without it.
    if (a.contains("missing") && c.lock_held_at_most) a = answer_to(first);
    const bool first_cancelled = a["ok"] == false && a["error"]["code"] == "CANCELLED";
    ASSERT_TRUE(a["ok"] == true || first_cancelled) << c.method << " " << a;
    std::optional<Seen> seen;
    if (c.first_state) {
      // The state is read before the second request goes out, since that request would overwrite
      // this trace or, for settings, change the whole that is compared.
      settle();
      if (HasFatalFailure()) return;
      seen = c.first_state(i);
    }
    const json b = call(c.method, c.after(i));
    settle();
    if (HasFatalFailure()) return;
    bool first_kept = false;
    // Here the first change was judged on its own. `as_before` and `kept` are asked for
    // separately, so a half-done write fails under either answer.
    if (seen) {
      first_kept = seen->kept;
      if (first_cancelled) {
        EXPECT_TRUE(seen->as_before) << c.method << " round " << i << ": answered CANCELLED, yet "
                                     << seen->what;
      } else {
        EXPECT_TRUE(seen->kept) << c.method << " round " << i << ": answered OK, yet " << seen->what;
      }
      // A failed request after it goes on to the next round, so that one
      // run shows every way a table's rows fail.
      EXPECT_EQ(b["ok"], true) << c.method << " round " << i << " after "
                               << (first_cancelled ? "CANCELLED" : "OK") << ": " << b;
      if (b["ok"] == true) {
        EXPECT_TRUE(c.after_in_force(i)) << c.method << " round " << i << ": the change answered OK was lost";
      }
      ++answers_[c.method][first_cancelled ? "CANCELLED" : "OK"];
    } else {
      // Both changes are read at once, after both requests. One flag is enough for the first: it
      // must be there exactly when the answer wasn't CANCELLED.
      const auto [kept, after_kept] = c.in_force(i);
      first_kept = kept;
      EXPECT_EQ(first_kept, !first_cancelled) << c.method << " round " << i << ": " << a;
      ASSERT_EQ(b["ok"], true) << c.method << " " << b;
      EXPECT_TRUE(after_kept) << c.method << " round " << i << ": the change answered OK was lost";
      if (first_cancelled) ++cancelled_;
    }
    // Keeps a pointer into the test's vector of changes, so that vector must not grow or go away
    // before the checks after the restart. What is stored is the state found, not the answer
    // given.
    rounds_.push_back({&c, i, first_kept});
    c.reset();
  }

  struct Round {
    const Change* change;
    int i;
    bool kept;
  };
  struct Doc {
    std::string path, old_text, new_text;
    json save;
  };

  std::string ws_, repo_ws_;
  bool network_ = false;
  int resets_ = 0;
  // Counts rounds of the entries read through `in_force`, timed ones included. Four such entries
  // with two rounds each behind the lock make the 8 the test asks for at least; document.save is
  // counted in `answers_` instead.
  int cancelled_ = 0;
  // Shared by several entries, which works because rounds run one at a time and `prepare` sets it
  // anew in each of the entries that read it.
  std::string before_;
  std::map<int, Doc> docs_;
  std::vector<Round> rounds_;
  std::map<std::string, std::map<std::string, int>> answers_;
};

TEST_F(CancelOutcomes, ACancelledWriteKeepsNothingAndAnAnsweredOneKeepsAll) {
  // Not set back between changes. With 15 rounds for each of the four row entries, document.save
  // begins at round 61, and its first 512 KB document is round 63.
  int i = 0;
  const std::vector<Change> all = changes();
  for (const Change& c : all) {
    SCOPED_TRACE(c.method);
    // Behind another writer's lock: the cancel lands while the write waits in
    // SQLite for it, then the lock is let go.
    for (int k = 0; c.behind_lock && k < 2; ++k) {
      // Must come before the lock: for document.save it opens and edits through the core, and a
      // write there would wait for a lock that this same thread has yet to let go.
      c.prepare(++i);
      sqlite3* h = nullptr;
      ASSERT_EQ(sqlite3_open((tmp_ / "data" / "tarn.db").c_str(), &h), SQLITE_OK);
      // The core may still be writing when the lock is asked for. The timeout makes the next
      // statement wait its turn rather than fail as busy at once.
      sqlite3_busy_timeout(h, 60'000);
      // IMMEDIATE takes the write lock now; a plain BEGIN would take none until its first
      // statement needed one, and the core's write would go straight through.
      ASSERT_EQ(sqlite3_exec(h, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
      round(
          c, i,
          [&] {
            // Waits until the core is seen waiting for a lock, so the cancel meets a write already
            // under way and not a request still to be started.
            ASSERT_TRUE(tarn_test::wait_until([&] { return tarn_test::waits_for_lock(core_->pid()); },
                                              tarn_test::EVENT_LIMIT, 1ms))
                << "the write waiting";
          },
          [&] {
            // Nothing was written, so the rollback only gives the lock back. It runs before
            // `round` sends the second request, which would otherwise wait behind it.
            ASSERT_EQ(sqlite3_exec(h, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
            sqlite3_close(h);
          });
      if (HasFatalFailure()) return;
    }
    // Nothing in the way: cancels from at once to past the end of the write.
    std::vector<int> delays = c.delays_us;
    if (delays.empty())
      for (int us = 0; us <= 3000; us += 250) delays.push_back(us);
    for (int us : delays) {
      c.prepare(++i);
      round(
          c, i,
          [us] {
            const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(us);
            // A sleep may wake late, so it stops 1 ms short and the loop spins to the exact
            // moment. A delay of 3000 sleeps about 2 ms and spins the last one; 2000 and less spin
            // all the way.
            if (us > 2000) std::this_thread::sleep_until(until - 1ms);
            while (std::chrono::steady_clock::now() < until) {
            }
          },
          [] {});
      if (HasFatalFailure()) return;
    }
  }
  // Each write of a row behind the lock was cancelled before it could commit.
  EXPECT_GE(cancelled_, 8);
  // How the timed cancels fall depends on the machine, so the split is printed and not checked. A
  // method with only one kind of answer shows 0 for the other.
  for (const auto& [method, counts] : answers_)
    std::printf("%s: %d CANCELLED, %d OK\n", method.c_str(),
                counts.contains("CANCELLED") ? counts.at("CANCELLED") : 0,
                counts.contains("OK") ? counts.at("OK") : 0);

  // What each round left is still there after a restart: every round's own
  // trace where rounds leave one apart, else the state the last round left.
  std::map<std::string, json> states;
  // Read while the first core still runs, after all rounds and their resets, so this is the state
  // the restart must bring back.
  for (const Change& c : all)
    if (c.state) states[c.method] = c.state();
  stop();
  start();
  // Goes through every recorded round, not just the last one of each change, so an early outcome
  // that a later write undid is found as well.
  for (const Round& r : rounds_) {
    if (r.change->holds) {
      EXPECT_TRUE(r.change->holds(r.i, r.kept)) << r.change->method << " round " << r.i << " ("
                                                << (r.kept ? "kept" : "not kept") << ") after the restart";
    }
  }
  for (const Change& c : all) {
    if (c.state) {
      EXPECT_EQ(c.state(), states[c.method]) << c.method << " after the restart";
    }
  }
  stop();
}

}  // namespace cancel_outcomes_test
