/*
 * Turns lists of files into gnutar archives in memory and reads such archives back through
 * libarchive, either from one buffer or from chunks that are still arriving. Both ways of reading
 * end in the same entry loop, which normalises paths, filters entries and enforces the size limit.
 * For the streamed way, a coroutine awaits room, pushes chunks and finally calls finish, while the
 * reader blocks in pull, which libarchive reaches through a callback. The queue and its flags are
 * shared under one mutex; a condition variable wakes the reader and two timers wake the
 * coroutines. When the streamed read returns, for whatever reason, the feed is abandoned so that
 * the sending side can stop.
 */
#include "tarn-engine/src/sandbox/docker/tar.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <limits>
#include <memory>
#include <set>

#include "domain/json/utf8.hpp"
#include "tarn-engine/src/sandbox/docker/archive_feed.hpp"

namespace tarn_engine::sandbox::docker {

namespace {

struct WriteGuard {
  archive* a;
  ~WriteGuard() { archive_write_free(a); }
};
struct ReadGuard {
  archive* a;
  ~ReadGuard() { archive_read_free(a); }
};
struct EntryGuard {
  archive_entry* e;
  ~EntryGuard() { archive_entry_free(e); }
};

// The path with its "." segments dropped; none when it may not be written.
std::optional<std::string> clean_path(std::string_view path) {
  // Refuses the whole path on a leading slash, an embedded NUL or a ".." segment, even a harmless
  // one as in "a/../b". Otherwise "./a//b/" becomes "a/b", and "." is refused because nothing is
  // left of it.
  if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos) return std::nullopt;
  std::string out;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const auto seg = path.substr(start, end - start);
    if (seg == "..") return std::nullopt;
    if (!seg.empty() && seg != ".") {
      if (!out.empty()) out.push_back('/');
      out.append(seg);
    }
    // For the last segment end equals the path's size, so this steps past it and ends the loop.
    start = end + 1;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// The client pointer is build_tar's output string. Returning the full length tells libarchive that
// nothing is left over to be offered again.
la_ssize_t append_cb(archive*, void* client, const void* buffer, std::size_t length) {
  static_cast<std::string*>(client)->append(static_cast<const char*>(buffer), length);
  return static_cast<la_ssize_t>(length);
}

// libarchive may have no message to give, and a std::string must not be built from a null pointer,
// hence the fallback.
std::string text_of(archive* a, std::string_view fallback) {
  const char* s = archive_error_string(a);
  return s != nullptr ? std::string(s) : std::string(fallback);
}

}  // namespace

// All paths are checked before any archive is started, so one bad path refuses the whole list. The
// cleaned paths keep the order of the input, which lets the later loop pair them with files by
// index.
std::expected<std::string, std::string> build_tar(const std::vector<FileEntry>& files) {
  std::vector<std::string> paths;
  // A set drops repeats and sorts a parent before its children, since a prefix sorts first:
  // "a/b/c.txt" yields "a", then "a/b".
  std::set<std::string> folders;
  for (const auto& f : files) {
    auto p = clean_path(f.path);
    if (!p)
      return std::unexpected(
          fmt::format("invalid path in archive: {:?}", tarn_domain::json::lossy_utf8(f.path)));
    for (auto slash = p->find('/'); slash != std::string::npos; slash = p->find('/', slash + 1)) {
      folders.insert(p->substr(0, slash));
    }
    paths.push_back(std::move(*p));
  }
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const std::int64_t mtime =
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now).count());

  // Declared before the writer guard so that it is destroyed after it: freeing an unfinished
  // writer may still flush through append_cb into this string.
  std::string out;
  WriteGuard w{archive_write_new()};
  if (w.a == nullptr) return std::unexpected(std::string("cannot make a tar writer"));
  archive_write_set_format_gnutar(w.a);
  // No padding beyond the end-of-archive blocks.
  archive_write_set_bytes_per_block(w.a, 512);
  archive_write_set_bytes_in_last_block(w.a, 1);
  if (archive_write_open(w.a, &out, nullptr, append_cb, nullptr) != ARCHIVE_OK) {
    return std::unexpected(text_of(w.a, "cannot start the archive"));
  }
  EntryGuard e{archive_entry_new()};
  // One entry object serves all headers, so it is cleared first to keep fields of the previous
  // entry from leaking into the next. The size has to be known here because tar puts it ahead of
  // the data. A warning from libarchive counts as failure, unlike on the reading side.
  const auto header = [&](const std::string& name, mode_t type, unsigned mode, la_int64_t size) -> bool {
    archive_entry_clear(e.e);
    archive_entry_set_pathname(e.e, name.c_str());
    archive_entry_set_filetype(e.e, type);
    archive_entry_set_perm(e.e, mode);
    archive_entry_set_uid(e.e, 1000);
    archive_entry_set_gid(e.e, 1000);
    archive_entry_set_size(e.e, size);
    archive_entry_set_mtime(e.e, mtime, 0);
    return archive_write_header(w.a, e.e) == ARCHIVE_OK;
  };
  for (const auto& folder : folders) {
    if (!header(folder + "/", AE_IFDIR, 0755, 0))
      return std::unexpected(text_of(w.a, "cannot write a folder"));
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& data = files[i].contents;
    // Only the permission bits are kept, so a mode of 04755 is written as 0755.
    if (!header(paths[i], AE_IFREG, files[i].mode & 0777, static_cast<la_int64_t>(data.size()))) {
      return std::unexpected(text_of(w.a, "cannot write a file"));
    }
    if (!data.empty() &&
        archive_write_data(w.a, data.data(), data.size()) != static_cast<la_ssize_t>(data.size())) {
      return std::unexpected(text_of(w.a, "cannot write a file"));
    }
  }
  // Closing writes the end-of-archive blocks through append_cb, so it must come before the string
  // is returned.
  if (archive_write_close(w.a) != ARCHIVE_OK) return std::unexpected(text_of(w.a, "cannot end the archive"));
  return out;
}

namespace {

// The regular files of an opened reader, in archive order. No entry's buffer
// is made larger than `bound` ahead of its bytes, whatever its header claims;
// past `limit` bytes of kept contents the read is refused, before a file
// whose header claims more than is left is read at all.
std::expected<std::vector<FileEntry>, std::string> read_entries(archive* a, std::size_t bound,
                                                                bool (*leave_out)(std::string_view),
                                                                std::uint64_t limit,
                                                                bool files_only = false) {
  std::vector<FileEntry> out;
  // Stays at or below limit throughout, so that the unsigned limit - kept cannot wrap round.
  std::uint64_t kept = 0;
  const auto over = [] { return std::unexpected(std::string(OVER_CAPTURE_LIMIT)); };
  // Used for entry names and hard link targets alike, so "./a/b" and "/a/b" both become "a/b" and
  // can be matched with each other.
  const auto path_of = [](const char* raw) {
    std::string_view name = raw != nullptr ? raw : "";
    while (name.starts_with("./")) name.remove_prefix(2);
    while (name.starts_with("/")) name.remove_prefix(1);
    return tarn_domain::json::lossy_utf8(name);
  };
  archive_entry* entry = nullptr;
  while (true) {
    const int rc = archive_read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return std::unexpected(text_of(a, "malformed archive"));
    // Hard links report the regular type of their target. Where only files
    // may be, a second name of a file read earlier is that file again, as a
    // folder read finds it.
    if (files_only && archive_entry_hardlink(entry) != nullptr) {
      const std::string target = path_of(archive_entry_hardlink(entry));
      // Only files already kept can be found, so a link whose target is not among them refuses the
      // archive. The copy counts against the limit like contents of its own.
      auto first = std::find_if(out.begin(), out.end(), [&](const FileEntry& f) { return f.path == target; });
      if (first == out.end()) return std::unexpected(std::string(NOT_ONLY_FILES));
      if (first->contents.size() > limit - kept) return over();
      // Copied before the push_back below, which may reallocate the vector and leave the iterator
      // dangling.
      FileEntry again = *first;
      again.path = path_of(archive_entry_pathname(entry));
      kept += again.contents.size();
      out.push_back(std::move(again));
      archive_read_data_skip(a);
      continue;
    }
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr) {
      // Folders are passed over in either mode. Anything else that is not a regular file, such as
      // a symbolic link, ends the read when only files may be there and is skipped otherwise.
      if (files_only && archive_entry_filetype(entry) != AE_IFDIR)
        return std::unexpected(std::string(NOT_ONLY_FILES));
      archive_read_data_skip(a);
      continue;
    }
    FileEntry f;
    f.path = path_of(archive_entry_pathname(entry));
    // Asked before the size is looked at, so a file that is left out costs no memory and cannot
    // trip the limit, however large it is.
    if (leave_out != nullptr && leave_out(f.path)) {
      if (archive_read_data_skip(a) != ARCHIVE_OK) return std::unexpected(text_of(a, "malformed archive"));
      continue;
    }
    f.mode = static_cast<std::uint32_t>(archive_entry_mode(entry) & 07777);
    // Straight into the entry's own bytes: the header's size, though never
    // more than the bound ahead of the bytes that came, whatever a header
    // claims; then whatever more the entry turns out to hold.
    const la_int64_t size = archive_entry_size(entry);
    const std::size_t claimed = size > 0 ? static_cast<std::size_t>(size) : 0;
    if (claimed > limit - kept) return over();
    std::size_t filled = 0;
    f.contents.resize(std::min(claimed, bound));
    char more[4096];
    while (true) {
      // Grows only once the buffer is full of bytes that really came. With a bound of 1 MiB and a
      // claim of 5 MiB the sizes run 1, 2, 4 and then 5 MiB.
      if (filled == f.contents.size() && filled < claimed)
        f.contents.resize(std::min(claimed, std::max(2 * filled, bound)));
      // False once the claimed size is filled. The read then goes to the side buffer, because a
      // read of zero bytes into the full one would return 0 and look like the entry's end.
      const bool in_place = filled < f.contents.size();
      const la_ssize_t n = in_place
                               ? archive_read_data(a, f.contents.data() + filled, f.contents.size() - filled)
                               : archive_read_data(a, more, sizeof more);
      if (n < 0) return std::unexpected(text_of(a, "malformed archive"));
      if (n == 0) break;
      // Checked before the bytes are counted, so kept + filled never passes limit and the
      // subtraction cannot wrap.
      if (static_cast<std::uint64_t>(n) > limit - kept - filled) return over();
      if (!in_place) f.contents.append(more, static_cast<std::size_t>(n));
      filled += static_cast<std::size_t>(n);
    }
    // Cuts off the zero bytes that resize added beyond what was read.
    f.contents.resize(filled);
    kept += filled;
    out.push_back(std::move(f));
  }
  return out;
}

// Only tar formats are enabled and no decompression filter, so a compressed archive is not
// unpacked. The archive pointer may be null, which callers check.
ReadGuard tar_reader() {
  ReadGuard r{archive_read_new()};
  if (r.a != nullptr) {
    archive_read_support_format_tar(r.a);
    archive_read_support_format_gnutar(r.a);
  }
  return r;
}

struct FeedReader {
  ArchiveFeed& feed;
  // The first chunk, taken before the reader was opened.
  std::string first;
  // The chunk the reader is working through, kept until it asks again.
  std::string handed;
};

// libarchive uses the returned buffer until its next call, so the chunk has to live in handed. A
// return of 0 means the end of input and -1 a failure.
la_ssize_t pull_cb(archive* a, void* client, const void** buffer) {
  auto* reader = static_cast<FeedReader*>(client);
  if (!reader->first.empty()) {
    reader->handed = std::move(reader->first);
    // A moved-from string has unspecified contents; without the clear, the first chunk might seem
    // to be still waiting.
    reader->first.clear();
  } else if (!reader->feed.pull(reader->handed)) {
    // pull returns false both at the end and after abandonment. Without this check a broken-off
    // download would pass for a normal end of input.
    if (reader->feed.abandoned()) {
      archive_set_error(a, ECANCELED, "the archive stopped arriving");
      return -1;
    }
    return 0;
  }
  *buffer = reader->handed.data();
  return static_cast<la_ssize_t>(reader->handed.size());
}

}  // namespace

std::expected<std::vector<FileEntry>, std::string> read_tar(std::string_view archive_bytes) {
  if (archive_bytes.empty()) return std::vector<FileEntry>{};
  ReadGuard r = tar_reader();
  if (r.a == nullptr) return std::unexpected(std::string("cannot make a tar reader"));
  if (archive_read_open_memory(r.a, archive_bytes.data(), archive_bytes.size()) != ARCHIVE_OK) {
    return std::unexpected(text_of(r.a, "not a tar archive"));
  }
  // The bytes are already in memory, so the archive's own size serves as the bound, and no limit
  // applies to the contents.
  return read_entries(r.a, archive_bytes.size(), nullptr, std::numeric_limits<std::uint64_t>::max());
}

// True when each entry names the root itself, as "." or "./", and also when the archive has an end
// but no entries. Empty input, a name below the root or a read error gives false.
bool names_only_root(std::string_view archive_bytes) {
  if (archive_bytes.empty()) return false;
  ReadGuard r = tar_reader();
  if (r.a == nullptr ||
      archive_read_open_memory(r.a, archive_bytes.data(), archive_bytes.size()) != ARCHIVE_OK)
    return false;
  archive_entry* entry = nullptr;
  while (true) {
    const int rc = archive_read_next_header(r.a, &entry);
    if (rc == ARCHIVE_EOF) return true;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return false;
    const char* raw = archive_entry_pathname(entry);
    std::string_view name = raw != nullptr ? raw : "";
    while (name.starts_with("./")) name.remove_prefix(2);
    if (!name.empty() && name != ".") return false;
    if (archive_read_data_skip(r.a) != ARCHIVE_OK) return false;
  }
}

ArchiveFeed::ArchiveFeed(boost::asio::any_io_executor executor)
    : executor_(executor), room_timer_(executor), gone_timer_(executor) {}

namespace {

// The downloader stops taking chunks while this much waits to be read, and
// goes on once the reader is down to a quarter of it.
constexpr std::size_t QUEUE_HIGH = 8u << 20;
// Comes to 2 MiB. The gap below the 8 MiB mark keeps the sender from being woken for every chunk
// taken.
constexpr std::size_t QUEUE_LOW = QUEUE_HIGH / 4;

// Whether the coroutine was told to stop (the other side of a race won).
boost::asio::awaitable<bool> cancelled() {
  auto state = co_await boost::asio::this_coro::cancellation_state;
  co_return state.cancelled() != boost::asio::cancellation_type::none;
}

}  // namespace

// Call with mu_ held. The timers are cancelled from a posted handler rather than on the reader's
// thread, and the captured pointer keeps the feed alive until it runs, so the feed must be owned
// by a shared_ptr. Both timers are cancelled whatever the reason, which is why each waiter checks
// its condition again.
void ArchiveFeed::wake_locked() {
  waiting_ = false;
  boost::asio::post(executor_, [self = shared_from_this()] {
    self->room_timer_.cancel();
    self->gone_timer_.cancel();
  });
}

void ArchiveFeed::push(std::string chunk) {
  // An empty chunk must not be queued: pull_cb would hand libarchive a length of 0, which means
  // the end of input.
  if (chunk.empty()) return;
  std::lock_guard lock(mu_);
  if (abandoned_) return;
  // Nothing here holds the caller back; the queue stays bounded only if room() is awaited between
  // pushes.
  queued_ += chunk.size();
  chunks_.push_back(std::move(chunk));
  cv_.notify_one();
}

// Chunks still queued are delivered first, as pull reports the end only once the queue is empty.
void ArchiveFeed::finish() {
  std::lock_guard lock(mu_);
  ended_ = true;
  cv_.notify_one();
}

boost::asio::awaitable<bool> ArchiveFeed::room() {
  while (true) {
    {
      // The lock's scope closes before the co_await below, so the mutex is not held while the
      // coroutine is suspended and the reader can go on pulling.
      std::lock_guard lock(mu_);
      if (abandoned_) co_return false;
      if (queued_ <= QUEUE_HIGH) co_return true;
      waiting_ = true;
    }
    // The reader's wake is posted to this executor, so it comes after this
    // wait began.
    room_timer_.expires_at(boost::asio::steady_timer::time_point::max());
    boost::system::error_code ignored;
    co_await room_timer_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
    if (co_await cancelled()) co_return false;
  }
}

// Completes when the feed is abandoned or the coroutine is cancelled. A feed pulled to its end is
// no longer abandoned, so in that case only cancellation ends the wait.
boost::asio::awaitable<void> ArchiveFeed::gone() {
  while (true) {
    {
      std::lock_guard lock(mu_);
      if (abandoned_) co_return;
    }
    gone_timer_.expires_at(boost::asio::steady_timer::time_point::max());
    boost::system::error_code ignored;
    co_await gone_timer_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
    if (co_await cancelled()) co_return;
  }
}

void ArchiveFeed::abandon() {
  std::lock_guard lock(mu_);
  // Once the reader has seen the end there is no download left to stop, and a second call has
  // nothing to add.
  if (read_whole_ || abandoned_) return;
  abandoned_ = true;
  chunks_.clear();
  queued_ = 0;
  cv_.notify_one();
  wake_locked();
}

// Blocks the calling thread until there is a chunk, an end or an abandonment, so it must not run
// on the thread that is needed to push.
bool ArchiveFeed::pull(std::string& chunk) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !chunks_.empty() || ended_ || abandoned_; });
  if (abandoned_) return false;
  // An empty queue at this point means finish() was called, and recording that turns a later
  // abandon() into a no-op.
  if (chunks_.empty()) {
    read_whole_ = true;
    return false;
  }
  chunk = std::move(chunks_.front());
  chunks_.pop_front();
  queued_ -= chunk.size();
  if (waiting_ && queued_ <= QUEUE_LOW) wake_locked();
  return true;
}

bool ArchiveFeed::abandoned() {
  std::lock_guard lock(mu_);
  return abandoned_;
}

namespace {

std::expected<std::vector<FileEntry>, std::string> read_feed(ArchiveFeed& feed,
                                                             bool (*leave_out)(std::string_view),
                                                             std::uint64_t limit, bool files_only) {
  FeedReader reader{feed, {}, {}};
  // An empty archive holds no files, as for read_tar.
  if (!feed.pull(reader.first)) {
    if (feed.abandoned()) return std::unexpected(std::string("the archive stopped arriving"));
    return std::vector<FileEntry>{};
  }
  ReadGuard r = tar_reader();
  if (r.a == nullptr) return std::unexpected(std::string("cannot make a tar reader"));
  if (archive_read_open(r.a, &reader, nullptr, pull_cb, nullptr) != ARCHIVE_OK)
    return std::unexpected(text_of(r.a, "not a tar archive"));
  // What a header's claim may take before its bytes come.
  constexpr std::size_t BOUND = 1024 * 1024;
  return read_entries(r.a, BOUND, leave_out, limit, files_only);
}

}  // namespace

std::expected<std::vector<FileEntry>, std::string> read_tar_feed(ArchiveFeed& feed,
                                                                 bool (*leave_out)(std::string_view),
                                                                 std::uint64_t limit, bool files_only) {
  // The read is a separate function so that all of its early returns still pass through the
  // abandon() below.
  auto files = read_feed(feed, leave_out, limit, files_only);
  // What has not come yet is not wanted, after a failure or after the
  // archive's end (padding the reader never asks for): the download stops.
  feed.abandon();
  return files;
}

}  // namespace tarn_engine::sandbox::docker
