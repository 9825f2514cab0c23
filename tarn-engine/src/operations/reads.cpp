// Reading operations back: one row as its record, its output page by page.

#include <algorithm>

#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/operations/operations.hpp"
#include "tarn-engine/src/runtime/runtime.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/util/offset.hpp"
#include "tarn-engine/src/workspace/workspace.hpp"

namespace tarn_engine::operations {

namespace asio = boost::asio;
using error::EngineError;
using storage::Connection;
using tarn_domain::api::OperationOutputResponse;

// The columns are read by position, so the SELECT list and the indexes below must change together.
// An id without a row is not_found, never an empty record.
Result<OperationInfo> read_operation_info(Connection& c, const std::string& operation_id) {
  auto st =
      TRY(c.query("SELECT id, task_id, epoch, command, status, exit_code, oom_killed, timed_out, cancelled, "
                  "output_bytes, output_truncated, note FROM operations WHERE id = ?",
                  operation_id));
  if (!TRY(st.step())) return std::unexpected(EngineError::not_found("unknown operation"));
  const auto row = st.row();
  OperationInfo info;
  info.operation_id = row.text(0);
  info.task_id = row.text(1);
  info.attempt_epoch = std::to_string(row.i64(2));
  info.command = row.text(3);
  info.status = parse_status(row.text(4));
  info.exit_code = row.opt_i64(5);
  info.oom_killed = row.i64(6) != 0;
  info.timed_out = row.i64(7) != 0;
  info.cancelled = row.i64(8) != 0;
  // NULL reads as "0" here, so this field alone does not tell an operation with no recorded output
  // from one that printed nothing.
  info.output_bytes = std::to_string(row.opt_i64(9).value_or(0));
  info.output_truncated = row.i64(10) != 0;
  info.note = row.opt_text(11);
  return info;
}

asio::awaitable<Result<OperationInfo>> Operations::operation_info(std::string operation_id) {
  co_return co_await engine_.storage().read(&read_operation_info, std::move(operation_id));
}

asio::awaitable<Result<OperationInfo>> Operations::get_operation(std::string operation_id) {
  co_return co_await operation_info(std::move(operation_id));
}

// Finds the output's digest in the row, loads the whole blob, then cuts one page out of it. The
// caller pages by sending next_offset back until eof is true.
asio::awaitable<Result<OperationOutputResponse>> Operations::operation_output(std::string operation_id,
                                                                              std::string offset,
                                                                              std::uint32_t limit) {
  auto select = [](Connection& c, auto& id) -> Result<std::optional<std::string>> {
    auto st = TRY(c.query("SELECT output_blob FROM operations WHERE id = ?", id));
    if (!TRY(st.step())) return std::unexpected(EngineError::not_found("unknown operation"));
    // An empty optional means that the row exists without output; it must stay apart from the
    // missing row, which is an error.
    return st.row().opt_text(0);
  };
  auto blob_r = co_await engine_.storage().read(select, std::move(operation_id));
  auto blob = CO_TRY(std::move(blob_r));
  // Nothing recorded yet: the offset is not looked at.
  if (!blob) co_return OperationOutputResponse{};

  auto get = [](const blobs::BlobStore& blobs, const std::string& digest) { return blobs.get(digest); };
  auto bytes_r = co_await runtime::run_blocking(get, engine_.storage().blobs(), *blob);
  auto bytes = CO_TRY(std::move(bytes_r));
  const std::uint64_t total = bytes.size();

  auto parsed = util::parse_offset(offset);
  if (!parsed) co_return std::unexpected(EngineError::invalid("offset is not a number"));
  // An offset past the end is pulled back to the total: with 10 bytes, offset 50 gives an empty
  // page, next_offset "10" and eof true.
  const std::uint64_t start = std::min(*parsed, total);
  // A limit of 0 counts as one byte, and a large one is cut to MAX_PAGE_BYTES.
  const std::uint64_t window = limit == 0 ? 1 : std::min<std::uint64_t>(limit, MAX_PAGE_BYTES);
  std::uint64_t end = std::min(start + window, total);
  // A page cut by the window ends before the character it would split. At
  // most three bytes are given back: a longer run of continuation bytes is
  // no character, and backing off further could leave an empty page at the
  // same offset for ever.
  if (start + window < total && *parsed < end) {
    // Reading bytes[end] is in range because the window stops short of the total. Example: "abc"
    // followed by the three bytes E2 82 AC, offset 0, limit 4. end is 4 and bytes[4] is 82, a
    // continuation byte, so end drops to 3, where E2 starts a character. The page is "abc" and
    // next_offset is "3".
    const std::uint64_t floor = end >= 3 ? end - 3 : 0;
    while (end > start && end > floor && (bytes[end] & 0xC0) == 0x80) --end;
  }
  const std::string_view page(reinterpret_cast<const char*>(bytes.data()) + start, end - start);
  OperationOutputResponse out;
  // Only the text is converted. The offsets count stored bytes, so a reader must go on from
  // next_offset and not from the length of the text.
  out.text = workspace::lossy_utf8(page);
  out.next_offset = std::to_string(end);
  out.eof = end >= total;
  out.total_bytes = std::to_string(total);
  co_return out;
}

}  // namespace tarn_engine::operations
