// A tree's digest and what it leaves behind: the BLAKE3 nodes of the byte
// stream it hashed (one line per file: path, NUL, content digest, mode as
// 4 bytes little-endian, "\n", in path order) and where the lines start. The
// digest after a few files changed rehashes only the chunks their lines
// touch and the parents above them; after a file came or went, every chunk
// from its line on (the lines after it moved). The value is always the one a
// single pass over the whole stream gives.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tarn-engine/src/snapshots/blake3_tree.hpp"
#include "tarn-engine/src/snapshots/file_tree.hpp"

namespace tarn_engine::snapshots {

// Immutable once made: the copies of a tree share it.
class DigestLayout {
 public:
  std::size_t chunks() const { return levels_[0].size(); }

 private:
  friend class LayoutPass;
  friend struct DigestMade;
  // The path of the line that holds chunk c's first byte.
  std::string_view anchor(std::size_t c) const;
  void truncate(std::size_t chunks);
  // Recomputes the parents over level-0 runs [from, to), sorted and apart.
  void raise(std::vector<std::pair<std::size_t, std::size_t>> runs);
  std::string root_hex() const;

  std::uint64_t size_ = 0;  // stream bytes
  // levels_[0]: each chunk's chaining value; levels_[k][j]: the whole
  // subtree over chunks [j << k, (j + 1) << k).
  std::vector<std::vector<blake3_tree::Cv>> levels_ = std::vector<std::vector<blake3_tree::Cv>>(1);
  // Per chunk, the line holding its first byte: where that line starts, and
  // the end of its path in anchor_paths_.
  std::vector<std::uint64_t> anchor_at_;
  std::vector<std::uint32_t> anchor_end_;
  std::string anchor_paths_;
};

struct DigestMade {
  std::string hex;
  // None when the stream cannot be followed by path (content digests of
  // another length than digest_hex's).
  std::shared_ptr<const DigestLayout> layout;
  // Every file's buffer had its digest made by the end.
  bool hashed = false;

  // From the digests the buffers keep (made here where missing).
  static DigestMade from_kept(const FileTree::Map& files);
  // From each file's content digest, given in path order.
  static DigestMade from_given(const FileTree::Map& files, const std::vector<std::string>& content_digests);
  // From `last`, the layout of these files before the paths in `changed`
  // changed, with the buffers' kept digests.
  static DigestMade after(const FileTree::Map& files, const DigestLayout& last, const ChangedSince& changed);
};

}  // namespace tarn_engine::snapshots
