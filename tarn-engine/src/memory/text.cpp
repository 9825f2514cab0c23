#include "tarn-engine/src/memory/text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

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

// ASCII answers without ICU: a turn reads every stored memory, almost all of it ASCII.
bool white(UChar32 c) {
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) != 0;
}

bool alphanumeric(UChar32 c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) != 0 || (U_GET_GC_MASK(c) & U_GC_N_MASK) != 0;
}

std::string lower(std::string_view text) {
  // Most words are ASCII: their mapping needs no ICU string.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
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

constexpr std::array<std::string_view, 8> SECRET_WORDS = {
    "password", "passwd", "şifre", "parola", "api key", "secret key", "private key", "-----begin"};

// What services put before their credentials; the fine-grained GitHub
// prefix is looked for only in tokens longer than 10 bytes.
constexpr std::array<std::string_view, 7> SECRET_PREFIXES = {"sk-",  "sk_",  "xox", "ghp_",
                                                             "gho_", "AKIA", "AIza"};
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
      return white(c);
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

}  // namespace

std::string_view trim_white(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    const Next n = next_char(text, start);
    if (!white(n.c)) break;
    start = n.end;
  }
  std::size_t end = start, i = start;
  while (i < text.size()) {
    const Next n = next_char(text, i);
    if (!white(n.c)) end = n.end;
    i = n.end;
  }
  return text.substr(start, end - start);
}

std::string tidy(std::string_view text) {
  std::string out;
  pieces(text, white, [&](std::string_view piece) {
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
  if (contains_any(lower(text), SECRET_WORDS)) return true;
  bool found = false;
  pieces(text, token_separator, [&](std::string_view token) { found = found || secret_token(token); });
  return found;
}

std::optional<std::string> own_words(std::string_view message) {
  if (message.starts_with(CONTINUATION)) return std::nullopt;
  if (auto cut = message.find(APPENDED); cut != std::string_view::npos) message = message.substr(0, cut);
  const std::string_view trimmed = trim_white(message);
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
