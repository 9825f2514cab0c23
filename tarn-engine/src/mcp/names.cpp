/*
 * Gives server and tool names their joint form, turns JSON into the text that digests are made of,
 * and prepares text for the model. An exposed name can be split again because the name checks keep
 * the separator out of both parts; exposed_name and parse_exposed_name don't run those checks
 * themselves. compact_text feeds schema_digest, so a change in either one changes digests that are
 * already stored. The functions share no mutable state, and they can be called in any order.
 */
#include "tarn-engine/src/mcp/names.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <vector>

#include "domain/json/writer.hpp"
#include "tarn-engine/src/util/ids.hpp"

namespace tarn_engine::mcp {

using nlohmann::json;

namespace {

constexpr std::string_view PREFIX = "mcp__";

bool lower_digit_dash(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

bool tool_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

std::string exposed_name(std::string_view server, std::string_view tool) {
  return fmt::format("mcp__{}__{}", server, tool);
}

std::optional<std::pair<std::string_view, std::string_view>> parse_exposed_name(std::string_view name) {
  if (!name.starts_with(PREFIX)) return std::nullopt;
  const std::string_view rest = name.substr(PREFIX.size());
  // The first separator is the right one for a valid server name, which has no underscore:
  // "mcp__a___x" leaves "a___x" and gives "a" and "_x". Both results are views into the caller's
  // text, which must outlive them.
  const auto sep = rest.find("__");
  if (sep == std::string_view::npos) return std::nullopt;
  return std::pair{rest.substr(0, sep), rest.substr(sep + 2)};
}

bool valid_server_name(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  for (char c : name)
    if (!lower_digit_dash(c)) return false;
  return name.find("--") == std::string_view::npos;
}

bool valid_tool_name(std::string_view name) {
  // With the server limit of 32 this bounds an exposed name at 5 + 32 + 2 + 48 = 87 bytes.
  if (name.empty() || name.size() > 48) return false;
  for (char c : name)
    if (!tool_byte(c)) return false;
  return name.find("__") == std::string_view::npos;
}

json portable_schema(json value) {
  if (value.is_array()) {
    // Arrays are walked too, since schemas can sit inside lists such as "anyOf".
    for (auto& element : value) element = portable_schema(std::move(element));
    return value;
  }
  if (!value.is_object()) return value;
  json out = json::object();
  for (auto& [key, member] : value.items()) {
    if (key == "$schema" || key == "$id") continue;
    if (key == "enum" && member.is_array()) {
      json kept = json::array();
      for (const auto& e : member)
        if (!e.is_null() && !(e.is_string() && e.get_ref<const std::string&>().empty())) kept.push_back(e);
      // ["", null, "a"] becomes ["a"]. When no value is left the key is dropped, because an empty
      // "enum" would match nothing.
      if (!kept.empty()) out[key] = std::move(kept);
      continue;
    }
    out[key] = portable_schema(std::move(member));
  }
  return out;
}

std::string compact_text(const json& value) { return tarn_domain::json::write_value(value); }

std::string schema_digest(std::string_view name, const std::optional<std::string>& description,
                          std::string_view schema_text) {
  return util::digest_hex(fmt::format("{} {} {}", name, description.value_or(""), schema_text));
}

const re2::RE2& secret_pattern() {
  // Built once, by whichever thread needs it first; read-only afterwards.
  static const re2::RE2 pattern(
      "sk-[A-Za-z0-9_-]{16,}"
      "|Bearer\\s+[A-Za-z0-9._~+/-]{16,}"
      "|AKIA[A-Z0-9]{16}"
      "|gh[pousr]_[A-Za-z0-9]{20,}"
      "|xox[abprs]-[A-Za-z0-9-]{10,}"
      "|-----BEGIN [A-Z ]*PRIVATE KEY-----");
  return pattern;
}

std::string redact(std::string_view text) {
  std::string out(text);
  re2::RE2::GlobalReplace(&out, secret_pattern(), "[redacted]");
  return out;
}

Clipped clip(std::string_view text, std::size_t max) {
  if (text.size() <= max) return {std::string(text), false};
  // text[cut] is the first byte left out; while it is a UTF-8 continuation byte the cut lies
  // inside a character and moves back. For "aé" (61 C3 A9) and max 2, A9 moves the cut to 1, C3
  // stops it, and "a" remains.
  std::size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return {std::string(text.substr(0, cut)), true};
}

std::string result_text(const json& result) {
  std::vector<std::string> lines;
  const json* content = nullptr;
  if (result.is_object()) {
    const auto it = result.find("content");
    if (it != result.end() && it->is_array()) content = &*it;
  }
  if (content) {
    for (const auto& block : *content) {
      const json* type = nullptr;
      if (block.is_object()) {
        const auto t = block.find("type");
        if (t != block.end() && t->is_string()) type = &*t;
      }
      if (!type) {
        lines.emplace_back("[unknown content omitted]");
        continue;
      }
      const auto& kind = type->get_ref<const std::string&>();
      if (kind == "text") {
        const auto t = block.find("text");
        // A text block without a string still adds an empty line, which keeps one line per block.
        lines.push_back(t != block.end() && t->is_string() ? t->get<std::string>() : std::string());
      } else {
        lines.push_back(fmt::format("[{} content omitted]", kind));
      }
    }
  }
  // An empty "content" array also ends up here, just like a missing one or one that is no array.
  if (lines.empty() && result.is_object()) {
    const auto s = result.find("structuredContent");
    if (s != result.end() && !s->is_null()) lines.push_back(compact_text(*s));
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace tarn_engine::mcp
