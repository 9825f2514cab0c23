// Where the desktop engines' programs are found. They are macOS
// applications at fixed places; under a root that tests name
// (TARN_TEST_NATIVE_ROOT) those places are looked up. Without one, the Linux
// places: Blender on PATH, the Unity editor where Unity Hub puts it; Xcode
// and Unreal are never found.
#pragma once
#include <filesystem>
#include <optional>
#include <string_view>

namespace tarn_engine::platform {

class NativeLocator {
 public:
  // The process's locator: under the test root when one is set, else the Linux places.
  static const NativeLocator& system();
  explicit NativeLocator(std::optional<std::filesystem::path> root) : root_(std::move(root)) {}

  // The program of the engine `id` ("blender", "unity", "unreal", "xcode"):
  // a regular file (links followed) at its place; for Unity and Unreal the
  // last of the version folders that hold one, by byte order of the paths.
  // None for an engine not installed or not known. Looked up on every call.
  std::optional<std::filesystem::path> executable(std::string_view id) const;

 private:
  static std::optional<std::filesystem::path> linux_executable(std::string_view id);
  std::optional<std::filesystem::path> root_;
};

}  // namespace tarn_engine::platform
