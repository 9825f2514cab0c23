/*
 * Turns a session into the few details shown of the account. display_profile picks one JSON
 * source, the stored profile or else the claims decoded from the access token, and looks up
 * user_metadata and app_metadata in it. The picture goes through avatar, names through clean_name,
 * and the provider is compared with a fixed list. A value that fails its filter leaves its field
 * unset and does not disturb the others, so callers get a partly filled profile rather than an
 * error.
 */
#include "tarn-engine/src/cloud/profile.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <nlohmann/json.hpp>

#include "domain/json/value.hpp"
#include "tarn-engine/src/cloud/session.hpp"
#include "tarn-engine/src/provider/text.hpp"
#include "tarn-engine/src/util/base64.hpp"
#include "tarn-engine/src/util/text.hpp"

namespace tarn_engine::cloud {

namespace {

constexpr std::size_t CLAIMS_CAP = 32'768;
constexpr std::size_t NAME_CHARS = 120;
constexpr std::size_t AVATAR_CAP = 2048;

// The token's payload, the text between its first and second ".".
std::optional<nlohmann::json> claims_of(std::string_view token) {
  const auto dot = token.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view piece = token.substr(dot + 1);
  if (const auto second = piece.find('.'); second != std::string_view::npos) piece = piece.substr(0, second);
  // The bound is on the encoded text and is exclusive: 32,767 characters go on to decoding, 32,768
  // do not.
  if (piece.size() >= CLAIMS_CAP) return std::nullopt;
  auto bytes = util::decode_base64url(piece);
  if (!bytes) return std::nullopt;
  auto value = tarn_domain::json::read_value(provider::text::lossy_utf8(*bytes));
  if (!value) return std::nullopt;
  return std::move(*value);
}

// The pointer leads into `v` and lives no longer than it. A non-object gives null instead of an
// exception, so lookups can be made on JSON of unknown shape.
const nlohmann::json* member(const nlohmann::json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

const std::string* string_member(const nlohmann::json& v, const char* key) {
  const nlohmann::json* m = member(v, key);
  return m && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
}

std::optional<std::string> avatar(const std::string& candidate) {
  if (candidate.size() > AVATAR_CAP) return std::nullopt;
  auto parsed = boost::urls::parse_absolute_uri(candidate);
  if (!parsed) return std::nullopt;
  boost::urls::url url(*parsed);
  // Normalizing lowercases the scheme, which the comparison with "https" below relies on.
  url.normalize();
  // URL parsing drops a port equal to the scheme's default; any other is refused.
  if (url.has_port() && !url.port().empty() && url.port() != "443") return std::nullopt;
  url.remove_port();
  if (url.scheme() != "https" || url.has_userinfo() || !url.has_authority()) return std::nullopt;
  const std::string host = util::ascii_lower(url.encoded_host());
  // The suffix starts with a dot, so "lh3.googleusercontent.com" passes while
  // "xgoogleusercontent.com" and the bare "googleusercontent.com" do not.
  if (host != AVATAR_HOST && !host.ends_with(AVATAR_DOMAIN_SUFFIX)) return std::nullopt;
  if (url.encoded_path().empty()) url.set_encoded_path("/");
  return std::string(url.buffer());
}

// Without control characters, at most 120 characters, trimmed.
std::string clean_name(std::string_view text) {
  std::string kept;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    // The lead byte gives the sequence length; a stray continuation byte counts as one. The next
    // line shortens a sequence cut off by the end of the text.
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 1;
    n = std::min(n, text.size() - i);
    const std::string_view ch = text.substr(i, n);
    i += n;
    if (n == 1 && (b < 0x20 || b == 0x7f)) continue;
    // U+0080..U+009F are C2 80..C2 9F.
    if (n == 2 && b == 0xc2 && static_cast<unsigned char>(ch[1]) <= 0x9f) continue;
    kept += ch;
  }
  // Cutting comes before trimming, so a space left at the end by the cut goes too, and leading
  // spaces use up part of the 120.
  return std::string(util::trim_unicode(provider::text::first_chars(kept, NAME_CHARS)));
}

}  // namespace

DisplayProfile display_profile(const Session& session) {
  // Declared at function scope because `source` may point into it until the return.
  std::optional<nlohmann::json> claims;
  const nlohmann::json* source = nullptr;
  if (session.profile) {
    source = &*session.profile;
  } else {
    claims = claims_of(session.access_token);
    if (claims) source = &*claims;
  }
  DisplayProfile out;
  if (!source) return out;
  static const nlohmann::json EMPTY = nlohmann::json::object();
  const nlohmann::json* meta_p = member(*source, "user_metadata");
  const nlohmann::json& meta = meta_p ? *meta_p : EMPTY;

  const std::string* picture = string_member(meta, "avatar_url");
  // Tried when "avatar_url" is missing or no string. An "avatar_url" that avatar refuses does not
  // fall back to "picture".
  if (!picture) picture = string_member(meta, "picture");
  if (picture) out.avatar_url = avatar(*picture);

  // Keys are in order of preference. A name that is empty once cleaned gives way to the next:
  // "username" of two spaces with "name" of "Ann" shows "Ann".
  for (const char* key : {"username", "user_name", "preferred_username", "name", "full_name"}) {
    const std::string* name = string_member(meta, key);
    if (!name) continue;
    std::string cleaned = clean_name(*name);
    if (!cleaned.empty()) {
      out.display_name = std::move(cleaned);
      break;
    }
  }

  if (const nlohmann::json* app = member(*source, "app_metadata"))
    if (const std::string* p = string_member(*app, "provider"))
      if (*p == "apple" || *p == "email" || *p == "github" || *p == "google") out.provider = *p;
  return out;
}

}  // namespace tarn_engine::cloud
