#include "tarn-engine/src/memory/text.hpp"

#include <unicode/localpointer.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uspoof.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

#include "domain/json/utf8.hpp"
#include "tarn-engine/src/util/text.hpp"

namespace tarn_engine::memory {

namespace {

// One character of `text` from byte `i` on: its value (U+FFFD for a broken
// sequence) and the byte after it.
struct Next {
  UChar32 c;
  std::size_t end;
};
Next next_char(std::string_view text, std::size_t i) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  auto at = static_cast<std::int32_t>(i);
  UChar32 c = 0;
  U8_NEXT(s, at, length, c);
  if (c < 0) c = 0xFFFD;
  return {c, static_cast<std::size_t>(at)};
}

bool alphanumeric(UChar32 c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) != 0 || (U_GET_GC_MASK(c) & U_GC_N_MASK) != 0;
}

std::string lower(std::string_view text) {
  // Ill-formed bytes read as U+FFFD.
  return util::unicode_lower(tarn_domain::json::valid_utf8(text) ? std::string(text)
                                                                 : tarn_domain::json::lossy_utf8(text));
}

bool contains_any(std::string_view text, std::span<const std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view n) { return text.find(n) != std::string_view::npos; });
}

constexpr std::array<std::string_view, 71> STOP_WORDS = {
    "the",    "and",  "for",   "with",  "that", "this",  "from",   "you",     "your",   "are",    "was",
    "were",   "have", "has",   "had",   "not",  "but",   "can",    "will",    "would",  "should", "could",
    "what",   "when", "where", "which", "who",  "how",   "why",    "all",     "any",    "use",    "uses",
    "using",  "used", "user",  "they",  "them", "their", "its",    "into",    "about",  "than",   "then",
    "also",   "just", "like",  "likes", "want", "wants", "prefer", "prefers", "always", "never",  "make",
    "please", "bir",  "için",  "ile",   "ama",  "gibi",  "daha",   "çok",     "olan",   "olarak", "ben",
    "sen",    "biz",  "siz",   "onu",   "her"};

constexpr std::array<std::string_view, 9> SECRET_WORDS = {"password",   "passwd",      "passphrase",
                                                          "şifre",      "parola",      "api key",
                                                          "secret key", "private key", "-----begin"};

// Short names of a password that give it a value: "pass: x", "pwd=x".
constexpr std::array<std::string_view, 3> SECRET_NAMES = {"pass", "pwd", "pw"};

// Addresses whose path is itself the credential: whoever holds one may post.
constexpr std::array<std::string_view, 4> WEBHOOKS = {
    "hooks.slack.com/services/", "hooks.slack.com/workflows/", "hooks.slack.com/triggers/",
    "webhook.office.com/webhookb2/"};
constexpr std::array<std::string_view, 2> DISCORD_APIS = {"discord.com/api/", "discordapp.com/api/"};

// What services put before their credentials; the fine-grained GitHub
// prefix is looked for only in tokens longer than 10 bytes.
constexpr std::array<std::string_view, 8> SECRET_PREFIXES = {"sk-",  "sk_",  "xox",  "ghp_",
                                                             "gho_", "AKIA", "AIza", "glpat-"};
constexpr std::string_view GITHUB_FINE_GRAINED = "github_pat_";

constexpr std::array<std::string_view, 71> LEARN_PHRASES = {
    "remember",     "don't forget",  "do not forget", "keep in mind",  "from now on",  "going forward",
    "in future",    "in the future", " always ",      " never ",       "i prefer",     "i'd prefer",
    "i like ",      "i love ",       "i hate ",       "i don't like",  "i dislike",    "i use ",
    "i'm using",    "i am using",    "i usually",     "i work ",       "i work at",    "i'm a ",
    "i am a ",      "my name",       "call me",       "i live",        "i'm based",    "we use ",
    "our team",     "our stack",     "my team",       "my stack",      "my company",   "my setup",
    "my editor",    "hatırla",       "unutma",        "aklında tut",   "bundan sonra", "her zaman",
    " asla ",       "tercih ederim", "tercihim",      "severim",       "sevmem",       "sevmiyorum",
    "kullanıyorum", "kullanırım",    "kullanıyoruz",  "çalışıyorum",   "benim adım",   "yaşıyorum",
    "ekibim",       "şirketim",      "merk dir",      "ich bevorzuge", "ich benutze",  "ich verwende",
    "mein name",    "recuerda",      "prefiero",      "siempre",       "me llamo",     "souviens",
    "rappelle-toi", "je préfère",    "toujours",      "j'utilise",     "je m'appelle"};

constexpr std::string_view CONTINUATION = "Continue toward the goal. ";
constexpr std::string_view APPENDED = "\n\n---\n";

bool token_separator(UChar32 c) {
  switch (c) {
    case '"':
    case '\'':
    case '(':
    case ')':
    case ',':
    case ';':
    case '`':
      return true;
    default:
      return util::unicode_space(c);
  }
}

bool token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '/' || c == '=' || c == '_';
}

bool secret_token(std::string_view token) {
  if (token.size() >= 3) {
    bool prefixed = std::any_of(SECRET_PREFIXES.begin(), SECRET_PREFIXES.end(),
                                [&](std::string_view p) { return token.starts_with(p); });
    if (!prefixed && token.size() > 10) prefixed = token.starts_with(GITHUB_FINE_GRAINED);
    if (prefixed && token.size() > 15) return true;
  }
  if (token.size() < 32) return false;
  bool digit = false, letter = false;
  for (char c : token) {
    if (!token_char(c)) return false;
    digit = digit || (c >= '0' && c <= '9');
    letter = letter || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  }
  return digit && letter;
}

// Splits at the characters `cut` picks; empty pieces are skipped.
template <class Cut, class Each>
void pieces(std::string_view text, Cut cut, Each each) {
  std::size_t start = 0, i = 0;
  while (i < text.size()) {
    const Next n = next_char(text, i);
    if (cut(n.c)) {
      if (i > start) each(text.substr(start, i - start));
      start = n.end;
    }
    i = n.end;
  }
  if (text.size() > start) each(text.substr(start));
}

icu::UnicodeString unicode(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}

std::string utf8(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

// The text as a secret check reads it. `plain`, for tokens: compatibility
// forms made ASCII (fullwidth letters, "ｇｈｐ＿"), characters that show
// nothing dropped (zero-width spaces and joiners, word joiner, byte order
// mark, soft hyphen), so neither hides a token; letter case kept, since
// the prefixes are case-sensitive. `lowered`: that, case-folded. `folded`,
// for words: `lowered` with look-alike letters (Cyrillic "р", Greek "ο")
// mapped to the one skeleton ICU's spoof checker gives them. A failing
// ICU step leaves its input as it was.
struct Forms {
  std::string plain, lowered, folded;
};

std::string visible(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Next n = next_char(text, i);
    if (n.c < 0x80 || !u_hasBinaryProperty(n.c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT))
      out.append(text.substr(i, n.end - i));
    i = n.end;
  }
  return out;
}

icu::UnicodeString normalized(const icu::UnicodeString& u, bool casefold) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* form = casefold ? icu::Normalizer2::getNFKCCasefoldInstance(status)
                                          : icu::Normalizer2::getNFKCInstance(status);
  if (U_FAILURE(status)) return u;
  icu::UnicodeString out = form->normalize(u, status);
  return U_SUCCESS(status) ? out : u;
}

icu::UnicodeString skeleton(const icu::UnicodeString& u) {
  // Its checks are safe to call from several threads once opened.
  static const icu::LocalUSpoofCheckerPointer checker = [] {
    UErrorCode status = U_ZERO_ERROR;
    icu::LocalUSpoofCheckerPointer opened(uspoof_open(&status));
    if (U_FAILURE(status)) opened.adoptInstead(nullptr);
    return opened;
  }();
  if (!checker.isValid()) return u;
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString out;
  uspoof_getSkeletonUnicodeString(checker.getAlias(), 0, u, out, &status);
  return U_SUCCESS(status) ? out : u;
}

Forms forms(std::string_view text) {
  const icu::UnicodeString plain = normalized(unicode(visible(text)), false);
  const icu::UnicodeString lowered = normalized(plain, true);
  return {utf8(plain), utf8(lowered), utf8(skeleton(lowered))};
}

std::string fold(std::string_view word) { return forms(word).folded; }

template <std::size_t N>
std::vector<std::string> folded_all(const std::array<std::string_view, N>& words) {
  std::vector<std::string> out;
  for (std::string_view w : words) out.push_back(fold(w));
  return out;
}

// Something other than white space stands at byte `at`.
bool followed(std::string_view text, std::size_t at) {
  return at < text.size() && !util::unicode_space(next_char(text, at).c);
}

// A short name of a password as a whole word, then ":" or "=" and a value.
bool assigns_secret(std::string_view folded) {
  static const std::vector<std::string> names = folded_all(SECRET_NAMES);
  bool found = false;
  pieces(
      folded, [](UChar32 c) { return !alphanumeric(c); },
      [&](std::string_view word) {
        if (found || std::find(names.begin(), names.end(), word) == names.end()) return;
        std::string_view rest = util::trim_unicode(folded.substr(word.data() + word.size() - folded.data()));
        if (!rest.starts_with(':') && !rest.starts_with('=')) return;
        found = !util::trim_unicode(rest.substr(1)).empty();
      });
  return found;
}

// What a password stated in words looks like: at least six characters (what
// ends a sentence not counted), one of them a digit or a symbol, and no path.
// A plain word is no value, so "the pass is narrow" stays a sentence.
bool password_shaped(std::string_view value) {
  while (!value.empty() && std::string_view(".,;:!?)]}\"'").find(value.back()) != std::string_view::npos)
    value.remove_suffix(1);
  if (char_count(value) < 6 || value.starts_with('/') || value.starts_with('~')) return false;
  bool marked = false;
  for (std::size_t i = 0; i < value.size() && !marked;) {
    const Next n = next_char(value, i);
    marked = (U_GET_GC_MASK(n.c) & U_GC_N_MASK) != 0 ||
             (!alphanumeric(n.c) && n.c != '-' && n.c != '\'' && n.c != 0x2019);
    i = n.end;
  }
  return marked;
}

// A short name of a password as a whole word, then "is" and a value shaped
// like one: "the root pwd is Tr0ub4dor&3". `plain` keeps the value's case and
// digits, which folding would map to look-alike letters.
bool states_secret(std::string_view plain) {
  static const std::vector<std::string> names = folded_all(SECRET_NAMES);
  std::vector<std::string_view> words;
  pieces(plain, util::unicode_space, [&](std::string_view w) { words.push_back(w); });
  for (std::size_t i = 0; i + 2 < words.size(); ++i) {
    if (util::ascii_lower(words[i + 1]) != "is") continue;
    std::string_view name = words[i];
    while (!name.empty() && !alphanumeric(next_char(name, 0).c)) name.remove_prefix(next_char(name, 0).end);
    // Only a short word can be one of the names; the fold is not spent on others.
    if (name.empty() || name.size() > 16) continue;
    if (std::find(names.begin(), names.end(), fold(name)) != names.end() && password_shaped(words[i + 2]))
      return true;
  }
  return false;
}

bool webhook(std::string_view lowered) {
  auto each = [&](std::string_view needle, auto then) {
    for (auto at = lowered.find(needle); at != std::string_view::npos; at = lowered.find(needle, at + 1))
      if (then(at + needle.size())) return true;
    return false;
  };
  for (std::string_view hook : WEBHOOKS)
    if (each(hook, [&](std::size_t end) { return followed(lowered, end); })) return true;
  // Discord's address may name an API version: "/api/v10/webhooks/".
  constexpr std::string_view HOOKS = "webhooks/";
  for (std::string_view api : DISCORD_APIS)
    if (each(api, [&](std::size_t at) {
          if (at < lowered.size() && lowered[at] == 'v') {
            std::size_t end = at + 1;
            while (end < lowered.size() && lowered[end] >= '0' && lowered[end] <= '9') ++end;
            if (end > at + 1 && end < lowered.size() && lowered[end] == '/') at = end + 1;
          }
          return lowered.substr(at).starts_with(HOOKS) && followed(lowered, at + HOOKS.size());
        }))
      return true;
  return false;
}

// "scheme://user:password@host": a password in an address's user part.
bool url_credentials(std::string_view token) {
  for (auto at = token.find("://"); at != std::string_view::npos; at = token.find("://", at + 3)) {
    std::string_view authority = token.substr(at + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    const auto sign = authority.rfind('@');
    if (sign == std::string_view::npos) continue;
    const std::string_view user = authority.substr(0, sign);
    const auto colon = user.find(':');
    if (colon != std::string_view::npos && colon + 1 < user.size()) return true;
  }
  return false;
}

bool base64url(std::string_view part) {
  return !part.empty() && std::all_of(part.begin(), part.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// A JSON web token: a header and a payload that both open a JSON object
// ("eyJ" encodes '{"'), then a signature, all base64url and joined by dots.
// An unsigned token ends at its second dot.
bool web_token(std::string_view piece) {
  while (piece.ends_with('.')) piece.remove_suffix(1);
  const auto first = piece.find('.');
  if (first == std::string_view::npos) return false;
  const std::string_view header = piece.substr(0, first);
  std::string_view payload = piece.substr(first + 1), signature;
  if (const auto second = payload.find('.'); second != std::string_view::npos) {
    signature = payload.substr(second + 1);
    payload = payload.substr(0, second);
    if (!base64url(signature)) return false;
  }
  return header.size() >= 10 && payload.size() >= 10 && header.starts_with("eyJ") &&
         payload.starts_with("eyJ") && base64url(header) && base64url(payload);
}

// What glues a key to its name ("token:ghp_…", "key=…"), to an address
// ("…@host") or to a path's other parts.
bool glue(UChar32 c) { return c == ':' || c == '=' || c == '@' || c == '/'; }

}  // namespace

std::string tidy(std::string_view text) {
  std::string out;
  pieces(text, util::unicode_space, [&](std::string_view piece) {
    if (!out.empty()) out += ' ';
    out += piece;
  });
  return out;
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); i = next_char(text, i).end) ++n;
  return n;
}

std::string clip_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < text.size(); ++k) i = next_char(text, i).end;
  return std::string(text.substr(0, i));
}

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  pieces(
      text, [](UChar32 c) { return !alphanumeric(c); },
      [&](std::string_view piece) {
        std::string word = lower(piece);
        if (char_count(word) < 3) return;
        if (std::find(STOP_WORDS.begin(), STOP_WORDS.end(), word) != STOP_WORDS.end()) return;
        if (std::find(out.begin(), out.end(), word) != out.end()) return;
        out.push_back(std::move(word));
      });
  return out;
}

bool same(std::string_view a, std::string_view b) {
  auto normal = [](std::string_view t) {
    std::string s = tidy(t);
    for (;;) {
      if (s.ends_with('.') || s.ends_with('!'))
        s.pop_back();
      else if (s.ends_with("\u3002"))
        s.resize(s.size() - 3);
      else
        break;
    }
    return lower(s);
  };
  if (normal(a) == normal(b)) return true;
  const auto wa = words(a), wb = words(b);
  if (wa.size() < 3 || wb.size() < 3) return false;
  std::uint64_t e = 0;
  for (const auto& w : wa)
    if (std::find(wb.begin(), wb.end(), w) != wb.end()) ++e;
  return 10 * e >= 8 * (wa.size() + wb.size() - e);
}

bool looks_secret(std::string_view text) {
  static const std::vector<std::string> secret_words = folded_all(SECRET_WORDS);
  const Forms f = forms(text);
  if (std::any_of(secret_words.begin(), secret_words.end(),
                  [&](const std::string& w) { return f.folded.find(w) != std::string::npos; }))
    return true;
  if (assigns_secret(f.folded) || states_secret(f.plain) || webhook(f.lowered)) return true;
  bool found = false;
  pieces(f.plain, token_separator, [&](std::string_view token) {
    if (found) return;
    found = secret_token(token) || url_credentials(token);
    // Each glued part on its own too: the whole token passes no test when
    // a name or an address's punctuation hangs on the key.
    pieces(token, glue,
           [&](std::string_view part) { found = found || secret_token(part) || web_token(part); });
  });
  return found;
}

std::optional<std::string> own_words(std::string_view message) {
  if (message.starts_with(CONTINUATION)) return std::nullopt;
  if (auto cut = message.find(APPENDED); cut != std::string_view::npos) message = message.substr(0, cut);
  const std::string_view trimmed = util::trim_unicode(message);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

bool worth_learning(std::string_view text) {
  std::string t = tidy(lower(text));
  std::string padded = " ";
  padded.reserve(t.size() + 2);
  for (std::size_t i = 0; i < t.size();) {
    if (t.compare(i, 3, "\u2019") == 0) {
      padded += '\'';
      i += 3;
    } else {
      padded += t[i++];
    }
  }
  padded += ' ';
  return contains_any(padded, LEARN_PHRASES);
}

}  // namespace tarn_engine::memory
