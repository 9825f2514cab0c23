// Record declarations: writing orders, left-out members, array forms, the
// depth limit as a property of the reading call, and the generic writers.
#include "domain/json/record.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "domain/json/too_deep.hpp"
#include "domain/json/value.hpp"
#include "domain/json/writer.hpp"

namespace record_fixture {

using nlohmann::json;
namespace tj = tarn_domain::json;

enum class Theme : std::uint8_t { light, dark };
TARN_JSON_ENUM(Theme, "light", "dark");

struct Preferences {
  std::uint64_t version = 0;
  std::optional<Theme> theme;
  std::vector<std::string> recent;
  std::optional<std::string> note;
  std::optional<std::string> label;
  bool available = true;
  bool docker_available = false;
  double scale = 1.0;
};
// The order here is the order of to_text and of the array form. version alone has no default, so
// it must be present. note and label differ in skip_none: without a value, note is left out and
// label is written as null.
TARN_JSON_RECORD(Preferences, TARN_FIELD(version), TARN_FIELD(theme).optional().defaulted(),
                 TARN_FIELD(recent).defaulted().skip_empty(),
                 TARN_FIELD(note).optional().defaulted().skip_none(),
                 TARN_FIELD(label).optional().defaulted(), TARN_FIELD(available).defaulted(),
                 TARN_FIELD(docker_available).defaulted(), TARN_FIELD(scale).defaulted());

TEST(Record, CompactTextKeepsDeclaredOrderValueSortsKeys) {
  Preferences p;
  p.version = 3;
  p.theme = Theme::dark;
  // recent is empty and note has no value, so six of the eight members are written.
  EXPECT_EQ(
      tj::to_text(p),
      R"({"version":3,"theme":"dark","label":null,"available":true,"docker_available":false,"scale":1.0})");
  // to_value builds a json object, whose keys are sorted, so the declared order is lost on this
  // path.
  EXPECT_EQ(
      tj::write_value(tj::to_value(p)),
      R"({"available":true,"docker_available":false,"label":null,"scale":1.0,"theme":"dark","version":3})");
  p.recent = {"a"};
  p.note = "n";
  // JSON has no spelling for NaN; the writer puts null in its place.
  p.scale = NAN;
  EXPECT_EQ(
      tj::to_text(p),
      R"({"version":3,"theme":"dark","recent":["a"],"note":"n","label":null,"available":true,"docker_available":false,"scale":null})");
}

TEST(Record, ReadBackFromEverySourceIsTheSame) {
  // Members come out of declared order, four are missing, and theme uses the one-key map form
  // `{"dark":null}`, which is written back as plain `"dark"`.
  const std::string text =
      R"({"docker_available":true,"theme":{"dark":null},"version":9,"recent":["x","y"]})";
  auto from_text = tj::from_text<Preferences>(text);
  ASSERT_TRUE(from_text) << from_text.error().to_string();
  auto from_value = tj::from_value<Preferences>(*tj::read_value(text));
  ASSERT_TRUE(from_value) << from_value.error().to_string();
  EXPECT_EQ(tj::to_text(*from_text), tj::to_text(*from_value));
  EXPECT_EQ(
      tj::to_text(*from_text),
      R"({"version":9,"theme":"dark","recent":["x","y"],"label":null,"available":true,"docker_available":true,"scale":1.0})");
}

TEST(Record, ArrayFormOptionalsThatMayEnd) {
  // 4 lands in version by position and the other seven members take their defaults. `[]` fails
  // below because version has none.
  auto short_array = tj::from_text<Preferences>("[4]");
  ASSERT_TRUE(short_array) << short_array.error().to_string();
  EXPECT_EQ(short_array->version, 4u);
  EXPECT_FALSE(short_array->theme);
  EXPECT_EQ(tj::from_text<Preferences>("[]").error().to_string(),
            "invalid length 0, expected struct Preferences with 8 elements at line 1 column 2");
  EXPECT_EQ(tj::from_value<Preferences>(
                json::array({1, nullptr, json::array(), nullptr, nullptr, true, true, 2.0, 9}))
                .error()
                .to_string(),
            "invalid length 9, expected fewer elements in array");
  // The text reader takes eight elements and stops where the ninth begins, at the `9` in column
  // 36; it reports no length as the value reader does above.
  EXPECT_EQ(tj::from_text<Preferences>(R"([1,null,[],null,null,true,true,2.0,9])").error().to_string(),
            "trailing characters at line 1 column 36");
}

TEST(Record, DefaultedRefusesNullOptionalTakesIt) {
  // A default stands in for a missing member, not for a null one. Column 29 is the last letter of
  // `null`.
  EXPECT_EQ(tj::from_text<Preferences>(R"({"version":1,"available":null})").error().to_string(),
            "invalid type: null, expected a boolean at line 1 column 29");
  EXPECT_EQ(tj::from_value<Preferences>(json{{"version", 1}, {"available", nullptr}}).error().to_string(),
            "invalid type: null, expected a boolean");
  EXPECT_TRUE(tj::from_text<Preferences>(R"({"version":1,"theme":null,"note":null})"));
  // A record refuses a repeated member even with an equal value, where read_value lets the last
  // one win. It does so before reading that value: column 36 is the closing quote of the second
  // key.
  EXPECT_EQ(
      tj::from_text<Preferences>(R"({"version":1,"theme":"light","theme":"light"})").error().to_string(),
      "duplicate field `theme` at line 1 column 36");
  EXPECT_EQ(tj::from_value<Preferences>(json{{"version", 1}, {"theme", json::object()}}).error().to_string(),
            "invalid value: map, expected map with a single key");
}

TEST(Record, DepthLimitIsAPropertyOfTheReadingCall) {
  // With the default limit the 128th bracket is refused, so 127 levels are the most it takes.
  // Passing 128 admits this text and refuses 129 levels.
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(tj::read_value(deep).error().to_string(), "recursion limit exceeded at line 1 column 128");
  EXPECT_TRUE(tj::read_value(deep, 128));
  EXPECT_FALSE(tj::read_value(std::string(129, '[') + std::string(129, ']'), 128));
}

TEST(Values, CanonicalTextIgnoresOrderAndSpacingButNotNumberKind) {
  auto a = tj::read_value(R"({"b":[1,{"y":null,"x":"é"}],"a":1})");
  auto b = tj::read_value(" {\n \"a\" : 1 , \"b\" : [ 1 , { \"x\" : \"\\u00e9\" , \"y\" : null } ] } ");
  auto c = tj::read_value(R"({"a":1.0,"b":[1,{"x":"é","y":null}]})");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(tj::canonical_text(*a), tj::canonical_text(*b));
  // The == of nlohmann::json would call 1 and 1.0 equal; the canonical text keeps them apart.
  EXPECT_NE(tj::canonical_text(*a), tj::canonical_text(*c));
  EXPECT_EQ(tj::canonical_text(*a), R"({"a":1,"b":[1,{"x":"é","y":null}]})");
  json built = json::object();
  built["z"] = -1;
  built["a"] = json::array({0.1, 1e300, std::uint64_t{18446744073709551615ULL}});
  EXPECT_EQ(tj::canonical_text(built), R"({"a":[0.1,1e300,18446744073709551615],"z":-1})");
}

TEST(Values, LastDuplicateWinsAndNumbersKeepTheirKind) {
  auto v = tj::read_value(R"({"k":1,"k":[-2,3.5,18446744073709551615,-9223372036854775808]})");
  ASSERT_TRUE(v);
  EXPECT_TRUE((*v)["k"][0].is_number_integer());
  EXPECT_TRUE((*v)["k"][1].is_number_float());
  // Too large for a signed 64-bit integer, so it must be held as unsigned to come back digit for
  // digit.
  EXPECT_TRUE((*v)["k"][2].is_number_unsigned());
  EXPECT_EQ(tj::write_value(*v), R"({"k":[-2,3.5,18446744073709551615,-9223372036854775808]})");
}

// The later value replaces the earlier one whole, whatever each holds: none of
// an earlier container's members survives into the later one.
TEST(Values, LaterDuplicateReplacesEarlierContainerWhole) {
  // Pairs of input and expected text. The last input also repeats a key inside the earlier
  // container, and its j is written first because keys come out sorted.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"k":{"a":1,"z":2},"k":{"b":3}})", R"({"k":{"b":3}})"},
      {R"({"k":[1,2,3],"k":[4]})", R"({"k":[4]})"},
      {R"({"k":{"a":[1]},"k":"text"})", R"({"k":"text"})"},
      {R"({"k":"text","k":{"a":null}})", R"({"k":{"a":null}})"},
      {R"({"k":{"k":1,"k":2},"j":0,"k":{"k":{}}})", R"({"j":0,"k":{"k":{}}})"},
  };
  for (const auto& [text, written] : cases) {
    auto v = tj::read_value(text);
    ASSERT_TRUE(v) << text;
    EXPECT_EQ(tj::write_value(*v), written) << text;
  }
}

}  // namespace record_fixture

namespace record_fixture {

// Arrays nested `depth` deep, built without recursion.
json nested_array(std::size_t depth) {
  // An empty array is already one level, so the loop adds depth - 1 more: depth 3 gives `[[[]]]`.
  // Depths 0 and 1 both give `[]`.
  json v = json::array();
  for (std::size_t i = 1; i < depth; ++i) {
    json outer = json::array();
    // Moved, since copying v would recurse through all its levels.
    outer.push_back(std::move(v));
    v = std::move(outer);
  }
  return v;
}

TEST(Values, WritersRefuseWhatTheReaderCouldNotReadBack) {
  // The deepest value the reader takes is written and read back.
  const json deepest = nested_array(tj::DEFAULT_MAX_DEPTH);
  const std::string text = tj::write_value(deepest);
  ASSERT_TRUE(tj::read_value(text));
  // One level more is refused by every writer, as is a value deep enough to
  // exhaust the stack if it were written.
  for (std::size_t depth : {std::size_t{tj::DEFAULT_MAX_DEPTH} + 1, std::size_t{100'000}}) {
    const json deep = nested_array(depth);
    EXPECT_THROW(tj::write_value(deep), tj::TooDeep) << depth;
    EXPECT_THROW(tj::canonical_text(deep), tj::TooDeep) << depth;
    EXPECT_THROW(tj::to_text(deep), tj::TooDeep) << depth;
    // Under an object member too (moved in: a copy would recurse as deep).
    json member = json::object();
    // The object is one level itself, so depth - 1 arrays inside it bring the whole to depth.
    member["k"] = nested_array(depth - 1);
    std::string out;
    EXPECT_THROW(tj::write_value(out, member), tj::TooDeep) << depth;
  }
}

}  // namespace record_fixture
