// The cloud subsystem: the cloud settings read from the environment at open,
// sign-in to Corvane Cloud and its flows, the account's status and sign-out,
// and the session's token, renewed one refresh at a time. Reached as
// engine.cloud(); the session lives in the credential store, reached through
// the Secrets the engine registers (a renewal the store refused is held in
// memory until it can be saved).
#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "domain/api/cloud.hpp"
#include "tarn-engine/src/cloud/config.hpp"
#include "tarn-engine/src/cloud/secrets.hpp"
#include "tarn-engine/src/runtime/cancellation.hpp"
#include "tarn-engine/src/util/keyed_mutex.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine {
class Engine;
}
namespace tarn_engine::tasks {
struct TaskRow;
}

namespace tarn_engine::cloud {

struct Session;

class Cloud {
 public:
  Cloud(Engine& engine, CloudConfig config);
  Cloud(const Cloud&) = delete;
  Cloud& operator=(const Cloud&) = delete;
  ~Cloud();

  // Registered once at open: the credential store's requests.
  void use_secrets(std::unique_ptr<Secrets> secrets) { secrets_ = std::move(secrets); }
  Secrets& secrets() { return *secrets_; }
  // Wall-clock milliseconds; the tests set their own.
  void use_clock(std::function<std::int64_t()> now_ms) { now_ms_ = std::move(now_ms); }

  // A copy of the cloud settings, whether or not all three are set.
  CloudConfig config() const;
  // A copy of the cloud settings; INVALID_REQUEST "this build has no Corvane
  // Cloud" unless all three are set.
  Result<CloudConfig> cloud_cfg() const;

  // --- sign-in (sign_in.cpp)
  // The e-mail methods take the record whole: each uses its own members.
  boost::asio::awaitable<Result<void>> cloud_email_code(tarn_domain::api::CloudEmailRequest request);
  boost::asio::awaitable<Result<tarn_domain::api::CloudOauthStart>> cloud_email_link(
      tarn_domain::api::CloudEmailRequest request);
  boost::asio::awaitable<Result<tarn_domain::api::CloudStatus>> cloud_email_verify(
      tarn_domain::api::CloudEmailRequest request);
  boost::asio::awaitable<Result<tarn_domain::api::CloudOauthStart>> cloud_oauth_start(std::string provider,
                                                                                      std::string redirect);
  boost::asio::awaitable<Result<tarn_domain::api::CloudStatus>> cloud_oauth_finish(std::string flow_id,
                                                                                   std::string code);
  // A new flow (its id and PKCE code challenge), expired flows dropped.
  Result<std::pair<std::string, std::string>> new_sign_in_flow();
  // The verifier a flow holds; for tests, which check the challenge against it.
  std::optional<std::string> flow_verifier(const std::string& flow_id) const;

  // --- status and sign-out (status.cpp)
  boost::asio::awaitable<Result<tarn_domain::api::CloudStatus>> cloud_status();
  boost::asio::awaitable<Result<tarn_domain::api::CloudStatus>> cloud_sign_out();
  // Stores the session a sign-in answered and gives the new status.
  boost::asio::awaitable<Result<tarn_domain::api::CloudStatus>> keep_session(
      nlohmann::json answer, std::optional<std::string> email);
  // The sign-in methods the service offers, cached ten minutes; ["email"],
  // uncached, when they cannot be fetched.
  boost::asio::awaitable<std::vector<std::string>> cloud_providers(CloudConfig config);

  // --- the token (token.cpp)
  // The stored session's access token while it has more than two minutes
  // left, else a renewed one. Due callers share one refresh, which runs to
  // its end even when they stop waiting: a rotated refresh token that was
  // spent but not stored would sign the person out.
  boost::asio::awaitable<Result<std::string>> cloud_token(CloudConfig config);
  // Whether the cloud is configured and a session is stored (its expiry unread).
  boost::asio::awaitable<Result<bool>> cloud_signed_in();
  // "cloud.runtime_session": the stored session whole, renewed when due; only
  // to the cloud supervisor (TARN_CLOUD_RUNTIME = "1"). The one answer that
  // carries a refresh token.
  boost::asio::awaitable<Result<nlohmann::json>> cloud_runtime_session();
  // How many refreshes went to the service; for tests.
  std::uint64_t refreshes_sent() const { return refreshes_sent_; }

  // Runs a DISPATCHING operation of a live task in its project's cloud
  // sandbox (daytona_run.cpp): RUNNING with its locator once the command has
  // started, then SUCCEEDED or FAILED with its output and event. On a failure
  // the row is left for the runner to reconcile.
  boost::asio::awaitable<Result<void>> daytona_run(std::string operation_id, std::string command,
                                                   tasks::TaskRow task, std::string workspace,
                                                   std::uint32_t timeout_ms, CancellationToken token);
  // How many cloud runs of `project` hold or wait for its sandbox now.
  std::size_t sandbox_runs_of(std::string_view project) const { return sandbox_runs_.users(project); }

 private:
  struct Flight;
  struct SignInFlow {
    std::string code_verifier;
    std::int64_t created_at_ms = 0;
  };

  std::int64_t now_ms() const { return now_ms_(); }
  // The renewal behind cloud_token, shared by every due caller.
  boost::asio::awaitable<Result<std::string>> renew(CloudConfig config, Session session, std::int64_t now_s);
  boost::asio::awaitable<Result<std::string>> refresh(CloudConfig config, Session session,
                                                      std::int64_t now_s);
  // The session as it stands (token.cpp): the store's, or the renewed one the
  // store could not save, which is offered to the store again first.
  boost::asio::awaitable<Result<Session>> current_session();
  // Drops a held renewal: the store's session was replaced or removed.
  void forget_unsaved();

  Engine& engine_;
  std::unique_ptr<Secrets> secrets_;
  std::function<std::int64_t()> now_ms_;
  // Held only to copy.
  mutable std::mutex mu_;
  CloudConfig config_;
  // Flow id to its verifier and creation time; never persisted.
  mutable std::mutex flows_mu_;
  std::map<std::string, SignInFlow> cloud_flows_;
  // (fetched_at_ms, providers) of the last good fetch.
  std::mutex providers_mu_;
  std::optional<std::pair<std::int64_t, std::vector<std::string>>> providers_cache_;
  // The refresh in flight, if any; main thread only.
  std::shared_ptr<Flight> flight_;
  // A renewal the service accepted and the store refused, kept so that its
  // rotated refresh token is not lost, with the refresh token of the stored
  // session it replaces; until a save goes through or the store's session
  // changes. Main thread only.
  std::shared_ptr<const Session> unsaved_;
  std::string unsaved_replaces_;
  bool saving_unsaved_ = false;
  std::uint64_t refreshes_sent_ = 0;
  // One cloud run per project at a time: runs of one project share its
  // sandbox folder, and one run's sync would undo what another's command wrote.
  util::KeyedMutex sandbox_runs_;
};

}  // namespace tarn_engine::cloud
