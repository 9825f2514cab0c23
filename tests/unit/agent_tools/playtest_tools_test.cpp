// GCC 12 reports false array-bounds faults on std::string concatenation at -O2.
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wstringop-overread"
// The browser playtest tools as the model sees them (golden files, compiled
// by Ajv), and the capture of a build folder from a task's sandbox folder:
// every refusal of a file or folder that must not enter a build, the limits
// at their edges, a build changing while it is read, and the cut of a whole
// volume down to the build folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tarn-engine/src/agent/game_playtest/playtest.hpp"
#include "tarn-engine/src/util/pause.hpp"
#include "tarn-engine/src/workspace/workspace.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/golden.hpp"
#include "tests/support/temp_dir.hpp"

namespace playtest_tools_test {
namespace {

namespace playtest = tarn_engine::agent::game_studio::playtest;
using nlohmann::json;
using playtest::FileEntry;

// Folder of the expected files; the Ajv test below hands the same two files to node by path.
const std::filesystem::path GOLDEN = tarn_test::golden_dir();
using tarn_test::expect_golden;

// The golden files pin each list as a whole; the checks after them look at single positions, so a
// golden file replaced together with a wrong change still fails here.
TEST(PlaytestDefinitions, GoldenAndShape) {
  const json game = playtest::definitions();
  const json web = playtest::web_definitions();
  expect_golden("playtest_definitions.json", game.dump());
  expect_golden("web_playtest_definitions.json", web.dump());

  // An ASSERT, because the lists are const: indexing a const json array past its end is undefined,
  // so the size must hold before game[1] is read.
  ASSERT_EQ(game.size(), 2u);
  EXPECT_EQ(game[0]["function"]["name"], "game_snapshot_browser_build");
  EXPECT_EQ(game[1]["function"]["name"], "game_playtest");
  const json& one_of = game[1]["function"]["parameters"]["properties"]["actions"]["items"]["oneOf"];
  ASSERT_EQ(one_of.size(), 8u);
  EXPECT_EQ(one_of[7]["properties"]["type"]["const"], "touch");
  EXPECT_EQ(one_of[6]["properties"]["type"]["enum"], json({"text", "assert_text"}));
  const json& keys = one_of[0]["properties"]["keys"]["items"]["enum"];
  // The count fits the positions checked below: 12 named keys at 0 to 11, the letters from 12 and
  // the digits up to 47, so 12 + 26 + 10 = 48. A key added in one group shifts the ones after it.
  ASSERT_EQ(keys.size(), 48u);
  EXPECT_EQ(keys.front(), "ArrowUp");
  EXPECT_EQ(keys[11], "SelectAll");
  EXPECT_EQ(keys[12], "a");
  EXPECT_EQ(keys.back(), "9");
  // Arrays compare element by element, so the order of the required names counts as well as the
  // names.
  EXPECT_EQ(game[1]["function"]["parameters"]["required"],
            json({"project_id", "build_id", "viewport", "timeout_ms", "actions"}));
  // En dashes, never hyphens, in the two ranges the model reads.
  EXPECT_NE(game[1]["function"]["description"].get<std::string>().find("1\xE2\x80\x93"
                                                                       "8 screenshots"),
            std::string::npos);
  // The literal is split after the dash because a hex escape takes every hex digit that follows
  // it: in one piece, the 5 would be read as part of the last escape.
  EXPECT_NE(web[1]["function"]["description"].get<std::string>().find("1\xE2\x80\x93"
                                                                      "5 points"),
            std::string::npos);

  // The web set differs only in names and descriptions.
  ASSERT_EQ(web.size(), 2u);
  EXPECT_EQ(web[0]["function"]["name"], "web_snapshot_browser_build");
  EXPECT_EQ(web[1]["function"]["name"], "web_playtest");
  for (std::size_t i = 0; i < 2; ++i) {
    // Copies, so that erasing the two differing fields leaves the lists themselves whole for the
    // next turn.
    json a = game[i], b = web[i];
    EXPECT_NE(a["function"]["description"], b["function"]["description"]);
    a["function"].erase("name");
    a["function"].erase("description");
    b["function"].erase("name");
    b["function"].erase("description");
    EXPECT_EQ(a, b);
  }
}

// Runs node on the two golden files rather than on the lists in memory, so it speaks for the
// current definitions only while the golden test above passes.
TEST(PlaytestDefinitions, AjvCompilesThemStrictly) {
  const std::filesystem::path bundle = tarn_test::source_dir() / "third_party/ajv-dist/dist/ajv7.bundle.js";
  ASSERT_TRUE(std::filesystem::exists(bundle)) << "run scripts/setup: Ajv's bundle is missing";
  // The closing 2>&1 folds node's error output into the pipe: it shows in a failure message, and a
  // stray warning breaks the exact comparison at the end.
  const std::string cmd = "node " +
                          (tarn_test::source_dir() / "tests/support/schema/compile_tools.js").string() + " " +
                          bundle.string() + " " + (GOLDEN / "playtest_definitions.json").string() + " " +
                          (GOLDEN / "web_playtest_definitions.json").string() + " 2>&1";
  // A null here means the shell could not be started. A missing node still gives a pipe, and shows
  // up as a nonzero status from pclose.
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  EXPECT_EQ(pclose(p), 0) << out;
  // Two tools from each file make four.
  EXPECT_EQ(out, "compiled 4\n");
}

// A sandbox folder with a build in dist/, opened as the tools open it.
struct Folder {
  tarn_test::TempDir dir{"tarn-playtest"};
  // Creates missing parent folders and replaces a file already there. The stream is a temporary,
  // closed at the end of its statement, so the bytes are written out when this returns.
  void write(const std::string& path, const std::string& bytes) {
    const auto full = dir.path() / path;
    std::filesystem::create_directories(full.parent_path());
    std::ofstream(full, std::ios::binary) << bytes;
  }
  std::shared_ptr<tarn_engine::workspace::Workspace> open() {
    auto ws = tarn_engine::workspace::Workspace::open("w", "w", dir.path());
    EXPECT_TRUE(ws.has_value());
    return *ws;
  }
};

// A pause hook for the scope of one case.
struct Hook {
  // Declare it after the Folder its function refers to: it is then destroyed first, and the
  // function cannot be called with that folder gone.
  explicit Hook(std::function<void(std::string_view)> f) { tarn_engine::util::set_pause_hook(std::move(f)); }
  // Runs on an early return from a failed ASSERT too, so a case's hook does not stay set for the
  // tests after it.
  ~Hook() { tarn_engine::util::set_pause_hook({}); }
};

std::vector<std::string> paths_of(const std::vector<FileEntry>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.path);
  return out;
}

// Each case builds a folder of its own and captures it with stable_capture. The message is
// compared whole, since it is what tells one refusal from another.
TEST(CaptureFolder, RefusalsAndEdges) {
  struct Case {
    const char* name;
    std::function<void(Folder&)> setup;
    std::string error;  // empty: captured
    // Compared only when the capture is expected to succeed.
    std::size_t files = 0;
  };
  const std::string page = "<!doctype html><script src=app.js></script>";
  const Case cases[] = {
      {"plain build",
       [&](Folder& f) {
         f.write("dist/index.html", page);
         f.write("dist/app.js", "1");
         f.write("dist/img/a.png", "p");
       },
       "", 3},
      {"hidden folder",
       [&](Folder& f) {
         // The hidden folder holds a file with an accepted extension, so the refusal comes from
         // the folder's name.
         f.write("dist/index.html", page);
         f.write("dist/.cache/x.js", "1");
       },
       "Build contains too many directories or hidden content."},
      {"text file",
       [&](Folder& f) {
         f.write("dist/index.html", page);
         f.write("dist/notes.txt", "n");
       },
       "Use a clean browser output directory with supported web assets only."},
      {"upper-case extension",
       [&](Folder& f) {
         // The plain build above has a .png accepted; the same extension in capitals is refused,
         // so case counts.
         f.write("dist/index.html", page);
         f.write("dist/Logo.PNG", "p");
       },
       "Use a clean browser output directory with supported web assets only."},
      {"file at the size limit",
       [&](Folder& f) {
         // 2 * 1024 * 1024 = 2,097,152 bytes are still accepted; the next case adds a single byte
         // and is refused.
         f.write("dist/index.html", page);
         f.write("dist/big.bin", std::string(2'097'152, 'x'));
       },
       "", 2},
      {"file one byte over",
       [&](Folder& f) {
         f.write("dist/index.html", page);
         f.write("dist/big.bin", std::string(2'097'153, 'x'));
       },
       "Browser output exceeds bounded storage limits."},
      {"1000 files",
       [&](Folder& f) {
         // The limit on the count includes 1000 itself. The files are empty, so no size limit
         // comes into play, and there is no index.html, which the capture does not ask for.
         for (int i = 0; i < 1000; ++i) f.write("dist/f" + std::to_string(i) + ".js", "");
       },
       "", 1000},
      {"1001 files",
       [&](Folder& f) {
         for (int i = 0; i < 1001; ++i) f.write("dist/f" + std::to_string(i) + ".js", "");
       },
       "Browser output exceeds bounded storage limits."},
      {"link to a host file",
       [&](Folder& f) {
         // The link is named like a script, so it is refused for what it is and not for its
         // extension. The FIFO below is named the same way.
         f.write("dist/index.html", page);
         std::filesystem::create_symlink("/etc/passwd", f.dir.path() / "dist/app.js");
       },
       "Symlinks and special files cannot enter browser snapshots."},
      {"fifo",
       [&](Folder& f) {
         f.write("dist/index.html", page);
         // An ASSERT inside the lambda leaves only the lambda; the capture below would still run
         // and fail on its own check.
         ASSERT_EQ(mkfifo((f.dir.path() / "dist/pipe.js").c_str(), 0600), 0);
       },
       "Symlinks and special files cannot enter browser snapshots."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Folder folder;
    c.setup(folder);
    auto ws = folder.open();
    auto got = playtest::stable_capture(*ws, "dist");
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(got->size(), c.files);
      // Order is by the bytes of the path, not by number: among the 1000 files, f10.js comes
      // before f2.js.
      EXPECT_TRUE(std::is_sorted(got->begin(), got->end(),
                                 [](const FileEntry& a, const FileEntry& b) { return a.path < b.path; }));
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message, c.error);
    }
  }
}

TEST(CaptureFolder, ReadsRelativePathsWithModes) {
  Folder folder;
  folder.write("dist/index.html", "<html>");
  folder.write("dist/js/game.js", "go()");
  // Sets exactly 0755 whatever the umask. The mode of index.html depends on the umask, so it is
  // not checked.
  std::filesystem::permissions(folder.dir.path() / "dist/js/game.js", std::filesystem::perms(0755));
  folder.write("other.js", "not in the build");
  auto ws = folder.open();
  auto got = playtest::stable_capture(*ws, "dist");
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(paths_of(*got), (std::vector<std::string>{"index.html", "js/game.js"}));
  EXPECT_EQ((*got)[1].contents, "go()");
  EXPECT_EQ((*got)[1].mode, 0755u);
}

// The hook changes the folder at a named point inside the capture, which makes each race happen on
// every run. The first two cases use one reading through capture_folder; the last needs
// stable_capture, which reads twice and compares.
TEST(CaptureFolder, ABuildChangingWhileItIsRead) {
  {
    SCOPED_TRACE("a file deleted between its listing and its reading");
    Folder folder;
    folder.write("dist/index.html", "<html>");
    folder.write("dist/app.js", "1");
    auto ws = folder.open();
    Hook hook([&](std::string_view point) {
      // Removing a file already gone just returns false, so reaching this point more than once
      // does no harm.
      if (point == "playtest.capture.read") std::filesystem::remove(folder.dir.path() / "dist/index.html");
    });
    auto got = playtest::capture_folder(*ws, "dist");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, "Build changed during capture.");
  }
  {
    SCOPED_TRACE("a file grown past the limit between its listing and its reading");
    Folder folder;
    folder.write("dist/index.html", "<html>");
    // One byte when it is listed, so the size found at the listing is within the limit and the
    // refusal must come from the reading.
    folder.write("dist/app.js", "1");
    auto ws = folder.open();
    // Sparse: a reader that trusts the size it is handed asks for a terabyte.
    Hook hook([&](std::string_view point) {
      if (point == "playtest.capture.read")
        std::filesystem::resize_file(folder.dir.path() / "dist/app.js", 1ull << 40);
    });
    auto got = playtest::capture_folder(*ws, "dist");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, "Browser output exceeds bounded storage limits.");
  }
  {
    SCOPED_TRACE("a file rewritten between the two readings");
    Folder folder;
    folder.write("dist/index.html", "<html>");
    auto ws = folder.open();
    Hook hook([&](std::string_view point) {
      // Each reading by itself finds a valid build; only the comparison of the two shows the
      // change. The capture then fails and leaves the retry to the caller.
      if (point == "playtest.capture.between") folder.write("dist/index.html", "<html>changed");
    });
    auto got = playtest::stable_capture(*ws, "dist");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, "Browser build files changed during capture. Finish the build and retry.");
  }
}

TEST(VolumeFilter, KeepsTheBuildFolderOnly) {
  // Two entries start with "dist/" and are kept without it. The others each come close: a longer
  // folder name with the same start, a file named just "dist", and a dist folder that is not at
  // the top.
  std::vector<FileEntry> files = {{"dist/index.html", "a", 0644},
                                  {"distribution/x.js", "b", 0644},
                                  {"dist", "c", 0644},
                                  {"src/dist/y.js", "d", 0644},
                                  {"dist/js/app.js", "e", 0755}};
  auto kept = playtest::volume_filter(std::move(files), "dist");
  ASSERT_EQ(kept.size(), 2u);
  // Contents and mode pass through unchanged, and the kept entries stay in their given order.
  EXPECT_EQ(kept[0], (FileEntry{"index.html", "a", 0644}));
  EXPECT_EQ(kept[1], (FileEntry{"js/app.js", "e", 0755}));
}

}  // namespace
}  // namespace playtest_tools_test
