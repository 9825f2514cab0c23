// Where the desktop engines' programs are found under a root: the fixed
// places must hold regular files, and of several version folders the last by
// byte order of the paths (not by version number) is taken.
#include "tarn-engine/src/platform/native_locator.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace native_locator_test {
namespace {

namespace fs = std::filesystem;
using tarn_engine::platform::NativeLocator;

const std::string UNITY_HUB = "Applications/Unity/Hub/Editor";
const std::string UNITY = "Unity.app/Contents/MacOS/Unity";
const std::string EPIC = "Users/Shared/Epic Games";
const std::string UNREAL = "Engine/Binaries/Mac/UnrealEditor.app/Contents/MacOS/UnrealEditor";

TEST(NativeLocator, VersionFoldersByByteOrder) {
  struct Case {
    std::string what, id, base, inside;
    std::vector<std::string> with, without;
    std::optional<std::string> chosen;
  } cases[] = {
      {"the newer major", "unity", UNITY_HUB, UNITY, {"2022.3.9f1", "6000.0.23f1"}, {}, "6000.0.23f1"},
      {"9 after 10 by bytes", "unity", UNITY_HUB, UNITY, {"2022.3.9f1", "2022.3.10f1"}, {}, "2022.3.9f1"},
      {"a folder without the program is skipped",
       "unity",
       UNITY_HUB,
       UNITY,
       {"2022.3.9f1"},
       {"6000.0.23f1"},
       "2022.3.9f1"},
      {"no folder has it", "unity", UNITY_HUB, UNITY, {}, {"2022.3.9f1"}, std::nullopt},
      {"Unreal the same way", "unreal", EPIC, UNREAL, {"UE_5.3", "UE_5.4"}, {"UE_5.5"}, "UE_5.4"},
  };
  for (const auto& c : cases) {
    tarn_test::TempDir root("tnative");
    for (const auto& v : c.with) tarn_test::write_file(root / c.base / v / c.inside, "x");
    for (const auto& v : c.without) fs::create_directories(root / c.base / v / "Unity.app");
    const auto found = NativeLocator(root.path()).executable(c.id);
    if (c.chosen)
      EXPECT_EQ(found, root / c.base / *c.chosen / c.inside) << c.what;
    else
      EXPECT_FALSE(found) << c.what;
  }
}

TEST(NativeLocator, FixedPlacesNeedRegularFiles) {
  tarn_test::TempDir root("tnative");
  const fs::path blender = root / "Applications/Blender.app/Contents/MacOS/Blender";
  const fs::path xcodebuild = root / "Applications/Xcode.app/Contents/Developer/usr/bin/xcodebuild";
  const NativeLocator locator(root.path());
  EXPECT_FALSE(locator.executable("blender"));
  fs::create_directories(xcodebuild);
  EXPECT_FALSE(locator.executable("xcode"));
  // A link to a file counts; the answer is looked up again on each call.
  tarn_test::write_file(root / "real-blender", "x");
  fs::create_directories(blender.parent_path());
  fs::create_symlink(root / "real-blender", blender);
  EXPECT_EQ(locator.executable("blender"), blender);
  EXPECT_FALSE(locator.executable("maya"));
  // Without a root the Linux places: never Xcode or Unreal, Blender only on PATH.
  EXPECT_FALSE(NativeLocator(std::nullopt).executable("xcode"));
  EXPECT_FALSE(NativeLocator(std::nullopt).executable("unreal"));
  const char* was = std::getenv("PATH");
  const std::string old_path = was != nullptr ? was : "";
  ::setenv("PATH", root.path().c_str(), 1);
  EXPECT_FALSE(NativeLocator(std::nullopt).executable("blender"));
  ::setenv("PATH", old_path.c_str(), 1);
}

}  // namespace
}  // namespace native_locator_test
