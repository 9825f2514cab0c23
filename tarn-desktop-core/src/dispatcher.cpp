#include "tarn-desktop-core/src/dispatcher.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <nlohmann/json.hpp>

#include "domain/api/ping.hpp"
#include "tarn-desktop-core/src/agent_methods.hpp"
#include "tarn-desktop-core/src/credentials_methods.hpp"
#include "tarn-desktop-core/src/code_methods.hpp"
#include "tarn-desktop-core/src/engine_methods.hpp"
#include "tarn-desktop-core/src/events_methods.hpp"
#include "tarn-desktop-core/src/index_methods.hpp"
#include "tarn-desktop-core/src/params.hpp"
#include "tarn-desktop-core/src/tasks_methods.hpp"
#include "tarn-engine/src/engine.hpp"

namespace tarn_desktop_core {

namespace asio = boost::asio;
using tarn_domain::protocol::ErrorCode;
using tarn_domain::protocol::RetryClass;
using tarn_engine::error::EngineError;

namespace {

// The method table, in the order the client is offered it. A name is served
// only when it has a row; a row's operation must be built before it is added.
constexpr MethodRow TABLE[] = {
    {"core.ping", nullptr},
    {"events.list", &events_methods::events_list},
    {"preferences.get", &engine_methods::preferences_get},
    {"preferences.update", &engine_methods::preferences_update},
    {"workspace.open", &engine_methods::workspace_open},
    {"workspace.list", &engine_methods::workspace_list},
    {"workspace.list_dir", &engine_methods::workspace_list_dir},
    {"workspace.forget", &engine_methods::workspace_forget},
    {"document.open", &code_methods::document_open},
    {"document.edit", &code_methods::document_edit},
    {"document.save", &code_methods::document_save},
    {"document.close", &code_methods::document_close},
    {"snapshot.create", &code_methods::snapshot_create},
    {"candidate.create", &code_methods::candidate_create},
    {"candidate.list", &code_methods::candidate_list},
    {"candidate.diff", &code_methods::candidate_diff},
    {"candidate.file", &code_methods::candidate_file},
    {"candidate.apply", &code_methods::candidate_apply},
    {"candidate.reject", &code_methods::candidate_reject},
    {"candidate.undo", &code_methods::candidate_undo},
    {"storage.backup", &engine_methods::storage_backup},
    {"credentials.status", &credentials_methods::credentials_status},
    {"credentials.set", &credentials_methods::credentials_set},
    {"credentials.delete", &credentials_methods::credentials_delete},
    {"index.status", &index_methods::index_status},
    {"index.search", &index_methods::index_search},
    {"index.outline", &index_methods::index_outline},
    {"task.create", &tasks_methods::task_create},
    {"task.get", &tasks_methods::task_get},
    {"agent.get", &agent_methods::agent_get},
    {"agent.list", &agent_methods::agent_list},
};

constexpr auto NAMES = [] {
  std::array<std::string_view, std::size(TABLE)> names{};
  for (std::size_t i = 0; i < std::size(TABLE); ++i) names[i] = TABLE[i].method;
  return names;
}();

Result<nlohmann::json> ping(std::string_view method, nlohmann::json params) {
  auto request = TRY(parse<tarn_domain::api::PingRequest>(method, std::move(params)));
  tarn_domain::api::PingResponse response{.nonce = std::move(request.nonce),
                                          .core_time_unix_ms = std::to_string(unix_ms_now())};
  return to_value(response);
}

}  // namespace

const std::span<const std::string_view> METHODS{NAMES};

std::uint64_t unix_ms_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

Result<void> no_params(std::string_view method, const nlohmann::json& params) {
  if (params.is_null() || (params.is_object() && params.empty())) return tarn_engine::ok();
  return std::unexpected(EngineError::invalid(fmt::format("{} takes no parameters", method)));
}

Result<std::uint64_t> parse_offset(std::string_view text) {
  auto fail = [] { return std::unexpected(EngineError::invalid("offset must be a decimal integer")); };
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return fail();
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return fail();
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return fail();
    value = value * 10 + digit;
  }
  return value;
}

asio::awaitable<Result<nlohmann::json>> dispatch_with(std::span<const MethodRow> table, nlohmann::json params,
                                                      const EngineState& state, std::string_view method,
                                                      CancellationToken token) {
  if (method == "core.ping") co_return ping(method, std::move(params));
  auto row = std::find_if(table.begin(), table.end(), [&](const MethodRow& r) { return r.method == method; });
  if (row == table.end())
    co_return std::unexpected(
        EngineError(ErrorCode::UnknownMethod, RetryClass::NEVER, fmt::format("unknown method: {}", method)));
  if (const auto* error = std::get_if<std::string>(&state))
    co_return std::unexpected(EngineError::storage(fmt::format("storage is unavailable: {}", *error)));
  if (!row->op)
    co_return std::unexpected(EngineError(ErrorCode::MalformedPayload, RetryClass::NEVER,
                                          fmt::format("method {} is listed but not dispatched", method)));
  auto& engine = *std::get<std::shared_ptr<tarn_engine::Engine>>(state);
  auto op = row->op(engine, method, std::move(params), token);
  co_return co_await std::move(op);
}

asio::awaitable<Result<nlohmann::json>> dispatch(nlohmann::json params, const EngineState& state,
                                                 std::string_view method, CancellationToken token) {
  return dispatch_with(TABLE, std::move(params), state, method, std::move(token));
}

}  // namespace tarn_desktop_core
