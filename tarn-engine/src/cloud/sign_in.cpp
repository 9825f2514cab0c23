// Sign-in: a one-time code or a link by e-mail, or an identity provider in the
// browser. The link and provider ways are PKCE flows whose verifiers wait in
// memory between start and finish; the browser part happens outside the
// engine, which only hands out the URL and takes the code back.
#include "tarn-engine/src/cloud/sign_in.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <boost/url/parse.hpp>
#include <charconv>

#include "tarn-engine/src/cloud/cloud.hpp"
#include "tarn-engine/src/cloud/service.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/util/base64.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tarn-engine/src/util/test_knobs.hpp"
#include "tarn-engine/src/util/text.hpp"

namespace tarn_engine::cloud {

namespace asio = boost::asio;
using error::EngineError;
using tarn_domain::api::CloudEmailRequest;
using tarn_domain::api::CloudOauthStart;
using tarn_domain::api::CloudStatus;
using tarn_domain::protocol::ErrorCode;
using tarn_domain::protocol::RetryClass;

namespace {

// Ten minutes between starting a flow and finishing it.
constexpr std::int64_t FLOW_LIFE_MS = 600'000;

// The flow life, or the test knob TARN_TEST_CLOUD_FLOW_LIFE_MS when set.
std::int64_t flow_life_ms() {
  const auto knob = util::test_knob("TARN_TEST_CLOUD_FLOW_LIFE_MS");
  if (!knob) return FLOW_LIFE_MS;
  std::int64_t ms = 0;
  auto [end, ec] = std::from_chars(knob->data(), knob->data() + knob->size(), ms);
  // 0 ends every flow at once.
  return ec == std::errc() && end == knob->data() + knob->size() && ms >= 0 ? ms : FLOW_LIFE_MS;
}

// A clock set back makes a negative age, which counts as fresh.
bool expired(std::int64_t created_at_ms, std::int64_t now_ms, std::int64_t life_ms) {
  std::int64_t age = 0;
  // An age too large for 64 bits counts as expired. Otherwise the limit itself is already too old:
  // with a life of 600,000 an age of 599,999 is fresh and 600,000 is not.
  if (__builtin_sub_overflow(now_ms, created_at_ms, &age)) return true;
  return age >= life_ms;
}

// The next code point of UTF-8 text at `i`, or none at an ill-formed byte
// (which is then passed over as one byte).
std::optional<char32_t> next_code_point(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  // Zero marks a byte that cannot start a sequence, such as a stray continuation byte.
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 0;
  if (n == 0 || i + n > s.size()) {
    ++i;
    return std::nullopt;
  }
  // The mask strips the length bits from the lead byte, and each following byte adds six bits. For
  // E2 80 83 the lead leaves 0x2, then 0x80, then 0x2003, the em space.
  char32_t c = n == 1 ? b : b & (0x7f >> n);
  for (std::size_t k = 1; k < n; ++k) {
    const auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xc0) != 0x80) {
      // Moving on by one byte rather than `n` lets the byte that broke the sequence be read as a
      // lead byte of its own, so a space right after a damaged sequence is still found.
      ++i;
      return std::nullopt;
    }
    c = (c << 6) | (cb & 0x3f);
  }
  i += n;
  return c;
}

bool has_unicode_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();)
    if (auto c = next_code_point(s, i); c && util::unicode_space(*c)) return true;
  return false;
}

// For input refused here, before any request goes out: repeating the same call cannot help.
// Failures from supabase_post carry USER_ACTION instead.
EngineError never(std::string message) {
  return EngineError(ErrorCode::InvalidRequest, RetryClass::NEVER, std::move(message));
}

// "sha256(verifier)" in unpadded base64url: the S256 challenge.
std::string challenge_of(std::string_view verifier) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  // The hash covers the verifier's base64url text, not the random bytes behind it, because that
  // text is what the service later receives and hashes for comparison. The 32-byte digest becomes
  // 43 characters.
  EVP_Digest(verifier.data(), verifier.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return util::encode_base64url(std::string_view(reinterpret_cast<const char*>(digest.data()), size));
}

}  // namespace

std::string form_encode(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Unsigned, so that the shift below yields an index from 0 to 15 for bytes above 0x7f as well.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 0xf];
    }
  }
  return out;
}

// Returns the trimmed text, which callers must use in place of their input. The check is a coarse
// one: at most 254 bytes, an "@" somewhere and no space inside. Empty text fails for lack of the
// "@".
Result<std::string> valid_email(std::string_view text) {
  const std::string_view trimmed = util::trim_unicode(text);
  if (trimmed.size() >= 255 || trimmed.find('@') == std::string_view::npos || has_unicode_space(trimmed))
    return std::unexpected(never("that is not an email address"));
  return std::string(trimmed);
}

// Accepts one shape of address and returns it rebuilt from its checked parts, so what is sent to
// the service is the normalised text and not the caller's spelling. A scheme written "HTTP" is
// accepted and comes back in lower case.
Result<std::string> loopback_redirect(std::string_view text) {
  auto url = boost::urls::parse_uri(text);
  if (!url) return std::unexpected(never("bad redirect"));
  // A port is digits up to 65535; anything else is no URL at all.
  std::uint32_t port = 0;
  const std::string_view port_text = url->port();
  for (char c : port_text) {
    if (c < '0' || c > '9') return std::unexpected(never("bad redirect"));
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    // Testing after each digit keeps the number small: it is at most 65,535 before the next step,
    // so `port` cannot exceed 655,359 and never wraps, however many digits follow.
    if (port > 65535) return std::unexpected(never("bad redirect"));
  }
  // URL parsing drops a port equal to the scheme's default (80) and an empty
  // one, so either counts as no port.
  const bool has_port = url->has_port() && !port_text.empty() && port != 80;
  if (util::ascii_lower(url->scheme()) != "http" || url->encoded_host() != "127.0.0.1" || !has_port ||
      url->has_userinfo() || url->encoded_path() != "/auth/callback" || url->has_query())
    return std::unexpected(never("the redirect must be http://127.0.0.1:<port>/auth/callback"));
  // Printing the number drops leading zeros: ":08123" becomes ":8123".
  std::string normalised = fmt::format("http://127.0.0.1:{}/auth/callback", port);
  // A fragment is the one optional part that is kept; a query or user info was refused above.
  if (url->has_fragment()) normalised += "#" + std::string(url->encoded_fragment());
  return normalised;
}

// Creates the PKCE pair and stores its secret half. The caller gets the flow id and the challenge;
// the verifier stays in `cloud_flows_` until cloud_oauth_finish takes it out. Both the link and
// the provider sign-in start here.
Result<std::pair<std::string, std::string>> Cloud::new_sign_in_flow() {
  // 48 random bytes encode to 64 characters without padding, within the 43 to 128 that PKCE allows
  // for a verifier.
  std::array<unsigned char, 48> random{};
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1)
    return std::unexpected(EngineError(ErrorCode::MalformedPayload, RetryClass::NEVER,
                                       "no randomness: the random source failed"));
  std::string verifier =
      util::encode_base64url(std::string_view(reinterpret_cast<const char*>(random.data()), random.size()));
  std::string challenge = challenge_of(verifier);
  std::string id = util::new_id("signin");
  const std::int64_t life = flow_life_ms();
  // Taken once the random and hashing work is done, so the lock covers just the map.
  std::lock_guard lock(flows_mu_);
  const std::int64_t now = std::max<std::int64_t>(now_ms(), 0);
  // Abandoned flows are cleared out here, when another one starts; no timer does it. One that has
  // expired can therefore still sit in the map, which is why cloud_oauth_finish checks the age
  // again.
  std::erase_if(cloud_flows_, [&](const auto& f) { return expired(f.second.created_at_ms, now, life); });
  cloud_flows_[id] = SignInFlow{.code_verifier = std::move(verifier), .created_at_ms = now};
  return std::make_pair(std::move(id), std::move(challenge));
}

// Looks without taking: the flow stays in the map and its age is not checked, unlike in
// cloud_oauth_finish.
std::optional<std::string> Cloud::flow_verifier(const std::string& flow_id) const {
  std::lock_guard lock(flows_mu_);
  auto it = cloud_flows_.find(flow_id);
  if (it == cloud_flows_.end()) return std::nullopt;
  return it->second.code_verifier;
}

// Asks for a one-time code. No flow is stored, because cloud_email_verify needs just the address
// and the code. Success means the service accepted the request; its answer body is dropped.
asio::awaitable<Result<void>> Cloud::cloud_email_code(CloudEmailRequest request) {
  auto config = CO_TRY(cloud_cfg());
  auto email = CO_TRY(valid_email(request.email));
  auto posting = supabase_post(engine_.executor(), std::move(config), "/auth/v1/otp",
                               nlohmann::json{{"email", std::move(email)}, {"create_user", true}});
  auto posted = co_await std::move(posting);
  CO_TRY(std::move(posted));
  co_return ok();
}

asio::awaitable<Result<CloudOauthStart>> Cloud::cloud_email_link(CloudEmailRequest request) {
  auto config = CO_TRY(cloud_cfg());
  auto email = CO_TRY(valid_email(request.email));
  // A missing redirect is treated as empty text, which is no URI and is refused as "bad redirect".
  auto redirect = CO_TRY(loopback_redirect(request.redirect.value_or("")));
  // The flow has to exist before the request, which carries its challenge. If the request then
  // fails, the caller never learns the id and the flow stays until a later start clears it out.
  auto [flow_id, challenge] = CO_TRY(new_sign_in_flow());
  auto posting = supabase_post(engine_.executor(), std::move(config),
                               "/auth/v1/otp?redirect_to=" + form_encode(redirect),
                               nlohmann::json{{"email", std::move(email)},
                                              {"create_user", true},
                                              {"code_challenge", std::move(challenge)},
                                              {"code_challenge_method", "s256"}});
  auto posted = co_await std::move(posting);
  CO_TRY(std::move(posted));
  // The link arrives by e-mail, so there is no URL to open. The flow id goes to cloud_oauth_finish
  // together with the code the link brings back.
  co_return CloudOauthStart{.flow_id = std::move(flow_id), .url = ""};
}

asio::awaitable<Result<CloudStatus>> Cloud::cloud_email_verify(CloudEmailRequest request) {
  auto config = CO_TRY(cloud_cfg());
  const std::string code(util::trim_unicode(request.code.value_or("")));
  // Six to ten ASCII digits, after trimming, so a code pasted with spaces around it works while
  // "123 456" is refused without a request.
  const bool digits = code.size() >= 6 && code.size() <= 10 &&
                      std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits) co_return std::unexpected(never("the code is the digits from the email"));
  std::string email(util::trim_unicode(request.email));
  // The address is copied into the body, not moved, because keep_session needs it after the
  // answer.
  auto posting = supabase_post(engine_.executor(), std::move(config), "/auth/v1/verify",
                               nlohmann::json{{"type", "email"}, {"email", email}, {"token", code}});
  auto answer_r = co_await std::move(posting);
  auto answer = CO_TRY(std::move(answer_r));
  auto keeping = keep_session(std::move(answer), std::move(email));
  co_return co_await std::move(keeping);
}

// Makes no request itself: it stores a flow and returns the address for the browser to open. The
// provider and redirect are checked first, so a refused one leaves no flow behind.
asio::awaitable<Result<CloudOauthStart>> Cloud::cloud_oauth_start(std::string provider,
                                                                  std::string redirect_text) {
  auto config = CO_TRY(cloud_cfg());
  if (provider != "github" && provider != "google" && provider != "apple")
    co_return std::unexpected(never("unknown sign-in provider"));
  auto redirect = CO_TRY(loopback_redirect(redirect_text));
  auto [flow_id, challenge] = CO_TRY(new_sign_in_flow());
  const std::string base = config.supabase_url + "/auth/v1/authorize";
  auto url = boost::urls::parse_absolute_uri(base);
  if (!url)
    co_return std::unexpected(
        EngineError(ErrorCode::MalformedPayload, RetryClass::NEVER, "bad Supabase address"));
  std::string text(url->buffer());
  // The configured address may bring a query of its own; the parameters are then joined to it
  // instead of starting a second one.
  text += url->has_query() ? "&" : "?";
  text += fmt::format("provider={}&redirect_to={}&code_challenge={}&code_challenge_method=s256",
                      form_encode(provider), form_encode(redirect), form_encode(challenge));
  co_return CloudOauthStart{.flow_id = std::move(flow_id), .url = std::move(text)};
}

// Ends both the link and the provider sign-in by trading the code and the stored verifier for a
// session.
asio::awaitable<Result<CloudStatus>> Cloud::cloud_oauth_finish(std::string flow_id, std::string code) {
  auto config = CO_TRY(cloud_cfg());
  std::optional<SignInFlow> flow;
  {
    // The flow is taken out before anything about it is checked, so an id works once: a second
    // call with it, even after a refused code or a failed request, finds nothing and the person
    // must start again. The lock ends with this block, ahead of the awaits below, since a mutex
    // must not be held across a suspension.
    std::lock_guard lock(flows_mu_);
    auto it = cloud_flows_.find(flow_id);
    if (it != cloud_flows_.end()) {
      flow = std::move(it->second);
      cloud_flows_.erase(it);
    }
  }
  // Unknown, already used and outdated flows give the same answer.
  if (!flow || expired(flow->created_at_ms, std::max<std::int64_t>(now_ms(), 0), flow_life_ms()))
    co_return std::unexpected(never("this sign-in has expired; start again"));
  if (code.empty() || code.size() > 512) co_return std::unexpected(never("bad sign-in code"));
  auto posting = supabase_post(
      engine_.executor(), std::move(config), "/auth/v1/token?grant_type=pkce",
      nlohmann::json{{"auth_code", std::move(code)}, {"code_verifier", std::move(flow->code_verifier)}});
  auto answer_r = co_await std::move(posting);
  auto answer = CO_TRY(std::move(answer_r));
  // No address was typed in this call, so keep_session gets none.
  auto keeping = keep_session(std::move(answer), std::nullopt);
  co_return co_await std::move(keeping);
}

}  // namespace tarn_engine::cloud
