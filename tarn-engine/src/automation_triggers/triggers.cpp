#include "tarn-engine/src/automation_triggers/triggers.hpp"

#include <charconv>
#include <nlohmann/json.hpp>

#include "tarn-engine/src/runtime/error.hpp"
#include "tarn-engine/src/util/text.hpp"
#include "tarn-engine/src/web/research_sources.hpp"

namespace tarn_engine::automation_triggers {
namespace {

namespace api = tarn_domain::api;
using error::EngineError;

constexpr std::size_t MAX_PATH_BYTES = 4096;
constexpr std::size_t MAX_CONDITION_CHARS = 200;

// An optional sign, then one or more digits, within a signed 64-bit integer.
bool signed_integer(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return false;
  }
  const std::string_view digits = text.starts_with('-') ? text.substr(1) : text;
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return false;
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc() && end == text.data() + text.size();
}

// Plain names only, once interior "." parts and repeated separators are
// dropped: no root, no leading ".", no ".." anywhere.
bool project_relative(std::string_view path) {
  if (path.empty() || path.size() > MAX_PATH_BYTES || path.front() == '/') return false;
  bool first = true;
  for (std::size_t at = 0; at <= path.size();) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    const std::string_view part = path.substr(at, end - at);
    if (part == "..") return false;
    if (first && part == ".") return false;
    first = false;
    at = end + 1;
  }
  return true;
}

std::size_t characters(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

Result<void> check(const api::ProjectFileChanged& t) {
  if (!project_relative(t.path))
    return std::unexpected(EngineError::invalid("Choose a project-relative file path"));
  return ok();
}

Result<void> check(const api::PublicPageCondition& t) {
  auto url = agent::research_sources::ReadSourceArgs::parse(nlohmann::json{{"url", t.url}}.dump());
  if (!url) return std::unexpected(EngineError::invalid(std::move(url.error())));
  if (util::trim_unicode(t.contains).empty() || characters(t.contains) > MAX_CONDITION_CHARS)
    return std::unexpected(EngineError::invalid("Enter a condition of 1\u2013200 characters"));
  return ok();
}

}  // namespace

Result<void> validate(const api::AutomationSpec& spec) {
  if (spec.expires_at_ms && !signed_integer(*spec.expires_at_ms))
    return std::unexpected(EngineError::invalid("Invalid expiration date"));
  if (!spec.trigger) return ok();
  const std::uint32_t interval = std::visit([](const auto& t) { return t.interval_seconds; }, *spec.trigger);
  if (interval < 60 || interval > 86'400)
    return std::unexpected(EngineError::invalid("Check intervals must be 1 minute to 24 hours"));
  return std::visit([](const auto& t) { return check(t); }, *spec.trigger);
}

}  // namespace tarn_engine::automation_triggers
