// The line parser for server-sent events: bytes in, completed event data out.
// Only "data" fields are used; comments and other fields are skipped. A line
// ends at LF, CR or CRLF, and one byte-order mark may open the stream. The
// unterminated rest of the input is kept between feeds, at most 4 MiB of it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn_engine::provider::sse {

enum class SseError { LineTooLong, InvalidUtf8 };

// "LineTooLong", "InvalidUtf8"
std::string_view to_string(SseError e);

inline constexpr std::size_t max_pending_line = 4'194'304;

class SseParser {
 public:
  // The payloads completed by `bytes`, in arrival order. On an error the
  // payloads of this feed are discarded with it.
  std::expected<std::vector<std::string>, SseError> feed(std::string_view bytes);
  // How many "data" lines have been read: a stream's sign of progress, which
  // comments and other fields are not.
  std::uint64_t data_lines() const { return data_lines_; }
  // The data of the event being gathered, in bytes.
  std::size_t gathered() const { return data_ ? data_->size() : 0; }

 private:
  std::string buffer_;
  std::size_t scanned_ = 0;  // bytes of buffer_ already known to hold no line end
  std::optional<std::string> data_;
  bool stream_started_ = false;  // past the place of a leading byte-order mark
  bool lf_may_follow_ = false;   // the last feed ended in CR, which a LF may complete
  std::uint64_t data_lines_ = 0;
};

}  // namespace tarn_engine::provider::sse
