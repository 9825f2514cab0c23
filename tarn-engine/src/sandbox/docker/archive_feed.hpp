// A tar archive read while its bytes still arrive: the side that downloads it
// hands in its chunks and then its end (or gives up), while `read_tar_feed`,
// on a thread of the blocking pool, takes the regular files out as they come,
// as `read_tar` does, so the whole archive is never held at once.
#pragma once
#include <condition_variable>
#include <deque>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tarn-engine/src/sandbox/file_entry.hpp"

namespace tarn_engine::sandbox::docker {

class ArchiveFeed {
 public:
  void push(std::string chunk);
  // The archive is whole.
  void finish();
  // No more will come: the reader stops with an error. Harmless once it is done.
  void abandon();

  // The reader's side: waits for the next chunk; false at the end, or once
  // abandoned (`abandoned` then says so).
  bool pull(std::string& chunk);
  bool abandoned();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> chunks_;
  bool ended_ = false;
  bool abandoned_ = false;
};

// The regular files of the archive fed to `feed`, as `read_tar` gives them,
// except those for which `leave_out(path)` holds, whose contents are passed
// over unread. Blocks until the feed ends.
std::expected<std::vector<FileEntry>, std::string> read_tar_feed(ArchiveFeed& feed,
                                                                 bool (*leave_out)(std::string_view path));

}  // namespace tarn_engine::sandbox::docker
