/*
 * Converts RunOptions to and from JSON text through the record declared in the header; the
 * defaulting reader drops the read error, so callers needing it use read_run_options.
 */
#include "tarn-engine/src/agent/lifecycle/run_options.hpp"

namespace tarn_engine::agent {

std::expected<RunOptions, tarn_domain::json::ReadError> read_run_options(std::string_view text) {
  return tarn_domain::json::from_text<RunOptions>(text);
}

RunOptions run_options_or_default(const std::optional<std::string>& text) {
  if (!text) return {};
  auto read = read_run_options(*text);
  return read ? std::move(*read) : RunOptions{};
}

std::string write_run_options(const RunOptions& options) { return tarn_domain::json::to_text(options); }

}  // namespace tarn_engine::agent
