// The one way to give a type its JSON form: declare it, and its readers (from
// text, from a parsed nlohmann::json value, from buffered Content) and writers
// (compact text in declared order, nlohmann::json value) follow.
//
//   struct Hello { std::string client; std::optional<std::string> note; std::vector<std::uint32_t> versions;
//   }; TARN_JSON_RECORD(Hello,                       // message name "struct Hello"; refuses undeclared keys
//       TARN_FIELD(client),                       // required
//       TARN_FIELD(note).optional().skip_none(),  // absent or null: unset; left out when unset
//       TARN_FIELD(versions).defaulted());        // absent: the member's initial value
//   TARN_JSON_RECORD_SKIPPING_UNKNOWN(Loose, ...) // the same, skipping undeclared keys
//   field("type", &Self::type_)                   // a key that is not the member's name
//   literal("ok", true)                           // a member that must hold exactly true
//
//   enum class Effort : std::uint8_t { off, low };   // values 0..N-1 in declared order
//   TARN_JSON_ENUM(Effort, "off", "low");
//
//   using Control = std::variant<Hello, Cancel>;   // alternatives are records
//   TARN_JSON_TAGGED(Control, "type", "hello", "cancel");  // tag anywhere when read, first when written
//   TARN_JSON_UNTAGGED(Response);                  // the first alternative that reads wins
//
// Put the declaration next to the type, in the type's namespace (it is found by
// argument-dependent lookup). Entry points:
//   from_text<T>(text)   -> std::expected<T, ReadError>   (position in the error)
//   from_value<T>(json)  -> std::expected<T, ReadError>   (no position)
//   from_content<T>(c)   -> std::expected<T, ReadError>   (buffered members, no position)
//   to_text(v) -> std::string (compact, declared order);  to_value(v) -> nlohmann::json
//
// Field modifiers. Read: required unless .optional() (absent or null leaves it
// unset; in array form the element must still be there) or .defaulted()
// (absent keeps the member's initial value; in array form it may be missing
// at the end; combine both for an optional that may be missing). Written:
// always, except .skip_none() (unset optional left out) and .skip_empty()
// (empty list, map or text left out); an unset optional is otherwise null.
#pragma once
#include <fmt/format.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <expected>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "domain/json/describe.hpp"
#include "domain/json/error.hpp"
#include "domain/json/text_reader.hpp"
#include "domain/json/value.hpp"
#include "domain/json/writer.hpp"

namespace tarn_domain::json {

// ---------------------------------------------------------------- declarations

template <class R, class M>
struct Field {
  // Compared byte for byte when read, so upper and lower case differ.
  std::string_view key;
  // A pointer to member: one constant declaration serves to read into and write from whichever R
  // object is passed.
  M R::*member;
  // When false, settle_missing accepts an object without the key, and the member keeps what it
  // held before the read.
  bool required = true;
  bool may_end = false;  // array form: may be missing at the end
  // Looked at when M is a std::optional; on other member types it has no effect.
  bool omit_none = false;
  // Takes effect where Codec<M> has is_empty: text, lists, maps and, for false, bool. On other
  // types, an optional among them, the member is still written.
  bool omit_empty = false;

  // Each modifier changes a copy and returns it, so they chain in any order within a constant
  // expression. This one leaves `may_end` alone: with two fields of which the second is just
  // .optional(), the array [1] fails and [1,null] reads.
  constexpr Field optional() const {
    Field f = *this;
    f.required = false;
    return f;
  }
  // Does not make null acceptable; that depends on the member's type. A defaulted std::uint32_t
  // refuses null, while a std::optional takes it as unset.
  constexpr Field defaulted() const {
    Field f = *this;
    f.required = false;
    f.may_end = true;
    return f;
  }
  constexpr Field skip_none() const {
    Field f = *this;
    f.omit_none = true;
    return f;
  }
  constexpr Field skip_empty() const {
    Field f = *this;
    f.omit_empty = true;
    return f;
  }
};

// A member with one fixed boolean value and no storage.
struct Literal {
  std::string_view key;
  bool value;
  // Named as in Field, so the key, required and may_end tables of Codec<R> are built from both
  // kinds of field without telling them apart.
  bool required = true;
  bool may_end = false;
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member) {
  // R and M are deduced from the pointer to member, so the caller spells out neither the record
  // nor the member type.
  return {key, member};
}
constexpr Literal literal(std::string_view key, bool value) { return {key, value}; }

// A record's fields: a plain aggregate, one slot per field. std::tuple would
// do, but its constructors' constraints cost far more to compile, and every
// record of every header included pays for them.
template <std::size_t I, class T>
struct FieldSlot {
  // The index makes each slot a distinct type. Without it a record with two std::string members
  // would have the same direct base twice, which does not compile.
  T value;
};
// Left undefined; the specialization exists to unpack the index sequence into I... next to T...,
// which pairs the I-th index with the I-th type.
template <class Seq, class... T>
struct FieldListOf;
template <std::size_t... I, class... T>
struct FieldListOf<std::index_sequence<I...>, T...> : FieldSlot<I, T>... {
  static constexpr std::size_t size = sizeof...(T);
};
template <class... T>
using FieldList = FieldListOf<std::index_sequence_for<T...>, T...>;

// The I-th field of a list.
template <std::size_t I, class T>
constexpr const T& field_at(const FieldSlot<I, T>& slot) {
  return slot.value;
}
// Calls fn with every field of a list, in order.
template <class Fn, std::size_t... I, class... T>
constexpr decltype(auto) apply_fields(Fn&& fn, const FieldListOf<std::index_sequence<I...>, T...>& list) {
  // The arguments follow the index order, which is the declared order; the text writer depends on
  // this for the order of its keys.
  return std::forward<Fn>(fn)(static_cast<const FieldSlot<I, T>&>(list).value...);
}

template <class R, class... F>
struct RecordDecl {
  std::string_view name;
  bool deny_unknown;
  FieldList<F...> fields;
};

// R appears in no parameter and so must be named by the caller, as the macro does. The field types
// are deduced from the arguments.
template <class R, class... F>
constexpr RecordDecl<R, F...> record(std::string_view name, bool deny_unknown, F... fields) {
  // The inner braces initialize one FieldSlot base each, the outer ones the list; an aggregate
  // with bases takes them in that order.
  return {name, deny_unknown, FieldList<F...>{{fields}...}};
}

// A name's position is the enum value it stands for, so the enum must count from 0 without gaps
// and in the same order.
template <class E, std::size_t N>
struct EnumDecl {
  std::array<std::string_view, N> names;
};
// N comes from the number of names given. An enumerator added to the type needs its name added
// here as well, or writing it would index past the array.
template <class E, class... S>
constexpr EnumDecl<E, sizeof...(S)> enum_names(S... names) {
  return {{std::string_view(names)...}};
}

// `variants[i]` names alternative i of the std::variant. Reordering the alternatives without the
// names would exchange their meanings on the wire while still compiling.
template <class V, std::size_t N>
struct TaggedDecl {
  std::string_view tag;
  std::string_view name;
  std::array<std::string_view, N> variants;
};
template <class V, class... S>
constexpr TaggedDecl<V, sizeof...(S)> tagged(std::string_view tag, std::string_view name, S... variants) {
  static_assert(sizeof...(S) == std::variant_size_v<V>, "one name per alternative");
  return {tag, name, {{std::string_view(variants)...}}};
}

// Has no `tag` member, and Codec<V> recognizes the untagged form by that. The name is used in
// messages.
template <class V>
struct UntaggedDecl {
  std::string_view name;
};

// The declaration is a function overloaded on a pointer type, so lookup reaches the type's own
// namespace without an object being built; the argument itself is never read. `Self` is what
// TARN_FIELD refers to, and __VA_OPT__ drops the comma for a record without fields.
#define TARN_JSON_RECORD_IMPL_(Type, deny, ...)                                       \
  constexpr auto tarn_json_record(const Type*) {                                      \
    using Self [[maybe_unused]] = Type;                                               \
    using ::tarn_domain::json::field;                                                 \
    using ::tarn_domain::json::literal;                                               \
    return ::tarn_domain::json::record<Type>(#Type, deny __VA_OPT__(, ) __VA_ARGS__); \
  }
#define TARN_JSON_RECORD(Type, ...) TARN_JSON_RECORD_IMPL_(Type, true, __VA_ARGS__)
#define TARN_JSON_RECORD_SKIPPING_UNKNOWN(Type, ...) TARN_JSON_RECORD_IMPL_(Type, false, __VA_ARGS__)
// The key is the member's name turned into text, so renaming the member also changes the JSON. To
// rename one without the other, use field() with an explicit key.
#define TARN_FIELD(member) ::tarn_domain::json::field(#member, &Self::member)
#define TARN_JSON_ENUM(Type, ...) \
  constexpr auto tarn_json_enum(const Type*) { return ::tarn_domain::json::enum_names<Type>(__VA_ARGS__); }
// Works for an alias of std::variant too: the namespaces of its template arguments, the
// alternatives, take part in the lookup. The alias is used as the name in messages, just as
// written here.
#define TARN_JSON_TAGGED(Type, tag, ...)                               \
  constexpr auto tarn_json_union(const Type*) {                        \
    return ::tarn_domain::json::tagged<Type>(tag, #Type, __VA_ARGS__); \
  }
#define TARN_JSON_UNTAGGED(Type) \
  constexpr auto tarn_json_union(const Type*) { return ::tarn_domain::json::UntaggedDecl<Type>{#Type}; }

// Holds when lookup finds a declaration that accepts the pointer. The call is checked for validity
// and not run. The three concepts choose between the Codec specializations below, so a type should
// satisfy one of them at most; two would make the choice ambiguous.
template <class T>
concept Record = requires {
  tarn_json_record(static_cast<const T*>(nullptr));
};
template <class T>
concept Enum = requires {
  tarn_json_enum(static_cast<const T*>(nullptr));
};
template <class T>
concept Union = requires {
  tarn_json_union(static_cast<const T*>(nullptr));
};

// The declaration evaluated as a constant. The codecs take references to it, which works because a
// variable, unlike a function's result, has an address that lasts.
template <class T>
inline constexpr auto record_decl = tarn_json_record(static_cast<const T*>(nullptr));
template <class T>
inline constexpr auto enum_decl = tarn_json_enum(static_cast<const T*>(nullptr));
template <class T>
inline constexpr auto union_decl = tarn_json_union(static_cast<const T*>(nullptr));

// Left undefined, so a member of a type without a codec fails to compile. The specializations
// share one set of static functions: name() for messages; from_text, from_value and from_content,
// which return false on failure; to_text and to_value. is_empty is an extra that makes
// .skip_empty() work.
template <class T>
struct Codec;

// ---------------------------------------------------------------- helpers

namespace detail {

// After a failed visit of an object or array, serde_json still looks for the
// container's end before an unpositioned message gets its position; do the same
// so positions agree.
inline bool finish(TextReader& r, bool ok, bool (TextReader::*end)()) {
  if (ok) return (r.*end)();
  // An error that already has a position passes through unchanged, so the place the inner reader
  // gave is the one reported.
  if (!r.error().positioned()) {
    // The search for the container's end may fail too and overwrite the error. The first error is
    // set aside and put back, and fix_position then gives it the place where that search stopped.
    ReadError saved = std::move(r.error());
    (r.*end)();
    r.error() = std::move(saved);
    r.fix_position();
  }
  return false;
}

// Sets an unpositioned message and gives it the current position, as
// serde_json does for failures of a scalar it has just read.
inline bool fail_here(TextReader& r, std::string message) {
  r.fail_message(std::move(message));
  r.fix_position();
  return false;
}

inline bool fail_eof_or_type(TextReader& r, int c, std::string_view expected) {
  // `c` is what skip_ws returned, with -1 for the end of the input. Anything else is the start of
  // a value of the wrong kind, which the reader describes itself.
  if (c == -1) return r.fail_peek(Syntax::EofWhileParsingValue);
  return r.fail_invalid_type(expected);
}

inline bool read_number(TextReader& r, int c, Number& n) {
  const bool positive = c != '-';
  // The minus is consumed here and passed on as a flag, so parse_number starts at the first digit.
  if (!positive) r.eat();
  return r.parse_number(positive, n);
}

inline Number number_of(const nlohmann::json& v) {
  Number n;
  switch (v.type()) {
    case nlohmann::json::value_t::number_unsigned:
      n.kind = Number::U64;
      n.u = v.get<std::uint64_t>();
      break;
    case nlohmann::json::value_t::number_integer: {
      const auto i = v.get<std::int64_t>();
      // A value may store 5 as signed or as unsigned; both become U64 here, so what remains as I64
      // is negative.
      if (i >= 0) {
        n.kind = Number::U64;
        n.u = static_cast<std::uint64_t>(i);
      } else {
        n.kind = Number::I64;
        n.i = i;
      }
      break;
    }
    // Also taken by kinds that are not numbers, for which get<double>() does not fit; the codecs
    // test is_number() before they call.
    default:
      n.kind = Number::F64;
      n.f = v.get<double>();
      break;
  }
  return n;
}

inline Number number_of(const Content& c) {
  Number n;
  if (c.kind == Content::Kind::U64) {
    n.kind = Number::U64;
    n.u = c.u;
  } else if (c.kind == Content::Kind::I64) {
    n.kind = Number::I64;
    n.i = c.i;
  } else {
    // No check of the kind here either: callers ask is_number(c) first, otherwise `f` would be
    // read from something that is not a float.
    n.kind = Number::F64;
    n.f = c.f;
  }
  return n;
}

inline bool is_number(const Content& c) {
  return c.kind == Content::Kind::U64 || c.kind == Content::Kind::I64 || c.kind == Content::Kind::F64;
}

// Lets skipped() call has_value() on those members alone that have it.
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// Member, tag and variant names are short, and every member of every frame
// is looked up among them: compared in place, a word or two at a time,
// instead of with a call to memcmp for each candidate.
inline bool same_name(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  const char* x = a.data();
  const char* y = b.data();
  const auto differ = [&]<class W>(W, std::size_t at) {
    // memcpy reads a word at any alignment. The value passed for W is ignored; it just selects the
    // width.
    W u, v;
    std::memcpy(&u, x + at, sizeof u);
    std::memcpy(&v, y + at, sizeof v);
    return u != v;
  };
  if (n >= 8) {
    // Whole words, then the last word (overlapping the one before) for the rest.
    for (std::size_t at = 0; at + 8 <= n; at += 8)
      if (differ(std::uint64_t{}, at)) return false;
    // With n = 11 the loop compares bytes 0 to 7 and this line bytes 3 to 10. With n = 16 the loop
    // has covered everything. The start n - 8 cannot go below zero, because n is at least 8 here.
    return n % 8 == 0 || !differ(std::uint64_t{}, n - 8);
  }
  // Two overlapping reads cover 4 to 7 bytes: for n = 6 they are bytes 0 to 3 and bytes 2 to 5.
  if (n >= 4) return !differ(std::uint32_t{}, 0) && !differ(std::uint32_t{}, n - 4);
  for (std::size_t i = 0; i < n; ++i)
    if (x[i] != y[i]) return false;
  return true;
}

inline std::size_t find_name(std::span<const std::string_view> names, std::string_view key) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (same_name(names[i], key)) return i;
  // The size stands for "no such name", so a caller must compare with it before using the result
  // as an index.
  return names.size();
}

// The variant name of an identifier read from text (a tag or an enum's key).
inline bool text_identifier(TextReader& r, std::span<const std::string_view> names, std::size_t& idx) {
  const int c = r.skip_ws();
  if (c != '"') return fail_eof_or_type(r, c, "variant identifier");
  r.eat();
  std::string_view s;
  if (!r.parse_string(s)) return false;
  idx = find_name(names, s);
  if (idx == names.size()) return fail_here(r, unknown_variant(s, names));
  return true;
}

// Buffered members may still be unread text (Content::Kind::Raw): generic
// values are read from it directly, anything else from its full Content.
template <class M>
bool content_read(const Content& c, M& out, std::string& err) {
  if (c.kind == Content::Kind::Raw) [[unlikely]] {
    // Generic values are made from the raw range in one step. The other codecs decide by the
    // content's kind and do not know Raw, so they are given the materialized form.
    if constexpr (std::is_same_v<M, nlohmann::json>) {
      out = content_to_value(c);
      return true;
    } else {
      return Codec<M>::from_content(materialize(c), out, err);
    }
  }
  return Codec<M>::from_content(c, out, err);
}

// Buffers the value at the reader's place as checked text.
inline bool buffer_raw(TextReader& r, Content& out) {
  // Whitespace is skipped before the start is noted, so the range covers the value alone. It is
  // two pointers and no copy: the text being read must outlive `out`. check_value runs first, so
  // nothing but well-formed text is marked as Raw.
  r.skip_ws();
  const char* begin = r.here();
  if (!check_value(r)) return false;
  out.kind = Content::Kind::Raw;
  out.raw_begin = begin;
  out.raw_end = r.here();
  return true;
}

}  // namespace detail

// ---------------------------------------------------------------- scalars

template <class I>
requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) struct Codec<I> {
  // Follows width and sign rather than the C++ type's spelling, so different types of one size
  // share a name in messages.
  static constexpr std::string_view name() {
    constexpr bool s = std::is_signed_v<I>;
    switch (sizeof(I)) {
      case 1:
        return s ? "i8" : "u8";
      case 2:
        return s ? "i16" : "u16";
      case 4:
        return s ? "i32" : "u32";
      default:
        return s ? "i64" : "u64";
    }
  }
  static bool accept(const Number& n, I& out, std::string& err) {
    if (n.kind == Number::U64) {
      // The comparison is made in 64 bits, before narrowing. 300 for a std::uint8_t fails with
      // "invalid value: integer `300`, expected u8" instead of becoming 44.
      if (n.u <= static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
        out = static_cast<I>(n.u);
        return true;
      }
      err = invalid_value(found_unsigned(n.u), name());
      return false;
    }
    if (n.kind == Number::I64) {
      if constexpr (std::is_signed_v<I>) {
        if (n.i >= static_cast<std::int64_t>(std::numeric_limits<I>::min())) {
          out = static_cast<I>(n.i);
          return true;
        }
      }
      err = invalid_value(found_signed(n.i), name());
      return false;
    }
    // A float is refused even when it is whole: 1.0 gives "invalid type: floating point `1`,
    // expected u8". That is a wrong type, while an integer out of range is a wrong value.
    err = invalid_type(found_float(n.f), name());
    return false;
  }
  static bool from_text(TextReader& r, I& out) {
    const int c = r.skip_ws();
    // A JSON number starts with a digit or a minus. Checking it here gives a message that names
    // the expected type, not a syntax error from parse_number.
    if (c != '-' && (c < '0' || c > '9')) return detail::fail_eof_or_type(r, c, name());
    Number n;
    if (!detail::read_number(r, c, n)) return false;
    std::string err;
    // The number itself was well formed and has been consumed, so the position given is the one
    // just after it.
    if (!accept(n, out, err)) return detail::fail_here(r, std::move(err));
    return true;
  }
  static bool from_value(const nlohmann::json& v, I& out, std::string& err) {
    if (!v.is_number()) {
      err = invalid_type(describe(v), name());
      return false;
    }
    return accept(detail::number_of(v), out, err);
  }
  static bool from_content(const Content& c, I& out, std::string& err) {
    if (!detail::is_number(c)) {
      err = invalid_type(describe(c), name());
      return false;
    }
    return accept(detail::number_of(c), out, err);
  }
  static void to_text(std::string& out, I v) {
    if constexpr (std::is_signed_v<I>) {
      write_i64(out, v);
    } else {
      write_u64(out, v);
    }
  }
  static nlohmann::json to_value(I v) { return nlohmann::json(v); }
};

template <>
struct Codec<double> {
  static constexpr std::string_view name() { return "f64"; }
  static double as_double(const Number& n) {
    // Integers are taken as well. Beyond 2^53 the conversion may round: 9007199254740993 becomes
    // 9007199254740992.
    return n.kind == Number::U64   ? static_cast<double>(n.u)
           : n.kind == Number::I64 ? static_cast<double>(n.i)
                                   : n.f;
  }
  static bool from_text(TextReader& r, double& out) {
    const int c = r.skip_ws();
    if (c != '-' && (c < '0' || c > '9')) return detail::fail_eof_or_type(r, c, name());
    Number n;
    if (!detail::read_number(r, c, n)) return false;
    out = as_double(n);
    return true;
  }
  static bool from_value(const nlohmann::json& v, double& out, std::string& err) {
    if (!v.is_number()) {
      err = invalid_type(describe(v), name());
      return false;
    }
    out = as_double(detail::number_of(v));
    return true;
  }
  static bool from_content(const Content& c, double& out, std::string& err) {
    if (!detail::is_number(c)) {
      err = invalid_type(describe(c), name());
      return false;
    }
    out = as_double(detail::number_of(c));
    return true;
  }
  static void to_text(std::string& out, double v) { write_f64(out, v); }
  // JSON has no NaN or infinity, so they turn into null. This codec refuses null when reading, so
  // such a value does not come back unless the member is an optional.
  static nlohmann::json to_value(double v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(); }
};

template <>
struct Codec<bool> {
  static constexpr std::string_view name() { return "a boolean"; }
  // .skip_empty() on a flag: written only when true.
  static bool is_empty(bool v) { return !v; }
  static bool from_text(TextReader& r, bool& out) {
    const int c = r.skip_ws();
    if (c == 't') {
      r.eat();
      // Set before the rest of the word is checked. On "trux" the read fails and `out` is already
      // true, so a caller must go by the result.
      out = true;
      return r.parse_ident("rue");
    }
    if (c == 'f') {
      r.eat();
      out = false;
      return r.parse_ident("alse");
    }
    return detail::fail_eof_or_type(r, c, name());
  }
  static bool from_value(const nlohmann::json& v, bool& out, std::string& err) {
    if (!v.is_boolean()) {
      err = invalid_type(describe(v), name());
      return false;
    }
    out = v.get<bool>();
    return true;
  }
  static bool from_content(const Content& c, bool& out, std::string& err) {
    if (c.kind != Content::Kind::Bool) {
      err = invalid_type(describe(c), name());
      return false;
    }
    out = c.b;
    return true;
  }
  static void to_text(std::string& out, bool v) { out.append(v ? "true" : "false"); }
  static nlohmann::json to_value(bool v) { return nlohmann::json(v); }
};

template <>
struct Codec<std::string> {
  static constexpr std::string_view name() { return "a string"; }
  static bool from_text(TextReader& r, std::string& out) {
    const int c = r.skip_ws();
    if (c != '"') return detail::fail_eof_or_type(r, c, name());
    r.eat();
    std::string_view s;
    if (!r.parse_string(s)) return false;
    // parse_string hands out a view; the copy gives the member text of its own before the reader
    // moves on.
    out.assign(s);
    return true;
  }
  static bool from_value(const nlohmann::json& v, std::string& out, std::string& err) {
    if (!v.is_string()) {
      err = invalid_type(describe(v), name());
      return false;
    }
    out = v.get_ref<const std::string&>();
    return true;
  }
  static bool from_content(const Content& c, std::string& out, std::string& err) {
    if (c.kind != Content::Kind::String) {
      err = invalid_type(describe(c), name());
      return false;
    }
    out = c.str;
    return true;
  }
  static void to_text(std::string& out, const std::string& v) { write_string(out, v); }
  static nlohmann::json to_value(const std::string& v) { return nlohmann::json(v); }
  static bool is_empty(const std::string& v) { return v.empty(); }
};

// Any JSON value, held generically: objects by key, the later duplicate winning.
template <>
struct Codec<nlohmann::json> {
  static constexpr std::string_view name() { return "any valid JSON value"; }
  static bool from_text(TextReader& r, nlohmann::json& out) { return parse_value(r, out); }
  // Takes any value, null included, and cannot fail, which is why the error parameter has no name.
  static bool from_value(const nlohmann::json& v, nlohmann::json& out, std::string&) {
    out = v;
    return true;
  }
  static bool from_content(const Content& c, nlohmann::json& out, std::string&) {
    out = content_to_value(c);
    return true;
  }
  static void to_text(std::string& out, const nlohmann::json& v) { write_value(out, v); }
  static nlohmann::json to_value(const nlohmann::json& v) { return v; }
};

template <class X>
struct Codec<std::optional<X>> {
  // The inner type's name, so a wrong value in an optional text is reported as "expected a
  // string", with no word about null.
  static constexpr std::string_view name() { return Codec<X>::name(); }
  static bool from_text(TextReader& r, std::optional<X>& out) {
    // null is the one JSON value that begins with n, so a single character decides. For an
    // optional generic value this means that null reads as unset, not as a held JSON null.
    if (r.skip_ws() == 'n') {
      r.eat();
      out.reset();
      return r.parse_ident("ull");
    }
    // emplace() puts a fresh X in place first, so nothing of an earlier value mixes with the new
    // one. If the read fails, the optional is left holding the partly read X.
    return Codec<X>::from_text(r, out.emplace());
  }
  static bool from_value(const nlohmann::json& v, std::optional<X>& out, std::string& err) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    return Codec<X>::from_value(v, out.emplace(), err);
  }
  static bool from_content(const Content& c, std::optional<X>& out, std::string& err) {
    if (c.kind == Content::Kind::Null) {
      out.reset();
      return true;
    }
    return Codec<X>::from_content(c, out.emplace(), err);
  }
  static void to_text(std::string& out, const std::optional<X>& v) {
    if (v) {
      Codec<X>::to_text(out, *v);
    } else {
      out.append("null");
    }
  }
  static nlohmann::json to_value(const std::optional<X>& v) {
    return v ? Codec<X>::to_value(*v) : nlohmann::json();
  }
};

template <class X>
struct Codec<std::vector<X>> {
  static constexpr std::string_view name() { return "a sequence"; }
  static bool from_text(TextReader& r, std::vector<X>& out) {
    const int c = r.skip_ws();
    if (c != '[') return detail::fail_eof_or_type(r, c, name());
    // enter() counts this level of nesting against the reader's depth limit. If it refuses,
    // nothing was entered and leave() must not run; once it succeeds, leave() follows on the good
    // and the failed way out alike.
    if (!r.enter()) return false;
    r.eat();
    // The list read replaces the member's initial value; it is not appended to it.
    out.clear();
    bool first = true, has = false, ok = true;
    for (;;) {
      if (!r.seq_next(first, has)) {
        // Leaves the loop instead of returning, so that leave() and finish() still run and the
        // error gets its position.
        ok = false;
        break;
      }
      if (!has) break;
      // Elements are read in place, so after a failure the list ends with a partly read one.
      if (!Codec<X>::from_text(r, out.emplace_back())) {
        ok = false;
        break;
      }
    }
    r.leave();
    return detail::finish(r, ok, &TextReader::end_seq);
  }
  static bool from_value(const nlohmann::json& v, std::vector<X>& out, std::string& err) {
    if (!v.is_array()) {
      err = invalid_type(describe(v), name());
      return false;
    }
    out.clear();
    out.reserve(v.size());
    for (const auto& e : v)
      if (!Codec<X>::from_value(e, out.emplace_back(), err)) return false;
    return true;
  }
  static bool from_content(const Content& c, std::vector<X>& out, std::string& err) {
    if (c.kind != Content::Kind::Seq) {
      err = invalid_type(describe(c), name());
      return false;
    }
    out.clear();
    out.reserve(c.seq.size());
    for (const auto& e : c.seq)
      if (!Codec<X>::from_content(e, out.emplace_back(), err)) return false;
    return true;
  }
  static void to_text(std::string& out, const std::vector<X>& v) {
    out.push_back('[');
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out.push_back(',');
      Codec<X>::to_text(out, v[i]);
    }
    out.push_back(']');
  }
  static nlohmann::json to_value(const std::vector<X>& v) {
    // Started as an array because a default json is null: an empty list must come out as [].
    nlohmann::json out = nlohmann::json::array();
    for (const auto& e : v) out.push_back(Codec<X>::to_value(e));
    return out;
  }
  static bool is_empty(const std::vector<X>& v) { return v.empty(); }
};

// Text keys to values, in key order; the later of two equal keys wins.
template <class X>
struct Codec<std::map<std::string, X>> {
  using Map = std::map<std::string, X>;
  static constexpr std::string_view name() { return "a map"; }
  static bool from_text(TextReader& r, Map& out) {
    const int c = r.skip_ws();
    if (c != '{') return detail::fail_eof_or_type(r, c, name());
    if (!r.enter()) return false;
    r.eat();
    out.clear();
    bool first = true, has = false, ok = true;
    std::string_view key;
    for (;;) {
      if (!r.map_next_key(first, has, key)) {
        ok = false;
        break;
      }
      if (!has) break;
      // `key` is a view from the reader, so it is copied before the reader goes on to the value.
      std::string k(key);
      // A new value for each member: when a key comes twice, the later value replaces the earlier
      // one instead of being read on top of it.
      X v{};
      if (!r.object_colon() || !Codec<X>::from_text(r, v)) {
        ok = false;
        break;
      }
      out.insert_or_assign(std::move(k), std::move(v));
    }
    r.leave();
    return detail::finish(r, ok, &TextReader::end_map);
  }
  static bool from_value(const nlohmann::json& v, Map& out, std::string& err) {
    if (!v.is_object()) {
      err = invalid_type(describe(v), name());
      return false;
    }
    out.clear();
    // A JSON object already has unique keys, so out[k] creates a new entry each time and can be
    // read into directly.
    for (const auto& [k, e] : v.items())
      if (!Codec<X>::from_value(e, out[k], err)) return false;
    return true;
  }
  static bool from_content(const Content& c, Map& out, std::string& err) {
    if (c.kind != Content::Kind::Map) {
      err = invalid_type(describe(c), name());
      return false;
    }
    out.clear();
    for (const auto& [k, e] : c.map) {
      X v{};
      if (!Codec<X>::from_content(e, v, err)) return false;
      // Buffered members are a list and may repeat a key, so this needs the same replacement as
      // the text reader.
      out.insert_or_assign(k, std::move(v));
    }
    return true;
  }
  static void to_text(std::string& out, const Map& v) {
    out.push_back('{');
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) out.push_back(',');
      first = false;
      write_string(out, k);
      out.push_back(':');
      Codec<X>::to_text(out, e);
    }
    out.push_back('}');
  }
  static nlohmann::json to_value(const Map& v) {
    // Started as an object so that an empty map gives {} and not null.
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [k, e] : v) out[k] = Codec<X>::to_value(e);
    return out;
  }
  static bool is_empty(const Map& v) { return v.empty(); }
};

// ---------------------------------------------------------------- enumerations

template <Enum E>
struct Codec<E> {
  static constexpr auto& names = enum_decl<E>.names;
  static constexpr std::string_view name() { return "string or map"; }

  static bool from_text(TextReader& r, E& out) {
    const int c = r.skip_ws();
    std::size_t idx = 0;
    if (c == '"') {
      if (!detail::text_identifier(r, names, idx)) return false;
      out = static_cast<E>(idx);
      return true;
    }
    if (c == '{') {
      // {"name": null}: the value's name as the only key.
      if (!r.enter()) return false;
      r.eat();
      // {"low":null} means the same as "low". The && stops at the first failure, which keeps that
      // error as the one reported.
      bool ok = detail::text_identifier(r, names, idx) && r.object_colon();
      if (ok) {
        const int u = r.skip_ws();
        if (u == 'n') {
          r.eat();
          ok = r.parse_ident("ull");
        } else {
          ok = detail::fail_eof_or_type(r, u, "unit");
        }
      }
      // Given back before the closing brace is looked at, so the returns below need no leave() of
      // their own.
      r.leave();
      if (!ok) return false;
      const int e = r.skip_ws();
      if (e == '}') {
        r.eat();
        out = static_cast<E>(idx);
        return true;
      }
      // After the one member nothing but } is accepted, so the comma in {"low":null,"off":null}
      // ends the read here. The other two readers see the finished object and count its keys
      // instead.
      return r.fail(e == -1 ? Syntax::EofWhileParsingObject : Syntax::ExpectedSomeValue);
    }
    if (c == -1) return r.fail_peek(Syntax::EofWhileParsingValue);
    return r.fail_peek(Syntax::ExpectedSomeValue);
  }
  static bool by_name(std::string_view s, E& out, std::string& err) {
    const std::size_t idx = detail::find_name(names, s);
    if (idx == names.size()) {
      err = unknown_variant(s, names);
      return false;
    }
    out = static_cast<E>(idx);
    return true;
  }
  static bool from_value(const nlohmann::json& v, E& out, std::string& err) {
    if (v.is_string()) return by_name(v.get_ref<const std::string&>(), out, err);
    if (v.is_object()) {
      // Tested before begin() is used, so an empty object fails here and the key below exists.
      if (v.size() != 1) {
        err = invalid_value("map", "map with a single key");
        return false;
      }
      const auto it = v.begin();
      if (!by_name(it.key(), out, err)) return false;
      if (!it.value().is_null()) {
        err = invalid_type(describe(it.value()), "unit");
        return false;
      }
      return true;
    }
    err = invalid_type(describe(v), name());
    return false;
  }
  static bool from_content(const Content& c, E& out, std::string& err) {
    if (c.kind == Content::Kind::String) return by_name(c.str, out, err);
    if (c.kind == Content::Kind::Map) {
      if (c.map.size() != 1) {
        err = invalid_value("map", "map with a single key");
        return false;
      }
      const auto& [k, v] = c.map.front();
      if (!by_name(k, out, err)) return false;
      // Buffered members also take an empty object in place of the null.
      if (v.kind != Content::Kind::Null && !(v.kind == Content::Kind::Map && v.map.empty())) {
        err = invalid_type(describe(v), "unit");
        return false;
      }
      return true;
    }
    err = invalid_type(describe(c), name());
    return false;
  }
  // Indexes without a check, so `v` must be one of the declared values.
  static std::string_view wire(E v) { return names[static_cast<std::size_t>(v)]; }
  static void to_text(std::string& out, E v) { write_string(out, wire(v)); }
  static nlohmann::json to_value(E v) { return nlohmann::json(wire(v)); }
};

// ---------------------------------------------------------------- records

template <Record R>
struct Codec<R> {
  static constexpr auto& decl = record_decl<R>;
  using Fields = std::remove_cvref_t<decltype(decl.fields)>;
  static constexpr std::size_t N = Fields::size;

  // These three turn the typed field list into plain arrays that can be indexed at run time. They
  // expand the same index sequence, so position i means the same field in keys, required and
  // may_end, and also in the reader tables below.
  template <std::size_t... I>
  static constexpr std::array<std::string_view, N> keys_of(std::index_sequence<I...>) {
    return {field_at<I>(decl.fields).key...};
  }
  template <std::size_t... I>
  static constexpr std::array<bool, N> required_of(std::index_sequence<I...>) {
    return {field_at<I>(decl.fields).required...};
  }
  template <std::size_t... I>
  static constexpr std::array<bool, N> may_end_of(std::index_sequence<I...>) {
    return {field_at<I>(decl.fields).may_end...};
  }
  static constexpr std::array<std::string_view, N> keys = keys_of(std::make_index_sequence<N>{});
  static constexpr std::array<bool, N> required = required_of(std::make_index_sequence<N>{});
  static constexpr std::array<bool, N> may_end = may_end_of(std::make_index_sequence<N>{});

  static std::string name() { return fmt::format("struct {}", decl.name); }
  static std::string length_text() {
    // Gives, for instance, "struct Hello with 3 elements"; it is the `expected` part of a message
    // about an array that is too short.
    return fmt::format("struct {} with {} element{}", decl.name, N, N == 1 ? "" : "s");
  }

  // --- one field, by its declaration
  template <class M>
  static bool field_text(const Field<R, M>& f, TextReader& r, R& out) {
    // Reads into the member itself, so a record that fails halfway keeps the members read up to
    // then. The entry points return the error and drop such a record.
    return Codec<M>::from_text(r, out.*(f.member));
  }
  static bool field_text(const Literal& f, TextReader& r, R&) {
    // A literal has no member to fill. Its value is read into a local and compared, so the wrong
    // boolean is an error just like a wrong type.
    bool b = false;
    if (!Codec<bool>::from_text(r, b)) return false;
    if (b != f.value) return detail::fail_here(r, f.value ? "expected true" : "expected false");
    return true;
  }
  template <class M>
  static bool field_value(const Field<R, M>& f, const nlohmann::json& v, R& out, std::string& err) {
    return Codec<M>::from_value(v, out.*(f.member), err);
  }
  static bool field_value(const Literal& f, const nlohmann::json& v, R&, std::string& err) {
    bool b = false;
    if (!Codec<bool>::from_value(v, b, err)) return false;
    if (b != f.value) {
      err = f.value ? "expected true" : "expected false";
      return false;
    }
    return true;
  }
  template <class M>
  static bool field_content(const Field<R, M>& f, const Content& c, R& out, std::string& err) {
    // Through content_read and not the codec directly, because a tagged union buffers its members
    // as raw text.
    return detail::content_read(c, out.*(f.member), err);
  }
  static bool field_content(const Literal& f, const Content& c, R&, std::string& err) {
    bool b = false;
    if (!detail::content_read(c, b, err)) return false;
    if (b != f.value) {
      err = f.value ? "expected true" : "expected false";
      return false;
    }
    return true;
  }

  using TextFn = bool (*)(TextReader&, R&);
  using ValueFn = bool (*)(const nlohmann::json&, R&, std::string&);
  using ContentFn = bool (*)(const Content&, R&, std::string&);
  template <std::size_t I>
  static bool text_fn(TextReader& r, R& out) {
    return field_text(field_at<I>(decl.fields), r, out);
  }
  template <std::size_t I>
  static bool value_fn(const nlohmann::json& v, R& out, std::string& err) {
    return field_value(field_at<I>(decl.fields), v, out, err);
  }
  template <std::size_t I>
  static bool content_fn(const Content& c, R& out, std::string& err) {
    return field_content(field_at<I>(decl.fields), c, out, err);
  }
  template <std::size_t... I>
  static constexpr std::array<TextFn, N> text_fns_of(std::index_sequence<I...>) {
    return {&text_fn<I>...};
  }
  template <std::size_t... I>
  static constexpr std::array<ValueFn, N> value_fns_of(std::index_sequence<I...>) {
    return {&value_fn<I>...};
  }
  template <std::size_t... I>
  static constexpr std::array<ContentFn, N> content_fns_of(std::index_sequence<I...>) {
    return {&content_fn<I>...};
  }
  // Tables of the members' readers, made where a reader is used: as static
  // data members they would instantiate every member's reader (and so every
  // nested record's) in each file that merely names this codec.
  static const std::array<TextFn, N>& text_fns() {
    static constexpr std::array<TextFn, N> fns = text_fns_of(std::make_index_sequence<N>{});
    return fns;
  }
  static const std::array<ValueFn, N>& value_fns() {
    static constexpr std::array<ValueFn, N> fns = value_fns_of(std::make_index_sequence<N>{});
    return fns;
  }
  static const std::array<ContentFn, N>& content_fns() {
    static constexpr std::array<ContentFn, N> fns = content_fns_of(std::make_index_sequence<N>{});
    return fns;
  }

  static std::size_t find(std::string_view key) { return detail::find_name(keys, key); }

  template <class Seen>
  static bool settle_missing(const Seen& seen, std::string& err) {
    // Goes in declared order: with two required keys absent, the message names the one declared
    // first, wherever the others stood in the input.
    for (std::size_t i = 0; i < N; ++i) {
      if (!seen[i] && required[i]) {
        err = missing_field(keys[i]);
        return false;
      }
    }
    return true;
  }

  // --- from text
  // The members of an object already entered. A union whose tag was read
  // first reads its variant's members on from there (`first` false) and
  // names the tag as `reserved`, which may not come again.
  // `reserved` names a member the enclosing reader has taken (a union's tag):
  // found here it is a duplicate, or with `reserved_read` it is stepped over.
  static bool map_text(TextReader& r, R& out, bool first = true, std::string_view reserved = {},
                       bool reserved_read = false) {
    // One slot more than there are fields, so that a record without fields still has an array with
    // an element. Slot N is never set, since index N means undeclared and is dealt with before.
    std::array<bool, N + 1> seen{};
    bool has = false;
    std::string_view key;
    for (;;) {
      if (!r.map_next_key(first, has, key)) return false;
      if (!has) break;
      if (!reserved.empty() && detail::same_name(key, reserved)) {
        // fail_message sets no position; from_text and the union code call this function and then
        // finish(), which adds it.
        if (!reserved_read) return r.fail_message(duplicate_field(reserved));
        if (!r.object_colon() || !r.ignore_value()) return false;
        continue;
      }
      const std::size_t idx = find(key);
      if (idx == N) {
        // Refused before the value is read, so its content plays no part. The message lists the
        // declared keys.
        if (decl.deny_unknown) return r.fail_message(unknown_field(key, keys));
        if (!r.object_colon() || !r.ignore_value()) return false;
        continue;
      }
      // Checked before the value, so {"client":"a","client":5} is reported as a duplicate and not
      // as a wrong type.
      if (seen[idx]) return r.fail_message(duplicate_field(keys[idx]));
      seen[idx] = true;
      if (!r.object_colon() || !text_fns()[idx](r, out)) return false;
    }
    std::string err;
    // Known only when the object's end is reached, as keys may come in any order.
    if (!settle_missing(seen, err)) return r.fail_message(std::move(err));
    return true;
  }
  static bool seq_text(TextReader& r, R& out) {
    bool first = true, has = false;
    for (std::size_t i = 0; i < N; ++i) {
      if (!r.seq_next(first, has)) return false;
      if (!has) {
        // The loop goes on after the array's end: fields that may be missing keep their value, and
        // the first that may not fails with its own index as the length. With three fields and the
        // last one defaulted, two elements read, while one gives "invalid length 1".
        if (may_end[i]) continue;
        return r.fail_message(invalid_length(i, length_text()));
      }
      if (!text_fns()[i](r, out)) return false;
    }
    // Surplus elements are not looked at here; end_seq, called by finish(), looks for the closing
    // bracket.
    return true;
  }
  static bool from_text(TextReader& r, R& out) {
    const int c = r.skip_ws();
    if (c == '{') {
      if (!r.enter()) return false;
      r.eat();
      const bool ok = map_text(r, out);
      r.leave();
      return detail::finish(r, ok, &TextReader::end_map);
    }
    if (c == '[') {
      if (!r.enter()) return false;
      r.eat();
      const bool ok = seq_text(r, out);
      r.leave();
      return detail::finish(r, ok, &TextReader::end_seq);
    }
    return detail::fail_eof_or_type(r, c, name());
  }

  // --- from a parsed value
  static bool from_value(const nlohmann::json& v, R& out, std::string& err) {
    if (v.is_object()) {
      std::array<bool, N + 1> seen{};
      // nlohmann::json keeps keys unique and sorted. No duplicate check is needed, and with
      // several bad members the error concerns the first in key order, which may differ from what
      // the text reader reports.
      for (const auto& [k, e] : v.get_ref<const nlohmann::json::object_t&>()) {
        const std::size_t idx = find(k);
        if (idx == N) {
          if (decl.deny_unknown) {
            err = unknown_field(k, keys);
            return false;
          }
          // An undeclared member is passed over without a look at its value.
          continue;
        }
        seen[idx] = true;
        if (!value_fns()[idx](e, out, err)) return false;
      }
      return settle_missing(seen, err);
    }
    if (v.is_array()) {
      const auto& arr = v.get_ref<const nlohmann::json::array_t&>();
      for (std::size_t i = 0; i < N; ++i) {
        if (i >= arr.size()) {
          if (may_end[i]) continue;
          err = invalid_length(i, length_text());
          return false;
        }
        if (!value_fns()[i](arr[i], out, err)) return false;
      }
      // Too few elements were handled in the loop; this refuses too many, even though the N fields
      // have been read by now.
      if (arr.size() > N) {
        err = invalid_length(arr.size(), "fewer elements in array");
        return false;
      }
      return true;
    }
    err = invalid_type(describe(v), name());
    return false;
  }

  // --- from buffered content
  static bool from_content(const Content& c, R& out, std::string& err) {
    if (c.kind == Content::Kind::Map) {
      std::array<bool, N + 1> seen{};
      for (const auto& [k, e] : c.map) {
        const std::size_t idx = find(k);
        if (idx == N) {
          if (decl.deny_unknown) {
            err = unknown_field(k, keys);
            return false;
          }
          continue;
        }
        // The members are kept as the pairs that were buffered, so a key can occur twice here,
        // unlike in from_value.
        if (seen[idx]) {
          err = duplicate_field(keys[idx]);
          return false;
        }
        seen[idx] = true;
        if (!content_fns()[idx](e, out, err)) return false;
      }
      return settle_missing(seen, err);
    }
    if (c.kind == Content::Kind::Seq) {
      for (std::size_t i = 0; i < N; ++i) {
        if (i >= c.seq.size()) {
          if (may_end[i]) continue;
          err = invalid_length(i, length_text());
          return false;
        }
        // Uses the same table as the object form, so raw elements of a buffered array are read
        // too.
        if (!content_fns()[i](c.seq[i], out, err)) return false;
      }
      if (c.seq.size() > N) {
        err = invalid_length(c.seq.size(), N == 1 ? std::string("1 element in sequence")
                                                  : fmt::format("{} elements in sequence", N));
        return false;
      }
      return true;
    }
    err = invalid_type(describe(c), name());
    return false;
  }

  // --- writers
  template <class M>
  static bool skipped(const Field<R, M>& f, const R& v) {
    // The two `if constexpr` tests keep has_value() and is_empty() from being compiled for member
    // types without them. The flags inside are plain values from the declaration.
    if constexpr (detail::is_optional<M>::value) {
      if (f.omit_none && !(v.*(f.member)).has_value()) return true;
    }
    if constexpr (requires(const M& m) { Codec<M>::is_empty(m); }) {
      if (f.omit_empty && Codec<M>::is_empty(v.*(f.member))) return true;
    }
    return false;
  }
  // A literal has no state that could be unset or empty, so it is written every time.
  static bool skipped(const Literal&, const R&) { return false; }

  template <class M>
  static void write_field(std::string& out, const Field<R, M>& f, const R& v) {
    Codec<M>::to_text(out, v.*(f.member));
  }
  static void write_field(std::string& out, const Literal& f, const R&) {
    out.append(f.value ? "true" : "false");
  }
  template <class M>
  static nlohmann::json field_to_value(const Field<R, M>& f, const R& v) {
    return Codec<M>::to_value(v.*(f.member));
  }
  static nlohmann::json field_to_value(const Literal& f, const R&) { return nlohmann::json(f.value); }

  // Members only, each preceded by a comma unless it is the first.
  static void write_members(std::string& out, const R& v, bool& first) {
    // Folding over the comma operator runs the inner lambda once per field, in declared order. A
    // `return` inside it ends the work for that field and not the whole loop.
    apply_fields(
        [&](const auto&... f) {
          (
              [&] {
                if (skipped(f, v)) return;
                // `first` belongs to the caller, which may have written something already: after a
                // union's tag it comes in as false, and the first member gets its comma too.
                if (!first) out.push_back(',');
                first = false;
                out.push_back('"');
                // Copied without escaping, so a declared key must contain nothing that JSON would
                // escape, such as a quote or a backslash.
                out.append(f.key);
                out.append("\":");
                write_field(out, f, v);
              }(),
              ...);
        },
        decl.fields);
  }
  static void members_to_value(nlohmann::json& obj, const R& v) {
    apply_fields(
        [&](const auto&... f) {
          (
              [&] {
                // The object sorts its keys, so the declared order holds in to_text and not here.
                if (!skipped(f, v)) obj[std::string(f.key)] = field_to_value(f, v);
              }(),
              ...);
        },
        decl.fields);
  }
  static void to_text(std::string& out, const R& v) {
    out.push_back('{');
    bool first = true;
    write_members(out, v, first);
    out.push_back('}');
  }
  static nlohmann::json to_value(const R& v) {
    nlohmann::json obj = nlohmann::json::object();
    members_to_value(obj, v);
    return obj;
  }
};

// ---------------------------------------------------------------- unions

template <Union V>
struct Codec<V> {
  static constexpr auto& decl = union_decl<V>;
  // Asks whether the declaration has a `tag` member, which tells a tagged union from an untagged
  // one at compile time. The `if constexpr` branches below depend on it.
  static constexpr bool is_tagged = requires { decl.tag; };
  static constexpr std::size_t N = std::variant_size_v<V>;

  using ContentFn = bool (*)(const Content&, V&, std::string&);
  template <std::size_t I>
  static bool alt_content(const Content& c, V& out, std::string& err) {
    using A = std::variant_alternative_t<I, V>;
    // emplace switches the variant to alternative I, with its initial values, before reading.
    // After a failed attempt `out` therefore holds that alternative and no longer what it held
    // before.
    return Codec<A>::from_content(c, out.template emplace<I>(), err);
  }
  template <std::size_t... I>
  static constexpr std::array<ContentFn, N> alts_of(std::index_sequence<I...>) {
    return {&alt_content<I>...};
  }
  // Made where it is used, as for a record's member readers.
  static const std::array<ContentFn, N>& alts() {
    static constexpr std::array<ContentFn, N> fns = alts_of(std::make_index_sequence<N>{});
    return fns;
  }

  static std::string name() {
    if constexpr (is_tagged) {
      return fmt::format("internally tagged enum {}", decl.name);
    } else {
      return fmt::format("untagged enum {}", decl.name);
    }
  }

  // The tag's variant from buffered content.
  static bool content_tag(const Content& c, std::size_t& idx, std::string& err) {
    // Does nothing for an untagged union and leaves `idx` as it was; from_content calls it in the
    // tagged case.
    if constexpr (is_tagged) {
      if (c.kind != Content::Kind::String) {
        err = invalid_type(describe(c), "variant identifier");
        return false;
      }
      idx = detail::find_name(decl.variants, c.str);
      if (idx == N) {
        err = unknown_variant(c.str, decl.variants);
        return false;
      }
    }
    return true;
  }

  static bool from_content(const Content& c, V& out, std::string& err) {
    if constexpr (is_tagged) {
      std::size_t idx = N;
      // Receives the value without its tag. The variant's record does not declare the tag, so one
      // that refuses undeclared keys would refuse the whole object.
      Content rest;
      if (c.kind == Content::Kind::Map) {
        rest.kind = Content::Kind::Map;
        bool have = false;
        for (const auto& [k, e] : c.map) {
          if (k == decl.tag) {
            if (have) {
              err = duplicate_field(decl.tag);
              return false;
            }
            have = true;
            if (!content_tag(e, idx, err)) return false;
          } else {
            // Repeated keys other than the tag are copied as they are; the record's own reader
            // reports them.
            rest.map.emplace_back(k, e);
          }
        }
        if (!have) {
          err = missing_field(decl.tag);
          return false;
        }
      } else if (c.kind == Content::Kind::Seq) {
        if (c.seq.empty()) {
          err = missing_field(decl.tag);
          return false;
        }
        // In array form the tag is the first element and the variant's fields follow in declared
        // order: with the header's example, ["hello","x",null] reads as a Hello whose `client` is
        // "x".
        if (!content_tag(c.seq.front(), idx, err)) return false;
        rest.kind = Content::Kind::Seq;
        rest.seq.assign(c.seq.begin() + 1, c.seq.end());
      } else {
        err = invalid_type(describe(c), name());
        return false;
      }
      // `idx` is a valid index by now: a missing tag and an unknown name have both returned above.
      return alts()[idx](rest, out, err);
    } else {
      // The order of the alternatives matters. One that skips undeclared keys or requires few may
      // accept data that also fits a later one, so the stricter should stand first. The reasons of
      // the failed attempts are dropped in favour of one general message.
      for (std::size_t i = 0; i < N; ++i) {
        std::string ignored;
        if (alts()[i](c, out, ignored)) return true;
      }
      err = fmt::format("data did not match any variant of untagged enum {}", decl.name);
      return false;
    }
  }

  static bool from_value(const nlohmann::json& v, V& out, std::string& err) {
    // A parsed value is first converted to Content, so tag lookup and the trying of alternatives
    // exist once, for both sources.
    return from_content(content_from_value(v), out, err);
  }

  // Variants whose members can be read on from the text after a leading tag:
  // records that refuse undeclared members. (A record that skips them would
  // skip a member nested past the depth limit that the buffered read refuses.)
  // `Whole`: the whole object, the tag (already read) among its members;
  // otherwise the members after the tag.
  template <std::size_t I, bool Whole>
  static bool alt_rest(TextReader& r, V& out) {
    using A = std::variant_alternative_t<I, V>;
    if constexpr (Record<A>) {
      // `Whole` serves twice. As `first` it says that reading starts at the object's first member,
      // with no comma before it; as `reserved_read` it says that the tag will be met again and is
      // to be stepped over. When it is false, a tag met here is the second one and an error.
      return Codec<A>::map_text(r, out.template emplace<I>(), Whole, decl.tag, Whole);
    } else {
      return false;
    }
  }
  template <std::size_t I>
  static constexpr bool rest_readable() {
    using A = std::variant_alternative_t<I, V>;
    if constexpr (Record<A>) {
      return record_decl<A>.deny_unknown;
    } else {
      return false;
    }
  }
  using RestFn = bool (*)(TextReader&, V&);
  template <bool Whole, std::size_t... I>
  static constexpr std::array<RestFn, N> rests_of(std::index_sequence<I...>) {
    // A null entry marks a variant that has to go through the buffer. Callers test for it before
    // they call.
    return {(rest_readable<I>() ? &alt_rest<I, Whole> : nullptr)...};
  }
  template <bool Whole = false>
  static const std::array<RestFn, N>& rests() {
    static constexpr std::array<RestFn, N> fns = rests_of<Whole>(std::make_index_sequence<N>{});
    return fns;
  }
  static const std::array<RestFn, N>& wholes() { return rests<true>(); }

  // The tag after other members (as in text whose keys are sorted): found by
  // stepping over the values before and after it, then the object is read
  // again from its start in one pass, the tag stepped over. Returns false
  // (the reader back at `at`) when there is no single tag of a variant read
  // that way; sets `ok` when it read the object.
  static bool tag_later_text(TextReader& r, V& out, bool& ok, TextReader::Mark at) {
    std::size_t idx = N;
    // `first` starts as false because the first key has already been read: the next one must come
    // after a comma.
    bool first = false, has = false, found = false;
    std::string_view key;
    // The reader stands just behind a first key that was not the tag, so that member's value is
    // stepped over before the loop begins. Broken text sets `ok` to false and returns true: the
    // read is settled, and no other path is tried.
    if (!r.object_colon() || !r.ignore_value()) {
      ok = false;
      return true;
    }
    for (;;) {
      if (!r.map_next_key(first, has, key)) {
        ok = false;
        return true;
      }
      if (!has) break;
      if (!r.object_colon()) {
        ok = false;
        return true;
      }
      if (detail::same_name(key, decl.tag)) {
        // A second tag or an unknown variant is not reported from here. The reader goes back to
        // the object's start, and the buffered path meets the same input and words the error.
        if (found || !detail::text_identifier(r, decl.variants, idx)) {
          r.reset(at);
          return false;
        }
        found = true;
      } else if (!r.ignore_value()) {
        ok = false;
        return true;
      }
    }
    // The mark was taken before the opening brace, so after the reset the object has to be entered
    // again. The result of that enter() is not tested, since the same call has already succeeded
    // at this place.
    r.reset(at);
    if (!found || !wholes()[idx]) return false;
    r.enter();
    r.eat();
    const bool read = wholes()[idx](r, out);
    r.leave();
    ok = detail::finish(r, read, &TextReader::end_map);
    return true;
  }

  // With the reader's tag_first: an object whose first member is the tag is
  // read in one pass into its variant. Returns false when it did not apply
  // (the reader is back where it was) and sets `ok` when it did.
  static bool tag_first_text(TextReader& r, V& out, bool& ok) {
    // Taken before enter(), so that a reset undoes the nesting as well as the position.
    const auto at = r.mark();
    if (!r.enter()) {
      ok = false;
      return true;
    }
    r.eat();
    std::string_view key;
    std::size_t idx = N;
    // An empty object or a wrong first token is left to the buffered path, which produces the
    // message.
    if (r.skip_ws() != '"') {
      r.reset(at);
      return false;
    }
    r.eat();
    if (!r.parse_string(key)) {
      ok = false;
      return true;
    }
    // From here tag_later_text owns the outcome; it gets the mark because it may have to go back
    // to the brace.
    if (!detail::same_name(key, decl.tag)) return tag_later_text(r, out, ok, at);
    if (!r.object_colon() || !detail::text_identifier(r, decl.variants, idx)) {
      ok = false;
      return true;
    }
    // The variant skips undeclared members, so it is read from the buffer instead.
    if (!rests()[idx]) {
      r.reset(at);
      return false;
    }
    // With the tag consumed, the remaining members go from the text straight into the variant's
    // fields, and nothing is buffered.
    const bool read = rests()[idx](r, out);
    r.leave();
    ok = detail::finish(r, read, &TextReader::end_map);
    return true;
  }

  static bool from_text(TextReader& r, V& out) {
    if constexpr (is_tagged) {
      // Tries the one-pass route when the reader asks for it. If that does not apply, the reader
      // is back at the brace and the general route below starts from there.
      if (r.tag_first && r.skip_ws() == '{') {
        bool ok = false;
        if (tag_first_text(r, out, ok)) return ok;
      }
    }
    Content buffered;
    if constexpr (is_tagged) {
      // The tag may come anywhere: buffer the other members, then read the
      // variant from them. Failures found there have no position of their own;
      // the enclosing reader gives them the place where it stopped.
      const int c = r.skip_ws();
      std::size_t idx = N;
      if (c == '{') {
        if (!r.enter()) return false;
        r.eat();
        buffered.kind = Content::Kind::Map;
        // `has` tells whether map_next_key found another member, `have` whether the tag has been
        // seen, and `ok` whether the object has been sound so far.
        bool first = true, has = false, ok = true, have = false;
        std::string_view key;
        for (;;) {
          if (!r.map_next_key(first, has, key)) {
            ok = false;
            break;
          }
          if (!has) break;
          if (key == decl.tag) {
            if (have) {
              // fail_message returns false, so this stores the error and clears `ok` in one step.
              ok = r.fail_message(duplicate_field(decl.tag));
              break;
            }
            have = true;
            if (!r.object_colon() || !detail::text_identifier(r, decl.variants, idx)) {
              ok = false;
              break;
            }
            continue;
          }
          // The key is copied, while the value is checked and kept as a range of the text; it is
          // parsed when the variant is known. Equal keys stay separate entries, so the record can
          // still report a duplicate.
          auto& entry = buffered.map.emplace_back(std::string(key), Content{});
          if (!r.object_colon() || !detail::buffer_raw(r, entry.second)) {
            ok = false;
            break;
          }
        }
        // Decided after the last member, because the tag may be the last one. An earlier failure
        // keeps its own message.
        if (ok && !have) ok = r.fail_message(missing_field(decl.tag));
        r.leave();
        if (!detail::finish(r, ok, &TextReader::end_map)) return false;
      } else if (c == '[') {
        if (!r.enter()) return false;
        r.eat();
        buffered.kind = Content::Kind::Seq;
        bool first = true, has = false, ok = r.seq_next(first, has);
        // An empty array has no place for a tag, so it gets the same message as an object without
        // one.
        if (ok && !has) ok = r.fail_message(missing_field(decl.tag));
        if (ok) ok = detail::text_identifier(r, decl.variants, idx);
        while (ok) {
          if (!r.seq_next(first, has)) {
            ok = false;
            break;
          }
          if (!has) break;
          // Clearing `ok` ends the loop through its condition, and leave() and finish() still run.
          if (!detail::buffer_raw(r, buffered.seq.emplace_back())) ok = false;
        }
        r.leave();
        if (!detail::finish(r, ok, &TextReader::end_seq)) return false;
      } else {
        return detail::fail_eof_or_type(r, c, name());
      }
      std::string err;
      // Runs when the container is closed, so broken syntax anywhere in it is reported before a
      // member of the wrong type. The raw ranges in `buffered` point into the text, which the
      // reader still holds.
      if (!alts()[idx](buffered, out, err)) return r.fail_message(std::move(err));
      return true;
    } else {
      // Without a tag nothing tells which alternative fits, and the text can be walked just once
      // this way. It is parsed into Content, and the alternatives are tried on that same copy.
      if (!parse_content(r, buffered)) return false;
      std::string err;
      if (!from_content(buffered, out, err)) return r.fail_message(std::move(err));
      return true;
    }
  }

  static void write_members(std::string& out, const V& v, bool& first) {
    // Writes the members of the held alternative without braces, so that to_text can put the tag
    // in front of them within the same object.
    std::visit(
        [&](const auto& alt) { Codec<std::remove_cvref_t<decltype(alt)>>::write_members(out, alt, first); },
        v);
  }
  static void members_to_value(nlohmann::json& obj, const V& v) {
    std::visit(
        [&](const auto& alt) { Codec<std::remove_cvref_t<decltype(alt)>>::members_to_value(obj, alt); }, v);
  }
  static void to_text(std::string& out, const V& v) {
    if constexpr (is_tagged) {
      out.append("{\"");
      out.append(decl.tag);
      out.append("\":");
      // `v` must hold an alternative: index() of a variant left valueless by an exception is
      // variant_npos and names no variant.
      write_string(out, decl.variants[v.index()]);
      // The tag is already written, so even the first member needs a comma, as in
      // {"type":"hello","client":"x"}.
      bool first = false;
      write_members(out, v, first);
      out.push_back('}');
    } else {
      std::visit([&](const auto& alt) { Codec<std::remove_cvref_t<decltype(alt)>>::to_text(out, alt); }, v);
    }
  }
  static nlohmann::json to_value(const V& v) {
    nlohmann::json obj = nlohmann::json::object();
    // Set before the members: an alternative that declared the tag's key itself would overwrite it
    // here, so none may do so.
    if constexpr (is_tagged) obj[std::string(decl.tag)] = decl.variants[v.index()];
    members_to_value(obj, v);
    return obj;
  }
};

// ---------------------------------------------------------------- entry points

template <class T>
std::expected<T, ReadError> from_text(std::string_view text, std::uint32_t max_depth = DEFAULT_MAX_DEPTH) {
  TextReader r(text, max_depth);
  // T{} puts the members' initial values in place. Members whose keys are absent are not touched
  // by the codecs, so these are the values the caller gets.
  T out{};
  if (!Codec<T>::from_text(r, out)) {
    // Some failures still have no position here, for example a wrong member of a tagged union read
    // from its buffer; they get the place where the reader stopped.
    r.fix_position();
    return std::unexpected(std::move(r.error()));
  }
  // A complete value is not enough: end() must also accept what follows it, otherwise its error is
  // returned and the value dropped.
  if (!r.end()) return std::unexpected(std::move(r.error()));
  return out;
}

template <class T>
std::expected<T, ReadError> from_value(const nlohmann::json& v) {
  T out{};
  ReadError e;
  // The codec fills in the message alone, so `line` stays 0 and to_string() adds no position.
  if (!Codec<T>::from_value(v, out, e.message)) return std::unexpected(std::move(e));
  return out;
}

template <class T>
std::expected<T, ReadError> from_content(const Content& c) {
  T out{};
  ReadError e;
  if (!Codec<T>::from_content(c, out, e.message)) return std::unexpected(std::move(e));
  return out;
}

template <class T>
std::string to_text(const T& v) {
  std::string out;
  // Room for a short message from the start, which spares small records the repeated growth of the
  // string.
  out.reserve(128);
  Codec<T>::to_text(out, v);
  return out;
}

template <class T>
nlohmann::json to_value(const T& v) {
  return Codec<T>::to_value(v);
}

}  // namespace tarn_domain::json
