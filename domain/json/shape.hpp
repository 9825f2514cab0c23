// shape_of<T>(): what the JSON form of T admits, as constant data taken from
// the same declarations that make its reader and writer (TARN_JSON_RECORD and
// friends), so a document about the wire is written from the code and cannot
// drift from it. Nothing reads or writes through a Shape.
//
// A type whose reader is hand-made gives its shape with a specialization of
// ShapeOf beside its Codec (the way an Event borrows its union's).
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "domain/json/record.hpp"

namespace tarn_domain::json {

struct Shape;
using ShapeFn = const Shape& (*)();

enum class ShapeKind : std::uint8_t {
  Any,       // any JSON value
  Nothing,   // null or an object without members
  Boolean,   // `literal` set: exactly that value
  Integer,   // `bits` wide, `is_signed`
  Number,    // any number
  String,    //
  Optional,  // `item`, or null
  Array,     // of `item`
  Map,       // object of text keys to `item`
  Record,    // object of `members`; `deny_unknown` refuses other keys; or the array of their values
  Enum,      // one of the texts `names`
  Tagged,    // object whose member `tag` names the alternative (`names`) among `alternatives`
  Untagged,  // the first of `alternatives` that reads
};

struct ShapeMember {
  std::string_view key;
  ShapeFn shape;
  bool required;
  bool may_end;  // a record given as an array of its members' values may stop before it
};

struct Shape {
  ShapeKind kind = ShapeKind::Any;
  std::string_view name{};  // a record's, enum's or union's declared name; an integer's ("u32")
  ShapeFn item = nullptr;
  std::span<const ShapeMember> members{};
  bool deny_unknown = false;
  std::span<const std::string_view> names{};
  std::span<const ShapeFn> alternatives{};
  std::string_view tag{};
  std::uint8_t bits = 0;
  bool is_signed = false;
  std::optional<bool> literal{};
};

template <class T>
struct ShapeOf;

template <class T>
const Shape& shape_of() {
  return ShapeOf<T>::get();
}

namespace shape_detail {

template <class R, class M>
constexpr ShapeMember member_of(const Field<R, M>& f) {
  return {f.key, &shape_of<M>, f.required, f.may_end};
}

template <bool V>
const Shape& literal_shape() {
  static constexpr Shape s{.kind = ShapeKind::Boolean, .literal = V};
  return s;
}

constexpr ShapeMember member_of(const Literal& l) {
  return {l.key, l.value ? &literal_shape<true> : &literal_shape<false>, l.required, l.may_end};
}

template <class V, std::size_t... I>
constexpr std::array<ShapeFn, sizeof...(I)> alternatives_of(std::index_sequence<I...>) {
  return {&shape_of<std::variant_alternative_t<I, V>>...};
}

}  // namespace shape_detail

// A method that takes nothing: null or {}.
struct NothingShape {};
template <>
struct ShapeOf<NothingShape> {
  static const Shape& get() {
    static constexpr Shape s{.kind = ShapeKind::Nothing};
    return s;
  }
};

// An answer without members: {}.
struct EmptyShape {};
template <>
struct ShapeOf<EmptyShape> {
  static const Shape& get() {
    static constexpr Shape s{.kind = ShapeKind::Record, .name = "Empty", .deny_unknown = true};
    return s;
  }
};

template <class I>
requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) struct ShapeOf<I> {
  static const Shape& get() {
    static constexpr Shape s{.kind = ShapeKind::Integer,
                             .name = Codec<I>::name(),
                             .bits = static_cast<std::uint8_t>(8 * sizeof(I)),
                             .is_signed = std::is_signed_v<I>};
    return s;
  }
};

#define TARN_SHAPE_OF_SCALAR_(Type, Kind)                \
  template <>                                            \
  struct ShapeOf<Type> {                                 \
    static const Shape& get() {                          \
      static constexpr Shape s{.kind = ShapeKind::Kind}; \
      return s;                                          \
    }                                                    \
  };
TARN_SHAPE_OF_SCALAR_(bool, Boolean)
TARN_SHAPE_OF_SCALAR_(double, Number)
TARN_SHAPE_OF_SCALAR_(std::string, String)
TARN_SHAPE_OF_SCALAR_(nlohmann::json, Any)
#undef TARN_SHAPE_OF_SCALAR_

template <class X>
struct ShapeOf<std::optional<X>> {
  static const Shape& get() {
    static constexpr Shape s{.kind = ShapeKind::Optional, .item = &shape_of<X>};
    return s;
  }
};

template <class X>
struct ShapeOf<std::vector<X>> {
  static const Shape& get() {
    static constexpr Shape s{.kind = ShapeKind::Array, .item = &shape_of<X>};
    return s;
  }
};

template <class X>
struct ShapeOf<std::map<std::string, X>> {
  static const Shape& get() {
    static constexpr Shape s{.kind = ShapeKind::Map, .item = &shape_of<X>};
    return s;
  }
};

template <Enum E>
struct ShapeOf<E> {
  static const Shape& get() {
    static constexpr Shape s{.kind = ShapeKind::Enum, .names = enum_decl<E>.names};
    return s;
  }
};

template <Record R>
struct ShapeOf<R> {
  static const Shape& get() {
    static constexpr auto& decl = record_decl<R>;
    static constexpr auto members = apply_fields(
        [](const auto&... f) { return std::array<ShapeMember, sizeof...(f)>{shape_detail::member_of(f)...}; },
        decl.fields);
    static constexpr Shape s{
        .kind = ShapeKind::Record, .name = decl.name, .members = members, .deny_unknown = decl.deny_unknown};
    return s;
  }
};

template <Union V>
struct ShapeOf<V> {
  static const Shape& get() {
    static constexpr auto& decl = union_decl<V>;
    static constexpr auto alternatives =
        shape_detail::alternatives_of<V>(std::make_index_sequence<std::variant_size_v<V>>{});
    if constexpr (requires { decl.tag; }) {
      static constexpr Shape s{.kind = ShapeKind::Tagged,
                               .name = decl.name,
                               .names = decl.variants,
                               .alternatives = alternatives,
                               .tag = decl.tag};
      return s;
    } else {
      static constexpr Shape s{.kind = ShapeKind::Untagged, .name = decl.name, .alternatives = alternatives};
      return s;
    }
  }
};

}  // namespace tarn_domain::json
