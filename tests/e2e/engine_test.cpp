// The engine core through the real binary: the data directory's lock,
// preferences with versions and the command ledger, the workspace registry
// and folder listings, and the storage backup.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string_view>
#include <thread>

#include "tarn-engine/src/blobs/blob_store.hpp"
#include "tests/support/frame_client.hpp"
#include "tests/support/temp_dir.hpp"

namespace engine_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tarn_test::FrameClient;
using tarn_test::TempDir;
using tarn_test::write_file;
using namespace std::chrono_literals;

// A core on `data`, handshake done.
std::unique_ptr<FrameClient> start(const fs::path& data, json* ack = nullptr) {
  // Passing the data directory on the command line gives each test its own lock, database and blob
  // store, so tests share no state through disk.
  auto core = std::make_unique<FrameClient>(std::vector<std::string>{"--data-dir", data.string()});
  // The handshake succeeds even when the core could not get its storage, so nothing is checked
  // here. A test that depends on storage reads control.storage_ready from the ack itself.
  json a = core->handshake();
  if (ack) *ack = a;
  return core;
}

// A refused call is recorded as a failure but does not stop the test. The body is then whatever
// the reply holds, null if it has none, so later expectations may fail as a consequence of the
// first one.
json ok_body(FrameClient& core, std::string_view id, std::string_view method, json body) {
  json r = core.call(id, method, std::move(body));
  EXPECT_EQ(r["ok"], true) << r.dump();
  return r["body"];
}

// The counterpart of ok_body for calls that must fail. Callers compare the whole object where code
// and retry_class matter, and only the message where the wording tells the cases apart.
json error_of(FrameClient& core, std::string_view id, std::string_view method, json body) {
  json r = core.call(id, method, std::move(body));
  EXPECT_EQ(r["ok"], false) << r.dump();
  return r["error"];
}

// Closing stdin is how a core is asked to end, and exit code 0 shows that it did so in order.
// Tests that touch the data directory afterwards rely on the wait: once it returns, the process is
// gone.
void stop(FrameClient& core) {
  core.close_stdin();
  EXPECT_EQ(core.wait_exit(), 0);
}

TEST(EngineE2E, ASecondCoreOnTheSameDirectoryServesNoStorage) {
  TempDir tmp("tarn-e2e-lock");
  const fs::path data = tmp / "data";
  json first_ack, second_ack;
  auto first = start(data, &first_ack);
  EXPECT_EQ(first_ack["control"]["storage_ready"], true);
  EXPECT_TRUE(first_ack["control"]["epoch"].get<std::string>().starts_with("ep_"));

  // Started while the first core still runs. The refusal arrives inside a normal ack, so the
  // client learns the reason without a failed connection.
  auto second = start(data, &second_ack);
  EXPECT_EQ(second_ack["control"]["storage_ready"], false);
  EXPECT_EQ(second_ack["control"]["storage_error"], "another TARN core is already using this data directory");
  EXPECT_EQ(
      error_of(*second, "s1", "preferences.get", nullptr),
      (json{{"code", "STORAGE_UNAVAILABLE"},
            {"message", "storage is unavailable: another TARN core is already using this data directory"},
            {"retry_class", "USER_ACTION"}}));
  // The first one is not disturbed.
  EXPECT_EQ(ok_body(*first, "f1", "preferences.get", nullptr)["version"], "0");
  // A core without storage must still end with exit code 0.
  stop(*second);

  // A killed holder leaves tarn.lock behind but not the lock; the epoch stays.
  ::kill(first->pid(), SIGKILL);
  // Waiting here makes sure the killed process is gone before the third core tries for the lock.
  // The exit status is not compared, since a process ended by SIGKILL has no exit code 0 to show.
  first->wait_exit();
  EXPECT_TRUE(fs::exists(data / "tarn.lock"));
  json third_ack;
  auto third = start(data, &third_ack);
  EXPECT_EQ(third_ack["control"]["storage_ready"], true);
  EXPECT_EQ(third_ack["control"]["epoch"], first_ack["control"]["epoch"]);
  stop(*third);
}

TEST(EngineE2E, PreferencesVersionsAndRepeatSafeUpdates) {
  TempDir tmp("tarn-e2e-prefs");
  auto core = start(tmp / "data");
  const json defaults = ok_body(*core, "g0", "preferences.get", nullptr);
  // Comparing the text pins the JSON types as well as the values, for example that the version is
  // the string "0" and not a number. The text is stable because nlohmann::json keeps object keys
  // sorted.
  EXPECT_EQ(
      defaults.dump(),
      R"({"preferences":{"experience":{"desktop_notifications":false,"send_behavior":"steer","sound_alerts":false},)"
      R"("models":"plan","sandbox":"docker","theme":"system"},"version":"0"})");

  // The store is at version 0, so expecting 1 must change nothing. The next update proves it by
  // succeeding with expected_version "0".
  const json stale = {
      {"client_command_id", "c-stale"}, {"expected_version", "1"}, {"patch", {{"theme", "dark"}}}};
  EXPECT_EQ(error_of(*core, "u0", "preferences.update", stale),
            (json{{"code", "VERSION_CONFLICT"},
                  {"message", "preferences are at version 0, not 1"},
                  {"retry_class", "USER_ACTION"}}));

  const json update = {
      {"client_command_id", "c1"}, {"expected_version", "0"}, {"patch", {{"theme", "dark"}}}};
  const json first = ok_body(*core, "u1", "preferences.update", update);
  EXPECT_EQ(first["version"], "1");
  EXPECT_EQ(first["preferences"]["theme"], "dark");
  // Without expected_version the patch applies to whatever version is current, which takes the
  // store from 1 to 2.
  ok_body(*core, "u2", "preferences.update",
          {{"client_command_id", "c2"}, {"patch", {{"sandbox", "cloud"}, {"theme", "light"}}}});

  // The same id and body answer the first result again, with its old version.
  EXPECT_EQ(ok_body(*core, "u3", "preferences.update", json::parse(update.dump(2))), first);
  // Still 2: u1 made version 1, u2 made version 2, and the repeat in u3 made none. That repeat
  // also carried expected_version "0", by then out of date, so the ledger answers before versions
  // are compared.
  EXPECT_EQ(ok_body(*core, "g1", "preferences.get", nullptr)["version"], "2");
  // The request is wrong in two ways: c1 is taken by another patch, and version 0 is long past.
  // COMMAND_CONFLICT must win, which fixes the order of the two checks.
  EXPECT_EQ(
      error_of(*core, "u4", "preferences.update",
               {{"client_command_id", "c1"}, {"expected_version", "0"}, {"patch", {{"theme", "system"}}}}),
      (json{{"code", "COMMAND_CONFLICT"},
            {"message", "client_command_id was already used with a different request"},
            {"retry_class", "NEVER"}}));
  // The store is at version 2, so a parser that stopped at the first non-digit would read "2x" as
  // a match and accept the update.
  EXPECT_EQ(
      error_of(
          *core, "u5", "preferences.update",
          {{"client_command_id", "c5"}, {"expected_version", "2x"}, {"patch", json::object()}})["message"],
      "expected_version is not a number");
  EXPECT_EQ(error_of(*core, "u6", "preferences.update",
                     {{"client_command_id", ""}, {"patch", json::object()}})["message"],
            "client_command_id must be 1..=128 bytes");
  EXPECT_EQ(error_of(*core, "g2", "preferences.get", {{"x", 1}})["message"],
            "preferences.get takes no parameters");
  stop(*core);
}

TEST(EngineE2E, WorkspaceRegistryAndListings) {
  TempDir tmp("tarn-e2e-ws");
  const fs::path project = tmp / "project";
  // Upper and lower case are mixed to show the sort order, and .git and .DS_Store are there to be
  // left out of the listing.
  for (auto d : {"Zdir", "alpha", ".git", "src"}) fs::create_directories(project / d);
  write_file(project / "b.txt", "bb");
  write_file(project / "A.txt", "a");
  write_file(project / ".DS_Store", "");
  write_file(project / "src/main.rs", "fn main() {}");
  fs::create_directory_symlink(project, tmp / "via-link");
  fs::create_directories(tmp / "other");

  auto core = start(tmp / "data");
  EXPECT_EQ(error_of(*core, "o0", "workspace.open", {{"root_path", "relative/path"}})["message"],
            "workspace root must be an absolute path");
  EXPECT_EQ(
      error_of(*core, "o1", "workspace.open", {{"root_path", (tmp / "missing").string()}}),
      (json{{"code", "NOT_FOUND"}, {"message", "workspace root: not found"}, {"retry_class", "NEVER"}}));
  EXPECT_EQ(error_of(*core, "o2", "workspace.open", {{"root_path", (project / "b.txt").string()}})["message"],
            "workspace root is not a directory");

  const json info = ok_body(*core, "o3", "workspace.open", {{"root_path", project.string()}});
  const std::string id = info["workspace_id"];
  // Three characters of prefix and sixteen more make 19.
  EXPECT_TRUE(id.starts_with("ws_") && id.size() == 19) << id;
  EXPECT_EQ(info["name"], "project");
  EXPECT_EQ(info["root_path"], project.string());
  // The path goes through a symlink and ends in "/.", yet the answer must equal the first one in
  // full, root_path included. A folder is registered by where it leads, not by the text used to
  // reach it.
  const json again =
      ok_body(*core, "o4", "workspace.open", {{"root_path", (tmp / "via-link").string() + "/."}});
  EXPECT_EQ(again, info);
  // Opens are ordered by their millisecond, ties in the database's order: the
  // next open starts in a later millisecond than the one just answered.
  const auto ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
  };
  // The clock is read once into answered, then polled until it shows a larger millisecond.
  for (const auto answered = ms(); ms() <= answered;) std::this_thread::yield();
  const json other = ok_body(*core, "o5", "workspace.open", {{"root_path", (tmp / "other").string()}});

  // Keeps the order of the answer, because the tests below check that order and not just which
  // workspaces are present.
  auto ids = [&](std::string_view rid) {
    std::vector<std::string> out;
    const json list = ok_body(*core, rid, "workspace.list", nullptr);
    for (const auto& w : list["workspaces"]) out.push_back(w["workspace_id"]);
    return out;
  };
  EXPECT_EQ(ids("l0"), (std::vector<std::string>{other["workspace_id"], id}));

  const json listing = ok_body(*core, "d0", "workspace.list_dir", {{"workspace_id", id}, {"path", ""}});
  std::vector<std::string> names;
  for (const auto& e : listing["entries"]) names.push_back(e["name"]);
  // Folders come before files, and each group is sorted without regard to case. Plain byte order
  // would put Zdir ahead of alpha and src.
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "src", "Zdir", "A.txt", "b.txt"}));
  EXPECT_EQ(listing["truncated"], false);
  // Entry 4 is the last of the five. Its size is a decimal string, "2" for the two bytes of "bb",
  // and its path is relative to the workspace root.
  EXPECT_EQ(listing["entries"][4],
            (json{{"kind", "file"}, {"name", "b.txt"}, {"path", "b.txt"}, {"size", "2"}}));
  const json src = ok_body(*core, "d1", "workspace.list_dir", {{"workspace_id", id}, {"path", "src"}});
  EXPECT_EQ(src["entries"][0]["path"], "src/main.rs");
  // Neither a nor b exists in the project, so this message shows that the dots are refused from
  // the text alone, before any lookup.
  EXPECT_EQ(
      error_of(*core, "d2", "workspace.list_dir", {{"workspace_id", id}, {"path", "a/../b"}})["message"],
      "path may not contain '.' or '..'");
  // This id has the same length and prefix as a real one, so it is refused for being unregistered
  // and not for its form.
  EXPECT_EQ(
      error_of(*core, "d3", "workspace.list_dir", {{"workspace_id", "ws_0000000000000000"}, {"path", ""}}),
      (json{{"code", "NOT_FOUND"}, {"message", "unknown workspace"}, {"retry_class", "NEVER"}}));
  EXPECT_EQ(error_of(*core, "d4", "workspace.list_dir", {{"path", ""}})["message"],
            "invalid workspace.list_dir body: missing field `workspace_id`");

  // Forgetting is repeatable: only the call that really removes the entry answers true, and an id
  // that was never registered is no error either.
  EXPECT_EQ(ok_body(*core, "f0", "workspace.forget", {{"workspace_id", id}}), (json{{"removed", true}}));
  EXPECT_EQ(ok_body(*core, "f1", "workspace.forget", {{"workspace_id", id}}), (json{{"removed", false}}));
  EXPECT_EQ(ok_body(*core, "f2", "workspace.forget", {{"workspace_id", "ws_nope"}}),
            (json{{"removed", false}}));
  EXPECT_EQ(ids("l1"), (std::vector<std::string>{other["workspace_id"]}));
  // A forgotten workspace still lists its folders, and opening it again puts it first.
  EXPECT_EQ(ok_body(*core, "d5", "workspace.list_dir", {{"workspace_id", id}, {"path", "src"}}), src);
  // The workspace gets its earlier id back after being forgotten, as the next list shows.
  ok_body(*core, "o6", "workspace.open", {{"root_path", project.string()}});
  EXPECT_EQ(ids("l2"), (std::vector<std::string>{id, other["workspace_id"]}));
  stop(*core);
}

// Integrity of a database file, as SQLite reports it.
std::string integrity(const fs::path& db) {
  sqlite3* h = nullptr;
  // The words returned on failure can never equal "ok", so the caller's comparison fails with a
  // readable reason.
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return "cannot open";
  std::string out;
  // A sound database gives the single row "ok", and a damaged one gives rows describing the
  // problems. They are joined into one string, so anything but exactly "ok" shows up in the test's
  // output.
  sqlite3_exec(
      h, "PRAGMA integrity_check",
      [](void* o, int, char** v, char**) {
        *static_cast<std::string*>(o) += v[0] ? v[0] : "";
        // Any other value would make SQLite stop after the first row.
        return 0;
      },
      &out, nullptr);
  sqlite3_close(h);
  return out;
}

TEST(EngineE2E, StorageBackupCopiesTheDatabaseAndEveryListedBlob) {
  TempDir tmp("tarn-e2e-backup");
  const fs::path data = tmp / "data";
  // One start and stop creates the database with its tables, which the INSERT below needs, and
  // leaves no core holding the directory.
  stop(*start(data));
  // Two registered blobs, put in place while no core runs.
  auto store = tarn_engine::blobs::BlobStore::open(data / "blobs");
  ASSERT_TRUE(store);
  // The digest that put returns names the blob everywhere: in the table row, in the copied store,
  // and in the error when its file is missing.
  std::vector<std::string> digests = {store->put(std::string_view("first blob")).value(),
                                      store->put(std::string_view("second blob")).value()};
  {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open((data / "tarn.db").c_str(), &h), SQLITE_OK);
    for (const auto& d : digests) {
      // The backup goes by the rows of this table, so a blob that is only on disk would not count
      // as listed.
      const std::string sql = "INSERT INTO blobs (digest, size, created_at_ms) VALUES ('" + d + "', 10, 1)";
      ASSERT_EQ(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    }
    sqlite3_close(h);
  }

  auto core = start(data);
  EXPECT_EQ(error_of(*core, "b0", "storage.backup", {{"dest_dir", "relative"}}),
            (json{{"code", "PATH_REJECTED"},
                  {"message", "backup destination must be an absolute path"},
                  {"retry_class", "NEVER"}}));
  // Even an empty existing folder is refused, so a backup never mixes with files already there.
  fs::create_directories(tmp / "exists");
  EXPECT_EQ(error_of(*core, "b1", "storage.backup", {{"dest_dir", (tmp / "exists").string()}})["message"],
            "backup destination already exists");
  EXPECT_EQ(error_of(*core, "b2", "storage.backup", json::object())["message"],
            "invalid storage.backup body: missing field `dest_dir`");

  // Two things are tried at once: parent folders that do not exist yet, and trailing slashes. The
  // answer must repeat the text unchanged, while the files land in the plain path held by out.
  const std::string dest = (tmp / "deep/er/backup").string() + "//";
  const json answer = ok_body(*core, "b3", "storage.backup", {{"dest_dir", dest}});
  EXPECT_EQ(answer["dest_dir"], dest);
  EXPECT_EQ(answer["blob_count"], 2);
  const fs::path out = tmp / "deep/er/backup";
  EXPECT_EQ(answer["database_bytes"], std::to_string(fs::file_size(out / "tarn.db")));
  EXPECT_EQ(integrity(out / "tarn.db"), "ok");
  auto copy = tarn_engine::blobs::BlobStore::open(out / "blobs");
  ASSERT_TRUE(copy);
  // Verifying by digest checks the content of each copy, not just that a file with that name
  // exists.
  for (const auto& d : digests) EXPECT_TRUE(copy->verify(d)) << d;
  const json manifest = json::parse(tarn_test::read_file(out / "backup.json"));
  EXPECT_EQ(manifest["blob_count"], 2);
  // The manifest holds the size as a number, while the answer above carries the same value as a
  // string.
  EXPECT_EQ(manifest["database_bytes"], fs::file_size(out / "tarn.db"));
  EXPECT_TRUE(tarn_test::read_file(out / "backup.json").starts_with(R"({"blob_count":2,"created_at_ms":)"));

  // A listed blob missing from the store fails the backup and leaves no manifest.
  fs::remove(store->path_of(digests[1]));
  // The digest in the message tells the user which blob is missing.
  const json failed = error_of(*core, "b4", "storage.backup", {{"dest_dir", (tmp / "second").string()}});
  EXPECT_NE(failed["message"].get<std::string>().find(digests[1]), std::string::npos) << failed.dump();
  // The database copy is already there when the blob step fails, but the manifest is not. A folder
  // without backup.json is therefore an unfinished backup.
  EXPECT_TRUE(fs::exists(tmp / "second/tarn.db"));
  EXPECT_FALSE(fs::exists(tmp / "second/backup.json"));
  stop(*core);
}

// A core killed in the middle of its work leaves a directory the next one
// opens: committed changes stay, the identity stays, and every open ends with
// a core_started event in the log.
TEST(EngineE2E, ReopenAfterAKillKeepsCommittedStateAndRecordsCoreStarted) {
  TempDir tmp("tarn-e2e-crash");
  const fs::path data = tmp / "data";
  fs::create_directories(tmp / "project");
  json first_ack;
  auto first = start(data, &first_ack);
  const json info = ok_body(*first, "o", "workspace.open", {{"root_path", (tmp / "project").string()}});
  // This call waits for its answer, so the change is committed before the kill. The twenty that
  // follow are sent without reading replies, and any number of them may have been applied.
  ok_body(*first, "u", "preferences.update", {{"client_command_id", "c1"}, {"patch", {{"theme", "dark"}}}});
  // Killed while more updates are in flight.
  for (int i = 0; i < 20; ++i)
    first->send(tarn_test::request("k" + std::to_string(i), "preferences.update",
                                   {{"client_command_id", "k" + std::to_string(i)},
                                    {"patch", {{"sandbox", i % 2 ? "cloud" : "docker"}}}}));
  ::kill(first->pid(), SIGKILL);
  first->wait_exit();

  json ack;
  auto second = start(data, &ack);
  ASSERT_EQ(ack["control"]["storage_ready"], true) << ack.dump();
  EXPECT_EQ(ack["control"]["epoch"], first_ack["control"]["epoch"]);
  // The unanswered updates patch only sandbox, so theme must be dark however many of them got
  // through.
  EXPECT_EQ(ok_body(*second, "g", "preferences.get", nullptr)["preferences"]["theme"], "dark");
  const json list = ok_body(*second, "l", "workspace.list", nullptr);
  EXPECT_EQ(list["workspaces"], json::array({info}));
  // The first update is answered from the ledger after the restart.
  const json replay = ok_body(*second, "r", "preferences.update",
                              {{"client_command_id", "c1"}, {"patch", {{"theme", "dark"}}}});
  // The ledger gives the version from the time of the first answer, even if later updates have
  // moved the store past it.
  EXPECT_EQ(replay["version"], "1");

  const auto& offered = ack["control"]["capabilities"];
  // The event checks run only if the core offers events.list in its handshake; otherwise this part
  // is passed over and the rest of the test still counts.
  if (std::find(offered.begin(), offered.end(), json("events.list")) != offered.end()) {
    const json events = ok_body(*second, "e", "events.list", {{"after_seq", "0"}});
    int started = 0;
    for (const auto& e : events["events"]) started += e["event"]["type"] == "core_started";
    // One for each core started on this directory, the killed one included.
    EXPECT_EQ(started, 2) << events.dump();
    // Nothing follows the second start in the log, so the replayed update above recorded no event.
    // The version is spelled out here and must be changed together with the core's own.
    EXPECT_EQ(events["events"].back()["event"], (json{{"type", "core_started"}, {"core_version", "0.4.0"}}));
  }
  stop(*second);
}

}  // namespace

TEST(EngineE2E, BlobCollectionAtOpenLeavesLinkedFoldersAlone) {
  TempDir tmp("tarn-e2e-gc-links");
  const fs::path data = tmp / "data";
  const fs::path documents = tmp / "documents";
  const fs::path system_tmp = tmp / "system-tmp";
  // Sixty-four characters give the name the shape of a digest, and the shard folder is its first
  // two characters, here cc.
  const std::string orphan(64, 'c');
  write_file(documents / "letter.txt", "keep me");
  write_file(system_tmp / "other-program.sock", "keep me too");
  write_file(data / "blobs" / "cc" / orphan, "an unregistered blob");
  fs::create_directories(data / "blobs");
  // The two links stand where the store would have a shard and its tmp folder. A collection that
  // followed them would find the user's files behind names it considers its own.
  fs::create_directory_symlink(documents, data / "blobs" / "ab");
  fs::create_directory_symlink(system_tmp, data / "blobs" / "tmp");
  // A link inside a real shard: not a blob, and its target is not ours.
  write_file(tmp / "photo.jpg", "holiday");
  fs::create_symlink(tmp / "photo.jpg", data / "blobs" / "cc" / std::string(64, 'd'));
  // Everything is made two hours old, so the linked files cannot survive merely because they are
  // recent.
  const auto two_hours_ago = fs::file_time_type::clock::now() - 2h;
  for (const fs::path& p : {documents / "letter.txt", system_tmp / "other-program.sock",
                            data / "blobs" / "cc" / orphan, tmp / "photo.jpg"}) {
    fs::last_write_time(p, two_hours_ago);
  }

  json ack;
  auto core = start(data, &ack);
  EXPECT_EQ(ack["control"]["storage_ready"], true) << ack.dump();
  // The core has ended before the files are looked at, so no collection can still be running
  // during the checks.
  stop(*core);

  // The collection ran (the real shard's orphan is gone) and touched nothing through a link.
  EXPECT_FALSE(fs::exists(data / "blobs" / "cc" / orphan));
  EXPECT_EQ(tarn_test::read_file(documents / "letter.txt"), "keep me");
  EXPECT_EQ(tarn_test::read_file(system_tmp / "other-program.sock"), "keep me too");
  // The links themselves must stay too, not only what they point to.
  EXPECT_TRUE(fs::is_symlink(data / "blobs" / "ab"));
  EXPECT_TRUE(fs::is_symlink(data / "blobs" / "tmp"));
  EXPECT_TRUE(fs::is_symlink(data / "blobs" / "cc" / std::string(64, 'd')));
  EXPECT_EQ(tarn_test::read_file(tmp / "photo.jpg"), "holiday");
}

// Which folders the traced core created, and whether each one's parent was
// synced afterwards (opened by that thread, then that descriptor synced).
static std::map<std::string, bool> created_and_synced(const fs::path& trace) {
  // Matches only calls that returned 0, so a mkdir on a folder that already exists does not count
  // as creating it. Group 1 is the thread and group 2 the path, for mkdir and mkdirat alike.
  const std::regex made(R"re(^(\d+) +mkdir(?:at\(AT_FDCWD, |\()"([^"]+)".*= 0$)re");
  const std::regex opened(R"re(^(\d+) +openat\(AT_FDCWD, "([^"]+)", [^)]*O_DIRECTORY[^)]*\) = (\d+)$)re");
  const std::regex synced(R"re(^(\d+) +(?:<\.\.\. )?fsync\((\d+))re");
  std::map<std::string, bool> out;
  std::map<std::pair<std::string, std::string>, std::string> open_dirs;  // (thread, fd) -> folder
  // A call that another thread's call interrupts is written in two pieces,
  // "<unfinished ...>" and "<... NAME resumed>": each is joined again first.
  const std::regex resumed(R"re(^(\d+) +<\.\.\. \w+ resumed>(.*)$)re");
  constexpr std::string_view UNFINISHED = " <unfinished ...>";
  // One entry per thread is enough, because a thread waits in one system call at a time.
  std::map<std::string, std::string> pending;  // thread -> the call's first piece
  std::istringstream lines(tarn_test::read_file(trace));
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (line.ends_with(UNFINISHED)) {
      const std::string thread = line.substr(0, line.find(' '));
      // For example, "71 fsync(9 <unfinished ...>" is kept as "71 fsync(9". When "71 <... fsync
      // resumed>) = 0" arrives, the two give "71 fsync(9) = 0", which the patterns below can read.
      pending[thread] = line.substr(0, line.size() - UNFINISHED.size());
      continue;
    }
    if (std::regex_search(line, m, resumed)) {
      const auto first = pending.find(m[1].str());
      if (first == pending.end()) continue;
      // The right side is built in full before line changes. After that m points into replaced
      // text, so it must not be read again until the next search fills it.
      line = first->second + m[2].str();
      pending.erase(first);
    }
    if (std::regex_search(line, m, made)) {
      // A folder starts as not synced, and the trace is read in order, so a sync of the parent
      // that came before the mkdir cannot count for it.
      out.emplace(m[2].str(), false);
    } else if (std::regex_search(line, m, opened)) {
      // Descriptor numbers are reused, so a later open by the same thread under the same number
      // replaces the earlier folder.
      open_dirs[{m[1].str(), m[3].str()}] = m[2].str();
    } else if (std::regex_search(line, m, synced)) {
      const auto it = open_dirs.find({m[1].str(), m[2].str()});
      // Syncs of ordinary files end here, since only descriptors opened with O_DIRECTORY are
      // recorded.
      if (it == open_dirs.end()) continue;
      // One sync covers every folder made in that parent so far. With tmp/backups open as
      // descriptor 9, fsync(9) marks tmp/backups/first as done.
      for (auto& [folder, done] : out) {
        if (fs::path(folder).parent_path() == fs::path(it->second)) done = true;
      }
    }
  }
  return out;
}

// On Linux a new folder's entry is sure to survive a power loss only once its parent folder has
// been synced. No file check can show that, so the test reads the system calls instead.
TEST(EngineE2E, NewFoldersForDurableDataAreSyncedIntoTheirParents) {
  TempDir tmp("tarn-e2e-dir-sync");
  const fs::path data = tmp / "data";
  const fs::path dest = tmp / "backups" / "first";
  const fs::path trace = tmp / "trace.txt";
  // strace runs the core as its child and passes stdin, stdout and the exit code through, so the
  // client talks to it as usual. The -f option follows all threads and starts each line with the
  // thread's number, which the patterns rely on.
  FrameClient core(
      "/usr/bin/strace",
      FrameClient::Options{.args = {"-f", "-qq", "-e", "trace=mkdir,mkdirat,openat,fsync", "-o",
                                    trace.string(), tarn_test::core_binary(), "--data-dir", data.string()}});
  core.handshake();
  ok_body(core, "b", "storage.backup", {{"dest_dir", dest.string()}});
  // The trace is read only after the exit, when strace has written all of it.
  stop(core);

  const auto folders = created_and_synced(trace);
  for (const fs::path& f :
       {data, data / "blobs", data / "blobs" / "tmp", tmp / "backups", dest, dest / "blobs"}) {
    // Lookup is by the exact text the core passed to mkdir. The assertion has to stop the test,
    // because the next line reads through the iterator.
    const auto it = folders.find(f.string());
    ASSERT_NE(it, folders.end()) << f << " was not created";
    EXPECT_TRUE(it->second) << f << " was not synced into its parent";
  }
}
}  // namespace engine_test
