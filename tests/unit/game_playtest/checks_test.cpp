// The pure playtest checks: scripts, build digests and build file types.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "domain/json/value.hpp"
#include "tarn-engine/src/game_playtest/game_playtest.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/temp_dir.hpp"

namespace checks_test {
namespace {

using nlohmann::json;
namespace pt = tarn_engine::games::playtest;

// The nine messages below are compared whole with error().message, so they must match the wording
// of the checks to the byte, and a change of wording there has to be repeated here. Each rejected
// row of the case table names one of them, which shows the rule that refused the script and not
// just that it was refused.
const std::string READING = "Use typed playtest actions, never URLs, JavaScript or host paths.";
const std::string LIMITS = "Playtest exceeds its viewport, action or time limits.";
const std::string KEYS = "Unsupported playtest keyboard input.";
const std::string POINTER = "Unsupported playtest pointer input.";
const std::string TOUCH = "Unsupported isolated touch input.";
const std::string WAIT = "Wait exceeds five seconds.";
const std::string LABEL = "Invalid screenshot label.";
const std::string TEXT = "Invalid bounded browser text.";
// The range has an en dash, so a plain hyphen would not compare equal.
const std::string BOUNDS = "Playtest needs 1\u20138 screenshots and a bounded timeline.";

json shot(const std::string& label = "s") { return {{"type", "screenshot"}, {"label", label}}; }

// The numbers are json, not int, so that a row can pass 800.0, -800 or 4294967296 and the check
// sees that exact number. The defaults lie inside the limits, so a row that changes one argument
// tests that argument alone.
json script(json actions, json width = 800, json height = 600, json timeout = 10000) {
  return {{"build_id", "build_1"},
          {"viewport", {{"width", width}, {"height", height}}},
          {"timeout_ms", timeout},
          {"actions", std::move(actions)}};
}
// A script of `actions` and one screenshot at the end.
json with_shot(json actions) {
  // The added screenshot meets the rule of at least one, so a row is judged by the action it is
  // about. It goes last because the first broken action decides the message.
  actions.push_back(shot());
  return script(std::move(actions));
}
// Callers give the keys as a brace list, which json reads as an array even with one string in it.
// The default of 10 ms is a valid hold, so rows about the keys do not fail on the duration.
json key(json keys, json duration = 10) {
  return {{"type", "key"}, {"keys", keys}, {"duration_ms", duration}};
}
json wait(json ms) { return {{"type", "wait"}, {"duration_ms", ms}}; }
// The range of x and y depends on the script's viewport: in the default 800 by 600 the last valid
// point is (799, 599).
json pointer(json phase, json x, json y) {
  return {{"type", "pointer"}, {"phase", phase}, {"x", x}, {"y", y}};
}
json touch(json phase, json points) { return {{"type", "touch"}, {"phase", phase}, {"points", points}}; }
// The table accepts ids 1 to 5 and refuses 0, 6 and an id used twice in one touch action.
json point(int id, int x = 1, int y = 1) { return {{"id", id}, {"x", x}, {"y", y}}; }
json text(const std::string& t) { return {{"type", "text"}, {"text", t}}; }
json repeat(const json& action, int n) {
  json out = json::array();
  for (int i = 0; i < n; ++i) out.push_back(action);
  return out;
}
// Repeats a string and not a char, because the fill constructor of std::string cannot repeat a
// character that takes two bytes.
std::string repeat_text(const std::string& unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

// Viewport, timeout, action count, wait, label and text limits are tested at the last accepted
// value and at the next one outside, so an off-by-one in either direction fails a row.
TEST(PlaytestRequest, CaseTable) {
  json extra_top = with_shot(json::array());
  extra_top["url"] = "http://example.com";
  json extra_wait = wait(1);
  extra_wait["x"] = 1;
  // An observe with an unknown member passes where a wait with one is refused; the two rows hold
  // that difference in place.
  json extra_observe = {{"type", "observe"}, {"note", "ignored"}};
  // Nine waits of 5000 ms make 45000 ms. With the screenshot the script passes at a timeout of
  // 45500 and fails at 45499, so the timeout has to leave 500 ms beyond the waits.
  json nine_waits = repeat(wait(5000), 9);
  nine_waits.push_back(shot());
  // 8 screenshots and 152 observes make 160 actions, so one script stands at the screenshot limit
  // and the action limit together; too_many adds the 161st.
  json many = repeat(shot(), 8);
  for (int i = 0; i < 152; ++i) many.push_back({{"type", "observe"}});
  json too_many = many;
  too_many.push_back({{"type", "observe"}});
  // 2000 of these are 4000 bytes and still pass, so the text limit has to count characters, not
  // bytes.
  const std::string mb = "\u00e9";  // two bytes, one character
  struct Case {
    const char* name;
    json value;
    std::string error;  // empty: passes
  };
  // The values 800.0, -800 and 4294967296 give READING, not LIMITS: the form of a number is judged
  // apart from its range. The positional form holds the same members without names, in the order
  // build, viewport, timeout, actions. Texts with a NUL give std::string an explicit length,
  // because a plain literal would end at the NUL.
  const Case cases[] = {
      {"missing member", nullptr, READING},
      {"extra top-level key", extra_top, READING},
      {"positional form",
       json::array({"b", json::array({800, 600}), 10000, json::array({json::array({"screenshot", "s"})})}),
       ""},
      {"width 320", script({shot()}, 320), ""},
      {"width 1920", script({shot()}, 1920), ""},
      {"height 240", script({shot()}, 800, 240), ""},
      {"height 1200", script({shot()}, 800, 1200), ""},
      {"timeout 1000", script({shot()}, 800, 600, 1000), ""},
      {"timeout 60000", script({shot()}, 800, 600, 60000), ""},
      {"160 actions", script(many), ""},
      {"width 319", script({shot()}, 319), LIMITS},
      {"width 1921", script({shot()}, 1921), LIMITS},
      {"height 239", script({shot()}, 800, 239), LIMITS},
      {"height 1201", script({shot()}, 800, 1201), LIMITS},
      {"timeout 999", script({shot()}, 800, 600, 999), LIMITS},
      {"timeout 60001", script({shot()}, 800, 600, 60001), LIMITS},
      {"no actions", script(json::array()), LIMITS},
      {"161 actions", script(too_many), LIMITS},
      // Limits come before any action is looked at.
      {"limits before a bad action", script({pointer("zoom", 0, 0)}, 100), LIMITS},
      {"width 800.0 is a reading error", script({shot()}, 800.0), READING},
      {"negative integer", script({shot()}, -800), READING},
      {"integer above 32 bits", script({shot()}, 800, 600, 4294967296ull), READING},
      {"four keys", with_shot({key({"a", "1", "Enter", "ArrowUp"})}), ""},
      {"SelectAll alone", with_shot({key({"SelectAll"})}), ""},
      {"five keys", with_shot({key({"a", "b", "c", "d", "e"})}), KEYS},
      {"repeated key", with_shot({key({"a", "a"})}), KEYS},
      {"upper-case letter", with_shot({key({"A"})}), KEYS},
      {"unlisted name", with_shot({key({"F5"})}), KEYS},
      {"SelectAll with another", with_shot({key({"SelectAll", "a"})}), KEYS},
      {"no keys", with_shot({key(json::array())}), KEYS},
      {"key held 5001", with_shot({key({"a"}, 5001)}), KEYS},
      {"pointer x at width", with_shot({pointer("down", 800, 0)}), POINTER},
      {"pointer x one below", with_shot({pointer("click", 799, 599)}), ""},
      {"pointer y at height", with_shot({pointer("up", 0, 600)}), POINTER},
      {"touch click", with_shot({touch("click", {point(1)})}), TOUCH},
      {"touch up with a point", with_shot({touch("up", {point(1)})}), TOUCH},
      {"touch up without points", with_shot({touch("up", json::array())}), ""},
      {"touch ids 1 and 1", with_shot({touch("down", {point(1), point(1)})}), TOUCH},
      {"touch id 0", with_shot({touch("down", {point(0)})}), TOUCH},
      {"touch id 6", with_shot({touch("move", {point(6)})}), TOUCH},
      {"touch down without points", with_shot({touch("down", json::array())}), TOUCH},
      {"five fingers", with_shot({touch("down", {point(1), point(2), point(3), point(4), point(5)})}), ""},
      {"touch x at width", with_shot({touch("down", {point(1, 800, 0)})}), TOUCH},
      {"wait 5000", with_shot({wait(5000)}), ""},
      {"wait 5001", with_shot({wait(5001)}), WAIT},
      {"wait with an extra key", with_shot({extra_wait}), READING},
      {"observe with an extra key", with_shot({extra_observe}), ""},
      {"unknown type", with_shot({{{"type", "navigate"}, {"url", "http://x"}}}), READING},
      {"45000 ms in timeout 45500", script(nine_waits, 800, 600, 45500), ""},
      {"45000 ms in timeout 45499", script(nine_waits, 800, 600, 45499), BOUNDS},
      {"no screenshot", script({wait(1)}), BOUNDS},
      {"nine screenshots", script(repeat(shot(), 9)), BOUNDS},
      {"label of 48", script({shot(std::string(48, 'a'))}), ""},
      {"label of 49", script({shot(std::string(49, 'a'))}), LABEL},
      {"label with a space", script({shot("a b")}), LABEL},
      {"label non-ASCII", script({shot("caf\u00e9")}), LABEL},
      {"empty label", script({shot("")}), LABEL},
      {"2000 multi-byte characters", with_shot({text(repeat_text(mb, 2000))}), ""},
      {"2001 multi-byte characters", with_shot({text(repeat_text(mb, 2001))}), TEXT},
      {"empty text", with_shot({text("")}), TEXT},
      {"NUL in text", with_shot({text(std::string("a\0b", 3))}), TEXT},
      {"NUL in an assertion", with_shot({{{"type", "assert_text"}, {"text", std::string("\0", 1)}}}), TEXT},
      // The first broken action decides.
      {"bad pointer before bad label", script({pointer("down", 900, 0), shot("a b")}), POINTER},
      {"bad label before bad pointer", script({shot("a b"), pointer("down", 900, 0)}), LABEL},
      {"bad wait before bad key", with_shot({wait(6000), key({"A"})}), WAIT},
  };
  for (const auto& c : cases) {
    auto r = pt::validate_request(c.value);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message;
    } else {
      // An ASSERT, because the next two lines call error(), which holds nothing when the request
      // passed. It ends the test, so later rows do not run after it fails.
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message, c.error) << c.name;
      EXPECT_EQ(r.error().code, tarn_domain::protocol::ErrorCode::InvalidRequest) << c.name;
    }
  }
}

// Only the width departs from a valid script, so the refusal can be laid to it. A reader that
// turned 800.0 into the integer 800 would let this request pass, and the case table, which builds
// its json in memory, would not notice.
TEST(PlaytestRequest, AFractionReadFromTextIsAReadingError) {
  // The stored request is text: 800.0 must survive the JSON reader as a fraction.
  auto value = tarn_domain::json::read_value(
      R"({"build_id":"b","viewport":{"width":800.0,"height":600},"timeout_ms":10000,)"
      R"("actions":[{"type":"screenshot","label":"s"}]})");
  ASSERT_TRUE(value);
  auto r = pt::validate_request(*value);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, READING);
}

// The expected digest is worked out with the sha256sum tool, then manifest_sha must give it for
// the same files in three orders: the digest depends on the files, not on how they are listed.
TEST(PlaytestDigest, ManifestShaIsSha256sumOfTheSortedListing) {
  tarn_test::TempDir tmp("tarn-manifest");
  const std::vector<std::pair<std::string, std::string>> files = {
      {"b.js", "second();"}, {"a.js", "first();"}, {"index.html", "<p>hi</p>"}, {"img/\u00e9.png", "x"}};
  // sorted by UTF-8 bytes: a.js, b.js, img/é.png, index.html
  std::string listing;
  // Written out by hand so that the expected value does not lean on the sort under test. The img
  // path comes before index.html because the second bytes differ, m before n.
  std::vector<std::string> order = {"a.js", "b.js", "img/\u00e9.png", "index.html"};
  // One listing line is the path, a NUL, the hex digest of the content and a newline. The NUL is
  // appended as a char, since as a string literal it would add nothing.
  for (const auto& p : order)
    for (const auto& [path, bytes] : files)
      if (path == p) listing += path + '\0' + pt::sha(bytes) + '\n';
  { std::ofstream(tmp.path() / "listing", std::ios::binary) << listing; }
  // The ofstream above is a temporary that closes at the end of its statement, so the file is
  // complete when the tool reads it. The tool prints the digest before the file name, and 64 hex
  // characters are the whole SHA-256.
  const std::string want =
      tarn_test::shell_output("sha256sum " + (tmp.path() / "listing").string()).substr(0, 64);
  // Pins pt::sha by a known value. The listing is itself built with pt::sha, so an error in it
  // could enter both sides of the comparison below unseen.
  EXPECT_EQ(pt::sha("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::vector<std::vector<json>> orders = {{}, {}, {}};
  // Gives the input order (b, a, index, img), its reverse (img, index, a, b) and one filled from
  // the middle (a, img, index, b). None of them is the sorted order, so manifest_sha has to sort.
  for (std::size_t i = 0; i < files.size(); ++i) {
    const json e = {{"path", files[i].first}, {"sha256", pt::sha(files[i].second)}};
    orders[0].push_back(e);
    orders[1].insert(orders[1].begin(), e);
    orders[2].insert(orders[2].begin() + static_cast<long>(orders[2].size() / 2), e);
  }
  for (const auto& entries : orders) {
    auto got = pt::manifest_sha(entries);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, want);
  }
  auto empty = pt::manifest_sha({});
  EXPECT_EQ(*empty, pt::sha(""));
  struct Bad {
    std::vector<json> entries;
    std::string error;
  };
  // The duplicate carries a different digest, so it is the path alone that must be unique.
  const Bad bad[] = {
      {{{{"sha256", "x"}}}, "Invalid build path."},
      {{{{"path", 1}, {"sha256", "x"}}}, "Invalid build path."},
      {{{{"path", "a.js"}}}, "Build must be snapshotted with SHA-256 before playtesting."},
      {{{{"path", "a.js"}, {"sha256", "x"}}, {{"path", "a.js"}, {"sha256", "y"}}}, "Duplicate build path."},
  };
  for (const auto& b : bad) {
    auto got = pt::manifest_sha(b.entries);
    ASSERT_FALSE(got) << b.error;
    EXPECT_EQ(got.error().message, b.error);
  }
}

// An empty optional stands for a refused path as well as for an unknown extension. Rows such as
// a//b.js use a known extension, so that the path is the reason.
TEST(PlaytestDigest, BrowserAssetTable) {
  std::string longest(237, 'a');
  longest.append(".js");  // 240 bytes
  std::string too_long = "a" + longest;
  // A name without a dot counts as its own extension, so js passes. Extensions are matched by
  // case: sprite.png passes, sprite.PNG does not. A component that starts with a dot is refused at
  // any depth shown, at the front or below a folder.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"index.html", "text/html"},
      {"js", "text/javascript"},
      {"game.mjs", "text/javascript"},
      {"css/site.css", "text/css"},
      {"a/b/data.json", "application/json"},
      {"m.wasm", "application/wasm"},
      {"sprite.png", "image/png"},
      {"p.jpg", "image/jpeg"},
      {"p.jpeg", "image/jpeg"},
      {"icon.svg", "image/svg+xml"},
      {"favicon.ico", "image/x-icon"},
      {"m.glb", "model/gltf-binary"},
      {"data.pck", "application/octet-stream"},
      {"f.woff2", "font/woff2"},
      {"s.ogg", "audio/ogg"},
      {"v.mp4", "video/mp4"},
      {"archive.tar.gz", std::nullopt},
      {"sprite.PNG", std::nullopt},
      {"setup.exe", std::nullopt},
      {".git/config.json", std::nullopt},
      {"a/.hidden.js", std::nullopt},
      {"../up.js", std::nullopt},
      {"a//b.js", std::nullopt},
      {"a/", std::nullopt},
      {"my game.js", std::nullopt},
      {"/abs.js", std::nullopt},
      {"a+b.js", std::nullopt},
      {longest, "text/javascript"},
      {too_long, std::nullopt},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(pt::browser_asset(path), type) << path;
}

}  // namespace
}  // namespace checks_test
