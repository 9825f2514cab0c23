#include "tarn-engine/src/provider/sse.hpp"

#include <cstring>

#include "tarn-engine/src/provider/text.hpp"

namespace tarn_engine::provider::sse {

std::string_view to_string(SseError e) {
  return e == SseError::LineTooLong ? "LineTooLong" : "InvalidUtf8";
}

std::expected<std::vector<std::string>, SseError> SseParser::feed(std::string_view bytes) {
  buffer_.append(bytes);
  std::vector<std::string> out;
  std::size_t start = 0;
  std::size_t search = scanned_;
  while (true) {
    const void* hit = std::memchr(buffer_.data() + search, '\n', buffer_.size() - search);
    if (hit == nullptr) break;
    const std::size_t end = static_cast<const char*>(hit) - buffer_.data();
    std::string_view line(buffer_.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!text::valid_utf8(line)) return std::unexpected(SseError::InvalidUtf8);
    start = search = end + 1;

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
