// The small TOML reader of project environment files: strings (basic,
// literal, multi-line), signed 64-bit integers, booleans, arrays, inline
// tables, table and array-of-tables headers, dotted and quoted keys. No
// floats, dates or other number forms. Nesting of tables, arrays and inline
// tables together is bounded, so a hostile file cannot exhaust the stack.
#pragma once
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarn_engine::worktrees {

struct Toml;
using TomlTable = std::map<std::string, Toml>;
using TomlArray = std::vector<Toml>;

struct Toml {
  std::variant<std::string, std::int64_t, bool, TomlTable, TomlArray> value;

  const std::string* string() const { return std::get_if<std::string>(&value); }
  const std::int64_t* integer() const { return std::get_if<std::int64_t>(&value); }
  const bool* boolean() const { return std::get_if<bool>(&value); }
  const TomlTable* table() const { return std::get_if<TomlTable>(&value); }
  const TomlArray* array() const { return std::get_if<TomlArray>(&value); }
};

inline constexpr std::size_t TOML_MAX_DEPTH = 64;

// The root table, or "line {n}: {reason}".
std::expected<TomlTable, std::string> parse_toml(std::string_view text);

}  // namespace tarn_engine::worktrees
