// heavier_than: whether the work a value takes to copy, write as text or free
// passes `limit`, found by a pass that stops as soon as it does, so it costs
// no more than a value of that weight does whatever the value holds. It tells
// work that grows with a value, which belongs on the blocking pool, from work
// that does not. The count is an estimate in bytes of text: each node of a
// tree (an element, a member, a scalar) weighs NODE, since building, copying
// and freeing it costs far more than a byte of text; a text adds one for each
// TEXT_BYTES of its length, which is copied and scanned at memory speed.
#pragma once
#include <cstddef>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "domain/json/record.hpp"

namespace tarn_domain::json {

namespace weight_detail {

inline constexpr std::size_t NODE = 16;
inline constexpr std::size_t TEXT_BYTES = 16;
inline constexpr std::size_t SCALAR = NODE;

inline std::size_t text(std::size_t bytes) { return NODE + bytes / TEXT_BYTES; }

template <class T>
bool take(const T& v, std::size_t& left);

// Takes `n` from what is left; false once nothing is.
inline bool spend(std::size_t n, std::size_t& left) {
  if (n >= left) {
    left = 0;
    return false;
  }
  left -= n;
  return true;
}

inline bool take_value(const nlohmann::json& v, std::size_t& left) {
  switch (v.type()) {
    case nlohmann::json::value_t::object:
      if (!spend(NODE, left)) return false;
      for (const auto& [key, member] : v.items())
        if (!spend(text(key.size()), left) || !take_value(member, left)) return false;
      return true;
    case nlohmann::json::value_t::array:
      if (!spend(NODE, left)) return false;
      for (const auto& e : v)
        if (!take_value(e, left)) return false;
      return true;
    case nlohmann::json::value_t::string:
      return spend(text(v.get_ref<const std::string&>().size()), left);
    case nlohmann::json::value_t::binary:
      return spend(text(v.get_binary().size() * 4), left);
    default:
      return spend(SCALAR, left);
  }
}

template <class T>
struct is_vector : std::false_type {};
template <class X>
struct is_vector<std::vector<X>> : std::true_type {};
template <class T>
struct is_map : std::false_type {};
template <class X>
struct is_map<std::map<std::string, X>> : std::true_type {};
template <class T>
struct is_variant : std::false_type {};
template <class... X>
struct is_variant<std::variant<X...>> : std::true_type {};

// A record that is the union it derives from (as an event is).
template <class T>
concept KindsOf = std::is_base_of_v<typename T::Kinds, T>;

template <class R, class M>
bool take_field(const Field<R, M>& f, const R& v, std::size_t& left) {
  return spend(text(f.key.size()), left) && take(v.*(f.member), left);
}
template <class R>
bool take_field(const Literal& f, const R&, std::size_t& left) {
  return spend(text(f.key.size()) + SCALAR, left);
}

template <class T>
bool take(const T& v, std::size_t& left) {
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    return take_value(v, left);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return spend(text(v.size()), left);
  } else if constexpr (detail::is_optional<T>::value) {
    return v ? take(*v, left) : spend(SCALAR, left);
  } else if constexpr (is_vector<T>::value) {
    if (!spend(NODE, left)) return false;
    for (const auto& e : v)
      if (!take(e, left)) return false;
    return true;
  } else if constexpr (is_map<T>::value) {
    if (!spend(NODE, left)) return false;
    for (const auto& [key, e] : v)
      if (!spend(text(key.size()), left) || !take(e, left)) return false;
    return true;
  } else if constexpr (Record<T>) {
    if (!spend(NODE, left)) return false;
    return apply_fields([&](const auto&... f) { return (take_field(f, v, left) && ...); },
                        record_decl<T>.fields);
  } else if constexpr (is_variant<T>::value) {
    return spend(SCALAR, left) && std::visit([&](const auto& alt) { return take(alt, left); }, v);
  } else if constexpr (KindsOf<T>) {
    return take(static_cast<const typename T::Kinds&>(v), left);
  } else {
    // A number, a flag, a name of an enumeration, or a type with a codec of
    // its own: small by every codec this layer has.
    return spend(SCALAR, left);
  }
}

}  // namespace weight_detail

template <class T>
bool heavier_than(const T& v, std::size_t limit) {
  std::size_t left = limit;
  return !weight_detail::take(v, left);
}

}  // namespace tarn_domain::json
