// Generic JSON values: read from text straight into nlohmann::json (objects
// ordered by key, the later of two equal keys winning, integers as u64 or i64,
// other numbers as double), and the lightweight buffered form `Content` that
// keeps members in their order, duplicates included, for readers that must
// see them (tagged unions, whose tag may come last).
#pragma once
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/json/error.hpp"
#include "domain/json/text_reader.hpp"

namespace tarn_domain::json {

// One whole text holding one JSON value, whitespace around it allowed.
std::expected<nlohmann::json, ReadError> read_value(std::string_view text,
                                                    std::uint32_t max_depth = DEFAULT_MAX_DEPTH);
// One value at the reader's place.
bool parse_value(TextReader& r, nlohmann::json& out);

struct Content {
  // Raw: a value already checked in full, kept as its text [raw_begin, raw_end)
  // and read only when a field asks for it (generic values straight into
  // nlohmann::json, anything else through `materialize`).
  enum class Kind : std::uint8_t { Null, Bool, U64, I64, F64, String, Seq, Map, Raw };
  Kind kind = Kind::Null;
  union {
    bool b;
    std::uint64_t u;
    std::int64_t i;
    double f;
  };
  std::string str;
  std::vector<Content> seq;
  std::vector<std::pair<std::string, Content>> map;
  const char* raw_begin = nullptr;
  const char* raw_end = nullptr;

  Content() : u(0) {}
};

// Checks one value as strictly as parse_value does, building nothing.
bool check_value(TextReader& r);
// The full Content of a Raw value (any other value is returned as a copy).
Content materialize(const Content& c);

bool parse_content(TextReader& r, Content& out);
Content content_from_value(const nlohmann::json& v);
nlohmann::json content_to_value(const Content& c);
// How a found value is named in "invalid type" messages.
std::string describe(const Content& c);
std::string describe(const nlohmann::json& v);

}  // namespace tarn_domain::json
