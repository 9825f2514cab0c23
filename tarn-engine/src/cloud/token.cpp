// The cloud session's access token, renewed at the sign-in service when it has
// two minutes or less left. One refresh runs at a time for the whole engine:
// with rotating refresh tokens a second refresh of the same token would be
// refused and the person would look signed out, so due callers wait for the
// one in flight and take its token. For the same reason a renewal the store
// refuses is held in memory and offered to the store again at each use.
// Only a refused grant means the sign-in has expired; a busy or broken
// service is worth another try later.
#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <cstring>

#include "domain/json/value.hpp"
#include "tarn-engine/src/cloud/cloud.hpp"
#include "tarn-engine/src/cloud/service.hpp"
#include "tarn-engine/src/cloud/session.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/runtime/log.hpp"
#include "tarn-engine/src/runtime/panic.hpp"

namespace tarn_engine::cloud {

namespace asio = boost::asio;
using error::EngineError;
using tarn_domain::protocol::ErrorCode;
using tarn_domain::protocol::RetryClass;

namespace {

constexpr std::int64_t REFRESH_MARGIN_S = 120;
// The least lifetime a renewal is given, whatever the answer says: a lifetime
// at or below the margin would send every call to the service again.
constexpr std::int64_t MIN_LIFETIME_S = REFRESH_MARGIN_S + 60;

EngineError sign_in_first() {
  return error::unavailable("Sign in to Corvane (Settings \u2192 Account) to use the cloud sandbox");
}

EngineError not_renewed(std::string_view why) {
  return error::unavailable(fmt::format("could not renew your sign-in: {}", why), RetryClass::AFTER_BACKOFF);
}

}  // namespace

// One refresh: the refresh token it spends, and its outcome once it has one.
// `done` expires when the outcome is set, which ends every wait on it.
struct Cloud::Flight {
  explicit Flight(const asio::any_io_executor& ex, std::string spent)
      : spent(std::move(spent)), done(ex, asio::steady_timer::time_point::max()) {}
  std::string spent;
  asio::steady_timer done;
  std::optional<Result<std::string>> result;
};

asio::awaitable<Result<Session>> Cloud::current_session() {
  auto reading = secrets_->read_secret(std::string(SESSION_ID));
  auto text = co_await std::move(reading);
  std::optional<Session> stored;
  if (text) {
    stored = read_session(*text);
    text->clear();
  }
  if (unsaved_) {
    // A sign-in, a new secret or a removal since: the store's word stands.
    const bool replaced = text ? !stored || (stored->refresh_token != unsaved_replaces_ &&
                                             stored->refresh_token != unsaved_->refresh_token)
                               : text.error().code == ErrorCode::NotFound;
    if (replaced || (stored && stored->refresh_token == unsaved_->refresh_token)) {
      unsaved_.reset();
    } else {
      std::shared_ptr<const Session> held = unsaved_;
      if (!saving_unsaved_) {
        saving_unsaved_ = true;
        auto storing = secrets_->set_secret(std::string(SESSION_ID), session_json(*held));
        auto saved = co_await std::move(storing);
        saving_unsaved_ = false;
        if (saved) {
          util::log_line("cloud: the renewed sign-in is saved now");
          if (unsaved_ == held) unsaved_.reset();
        } else {
          util::log_line(
              fmt::format("cloud: the renewed sign-in still could not be saved ({}); it is kept "
                          "in memory and saved at the next use",
                          saved.error().message));
        }
      }
      co_return *held;
    }
  }
  if (!text) {
    if (text.error().code == ErrorCode::NotFound) co_return std::unexpected(sign_in_first());
    co_return std::unexpected(std::move(text).error());
  }
  if (!stored) co_return std::unexpected(sign_in_first());
  co_return std::move(*stored);
}

void Cloud::forget_unsaved() { unsaved_.reset(); }

asio::awaitable<Result<std::string>> Cloud::cloud_token(CloudConfig config) {
  auto reading = current_session();
  auto current = co_await std::move(reading);
  auto session = CO_TRY(std::move(current));
  const std::int64_t now_s = now_ms() / 1000;
  if (session.expires_at > now_s + REFRESH_MARGIN_S) co_return std::move(session.access_token);
  auto renewing = renew(std::move(config), std::move(session), now_s);
  co_return co_await std::move(renewing);
}

asio::awaitable<Result<std::string>> Cloud::renew(CloudConfig config, Session session, std::int64_t now_s) {
  if (!flight_) {
    // A session read just before the last refresh ended holds a spent
    // refresh token: the store, or the held renewal, has the new one.
    auto reading = current_session();
    auto latest = co_await std::move(reading);
    if (latest && latest->refresh_token != session.refresh_token &&
        latest->expires_at > now_s + REFRESH_MARGIN_S)
      co_return std::move(latest->access_token);
  }
  std::shared_ptr<Flight> flight = flight_;
  if (!flight) {
    flight = std::make_shared<Flight>(engine_.executor(), session.refresh_token);
    flight_ = flight;
    // Not the caller's: it goes on when the caller stops waiting, and keeps
    // the engine for the few seconds it may still need it.
    auto run = [](std::shared_ptr<Engine> keep, Cloud& self, std::shared_ptr<Flight> flight,
                  CloudConfig config, Session session, std::int64_t now_s) -> asio::awaitable<void> {
      auto refreshing = self.refresh(std::move(config), std::move(session), now_s);
      flight->result = co_await std::move(refreshing);
      if (self.flight_ == flight) self.flight_.reset();
      flight->done.expires_at(asio::steady_timer::time_point::min());
      keep.reset();
    };
    auto task = run(engine_.shared_from_this(), *this, flight, std::move(config), std::move(session), now_s);
    asio::co_spawn(engine_.executor(), std::move(task), [](std::exception_ptr e) {
      if (e) handle_panic(e);
    });
  }
  while (!flight->result) {
    try {
      co_await flight->done.async_wait(asio::use_awaitable);
    } catch (const boost::system::system_error&) {
      // The refresh ending wakes every waiter; otherwise this caller was cancelled.
      if (!flight->result) throw;
    }
  }
  co_return *flight->result;
}

asio::awaitable<Result<std::string>> Cloud::refresh(CloudConfig config, Session session, std::int64_t now_s) {
  ++refreshes_sent_;
  // What the store holds while this refresh is out: the session it renews, or
  // the one before it when that renewal is itself only held.
  std::string replaces = unsaved_ && unsaved_->refresh_token == session.refresh_token ? unsaved_replaces_
                                                                                      : session.refresh_token;
  nlohmann::json body{{"refresh_token", session.refresh_token}};
  auto sending =
      exchange(engine_.executor(), "POST", config.supabase_url + "/auth/v1/token?grant_type=refresh_token",
               std::move(config.supabase_anon_key), {}, std::move(body), request_limit(SIGN_IN_LIMIT));
  auto answered = co_await std::move(sending);
  if (!answered) {
    if (!answered.error().built)
      co_return std::unexpected(error::unavailable(std::move(answered.error().text)));
    co_return std::unexpected(not_renewed(answered.error().text));
  }
  // The service refused the grant: only signing in again helps.
  if (answered->status == 400 || answered->status == 401)
    co_return std::unexpected(
        error::unavailable("Your Corvane sign-in has expired: sign in again in Settings \u2192 Account"));
  if (answered->status < 200 || answered->status > 299)
    co_return std::unexpected(not_renewed(fmt::format("the sign-in service answered {}", answered->status)));
  nlohmann::json& answer = answered->body;
  const auto token = [&](const char* key) -> std::optional<std::string> {
    if (!answer.is_object()) return std::nullopt;
    auto it = answer.find(key);
    if (it == answer.end() || !it->is_string() || !header_safe_token(it->get_ref<const std::string&>()))
      return std::nullopt;
    return it->get<std::string>();
  };
  auto access = token("access_token");
  auto refresh_token = token("refresh_token");
  // A page in place of the answer, or an answer without usable tokens: the
  // service is not itself, and the stored refresh token was not spent.
  if (!access || !refresh_token)
    co_return std::unexpected(not_renewed("the sign-in service's answer held no session"));
  Session renewed{.access_token = std::move(*access),
                  .refresh_token = std::move(*refresh_token),
                  .expires_at = std::max(expiry_of(answer, now_s), now_s + MIN_LIFETIME_S),
                  .email = std::move(session.email),
                  .profile = std::move(session.profile)};
  if (auto user = answer.find("user"); user != answer.end() && user->is_object())
    renewed.profile = std::move(*user);
  answer = nullptr;
  auto storing = secrets_->set_secret(std::string(SESSION_ID), session_json(renewed));
  auto stored = co_await std::move(storing);
  if (!stored) {
    // The old refresh token is spent: losing this one would sign the person out.
    util::log_line(
        fmt::format("cloud: the renewed sign-in could not be saved ({}); it is kept in memory and "
                    "saved at the next use",
                    stored.error().message));
    unsaved_ = std::make_shared<const Session>(renewed);
    unsaved_replaces_ = std::move(replaces);
  } else {
    unsaved_.reset();
  }
  co_return std::move(renewed.access_token);
}

asio::awaitable<Result<bool>> Cloud::cloud_signed_in() {
  if (!config().configured()) co_return false;
  auto reading = secrets_->read_secret(std::string(SESSION_ID));
  auto text = co_await std::move(reading);
  if (text) {
    text->clear();
    co_return true;
  }
  if (text.error().code == ErrorCode::NotFound) co_return false;
  if (unsaved_) co_return true;
  co_return std::unexpected(std::move(text).error());
}

asio::awaitable<Result<nlohmann::json>> Cloud::cloud_runtime_session() {
  const char* runtime = std::getenv("TARN_CLOUD_RUNTIME");
  if (runtime == nullptr || std::strcmp(runtime, "1") != 0)
    co_return std::unexpected(EngineError::invalid("cloud supervisor only"));
  auto config = CO_TRY(cloud_cfg());
  auto renewing = cloud_token(std::move(config));
  auto token = co_await std::move(renewing);
  CO_TRY(std::move(token));
  if (unsaved_) {
    auto held = tarn_domain::json::read_value(session_json(*unsaved_));
    if (held) co_return std::move(*held);
  }
  auto reading = secrets_->read_secret(std::string(SESSION_ID));
  auto text_r = co_await std::move(reading);
  auto text = CO_TRY(std::move(text_r));
  auto value = tarn_domain::json::read_value(text);
  text.clear();
  if (!value) co_return std::unexpected(EngineError::invalid("invalid cloud session"));
  co_return std::move(*value);
}

}  // namespace tarn_engine::cloud
