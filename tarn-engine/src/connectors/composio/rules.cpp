/*
 * Narrows outside text and JSON to bounded values, answering none or false for input that does not
 * fit. One helper tests a string against an ASCII set and a length, another recognises control
 * characters one code point at a time. The toolkit reader builds on the slug check and the text
 * reader, while a pasted key passes through stripping, trimming and a final ASCII test. No state
 * is kept between calls.
 */
#include "tarn-engine/src/connectors/composio/rules.hpp"

#include <algorithm>
#include <array>

#include "domain/json/utf8.hpp"
#include "tarn-engine/src/util/text.hpp"

namespace tarn_engine::connectors::composio {

namespace {

using tarn_domain::json::next_code_point;

constexpr bool control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// The limit counts bytes, which equals characters here because only ASCII passes. An empty string
// fails.
bool all_of_set(std::string_view s, std::size_t max, bool upper, bool dash) {
  if (s.empty() || s.size() > max) return false;
  return std::ranges::all_of(s, [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || (upper && c >= 'A' && c <= 'Z') ||
           (dash && c == '-');
  });
}

// Drops control characters and terminal escape sequences (bracketed-paste
// markers, colours): ESC "[" digits/";" and a final A-Z or "~".
std::string strip_controls(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    // Remembers where the current character began, so its original bytes can be copied whole after
    // the decoder has moved on.
    const std::size_t at = i;
    const auto c = next_code_point(s, i);
    // Bytes that do not decode are kept as they are; usable_key refuses them later as non-ASCII.
    if (!c) {
      out.append(s.substr(at, i - at));
      continue;
    }
    // A pasted ESC "[200~abc" loses the whole marker here and leaves "abc". Without this branch
    // only ESC would go, and "[200~abc" would remain.
    if (*c == 0x1B && i < s.size() && s[i] == '[') {
      ++i;
      while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == ';')) ++i;
      if (i == s.size()) break;  // cut off by the end: dropped
      if ((s[i] >= 'A' && s[i] <= 'Z') || s[i] == '~') ++i;
      continue;  // any other final character is read again as an ordinary one
    }
    if (control(*c)) continue;
    out.append(s.substr(at, i - at));
  }
  return out;
}

}  // namespace

// Controls go before trimming, because white space may sit behind an escape sequence. The view
// `key` points into `kept`, so that string must stay alive until the copy at the end.
std::string clean_pasted_key(std::string_view pasted) {
  const std::string kept = strip_controls(pasted);
  std::string_view key = util::trim_unicode(kept);
  // An upper-case ".env" name before the last "=" goes; a prefix with any
  // other character stays, so a key ending in base64 padding keeps its "=".
  if (const auto eq = key.rfind('='); eq != std::string_view::npos) {
    // "API_KEY=abc" gives "abc"; for "aB3=" the prefix holds a lower-case letter and a digit, so
    // the whole key stays.
    const std::string_view prefix = key.substr(0, eq);
    if (std::ranges::all_of(prefix, [](char c) { return (c >= 'A' && c <= 'Z') || c == '_'; }))
      key = util::trim_unicode(key.substr(eq + 1));
  }
  return std::string(key);
}

std::optional<std::string> usable_key(std::string_view pasted) {
  std::string key = clean_pasted_key(pasted);
  if (key.empty() || key.size() > 4096) return std::nullopt;
  // A space or non-ASCII character inside the key refuses it as a whole instead of being removed.
  if (!std::ranges::all_of(key, [](char c) { return c >= 0x21 && c <= 0x7E; })) return std::nullopt;
  return key;
}

bool id_ok(std::string_view id) { return all_of_set(id, 128, true, true); }
bool slug_ok(std::string_view slug) { return all_of_set(slug, 128, true, false); }
bool toolkit_ok(std::string_view slug) { return all_of_set(slug, 64, false, false); }

std::optional<std::string> text(const nlohmann::json& value, std::string_view pointer) {
  const nlohmann::json* at = &value;
  // An empty pointer means the value itself. A malformed one makes the json_pointer constructor
  // throw, which is turned into none.
  if (!pointer.empty()) {
    nlohmann::json::json_pointer ptr;
    try {
      ptr = nlohmann::json::json_pointer(std::string(pointer));
    } catch (const nlohmann::json::exception&) {
      return std::nullopt;
    }
    // at() throws for an absent path, so contains() has to come first.
    if (!value.contains(ptr)) return std::nullopt;
    at = &value.at(ptr);
  }
  if (!at->is_string()) return std::nullopt;
  const auto& s = at->get_ref<const std::string&>();
  if (s.empty() || s.size() > 256) return std::nullopt;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = next_code_point(s, i);
    if (c && control(*c)) return std::nullopt;
  }
  return s;
}

std::vector<std::string> tags_of(const nlohmann::json& tool) {
  std::vector<std::string> tags;
  const auto it = tool.find("tags");
  if (it == tool.end() || !it->is_array()) return tags;
  for (const auto& t : *it)
    if (t.is_string()) tags.push_back(t.get<std::string>());
  return tags;
}

bool read_only(std::string_view slug, const std::vector<std::string>& tags) {
  // The order matters: a tool carrying both hints counts as not read-only.
  if (std::ranges::find(tags, "destructiveHint") != tags.end()) return false;
  if (std::ranges::find(tags, "readOnlyHint") != tags.end()) return true;
  static constexpr std::array<std::string_view, 12> VERBS = {"LIST",     "GET",  "SEARCH",   "FETCH",
                                                             "FIND",     "READ", "RETRIEVE", "QUERY",
                                                             "DESCRIBE", "VIEW", "COUNT",    "CHECK"};
  const auto under = slug.find('_');
  const std::string_view rest = under == std::string_view::npos ? slug : slug.substr(under + 1);
  // The verb must be a whole word: "MAIL_GET_ITEM" leaves "GET_ITEM" and matches, while
  // "MAIL_GETAWAY" has "A" after "GET" and does not. A slug without "_" is compared in full.
  return std::ranges::any_of(VERBS, [&](std::string_view verb) {
    return rest == verb || (rest.starts_with(verb) && rest.size() > verb.size() && rest[verb.size()] == '_');
  });
}

std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  // Moves by whole characters, so the cut does not split one; a string with fewer than n comes
  // back complete.
  for (std::size_t count = 0; i < s.size() && count < n; ++count) next_code_point(s, i);
  return std::string(s.substr(0, i));
}

std::optional<Toolkit> toolkit_of(const nlohmann::json& item) {
  if (!item.is_object()) return std::nullopt;
  Toolkit t;
  const auto slug = text(item, "/slug");
  if (!slug) return std::nullopt;
  // Lowered before the check, since toolkit_ok refuses capitals: "Mail" becomes "mail" and passes.
  t.slug = util::ascii_lower(*slug);
  if (!toolkit_ok(t.slug)) return std::nullopt;

  const auto schemes = item.find("composio_managed_auth_schemes");
  if (schemes == item.end() || !schemes->is_array()) return std::nullopt;
  const bool managed = std::ranges::any_of(*schemes, [](const nlohmann::json& s) {
    if (!s.is_string()) return false;
    const std::string lower = util::ascii_lower(s.get_ref<const std::string&>());
    return lower == "oauth1" || lower == "oauth2";
  });
  if (!managed) return std::nullopt;
  // An absent member reads as null, which does not equal true, so only a literal true excludes the
  // toolkit.
  if (item.value("deprecated", nlohmann::json()) == true) return std::nullopt;
  if (item.value("is_local_toolkit", nlohmann::json()) == true) return std::nullopt;

  if (auto logo = text(item, "/meta/logo"); logo && logo->size() >= 8 && logo->starts_with("https://"))
    t.logo = std::move(*logo);

  const nlohmann::json::json_pointer meta("/meta");
  const nlohmann::json* m = item.contains(meta) && item.at(meta).is_object() ? &item.at(meta) : nullptr;
  if (m != nullptr) {
    if (const auto cats = m->find("categories"); cats != m->end() && cats->is_array()) {
      for (const auto& c : *cats) {
        // Counts accepted names, so entries skipped below for their type or length do not use up
        // the four places.
        if (t.categories.size() == 4) break;
        const nlohmann::json* name = &c;
        if (!c.is_string()) {
          if (!c.is_object()) continue;
          const auto n = c.find("name");
          if (n == c.end()) continue;
          name = &*n;
        }
        if (!name->is_string()) continue;
        const auto& s = name->get_ref<const std::string&>();
        if (!s.empty() && s.size() <= 48) t.categories.push_back(s);
      }
    }
    if (const auto d = m->find("description"); d != m->end() && d->is_string())
      t.description = first_chars(d->get_ref<const std::string&>(), 200);
  }
  // A name that is missing, too long or holds a control character falls back to the slug instead
  // of losing the toolkit.
  t.name = text(item, "/name").value_or(t.slug);
  return t;
}

void sort_tools(std::vector<BrokerTool>& tools) { std::ranges::stable_sort(tools, {}, &BrokerTool::slug); }

}  // namespace tarn_engine::connectors::composio
