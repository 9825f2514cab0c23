/*
 * Checks a framing in which a four-byte big-endian length precedes each body and a body may hold
 * at most 4194304 bytes. The decoding tests write bytes into a ReadBuffer and then call decode on
 * it, so they exercise the buffer and the codec together. The encoding tests compare the output
 * with prefix() followed by the expected text, which keeps them independent of the decoder.
 * Refusals are also checked for what they leave in the output string.
 */
#include "tarn-desktop-core/src/codec.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace tarn_desktop_core;

namespace codec_test {
namespace {

// Shifts put the high byte first whatever the host's byte order: 0x53 gives 00 00 00 53. The
// braces list four characters, so prefix(0) is a string of four zero bytes, not an empty one.
std::string prefix(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

// The copy has to come between prepare, which hands out the room, and commit, which makes the
// bytes count as buffered. A failed ASSERT returns from feed alone; the calling test carries on.
void feed(ReadBuffer& b, std::string_view bytes) {
  auto [where, room] = b.prepare(bytes.size());
  ASSERT_GE(room, bytes.size());
  std::copy(bytes.begin(), bytes.end(), where);
  b.commit(bytes.size());
}

}  // namespace

TEST(FrameCodec, DecodesAtTheLimitAndRefusesOneMoreFromThePrefixAlone) {
  constexpr std::size_t LIMIT = 4194304;
  ReadBuffer b;
  std::string body(LIMIT, 'x');
  feed(b, prefix(LIMIT));
  auto partial = decode(codec(), b);
  EXPECT_EQ(partial.kind, Decoded::Kind::NeedMore);
  // With the prefix complete, missing counts body bytes alone.
  EXPECT_EQ(partial.missing, LIMIT);
  feed(b, body);
  auto whole = decode(codec(), b);
  ASSERT_EQ(whole.kind, Decoded::Kind::Frame);
  EXPECT_EQ(whole.body.size(), LIMIT);
  EXPECT_EQ(b.size(), 0u);

  // One byte more is refused with no body byte present.
  ReadBuffer big;
  feed(big, prefix(LIMIT + 1));
  EXPECT_EQ(decode(codec(), big).kind, Decoded::Kind::TooBig);
  ReadBuffer huge;
  // The largest 32-bit length, 4294967295. Read as signed it would be -1, and adding the prefix's
  // 4 in 32 bits would wrap to 3; either could slip under a limit check.
  feed(huge, "\xff\xff\xff\xff");
  EXPECT_EQ(decode(codec(), huge).kind, Decoded::Kind::TooBig);
}

TEST(FrameCodec, DeliversFramesOneByOneAcrossSplitsAndEmptyBodies) {
  ReadBuffer b(8);  // small, so the buffer must grow and compact
  // Frames of 7, 4 and 9 bytes with their prefixes; the last one alone exceeds the initial 8. The
  // empty body is complete as soon as its fourth prefix byte arrives.
  std::string stream = prefix(3) + "abc" + prefix(0) + prefix(5) + "hello";
  std::vector<std::string> got;
  for (char c : stream) {
    feed(b, std::string_view(&c, 1));
    for (;;) {
      auto d = decode(codec(), b);
      if (d.kind != Decoded::Kind::Frame) break;
      got.emplace_back(d.body);
    }
  }
  EXPECT_EQ(got, (std::vector<std::string>{"abc", "", "hello"}));
  EXPECT_EQ(b.size(), 0u);

  // An incomplete frame stays buffered: three bytes of a prefix.
  feed(b, prefix(9).substr(0, 3));
  auto d = decode(codec(), b);
  EXPECT_EQ(d.kind, Decoded::Kind::NeedMore);
  // The body length is unknown until the prefix is whole, so missing reaches only to the prefix's
  // end: 4 - 3 = 1.
  EXPECT_EQ(d.missing, 1u);
  EXPECT_EQ(b.size(), 3u);
}

TEST(FrameCodec, ChunkedReadsDeliverFramesSplitAcrossAndJoinedWithinThem) {
  // Bodies around the chunk size, so frames end inside, at and beyond one read.
  const std::vector<std::size_t> sizes = {0, 1,      1000, READ_CHUNK_BYTES - 4, READ_CHUNK_BYTES, 3, 70000,
                                          2, 200000, 5};
  std::string stream;
  std::vector<std::string> bodies;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    // Each body repeats its own letter, 'a' to 'j' by position, so a byte delivered in the wrong
    // frame shows in the comparison.
    bodies.emplace_back(sizes[i], static_cast<char>('a' + i));
    stream += prefix(static_cast<std::uint32_t>(sizes[i])) + bodies.back();
  }
  // How much each read of the pipe hands over at most.
  for (std::size_t delivers :
       {std::size_t{1}, std::size_t{7}, std::size_t{4096}, READ_CHUNK_BYTES, stream.size()}) {
    ReadBuffer b(8);
    std::vector<std::string> got;
    std::size_t at = 0;
    for (;;) {
      auto d = decode(codec(), b);
      ASSERT_NE(d.kind, Decoded::Kind::TooBig);
      if (d.kind == Decoded::Kind::Frame) {
        got.emplace_back(d.body);
        continue;
      }
      // Reached only once decode has no whole frame left to give, so ending here loses none that
      // the last read brought in.
      if (at == stream.size()) break;
      auto [where, room] = b.prepare_read(d.missing);
      // A frame longer than a chunk need not get all its room at once. Room beyond missing is
      // allowed too, so one read can carry the start of later frames.
      ASSERT_GE(room, std::min(d.missing, READ_CHUNK_BYTES)) << delivers;
      const std::size_t n = std::min({room, delivers, stream.size() - at});
      std::copy_n(stream.data() + at, n, where);
      // Commits what was copied, not the room offered; the unfilled rest would otherwise be
      // decoded as data.
      b.commit(n);
      at += n;
    }
    EXPECT_EQ(got, bodies) << "reads of at most " << delivers << " bytes";
    EXPECT_EQ(b.size(), 0u);
  }
}

TEST(FrameCodec, EncodesWholeFramesUpToTheLimitOnly) {
  std::string out = "stale";
  ASSERT_TRUE(encode_body(codec(), out, std::string(4194304, 'a')));
  EXPECT_EQ(out.size(), 4 + 4194304u);
  EXPECT_EQ(out.substr(0, 4), prefix(4194304));

  // The string still holds the previous good frame. It must come back empty, or a caller could
  // send that old frame again.
  auto refused = encode_body(codec(), out, std::string(4194305, 'a'));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "outgoing frame rejected: frame size too big");
  EXPECT_TRUE(out.empty());

  ASSERT_TRUE(encode_body(codec(), out, ""));
  EXPECT_EQ(out, prefix(0));
}

TEST(FrameCodec, WorkedExampleFramesByteForByte) {
  namespace proto = tarn_domain::protocol;
  const std::string request =
      R"({"kind":"request","protocol_version":1,"request_id":"r1","method":"ping","body":{}})";
  ReadBuffer b;
  // 0x53 is 83, the request's length in bytes.
  feed(b, prefix(0x53));
  feed(b, request);
  auto d = decode(codec(), b);
  ASSERT_EQ(d.kind, Decoded::Kind::Frame);
  EXPECT_EQ(d.body, request);

  proto::Envelope answer =
      proto::Response{proto::ResponseErr{.request_id = "r1",
                                         .error = {proto::ErrorCode::UnknownMethod, "unknown method: ping",
                                                   proto::RetryClass::NEVER, std::nullopt}}};
  std::string out;
  ASSERT_TRUE(encode(codec(), out, answer));
  const std::string_view text =
      R"({"kind":"response","protocol_version":1,"request_id":"r1","ok":false,"error":{"code":"UNKNOWN_METHOD","message":"unknown method: ping","retry_class":"NEVER"}})";
  // 0x9e is 158, the length of the text above. The nullopt in the error adds no key to it.
  ASSERT_EQ(out.size(), 4 + 0x9eu);
  EXPECT_EQ(out.substr(0, 4), prefix(0x9e));
  EXPECT_EQ(out.substr(4), text);

  // A response whose body would be one byte over the limit is refused whole.
  proto::Envelope big =
      proto::Response{proto::ResponseOk{.request_id = "r", .body = std::string(4194304, 'x')}};
  // The string alone has 4194304 characters, so its quotes and the envelope around it take the
  // frame past the limit.
  auto refused = encode(codec(), out, big);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "outgoing frame rejected: frame size too big");
  EXPECT_TRUE(out.empty());
}

TEST(FrameCodec, EncodeIsThePrefixAndWriteEnvelopesTextUpToTheLimit) {
  namespace proto = tarn_domain::protocol;
  auto ok = [](std::string body) {
    return proto::Envelope{proto::Response{proto::ResponseOk{.request_id = "r", .body = std::move(body)}}};
  };
  // The text of a response with an empty body text, to size one at the limit.
  const std::size_t bare = proto::write_envelope(ok("")).size();
  // The bare text already counts the quotes, and a plain letter adds one byte, so at_limit letters
  // give exactly 4194304.
  const std::size_t at_limit = 4194304 - bare;
  std::vector<proto::Envelope> envelopes = {
      ok(""),
      ok("quote \" backslash \\ newline \n control \x01 DEL \x7F \xC3\xA9 \xFF"),
      ok(std::string(at_limit, 'z')),
      proto::Request{
          .request_id = "r2",
          .method = "document.edit",
          .body = nlohmann::json{{"text", std::string(70000, 'a')}, {"n", -1.5}, {"list", {1, 2}}}},
      proto::ControlEnvelope{.control = proto::Hello{"client", "1.0", {1, 2}}},
  };
  std::string out = "stale";
  for (const auto& e : envelopes) {
    // The prefix must hold the length of this escaped text, not of the raw values: a quote, for
    // one, takes two bytes.
    const std::string text = proto::write_envelope(e);
    ASSERT_TRUE(encode(codec(), out, e));
    ASSERT_EQ(out.size(), 4 + text.size());
    EXPECT_EQ(out.substr(0, 4), prefix(static_cast<std::uint32_t>(text.size())));
    // Compared inside EXPECT_TRUE so that a mismatch prints 80 characters rather than megabytes.
    EXPECT_TRUE(out.compare(4, std::string::npos, text) == 0) << text.substr(0, 80);
  }
  EXPECT_EQ(out.size(), 4 + proto::write_envelope(envelopes.back()).size())
      << "a shorter frame leaves no tail";

  // One byte past the limit, by an escape as much as by a plain byte.
  for (const std::string& over : {std::string(at_limit + 1, 'z'), std::string(at_limit - 1, 'z') + "\n"}) {
    out = "stale";
    // The second value has at_limit characters, but JSON writes its newline as two: at_limit - 1 +
    // 2 is again at_limit + 1. Counting unescaped characters would let it through.
    auto refused = encode(codec(), out, ok(over));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "outgoing frame rejected: frame size too big");
    EXPECT_TRUE(out.empty());
  }

  // A value the writer cannot write fails before the size is looked at.
  nlohmann::json deep = nlohmann::json::array();
  // Each turn wraps the value in one more array, ending at 201 levels, well past the 127 allowed.
  for (int i = 0; i < 200; ++i) deep = nlohmann::json::array({deep});
  out = "stale";
  auto failed = encode(codec(), out,
                       proto::Envelope{proto::Response{proto::ResponseOk{.request_id = "r", .body = deep}}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "serialize failed: a JSON value nested deeper than 127 levels");
  EXPECT_TRUE(out.empty());
}

TEST(FrameCodec, AppendedFramesFollowEachOtherAndAFailureLeavesThoseBefore) {
  namespace proto = tarn_domain::protocol;
  auto ok = [](nlohmann::json body) {
    return proto::Envelope{proto::Response{proto::ResponseOk{.request_id = "r", .body = std::move(body)}}};
  };
  nlohmann::json deep = nlohmann::json::array();
  for (int i = 0; i < 200; ++i) deep = nlohmann::json::array({deep});
  const proto::Envelope first = ok("one \"1\""), second = ok(nlohmann::json{{"n", 2}});
  std::string one, two;
  ASSERT_TRUE(encode(codec(), one, first));
  ASSERT_TRUE(encode(codec(), two, second));

  std::string batch;
  ASSERT_TRUE(encode_append(codec(), batch, first));
  // Unlike encode, which empties its output on failure, encode_append must put the batch back to
  // its earlier length, since the frames before are still to be sent.
  EXPECT_FALSE(encode_append(codec(), batch, ok(std::string(4194304, 'x'))));
  EXPECT_EQ(batch, one);
  auto failed = encode_append(codec(), batch, ok(deep));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "serialize failed: a JSON value nested deeper than 127 levels");
  EXPECT_EQ(batch, one);
  // Appending works on after both failures, with no stray prefix or partial text between the two
  // frames.
  ASSERT_TRUE(encode_append(codec(), batch, second));
  EXPECT_EQ(batch, one + two);
}
}  // namespace codec_test
