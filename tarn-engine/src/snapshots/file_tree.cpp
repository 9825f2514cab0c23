#include "tarn-engine/src/snapshots/file_tree.hpp"

#include <blake3.h>

#include <array>

#include "tarn-engine/src/snapshots/file_entry.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tarn-engine/src/workspace/policy.hpp"

namespace tarn_engine::snapshots {

FileTree FileTree::from_entries(std::vector<FileEntry> entries) {
  FileTree tree;
  for (auto& e : entries) {
    if (exclusion_reason(e.path)) continue;
    tree.files_.insert_or_assign(std::move(e.path), File{SharedBytes(std::move(e.contents)), e.mode});
  }
  return tree;
}

const std::string* FileTree::get(std::string_view path) const {
  auto it = files_.find(path);
  return it == files_.end() ? nullptr : &it->second.contents.str();
}

std::optional<std::uint32_t> FileTree::mode(std::string_view path) const {
  auto it = files_.find(path);
  if (it == files_.end()) return std::nullopt;
  return it->second.mode;
}

std::optional<FileEntry> FileTree::entry(std::string_view path) const {
  auto it = files_.find(path);
  if (it == files_.end()) return std::nullopt;
  return FileEntry{it->first, it->second.contents, it->second.mode};
}

void FileTree::put(std::string path, std::string contents, std::uint32_t mode) {
  put(std::move(path), SharedBytes(std::move(contents)), mode);
}

void FileTree::put(std::string path, SharedBytes contents, std::uint32_t mode) {
  changing();
  files_.insert_or_assign(std::move(path), File{std::move(contents), mode});
}

void FileTree::write_bytes(std::string path, std::string bytes) {
  changing();
  auto it = files_.find(path);
  if (it != files_.end()) {
    it->second.contents = SharedBytes(std::move(bytes));
    return;
  }
  files_.emplace(std::move(path), File{SharedBytes(std::move(bytes)), NEW_FILE_MODE});
}

void FileTree::remove(std::string_view path) {
  auto it = files_.find(path);
  if (it == files_.end()) return;
  changing();
  files_.erase(it);
}

void FileTree::share_equal(const FileTree& other) {
  // Both maps are in path order: one walk finds each path's counterpart.
  auto b = other.files_.begin();
  for (auto& [path, file] : files_) {
    while (b != other.files_.end() && b->first < path) ++b;
    if (b == other.files_.end()) return;
    if (b->first == path && file.contents == b->second.contents) file.contents = b->second.contents;
  }
}

std::vector<std::string> FileTree::changed_paths(const FileTree& base) const {
  // Both maps are in path order: one merge walk gives the sorted union.
  std::vector<std::string> out;
  auto a = files_.begin();
  auto b = base.files_.begin();
  while (a != files_.end() || b != base.files_.end()) {
    if (b == base.files_.end() || (a != files_.end() && a->first < b->first)) {
      out.push_back(a->first);
      ++a;
    } else if (a == files_.end() || b->first < a->first) {
      out.push_back(b->first);
      ++b;
    } else {
      if (a->second.contents != b->second.contents) out.push_back(a->first);
      ++a;
      ++b;
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::optional<std::string>>> FileTree::changes_from(
    const FileTree& base) const {
  std::vector<std::pair<std::string, std::optional<std::string>>> out;
  for (auto& path : changed_paths(base)) {
    const std::string* now = get(path);
    std::optional<std::string> contents;
    if (now) contents = *now;
    out.emplace_back(std::move(path), std::move(contents));
  }
  return out;
}

std::string FileTree::digest() const {
  if (auto kept = digest_.get()) return std::move(*kept);
  std::vector<std::string> contents;
  contents.reserve(files_.size());
  for (const auto& [path, file] : files_)
    contents.push_back(util::digest_hex(std::string_view(file.contents)));
  return digest(contents);
}

std::string FileTree::digest(const std::vector<std::string>& content_digests) const {
  blake3_hasher h;
  blake3_hasher_init(&h);
  auto content = content_digests.begin();
  for (const auto& [path, file] : files_) {
    blake3_hasher_update(&h, path.data(), path.size());
    const std::uint8_t zero = 0;
    blake3_hasher_update(&h, &zero, 1);
    blake3_hasher_update(&h, content->data(), content->size());
    ++content;
    std::array<std::uint8_t, 4> mode = {
        static_cast<std::uint8_t>(file.mode), static_cast<std::uint8_t>(file.mode >> 8),
        static_cast<std::uint8_t>(file.mode >> 16), static_cast<std::uint8_t>(file.mode >> 24)};
    blake3_hasher_update(&h, mode.data(), mode.size());
    const char nl = '\n';
    blake3_hasher_update(&h, &nl, 1);
  }
  std::array<std::uint8_t, BLAKE3_OUT_LEN> out{};
  blake3_hasher_finalize(&h, out.data(), out.size());
  std::string hex = util::to_hex(out);
  digest_.set(hex);
  return hex;
}

}  // namespace tarn_engine::snapshots
