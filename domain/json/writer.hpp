// Writers: compact JSON text with the protocol's escaping (\" \\ \b \t \n \f
// \r, other control characters as \u00xx, everything else as raw UTF-8);
// generic values with their object members in ascending byte order of the key.
// `canonical_text` is the form digests are taken over: it depends only on the
// value (not on how it was built or spaced), and 1 and 1.0 stay different.
#pragma once
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace tarn_domain::json {

void write_string(std::string& out, std::string_view s);
void write_u64(std::string& out, std::uint64_t v);
void write_i64(std::string& out, std::int64_t v);
// Not finite: null.
void write_f64(std::string& out, double v);
void write_value(std::string& out, const nlohmann::json& v);

std::string write_value(const nlohmann::json& v);
std::string canonical_text(const nlohmann::json& v);

}  // namespace tarn_domain::json
