// TaskTree: a task's in-memory file tree, the copy of its workspace files an
// agent run works on. A value with synchronous operations: it knows nothing of
// sandboxes, the database or the model. The tool operations answer the model
// with text, and fail with text too; both go back to the model as they are.
// Paths iterate in byte order, so listings, searches and digests need no sort.
#pragma once
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Only the sources that build or hand out entries see its definition.
namespace tarn_engine::sandbox::docker {
struct FileEntry;
}

namespace tarn_engine::agent::tree {

using sandbox::docker::FileEntry;

// Text for the model, or a failure text for it.
using Answer = std::expected<std::string, std::string>;

inline constexpr std::size_t MAX_WRITE_BYTES = 1'048'576;
inline constexpr std::uint32_t NEW_FILE_MODE = 0644;

class TaskTree {
 public:
  struct File {
    std::string contents;  // bytes, not necessarily UTF-8
    std::uint32_t mode = NEW_FILE_MODE;
    bool operator==(const File&) const = default;
  };
  using Map = std::map<std::string, File, std::less<>>;

  TaskTree() = default;
  // Entries the file policy excludes are dropped; a later duplicate wins.
  static TaskTree from_entries(std::vector<FileEntry> entries);

  const std::string* get(std::string_view path) const;
  std::optional<std::uint32_t> mode(std::string_view path) const;
  std::optional<FileEntry> entry(std::string_view path) const;
  // Unchecked stores and removals, for trusted callers.
  void put(std::string path, std::string contents, std::uint32_t mode);
  void write_bytes(std::string path, std::string bytes);
  void remove(std::string_view path);

  // The checked path, or "{} is not writable ({})" for an excluded one.
  static Answer writable_path(std::string_view path);

  // --- the file tools
  Answer read(std::string_view path, std::optional<std::uint64_t> start_line,
              std::optional<std::uint64_t> end_line) const;
  Answer list(std::string_view folder) const;
  Answer search(std::string_view pattern, std::optional<std::string_view> path) const;
  Answer write(std::string_view path, std::string contents);
  Answer edit(std::string_view path, std::string_view old_string, std::string_view new_string, bool replace_all);
  // `delete` (a keyword in C++).
  Answer delete_(std::string_view path);

  // --- comparison
  // Paths whose contents differ from `base` (added, changed, removed), sorted.
  std::vector<std::string> changed_paths(const TaskTree& base) const;
  // For each changed path, this tree's contents, or none when removed.
  std::vector<std::pair<std::string, std::optional<std::string>>> changes_from(const TaskTree& base) const;
  // BLAKE3 over path, NUL, content digest, mode (4 bytes LE), "\n" per file.
  std::string digest() const;
  // Whether ".gitignore" files held in the tree ignore `path`.
  bool ignored(std::string_view path) const;

  const Map& files() const { return files_; }
  std::size_t size() const { return files_.size(); }
  bool empty() const { return files_.empty(); }
  bool operator==(const TaskTree&) const = default;

 private:
  Map files_;
};

// The outline of a large source file: its definitions with their lines, or
// none when the language is unknown or nothing is defined.
std::optional<std::string> outline(std::string_view path, std::string_view contents, std::uint64_t lines);

}  // namespace tarn_engine::agent::tree
