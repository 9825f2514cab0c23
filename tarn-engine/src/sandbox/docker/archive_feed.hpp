// A tar archive read while its bytes still arrive: the side that downloads it
// hands in its chunks and then its end (or gives up), while `read_tar_feed`,
// on a thread of the blocking pool, takes the regular files out as they come,
// as `read_tar` does, so the whole archive is never held at once. The
// downloader waits for room before it takes more, and learns at once when the
// reader gave up, so a reader that fails stops the download.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tarn-engine/src/snapshots/file_entry.hpp"

namespace tarn_engine::sandbox::docker {

class ArchiveFeed : public std::enable_shared_from_this<ArchiveFeed> {
 public:
  // `executor` is the downloader's, on which it waits.
  explicit ArchiveFeed(boost::asio::any_io_executor executor);

  // The downloader's side.
  void push(std::string chunk);
  // The archive is whole.
  void finish();
  // Until the chunks not yet read are few enough to take more; false once
  // the feed was abandoned.
  boost::asio::awaitable<bool> room();
  // Until the feed is abandoned, by either side.
  boost::asio::awaitable<void> gone();

  // Either side: no more will come, or no more will be read. The reader
  // stops with an error; a downloader waiting in `room` or `gone` is woken.
  // Harmless once the archive was read whole.
  void abandon();

  // The reader's side: waits for the next chunk; false at the end, or once
  // abandoned (`abandoned` then says so).
  bool pull(std::string& chunk);
  bool abandoned();

 private:
  // Under mu_: wakes the downloader on its executor.
  void wake_locked();

  boost::asio::any_io_executor executor_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> chunks_;
  std::size_t queued_ = 0;
  bool waiting_ = false;
  bool ended_ = false;
  bool read_whole_ = false;
  bool abandoned_ = false;
  // Used on the downloader's executor only.
  boost::asio::steady_timer room_timer_;
  boost::asio::steady_timer gone_timer_;
};

// The reader's refusal of an archive whose kept files hold more than its limit.
inline constexpr std::string_view OVER_CAPTURE_LIMIT = "workspace is larger than the capture limit";

// The reader's refusal of an archive that holds a link or a special file
// where only files and folders may be.
inline constexpr std::string_view NOT_ONLY_FILES = "the folder holds a link or a special file";

// The regular files of the archive fed to `feed`, as `read_tar` gives them,
// except those for which `leave_out(path)` holds, whose contents are passed
// over unread. Refused with OVER_CAPTURE_LIMIT once the kept files' contents
// pass `limit` bytes, checked against each header before its contents are
// read; with `files_only`, refused with NOT_ONLY_FILES at any entry that is
// neither a file nor a folder (a symbolic link, a device, a pipe) instead of
// passing over it, and a hard link kept as a copy of the file it names. The feed is abandoned once the reader
// is done. Blocks until the feed ends or the reader fails.
std::expected<std::vector<FileEntry>, std::string> read_tar_feed(ArchiveFeed& feed,
                                                                 bool (*leave_out)(std::string_view path),
                                                                 std::uint64_t limit,
                                                                 bool files_only = false);

}  // namespace tarn_engine::sandbox::docker
