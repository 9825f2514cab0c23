#include "tarn-engine/src/provider/sse.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sse_test {
namespace {

using tarn_engine::provider::sse::SseError;
using tarn_engine::provider::sse::SseParser;

std::vector<std::string> feed_all(std::string_view bytes) {
  SseParser p;
  auto r = p.feed(bytes);
  EXPECT_TRUE(r.has_value());
  return r ? *r : std::vector<std::string>{};
}

// A recorded stream with every construct the parser meets: CRLF and LF lines,
// comments, data with and without a space, multi-line data, ignored fields,
// events without data and a multi-byte character.
const std::string recorded =
    ": keep-alive\r\n"
    "event: message\n"
    "data: {\"a\":1}\n"
    "\n"
    "id: 7\r\n"
    "data:{\"b\":\"caf\xC3\xA9\"}\r\n"
    "\r\n"
    "retry: 100\n"
    "\n"
    "data: line one\n"
    "data:  two spaces\n"
    "data\n"
    "\n"
    "data: [DONE]\n"
    "\n"
    "data: unterminated";

const std::vector<std::string> recorded_payloads = {"{\"a\":1}", "{\"b\":\"caf\xC3\xA9\"}",
                                                    "line one\n two spaces\n", "[DONE]"};

TEST(SseParser, SameEventsWhateverTheSplit) {
  EXPECT_EQ(feed_all(recorded), recorded_payloads);
  // Split the recording at every byte position into two feeds, and feed it
  // one byte at a time.
  for (std::size_t cut = 0; cut <= recorded.size(); ++cut) {
    SseParser p;
    auto a = p.feed(std::string_view(recorded).substr(0, cut));
    auto b = p.feed(std::string_view(recorded).substr(cut));
    ASSERT_TRUE(a && b) << cut;
    a->insert(a->end(), b->begin(), b->end());
    EXPECT_EQ(*a, recorded_payloads) << "cut at " << cut;
  }
  SseParser p;
  std::vector<std::string> got;
  for (char c : recorded) {
    auto r = p.feed(std::string_view(&c, 1));
    ASSERT_TRUE(r);
    got.insert(got.end(), r->begin(), r->end());
  }
  EXPECT_EQ(got, recorded_payloads);
}

TEST(SseParser, FieldRules) {
  struct Case {
    const char* input;
    std::vector<std::string> payloads;
  };
  const std::vector<Case> cases = {
      {"data: x\n\n", {"x"}},
      {"data:x\n\n", {"x"}},
      {"data:  x\n\n", {" x"}},
      {"data: x\r\n\r\n", {"x"}},
      {"data\n\n", {""}},
      {"data: a\ndata: b\n\n", {"a\nb"}},
      {"Data: x\n\n", {}},
      {"event: x\nid: 1\n\n", {}},
      {"\n\n\n", {}},
      {": comment\n\n", {}},
      {"data: a\r\r\n\n", {"a"}},  // CR ends the line, then CRLF ends the event
      {"data: x\n", {}},           // an event is handed over only at its empty line
      {"data: x\n\ndata: y", {"x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(feed_all(c.input), c.payloads) << c.input;
}

// Every line-end form of the event-stream format, with and without a leading
// byte-order mark, gives the same events however the bytes are split.
TEST(SseParser, LineEndsAndByteOrderMark) {
  const std::vector<std::string> expected = {"{\"a\":1}", "x\ny", "[DONE]"};
  // The stream's eight line ends, in order; the third, sixth and eighth end
  // an event.
  const auto stream = [](const std::vector<std::string>& e) {
    return ": ok" + e[0] + "data: {\"a\":1}" + e[1] + e[2] + "data: x" + e[3] + "data: y" + e[4] + e[5] +
           "data: [DONE]" + e[6] + e[7];
  };
  struct Case {
    std::string name;
    std::vector<std::string> ends;
  };
  const std::vector<Case> forms = {
      {"LF", std::vector<std::string>(8, "\n")},
      {"CRLF", std::vector<std::string>(8, "\r\n")},
      {"CR", std::vector<std::string>(8, "\r")},
      {"mixed", {"\r\n", "\n", "\r", "\r", "\r\n", "\n", "\r", "\r"}},
  };
  std::vector<std::pair<std::string, std::string>> cases;
  for (const auto& f : forms) {
    cases.emplace_back(f.name, stream(f.ends));
    cases.emplace_back(f.name + " with BOM", "\xEF\xBB\xBF" + stream(f.ends));
  }
  for (const auto& [name, bytes] : cases) {
    EXPECT_EQ(feed_all(bytes), expected) << name;
    for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
      SseParser p;
      auto a = p.feed(std::string_view(bytes).substr(0, cut));
      auto b = p.feed(std::string_view(bytes).substr(cut));
      ASSERT_TRUE(a && b) << name << " cut at " << cut;
      a->insert(a->end(), b->begin(), b->end());
      EXPECT_EQ(*a, expected) << name << " cut at " << cut;
    }
    SseParser p;
    std::vector<std::string> got;
    for (char ch : bytes) {
      auto r = p.feed(std::string_view(&ch, 1));
      ASSERT_TRUE(r) << name;
      got.insert(got.end(), r->begin(), r->end());
    }
    EXPECT_EQ(got, expected) << name << " byte by byte";
  }
  // Only the stream's first bytes may be a byte-order mark; a later one is
  // part of its line, whose field is then not "data".
  EXPECT_EQ(feed_all("\xEF\xBB\xBF\xEF\xBB\xBF"
                     "data: x\n\n"),
            std::vector<std::string>{});
  EXPECT_EQ(feed_all("data: a\n\n\xEF\xBB\xBF"
                     "data: b\n\n"),
            std::vector<std::string>{"a"});
  // A CR and the LF after it are one line end even across feeds: one event.
  SseParser p;
  ASSERT_TRUE(p.feed("data: a\r"));
  auto r = p.feed("\ndata: b\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::vector<std::string>{"a\nb"});
}

TEST(SseParser, InvalidUtf8FailsEvenInAComment) {
  for (std::string input :
       {std::string(":\xFF\n"), std::string("data: \xC3\n\n"), std::string("id: \xED\xA0\x80\n")}) {
    SseParser p;
    auto r = p.feed(input);
    ASSERT_FALSE(r) << input;
    EXPECT_EQ(r.error(), SseError::InvalidUtf8);
  }
  // The payloads already gathered in the failing feed are discarded with it.
  SseParser p;
  auto r = p.feed("data: ok\n\n:\xFF\n");
  ASSERT_FALSE(r);
  // An invalid byte in an unterminated rest is not checked until its line ends.
  SseParser q;
  EXPECT_TRUE(q.feed("data: \xFF"));
  EXPECT_FALSE(q.feed("\n"));
  EXPECT_EQ(to_string(SseError::InvalidUtf8), "InvalidUtf8");
  EXPECT_EQ(to_string(SseError::LineTooLong), "LineTooLong");
}

TEST(SseParser, UnterminatedLineLimit) {
  const std::size_t limit = tarn_engine::provider::sse::max_pending_line;
  {
    SseParser p;
    const std::string line = "data: " + std::string(limit - 6, 'x');
    ASSERT_EQ(line.size(), limit);
    ASSERT_TRUE(p.feed(line));
    auto r = p.feed("\n\n");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].size(), limit - 6);
  }
  {
    SseParser p;
    ASSERT_TRUE(p.feed(std::string(limit, 'x')));
    auto r = p.feed("y");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), SseError::LineTooLong);
  }
  {
    // Complete lines are never limited.
    SseParser p;
    auto r = p.feed("data: " + std::string(5 * 1024 * 1024, 'z') + "\n\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->at(0).size(), 5u * 1024 * 1024);
  }
}

}  // namespace
}  // namespace sse_test
