// FileTree: a set of workspace files held in memory (path to contents and
// mode), as the file policy lets them in. A value: it knows nothing of
// sandboxes, the database or the model. Paths iterate in byte order, so
// listings, comparisons and digests need no sort.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Only the sources that build or hand out entries see its definition.
namespace tarn_engine::sandbox::docker {
struct FileEntry;
}

namespace tarn_engine::snapshots {

using sandbox::docker::FileEntry;

class DigestLayout;
// The paths changed since a digest, each with whether the tree held it then.
using ChangedSince = std::map<std::string, bool, std::less<>>;

inline constexpr std::uint32_t NEW_FILE_MODE = 0644;

// What a tree holds of a mode: its permission bits. A mode read from a copy
// on disk keeps its file-type bits, one a write gives has none; one form
// wherever a mode comes in keeps equal trees' digests equal.
inline constexpr std::uint32_t permission_bits(std::uint32_t mode) { return mode & 07777; }

// A file's bytes, shared by the copies of a tree that hold them: a copy of a
// tree takes references, not bytes, and a write puts in a new buffer, never
// changes one in place. So bytes one tree handed out (to a pool thread, say)
// stay as they were while another copy changes, and two trees that share a
// buffer compare equal without reading it. Reads as a const std::string.
// The buffer keeps its content digest once made, so a tree's digest after a
// change hashes only the files that changed.
class SharedBytes {
 public:
  SharedBytes() = default;
  explicit SharedBytes(std::string bytes) : bytes_(std::make_shared<const Block>(std::move(bytes))) {}

  const std::string& str() const { return bytes_ ? bytes_->bytes : none(); }
  operator const std::string&() const { return str(); }  // NOLINT(google-explicit-constructor)
  operator std::string_view() const { return str(); }    // NOLINT(google-explicit-constructor)
  std::size_t size() const { return str().size(); }
  bool empty() const { return str().empty(); }
  // digest_hex of the bytes, made once per buffer; safe from several threads.
  const std::string& digest() const;
  // Whether digest() is already made and costs no pass over the bytes.
  bool digest_known() const { return !bytes_ || bytes_->known.load(std::memory_order_acquire); }

  // The same buffer (or both empty from the start): equal without a look at the bytes.
  bool shares(const SharedBytes& other) const { return bytes_ == other.bytes_; }
  bool operator==(const SharedBytes& other) const { return shares(other) || str() == other.str(); }
  friend bool operator==(const SharedBytes& a, std::string_view b) { return std::string_view(a.str()) == b; }

 private:
  struct Block {
    explicit Block(std::string b) : bytes(std::move(b)) {}
    const std::string bytes;
    mutable std::once_flag hashed;
    mutable std::string digest;
    mutable std::atomic<bool> known{false};
  };
  static const std::string& none() {
    static const std::string empty;
    return empty;
  }
  static const std::string& none_digest();
  std::shared_ptr<const Block> bytes_;
};

class FileTree {
 public:
  struct File {
    SharedBytes contents;  // bytes, not necessarily UTF-8
    std::uint32_t mode = NEW_FILE_MODE;
    bool operator==(const File&) const = default;
  };
  using Map = std::map<std::string, File, std::less<>>;

  FileTree() = default;
  // Entries the file policy excludes are dropped; a later duplicate wins.
  // Here and in put, a mode is kept as its permission_bits.
  static FileTree from_entries(std::vector<FileEntry> entries);

  // Valid until the path is written or removed in this tree.
  const std::string* get(std::string_view path) const;
  std::optional<std::uint32_t> mode(std::string_view path) const;
  std::optional<FileEntry> entry(std::string_view path) const;
  // Unchecked stores and removals, for trusted callers.
  void put(std::string path, std::string contents, std::uint32_t mode);
  // The same with bytes another tree holds: shared, not copied.
  void put(std::string path, SharedBytes contents, std::uint32_t mode);
  void write_bytes(std::string path, std::string bytes);
  void remove(std::string_view path);

  // Paths whose contents differ from `base` (added, changed, removed), sorted.
  // Files sharing one buffer with base's are the same without a byte compared.
  std::vector<std::string> changed_paths(const FileTree& base) const;
  // For each changed path, this tree's contents, or none when removed.
  std::vector<std::pair<std::string, std::optional<std::string>>> changes_from(const FileTree& base) const;
  // BLAKE3 over path, NUL, content digest, mode (4 bytes LE), "\n" per file.
  // Kept until the files change: a large tree's is a pass over every byte,
  // and a run asks for it again at each step that records it.
  std::string digest() const;
  // The same from each file's content digest (digest_hex), given in path
  // order, one per file: for callers that hashed the contents already.
  std::string digest(const std::vector<std::string>& content_digests) const;
  // The same from the digests its buffers keep (SharedBytes::digest), for
  // callers that made them already: one pass over the paths, not the bytes.
  std::string digest_from_kept() const;
  // The digest kept from the last of those, none once the files changed.
  std::optional<std::string> kept_digest() const { return digest_.get(); }
  // The buffers whose digest is not made yet. After a digest only the files
  // changed since are looked at, not every file.
  std::vector<const SharedBytes*> unhashed() const;

  // Holds `other`'s buffer for each file whose bytes equal its file at the
  // same path: the same value, and later comparisons between the two (and
  // with the trees `other` was copied from) skip those files, as the next
  // digest does those lines of `other`'s last. A pass over both trees'
  // bytes, for a pool thread.
  void share_equal(const FileTree& other);

  const Map& files() const { return files_; }
  std::size_t size() const { return files_.size(); }
  bool empty() const { return files_.empty(); }
  bool operator==(const FileTree&) const = default;

 protected:
  // Every change to `files_` goes through here first, with the path it changes.
  void changing(std::string_view path) {
    digest_.changing(path, files_);
    origin_.changed(path);
  }

  Map files_;

 private:
  // Which files can differ from another tree: trees copied from one built
  // tree share its origin, and each notes the paths it changed since, so a
  // comparison of two of them looks only at those paths, not at every file.
  // A tree that changed too many paths stops noting them and is compared in
  // full. Not part of a tree's value.
  class Origin {
   public:
    static Origin fresh() {
      Origin o;
      o.id_ = std::make_shared<const char>(0);
      return o;
    }
    void changed(std::string_view path) {
      if (!id_) return;
      if (paths_.size() >= MAX_NOTED) {
        *this = Origin();
        return;
      }
      paths_.emplace(path);
    }
    // The paths where `a` and `b` may differ, or none when every file must be compared.
    static std::optional<std::vector<std::string>> candidates(const Origin& a, const Origin& b);
    bool tracked() const { return id_ != nullptr; }
    bool operator==(const Origin&) const { return true; }

   private:
    static constexpr std::size_t MAX_NOTED = 4096;
    std::shared_ptr<const char> id_;
    std::set<std::string, std::less<>> paths_;
  };
  Origin origin_;

  // The last digest of `files_`, with the layout it leaves for the next one
  // and the paths changed since. Copied with the files (the layout shared,
  // never changed); a tree moved from is empty and keeps none. Reads of one
  // const tree may come from more than one thread, hence the lock.
  class Memo {
   public:
    Memo() = default;
    Memo(const Memo& other) : state_(other.state()) {}
    Memo(Memo&& other) noexcept : state_(other.take()) {}
    Memo& operator=(const Memo& other) {
      if (this != &other) put(other.state());
      return *this;
    }
    Memo& operator=(Memo&& other) noexcept {
      if (this != &other) put(other.take());
      return *this;
    }
    // Not part of a tree's value.
    bool operator==(const Memo&) const { return true; }

    std::optional<std::string> get() const {
      std::lock_guard lock(mu_);
      return state_.value;
    }
    // `path` is about to change in `files`.
    void changing(std::string_view path, const Map& files);
    struct State {
      std::optional<std::string> value;
      // The last digest's layout, none when the next is made from nothing.
      std::shared_ptr<const DigestLayout> layout;
      // path -> whether the tree held it when `layout` was made.
      ChangedSince since;
      // Every buffer held when `layout` was made had its digest made.
      bool hashed = false;
    };
    State state() const {
      std::lock_guard lock(mu_);
      return state_;
    }
    void keep(std::string value, std::shared_ptr<const DigestLayout> layout, bool hashed) const;
    // A buffer whose digest may not be made came in without a change.
    void unhashed_buffer();
    // Takes `other`'s layout for a tree that differs from `other`'s files
    // where `differ` (contents, or a file only one holds) and `modes` say.
    void follow(const Memo& other, const Map& other_files, const std::vector<std::string_view>& differ,
                const std::vector<std::string_view>& modes);
    // The paths changed since a digest that made every buffer's, or none.
    std::optional<std::vector<std::string>> hashed_but() const;

   private:
    // Paths noted before a full pass is the cheaper one.
    static constexpr std::size_t MAX_SINCE = 1024;

    State take() {
      std::lock_guard lock(mu_);
      return std::exchange(state_, State{});
    }
    void put(State s) {
      std::lock_guard lock(mu_);
      state_ = std::move(s);
    }

    mutable std::mutex mu_;
    mutable State state_;
  };
  Memo digest_;
};

}  // namespace tarn_engine::snapshots
