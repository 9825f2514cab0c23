// Files and folders a person attached to a chat message: checked and decoded
// when a run starts, kept as blobs with one row each in `task_attachments`,
// copied into the run's workspace under `.tarn-attachments`, and the images
// among them given to the model. Folders travel as one plain tar archive.
// `check`, `folder_files`, `placed` and `with_images` are pure.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/api/agent_requests.hpp"
#include "tarn-engine/src/util/base64.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine {
class Engine;
namespace storage {
class Connection;
}
}  // namespace tarn_engine

namespace tarn_engine::agent {
struct Work;
}

namespace tarn_engine::agent::attachments {

inline constexpr std::size_t MAX_ATTACHMENTS = 10;
inline constexpr std::size_t MAX_NAME_BYTES = 100;
inline constexpr std::size_t MAX_BYTES = 10 * 1024 * 1024;
inline constexpr std::size_t MAX_TOTAL_BYTES = 25 * 1024 * 1024;
inline constexpr std::size_t MAX_FOLDER_FILES = 2000;
inline constexpr std::string_view FOLDER_MEDIA_TYPE = "application/vnd.vireo.folder+tar";
inline constexpr std::string_view FALLBACK_MEDIA_TYPE = "application/octet-stream";
inline constexpr std::string_view DIR = ".tarn-attachments";
inline constexpr std::uint32_t PLACED_MODE = 0644;

// One attachment that passed `check`, in request order.
struct Checked {
  std::string name;
  std::string media_type;
  std::string bytes;
};

// One stored attachment of a task's message.
struct Attachment {
  std::string name;
  std::string media_type;
  std::string digest;
  std::int64_t size = 0;
};

using Files = std::vector<std::pair<std::string, std::string>>;

// The message's attachments validated and decoded; the first failure is
// INVALID_REQUEST, NEVER with its exact text.
Result<std::vector<Checked>> check(const std::vector<tarn_domain::api::AgentAttachment>& list);

// Standard alphabet, padding required, unused bits zero, no white space.
using util::decode_base64;
// The media type settled for bytes that are not a folder: the bytes' image
// signature, else the declared type when it is plausible and no image type.
std::string settle_media_type(std::string_view declared, std::string_view bytes);
// A name written as a quoted literal: `"`, `\`, \t, \r, \n escaped, every
// other non-printable character as \u{hex}.
std::string quoted(std::string_view name);

// The regular files of a plain tar archive as (path, contents), or the reason
// it is refused. Sparse entries and sizes past the archive's own bytes are
// refused, so nothing unpacks to more than the archive holds.
std::expected<Files, std::string> folder_files(std::string_view archive);

// The workspace-relative files one attachment is written as.
Result<Files> placed(const Attachment& attachment, std::string bytes);

// Blobs are written before the run's transaction and the rows in it, so no
// lock is held over the writes and no row stands without its run.
boost::asio::awaitable<Result<std::vector<Attachment>>> store_blobs(Engine& engine,
                                                                    std::vector<Checked> checked);
Result<void> store_attachments(storage::Connection& tx, const std::string& task_id,
                               const std::vector<Attachment>& stored);

// The task's attachments in `idx` order.
boost::asio::awaitable<Result<std::vector<Attachment>>> attachments_of(Engine& engine, std::string task_id);

// Copies every attachment of the task into the run's workspace: the live
// project folder when the run edits one, else its sandbox workspace. Writes
// over files of the same path and deletes nothing.
boost::asio::awaitable<Result<void>> place_attachments_for(Engine& engine, std::string task_id,
                                                           const Work& work);
boost::asio::awaitable<Result<void>> place_attachments(Engine& engine, const Work& work, Files files);

// The first message after the system prompt gets the image parts: after its
// text, appended to its parts, or alone in any other case. Unchanged without
// parts or without such a message.
std::vector<nlohmann::json> with_images(std::vector<nlohmann::json> messages,
                                        const std::vector<nlohmann::json>& parts);

}  // namespace tarn_engine::agent::attachments
