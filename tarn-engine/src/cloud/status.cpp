// The account's status with its display profile and the offered sign-in
// methods, keeping a sign-in answer as the session, and sign-out.
#include <fmt/format.h>

#include <limits>

#include "tarn-engine/src/cloud/cloud.hpp"
#include "tarn-engine/src/cloud/profile.hpp"
#include "tarn-engine/src/cloud/service.hpp"
#include "tarn-engine/src/cloud/session.hpp"
#include "tarn-engine/src/engine.hpp"

namespace tarn_engine::cloud {

namespace asio = boost::asio;
using error::EngineError;
using tarn_domain::api::CloudStatus;
using tarn_domain::protocol::ErrorCode;
using tarn_domain::protocol::RetryClass;

namespace {

// Ten minutes in milliseconds: a list cached 599,999 ms ago is served again, one 600,000 ms old is
// fetched anew.
constexpr std::int64_t PROVIDERS_FRESH_MS = 600'000;
// Sets the order of the result and limits it: an answer that enables "email" and "github" gives
// github, then email, and a provider not named here is not offered.
constexpr const char* PROVIDER_ORDER[] = {"github", "google", "apple", "email"};

const nlohmann::json NO_BODY(nlohmann::json::value_t::discarded);

}  // namespace

asio::awaitable<std::vector<std::string>> Cloud::cloud_providers(CloudConfig config) {
  {
    // Held for the cache lookup and released before the request: a std::mutex must not stay locked
    // across a co_await, since the coroutine may resume on another thread.
    std::lock_guard lock(providers_mu_);
    if (providers_cache_) {
      std::int64_t age = 0;
      // If the subtraction overflows, the age means nothing and the entry is treated as stale.
      if (!__builtin_sub_overflow(now_ms(), providers_cache_->first, &age) && age < PROVIDERS_FRESH_MS)
        co_return providers_cache_->second;
    }
  }
  auto fetching = exchange(engine_.executor(), "GET", config.supabase_url + "/auth/v1/settings",
                           std::move(config.supabase_anon_key), {}, NO_BODY, request_limit(SETTINGS_LIMIT));
  auto fetched = co_await std::move(fetching);
  // Any JSON body counts, whatever the status.
  if (!fetched || fetched->body.is_null()) co_return std::vector<std::string>{"email"};
  std::vector<std::string> providers;
  const nlohmann::json& body = fetched->body;
  if (body.is_object())
    if (auto external = body.find("external"); external != body.end() && external->is_object())
      for (const char* name : PROVIDER_ORDER)
        if (auto on = external->find(name); on != external->end() && on->is_boolean() && on->get<bool>())
          providers.emplace_back(name);
  std::lock_guard lock(providers_mu_);
  // Stamped with the time of the answer, not of the request. Callers that found the cache stale
  // together each fetch, and the last to finish sets the entry.
  providers_cache_ = std::make_pair(now_ms(), providers);
  co_return providers;
}

asio::awaitable<Result<CloudStatus>> Cloud::cloud_status() {
  CloudConfig config = this->config();
  if (!config.configured()) co_return CloudStatus{};
  auto reading = secrets_->read_secret(std::string(SESSION_ID));
  auto text = co_await std::move(reading);
  std::optional<Session> session;
  if (text) {
    // Stored text that read_session cannot use leaves this empty: the account then shows as signed
    // out instead of the call failing.
    session = read_session(*text);
    text->clear();
  } else if (unsaved_ && text.error().code != ErrorCode::NotFound) {
    // The held renewal stands in only while the store cannot be read. NotFound means there is no
    // stored session, so the status is signed out even if a renewal is held.
    session = *unsaved_;
  } else if (text.error().code != ErrorCode::NotFound) {
    co_return std::unexpected(std::move(text).error());
  }
  CloudStatus status{.configured = true};
  auto listing = cloud_providers(std::move(config));
  status.providers = co_await std::move(listing);
  if (session) {
    DisplayProfile shown = display_profile(*session);
    status.signed_in = true;
    status.email = session->email;
    status.avatar_url = std::move(shown.avatar_url);
    status.display_name = std::move(shown.display_name);
    status.provider = std::move(shown.provider);
  }
  co_return status;
}

asio::awaitable<Result<CloudStatus>> Cloud::keep_session(nlohmann::json answer,
                                                         std::optional<std::string> email) {
  // The result points into `answer`, so both tokens must be copied into the session before
  // `answer` is reset below.
  const auto token = [&](const char* key) -> const std::string* {
    if (!answer.is_object()) return nullptr;
    auto it = answer.find(key);
    if (it == answer.end() || !it->is_string() || !header_safe_token(it->get_ref<const std::string&>()))
      return nullptr;
    return &it->get_ref<const std::string&>();
  };
  const std::string* access = token("access_token");
  const std::string* refresh = token("refresh_token");
  if (!access || !refresh)
    co_return std::unexpected(
        EngineError(ErrorCode::InvalidRequest, RetryClass::USER_ACTION, "the sign-in answer had no session"));
  const std::int64_t now_s = now_ms() / 1000;
  Session session{.access_token = *access, .refresh_token = *refresh, .expires_at = expiry_of(answer, now_s)};
  if (auto user = answer.find("user"); user != answer.end() && user->is_object()) {
    // The address in the answer wins; the caller's `email` stays when the answer has none.
    if (auto e = user->find("email"); e != user->end() && e->is_string()) email = e->get<std::string>();
    session.profile = *user;
  }
  session.email = std::move(email);
  answer = nullptr;  // the tokens go no further than the store
  auto storing = secrets_->set_secret(std::string(SESSION_ID), session_json(session));
  auto stored = co_await std::move(storing);
  CO_TRY(std::move(stored));
  // Done only once the store has the new session: if the save fails, a renewal held from before is
  // still there to use.
  forget_unsaved();
  auto answering = cloud_status();
  co_return co_await std::move(answering);
}

asio::awaitable<Result<CloudStatus>> Cloud::cloud_sign_out() {
  auto config = cloud_cfg();
  auto reading = secrets_->read_secret(std::string(SESSION_ID));
  auto text = co_await std::move(reading);
  std::optional<Session> session;
  if (unsaved_)
    session = *unsaved_;  // the live one: the store's was spent renewing it
  else if (text)
    session = read_session(*text);
  // The session was copied above, so the logout can still use its token, while a current_session
  // call made during the waits below no longer finds it to write back to the store.
  forget_unsaved();
  // Without a usable configuration the service is not told, but the stored session is still
  // deleted.
  if (config) {
    if (session) {
      std::vector<http::Header> bearer{{"authorization", "Bearer " + session->access_token, true}};
      // Whatever the service answers, the session goes.
      auto leaving = exchange(engine_.executor(), "POST", config->supabase_url + "/auth/v1/logout",
                              std::move(config->supabase_anon_key), std::move(bearer), NO_BODY,
                              request_limit(LOGOUT_LIMIT));
      (void)co_await std::move(leaving);
    }
  }
  if (text) text->clear();
  auto deleting = secrets_->delete_secret(std::string(SESSION_ID));
  auto deleted = co_await std::move(deleting);
  // Having nothing to delete counts as success, so signing out twice works.
  if (!deleted && deleted.error().code != ErrorCode::NotFound)
    co_return std::unexpected(std::move(deleted).error());
  auto answering = cloud_status();
  co_return co_await std::move(answering);
}

}  // namespace tarn_engine::cloud
