// Reading parts of a generic value whose shape nothing promises (an answer
// from outside, a stored document): a member that may be missing, and an
// integer that must fit a type. Anything else reads as nothing.
#pragma once
#include <concepts>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <utility>

namespace tarn_domain::json {

// The member `key` of `v`; none when `v` is not an object or has no such member.
inline const nlohmann::json* find_member(const nlohmann::json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// The same as a value: JSON null where there is none.
inline const nlohmann::json& member(const nlohmann::json& v, std::string_view key) {
  static const nlohmann::json none;
  const nlohmann::json* found = find_member(v, key);
  return found ? *found : none;
}

// A JSON integer that T holds; none for any other value, a fraction such as
// 1.0 and an integer out of T's range included.
template <std::integral T>
std::optional<T> integer_as(const nlohmann::json& v) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (std::in_range<T>(n)) return static_cast<T>(n);
  } else if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (std::in_range<T>(n)) return static_cast<T>(n);
  }
  return std::nullopt;
}

}  // namespace tarn_domain::json
