// What a connector session makes of the server's words: a tool result as one
// text, the instructions it keeps per endpoint, and the notes file that
// carries them across restarts.
#include "tarn-engine/src/connectors/transport/session.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tarn-engine/src/connectors/notes.hpp"
#include "tests/support/temp_dir.hpp"

namespace session_test {
namespace {

namespace transport = tarn_engine::connectors::transport;
using nlohmann::json;

// The braces hold pairs that each start with a string, which nlohmann::json reads as an object and
// not as an array of arrays.
json text_item(std::string text) { return {{"type", "text"}, {"text", std::move(text)}}; }

// Each row passes a whole tool result through result_text. Parts are joined by a line break, and
// an unusable part leaves either no text or a bracketed placeholder, so a bad item never makes the
// result fail. The structured result is added after the text unless the text already says the same
// as JSON: "  { \"a\" : 1 }\n" counts as a repeat of {"a":1} in spite of its spacing, and is then
// returned unchanged.
TEST(ConnectorResultText, RendersEachKindOfContent) {
  // 4 MiB, 4194304 bytes. With the "a" before it the text is already past that size, yet the
  // expected result holds this part whole and loses the one after it: the limit ends the list
  // between parts and does not cut inside one.
  const std::string big(4u << 20, 'b');
  // The sizes shown are those of the decoded data: 4096 base64 characters are 4096 * 3 / 4 = 3072
  // bytes, so 3 KB, while 1000 are 750 bytes and round down to 0 KB. A missing mimeType leaves its
  // place before the comma empty.
  const struct {
    const char* what;
    // The extra brace level around a single item makes "content" an array of one object. Object
    // keys come out sorted, so {"b":2,"a":1} is printed with "a" first.
    json result;
    std::string text;
  } cases[] = {
      {"text and unrepeated structure",
       {{"content", {text_item("hi")}}, {"structuredContent", {{"b", 2}, {"a", 1}}}},
       "hi\nStructured result: {\"a\":1,\"b\":2}"},
      {"text repeating the structure",
       {{"content", {text_item("  { \"a\" : 1 }\n")}}, {"structuredContent", {{"a", 1}}}},
       "  { \"a\" : 1 }\n"},
      {"structure alone", {{"content", json::array()}, {"structuredContent", {{"a", 1}}}}, "{\"a\":1}"},
      {"text that is not a string", {{"content", {{{"type", "text"}, {"text", 5}}}}}, ""},
      {"an image of 4096 base64 bytes",
       {{"content", {{{"type", "image"}, {"mimeType", "image/png"}, {"data", std::string(4096, 'A')}}}}},
       "[image returned: image/png, about 3 KB, not shown here]"},
      {"audio of 1000 bytes",
       {{"content", {{{"type", "audio"}, {"data", std::string(1000, 'A')}}}}},
       "[audio returned: , about 0 KB, not shown here]"},
      {"an embedded text file",
       {{"content", {{{"type", "resource"}, {"resource", {{"uri", "file:///a.txt"}, {"text", "body"}}}}}}},
       "[file file:///a.txt]\nbody"},
      {"an embedded binary without type",
       {{"content", {{{"type", "resource"}, {"resource", {{"uri", "file:///a.bin"}}}}}}},
       "[file file:///a.bin (binary), not shown here]"},
      {"an embedded blob with a type",
       {{"content", {{{"type", "resource"}, {"resource", {{"uri", "u"}, {"mimeType", "image/gif"}}}}}}},
       "[file u (image/gif), not shown here]"},
      {"a link named by its title",
       {{"content", {{{"type", "resource_link"}, {"title", "Doc"}, {"name", "d"}, {"uri", "https://x/d"}}}}},
       "[file: Doc https://x/d]"},
      {"a link with an empty title",
       {{"content",
         {{{"type", "resource_link"},
           {"title", ""},
           {"name", "d"},
           {"uri", "u"},
           {"mimeType", "text/plain"}}}}},
       "[file: d u (text/plain)]"},
      {"a link without a label", {{"content", {{{"type", "resource_link"}, {"uri", "u"}}}}}, "[file: u]"},
      {"an unknown kind", {{"content", {{{"type", "video"}}}}}, "[video content omitted]"},
      {"no kind",
       {{"content", {{{"text", "x"}}, 7}}},
       "[unknown content omitted]\n[unknown content omitted]"},
      {"parts past 4 MiB",
       {{"content", {text_item("a"), text_item(big), text_item("dropped")}}},
       "a\n" + big},
  };
  for (const auto& c : cases) EXPECT_EQ(transport::result_text(c.result), c.text) << c.what;
}

// The notes live in state shared by the whole process, not in a session object, so the rows build
// on what earlier calls left under the same URL. The first two rows must stay first: they expect
// the seeded "first", which any later row replaces.
TEST(ConnectorNotes, KeepsPrintableInstructionsPerEndpoint) {
  const std::string url = "https://notes.example.com/mcp";
  transport::remember_notes_text(url, "first");
  const struct {
    std::string given;
    std::string kept;
  } cases[] = {
      // Nothing printable: the older entry stays.
      {"\t\r\x01 \x7f \n", "first"},
      {"", "first"},
      {"a\tb\rc\nd\u0085e\u00a0f", "abc\nde\u00a0f"},
      {std::string(9000, 'n'), std::string(8000, 'n')},
      {std::string(7999, 'n') + "\t\u00e9\u00e9", std::string(7999, 'n') + "\u00e9"},
  };
  for (const auto& c : cases) {
    transport::remember_notes_text(url, c.given);
    // The failure message shows at most 20 bytes of the input, as some rows are thousands long.
    EXPECT_EQ(transport::server_notes(url), c.kept) << c.given.substr(0, 20);
  }
  EXPECT_EQ(transport::server_notes("https://other.example.com/mcp"), std::nullopt);
}

// Returns the raw text without parsing it, so the comparisons also cover key order and escaping. A
// file that cannot be opened gives an empty string.
std::string read(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ConnectorNotes, FileKeepsOneEntryPerConnector) {
  tarn_test::TempDir dir("tarn-plugin-notes");
  const auto file = dir.path() / "plugin-notes.json";
  namespace c = tarn_engine::connectors;
  // Invalid content counts as empty: the next write holds only its own entry.
  tarn_test::write_file(file, "{not json");
  EXPECT_EQ(c::plugin_notes(dir.path(), "zeta", std::nullopt), std::nullopt);
  // keep_plugin_notes is handed a URL and no text, so the notes have to be remembered under that
  // URL before they can be written.
  transport::remember_notes_text("https://z.example.com/mcp", "Z notes");
  transport::remember_notes_text("https://a.example.com/mcp", "A \"notes\"");
  c::keep_plugin_notes(dir.path(), "zeta", "https://z.example.com/mcp");
  EXPECT_EQ(read(file), R"({"zeta":"Z notes"})");
  c::keep_plugin_notes(dir.path(), "alpha", "https://a.example.com/mcp");
  // The second write keeps the entry already in the file. "alpha" comes first because keys are
  // sorted, not because of the order of writing.
  EXPECT_EQ(read(file), R"({"alpha":"A \"notes\"","zeta":"Z notes"})");
  // Without notes for the URL nothing is written.
  c::keep_plugin_notes(dir.path(), "beta", "https://unknown.example.com/mcp");
  EXPECT_EQ(read(file), R"({"alpha":"A \"notes\"","zeta":"Z notes"})");
  // The session's notes win over the file's; the file answers without them.
  transport::remember_notes_text("https://z.example.com/mcp", "Z newer");
  // "Z newer" was remembered but not kept, so the file still says "Z notes". That difference shows
  // which of the two sources answered here and in the next two checks.
  EXPECT_EQ(c::plugin_notes(dir.path(), "zeta", "https://z.example.com/mcp"), "Z newer");
  EXPECT_EQ(c::plugin_notes(dir.path(), "zeta", std::nullopt), "Z notes");
  EXPECT_EQ(c::plugin_notes(dir.path(), "zeta", "https://unknown.example.com/mcp"), "Z notes");
  EXPECT_EQ(c::plugin_notes(dir.path(), "nobody", std::nullopt), std::nullopt);
  // No temporary file is left beside it.
  int files = 0;
  // Adds 1 for each regular file directly in the directory, so the notes file alone gives 1.
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
}

}  // namespace
}  // namespace session_test
