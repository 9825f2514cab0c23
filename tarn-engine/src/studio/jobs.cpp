// The studio's job methods: queue a generation under the client's id (a
// repeat of the same request answers the stored job), list the newest ones,
// cancel one that was not sent yet; and the checks and row reading they share.
#include "tarn-engine/src/studio/jobs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "domain/json/record.hpp"
#include "tarn-engine/src/credentials/credentials.hpp"
#include "tarn-engine/src/credentials/model_access.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/events/events.hpp"
#include "tarn-engine/src/events/notifier.hpp"
#include "tarn-engine/src/storage/columns.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/studio/catalog.hpp"
#include "tarn-engine/src/studio/studio.hpp"
#include "tarn-engine/src/util/ids.hpp"

namespace tarn_engine::studio {

namespace asio = boost::asio;
namespace api = tarn_domain::api;
using error::EngineError;
using storage::Connection;
using tarn_domain::protocol::ErrorCode;
using tarn_domain::protocol::RetryClass;

namespace {

constexpr std::size_t MAX_PROMPT_BYTES = 8000;
// The order matches the fields of JobRow. Callers append their own WHERE or ORDER BY, so the text
// must end at the table name.
constexpr std::string_view JOB_COLUMNS =
    "SELECT request, state, notice, created_at_ms, updated_at_ms, media_type, bytes FROM studio_jobs";

EngineError never(ErrorCode code, std::string message) {
  return EngineError(code, RetryClass::NEVER, std::move(message));
}

// Accepts 1 to 12 bytes of ASCII letters, digits, hyphen, dot, colon and underscore. "16:9" and
// "1080p" pass, "16 / 9" fails on its spaces. Whether a model supports the value is not decided
// here.
bool setting_text(const std::string& text) {
  if (text.empty() || text.size() > 12) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == ':' || c == '_';
  });
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// `created` tells a new job from a repeat; studio_submit wakes the worker and answers the client
// by it.
struct Submitted {
  api::StudioJob job;
  bool created = false;
};

// Runs inside the caller's write transaction and does not commit. `text` is the serialized form of
// `request`, and it is what gets stored and compared.
Result<Submitted> submit_in_tx(Connection& c, const api::StudioRequest& request, const std::string& text,
                               std::int64_t now) {
  const std::string_view kind = request.kind == api::StudioKind::image ? "image" : "video";
  // OR IGNORE makes a repeated id insert nothing and return 0 instead of failing. The row read
  // next is then the older one, in whatever state it has reached.
  const auto inserted = TRY(
      c.execute("INSERT OR IGNORE INTO studio_jobs (id, request, kind, state, created_at_ms, updated_at_ms) "
                "VALUES (?, ?, ?, 'queued', ?, ?)",
                request.id, text, kind, now, now));
  auto row = TRY(c.row<JobRow>(fmt::format("{} WHERE id = ?", JOB_COLUMNS), request.id));
  if (!row) return std::unexpected(EngineError::storage("database error: studio job vanished"));
  // The comparison is on the whole serialized text, so reusing an id with even one changed setting
  // is a conflict, while an identical repeat falls through and gets the stored job.
  if (row->request != text)
    return std::unexpected(
        never(ErrorCode::CommandConflict, "this generation id belongs to a different request"));
  auto job = TRY(job_from_row(*row));
  // The event is written through the same connection, so it commits together with the row. A
  // repeat changes nothing and pushes none.
  if (inserted == 1) {
    TRY(events::push(c, api::Event{api::Event::StudioJobChanged{.job_id = request.id,
                                                                .state = api::StudioJobState::queued}}));
  }
  return Submitted{std::move(job), inserted == 1};
}

struct Cancelled {
  api::StudioJob job;
};

// Cancelling is idempotent: a queued job changes state, an already cancelled one is returned as it
// stands, and one in any other state is refused.
Result<Cancelled> cancel_in_tx(Connection& c, const std::string& id, std::int64_t now) {
  auto state = TRY(c.query_optional<std::string>("SELECT state FROM studio_jobs WHERE id = ?", id));
  if (!state) return std::unexpected(EngineError::not_found("unknown generation"));
  if (*state != "queued" && *state != "cancelled")
    return std::unexpected(
        never(ErrorCode::InvalidTransition,
              "only a queued generation can be cancelled; this one was already sent to the provider"));
  // For a job that was already cancelled the state condition matches no row, so `changed` is 0:
  // updated_at_ms keeps its first value and no second event is pushed.
  const auto changed =
      TRY(c.execute("UPDATE studio_jobs SET state = 'cancelled', notice = 'Cancelled before it was sent.', "
                    "updated_at_ms = ?\nWHERE id = ? AND state = 'queued'",
                    now, id));
  if (changed == 1)
    TRY(events::push(
        c, api::Event{api::Event::StudioJobChanged{.job_id = id, .state = api::StudioJobState::cancelled}}));
  auto row = TRY(c.row<JobRow>(fmt::format("{} WHERE id = ?", JOB_COLUMNS), id));
  if (!row) return std::unexpected(EngineError::not_found("unknown generation"));
  auto job = TRY(job_from_row(*row));
  return Cancelled{std::move(job)};
}

}  // namespace

// Checks the shape only: 36 characters, hyphens at offsets 8, 13, 18 and 23, hex digits of either
// case elsewhere. UUID version and variant bits are not looked at. Project and scene ids are held
// to the same form.
bool valid_job_id(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

// Shared by submitting, quoting and saving a project draft, so a rule changed here changes all
// three. The first broken rule decides the message. Live availability is not checked; that happens
// when the job is processed.
Result<void> validate(const api::StudioRequest& request) {
  if (!valid_job_id(request.id)) return std::unexpected(EngineError::invalid("id must be a UUID"));
  // all_of is true for an empty range, so an empty prompt is refused here along with one made of
  // whitespace.
  if (std::all_of(request.prompt.begin(), request.prompt.end(), is_space))
    return std::unexpected(EngineError::invalid("describe the scene you want to create first"));
  // The limit counts bytes, not characters: exactly 8000 pass, and text outside ASCII reaches the
  // limit with fewer characters.
  if (request.prompt.size() > MAX_PROMPT_BYTES)
    return std::unexpected(
        EngineError::invalid(fmt::format("the prompt is longer than {} bytes", MAX_PROMPT_BYTES)));
  const auto& models = catalog::curated();
  // The kind must match too, so an image model's id sent with kind video is reported as unknown.
  if (std::none_of(models.begin(), models.end(), [&](const api::StudioModel& m) {
        return m.id == request.model && m.kind == request.kind;
      }))
    return std::unexpected(EngineError::invalid("unknown Studio model"));
  if (request.aspect && !setting_text(*request.aspect))
    return std::unexpected(EngineError::invalid("invalid aspect ratio or resolution"));
  if (request.resolution && !setting_text(*request.resolution))
    return std::unexpected(EngineError::invalid("invalid aspect ratio or resolution"));
  if (request.duration && (*request.duration < 1 || *request.duration > 60))
    return std::unexpected(EngineError::invalid("duration must be 1..60 seconds"));
  if (request.kind == api::StudioKind::image && (request.duration || request.audio))
    return std::unexpected(EngineError::invalid("video settings cannot be used for an image request"));
  return ok();
}

// These words are what the state column holds and what the SQL in this file spells out, so
// renaming one would leave stored rows that parse_state cannot read.
std::string_view state_str(api::StudioJobState state) {
  switch (state) {
    case api::StudioJobState::queued:
      return "queued";
    case api::StudioJobState::submitting:
      return "submitting";
    case api::StudioJobState::generating:
      return "generating";
    case api::StudioJobState::completed:
      return "completed";
    case api::StudioJobState::failed:
      return "failed";
    case api::StudioJobState::reconcile:
      return "reconcile";
    case api::StudioJobState::timed_out:
      return "timed_out";
    case api::StudioJobState::cancelled:
      return "cancelled";
  }
  // Reached only by a value outside the enum, since the switch returns for each listed state.
  return "queued";
}

// Goes through state_str, so both directions share one spelling. A new state must be added to this
// list as well, or job_from_row will report its rows as corrupt.
std::optional<api::StudioJobState> parse_state(std::string_view text) {
  for (auto s :
       {api::StudioJobState::queued, api::StudioJobState::submitting, api::StudioJobState::generating,
        api::StudioJobState::completed, api::StudioJobState::failed, api::StudioJobState::reconcile,
        api::StudioJobState::timed_out, api::StudioJobState::cancelled})
    if (state_str(s) == text) return s;
  return std::nullopt;
}

Result<api::StudioRequest> stored_request(std::string_view text) {
  auto parsed = tarn_domain::json::from_text<api::StudioRequest>(text);
  if (!parsed) return std::unexpected(EngineError::corruption(std::string(UNREADABLE_REQUEST)));
  return std::move(*parsed);
}

// Times and the byte count leave as decimal strings, for example 1700000000000 becomes
// "1700000000000". An unreadable request or an unknown state is a corruption error, not a job with
// gaps.
Result<api::StudioJob> job_from_row(const JobRow& row) {
  auto request = TRY(stored_request(row.request));
  auto state = parse_state(row.state);
  if (!state) return std::unexpected(EngineError::corruption("stored Studio job has an unknown state"));
  return api::StudioJob{std::move(request),
                        *state,
                        row.notice,
                        std::to_string(row.created_at_ms),
                        std::to_string(row.updated_at_ms),
                        row.media_type,
                        std::to_string(row.bytes)};
}

asio::awaitable<Result<credentials::ModelAccessGrant>> Studio::studio_access() {
  co_return co_await engine_.credentials().model_access();
}

asio::awaitable<Result<api::StudioSubmitResponse>> Studio::studio_submit(api::StudioRequest request) {
  CO_TRY(validate(request));
  // Serialized before `request` is moved into the transaction, and from the parsed value, so the
  // client's own spacing or key order cannot turn a repeat into a conflict.
  std::string text = tarn_domain::json::to_text(request);
  auto access = co_await studio_access();
  // Without a usable key nothing new may be queued, but a client repeating an id that is already
  // stored still gets its job back. When the id is found, the key error is dropped and the normal
  // transaction below answers.
  if (!access || access->secret.empty()) {
    auto lookup = [](Connection& c, const std::string& id) {
      return c.query_optional<std::string>("SELECT id FROM studio_jobs WHERE id = ?", id);
    };
    auto found_r = co_await engine_.storage().read(lookup, request.id);
    auto found = CO_TRY(std::move(found_r));
    if (!found)
      co_return std::unexpected(EngineError::not_found("no key stored for openrouter: add it in Settings"));
  }
  const std::int64_t now = now_ms();
  auto tx_r = co_await engine_.storage().write_tx();
  auto tx = CO_TRY(std::move(tx_r));
  auto submitted_r = co_await tx.run(&submit_in_tx, std::move(request), std::move(text), now);
  auto submitted = CO_TRY(std::move(submitted_r));
  auto committed = co_await tx.commit();
  CO_TRY(std::move(committed));
  // Notified after the commit, so a worker that wakes can find the row. A repeat has queued
  // nothing and needs no wake.
  if (submitted.created) state_.wake->notify();
  co_return api::StudioSubmitResponse{std::move(submitted.job), submitted.created};
}

asio::awaitable<Result<std::vector<api::StudioJob>>> Studio::studio_jobs() {
  auto list = [](Connection& c) -> Result<std::vector<api::StudioJob>> {
    // rowid breaks ties between jobs created in the same millisecond, keeping the newest first and
    // the order stable.
    auto rows = TRY(
        c.rows<JobRow>(fmt::format("{}\nORDER BY created_at_ms DESC, rowid DESC LIMIT 100", JOB_COLUMNS)));
    std::vector<api::StudioJob> out;
    out.reserve(rows.size());
    // One unreadable row makes the whole list fail, rather than silently leaving a job out.
    for (const auto& row : rows) out.push_back(TRY(job_from_row(row)));
    return out;
  };
  co_return co_await engine_.storage().read(list);
}

asio::awaitable<Result<api::StudioJob>> Studio::studio_cancel(std::string id) {
  if (!valid_job_id(id)) co_return std::unexpected(EngineError::invalid("id must be a UUID"));
  const std::int64_t now = now_ms();
  auto tx_r = co_await engine_.storage().write_tx();
  auto tx = CO_TRY(std::move(tx_r));
  // The state check and the update share one write transaction, and the commit is reached only if
  // cancel_in_tx succeeds.
  auto cancelled_r = co_await tx.run(&cancel_in_tx, std::move(id), now);
  auto cancelled = CO_TRY(std::move(cancelled_r));
  auto committed = co_await tx.commit();
  CO_TRY(std::move(committed));
  co_return std::move(cancelled.job);
}

}  // namespace tarn_engine::studio
