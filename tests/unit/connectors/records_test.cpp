// The connector text rules: keys, the exposed tool names and their 64
// character bound, the definition digest an approval is pinned to, text
// bounds, and the tool records made from an MCP listing and from a broker
// tool; and the errors of broker and transport failures.
#include "tarn-engine/src/connectors/records.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "tarn-engine/src/connectors/transport/bounded_client.hpp"
#include "tarn-engine/src/mcp/names.hpp"
#include "tarn-engine/src/util/ids.hpp"

namespace records_test {
namespace {

using nlohmann::json;
using namespace tarn_engine::connectors;
using tarn_domain::protocol::ErrorCode;
using tarn_domain::protocol::RetryClass;

// A key is 1 to 32 bytes of lower-case letters, digits and hyphens, with no hyphen at either end
// and no two in a row. Most refused cases break a single rule, so a failure points at the rule
// that moved.
TEST(ConnectorRecords, KeysAreShortLowerCaseAndSingleHyphened) {
  struct Case {
    std::string key;
    bool valid;
  };
  const Case cases[] = {
      {"a", true},
      {"notion", true},
      {"my-server-2", true},
      {"a1b2c3d4-e5f6g7h8-i9j0k1l2-m3n4o", true},  // 32 bytes
      {std::string(33, 'a'), false},
      {"", false},
      {"two--hyphens", false},
      {"-leading", false},
      {"trailing-", false},
      {"Upper", false},
      {"under_score", false},
      {"sp ace", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_key(c.key), c.valid) << c.key;
  // Checks the literal used in the table above: if an edit shortened it, the longest accepted
  // length would no longer be tested next to the refused 33.
  EXPECT_EQ(std::string("a1b2c3d4-e5f6g7h8-i9j0k1l2-m3n4o").size(), 32u);
}

// Characters outside the allowed set become "_", runs collapse to one, and the ends are trimmed:
// "Search  Pages!" goes through "Search__Pages_" to "Search_Pages". Letter case is kept. A name
// with nothing left, or a key that fails valid_key, gives nullopt rather than an empty name.
TEST(ConnectorRecords, ExposedToolNames) {
  struct Case {
    std::string key, name;
    std::optional<std::string> exposed;
  };
  const Case cases[] = {
      {"notion", "search-pages", "search-pages"},
      {"notion", "Search  Pages!", "Search_Pages"},
      {"notion", "a.b/c", "a_b_c"},
      {"notion", "__x__", "x"},
      {"notion", "____", std::nullopt},
      {"notion", "\u03b1\u03b2\u03b3", std::nullopt},  // only Greek letters
      {"notion", "caf\u00e9 menu", "caf_menu"},        // one "_" per character, runs collapsed
      {"Notion", "search", std::nullopt},              // not a key
      {"bad--key", "search", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(exposed_tool(c.key, c.name), c.exposed) << c.key << " " << c.name;
}

TEST(ConnectorRecords, LongToolNamesAreCutWithADigestEndingToFitSixtyFourCharacters) {
  // "mcp__notion__" is 13 characters: 51 remain.
  const std::string fits(51, 'a');
  // Exactly at the room left, so the name passes through with no digest ending.
  EXPECT_EQ(exposed_tool("notion", fits), fits);
  // The ending takes 9 of the 51 characters, so 42 of the name are kept: 41 "a" and the "_".
  // Putting the underscore right at the cut is what exercises the trimming; the result is 41 + 1 +
  // 8 = 50 characters.
  const std::string long_name = std::string(41, 'a') + "_" + std::string(18, 'b');  // 60 characters
  const auto cut = exposed_tool("notion", long_name);
  ASSERT_TRUE(cut);
  // 42 characters with the trailing "_" trimmed, then "_" and 8 hex characters.
  EXPECT_EQ(*cut, std::string(41, 'a') + "_" + tarn_engine::util::digest_hex(long_name).substr(0, 8));
  // 13 + 50 = 63 here, one under the bound because of the trimmed underscore.
  EXPECT_LE(tarn_engine::mcp::exposed_name("notion", *cut).size(), 64u);

  // Two names that differ only after the cut end differently.
  const auto one = exposed_tool("notion", std::string(60, 'x') + "1");
  // Both names are 61 characters and share the 42 that survive the cut. The digest is taken over
  // the full original name, so the last character still tells them apart.
  const auto two = exposed_tool("notion", std::string(60, 'x') + "2");
  ASSERT_TRUE(one && two);
  EXPECT_NE(*one, *two);

  // Under every key length the full name stays within 64 characters.
  for (std::size_t n = 1; n <= 32; ++n) {
    // The prefix is the key's length plus 7: a 32 byte key takes 39 characters and leaves 25, a 1
    // byte key leaves 56. Eighty characters are over the room in both, so each round goes through
    // the cut.
    const std::string key(n, 'k');
    const auto exposed = exposed_tool(key, std::string(80, 'z'));
    ASSERT_TRUE(exposed) << n;
    EXPECT_LE(tarn_engine::mcp::exposed_name(key, *exposed).size(), 64u) << n;
  }
  // A short name still fits under the longest key.
  EXPECT_EQ(exposed_tool(std::string(32, 'k'), "go"), "go");
}

// An approval is tied to this value, so a part left out of it could change without the approval
// noticing. Each variant below differs from the base in its name, description, schema text or
// read-only flag.
TEST(ConnectorRecords, DigestSeparatesItsPartsAndCoversEachOfThem) {
  const std::string base = digest("search", std::string("Finds"), "{}", false);
  // 64 lower-case hex characters; the next check finds no character outside that alphabet.
  EXPECT_EQ(base.size(), 64u);
  EXPECT_EQ(base.find_first_not_of("0123456789abcdef"), std::string::npos);
  std::set<std::string> seen{base};
  // "searc" with "hFinds" joins to the same text as "search" with "Finds", so digesting a plain
  // concatenation would collide. The schema counts as text: "{ }" differs from "{}" although both
  // parse to the same object.
  for (const auto& d :
       {digest("searc", std::string("hFinds"), "{}", false),  // parts kept apart
        digest("search", std::string("Find"), "{}", false),
        digest("search", std::string("Finds"), "{ }", false),
        digest("search", std::string("Finds"), "{}", true), digest("search", std::nullopt, "{}", false)})
    EXPECT_TRUE(seen.insert(d).second);
  // An absent description digests as the empty one.
  EXPECT_EQ(digest("search", std::nullopt, "{}", false), digest("search", std::string(), "{}", false));
}

// Controls are dropped, not replaced, and newline is the one that stays. Text over the bound is
// cut on a whole character and closed with an ellipsis, whose 3 bytes count toward the bound.
TEST(ConnectorRecords, BoundedDropsControlsAndCutsOnACharacterBoundary) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string out;
  };
  const std::string ten_greek = "\u03b1\u03b1\u03b1\u03b1\u03b1\u03b1\u03b1\u03b1\u03b1\u03b1";  // 20 bytes
  // With ten_greek and 10, the ellipsis leaves 7 bytes, which hold three 2 byte letters: 6 + 3 =
  // 9. With "abcdef" and 5, two letters remain. At 3 or 2 there is no room for text and the
  // ellipsis stands alone. The string with a zero byte needs its explicit length, as the literal
  // would otherwise end at the zero.
  const Case cases[] = {
      {"a\tb\nc\rd", 100, "ab\ncd"},
      {"x\u0085y\u009fz\u00a0", 100, "xyz\u00a0"},  // C1 controls go, the no-break space stays
      {std::string("a\0b", 3) + "\x7f", 100, "ab"},
      {ten_greek, 10, "\u03b1\u03b1\u03b1\u2026"},  // 9 bytes
      {ten_greek, 20, ten_greek},
      {"abcdef", 3, "\u2026"},
      {"abcdef", 2, "\u2026"},
      {"abcdef", 5, "ab\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(bounded(c.text, c.max), c.out) << c.text << " " << c.max;
}

// Unlike bounded, clip adds no ellipsis and reports the cut in a flag. The last letter occupies
// bytes 32,768 and 32,769, so keeping 32,768 bytes would split it; the cut falls back to 32,767.
TEST(ConnectorRecords, ClipStopsBeforeACharacterThatStraddlesTheBound) {
  const std::string text = std::string(32'767, 'a') + "\u00e9";  // 32,769 bytes
  const auto clipped = clip(text, 32'768);
  EXPECT_TRUE(clipped.truncated);
  EXPECT_EQ(clipped.text, std::string(32'767, 'a'));
  // A text exactly as long as the bound is whole and not flagged.
  EXPECT_FALSE(clip("short", 5).truncated);
  // The first occurrence keeps its place; later repeats are dropped.
  EXPECT_EQ(dedupe({"a", "b", "a", "c", "b"}), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(ConnectorRecords, RemoteRecordsFromAnMcpListing) {
  const json schema = {{"type", "object"}, {"properties", {{"q", {{"type", "string"}}}}}};
  const json tool = {{"name", "search docs"},
                     {"title", "Search"},
                     {"description", "Finds\tpages"},
                     {"inputSchema", schema},
                     {"annotations", {{"readOnlyHint", true}}}};
  // The record keeps the server's own name beside the exposed one, since the two differ here.
  const auto r = remote_record("notion", tool);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, "search docs");
  EXPECT_EQ(r->exposed, "search_docs");
  // nlohmann::json keeps object keys sorted, so "properties" comes before "type" whatever order
  // the schema was built in. That gives the digest a stable text to work on.
  EXPECT_EQ(r->input_schema, R"({"properties":{"q":{"type":"string"}},"type":"object"})");
  EXPECT_EQ(r->title, "Search");
  EXPECT_EQ(r->description, "Findspages");
  EXPECT_TRUE(r->read_only);
  // The digest is over the cleaned description, not the raw one with its tab, so it can be
  // computed again from the stored fields.
  EXPECT_EQ(r->schema_digest, digest("search docs", std::string("Findspages"), r->input_schema, true));

  // Without a description the title stands in, digest included; an empty
  // description stays empty.
  const auto titled =
      remote_record("notion", {{"name", "t"}, {"title", "Only title"}, {"inputSchema", schema}});
  ASSERT_TRUE(titled);
  EXPECT_EQ(titled->description, "Only title");
  EXPECT_EQ(titled->schema_digest, digest("t", std::string("Only title"), titled->input_schema, false));
  const auto empty = remote_record("notion", {{"name", "t"}, {"description", ""}, {"inputSchema", schema}});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->description, "");
  // With neither description nor title, both stay absent rather than becoming empty strings.
  const auto bare = remote_record("notion", {{"name", "t"}, {"inputSchema", schema}});
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->description, std::nullopt);
  EXPECT_EQ(bare->title, std::nullopt);
  // A hint that is not true is no claim.
  const auto hinted = remote_record(
      "notion", {{"name", "t"}, {"inputSchema", schema}, {"annotations", {{"readOnlyHint", "yes"}}}});
  ASSERT_TRUE(hinted);
  EXPECT_FALSE(hinted->read_only);

  // Left out: no usable name, no schema, a schema over 65,536 bytes.
  const json big = {{"type", "object"}, {"description", std::string(65'536, 'x')}};
  // "___" is a name, but trimming leaves nothing to expose. The last entry is a bare string where
  // an object is expected. The dump in the failure message is cut to 80 characters because of the
  // large schema.
  for (const auto& left_out : {json{{"name", "___"}, {"inputSchema", schema}}, json{{"inputSchema", schema}},
                               json{{"name", "t"}}, json{{"name", "t"}, {"inputSchema", big}}, json("t")})
    EXPECT_FALSE(remote_record("notion", left_out)) << left_out.dump().substr(0, 80);
  // The same tool was accepted under "notion" above, so the key alone is the cause.
  EXPECT_FALSE(remote_record("bad--key", tool));
}

TEST(ConnectorRecords, TheDigestCoversTheWholeStoredDescription) {
  const json schema = {{"type", "object"}};
  // Goes through remote_record, so the digest sees the description after cleaning and cutting. It
  // dereferences the result unchecked, which holds as the name and schema are valid.
  auto digest_of = [&](const std::string& description) {
    return remote_record("notion", {{"name", "t"}, {"description", description}, {"inputSchema", schema}})
        ->schema_digest;
  };
  // 3000 bytes are over the 2048 stored. The ellipsis takes 3, so 2045 bytes of text stay, at
  // indexes 0 to 2044.
  const std::string long_text(3000, 'd');
  const std::string base = digest_of(long_text);
  // A change the stored 2048 bytes keep changes the digest, past 512 bytes too.
  std::string at_600 = long_text;
  at_600[600] = 'e';
  EXPECT_NE(digest_of(at_600), base);
  std::string at_2044 = long_text;
  // The last byte kept.
  at_2044[2044] = 'e';
  EXPECT_NE(digest_of(at_2044), base);
  // One the cut drops, or a tab or carriage return, does not.
  std::string at_2045 = long_text;
  // The first byte dropped: the stored text is the same as for the base.
  at_2045[2045] = 'e';
  EXPECT_EQ(digest_of(at_2045), base);
  // The tab goes before the cut is measured; if it counted, one "d" fewer would be kept and the
  // digest would differ.
  EXPECT_EQ(digest_of("\t" + long_text + "\r"), base);
  const auto stored =
      remote_record("notion", {{"name", "t"}, {"description", long_text}, {"inputSchema", schema}});
  EXPECT_EQ(stored->description->size(), 2048u);
}

// The toolkit prefix is taken off the slug and the rest lower-cased for the exposed name, while
// name keeps the slug unchanged. Cleaning and digest follow the same rules as for a remote tool.
TEST(ConnectorRecords, BrokerRecordsExposeTheVerbAndKeepTheSlug) {
  const json params = {{"type", "object"}, {"required", {"to"}}};
  const auto r =
      broker_record("gmail", "GMAIL_SEND_EMAIL", "Send email", "Sends\u0007 an email", params, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, "GMAIL_SEND_EMAIL");
  EXPECT_EQ(r->exposed, "send_email");
  EXPECT_EQ(r->title, "Send email");
  EXPECT_EQ(r->description, "Sends an email");
  EXPECT_EQ(r->input_schema, R"({"required":["to"],"type":"object"})");
  EXPECT_EQ(r->schema_digest,
            digest("GMAIL_SEND_EMAIL", std::string("Sends an email"), r->input_schema, false));

  // A slug without the toolkit prefix is lower-cased whole. An empty description becomes absent
  // here, whereas remote_record keeps an empty one.
  const auto plain = broker_record("gmail", "FETCH", "", "", params, true);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->exposed, "fetch");
  EXPECT_EQ(plain->title, "");  // always present
  EXPECT_EQ(plain->description, std::nullopt);
  EXPECT_TRUE(plain->read_only);
  // Nothing is left after the prefix, so there is no name to expose.
  EXPECT_FALSE(broker_record("gmail", "GMAIL_", "x", "", params, false));
  // The parameters are held to a size bound as well.
  EXPECT_FALSE(broker_record("gmail", "GMAIL_X", "x", "", {{"d", std::string(65'536, 'x')}}, false));
}

// Failures that may pass by themselves, an unreachable peer or a timeout, are retried after a
// backoff. A sign-in request needs the person, and the rest are not retried. The messages are
// compared whole, so rewording one means changing it here too.
TEST(ConnectorRecords, FailureKindsBecomeTheirFixedErrors) {
  struct Case {
    tarn_engine::error::EngineError error;
    ErrorCode code;
    RetryClass retry;
    std::string message;
  };
  using tarn_engine::connectors::transport::RemoteError;
  const Case cases[] = {
      {broker_error(2), ErrorCode::ProviderFailed, RetryClass::NEVER,
       "Composio does not offer this for your project"},
      {broker_error(7), ErrorCode::ProviderFailed, RetryClass::AFTER_BACKOFF,
       "Composio could not be reached"},
      {broker_error(200), ErrorCode::ProviderFailed, RetryClass::AFTER_BACKOFF,
       "Composio could not be reached"},
      {remote_error(RemoteError::Endpoint), ErrorCode::InvalidRequest, RetryClass::NEVER,
       "the MCP endpoint must be a public HTTPS URL without credentials or query parameters"},
      {remote_error(RemoteError::Address), ErrorCode::InvalidRequest, RetryClass::NEVER,
       "the MCP endpoint did not resolve to a permitted public address"},
      {remote_error(RemoteError::AuthorizationRequired), ErrorCode::Unauthorized, RetryClass::USER_ACTION,
       "the MCP server asks for sign-in (connect the plugin again)"},
      {remote_error(RemoteError::Protocol), ErrorCode::ProviderFailed, RetryClass::NEVER,
       "the MCP server returned an invalid response"},
      {remote_error(RemoteError::Limit), ErrorCode::ProviderFailed, RetryClass::NEVER,
       "the MCP server exceeded the size limits"},
      {remote_error(RemoteError::Canceled), ErrorCode::Cancelled, RetryClass::NEVER,
       "the request was canceled"},
      {remote_error(RemoteError::Timeout), ErrorCode::Timeout, RetryClass::AFTER_BACKOFF,
       "the MCP server did not answer in time"},
      {remote_error(RemoteError::Transport), ErrorCode::ProviderFailed, RetryClass::AFTER_BACKOFF,
       "the MCP server could not be reached"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.code, c.code) << c.message;
    EXPECT_EQ(c.error.retry_class, c.retry) << c.message;
    EXPECT_EQ(c.error.message, c.message);
    // The fixed message is all the error carries; no details are attached.
    EXPECT_FALSE(c.error.details);
  }
}

}  // namespace
}  // namespace records_test
