// The built-in catalog: its 22 entries in order with their keys, the lookups,
// which entries go through the broker, the checks of a connector added by
// URL, and the keys of broker toolkits.
#include "tarn-engine/src/connectors/catalog.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tarn-engine/src/connectors/records.hpp"

namespace catalog_test {
namespace {

using namespace tarn_engine::connectors;
namespace catalog = tarn_engine::connectors::catalog;

// The keys are derived from the entries' names, so renaming an entry changes its key and fails
// here, as does adding, removing or moving one.
TEST(ConnectorCatalog, TheEntriesInOrderWithTheirKeys) {
  const std::vector<std::string> keys = {"notion",          "linear",
                                         "vercel",          "figma",
                                         "canva",           "supabase",
                                         "github",          "slack",
                                         "microsoft-teams", "gmail",
                                         "outlook-email",   "zoom",
                                         "google-calendar", "outlook-calendar",
                                         "dropbox",         "box",
                                         "google-drive",    "sharepoint",
                                         "stripe",          "hubspot",
                                         "consensus",       "openai-developers"};
  std::vector<std::string> got;
  std::set<std::string_view> logos;
  for (const auto& e : catalog::entries()) {
    const std::string key = catalog::server_key(e.name);
    got.push_back(key);
    EXPECT_TRUE(valid_key(key)) << key;
    // Compares addresses, not contents: the lookup must return a pointer to the very element of
    // entries(), not to a copy.
    EXPECT_EQ(catalog::entry(key), &e) << key;
    EXPECT_TRUE(e.website.starts_with("https://")) << key;
    // The URL is optional; the fallback lets an entry without one pass, while a URL that is
    // present must be https.
    EXPECT_TRUE(e.url.value_or("https://").starts_with("https://")) << key;
    // The next checks pin the exceptions: openai-developers is the one entry without sign-in, and
    // slack the one with scopes and with six permissions instead of two.
    EXPECT_EQ(e.requires_auth, key != "openai-developers") << key;
    EXPECT_EQ(e.scopes.has_value(), key == "slack") << key;
    EXPECT_EQ(catalog::oauth_client_id(e), std::nullopt) << key;
    EXPECT_EQ(catalog::permissions(e).size(), key == "slack" ? 6u : 2u) << key;
  }
  EXPECT_EQ(got, keys);
}

TEST(ConnectorCatalog, ServerKeysAndLookups) {
  struct Case {
    std::string name, key;
  };
  // Letters are lowered, each run of other characters becomes one dash, and dashes at the ends go.
  // "  My__Server!! 2 " thus becomes my-server-2. An accented letter counts as a separator, so its
  // name starts at "cole", and a name of signs alone yields an empty key.
  const Case cases[] = {
      {"Microsoft Teams", "microsoft-teams"},
      {"SharePoint", "sharepoint"},
      {"  My__Server!! 2 ", "my-server-2"},
      {"a-_-b", "a-b"},
      {"\u00c9cole", "cole"},
      {"!!!", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(catalog::server_key(c.name), c.key) << c.name;
  ASSERT_TRUE(catalog::entry("outlook-calendar"));
  EXPECT_EQ(catalog::entry("outlook-calendar")->name, "Outlook Calendar");
  // Lookups take the key as it is and do no folding, so the display name finds nothing. Neither
  // does the empty key, which a name such as "!!!" produces.
  EXPECT_FALSE(catalog::entry("Notion"));
  EXPECT_FALSE(catalog::entry(""));
}

TEST(ConnectorCatalog, WhichEntriesGoThroughTheBroker) {
  // Fifteen of the 22 entries. The comparison runs over the whole catalog, so an entry that
  // wrongly prefers the broker fails as well as one that wrongly does not.
  const std::set<std::string> broker = {
      "vercel",           "figma", "canva",         "github",     "slack",
      "microsoft-teams",  "gmail", "outlook-email", "zoom",       "google-calendar",
      "outlook-calendar", "box",   "google-drive",  "sharepoint", "hubspot"};
  for (const auto& e : catalog::entries()) {
    const std::string key = catalog::server_key(e.name);
    EXPECT_EQ(catalog::prefers_broker(e), broker.contains(key)) << key;
  }
  // GitHub has an endpoint, but its sign-in would need a client id.
  EXPECT_TRUE(catalog::entry("github")->url);
}

TEST(ConnectorCatalog, ToolkitKeys) {
  struct Case {
    std::string slug, key;
  };
  // "tk-" and 29 q's are exactly 32 characters, the longest key allowed, so everything the slug
  // adds after them is cut off.
  const std::string q29(29, 'q');
  const Case cases[] = {
      {"outlook", "outlook-email"},  // the first entry with the toolkit
      {"share_point", "sharepoint"},
      {"googledrive", "google-drive"},
      {"google_sheets", "tk-google-sheets"},
      {"a__b", "tk-a-b"},
      {"_x_", "tk-x"},
      {q29 + "_rest", "tk-" + q29},  // cut at 32, trailing "-" gone
  };
  for (const auto& c : cases) EXPECT_EQ(toolkit_key(c.slug), c.key) << c.slug;
  // With the prefix this would be 43 characters; the result must be cut to 32 and still be a valid
  // key.
  const std::string forty(40, 's');
  const auto key = toolkit_key(forty);
  EXPECT_EQ(key.size(), 32u);
  EXPECT_TRUE(valid_key(key));
}

TEST(ConnectorCatalog, CustomConnectorChecks) {
  struct Case {
    std::string name, url, outcome;  // the key, or the message
  };
  // The length is taken after trimming, and in characters: the last check below has two accented
  // letters around 62 e's, 64 characters in 66 bytes, and gets past this rule.
  const std::string name_message = "enter a name (1-64 characters)";
  // Here the derived key is measured, not the name. 64 n's are an acceptable name but give a key
  // of 64, over the limit of 32, and "!!!" gives an empty one.
  const std::string letters_message = "the name needs 1-32 letters or digits";
  const std::string url_message =
      "the MCP URL must be a public https address without credentials, fragment or query parameters";
  const std::string good = "https://mcp.example.com/mcp";
  // Names are tried with a good URL and URLs with a good name, so a row shows which part was
  // refused. Wide and non-breaking spaces are trimmed like plain ones, but a control character
  // inside the name is an error. A name is taken when its key matches a catalog entry, whatever
  // its case or outer spaces.
  const Case cases[] = {
      {"My Server!", good, "my-server"},
      {"  \u00a0Tools\u3000", good, "tools"},
      {"", good, name_message},
      {"   ", good, name_message},
      {std::string(65, 'n'), good, name_message},
      {"tab\tname", good, name_message},
      {"c1\u0085name", good, name_message},
      {std::string(64, 'n'), good, letters_message},  // 64 characters, a 64-byte key
      {"!!!", good, letters_message},
      {" GitHub ", good, "a marketplace plugin already uses this name"},
      {"Google Drive", good, "a marketplace plugin already uses this name"},
      {"Mine", "https://user@mcp.example.com/mcp", url_message},
      {"Mine", "https://mcp.example.com/mcp#part", url_message},
      {"Mine", "http://mcp.example.com/mcp", url_message},
      {"Mine", "https://10.0.0.7/mcp", url_message},
      {"Mine", "https://127.0.0.1/mcp", url_message},
      {"Mine", "not a url", url_message},
  };
  for (const auto& c : cases) {
    const auto r = catalog::validate_custom(c.name, c.url);
    EXPECT_EQ(r ? r->key : r.error(), c.outcome) << c.name << " " << c.url;
  }
  const auto ok = catalog::validate_custom("  My Server!  ", "  https://MCP.Example.com/mcp  ");
  ASSERT_TRUE(ok) << ok.error();
  // The name keeps its capitals and its exclamation mark; the folding applies to the key alone. In
  // the URL the host is lowered and the outer spaces are dropped.
  EXPECT_EQ(ok->name, "My Server!");
  EXPECT_EQ(ok->url, "https://mcp.example.com/mcp");
  // 64 characters of two bytes each are still one name.
  EXPECT_EQ(catalog::validate_custom(std::string("\u00e9") + std::string(62, 'e') + "\u00e9", good).error(),
            letters_message);
}

}  // namespace
}  // namespace catalog_test
