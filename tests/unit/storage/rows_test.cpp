// Rows read into structs by their declared columns: each member type takes
// what fits it and refuses what does not (NULL into a non-optional, an
// integer out of range), and a statement of the wrong width is refused
// whether or not it finds rows.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tarn-engine/src/storage/sqlite.hpp"
#include "tests/unit/storage/fixture.hpp"

using namespace tarn_engine::storage;
using tarn_test::DataDirFixture;

namespace rows_test {

// Declared next to the type, found by argument-dependent lookup.
struct Mixed {
  std::string name;
  std::optional<std::string> note;
  std::int64_t count = 0;
  std::optional<std::int64_t> limit;
  bool flag = false;
  double ratio = 0;
  std::optional<double> score;
  std::uint32_t mode = 0;
  std::optional<std::uint32_t> size;
  std::vector<std::uint8_t> bytes;
  std::optional<std::vector<std::uint8_t>> extra;
  std::string untouched = "initial";  // named by no column
};
TARN_ROW(Mixed, name, note, count, limit, flag, ratio, score, mode, size, bytes, extra);

}  // namespace rows_test

namespace storage_rows_test {
namespace {

using rows_test::Mixed;

Connection open_db(const std::filesystem::path& file) {
  auto c = Connection::open(file, OpenMode::ReadWriteCreate);
  EXPECT_TRUE(c) << c.error().text;
  return std::move(*c);
}

struct RowsTest : ::testing::Test {
  DataDirFixture tmp;
  Connection conn = open_db(tmp.path / "t.db");
  void SetUp() override {
    ASSERT_TRUE(conn.exec_script(
        "CREATE TABLE m (id INTEGER PRIMARY KEY, name TEXT, note TEXT, count INTEGER, lim INTEGER, "
        "flag INTEGER, ratio REAL, score REAL, mode INTEGER, size INTEGER, bytes BLOB, extra BLOB);"
        "INSERT INTO m VALUES (1, 'full', 'a note', -7, 9000000000, 2, 0.25, 1.5, 420, 4294967295, x'00ff', "
        "x'');"
        "INSERT INTO m VALUES (2, '', NULL, 0, NULL, 0, -1.0, NULL, 0, NULL, x'', NULL);"));
  }
};

constexpr const char* ALL =
    "SELECT name, note, count, lim, flag, ratio, score, mode, size, bytes, extra FROM m ORDER BY id";

TEST_F(RowsTest, EachMemberTypeReadsItsColumnAndNullsFillOptionals) {
  auto rows = conn.rows<Mixed>(ALL);
  ASSERT_TRUE(rows) << rows.error().text;
  ASSERT_EQ(rows->size(), 2u);

  const Mixed& full = (*rows)[0];
  EXPECT_EQ(full.name, "full");
  EXPECT_EQ(full.note, "a note");
  EXPECT_EQ(full.count, -7);
  EXPECT_EQ(full.limit, 9000000000);
  EXPECT_TRUE(full.flag);
  EXPECT_EQ(full.ratio, 0.25);
  EXPECT_EQ(full.score, 1.5);
  EXPECT_EQ(full.mode, 420u);
  EXPECT_EQ(full.size, 4294967295u);
  EXPECT_EQ(full.bytes, (std::vector<std::uint8_t>{0x00, 0xff}));
  EXPECT_EQ(full.extra, std::vector<std::uint8_t>{}) << "an empty blob is a value, not NULL";
  EXPECT_EQ(full.untouched, "initial");

  const Mixed& sparse = (*rows)[1];
  EXPECT_EQ(sparse.name, "") << "an empty text is a value, not NULL";
  EXPECT_EQ(sparse.note, std::nullopt);
  EXPECT_EQ(sparse.limit, std::nullopt);
  EXPECT_FALSE(sparse.flag);
  EXPECT_EQ(sparse.ratio, -1.0);
  EXPECT_EQ(sparse.score, std::nullopt);
  EXPECT_EQ(sparse.size, std::nullopt);
  EXPECT_TRUE(sparse.bytes.empty());
  EXPECT_EQ(sparse.extra, std::nullopt);

  // The first row alone, through the same columns.
  auto first = conn.row<Mixed>(
      "SELECT name, note, count, lim, flag, ratio, score, mode, size, bytes, extra "
      "FROM m WHERE id = ?",
      2);
  ASSERT_TRUE(first) << first.error().text;
  ASSERT_TRUE(*first);
  EXPECT_EQ((*first)->name, "");
  EXPECT_EQ((*first)->note, std::nullopt);
}

// One column into one member of the given type: empty when it read, else the error text.
template <class M>
std::string read_one(Connection& c, const std::string& expr, M& out) {
  struct One {
    M v{};
  };
  using OneRow = TARN_COLUMNS(One, v);
  auto r = c.row<OneRow>("SELECT " + expr);
  if (!r) return r.error().text;
  if (!*r) return "no row";
  out = (*r)->v;
  return "";
}

// Empty `error`: it must read; else its error text must begin so.
::testing::AssertionResult reads_as(const std::string& got, const std::string& error) {
  if (error.empty() ? got.empty() : got.starts_with(error)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "got \"" << got << "\", wanted " << (error.empty() ? "a value" : error);
}

TEST_F(RowsTest, AValueItsMemberCannotHoldIsAnErrorNamingTheColumn) {
  struct Text {
    const char* expr;
    const char* value;
    const char* error;
  };
  const Text texts[] = {
      {"'x' AS t", "x", ""},
      {"'' AS t", "", ""},
      {"12 AS t", "12", ""},
      {"NULL AS t", "", "column 0 (t) is NULL, which its member cannot hold: SELECT NULL AS t"}};
  for (const auto& k : texts) {
    std::string v = "unread";
    EXPECT_TRUE(reads_as(read_one(conn, k.expr, v), k.error)) << k.expr;
    if (!*k.error) {
      EXPECT_EQ(v, k.value) << k.expr;
    }
  }
  struct Number {
    const char* expr;
    std::uint32_t value;
    const char* error;
  };
  const Number u32[] = {{"0 AS n", 0, ""},
                        {"4294967295 AS n", 4294967295u, ""},
                        {"-1 AS n", 0, "column 0 (n) holds -1, outside its member's range"},
                        {"4294967296 AS n", 0, "column 0 (n) holds 4294967296, outside its member's range"},
                        {"NULL AS n", 0, "column 0 (n) is NULL"}};
  for (const auto& k : u32) {
    std::uint32_t v = 7;
    EXPECT_TRUE(reads_as(read_one(conn, k.expr, v), k.error)) << k.expr;
    if (!*k.error) {
      EXPECT_EQ(v, k.value) << k.expr;
    }
    // An optional member takes NULL as none and refuses the same out-of-range values.
    std::optional<std::uint32_t> o = 7;
    const bool null = std::string_view(k.expr).starts_with("NULL");
    EXPECT_TRUE(reads_as(read_one(conn, k.expr, o), null ? "" : k.error)) << k.expr;
    if (null) {
      EXPECT_EQ(o, std::nullopt);
    }
  }
  {
    std::int64_t i = 0;
    bool b = false;
    double d = 0;
    std::vector<std::uint8_t> bytes;
    for (const std::string& got : {read_one(conn, "NULL AS x", i), read_one(conn, "NULL AS x", b),
                                   read_one(conn, "NULL AS x", d), read_one(conn, "NULL AS x", bytes)})
      EXPECT_TRUE(got.starts_with("column 0 (x) is NULL, which its member cannot hold")) << got;
  }

  // Mid-way through a read (the second row's name is NULL here): the rows
  // before are not returned as a result.
  auto rows = conn.rows<Mixed>(
      "SELECT NULLIF(name, '') AS name, note, count, lim, flag, ratio, score, mode, size, bytes, extra "
      "FROM m ORDER BY id");
  ASSERT_FALSE(rows);
  EXPECT_FALSE(rows.error().reported_by_database);
  // The statement's text says where the faulty mapping is.
  EXPECT_TRUE(
      rows.error().text.starts_with("column 0 (name) is NULL, which its member cannot hold: SELECT NULLIF"))
      << rows.error().text;
  const auto engine = rows.error().to_engine_error();
  EXPECT_TRUE(engine.message.starts_with("database error: column 0 (name)")) << engine.message;
}

TEST_F(RowsTest, AStatementOfAnotherWidthIsRefusedWithOrWithoutRows) {
  const char* narrow = "SELECT name, note, count, lim, flag, ratio, score, mode, size, bytes FROM m";
  const char* wide = "SELECT name, note, count, lim, flag, ratio, score, mode, size, bytes, extra, id FROM m";
  for (const std::string where : {"", " WHERE id = 3"}) {  // rows, then none
    for (const char* sql : {narrow, wide}) {
      auto all = conn.rows<Mixed>(sql + where);
      ASSERT_FALSE(all) << sql << where;
      EXPECT_TRUE(all.error().text.starts_with(
          fmt::format("the statement gives {} columns where its row maps 11", sql == narrow ? 10 : 12)))
          << all.error().text;
      auto one = conn.row<Mixed>(sql + where);
      ASSERT_FALSE(one) << sql << where;
      EXPECT_EQ(one.error().text, all.error().text);
    }
  }
}

TEST_F(RowsTest, NoRowsIsAnEmptyListOrNone) {
  const std::string none = std::string(ALL).replace(std::string(ALL).find(" ORDER"), 0, " WHERE id > ?");
  auto all = conn.rows<Mixed>(none, 2);
  ASSERT_TRUE(all) << all.error().text;
  EXPECT_TRUE(all->empty());
  auto one = conn.row<Mixed>(none, 2);
  ASSERT_TRUE(one) << one.error().text;
  EXPECT_FALSE(one->has_value());
  // A failing statement is the database's error, as for query().
  auto bad = conn.rows<Mixed>("SELECT name FROM nowhere");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().reported_by_database);
}

}  // namespace
}  // namespace storage_rows_test
