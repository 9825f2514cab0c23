// TaskTree: a task's in-memory file tree, the copy of its workspace files an
// agent run works on: a FileTree with the model's file tools. The tool
// operations answer the model with text, and fail with text too; both go back
// to the model as they are.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarn-engine/src/agent/turns/gitignore.hpp"
#include "tarn-engine/src/snapshots/file_tree.hpp"

namespace tarn_engine::agent::tree {

using snapshots::FileEntry;
using snapshots::NEW_FILE_MODE;

// Text for the model, or a failure text for it.
using Answer = std::expected<std::string, std::string>;

inline constexpr std::size_t MAX_WRITE_BYTES = 1'048'576;

class TaskTree : public snapshots::FileTree {
 public:
  TaskTree() = default;
  explicit TaskTree(FileTree files) : FileTree(std::move(files)) {}
  // Entries the file policy excludes are dropped; a later duplicate wins.
  static TaskTree from_entries(std::vector<FileEntry> entries);

  // The checked path, or "{} is not writable ({})" for an excluded one.
  static Answer writable_path(std::string_view path);

  // --- the file tools
  Answer read(std::string_view path, std::optional<std::uint64_t> start_line,
              std::optional<std::uint64_t> end_line) const;
  Answer list(std::string_view folder) const;
  Answer search(std::string_view pattern, std::optional<std::string_view> path) const;
  Answer write(std::string_view path, std::string contents);
  Answer edit(std::string_view path, std::string_view old_string, std::string_view new_string,
              bool replace_all);
  // `delete` (a keyword in C++).
  Answer delete_(std::string_view path);

  // Whether ".gitignore" files held in the tree ignore `path`.
  bool ignored(std::string_view path) const;
  // The same for many paths, each ".gitignore" parsed once; it reads the
  // tree, which must outlive it and stay unchanged meanwhile.
  gitignore::Matcher ignore_matcher() const;

  bool operator==(const TaskTree&) const = default;
};

// The outline of a large source file: its definitions with their lines, or
// none when the language is unknown or nothing is defined.
std::optional<std::string> outline(std::string_view path, std::string_view contents, std::uint64_t lines);

}  // namespace tarn_engine::agent::tree
