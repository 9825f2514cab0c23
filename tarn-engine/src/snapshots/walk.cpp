#include "tarn-engine/src/snapshots/walk.hpp"

#include <blake3.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <unordered_set>

#include "tarn-engine/src/blobs/batch.hpp"
#include "tarn-engine/src/blobs/blob_store.hpp"
#include "tarn-engine/src/runtime/runtime.hpp"
#include "tarn-engine/src/text/text.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tarn-engine/src/util/paths.hpp"
#include "tarn-engine/src/workspace/policy.hpp"
#include "tarn-engine/src/workspace/workspace.hpp"

namespace tarn_engine::snapshots {

namespace {

using error::EngineError;
using tarn_domain::api::EntryKind;
using tarn_domain::api::ExcludedPath;
using tarn_domain::protocol::ErrorCode;
using tarn_domain::protocol::RetryClass;

EngineError limit(std::string message) {
  return EngineError(ErrorCode::LimitExceeded, RetryClass::NEVER, std::move(message));
}

bool skipped_temporary(std::string_view name) {
  return name == ".DS_Store" || name.starts_with(".tarn-tmp-");
}

// The rules of both readers for one folder's listing, in its order:
// `on_dir` hears each subfolder to enter, `on_excluded` what is left out
// (reason text, path), `on_file` gets each admitted file's path, its name and
// the stamp the listing saw, if any.
template <class Dir, class Excluded, class File>
Result<void> classify(const std::string& folder, std::vector<workspace::Workspace::StampedEntry>& listing,
                      Dir on_dir, Excluded on_excluded, File on_file) {
  for (auto& [name, kind, stamp] : listing) {
    std::string path = paths::join(folder, name);
    switch (kind) {
      case EntryKind::dir:
        if (is_excluded_dir(name))
          on_excluded(EXCLUDED_DIRECTORY, std::move(path));
        else
          on_dir(std::move(path));
        break;
      case EntryKind::symlink:
        on_excluded("symlink", std::move(path));
        break;
      case EntryKind::other:
        on_excluded("not a regular file", std::move(path));
        break;
      case EntryKind::file:
        if (skipped_temporary(name)) break;
        if (is_git_name(name)) {
          on_excluded(EXCLUDED_DIRECTORY, std::move(path));
          break;
        }
        if (secret_reason(name)) {
          on_excluded(SECRET, std::move(path));
          break;
        }
        TRY(on_file(std::move(path), std::string_view(name), stamp));
        break;
    }
  }
  return ok();
}

// Folder by folder, root first, then depth first with the last-listed
// subfolder first. `list` gives a folder's stamped entries.
template <class List, class Excluded, class File>
Result<void> traverse(List list, Excluded on_excluded, File on_file) {
  std::vector<std::string> stack{""};
  while (!stack.empty()) {
    const std::string folder = std::move(stack.back());
    stack.pop_back();
    auto listing = TRY(list(folder));
    TRY(classify(
        folder, listing, [&](std::string path) { stack.push_back(std::move(path)); }, on_excluded, on_file));
  }
  return ok();
}

}  // namespace

bool stamp_settled(const workspace::FileStamp& stamp, std::chrono::system_clock::time_point read_at) {
  auto at = [](const workspace::FileTime& t) {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(t.seconds) + std::chrono::nanoseconds(t.nanoseconds)));
  };
  if (!stamp.stat.modified) return false;
  const auto newest = std::max(at(*stamp.stat.modified), at(stamp.changed));
  return newest + STAMP_SETTLE_TIME < read_at;
}

std::size_t StatCache::size() const {
  std::size_t n = 0;
  for (const auto& [_, folder] : folders) n += folder->size();
  return n;
}

const StatCache::Entry* StatCache::find(std::string_view path) const {
  const auto [folder, name] = paths::split(path);
  auto it = folders.find(folder);
  if (it == folders.end()) return nullptr;
  for (const auto& [n, e] : *it->second)
    if (n == name) return &e;
  return nullptr;
}

StatCache::Entry* StatCache::edit(std::string_view path) {
  const auto [folder, name] = paths::split(path);
  auto it = folders.find(folder);
  if (it == folders.end()) return nullptr;
  auto own = std::make_shared<Folder>(*it->second);
  it->second = own;
  for (auto& [n, e] : *own)
    if (n == name) return &e;
  return nullptr;
}

std::string_view encoding_of(std::span<const std::uint8_t> bytes) {
  return text::decode(bytes) ? std::string_view("utf-8") : std::string_view("binary");
}

namespace {

// Files are read on this many pool threads beside the walk's own.
constexpr unsigned READ_HELPERS = 3;
// Folders are listed and their entries sorted out on this many: a warm walk
// is mostly this work. With the readers and the walk's own thread it leaves
// the pool enough threads for the database's four connections.
constexpr unsigned PREPARE_HELPERS = 8;
// Steps gathered before their files are read together: enough to keep the
// threads busy, few enough that a walk past a limit stops soon after it.
constexpr std::size_t STEPS_PER_ROUND = 2048;

using Buffer = std::pair<std::vector<std::uint8_t>, std::int64_t>;

// One thing the traversal met, in its order. Files to read are read in
// rounds on several threads; what they gave is then taken in this order, so
// limits, exclusions and the first failure come out as in a walk that read
// one file after the other.
struct Step {
  enum class Kind : std::uint8_t { Excluded, Known, Buffer, Disk };
  enum class Outcome : std::uint8_t { Gone, TooLarge, Taken };
  Kind kind;
  std::uint32_t folder = 0;  // Known and Disk: the folder's place in the walk's list
  std::string path;
  std::string_view reason;         // Excluded
  std::uint32_t known_index = 0;   // Known: its place in the folder's record
  const Buffer* buffer = nullptr;  // Buffer
  // Known: the entry from the record and what the listing saw, but for the
  // path. Buffer and Disk: what the read gave.
  Outcome outcome = Outcome::Gone;
  ManifestEntry entry;
  std::optional<std::pair<std::string, StatCache::Entry>> cache;
  // A failure met before the file is counted against the limits, or after
  // (storing its blob), or a thrown exception, handed on where it happened.
  std::optional<EngineError> before_count, after_count;
  std::exception_ptr thrown;
};

void read_buffer(const workspace::Workspace& ws, blobs::BlobBatch& batch, Step& s) {
  auto st = ws.stat(s.path);
  if (!st) {
    s.before_count = std::move(st.error());
    return;
  }
  s.outcome = Step::Outcome::Taken;
  const auto& bytes = s.buffer->first;
  s.entry.encoding = encoding_of(bytes);
  s.entry.byte_length = bytes.size();
  s.entry.file_mode = *st ? (*st)->mode : DEFAULT_MODE;
  s.entry.buffer_revision = s.buffer->second;
  s.entry.source_kind = "buffer";
  auto digest = batch.put(bytes);
  if (!digest)
    s.after_count = std::move(digest.error());
  else
    s.entry.blob_digest = std::move(*digest);
}

void read_disk(const workspace::Workspace& ws, blobs::BlobBatch& batch, Step& s) {
  const auto read_at = std::chrono::system_clock::now();
  auto st = ws.stamp(s.path);
  if (!st) {
    s.before_count = std::move(st.error());
    return;
  }
  if (!*st) return;
  if ((*st)->stat.size > MAX_FILE_BYTES) {
    s.outcome = Step::Outcome::TooLarge;
    return;
  }
  auto read = ws.read_stable(s.path);
  if (!read) {
    s.before_count = std::move(read.error());
    return;
  }
  if (!*read) return;
  s.outcome = Step::Outcome::Taken;
  const auto& bytes = (*read)->first;
  s.entry.encoding = encoding_of(bytes);
  s.entry.byte_length = bytes.size();
  s.entry.file_mode = (*read)->second.mode;
  auto digest = batch.put(bytes);
  if (!digest) {
    s.after_count = std::move(digest.error());
    return;
  }
  s.entry.blob_digest = std::move(*digest);
  // Kept only when nothing about the file changed from before the read to
  // after it; a file gone or swapped by now is simply read again next time.
  auto after = ws.stamp(s.path);
  if (after && *after && **after == **st && (*read)->second == (*st)->stat)
    s.cache.emplace(paths::split(s.path).second,
                    StatCache::Entry{**st, read_at, s.entry.blob_digest, s.entry.encoding});
}

// One round of reads, shared with the helper threads. Helpers that start
// after the round closed leave at once and touch nothing else.
struct Round {
  const workspace::Workspace* ws = nullptr;
  blobs::BlobBatch* batch = nullptr;
  std::vector<Step*> work;
  std::atomic<std::size_t> next{0};
  std::mutex mu;
  std::condition_variable idle;
  unsigned active = 0;
  bool closed = false;
};

void read_some(Round& r) {
  for (;;) {
    const std::size_t i = r.next.fetch_add(1);
    if (i >= r.work.size()) return;
    Step& s = *r.work[i];
    try {
      if (s.kind == Step::Kind::Buffer)
        read_buffer(*r.ws, *r.batch, s);
      else
        read_disk(*r.ws, *r.batch, s);
    } catch (...) {
      s.thrown = std::current_exception();
    }
  }
}

void read_round(const workspace::Workspace& ws, blobs::BlobBatch& batch, std::vector<Step>& steps) {
  auto round = std::make_shared<Round>();
  round->ws = &ws;
  round->batch = &batch;
  for (Step& s : steps)
    if (s.kind == Step::Kind::Buffer || s.kind == Step::Kind::Disk) round->work.push_back(&s);
  if (round->work.empty()) return;
  const std::size_t helpers = std::min<std::size_t>(READ_HELPERS, round->work.size() - 1);
  for (std::size_t h = 0; h < helpers; ++h)
    boost::asio::post(runtime::blocking_pool(), [round] {
      {
        std::lock_guard lock(round->mu);
        if (round->closed) return;
        ++round->active;
      }
      read_some(*round);
      std::lock_guard lock(round->mu);
      if (--round->active == 0) round->idle.notify_all();
    });
  read_some(*round);
  std::unique_lock lock(round->mu);
  round->closed = true;
  round->idle.wait(lock, [&] { return round->active == 0; });
}

// The next walk's record of each folder, built from the steps in walk order.
// A folder whose files all kept the earlier walk's entries shares that record.
class CacheBuilder {
 public:
  struct Listed {
    std::string path;
    std::shared_ptr<const StatCache::Folder> known;
  };
  std::vector<Listed> listed;  // by folder number

  explicit CacheBuilder(StatCache& out) : out_(out) {}
  void known(const Step& s) {
    open(s.folder);
    items_.push_back(Item{s.known_index, std::nullopt});
  }
  void read(Step& s) {
    open(s.folder);
    items_.push_back(Item{NOT_KNOWN, std::move(s.cache)});
    fresh_ = true;
  }
  // Ends the folder in progress.
  void close() {
    if (current_ == NONE) return;
    Listed& folder = listed[current_];
    if (!fresh_ && folder.known && items_.size() == folder.known->size()) {
      // The items are ascending places in that record: all of them.
      out_.folders.emplace(std::move(folder.path), std::move(folder.known));
    } else if (!items_.empty()) {
      auto record = std::make_shared<StatCache::Folder>();
      record->reserve(items_.size());
      for (auto& item : items_)
        record->push_back(item.fresh ? std::move(*item.fresh) : (*folder.known)[item.known_index]);
      out_.folders.emplace(std::move(folder.path), std::move(record));
    }
    current_ = NONE;
    items_.clear();
    fresh_ = false;
  }

 private:
  static constexpr std::uint32_t NONE = UINT32_MAX;
  static constexpr std::uint32_t NOT_KNOWN = UINT32_MAX;
  struct Item {
    std::uint32_t known_index;
    std::optional<std::pair<std::string, StatCache::Entry>> fresh;
  };
  void open(std::uint32_t folder) {
    if (folder == current_) return;
    close();
    current_ = folder;
  }
  StatCache& out_;
  std::uint32_t current_ = NONE;
  std::vector<Item> items_;
  bool fresh_ = false;
};

// A folder as the walk takes it: its entries as steps in listing order (the
// Known and Disk ones not yet given their folder's number), the subfolders
// to enter in listing order, and the folder's record in the earlier cache.
struct Prepared {
  std::vector<Step> steps;
  std::vector<std::string> subfolders;
  std::shared_ptr<const StatCache::Folder> known;
};
using Preparing = Result<Prepared>;

// Lists a folder and settles what each entry is without touching the files:
// a pure function of the listing, the earlier cache and the buffers, so that
// it can run on any thread.
Preparing prepare(const workspace::Workspace& ws, const std::string& folder, const StatCache* known,
                  const BufferMap& buffers) {
  auto listing = TRY(ws.stamped_entries(folder));
  Prepared out;
  if (known)
    if (auto it = known->folders.find(folder); it != known->folders.end()) out.known = it->second;
  // The record and the listing are both in name order: one pass matches them.
  const StatCache::Folder* record = out.known.get();
  std::size_t next = 0;
  out.steps.reserve(listing.size());
  auto dir = [&](std::string path) { out.subfolders.push_back(std::move(path)); };
  auto excluded = [&](std::string_view reason, std::string path) {
    out.steps.push_back(Step{.kind = Step::Kind::Excluded, .path = std::move(path), .reason = reason});
  };
  auto file = [&](std::string path, std::string_view name,
                  const std::optional<workspace::FileStamp>& listed) -> Result<void> {
    if (!buffers.empty())
      if (auto it = buffers.find(path); it != buffers.end()) {
        out.steps.push_back(Step{.kind = Step::Kind::Buffer, .path = std::move(path), .buffer = &it->second});
        return ok();
      }
    // What the listing saw answers for a file it found regular; anything
    // else is asked again by path, which reports what became of it.
    if (listed && listed->stat.size <= MAX_FILE_BYTES && record) {
      while (next < record->size() && (*record)[next].first < name) ++next;
      if (next < record->size() && (*record)[next].first == name) {
        const std::size_t at = next++;
        const StatCache::Entry& e = (*record)[at].second;
        // A file whose stamp says it holds what an earlier walk stored.
        if (e.stamp == *listed && stamp_settled(e.stamp, e.read_at)) {
          out.steps.push_back(Step{.kind = Step::Kind::Known,
                                   .path = std::move(path),
                                   .known_index = static_cast<std::uint32_t>(at),
                                   .entry = ManifestEntry{.blob_digest = e.blob_digest,
                                                          .byte_length = listed->stat.size,
                                                          .file_mode = listed->stat.mode,
                                                          .encoding = e.encoding}});
          return ok();
        }
      }
    }
    out.steps.push_back(Step{.kind = Step::Kind::Disk, .path = std::move(path)});
    return ok();
  };
  TRY(classify(folder, listing, dir, excluded, file));
  return out;
}

// Folders prepared ahead of the walk on pool threads and handed out in the
// walk's own order. A folder no helper has started is prepared by the walk
// itself, and a failed listing reaches the walk only at that folder, so what
// it meets is what one listing after the other gives.
class Prefetch {
 public:
  using Job = std::function<Preparing(const std::string&)>;
  Prefetch(Job job, unsigned helpers) : s_(std::make_shared<Shared>()) {
    s_->job = std::move(job);
    s_->todo.emplace_back();
    for (unsigned h = 0; h < helpers; ++h)
      boost::asio::post(runtime::blocking_pool(), [s = s_] { help(*s); });
  }
  Prefetch(const Prefetch&) = delete;
  Prefetch& operator=(const Prefetch&) = delete;
  // Helpers still preparing are waited for: the job uses the walk's inputs.
  ~Prefetch() {
    std::unique_lock lock(s_->mu);
    s_->closed = true;
    s_->changed.notify_all();
    s_->changed.wait(lock, [&] { return s_->active == 0; });
  }

  Preparing take(const std::string& folder) {
    Shared& s = *s_;
    std::unique_lock lock(s.mu);
    if (auto it = s.started.find(folder); it != s.started.end()) {
      Slot* slot = &it->second;
      s.changed.wait(lock, [&] { return slot->done; });
      Preparing out = std::move(*slot->prepared);
      const std::exception_ptr thrown = slot->thrown;
      s.started.erase(folder);  // by key: other threads' inserts may have moved `it`
      if (thrown) std::rethrow_exception(thrown);
      return out;
    }
    if (auto at = std::find(s.todo.rbegin(), s.todo.rend(), folder); at != s.todo.rend())
      s.todo.erase(std::next(at).base());
    ++s.preparing;
    lock.unlock();
    Preparing out = [&]() -> Preparing {
      try {
        return s.job(folder);
      } catch (...) {
        lock.lock();
        --s.preparing;
        s.changed.notify_all();
        throw;
      }
    }();
    lock.lock();
    --s.preparing;
    queue_subfolders(s, out);
    s.changed.notify_all();
    return out;
  }

 private:
  struct Slot {
    bool done = false;
    std::optional<Preparing> prepared;
    std::exception_ptr thrown;
  };
  struct Shared {
    Job job;
    std::mutex mu;
    std::condition_variable changed;
    std::vector<std::string> todo;  // not started, the next one last
    std::unordered_map<std::string, Slot> started;
    unsigned preparing = 0;  // folders under way: each may add folders
    unsigned active = 0;     // helpers inside help()
    bool closed = false;
  };

  // The folders the walk will enter, the last listed on top, as it takes them.
  static void queue_subfolders(Shared& s, const Preparing& prepared) {
    if (!prepared) return;
    for (const auto& path : prepared->subfolders) s.todo.push_back(path);
  }

  static void help(Shared& s) {
    std::unique_lock lock(s.mu);
    if (s.closed) return;
    ++s.active;
    for (;;) {
      // Nothing to start and nothing under way that could add any: done.
      s.changed.wait(lock, [&] { return s.closed || !s.todo.empty() || s.preparing == 0; });
      if (s.closed || s.todo.empty()) break;
      std::string folder = std::move(s.todo.back());
      s.todo.pop_back();
      Slot* slot = &s.started[folder];
      ++s.preparing;
      lock.unlock();
      std::optional<Preparing> prepared;
      std::exception_ptr thrown;
      try {
        prepared.emplace(s.job(folder));
      } catch (...) {
        thrown = std::current_exception();
      }
      lock.lock();
      --s.preparing;
      if (prepared) queue_subfolders(s, *prepared);
      slot->prepared = std::move(prepared);
      slot->thrown = thrown;
      slot->done = true;
      s.changed.notify_all();
    }
    --s.active;
    s.changed.notify_all();
  }

  std::shared_ptr<Shared> s_;
};

}  // namespace

Result<Walk> walk(const workspace::Workspace& ws, const blobs::BlobStore& blobs, BufferMap buffers,
                  const StatCache* known) {
  // The new blobs wait for the disk together, once, before the walk returns.
  blobs::BlobBatch batch(blobs);
  auto out = TRY(walk_into(ws, batch, std::move(buffers), known));
  TRY(batch.flush());
  return out;
}

Result<Walk> walk_into(const workspace::Workspace& ws, blobs::BlobBatch& batch, BufferMap buffers,
                       const StatCache* known) {
  Walk out;
  if (known) {
    out.cache.folders.reserve(known->folders.size());
    const std::size_t files = known->size();
    out.entries.reserve(files);
    out.registered.reserve(files);
  }
  std::unordered_set<std::string> taken_buffers;
  auto count = [&](std::uint64_t bytes) -> Result<void> {
    if (out.entries.size() >= MAX_FILES)
      return std::unexpected(limit(fmt::format("more than {} files", MAX_FILES)));
    out.total_bytes += bytes;
    if (out.total_bytes > MAX_TOTAL_BYTES)
      return std::unexpected(limit("workspace is larger than the snapshot limit"));
    return ok();
  };

  CacheBuilder cache(out.cache);
  std::vector<Step> steps;
  steps.reserve(STEPS_PER_ROUND);
  // Reads the round's files, then takes every step in order.
  auto settle = [&]() -> Result<void> {
    read_round(ws, batch, steps);
    for (Step& s : steps) {
      switch (s.kind) {
        case Step::Kind::Excluded:
          out.excluded.push_back(ExcludedPath{.path = std::move(s.path), .reason = std::string(s.reason)});
          continue;
        case Step::Kind::Known:
          TRY(count(s.entry.byte_length));
          s.entry.path = std::move(s.path);
          out.entries.push_back(std::move(s.entry));
          out.registered.push_back(true);
          cache.known(s);
          continue;
        case Step::Kind::Buffer:
        case Step::Kind::Disk:
          break;
      }
      if (s.thrown) std::rethrow_exception(s.thrown);
      if (s.before_count) return std::unexpected(std::move(*s.before_count));
      if (s.outcome == Step::Outcome::Gone) continue;
      if (s.outcome == Step::Outcome::TooLarge) {
        out.excluded.push_back(ExcludedPath{.path = std::move(s.path), .reason = "too large"});
        continue;
      }
      TRY(count(s.entry.byte_length));
      if (s.after_count) return std::unexpected(std::move(*s.after_count));
      if (s.cache) cache.read(s);
      s.entry.path = std::move(s.path);
      out.entries.push_back(std::move(s.entry));
      out.registered.push_back(false);
    }
    steps.clear();
    return ok();
  };
  auto add = [&](Step s) -> Result<void> {
    steps.push_back(std::move(s));
    if (steps.size() < STEPS_PER_ROUND) return ok();
    return settle();
  };
  {
    auto job = [&ws, known, &buffers](const std::string& folder) {
      return prepare(ws, folder, known, buffers);
    };
    Prefetch ahead(job, PREPARE_HELPERS);
    std::vector<std::string> stack{""};
    while (!stack.empty()) {
      const std::string folder = std::move(stack.back());
      stack.pop_back();
      Prepared prepared = TRY(ahead.take(folder));
      const auto number = static_cast<std::uint32_t>(cache.listed.size());
      cache.listed.push_back(CacheBuilder::Listed{folder, std::move(prepared.known)});
      for (Step& s : prepared.steps) {
        if (s.kind == Step::Kind::Excluded) {
          // Cannot fail: a full round is settled by the next file, or at the end.
          steps.push_back(std::move(s));
          continue;
        }
        if (s.kind == Step::Kind::Buffer) taken_buffers.insert(s.path);
        s.folder = number;
        TRY(add(std::move(s)));
      }
      for (auto& path : prepared.subfolders) stack.push_back(std::move(path));
    }
  }
  TRY(settle());
  cache.close();

  // Unsaved files that are not on disk: no limits and no folder rules apply.
  for (auto& [path, buffer] : buffers) {
    if (taken_buffers.contains(path)) continue;
    if (secret_reason(paths::split(path).second)) continue;
    ManifestEntry e;
    e.blob_digest = TRY(batch.put(buffer.first));
    e.byte_length = buffer.first.size();
    out.total_bytes += buffer.first.size();
    e.file_mode = DEFAULT_MODE;
    e.encoding = "utf-8";
    e.buffer_revision = buffer.second;
    e.source_kind = "buffer";
    e.path = path;
    out.entries.push_back(std::move(e));
    out.registered.push_back(false);
  }
  auto by_path = [](const ManifestEntry& a, const ManifestEntry& b) { return a.path < b.path; };
  if (!std::is_sorted(out.entries.begin(), out.entries.end(), by_path)) {
    std::vector<std::uint32_t> order(out.entries.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
      return by_path(out.entries[a], out.entries[b]);
    });
    std::vector<ManifestEntry> entries;
    std::vector<bool> registered;
    entries.reserve(order.size());
    registered.reserve(order.size());
    for (std::uint32_t i : order) {
      entries.push_back(std::move(out.entries[i]));
      registered.push_back(out.registered[i]);
    }
    out.entries = std::move(entries);
    out.registered = std::move(registered);
  }
  return out;
}

std::string manifest_digest(const std::vector<ManifestEntry>& entries) {
  const auto by_path = [](const ManifestEntry* a, const ManifestEntry* b) { return a->path < b->path; };
  std::vector<const ManifestEntry*> order;
  order.reserve(entries.size());
  for (const auto& e : entries) order.push_back(&e);
  // A walk lists its files in path order already; the sort is then skipped.
  if (!std::is_sorted(order.begin(), order.end(), by_path))
    std::stable_sort(order.begin(), order.end(), by_path);
  blake3_hasher h;
  blake3_hasher_init(&h);
  // The lines are hashed in large pieces: one update per short line costs
  // more than the hashing, and a long input is hashed many chunks at a time.
  constexpr std::size_t PIECE = 64 * 1024;
  std::string text;
  text.reserve(PIECE + 512);
  for (const ManifestEntry* e : order) {
    text.append(e->path);
    text.push_back('\0');
    text.append(e->blob_digest);
    text.push_back('\0');
    fmt::format_to(std::back_inserter(text), "{}", e->byte_length);
    text.push_back('\0');
    fmt::format_to(std::back_inserter(text), "{:o}", e->file_mode);
    text.push_back('\n');
    if (text.size() >= PIECE) {
      blake3_hasher_update(&h, text.data(), text.size());
      text.clear();
    }
  }
  blake3_hasher_update(&h, text.data(), text.size());
  std::uint8_t hash[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&h, hash, sizeof hash);
  return util::to_hex(hash);
}

Result<std::vector<sandbox::docker::FileEntry>> read_tree(const workspace::Workspace& ws) {
  std::vector<sandbox::docker::FileEntry> out;
  std::uint64_t total = 0;
  auto too_large = [] { return std::unexpected(limit("the project is larger than the agent can hold")); };
  auto file = [&](std::string path, std::string_view,
                  const std::optional<workspace::FileStamp>&) -> Result<void> {
    auto st = TRY(ws.stat(path));
    if (!st || st->size > MAX_FILE_BYTES) return ok();
    auto read = TRY(ws.read_stable(path));
    if (!read) return ok();
    if (out.size() >= MAX_FILES || total + read->first.size() > MAX_TOTAL_BYTES) return too_large();
    total += read->first.size();
    out.push_back({.path = std::move(path),
                   .contents = std::string(read->first.begin(), read->first.end()),
                   .mode = read->second.mode});
    return ok();
  };
  auto list = [&](const std::string& folder) { return ws.stamped_entries(folder); };
  TRY(traverse(
      list, [](std::string_view, std::string) {}, file));
  return out;
}

}  // namespace tarn_engine::snapshots
