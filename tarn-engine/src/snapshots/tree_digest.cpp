#include "tarn-engine/src/snapshots/tree_digest.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "tarn-engine/src/util/ids.hpp"

namespace tarn_engine::snapshots {

namespace {

using blake3_tree::CHUNK_LEN;
using Runs = std::vector<std::pair<std::size_t, std::size_t>>;

// digest_hex's length: lines of such digests can be measured from their path.
constexpr std::size_t DIGEST_HEX = 64;
constexpr std::uint64_t LINE_EXTRA = 1 + DIGEST_HEX + 4 + 1;
// Bytes gathered before their whole chunks are hashed: BLAKE3 hashes many
// chunks at once, and a line's few bytes alone would not.
constexpr std::size_t PIECE = 64 << 10;
constexpr std::size_t TO_END = std::numeric_limits<std::size_t>::max();

std::uint64_t line_len(std::string_view path) { return path.size() + LINE_EXTRA; }

// Adds [from, to) to runs sorted by start, joining one it meets.
void add_run(Runs& runs, std::size_t from, std::size_t to) {
  if (!runs.empty() && from <= runs.back().second)
    runs.back().second = std::max(runs.back().second, to);
  else
    runs.emplace_back(from, to);
}

}  // namespace

std::string_view DigestLayout::anchor(std::size_t c) const {
  const std::size_t from = c == 0 ? 0 : anchor_end_[c - 1];
  return std::string_view(anchor_paths_).substr(from, anchor_end_[c] - from);
}

void DigestLayout::truncate(std::size_t chunks) {
  levels_[0].resize(chunks);
  anchor_at_.resize(chunks);
  anchor_end_.resize(chunks);
  anchor_paths_.resize(chunks == 0 ? 0 : anchor_end_[chunks - 1]);
}

void DigestLayout::raise(Runs runs) {
  for (std::size_t k = 1;; ++k) {
    const std::size_t size = levels_[k - 1].size() / 2;
    if (size == 0) {
      levels_.resize(k);
      return;
    }
    if (levels_.size() <= k) levels_.emplace_back();
    const auto& below = levels_[k - 1];
    auto& level = levels_[k];
    level.resize(size);
    // A parent changes with either child.
    Runs up;
    for (auto [from, to] : runs) {
      const std::size_t a = from / 2, b = std::min((to + 1) / 2, size);
      if (a < b) add_run(up, a, b);
    }
    for (auto [from, to] : up) blake3_tree::parents(&below[2 * from], to - from, &level[from]);
    runs = std::move(up);
  }
}

std::string DigestLayout::root_hex() const {
  // The root's right spine: the whole subtrees the chunk count's bits give,
  // largest first, joined from the right.
  const std::size_t n = chunks();
  std::vector<const blake3_tree::Cv*> subtrees;
  std::size_t at = 0;
  for (std::size_t k = levels_.size(); k-- > 0;) {
    if (((n >> k) & 1) == 0) continue;
    subtrees.push_back(&levels_[k][at >> k]);
    at += std::size_t{1} << k;
  }
  if (subtrees.size() == 1) {
    const auto& top = levels_[levels_.size() - 2];
    return blake3_tree::root_hex(top[0], top[1]);
  }
  blake3_tree::Cv right = *subtrees.back();
  for (std::size_t i = subtrees.size() - 2; i > 0; --i) {
    const blake3_tree::Cv pair[2] = {*subtrees[i], right};
    blake3_tree::parents(pair, 1, &right);
  }
  return blake3_tree::root_hex(*subtrees[0], right);
}

// Makes the lines of the stream from one file on and hashes their chunks.
class LayoutPass {
 public:
  LayoutPass(DigestLayout& out, bool anchors) : out_(out), anchors_(anchors) { buf_.reserve(PIECE + 4096); }

  // Lines from `it` on, the first starting at byte `at` and holding chunk
  // `from`'s first byte; hashes chunks [from, to), or to the stream's end.
  template <class Content>
  void lay_out(const FileTree::Map& files, FileTree::Map::const_iterator it, std::uint64_t at,
               std::size_t from, std::size_t to, Content&& content) {
    buf_.clear();
    base_ = at;
    next_ = from;
    to_ = to;
    const std::uint64_t stop = to == TO_END ? std::numeric_limits<std::uint64_t>::max() : to * CHUNK_LEN;
    for (; it != files.end() && at < stop; ++it) {
      const auto& [path, file] = *it;
      const std::string& digest = content(file);
      uniform_ = uniform_ && digest.size() == DIGEST_HEX;
      buf_.append(path);
      buf_.push_back('\0');
      buf_.append(digest);
      for (int b = 0; b < 4; ++b) buf_.push_back(static_cast<char>((file.mode >> (8 * b)) & 0xff));
      buf_.push_back('\n');
      const std::uint64_t start = at;
      at += path.size() + 2 + digest.size() + 4;
      if (anchors_)
        while (out_.anchor_at_.size() * CHUNK_LEN < at) {
          out_.anchor_at_.push_back(start);
          out_.anchor_paths_.append(path);
          out_.anchor_end_.push_back(out_.anchor_paths_.size());
        }
      if (buf_.size() >= PIECE) hash_whole(at);
    }
    if (it != files.end()) {
      hash_whole(at);
      return;
    }
    // The stream ends here.
    out_.size_ = at;
    if (from == 0 && at <= CHUNK_LEN) {
      single_ = util::digest_hex(std::string_view(buf_));
      out_.levels_.assign(1, {});
      return;
    }
    hash_whole(at);
    if (at % CHUNK_LEN != 0 && next_ == at / CHUNK_LEN && next_ < to_) {
      place(next_ + 1);
      out_.levels_[0][next_] =
          blake3_tree::chunk(std::string_view(buf_).substr(next_ * CHUNK_LEN - base_), next_);
    }
  }

  // The digest of `files` from nothing kept.
  template <class Content>
  static DigestMade scratch(const FileTree::Map& files, Content&& content) {
    auto layout = std::make_shared<DigestLayout>();
    DigestMade made;
    made.hashed = true;
    LayoutPass pass(*layout, true);
    pass.lay_out(files, files.begin(), 0, 0, TO_END, [&](const FileTree::File& f) -> const std::string& {
      const std::string& digest = content(f);
      made.hashed = made.hashed && f.contents.digest_known();
      return digest;
    });
    made.hex = pass.finish(0);
    if (pass.uniform_) made.layout = std::move(layout);
    return made;
  }

  // The digest, once the chunks from `from` on are made.
  std::string finish(std::size_t from) {
    if (single_) return *single_;
    out_.raise({{from, out_.chunks()}});
    return out_.root_hex();
  }

 private:
  // Hashes the whole chunks the bytes up to `end` complete.
  void hash_whole(std::uint64_t end) {
    const std::size_t upto = std::min<std::uint64_t>(to_, end / CHUNK_LEN);
    if (upto <= next_) return;
    place(upto);
    blake3_tree::whole_chunks(buf_.data() + (next_ * CHUNK_LEN - base_), upto - next_, next_,
                              &out_.levels_[0][next_]);
    const std::size_t used = upto * CHUNK_LEN - base_;
    buf_.erase(0, used);
    base_ += used;
    next_ = upto;
  }
  void place(std::size_t chunks) {
    if (out_.levels_[0].size() < chunks) out_.levels_[0].resize(chunks);
  }

  DigestLayout& out_;
  const bool anchors_;
  std::string buf_;
  std::uint64_t base_ = 0;  // the stream offset of buf_[0]
  std::size_t next_ = 0;    // the first chunk not hashed yet
  std::size_t to_ = TO_END;
  bool uniform_ = true;
  std::optional<std::string> single_;
};

namespace {

const std::string& buffer_digest(const FileTree::File& f) { return f.contents.digest(); }

}  // namespace

DigestMade DigestMade::from_kept(const FileTree::Map& files) {
  return LayoutPass::scratch(files, buffer_digest);
}

DigestMade DigestMade::from_given(const FileTree::Map& files,
                                  const std::vector<std::string>& content_digests) {
  auto given = content_digests.begin();
  return LayoutPass::scratch(files, [&](const FileTree::File&) -> const std::string& { return *given++; });
}

DigestMade DigestMade::after(const FileTree::Map& files, const DigestLayout& last,
                             const ChangedSince& changed) {
  const std::size_t chunks = last.chunks();
  if (chunks < 2 || changed.empty()) return from_kept(files);
  // The chunk whose line holds byte 0 is the first file's: anchor(0) is the
  // least path of the last stream.
  auto anchors_below = [&](std::string_view path, bool or_equal) {
    std::size_t lo = 0, hi = chunks;
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      const auto a = last.anchor(mid);
      if (a < path || (or_equal && a == path))
        lo = mid + 1;
      else
        hi = mid;
    }
    return lo;
  };
  auto made = std::make_shared<DigestLayout>(last);
  DigestMade out;
  out.hashed = true;
  const bool same_lines = std::all_of(changed.begin(), changed.end(),
                                      [&](const auto& c) { return c.second && files.contains(c.first); });
  if (same_lines) {
    // The same paths, so the same line lengths: only the chunks the changed
    // lines lie in differ.
    Runs runs;
    for (const auto& [path, was] : changed) {
      const std::size_t below = anchors_below(path, true);
      if (below == 0) return from_kept(files);
      auto it = files.find(last.anchor(below - 1));
      if (it == files.end()) return from_kept(files);
      std::uint64_t at = last.anchor_at_[below - 1];
      for (; it != files.end() && it->first < path; ++it) at += line_len(it->first);
      add_run(runs, at / CHUNK_LEN, (at + line_len(path) - 1) / CHUNK_LEN + 1);
    }
    LayoutPass pass(*made, false);
    for (auto [from, to] : runs)
      pass.lay_out(files, files.find(last.anchor(from)), last.anchor_at_[from], from, to, buffer_digest);
    made->raise(std::move(runs));
    out.hex = made->root_hex();
  } else {
    // A file came or went: the lines after it moved, so every chunk from
    // the one that holds the first changed line's start is made again.
    const std::size_t below = anchors_below(changed.begin()->first, false);
    if (below == 0) return from_kept(files);
    const std::size_t from = below - 1;
    auto it = files.find(last.anchor(from));
    if (it == files.end()) return from_kept(files);
    made->truncate(from);
    LayoutPass pass(*made, true);
    pass.lay_out(files, it, last.anchor_at_[from], from, TO_END, buffer_digest);
    out.hex = pass.finish(from);
  }
  out.layout = std::move(made);
  return out;
}

}  // namespace tarn_engine::snapshots
