// Permissions: what the person has already decided about an agent's access,
// kept as JSON values in `meta` rows: the global configuration
// ("permissions.config.v1") and one permission state per thread
// ("permissions.thread.v1:" and the thread id). A row that is missing or does
// not read stands for the defaults; a write replaces the whole row. The
// object keeps no state of its own, so a caller may make one where it needs
// it: `Permissions(engine).thread_permissions(id)`.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/api/permission_settings.hpp"
#include "domain/json/record.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine {
class Engine;
}

namespace tarn_engine::permissions {

inline constexpr std::string_view CONFIG_KEY = "permissions.config.v1";

// One thread's permission state.
struct ThreadState {
  std::optional<tarn_domain::api::RunPermissions> permissions;
  std::vector<tarn_domain::api::PermissionRule> rules;
  bool all_edits = false;

  bool operator==(const ThreadState&) const = default;
};
TARN_JSON_RECORD_SKIPPING_UNKNOWN(ThreadState, TARN_FIELD(permissions).optional().defaulted(),
                                  TARN_FIELD(rules).defaulted(), TARN_FIELD(all_edits).defaulted());

// "permissions.thread.v1:" and the id as given.
std::string thread_key(std::string_view thread_id);
// Stored permissions: read-only never has the network, full access always.
tarn_domain::api::RunPermissions normalized(tarn_domain::api::RunPermissions p);

class Permissions {
 public:
  explicit Permissions(Engine& engine);

  // The stored configuration, or the defaults.
  boost::asio::awaitable<Result<tarn_domain::api::PermissionsConfig>> permissions_config();
  // The thread's stored state; none when there is no row or it does not read.
  boost::asio::awaitable<Result<std::optional<ThreadState>>> thread_state(std::string thread_id);
  // The run permissions of the thread's state, if it holds any.
  boost::asio::awaitable<Result<std::optional<tarn_domain::api::RunPermissions>>> thread_permissions(
      std::string thread_id);
  // Replaces the thread's permissions (normalised), keeping its rules and
  // its all-edits switch. INVALID_REQUEST for an id of 0 or over 128 bytes.
  boost::asio::awaitable<Result<void>> set_thread_permissions(std::string thread_id,
                                                              tarn_domain::api::RunPermissions permissions);
  boost::asio::awaitable<Result<void>> put_meta(std::string key, ThreadState state);

 private:
  Engine& engine_;
};

}  // namespace tarn_engine::permissions
