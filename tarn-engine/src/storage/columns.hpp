// The one way to read a row into a struct: declare which members the columns
// fill, in column order, and Connection::rows / Connection::row (sqlite.hpp)
// read every column into its member, converting by the member's type.
//
//   struct Turn { std::string task_id; std::optional<std::string> candidate_id; std::int64_t at_ms = 0; };
//   TARN_ROW(Turn, task_id, candidate_id, at_ms);       // next to the type, in its namespace
//   auto turns = TRY(c.rows<Turn>("SELECT task_id, candidate_id, created_at_ms FROM agent_runs"));
//   auto turn = TRY(c.row<Turn>("SELECT ... WHERE task_id = ?", id));   // std::optional<Turn>
//
//   // A type declared inside a function, or one the engine does not own (a
//   // wire record), gets its columns as a type of their own:
//   using SkillRow = TARN_COLUMNS(api::SkillInfo, name, version, digest, body);
//   auto skills = TRY(c.rows<SkillRow>("SELECT name, version, digest, body FROM skills"));  // SkillInfo
//
// Members not named keep their initial values. A statement whose column count
// differs from the members named is refused before any row is read, and so is
// a value its member cannot hold (NULL into a member that is not optional, an
// integer out of the member's range): both are faults of the code, reported
// instead of read as an empty text or a truncated number.
#pragma once
#include <cstddef>
#include <type_traits>

namespace tarn_engine::storage {

template <class R, auto... Members>
struct Columns {
  static_assert(sizeof...(Members) > 0, "a row maps at least one column");
  static_assert((std::is_member_object_pointer_v<decltype(Members)> && ...), "columns fill data members");
  static_assert((requires(R & r) { r.*Members; } && ...), "every member belongs to the row's type");
  using type = R;
  static constexpr std::size_t size = sizeof...(Members);
};

namespace detail {
// Found by argument-dependent lookup, as TARN_ROW declares it next to the type.
template <class T>
struct ColumnsOf {
  using type = decltype(tarn_row(static_cast<const T*>(nullptr)));
};
template <class R, auto... M>
struct ColumnsOf<Columns<R, M...>> {
  using type = Columns<R, M...>;
};
}  // namespace detail

// T's columns: T itself when it is a Columns type, else what TARN_ROW declared for T.
template <class T>
using columns_of = typename detail::ColumnsOf<T>::type;
// What one row of T reads into.
template <class T>
using row_of = typename columns_of<T>::type;

}  // namespace tarn_engine::storage

// `, &Type::a, &Type::b ...` for `Type, a, b ...`: a bounded repeat, since the
// preprocessor has no loop (up to 64 members).
#define TARN_ROW_EXPAND_(...) TARN_ROW_X3_(TARN_ROW_X3_(TARN_ROW_X3_(TARN_ROW_X3_(__VA_ARGS__))))
#define TARN_ROW_X3_(...) TARN_ROW_X2_(TARN_ROW_X2_(TARN_ROW_X2_(TARN_ROW_X2_(__VA_ARGS__))))
#define TARN_ROW_X2_(...) TARN_ROW_X1_(TARN_ROW_X1_(TARN_ROW_X1_(TARN_ROW_X1_(__VA_ARGS__))))
#define TARN_ROW_X1_(...) __VA_ARGS__
#define TARN_ROW_PARENS_ ()
#define TARN_ROW_EACH_(Type, member, ...) \
  , &Type::member __VA_OPT__(TARN_ROW_EACH_AGAIN_ TARN_ROW_PARENS_(Type, __VA_ARGS__))
#define TARN_ROW_EACH_AGAIN_() TARN_ROW_EACH_

#define TARN_COLUMNS(Type, ...) \
  ::tarn_engine::storage::Columns<Type TARN_ROW_EXPAND_(TARN_ROW_EACH_(Type, __VA_ARGS__))>
#define TARN_ROW(Type, ...) \
  constexpr TARN_COLUMNS(Type, __VA_ARGS__) tarn_row(const Type*) { return {}; }
