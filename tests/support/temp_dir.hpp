// TempDir: a fresh folder under the system's temporary folder, removed with
// everything in it when the value goes. `path()` is canonical (no links).
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

namespace tarn_test {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "tarn-test");
  // Under `base` instead (created when missing).
  TempDir(std::string_view prefix, const std::filesystem::path& base);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// Writes a whole file, creating missing parents; throws on failure.
void write_file(const std::filesystem::path& file, std::string_view contents);
// The whole file; throws when it cannot be read.
std::string read_file(const std::filesystem::path& file);

}  // namespace tarn_test
