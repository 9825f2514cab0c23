// Studio media reads: a completed generation's media from the blob store, at
// most 1 MiB a call. Each blob is checked against its recorded size once per
// engine run, at its first read; a failed check is made again next time.
#include <utility>

#include "tarn-engine/src/blobs/blob_store.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/runtime/runtime.hpp"
#include "tarn-engine/src/storage/columns.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/studio/studio.hpp"
#include "tarn-engine/src/util/base64.hpp"
#include "tarn-engine/src/util/offset.hpp"

namespace tarn_engine::studio {

namespace asio = boost::asio;
namespace api = tarn_domain::api;
using error::EngineError;
using storage::Connection;

namespace {

// Counts raw media bytes, before base64. The text sent back is about a third longer, so a full
// chunk comes to roughly 1.4 million characters.
constexpr std::uint64_t CHUNK_BYTES = 1'048'576;
constexpr std::string_view NO_MEDIA = "this generation has no media yet";

// The two optional fields let a job row without media be read as it stands. studio_asset tests
// both before it dereferences either.
struct MediaRow {
  std::string state;
  std::optional<std::string> digest;
  std::optional<std::string> media_type;
  std::int64_t bytes = 0;
};
TARN_ROW(MediaRow, state, digest, media_type, bytes);

// The match is exact and case-sensitive: "image/png" passes, while "image/PNG" or a type with
// parameters does not. Anything refused here is answered like a generation without media.
bool readable_type(std::string_view type) {
  return type == "image/png" || type == "image/jpeg" || type == "image/webp" || type == "video/mp4" ||
         type == "video/webm";
}

}  // namespace

asio::awaitable<Result<api::StudioAssetChunk>> Studio::studio_asset(api::StudioAssetRequest request) {
  if (!valid_job_id(request.id)) co_return std::unexpected(EngineError::invalid("id must be a UUID"));
  const auto offset = util::parse_offset(request.offset);
  if (!offset) co_return std::unexpected(EngineError::invalid("offset must be a decimal integer"));
  auto lookup = [](Connection& c, const std::string& id) {
    return c.row<MediaRow>("SELECT state, digest, media_type, bytes FROM studio_jobs WHERE id = ?", id);
  };
  auto row_r = co_await engine_.storage().read(lookup, request.id);
  auto row = CO_TRY(std::move(row_r));
  if (!row) co_return std::unexpected(EngineError::not_found("unknown generation"));
  if (!row->digest || !row->media_type || row->state != "completed" || !readable_type(*row->media_type))
    co_return std::unexpected(EngineError::not_found(std::string(NO_MEDIA)));
  // A negative count becomes 0 before the cast. Cast directly, -1 would turn into the largest
  // 64-bit value and let nearly any offset through.
  const auto size = static_cast<std::uint64_t>(std::max<std::int64_t>(row->bytes, 0));
  // An offset equal to the size is accepted and yields an empty chunk. Refusing larger ones also
  // keeps the unsigned subtraction `size - *offset` below from wrapping.
  if (size < *offset) co_return std::unexpected(EngineError::invalid("offset is past the end of the media"));
  const std::string& digest = *row->digest;
  bool verified = false;
  {
    // The inner block releases the mutex before the co_await below, so it is not held while the
    // coroutine is suspended.
    std::lock_guard lock(state_.verified_mu);
    verified = state_.verified.contains(digest);
  }
  if (!verified) {
    // The lock is not held across the check: two first reads may both verify, harmlessly.
    auto verify = [](const blobs::BlobStore& blobs, const std::string& digest) {
      return blobs.verify(digest);
    };
    auto length_r = co_await runtime::run_blocking(verify, engine_.storage().blobs(), digest);
    auto length = CO_TRY(std::move(length_r));
    if (length != size)
      co_return std::unexpected(EngineError::corruption("stored media does not match its recorded size"));
    std::lock_guard lock(state_.verified_mu);
    state_.verified.insert(digest);
  }
  auto read = [](const blobs::BlobStore& blobs, const std::string& digest, std::uint64_t offset,
                 std::uint64_t length) -> Result<std::string> {
    // Reached when the offset equals the size, or the media is empty; the blob is not read.
    if (length == 0) return std::string();
    auto bytes = TRY(blobs.read_range(digest, offset, length));
    return util::encode_base64(std::span<const std::uint8_t>(bytes));
  };
  // For 2,500,000 bytes, offsets 0 and 1,048,576 each give a full chunk, and offset 2,097,152
  // gives the remaining 402,848.
  const std::uint64_t length = std::min(CHUNK_BYTES, size - *offset);
  auto data_r = co_await runtime::run_blocking(read, engine_.storage().blobs(), digest, *offset, length);
  auto data = CO_TRY(std::move(data_r));
  // Offset and total size go out as decimal strings. A caller adds the decoded length to the
  // offset for its next call and is done when that reaches the size.
  co_return api::StudioAssetChunk{std::move(data), std::to_string(*offset), std::to_string(size),
                                  std::move(*row->media_type)};
}

}  // namespace tarn_engine::studio
