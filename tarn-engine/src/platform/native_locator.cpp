#include "tarn-engine/src/platform/native_locator.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "tarn-engine/src/util/test_knobs.hpp"

namespace tarn_engine::platform {

namespace fs = std::filesystem;

namespace {

bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::status(p, ec));
}

// The last of the kept paths, compared component by component, byte by byte.
std::optional<fs::path> last_of(std::vector<fs::path> found) {
  if (found.empty()) return std::nullopt;
  auto byte_order = [](const fs::path& a, const fs::path& b) {
    return std::lexicographical_compare(
        a.begin(), a.end(), b.begin(), b.end(),
        [](const fs::path& x, const fs::path& y) { return x.native() < y.native(); });
  };
  fs::path best = found.front();
  for (const auto& p : found)
    if (byte_order(best, p)) best = p;
  return best;
}

// An executable regular file named `name` in one of PATH's absolute folders
// (a relative entry would make the answer depend on the engine's working
// folder), the first in PATH's order.
std::optional<fs::path> on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  const std::string_view all(path);
  for (std::size_t start = 0; start <= all.size();) {
    std::size_t end = all.find(':', start);
    if (end == std::string_view::npos) end = all.size();
    const fs::path folder(all.substr(start, end - start));
    start = end + 1;
    if (!folder.is_absolute()) continue;
    fs::path p = folder / name;
    if (regular_file(p) && ::access(p.c_str(), X_OK) == 0) return p;
  }
  return std::nullopt;
}

}  // namespace

const NativeLocator& NativeLocator::system() {
  static const NativeLocator locator = [] {
    const auto root = util::test_knob("TARN_TEST_NATIVE_ROOT");
    if (!root || root->empty()) return NativeLocator(std::nullopt);
    return NativeLocator(fs::path(*root));
  }();
  return locator;
}

std::optional<fs::path> NativeLocator::executable(std::string_view id) const {
  if (!root_) return linux_executable(id);
  // The macOS places, under the root.
  const auto at = [this](std::string_view mac_path) { return *root_ / fs::path(mac_path).relative_path(); };
  const auto fixed = [&](std::string_view mac_path) -> std::optional<fs::path> {
    fs::path p = at(mac_path);
    if (regular_file(p)) return p;
    return std::nullopt;
  };
  const auto in_each = [&](std::string_view folder, std::string_view inside) -> std::optional<fs::path> {
    std::vector<fs::path> kept;
    std::error_code ec;
    fs::directory_iterator it(at(folder), ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      fs::path p = it->path() / fs::path(inside);
      if (regular_file(p)) kept.push_back(std::move(p));
    }
    return last_of(std::move(kept));
  };
  if (id == "xcode") return fixed("/Applications/Xcode.app/Contents/Developer/usr/bin/xcodebuild");
  if (id == "blender") return fixed("/Applications/Blender.app/Contents/MacOS/Blender");
  if (id == "unity") return in_each("/Applications/Unity/Hub/Editor", "Unity.app/Contents/MacOS/Unity");
  if (id == "unreal")
    return in_each("/Users/Shared/Epic Games",
                   "Engine/Binaries/Mac/UnrealEditor.app/Contents/MacOS/UnrealEditor");
  return std::nullopt;
}

std::optional<fs::path> NativeLocator::linux_executable(std::string_view id) {
  if (id == "blender") return on_path("blender");
  if (id == "unity") {
    // Unity Hub installs each editor version under ~/Unity/Hub/Editor/<version>/Editor/Unity.
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home != '/') return std::nullopt;
    std::vector<fs::path> kept;
    std::error_code ec;
    fs::directory_iterator it(fs::path(home) / "Unity/Hub/Editor", ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      fs::path p = it->path() / "Editor/Unity";
      if (regular_file(p)) kept.push_back(std::move(p));
    }
    return last_of(std::move(kept));
  }
  // Xcode is macOS only; Unreal on Linux is built from source to no fixed place.
  return std::nullopt;
}

}  // namespace tarn_engine::platform
