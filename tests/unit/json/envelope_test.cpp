// The stdio envelopes: the worked example, each reading rule and its message,
// and the written forms.
#include "domain/protocol/envelope.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace envelope_test {
namespace {

using namespace tarn_domain::protocol;

// Gives the message for a body that is refused. A body that is read gives the marker "<read>"
// instead, so a wrongly accepted one shows up as a plain text mismatch and error() is not called
// on a result that holds a value.
std::string read_error(std::string_view body) {
  auto r = read_envelope(body);
  if (r) return "<read>";
  return r.error();
}

TEST(Envelope, WorkedExampleBytes) {
  const std::string request =
      R"({"kind":"request","protocol_version":1,"request_id":"r1","method":"ping","body":{}})";
  // 0x53 is 83 bytes. Checking the length first guards the example itself against an accidental
  // edit before anything is read from it.
  ASSERT_EQ(request.size(), 0x53u);
  auto env = read_envelope(request);
  ASSERT_TRUE(env) << env.error();
  const auto& req = std::get<Request>(*env);
  EXPECT_EQ(req.protocol_version, 1u);
  EXPECT_EQ(req.request_id, "r1");
  EXPECT_EQ(req.method, "ping");
  EXPECT_EQ(req.body, nlohmann::json::object());
  // Writing gives the same bytes back because the example is compact and already has its members
  // in the writer's order.
  EXPECT_EQ(write_envelope(*env), request);

  // The error body has no details, so the written text must have no details member; with one, the
  // length of 0x9E (158 bytes) checked below would not hold.
  Envelope answer = Response{ResponseErr{
      1, "r1", ErrorBody{ErrorCode::UnknownMethod, "unknown method: ping", RetryClass::NEVER, std::nullopt}}};
  const std::string written = write_envelope(answer);
  EXPECT_EQ(
      written,
      R"({"kind":"response","protocol_version":1,"request_id":"r1","ok":false,"error":{"code":"UNKNOWN_METHOD","message":"unknown method: ping","retry_class":"NEVER"}})");
  EXPECT_EQ(written.size(), 0x9Eu);
}

// The order in which members were read is not kept: the tag comes last here and is written first.
// The null body is a value in its own right and is written out, unlike the optional members that
// are dropped when null.
TEST(Envelope, KindAnywhereReadsTheSame) {
  auto last =
      read_envelope(R"({"protocol_version":1,"request_id":"a","method":"m","body":null,"kind":"request"})");
  ASSERT_TRUE(last) << last.error();
  EXPECT_EQ(write_envelope(*last),
            R"({"kind":"request","protocol_version":1,"request_id":"a","method":"m","body":null})");
}

// A leading tag is read in one pass, and so is one further on (found first);
// the same members with the tag anywhere must give the same envelope.
TEST(Envelope, TagFirstReadsAsTagLast) {
  // Each row is the inside of an object without its braces, so that the tag can be moved about.
  // The cutting below relies on the tag being first and on neither its value nor the member after
  // it containing a comma. The first row also repeats "b" within the body and goes to both ends of
  // the 64-bit integers, where two reading paths could most easily disagree.
  const char* members[] = {
      R"("kind":"request","protocol_version":1,"request_id":"\u00e9t\u00e9 \ud83d\ude00","method":"m","body":{"b":[1,-2,2.5,18446744073709551615,-9223372036854775808,1e3],"a":"x\ny","b":null,"c":"cafÃ©"})",
      R"("kind":"control","protocol_version":1,"control":{"type":"hello","client":"c","app_version":"1","protocol_versions":[1,2]})",
      R"("kind":"control","protocol_version":1,"control":{"protocol_versions":[],"type":"hello","client":"c","app_version":"1"})",
      R"("kind":"control","protocol_version":7,"control":{"type":"hello_ack","core_version":"1","protocol_version":1,"capabilities":["a"],"max_frame_bytes":"4194304","epoch":"e","storage_ready":true,"storage_error":"no"})",
      R"("kind":"response","protocol_version":1,"request_id":"a","ok":false,"error":{"code":"BUSY","message":"m","retry_class":"NEVER","details":{"z":1}})",
  };
  for (std::string m : members) {
    const std::string first = "{" + m + "}";
    // The tag moved to the end: `"kind":"x",` is the first member.
    const auto comma = m.find(',');
    // For a control row the comma is at index 16, right after "kind":"control". The text from
    // index 17 on becomes the front, and the first 16 bytes go to the end.
    const std::string last = "{" + m.substr(comma + 1) + "," + m.substr(0, comma) + "}";
    // And second: after the first member of the rest.
    const auto next = m.find(',', comma + 1);
    // With the comma at 16, the 20 bytes of "protocol_version":1 end at index 36, so next is 37.
    // The final piece starts with that comma itself, which is why no separator is added before it.
    const std::string second =
        "{" + m.substr(comma + 1, next - comma - 1) + "," + m.substr(0, comma) + m.substr(next) + "}";
    auto a = read_envelope(first), b = read_envelope(last), c = read_envelope(second);
    ASSERT_TRUE(a) << first << ": " << a.error();
    ASSERT_TRUE(b) << last << ": " << b.error();
    ASSERT_TRUE(c) << second << ": " << c.error();
    // Compared through the written text, whose member order does not depend on the order read; any
    // difference is therefore a difference in content.
    EXPECT_EQ(write_envelope(*a), write_envelope(*b)) << first;
    EXPECT_EQ(write_envelope(*a), write_envelope(*c)) << first;
  }
  // Tag first, then a failure: the buffered reader's message and place.
  EXPECT_EQ(read_error(R"({"kind":"request","protocol_version":1,"kind":"request","request_id":"a"})"),
            "duplicate field `kind` at line 1 column 45");
  // A repeated envelope tag is reported where it stands, column 45 above being the closing quote
  // of the second "kind". A fault among the members of the control is reported at the end of the
  // envelope instead: column 83 is the last brace, not the second "type".
  EXPECT_EQ(
      read_error(R"({"kind":"control","protocol_version":1,"control":{"type":"cancel","type":"cancel"}})"),
      "duplicate field `type` at line 1 column 83");
  // The bad byte is at column 56, but the place given is 57, the closing quote of the string.
  // Columns count bytes, and the escape \n in the text counts as two.
  EXPECT_EQ(read_error("{\"kind\":\"request\",\"protocol_version\":1,\"request_id\":\"\\n\xff\",\"method\":"
                       "\"m\",\"body\":1}"),
            "invalid unicode code point at line 1 column 57");
  // The tag further on, then a failure: the same.
  const struct {
    // Faults in syntax or in the tag itself are placed where they occur, even ahead of the tag:
    // the stray comma in [1,} gives column 17 although "kind" is still to come. "requests" gives
    // column 27, its own closing quote, without regard to the members after it. Unknown or missing
    // members are found once the variant is known and are placed at the final brace, such as
    // column 86 for "x".
    const char* body;
    const char* message;
  } later[] = {
      {R"({"protocol_version":1,"kind":"request","request_id":"a","kind":"request"})",
       "duplicate field `kind` at line 1 column 62"},
      {R"({"body":1,"kind":"request","protocol_version":1,"request_id":"a","method":"m","x":[1]})",
       "unknown field `x`, expected one of `protocol_version`, `request_id`, `method`, `body` at line 1 "
       "column 86"},
      {R"({"body":1,"kind":"request","protocol_version":1,"request_id":"a"})",
       "missing field `method` at line 1 column 65"},
      {R"({"body":1,"kind":"requests","method":"m"})",
       "unknown variant `requests`, expected one of `request`, `response`, `control` at line 1 column 27"},
      {R"({"body":1,"kind":7})",
       "invalid type: integer `7`, expected variant identifier at line 1 column 18"},
      {R"({"body":1,"method":"m"})", "missing field `kind` at line 1 column 23"},
      {R"({"body":{"a":[1,}]},"kind":"request"})", "expected value at line 1 column 17"},
      {R"({"body":1,"kind":"request","protocol_version":1,"request_id":"a","method":"m",})",
       "trailing comma at line 1 column 79"},
      {R"({"protocol_version":1,"kind":"request","request_id":"a","method":"m","body":1} x)",
       "trailing characters at line 1 column 80"},
      {R"({"control":{"request_id":"a","type":"cancel","type":"cancel"},"kind":"control","protocol_version":1})",
       "duplicate field `type` at line 1 column 100"},
  };
  for (const auto& f : later) EXPECT_EQ(read_error(f.body), f.message) << f.body;
}

// The texts are compared in full, place included, so rewording a message or moving the point where
// a fault is noticed breaks a row. Columns start at 1; column 0 appears for the empty input, where
// no byte was read.
TEST(Envelope, Messages) {
  struct Case {
    const char* body;
    const char* message;
  };
  // The list after "expected" changes with its length: one name stands alone, two are joined by
  // "or", and more follow "one of". For a u32, -1 and 4294967296 are the right type with a bad
  // value, while 1.0 is the wrong type even though it is whole. A response that fits neither the
  // ok nor the error form gets one general message, which does not say which member was at fault.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\"x\"", "invalid type: string \"x\", expected internally tagged enum Envelope at line 1 column 3"},
      {"5", "invalid type: integer `5`, expected internally tagged enum Envelope at line 1 column 1"},
      {"true", "invalid type: boolean `true`, expected internally tagged enum Envelope at line 1 column 4"},
      {"null", "invalid type: null, expected internally tagged enum Envelope at line 1 column 4"},
      {"{}", "missing field `kind` at line 1 column 2"},
      {R"({"kind":"request","kind":"request"})", "duplicate field `kind` at line 1 column 24"},
      {R"({"kind":"req"})",
       "unknown variant `req`, expected one of `request`, `response`, `control` at line 1 column 13"},
      {R"({"kind":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 9"},
      {R"({"kind":"request","protocol_version":1,"request_id":"a","method":"m","body":{},"x":1})",
       "unknown field `x`, expected one of `protocol_version`, `request_id`, `method`, `body` at line 1 "
       "column 85"},
      {R"({"kind":"request","protocol_version":1,"request_id":"a","method":"m"})",
       "missing field `body` at line 1 column 69"},
      {R"({"kind":"request","protocol_version":-1,"request_id":"a","method":"m","body":1})",
       "invalid value: integer `-1`, expected u32 at line 1 column 79"},
      {R"({"kind":"request","protocol_version":1.0,"request_id":"a","method":"m","body":1})",
       "invalid type: floating point `1`, expected u32 at line 1 column 80"},
      {R"({"kind":"request","protocol_version":4294967296,"request_id":"a","method":"m","body":1})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 87"},
      {R"({"kind":"control","protocol_version":1,"control":{"type":"cancel","request_id":"a","x":1}})",
       "unknown field `x`, expected `request_id` at line 1 column 90"},
      {R"({"kind":"control","protocol_version":1,"control":{"type":"hello_reject","code":"BUSY","message":"m","x":1}})",
       "unknown field `x`, expected `code` or `message` at line 1 column 107"},
      {R"({"kind":"control","protocol_version":1,"control":{"type":"protocol_error","code":"not_found","message":"m"}})",
       "unknown variant `not_found`, expected one of `PROTOCOL_VERSION_MISMATCH`, `PROTOCOL_NOT_READY`, "
       "`FRAME_TOO_LARGE`, `MALFORMED_PAYLOAD`, `UNKNOWN_METHOD`, `INVALID_REQUEST`, `CANCELLED`, "
       "`BACKPRESSURE`, "
       "`COMMAND_CONFLICT`, `VERSION_CONFLICT`, `UNAUTHORIZED`, `CORE_UNAVAILABLE`, `TIMEOUT`, "
       "`STORAGE_UNAVAILABLE`, `NOT_FOUND`, `PATH_REJECTED`, `REVISION_CONFLICT`, `DISK_CONFLICT`, "
       "`APPLY_CONFLICT`, `BUSY`, `UNSUPPORTED_CONTENT`, `LIMIT_EXCEEDED`, `SNAPSHOT_UNSTABLE`, "
       "`CORRUPTION`, "
       "`CREDENTIAL_STORE_UNAVAILABLE`, `CREDENTIAL_STORE_LOCKED`, `IO_ERROR`, `SANDBOX_UNAVAILABLE`, "
       "`OBSOLETE_ATTEMPT`, `INVALID_TRANSITION`, `RESOURCE_LOST`, `DEADLINE_EXCEEDED`, `MODEL_UNAVAILABLE`, "
       "`PROVIDER_FAILED` at line 1 column 108"},
      {R"({"kind":"control","protocol_version":1,"control":{"type":"bye"}})",
       "unknown variant `bye`, expected one of `hello`, `hello_ack`, `hello_reject`, `protocol_error`, "
       "`cancel`, "
       "`shutdown` at line 1 column 64"},
      {R"({"kind":"control","protocol_version":1,"control":{"type":"hello_ack","core_version":"1","protocol_version":1,"capabilities":[],"max_frame_bytes":4194304,"epoch":"e","storage_ready":true}})",
       "invalid type: integer `4194304`, expected a string at line 1 column 187"},
      {R"({"kind":"response","protocol_version":1,"request_id":"a","ok":"true","body":1})",
       "data did not match any variant of untagged enum Response at line 1 column 78"},
      {R"({"kind":"response","protocol_version":1,"request_id":"a","ok":true,"error":{"code":"BUSY","message":"m","retry_class":"NEVER"}})",
       "data did not match any variant of untagged enum Response at line 1 column 127"},
      {R"({"kind":"control","protocol_version":1,"control":{"type":"cancel","request_id":"a"}} x)",
       "trailing characters at line 1 column 86"},
      {R"({"kind":"request",})", "trailing comma at line 1 column 19"},
      {R"({"kind" "request"})", "expected `:` at line 1 column 9"},
      {R"({"kind":"request" "x"})", "expected `,` or `}` at line 1 column 19"},
      {R"({kind:1})", "key must be a string at line 1 column 2"},
      {R"({"kind":"a\qb"})", "invalid escape at line 1 column 12"},
      {R"({"kind":01})", "invalid number at line 1 column 10"},
      {"{\"kind\":\"a\x01\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
      {R"({"kind":"request","body":1e400})", "number out of range at line 1 column 30"},
      {"{\"kind\":\"\xff\"}", "invalid unicode code point at line 1 column 11"},
      {R"({"kind":"req)", "EOF while parsing a string at line 1 column 12"},
      {R"({"kind":"request")", "EOF while parsing an object at line 1 column 17"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.body), c.message) << c.body;
}

// Member, tag and variant names match byte for byte: a name with any one
// byte changed, one byte short or one byte longer is some other name, read
// as the rule for an unknown one says.
TEST(Envelope, NamesMatchOnlyWhenEveryByteDoes) {
  // Builds the near misses of a name: one byte short, one byte longer, then one text for each byte
  // changed. "kind" gives kin, kinds, Kind, kInd, kiNd and kinD. The name must not be empty, or
  // size() - 1 would wrap around.
  const auto others = [](const std::string& name) {
    std::vector<std::string> out = {name.substr(0, name.size() - 1), name + "s"};
    for (std::size_t i = 0; i < name.size(); ++i) {
      std::string changed = name;
      // Flipping this bit switches the case of an ASCII letter. It turns "_" into 0x7F, which JSON
      // allows unescaped in a string, so the changed text is still valid JSON and fails for its
      // name and not for its syntax.
      changed[i] = static_cast<char>(changed[i] ^ 0x20);
      out.push_back(changed);
    }
    return out;
  };
  // The body under test is before, name and after joined together. The expected member is a plain
  // function pointer, to which a lambda converts if it captures nothing and returns exactly
  // std::string; that is why the fixed messages are wrapped in std::string(...).
  struct Case {
    std::string before, name, after;
    std::string (*expected)(const std::string& other);
  };
  // Starts after the closing quote of the member name, so the row that uses it puts that quote in
  // front.
  const std::string rest = R"(:1,"request_id":"a","method":"m","body":{}})";
  // What a wrong name leads to depends on where it stands. A changed first "kind" is passed over
  // in the search for the tag and ends as a missing one. A changed member of a request is reported
  // as unknown, ahead of the member now missing. A response tolerates unknown members, so a
  // changed "ok" shows up as fitting neither form.
  const Case cases[] = {
      {"{\"", "kind", R"(":"request","protocol_version":1,"request_id":"a","method":"m","body":{}})",
       [](const std::string&) { return std::string("missing field `kind`"); }},
      {R"({"kind":")", "request", R"(","protocol_version":1,"request_id":"a","method":"m","body":{}})",
       [](const std::string& o) { return "unknown variant `" + o + "`"; }},
      {R"({"kind":"request",")", "protocol_version", "\"" + rest,
       [](const std::string& o) { return "unknown field `" + o + "`"; }},
      {R"({"kind":"request","protocol_version":1,")", "request_id", R"(":"a","method":"m","body":{}})",
       [](const std::string& o) { return "unknown field `" + o + "`"; }},
      {R"({"kind":"request","protocol_version":1,"request_id":"a",")", "method", R"(":"m","body":{}})",
       [](const std::string& o) { return "unknown field `" + o + "`"; }},
      {R"({"kind":"request","protocol_version":1,"request_id":"a","method":"m",")", "body", R"(":{}})",
       [](const std::string& o) { return "unknown field `" + o + "`"; }},
      // The tag again, after it was read first: only the tag itself is a duplicate.
      {R"({"kind":"request","protocol_version":1,")", "kind",
       R"(":"a","request_id":"a","method":"m","body":{}})",
       [](const std::string& o) { return "unknown field `" + o + "`"; }},
      {R"({"kind":"response","protocol_version":1,"request_id":"a",")", "ok", R"(":true,"body":1})",
       [](const std::string&) {
         return std::string("data did not match any variant of untagged enum Response");
       }},
  };
  for (const auto& c : cases) {
    const std::string exact = c.before + c.name + c.after;
    // Tells the two "kind" rows apart: for the real tag, before is just the two bytes {" and the
    // exact name must be read. In the later row the exact name is a second tag and has to be
    // refused. 22 is the length of the message compared.
    if (c.name == "kind" && c.before.size() > 2)
      EXPECT_EQ(read_error(exact).substr(0, 22), "duplicate field `kind`") << exact;
    else
      EXPECT_TRUE(read_envelope(exact)) << exact << ": " << read_error(exact);
    for (const std::string& other : others(c.name)) {
      const std::string body = c.before + other + c.after;
      const std::string expected = c.expected(other);
      // The answer is cut to the length of the expected text, so the list of known names and the
      // column, which shifts with the length of the name, are not compared.
      EXPECT_EQ(read_error(body).substr(0, expected.size()), expected) << body;
    }
  }
}

// Compact text goes a shorter way past its separators than spaced text:
// both read the same, and what may not come after a separator fails with
// the same message and place either way.
TEST(Envelope, SpacedSeparatorsReadAsCompactOnes) {
  // None of the strings in this text contains a comma, colon or brace. The loop depends on that:
  // it looks at single characters, and white space put inside a string would change its value.
  const std::string compact =
      R"({"kind":"request","protocol_version":1,"request_id":"a","method":"m","body":{"x":{"y":1},"z":2}})";
  auto want = read_envelope(compact);
  ASSERT_TRUE(want) << want.error();
  for (std::size_t i = 0; i < compact.size(); ++i) {
    if (compact[i] != ',' && compact[i] != ':' && compact[i] != '{') continue;
    // Tries the white space before the separator and after it. For the first brace this also
    // covers white space ahead of the whole envelope; i + 1 stays within the text because its last
    // character is a closing brace, which is not among those looked for.
    for (const std::size_t at : {i, i + 1}) {
      std::string spaced = compact;
      spaced.insert(at, " \n\t");
      auto got = read_envelope(spaced);
      ASSERT_TRUE(got) << spaced << ": " << got.error();
      // The result must be the compact text again, which shows both that the content is the same
      // and that spacing is not carried through to the output.
      EXPECT_EQ(write_envelope(*got), compact) << spaced;
    }
  }
  // Ends right after the colon of "body", 76 bytes in, so a column in the rows built on it is 76
  // plus the place within the added text. In {"x":1,}} the brace after the comma is the 8th byte,
  // which gives column 84.
  const std::string req = R"({"kind":"request","protocol_version":1,"request_id":"a","method":"m","body":)";
  const struct {
    std::string body;
    const char* message;
  } failures[] = {
      {R"({"kind":"request","protocol_version":1,)", "EOF while parsing a value at line 1 column 39"},
      {R"({"kind":"request","protocol_version":1,})", "trailing comma at line 1 column 40"},
      {R"({"kind":"request","protocol_version":1 ,})", "trailing comma at line 1 column 41"},
      {R"({"kind":"request","protocol_version":1,7:1})", "key must be a string at line 1 column 40"},
      {R"({"kind":"request","protocol_version"1})", "expected `:` at line 1 column 37"},
      {R"({"kind":"request","protocol_version":1,")", "EOF while parsing a string at line 1 column 40"},
      {R"({,"kind":"request"})", "key must be a string at line 1 column 2"},
      {R"({")", "EOF while parsing a string at line 1 column 2"},
      {req + R"({"x":1,}})", "trailing comma at line 1 column 84"},
      {req + R"({"x":1,)", "EOF while parsing a value at line 1 column 83"},
      {req + R"({"x":1,")", "EOF while parsing a string at line 1 column 84"},
      {req + R"({"x"1}})", "expected `:` at line 1 column 81"},
      {req + R"({,"x":1}})", "key must be a string at line 1 column 78"},
      {req + R"({"x":1 , 2:3}})", "key must be a string at line 1 column 86"},
  };
  for (const auto& f : failures) EXPECT_EQ(read_error(f.body), f.message) << f.body;
}

// Reading does not judge the protocol version beyond its fitting in a u32, so 4294967295 is
// accepted. A response may carry a member it does not know, "extra" here, while a request is
// refused for one. White space after the last brace is allowed, though any other text there is
// not.
TEST(Envelope, AcceptedForms) {
  const char* ok[] = {
      R"({"kind":"request","protocol_version":4294967295,"request_id":"a","method":"m","body":null})",
      R"({"kind":"response","protocol_version":1,"request_id":"a","ok":true,"body":[],"extra":{"x":1}})",
      R"({"kind":"control","protocol_version":1,"control":{"type":"hello_ack","core_version":"1","protocol_version":1,"capabilities":[],"max_frame_bytes":"4194304","epoch":"e","storage_ready":true,"storage_error":null}})",
      "{\"kind\":\"control\",\"protocol_version\":1,\"control\":{\"type\":\"shutdown\",\"reason\":\"r\"}} "
      "\t\r\n",
  };
  for (const char* body : ok) EXPECT_TRUE(read_envelope(body)) << body << ": " << read_error(body);
}

// A null storage_error or details reads as no value, and no value is written as no member. Reading
// and writing such text therefore gives a shorter one, not the same bytes.
TEST(Envelope, OptionalMembersLeftOutWhenNone) {
  auto env = read_envelope(
      R"({"kind":"control","protocol_version":1,"control":{"type":"hello_ack","core_version":"1","protocol_version":1,"capabilities":["a"],"max_frame_bytes":"4194304","epoch":"e","storage_ready":false,"storage_error":null}})");
  ASSERT_TRUE(env);
  EXPECT_EQ(
      write_envelope(*env),
      R"({"kind":"control","protocol_version":1,"control":{"type":"hello_ack","core_version":"1","protocol_version":1,"capabilities":["a"],"max_frame_bytes":"4194304","epoch":"e","storage_ready":false}})");
  auto err = read_envelope(
      R"({"kind":"response","protocol_version":1,"request_id":"a","ok":false,"error":{"code":"BUSY","message":"m","retry_class":"NEVER","details":null}})");
  ASSERT_TRUE(err);
  EXPECT_EQ(
      write_envelope(*err),
      R"({"kind":"response","protocol_version":1,"request_id":"a","ok":false,"error":{"code":"BUSY","message":"m","retry_class":"NEVER"}})");
}

TEST(Envelope, GenericBodiesSortedAndEscaped) {
  Envelope e =
      Response{ResponseOk{1, "r", nlohmann::json{{"b", 1}, {"a", "x\"\\\b\t\n\f\r\x01\x7f\xc3\xa9/"}}}};
  EXPECT_EQ(write_envelope(e),
            "{\"kind\":\"response\",\"protocol_version\":1,\"request_id\":\"r\",\"ok\":true,\"body\":{\"a\":"
            "\"x\\\"\\\\\\b\\t\\n\\f\\r\\u0001\x7f\xc3\xa9/\",\"b\":1}}");
}

TEST(Envelope, NestingLimit) {
  // The envelope's own object counts as the first level, so the loops start at 1 and add depth - 1
  // arrays: nested(127) has 126 of them.
  auto nested = [](int depth) {
    std::string s = R"({"kind":"request","protocol_version":1,"request_id":"a","method":"m","body":)";
    for (int i = 1; i < depth; ++i) s += "[";
    for (int i = 1; i < depth; ++i) s += "]";
    return s + "}";
  };
  EXPECT_TRUE(read_envelope(nested(127))) << read_error(nested(127));
  // The text before the arrays is 76 bytes and the 127th bracket opens level 128, so the limit is
  // hit at column 76 + 127 = 203.
  EXPECT_EQ(read_error(nested(128)), "recursion limit exceeded at line 1 column 203");
  // The same with the tag last: the values passed over to find it are read
  // under the limit all the same.
  auto tag_last = [&](int depth) {
    std::string s = nested(depth);
    // Takes out the 17 bytes of "kind":"request", after the opening brace; the next line puts the
    // tag back just before the final brace. All brackets move 17 places to the left, which turns
    // column 203 into 186.
    s.replace(1, 17, "");
    s.insert(s.size() - 1, R"(,"kind":"request")");
    return s;
  };
  EXPECT_TRUE(read_envelope(tag_last(127))) << read_error(tag_last(127));
  EXPECT_EQ(read_error(tag_last(128)), "recursion limit exceeded at line 1 column 186");
}

// This form differs from the wire form: an error code appears under its C++ name, Busy rather than
// BUSY, and the type name stands before the braces.
TEST(Envelope, DebugText) {
  EXPECT_EQ(debug_text(HelloReject{ErrorCode::Busy, "no"}), R"(HelloReject { code: Busy, message: "no" })");
  // An optional member is shown even when empty, as None, where the written envelope would leave
  // it out. Strings are quoted and escaped, and max_frame_bytes is one of them, so it has quotes
  // while protocol_version has none.
  EXPECT_EQ(
      debug_text(HelloAck{"1.0", 1, {"a", "b"}, "4194304", "e\"", true, std::nullopt}),
      R"(HelloAck { core_version: "1.0", protocol_version: 1, capabilities: ["a", "b"], max_frame_bytes: "4194304", epoch: "e\"", storage_ready: true, storage_error: None })");
  // A set optional is wrapped in Some(...), and the line break within it is shown as \n, which
  // keeps the text on one line.
  EXPECT_EQ(
      debug_text(HelloAck{"1", 1, {}, "4", "e", false, std::string("disk\n")}),
      R"(HelloAck { core_version: "1", protocol_version: 1, capabilities: [], max_frame_bytes: "4", epoch: "e", storage_ready: false, storage_error: Some("disk\n") })");
  EXPECT_EQ(debug_text(ProtocolError{ErrorCode::MalformedPayload, "x"}),
            R"(ProtocolError { code: MalformedPayload, message: "x" })");
}

}  // namespace
}  // namespace envelope_test
