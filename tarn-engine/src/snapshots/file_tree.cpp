#include "tarn-engine/src/snapshots/file_tree.hpp"

#include <blake3.h>

#include <algorithm>
#include <array>
#include <iterator>

#include "tarn-engine/src/snapshots/file_entry.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tarn-engine/src/workspace/policy.hpp"

namespace tarn_engine::snapshots {

const std::string& SharedBytes::none_digest() {
  static const std::string empty = util::digest_hex(std::string_view());
  return empty;
}

const std::string& SharedBytes::digest() const {
  if (!bytes_) return none_digest();
  std::call_once(bytes_->hashed, [this] {
    bytes_->digest = util::digest_hex(std::string_view(bytes_->bytes));
    bytes_->known.store(true, std::memory_order_release);
  });
  return bytes_->digest;
}

std::optional<std::vector<std::string>> FileTree::Origin::candidates(const Origin& a, const Origin& b) {
  if (!a.id_ || a.id_ != b.id_) return std::nullopt;
  std::vector<std::string> out;
  std::set_union(a.paths_.begin(), a.paths_.end(), b.paths_.begin(), b.paths_.end(), std::back_inserter(out));
  return out;
}

FileTree FileTree::from_entries(std::vector<FileEntry> entries) {
  FileTree tree;
  tree.origin_ = Origin::fresh();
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
  changing(path);
  files_.insert_or_assign(std::move(path), File{std::move(contents), mode});
}

void FileTree::write_bytes(std::string path, std::string bytes) {
  changing(path);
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
  changing(path);
  files_.erase(it);
}

void FileTree::share_equal(const FileTree& other) {
  // Both maps are in path order: one merge walk finds each path's
  // counterpart, and the paths where the two differ. This tree then counts
  // as `other`'s origin changed there too.
  std::vector<std::string_view> differ;
  auto b = other.files_.begin();
  for (auto& [path, file] : files_) {
    for (; b != other.files_.end() && b->first < path; ++b) differ.push_back(b->first);
    if (b != other.files_.end() && b->first == path) {
      if (file.contents == b->second.contents)
        file.contents = b->second.contents;
      else
        differ.push_back(path);
      ++b;
    } else {
      differ.push_back(path);
    }
  }
  for (; b != other.files_.end(); ++b) differ.push_back(b->first);
  if (!other.origin_.tracked()) return;
  origin_ = other.origin_;
  for (auto path : differ) origin_.changed(path);
}

std::vector<std::string> FileTree::changed_paths(const FileTree& base) const {
  std::vector<std::string> out;
  if (auto maybe = Origin::candidates(origin_, base.origin_)) {
    for (auto& path : *maybe) {
      auto a = files_.find(path);
      auto b = base.files_.find(path);
      const bool here = a != files_.end(), there = b != base.files_.end();
      if (here != there || (here && a->second.contents != b->second.contents)) out.push_back(std::move(path));
    }
    return out;
  }
  // Both maps are in path order: one merge walk gives the sorted union.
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
  return digest_from_kept();
}

namespace {

// BLAKE3 over path, NUL, content digest, mode (4 bytes LE), "\n" per file,
// the lines gathered into large pieces: BLAKE3 hashes many chunks of one
// update at once, and a file's few bytes alone would not.
template <class Files, class ContentDigest>
std::string tree_digest(const Files& files, ContentDigest&& content_digest) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  constexpr std::size_t PIECE = 64 << 10;
  std::string piece;
  piece.reserve(PIECE + 4096);
  for (const auto& [path, file] : files) {
    piece.append(path);
    piece.push_back('\0');
    piece.append(content_digest(file));
    const char mode[4] = {static_cast<char>(file.mode & 0xff), static_cast<char>((file.mode >> 8) & 0xff),
                          static_cast<char>((file.mode >> 16) & 0xff),
                          static_cast<char>((file.mode >> 24) & 0xff)};
    piece.append(mode, sizeof mode);
    piece.push_back('\n');
    if (piece.size() >= PIECE) {
      blake3_hasher_update(&h, piece.data(), piece.size());
      piece.clear();
    }
  }
  blake3_hasher_update(&h, piece.data(), piece.size());
  std::array<std::uint8_t, BLAKE3_OUT_LEN> out{};
  blake3_hasher_finalize(&h, out.data(), out.size());
  return util::to_hex(out);
}

}  // namespace

std::string FileTree::digest_from_kept() const {
  std::string hex =
      tree_digest(files_, [](const File& f) -> const std::string& { return f.contents.digest(); });
  digest_.set(hex);
  return hex;
}

std::string FileTree::digest(const std::vector<std::string>& content_digests) const {
  auto content = content_digests.begin();
  std::string hex = tree_digest(files_, [&](const File&) -> const std::string& { return *content++; });
  digest_.set(hex);
  return hex;
}

}  // namespace tarn_engine::snapshots
