// What the definition, reference, graph and task questions share: one
// question to a view's server with its outcome, the index look-ups around a
// symbol, and whole-word matching of a name.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarn-engine/src/semantics/semantics.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine::semantics {

struct AskOutcome {
  enum Kind : std::uint8_t { Answered, Stale, Failed } kind = Failed;
  nlohmann::json result;  // Answered
  std::string reason;     // Failed
};

// Syncs the document, settles when its version moved, asks, and tells a
// stale answer (the document or the view moved meanwhile) from a failure.
boost::asio::awaitable<AskOutcome> ask(const Limits& limits, std::shared_ptr<View> view, std::string path,
                                       std::string text, std::string method, nlohmann::json params);

struct SymbolRow {
  std::string path, name, kind, qualified_name;
  std::optional<std::string> parent_id;
  std::optional<std::int64_t> name_start_row, name_start_col;
  std::int64_t full_start_row = 0, full_start_col = 0;
};

// NOT_FOUND "unknown symbol (the index may have changed)" without a row.
boost::asio::awaitable<Result<SymbolRow>> symbol_row(Engine& engine, std::string workspace_id,
                                                     std::string symbol_id);
boost::asio::awaitable<Result<std::optional<std::pair<std::string, std::string>>>> innermost_symbol(
    Engine& engine, std::string workspace_id, std::string path, std::int64_t row, std::int64_t col);

// UTF-16 columns of `name` as a whole word in `line` (word characters are
// Unicode letters, digits and "_"), left to right, not overlapping.
std::vector<std::uint32_t> word_matches(std::string_view line, std::string_view name);
bool has_word(std::string_view text, std::string_view name);
std::optional<std::string> identifier_at(std::string_view text, std::uint32_t row, std::uint32_t col_utf16);

}  // namespace tarn_engine::semantics
