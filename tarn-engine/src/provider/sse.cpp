#include "tarn-engine/src/provider/sse.hpp"

#include <algorithm>

#include "tarn-engine/src/provider/text.hpp"

namespace tarn_engine::provider::sse {

namespace {
constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";
}

std::string_view to_string(SseError e) { return e == SseError::LineTooLong ? "LineTooLong" : "InvalidUtf8"; }

std::expected<std::vector<std::string>, SseError> SseParser::feed(std::string_view bytes) {
  buffer_.append(bytes);
  std::vector<std::string> out;
  if (!stream_started_) {
    // One byte-order mark may open the stream; it may arrive split over feeds.
    const std::size_t n = std::min(buffer_.size(), byte_order_mark.size());
    if (std::string_view(buffer_).substr(0, n) == byte_order_mark.substr(0, n)) {
      if (n < byte_order_mark.size()) return out;
      buffer_.erase(0, n);
    }
    stream_started_ = true;
  }
  std::size_t start = 0;
  if (lf_may_follow_ && !buffer_.empty()) {
    // The previous feed ended in a carriage return: a line feed first here
    // belongs to that line end.
    if (buffer_.front() == '\n') start = 1;
    lf_may_follow_ = false;
  }
  std::size_t search = std::max(scanned_, start);
  while (true) {
    // A line ends at a line feed, a carriage return, or the pair of them.
    std::size_t end = search;
    while (end < buffer_.size() && buffer_[end] != '\n' && buffer_[end] != '\r') ++end;
    if (end == buffer_.size()) break;
    std::string_view line(buffer_.data() + start, end - start);
    std::size_t next = end + 1;
    if (buffer_[end] == '\r') {
      if (next == buffer_.size()) {
        lf_may_follow_ = true;
      } else if (buffer_[next] == '\n') {
        ++next;
      }
    }
    if (!text::valid_utf8(line)) return std::unexpected(SseError::InvalidUtf8);
    start = search = next;

    if (line.empty()) {
      if (data_) {
        out.push_back(std::move(*data_));
        data_.reset();
      }
      continue;
    }
    if (line.front() == ':') continue;
    const std::size_t colon = line.find(':');
    const std::string_view name = line.substr(0, colon);
    if (name != "data") continue;
    ++data_lines_;
    std::string_view value;
    if (colon != std::string_view::npos) {
      value = line.substr(colon + 1);
      if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    }
    if (data_) {
      data_->push_back('\n');
      data_->append(value);
    } else {
      data_.emplace(value);
    }
  }
  // Keep only the unterminated rest, moved to the front.
  if (start > 0) buffer_.erase(0, start);
  scanned_ = buffer_.size();
  if (buffer_.size() > max_pending_line) return std::unexpected(SseError::LineTooLong);
  return out;
}

}  // namespace tarn_engine::provider::sse
