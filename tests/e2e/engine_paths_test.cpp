// Hostile paths through the real binary: request text holding a NUL byte,
// backup destinations inside the folders the engine cleans up itself, and
// listings that meet /proc's magic links or a loop of links.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "tests/support/frame_client.hpp"
#include "tests/support/temp_dir.hpp"

namespace engine_paths_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tarn_test::FrameClient;
using tarn_test::TempDir;

std::unique_ptr<FrameClient> start(const fs::path& data) {
  auto core = std::make_unique<FrameClient>(std::vector<std::string>{"--data-dir", data.string()});
  core->handshake();
  return core;
}

json answer(FrameClient& core, std::string_view method, json body) {
  static int n = 0;
  return core.call("r" + std::to_string(n++), method, std::move(body));
}

json error_body(std::string code, std::string message, std::string retry = "NEVER") {
  return {{"code", std::move(code)}, {"message", std::move(message)}, {"retry_class", std::move(retry)}};
}

void stop(FrameClient& core) {
  core.close_stdin();
  EXPECT_EQ(core.wait_exit(), 0);
}

}  // namespace

TEST(EnginePathsE2E, TextWithANulByteNamesNoPath) {
  TempDir tmp("tarn-e2e-nul");
  fs::create_directories(tmp / "W");
  auto core = start(tmp / "data");
  using namespace std::string_literals;

  // Cut at the NUL, the text would name W and register it.
  const json opened =
      answer(*core, "workspace.open", {{"root_path", (tmp / "W").string() + "\0/../../etc"s}});
  EXPECT_EQ(opened["error"], error_body("IO_ERROR", "workspace root: path contains NUL")) << opened.dump();
  EXPECT_EQ(answer(*core, "workspace.list", nullptr)["body"], (json{{"workspaces", json::array()}}));

  // Cut at the NUL, the text would name D and create it.
  const json backup = answer(*core, "storage.backup", {{"dest_dir", (tmp / "D").string() + "\0/x"s}});
  EXPECT_EQ(backup["error"], error_body("IO_ERROR", "creating backup directory: path contains NUL"))
      << backup.dump();
  EXPECT_FALSE(fs::exists(tmp / "D"));

  const json listed = answer(*core, "workspace.open", {{"root_path", (tmp / "W").string()}});
  ASSERT_EQ(listed["ok"], true) << listed.dump();
  const json inside = answer(*core, "workspace.list_dir",
                             {{"workspace_id", listed["body"]["workspace_id"]}, {"path", "a\0b"s}});
  EXPECT_EQ(inside["error"], error_body("PATH_REJECTED", "path contains NUL"));
  stop(*core);
}

TEST(EnginePathsE2E, BackupsAreRefusedInsideTheFoldersTheEngineCleans) {
  TempDir tmp("tarn-e2e-backup-dest");
  const fs::path data = tmp / "data";
  stop(*start(data));
  fs::create_directories(data / "backups");
  fs::create_directory_symlink(data, tmp / "data-link");

  const std::string blobs =
      "backup destination is inside the data directory's blob store, where the engine "
      "deletes files";
  const std::string copies =
      "backup destination is inside the data directory's pre-upgrade copies folder, "
      "where the engine deletes files";
  const std::string reports =
      "backup destination is inside the data directory's crash reports folder, where "
      "the engine deletes files";
  struct Case {
    fs::path dest;
    std::string refusal;  // empty: the backup is made
  };
  const Case cases[] = {
      {data / "blobs/mybackup", blobs},
      {data / "blobs/ab/deeper/still", blobs},
      {data / "backups/mine", copies},
      {data / "crash-reports", reports},  // not there yet: it would become the folder itself
      {data / "crash-reports/b", reports},
      {tmp / "data-link/blobs/through-link", blobs},
      {data / "not-yet/../blobs/after-dots", blobs},
      {data / "blobs/../kept", ""},
      {data / "my-backups/b1", ""},
      {tmp / "data-link/elsewhere", ""},
  };
  auto core = start(data);
  for (const auto& c : cases) {
    const json r = answer(*core, "storage.backup", {{"dest_dir", c.dest.string()}});
    if (c.refusal.empty()) {
      EXPECT_EQ(r["ok"], true) << c.dest << " " << r.dump();
      EXPECT_TRUE(fs::exists(c.dest / "backup.json")) << c.dest;
    } else {
      EXPECT_EQ(r["error"], error_body("INVALID_REQUEST", c.refusal)) << c.dest;
      EXPECT_FALSE(fs::exists(c.dest)) << c.dest;
    }
  }
  EXPECT_FALSE(fs::exists(data / "not-yet"));
  stop(*core);
}

// "a/../b" with no "a": the database copy, the blobs and the manifest all go
// to the one folder the path leads to, "b", and the answer keeps the text.
TEST(EnginePathsE2E, ABackupThroughAMissingFolderIsMadeWholeWhereItsDotsLead) {
  TempDir tmp("tarn-e2e-backup-dots");
  auto core = start(tmp / "data");
  const std::string dest = (tmp / "missing/../made").string();
  const json r = answer(*core, "storage.backup", {{"dest_dir", dest}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["body"]["dest_dir"], dest);
  for (const char* entry : {"tarn.db", "blobs", "backup.json"})
    EXPECT_TRUE(fs::exists(tmp / "made" / entry)) << entry;
  EXPECT_FALSE(fs::exists(tmp / "missing"));
  // The same text again names a folder that now exists.
  EXPECT_EQ(answer(*core, "storage.backup", {{"dest_dir", dest}})["error"],
            error_body("PATH_REJECTED", "backup destination already exists"));
  stop(*core);
}

TEST(EnginePathsE2E, MagicLinksLeaveTheWorkspaceAndLinkLoopsAreNotRetried) {
  TempDir tmp("tarn-e2e-links");
  const fs::path project = tmp / "project";
  fs::create_directories(project);
  fs::create_symlink("b", project / "a");
  fs::create_symlink("a", project / "b");
  auto core = start(tmp / "data");

  // /proc/<pid>/root and /proc/<pid>/cwd jump to folders no name beneath /proc leads to.
  const json proc = answer(*core, "workspace.open", {{"root_path", "/proc"}});
  ASSERT_EQ(proc["ok"], true) << proc.dump();
  for (const char* path : {"self/root/etc", "self/cwd/x", "thread-self/root/etc"}) {
    const json r =
        answer(*core, "workspace.list_dir", {{"workspace_id", proc["body"]["workspace_id"]}, {"path", path}});
    EXPECT_EQ(r["error"], error_body("PATH_REJECTED", "listing: path leaves the workspace")) << path;
  }

  const json ws = answer(*core, "workspace.open", {{"root_path", project.string()}});
  ASSERT_EQ(ws["ok"], true) << ws.dump();
  const json loop =
      answer(*core, "workspace.list_dir", {{"workspace_id", ws["body"]["workspace_id"]}, {"path", "a/x"}});
  EXPECT_EQ(loop["error"], error_body("IO_ERROR", "listing: Too many levels of symbolic links (os error 40)"))
      << loop.dump();
  stop(*core);
}
}  // namespace engine_paths_test
