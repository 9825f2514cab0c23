#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "tarn-engine/src/permissions/permissions.hpp"

#include <fmt/format.h>

#include "tarn-engine/src/commands/ledger.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/storage/storage.hpp"

namespace tarn_engine::permissions {

namespace asio = boost::asio;
using tarn_domain::api::PermissionsConfig;
using tarn_domain::api::RunPermissions;
using tarn_domain::api::SandboxLevel;

namespace {

// A stored value that does not read counts as missing, without a word.
template <class T>
asio::awaitable<Result<std::optional<T>>> meta_json(const storage::Storage& storage, std::string key) {
  auto text_r = co_await storage.meta(std::move(key));
  auto text = CO_TRY(std::move(text_r));
  if (!text) co_return std::optional<T>();
  auto read = tarn_domain::json::from_text<T>(*text);
  if (!read) co_return std::optional<T>();
  co_return std::optional<T>(std::move(*read));
}

}  // namespace

std::string thread_key(std::string_view thread_id) { return fmt::format("permissions.thread.v1:{}", thread_id); }

RunPermissions normalized(RunPermissions p) {
  if (p.sandbox == SandboxLevel::read_only) p.network = false;
  if (p.sandbox == SandboxLevel::full_access) p.network = true;
  return p;
}

Permissions::Permissions(Engine& engine) : engine_(engine) {}

asio::awaitable<Result<PermissionsConfig>> Permissions::permissions_config() {
  auto stored_r = co_await meta_json<PermissionsConfig>(engine_.storage(), std::string(CONFIG_KEY));
  co_return CO_TRY(std::move(stored_r)).value_or(PermissionsConfig{});
}

asio::awaitable<Result<std::optional<ThreadState>>> Permissions::thread_state(std::string thread_id) {
  co_return co_await meta_json<ThreadState>(engine_.storage(), thread_key(thread_id));
}

asio::awaitable<Result<std::optional<RunPermissions>>> Permissions::thread_permissions(std::string thread_id) {
  auto state_r = co_await thread_state(std::move(thread_id));
  auto state = CO_TRY(std::move(state_r));
  co_return state ? state->permissions : std::nullopt;
}

asio::awaitable<Result<void>> Permissions::set_thread_permissions(std::string thread_id, RunPermissions permissions) {
  CO_TRY(commands::validate_id(thread_id));
  auto state_r = co_await thread_state(thread_id);
  ThreadState state = CO_TRY(std::move(state_r)).value_or(ThreadState{});
  state.permissions = normalized(permissions);
  co_return co_await put_meta(thread_key(thread_id), std::move(state));
}

asio::awaitable<Result<void>> Permissions::put_meta(std::string key, ThreadState state) {
  auto write = [](storage::Connection& c, auto& key, auto& value) -> Result<void> {
    TRY(c.execute("INSERT INTO meta (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                  key, value));
    return ok();
  };
  co_return co_await engine_.storage().read(write, std::move(key), tarn_domain::json::to_text(state));
}

}  // namespace tarn_engine::permissions
