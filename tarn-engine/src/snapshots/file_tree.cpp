/*
 * Stores the files in a sorted map and keeps two side records that spare later work: the origin,
 * which narrows comparisons between related trees, and the digest memo, which narrows rehashing.
 * Each edit calls changing() before it touches the map, so both records learn the path while the
 * old state is still there. changed_paths reads the origin; digest, digest_from_kept and unhashed
 * read the memo. When a record has been dropped, the same answers come from a pass over all files.
 */
#include "tarn-engine/src/snapshots/file_tree.hpp"

#include <algorithm>
#include <iterator>

#include "tarn-engine/src/snapshots/file_entry.hpp"
#include "tarn-engine/src/snapshots/tree_digest.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tarn-engine/src/workspace/policy.hpp"

namespace tarn_engine::snapshots {

const std::string& SharedBytes::none_digest() {
  static const std::string empty = util::digest_hex(std::string_view());
  return empty;
}

// call_once lets one thread hash while others wait. The release store pairs with the acquire in
// digest_known(), so a thread that sees `known` also sees the finished digest.
const std::string& SharedBytes::digest() const {
  if (!bytes_) return none_digest();
  std::call_once(bytes_->hashed, [this] {
    bytes_->digest = util::digest_hex(std::string_view(bytes_->bytes));
    bytes_->known.store(true, std::memory_order_release);
  });
  return bytes_->digest;
}

// The union may name too much but misses nothing: with {x} noted in one tree and {x, y} in the
// other, both x and y are checked. Both sets are sorted, as set_union needs, and so is the result.
std::optional<std::vector<std::string>> FileTree::Origin::candidates(const Origin& a, const Origin& b) {
  if (!a.id_ || a.id_ != b.id_) return std::nullopt;
  std::vector<std::string> out;
  std::set_union(a.paths_.begin(), a.paths_.end(), b.paths_.begin(), b.paths_.end(), std::back_inserter(out));
  return out;
}

FileTree FileTree::from_entries(std::vector<FileEntry> entries) {
  FileTree tree;
  // Copies of this tree share the new id; two trees built separately get different ids and are
  // compared in full, even when built from the same entries.
  tree.origin_ = Origin::fresh();
  for (auto& e : entries) {
    if (exclusion_reason(e.path)) continue;
    tree.files_.insert_or_assign(std::move(e.path),
                                 File{SharedBytes(std::move(e.contents)), permission_bits(e.mode)});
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
  // Must come before the map edit, since the memo records whether the path was held until now, and
  // before `path` is moved from.
  changing(path);
  files_.insert_or_assign(std::move(path), File{std::move(contents), permission_bits(mode)});
}

// An existing file keeps its mode; only a new one gets NEW_FILE_MODE.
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
  // Removing an absent path returns before changing(), so the kept digest survives.
  if (it == files_.end()) return;
  changing(path);
  files_.erase(it);
}

void FileTree::share_equal(const FileTree& other) {
  // Both maps are in path order: one merge walk finds each path's
  // counterpart, and the paths where the two differ. This tree then counts
  // as `other`'s origin changed there too, and its digest is made from the
  // layout `other`'s last one left, as if `other` had changed there.
  std::vector<std::string_view> differ;
  std::vector<std::string_view> modes;  // the same bytes, another mode
  auto b = other.files_.begin();
  for (auto& [path, file] : files_) {
    for (; b != other.files_.end() && b->first < path; ++b) differ.push_back(b->first);
    if (b != other.files_.end() && b->first == path) {
      if (file.contents == b->second.contents) {
        // The buffer coming in may be unhashed where the old one was hashed. follow() can return
        // without replacing this memo's state, so the flag is cleared here.
        if (!b->second.contents.digest_known()) digest_.unhashed_buffer();
        file.contents = b->second.contents;
        // A mode difference matters to the digest alone: changed_paths compares only contents, so
        // the origin is not told.
        if (file.mode != b->second.mode) modes.push_back(path);
      } else {
        differ.push_back(path);
      }
      ++b;
    } else {
      differ.push_back(path);
    }
  }
  for (; b != other.files_.end(); ++b) differ.push_back(b->first);
  digest_.follow(other.digest_, other.files_, differ, modes);
  // Without an origin in `other` this tree keeps its own, which still holds because no file's
  // bytes changed in value.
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
      // A noted path may have been put and removed again, or written back to its old bytes, so
      // each candidate is still checked.
      if (here != there || (here && a->second.contents != b->second.contents)) out.push_back(std::move(path));
    }
    return out;
  }
  // Both maps are in path order: one merge walk gives the sorted union.
  auto a = files_.begin();
  auto b = base.files_.begin();
  while (a != files_.end() || b != base.files_.end()) {
    // With files {b, c} here and {a, c} in base, the walk gives a, then b, and compares c once.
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
    // None means removed; a file that is now empty gives an empty string instead.
    if (now) contents = *now;
    out.emplace_back(std::move(path), std::move(contents));
  }
  return out;
}

std::string FileTree::digest() const {
  if (auto kept = digest_.get()) return std::move(*kept);
  return digest_from_kept();
}

std::string FileTree::digest_from_kept() const {
  // A copy taken under the lock: the hashing below runs unlocked, and the shared pointer keeps the
  // layout alive if another thread replaces it meanwhile.
  auto last = digest_.state();
  if (!last.layout) {
    auto made = DigestMade::from_kept(files_);
    digest_.keep(made.hex, std::move(made.layout), made.hashed);
    return made.hex;
  }
  // The buffers outside `since` are the ones the last digest saw.
  auto made = DigestMade::after(files_, *last.layout, last.since);
  // Files outside `since` were not looked at again, so the new layout counts as hashed only if the
  // last one did too.
  digest_.keep(made.hex, std::move(made.layout), made.hashed && last.hashed);
  return made.hex;
}

std::string FileTree::digest(const std::vector<std::string>& content_digests) const {
  auto made = DigestMade::from_given(files_, content_digests);
  digest_.keep(made.hex, std::move(made.layout), made.hashed);
  return made.hex;
}

std::vector<const SharedBytes*> FileTree::unhashed() const {
  std::vector<const SharedBytes*> out;
  auto look = [&](const File& f) {
    if (!f.contents.digest_known()) out.push_back(&f.contents);
  };
  // An empty list means nothing is left to look at, while none means every file must be. The
  // pointers returned point into this tree's map and last until those files change.
  if (auto since = digest_.hashed_but()) {
    for (const auto& path : *since)
      if (auto it = files_.find(path); it != files_.end()) look(it->second);
    return out;
  }
  for (const auto& [path, file] : files_) look(file);
  return out;
}

void FileTree::Memo::changing(std::string_view path, const Map& files) {
  std::lock_guard lock(mu_);
  state_.value.reset();
  // The first note stands: a file created after the digest is noted as not held, and a second
  // write must not turn that into held.
  if (!state_.layout || state_.since.contains(path)) return;
  if (state_.since.size() >= MAX_SINCE) {
    state_ = State{};
    return;
  }
  state_.since.emplace(path, files.contains(path));
}

void FileTree::Memo::keep(std::string value, std::shared_ptr<const DigestLayout> layout, bool hashed) const {
  std::lock_guard lock(mu_);
  state_.value = std::move(value);
  // Read before `layout` is moved below. Without a layout changing() notes no paths, so a set flag
  // would let hashed_but() report that nothing changed.
  state_.hashed = layout && hashed;
  state_.layout = std::move(layout);
  state_.since.clear();
}

void FileTree::Memo::follow(const Memo& other, const Map& other_files,
                            const std::vector<std::string_view>& differ,
                            const std::vector<std::string_view>& modes) {
  // Copied under the other memo's lock and stored later under this one's, so the two locks are
  // never held together.
  State last = other.state();
  if (!last.layout) return;
  auto note = [&](std::string_view path) {
    // A path `other` did not change since its layout was made is as it was then.
    if (!last.since.contains(path)) last.since.emplace(path, other_files.contains(path));
  };
  for (auto path : differ) note(path);
  for (auto path : modes) note(path);
  // Returning here, as with no layout above, leaves this memo's own state, still right because the
  // tree's value did not change.
  if (last.since.size() > MAX_SINCE) return;
  // Outside `since` this tree holds `other`'s buffers, so hashed as they were.
  if (!last.since.empty()) last.value.reset();
  put(std::move(last));
}

void FileTree::Memo::unhashed_buffer() {
  std::lock_guard lock(mu_);
  state_.hashed = false;
}

std::optional<std::vector<std::string>> FileTree::Memo::hashed_but() const {
  std::lock_guard lock(mu_);
  if (!state_.hashed) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(state_.since.size());
  for (const auto& [path, was] : state_.since) out.push_back(path);
  return out;
}

}  // namespace tarn_engine::snapshots
