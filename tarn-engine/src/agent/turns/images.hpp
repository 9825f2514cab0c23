// Pictures in a model request: the image attachments of the user's message
// (read once per drive and merged into the first message after the system
// prompt), the stored playtest captures right after playtest evidence, and a
// fresh screenshot from the desktop operator right after the model used the
// browser or the computer. The evidence messages live only in that request.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/api/conversation.hpp"
#include "tarn-engine/src/agent/attachments/attachments.hpp"
#include "tarn-engine/src/agent/turns/work.hpp"
#include "tarn-engine/src/util/base64.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine {
class Engine;
}

namespace tarn_engine::agent {

struct RunFacts;
struct RunCtx;

namespace images {

// Byte for byte: "image/png", "image/jpeg", "image/gif", "image/webp".
bool accepted_media_type(std::string_view media_type);
// {"type": "image_url", "image_url": {"url": "data:{type};base64,{content}"}}
nlohmann::json image_part(std::string_view media_type, std::span<const std::uint8_t> content);
// Standard alphabet, padded.
inline std::string base64(std::span<const std::uint8_t> bytes) { return util::encode_base64(bytes); }

// The job id of the newest successful playtest result after the newest
// answer, or none.
std::optional<std::string> fresh_evidence_job(std::span<const tarn_domain::api::ConversationItem> items);
// A successful browser_use or computer_use result among the last 4 items.
bool screenshot_due(std::span<const tarn_domain::api::ConversationItem> items);
// The extra message for an operator answer whose "image" is a JPEG or PNG
// data URL; none otherwise.
std::optional<nlohmann::json> screenshot_message(const nlohmann::json& answer);

}  // namespace images

// Fills `attachment_images` of `work` on its first call; later calls keep it.
// A failure leaves it unset, so the next call tries again.
boost::asio::awaitable<Result<void>> load_attachment_images(Engine& engine, const RunFacts& ctx, Work& work);

// Appends the playtest message and then the screenshot message when they are
// due for the items being sent. Evidence that cannot be read is left out
// with a status line of `turn`; the screenshot is waited for briefly and
// never past the run's cancellation, which alone fails the call.
boost::asio::awaitable<Result<void>> add_evidence_images(
    Engine& engine, const RunCtx& ctx, std::uint32_t turn,
    std::span<const tarn_domain::api::ConversationItem> sent, std::vector<nlohmann::json>& messages);

}  // namespace tarn_engine::agent
