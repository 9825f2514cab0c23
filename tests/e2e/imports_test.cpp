// The import from other coding agents through the real binary, on a fixture
// home given with --import-home: what the scan finds and says of each item,
// what "import.apply" does with the chosen ones (in order, each on its own),
// and that nothing planted beside the skills is copied.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "tests/support/frame_client.hpp"
#include "tests/support/temp_dir.hpp"

namespace imports_test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Runs the real core binary on homes planted in a temporary folder and checks its answers to
// framed JSON calls, then the files it leaves in its data folder. The fixture's tests share one
// planted home: SetUp writes it, starts the core on it, and then has the core save one skill of
// its own. Scans are compared item by item; applies are compared by their results and by what lies
// on disk afterwards. The tests outside the fixture each build a home and a client themselves,
// because they vary how the home is given or what it holds.
constexpr std::string_view SECRET = "PLANTED-SECRET-7f3a";
// Expected in two places, as the scan's note and as the apply's message for the same item, so a
// refusal must read alike in both.
constexpr std::string_view QUERY_REFUSED =
    "Not added: the MCP URL must be a public https address without credentials, fragment or query "
    "parameters.";
constexpr std::string_view RE_ENTER =
    "Added to MCP servers to run on this computer. Its tokens are not copied: re-enter them there.";

// Creates missing parent folders and replaces an existing file whole. The stream is a temporary,
// so the file is flushed and closed when the statement ends, before a later call lets the core
// read it.
void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
// Gives an empty string for a file that cannot be opened, so comparing the result with non-empty
// text also shows that the file exists.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}
// Both values go into the frontmatter unquoted. A description with a line break therefore spans
// two lines, and its second line must be indented to stay part of the value.
std::string skill_md(std::string_view name, std::string_view description) {
  return fmt::format("---\nname: {}\ndescription: {}\n---\n\nSteps\n", name, description);
}

// GoogleTest builds a new object for each test, so each one starts with its own home, data folder
// and core, and no import carries over.
class ImportsE2E : public ::testing::Test {
 protected:
  ImportsE2E() : tmp_("tarn-e2e-imports") {}
  void SetUp() override {
    const fs::path h = home();
    write(h / ".ssh" / "id_rsa", SECRET);
    // The blank lines around the text are deliberate: the scan must count 3 lines and the preview
    // must begin at "Use tabs.", so both work on the trimmed text.
    write(h / ".claude" / "CLAUDE.md", "\nUse tabs.\nPrefer small commits.\nWrite tests first.\n\n");
    const fs::path skills = h / ".claude" / "skills";
    // The double space, and the line break with its indent, must each become one space in the
    // item's detail: "Does good things".
    write(skills / "good" / "SKILL.md", skill_md("good", "Does  good\n  things"));
    write(skills / "good" / "notes.md", "notes");
    // The secret sits beside an importable skill in three ways: as a dot file, behind a link to a
    // file and behind a link to a folder. The plain notes.md is the counterpart that must be
    // copied.
    write(skills / "good" / ".env", SECRET);
    fs::create_symlink(h / ".ssh" / "id_rsa", skills / "good" / "key.pem");
    fs::create_directory_symlink(h / ".ssh", skills / "good" / "ssh");
    // Its SKILL.md is well formed, so only the folder's leading dot can explain why the scan does
    // not list it.
    write(skills / ".hidden" / "SKILL.md", skill_md("hidden", "d"));
    write(skills / "nofront" / "SKILL.md", "just text");
    // Folder and frontmatter differ in case here: the item's id takes the folder's "caps", while
    // its name shows "Caps".
    write(skills / "caps" / "SKILL.md", skill_md("Caps", "d"));
    write(skills / "nodesc" / "SKILL.md", "---\nname: nodesc\n---\nBody");
    write(skills / "mine" / "SKILL.md", skill_md("mine", "d"));
    write(skills / "nameless" / "SKILL.md", "---\ndescription: No name\n---\nBody");
    // Neither this folder without a SKILL.md nor the link to a valid skill folder below gives an
    // item, not even one that is refused.
    write(skills / "noskill" / "README.md", "x");
    fs::create_directory_symlink(skills / "good", skills / "linkdir");
    // The first address has a query and a fragment, and the scan must show it with both cut off.
    // The last entry holds its command and argument in one string, of which the scan shows only
    // the program's base name, "node".
    write(h / ".claude.json",
          json({{"mcpServers",
                 {{"remote", {{"url", "https://x.example/mcp?token=abc#frag"}}},
                  {"clean", {{"url", "https://docs.example.com/mcp"}}},
                  {"old", {{"type", "sse"}, {"url", "https://x.example/sse"}}},
                  {"bare", "string"},
                  {"local",
                   {{"command", "/usr/bin/node srv.js"}, {"env", {{"K", SECRET}}}, {"disabled", true}}}}}})
              .dump());
    // With both files present only the override gives an item; the plain one must not be read in
    // its place or added to it.
    write(h / ".codex" / "AGENTS.override.md", "Codex override.");
    write(h / ".codex" / "AGENTS.md", "Not this one.");
    // Same name as the other agent's skill. A scan offers both, since neither is imported yet; the
    // clash appears only once the first has been applied.
    write(h / ".codex" / "skills" / "good" / "SKILL.md", skill_md("good", "Codex's good"));
    write(h / ".codex" / "config.toml",
          fmt::format(
              "[mcp_servers.docs]\ncommand = \"npx\"\nargs = [\"-y\", \"docs\"]\n[mcp_servers.docs.env]\n"
              "TOKEN = \"{}\"\n",
              SECRET));
    start();
    // Goes through the core, so it has to follow start(). It makes the planted skill "mine" clash
    // with one that the core already has.
    ok("skill.user_save", {{"name", "mine"}, {"description", "Mine"}, {"body", "b"}});
  }
  fs::path home() { return tmp_ / "home"; }
  // A sibling of the home, not a folder inside it, so that a walk over the data folder never meets
  // the planted originals.
  fs::path data() { return tmp_ / "data"; }
  void start() {
    core_ = std::make_unique<tarn_test::FrameClient>(
        tarn_test::core_binary(),
        tarn_test::FrameClient::Options{.args = {"--data-dir", data().string(), "--scripted-provider",
                                                 "http://127.0.0.1:9", "--import-home", home().string()}});
    core_->handshake();
  }
  // Returns the whole answer, so a test can look at a refusal's error. The counter gives each
  // request its own id: "r1", "r2" and so on.
  json call(std::string_view method, json body) {
    return core_->call("r" + std::to_string(++n_), method, body);
  }
  // Does not stop the test on a failure: it records it and returns the body, which is null if the
  // answer has none.
  json ok(std::string_view method, json body) {
    json r = call(method, body);
    EXPECT_EQ(r["ok"], true) << method << " " << r;
    return r["body"];
  }
  // Loses the scan's order, and of two items with the same id keeps the later. Checks of order or
  // of duplicates must use the array itself.
  std::map<std::string, json> by_id(const json& scan) {
    std::map<std::string, json> out;
    for (const auto& item : scan["items"]) out[item["id"]] = item;
    return out;
  }

  // Declared before core_, so it is destroyed after it: the client goes before the folder its core
  // works in.
  tarn_test::TempDir tmp_;
  std::unique_ptr<tarn_test::FrameClient> core_;
  int n_ = 0;
};

TEST_F(ImportsE2E, TheScanDescribesEveryItem) {
  const json scan = ok("import.scan", nullptr);
  EXPECT_EQ(scan["sources"], json::array({"claude_code", "codex"}));
  std::vector<std::string> ids;
  for (const auto& item : scan["items"]) ids.push_back(item["id"]);
  // Fixes the order: one agent after the other, each with instructions, then skills, then servers.
  // It also pins the exact set, which the loop over the table below cannot do, since that loop
  // visits only items the scan returned.
  EXPECT_EQ(ids, (std::vector<std::string>{
                     "claude_code:instructions", "claude_code:skill:caps", "claude_code:skill:good",
                     "claude_code:skill:mine", "claude_code:skill:nameless", "claude_code:skill:nodesc",
                     "claude_code:skill:nofront", "claude_code:mcp:bare", "claude_code:mcp:clean",
                     "claude_code:mcp:local", "claude_code:mcp:old", "claude_code:mcp:remote",
                     "codex:instructions", "codex:skill:good", "codex:mcp:docs"}));
  struct Expect {
    std::string name, detail;
    bool importable;
    json note;
    std::string path;
  };
  const std::map<std::string, Expect> table = {
      {"claude_code:instructions",
       {"CLAUDE.md", "3 lines", true, "Added to the end of your global instructions.",
        "~/.claude/CLAUDE.md"}},
      {"claude_code:skill:caps",
       {"Caps", "d", false, "Its name is not lowercase words with hyphens.", "~/.claude/skills/caps"}},
      {"claude_code:skill:good",
       {"good", "Does good things", true, "Copied into your skills, with the files in its folder.",
        "~/.claude/skills/good"}},
      {"claude_code:skill:mine",
       {"mine", "d", false, "Vireo already has a skill named mine.", "~/.claude/skills/mine"}},
      {"claude_code:skill:nameless",
       {"nameless", "No name", true, "Copied into your skills, with the files in its folder.",
        "~/.claude/skills/nameless"}},
      {"claude_code:skill:nodesc",
       {"nodesc", "", false, "Its SKILL.md has no description.", "~/.claude/skills/nodesc"}},
      {"claude_code:skill:nofront",
       {"nofront", "", false, "Not readable: SKILL.md must start with a --- frontmatter block.",
        "~/.claude/skills/nofront"}},
      {"claude_code:mcp:bare", {"bare", "", false, "Has no address or command.", "~/.claude.json"}},
      {"claude_code:mcp:local",
       {"local", "Command: node (turned off there)", true, RE_ENTER, "~/.claude.json"}},
      {"claude_code:mcp:old",
       {"old", "https://x.example/sse", false,
        "Uses the older SSE transport; Vireo connects over Streamable HTTP.", "~/.claude.json"}},
      {"claude_code:mcp:remote", {"remote", "https://x.example/mcp", false, QUERY_REFUSED, "~/.claude.json"}},
      {"claude_code:mcp:clean",
       {"clean", "https://docs.example.com/mcp", true, "Added to Plugins; connect it there.",
        "~/.claude.json"}},
      {"codex:instructions",
       {"AGENTS.override.md", "1 lines", true, "Added to the end of your global instructions.",
        "~/.codex/AGENTS.override.md"}},
      {"codex:skill:good",
       {"good", "Codex's good", true, "Copied into your skills, with the files in its folder.",
        "~/.codex/skills/good"}},
      {"codex:mcp:docs", {"docs", "Command: npx", true, RE_ENTER, "~/.codex/config.toml"}},
  };
  for (const auto& [id, item] : by_id(scan)) {
    // Stops here because at() would throw for an id that has no row.
    ASSERT_TRUE(table.contains(id)) << id;
    const Expect& e = table.at(id);
    EXPECT_EQ(item["name"], e.name) << id;
    EXPECT_EQ(item["detail"], e.detail) << id;
    EXPECT_EQ(item["importable"], e.importable) << id;
    EXPECT_EQ(item["note"], e.note) << id;
    EXPECT_EQ(item["path"], e.path) << id;
  }
  const auto items = by_id(scan);
  EXPECT_EQ(items.at("claude_code:instructions")["preview"],
            "Use tabs.\nPrefer small commits.\nWrite tests first.");
  EXPECT_EQ(items.at("claude_code:instructions")["kind"], "instructions");
  EXPECT_EQ(items.at("claude_code:mcp:old")["kind"], "mcp_server");
  // The preview is the file byte for byte, with the double space and line break that the detail
  // folds away.
  EXPECT_EQ(items.at("claude_code:skill:good")["preview"], read(home() / ".claude/skills/good/SKILL.md"));
  // The scan only reads.
  EXPECT_FALSE(fs::exists(data() / "AGENTS.md"));
  // Searches the whole item as text, so fields that the table does not compare are covered too.
  for (const auto& item : scan["items"]) EXPECT_EQ(item.dump().find(SECRET), std::string::npos) << item;
}

TEST_F(ImportsE2E, ApplyImportsInOrderAndEachOnItsOwn) {
  // No ids and 201 ids are refused with the same message. The 201 are copies of an importable id,
  // so their number alone is the reason.
  for (const json& ids : {json::array(), json(std::vector<std::string>(201, "claude_code:instructions"))}) {
    const json r = call("import.apply", {{"ids", ids}});
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["error"]["message"], "choose what to import");
  }
  EXPECT_EQ(call("import.apply", {{"ids", {"a", 1}}})["error"]["code"], "INVALID_REQUEST");
  EXPECT_FALSE(fs::exists(data() / "AGENTS.md"));

  // The instructions are named twice, and items that must fail stand between ones that must
  // succeed, so a failure that ended the run would show in the later results.
  const json applied = ok(
      "import.apply",
      {{"ids",
        {"claude_code:instructions", "claude_code:skill:good", "nope", "claude_code:skill:caps",
         "claude_code:instructions", "codex:instructions", "codex:skill:good", "claude_code:skill:nameless",
         "claude_code:mcp:remote", "claude_code:mcp:clean", "claude_code:mcp:local"}}});
  // One result for each id asked for, in that order, repeats included. The second "good" was
  // importable in a scan but fails here, because the first took the name earlier in the same call;
  // its message is therefore not a scan note.
  const json expected = json::array({
      {{"id", "claude_code:instructions"}, {"ok", true}, {"message", "Added to your global instructions."}},
      {{"id", "claude_code:skill:good"}, {"ok", true}, {"message", "Added to your skills as good."}},
      {{"id", "nope"}, {"ok", false}, {"message", "No longer found."}},
      {{"id", "claude_code:skill:caps"},
       {"ok", false},
       {"message", "Its name is not lowercase words with hyphens."}},
      {{"id", "claude_code:instructions"}, {"ok", true}, {"message", "Added to your global instructions."}},
      {{"id", "codex:instructions"}, {"ok", true}, {"message", "Added to your global instructions."}},
      {{"id", "codex:skill:good"}, {"ok", false}, {"message", "a skill named good already exists"}},
      {{"id", "claude_code:skill:nameless"}, {"ok", true}, {"message", "Added to your skills as nameless."}},
      {{"id", "claude_code:mcp:remote"}, {"ok", false}, {"message", QUERY_REFUSED}},
      {{"id", "claude_code:mcp:clean"}, {"ok", true}, {"message", "Added to Plugins."}},
      {{"id", "claude_code:mcp:local"}, {"ok", true}, {"message", "Added to MCP servers as local."}},
  });
  EXPECT_EQ(applied["results"], expected);
  // The server's variables come from the shell, never the other agent's values.
  const json hosts = ok("mcp_hosts.list", nullptr)["servers"];
  // Must hold before hosts[0] is read. Just one server is expected, as the other importable
  // command was not among the chosen ids.
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts[0]["command"], "/usr/bin/node srv.js");
  EXPECT_EQ(hosts[0]["env"], json::array());
  // The variable survives by name only: K is to be passed through, while env above stays empty.
  EXPECT_EQ(hosts[0]["env_passthrough"], json({"K"}));
  EXPECT_EQ(hosts[0].dump().find(SECRET), std::string::npos);
  // The remote server became a custom plugin, which a second scan knows.
  const json listed = ok("connectors.list", nullptr);
  // Stays null if no connector has the key, and the two checks below then fail as ordinary
  // mismatches.
  json plugin;
  for (const auto& c : listed["connectors"])
    if (c["key"] == "clean") plugin = c;
  EXPECT_EQ(plugin["url"], "https://docs.example.com/mcp");
  EXPECT_EQ(plugin["custom"], true);
  EXPECT_EQ(by_id(ok("import.scan", nullptr)).at("claude_code:mcp:clean")["note"],
            "Already in your plugins.");

  const std::string claude =
      "<!-- Imported from Claude Code (~/.claude/CLAUDE.md) -->\n"
      "Use tabs.\nPrefer small commits.\nWrite tests first.\n";
  // Blocks are separated by one blank line. The instructions chosen twice appear twice: repeats
  // within one call are not merged, whereas a later call refuses them, as the end of this test
  // shows.
  EXPECT_EQ(read(data() / "AGENTS.md"),
            claude + "\n" + claude +
                "\n<!-- Imported from Codex (~/.codex/AGENTS.override.md) -->\nCodex override.\n");

  const fs::path good = data() / "skills" / "good";
  EXPECT_EQ(read(good / "SKILL.md"), read(home() / ".claude/skills/good/SKILL.md"));
  EXPECT_EQ(read(good / "notes.md"), "notes");
  // Unlike "good", whose SKILL.md is copied unchanged, this one is rewritten: the folder's name is
  // filled in, and the body gets a blank line before it and a newline at its end.
  EXPECT_EQ(read(data() / "skills" / "nameless" / "SKILL.md"),
            "---\nname: nameless\ndescription: No name\n---\n\nBody\n");
  // Nothing planted beside the skills came along.
  for (const auto& e : fs::recursive_directory_iterator(data())) {
    // is_regular_file follows links, so a copied link to the key would be read as well. The
    // iterator does not enter linked folders, which is why "ssh" has its own check below.
    if (!e.is_regular_file()) continue;
    EXPECT_EQ(read(e.path()).find(SECRET), std::string::npos) << e.path();
  }
  EXPECT_FALSE(fs::exists(good / ".env"));
  EXPECT_FALSE(fs::exists(good / "key.pem"));
  EXPECT_FALSE(fs::exists(good / "ssh"));

  // A fresh scan sees what is now imported.
  const auto rescan = by_id(ok("import.scan", nullptr));
  EXPECT_EQ(rescan.at("claude_code:instructions")["note"], "Already in your global instructions.");
  EXPECT_EQ(rescan.at("claude_code:instructions")["importable"], false);
  EXPECT_EQ(rescan.at("claude_code:skill:good")["note"], "Vireo already has a skill named good.");
  // An apply now fails with the very sentence that the scan gives as its note.
  EXPECT_EQ(ok("import.apply", {{"ids", {"claude_code:instructions"}}})["results"][0],
            json({{"id", "claude_code:instructions"},
                  {"ok", false},
                  {"message", "Already in your global instructions."}}));
}

// Global instructions that are there but do not read are never replaced by
// an import: the item fails in a sentence and every original byte stays.
TEST_F(ImportsE2E, GlobalInstructionsThatDoNotReadStayAsTheyAre) {
  const fs::path agents = data() / "AGENTS.md";
  // The byte 0xE9 opens a three-byte sequence in UTF-8, and the space after it cannot continue
  // one, so decoding must fail there.
  const std::string mine = "Keep answers short.\nCaf\xe9 au lait.\n";  // Latin-1, not UTF-8
  struct Case {
    std::string name;
    std::function<void()> plant;
    std::function<void()> check;
  };
  const std::vector<Case> cases = {
      {"a byte that is not UTF-8", [&] { write(agents, mine); }, [&] { EXPECT_EQ(read(agents), mine); }},
      {"a folder at the path", [&] { write(agents / "notes.md", "folder notes"); },
       [&] { EXPECT_EQ(read(agents / "notes.md"), "folder notes"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the last case planted, be it a file or a folder, and does nothing in the first
    // round, when the path does not exist.
    fs::remove_all(agents);
    c.plant();
    // The call itself succeeds; the failure belongs to the single item, so ok() is the right
    // helper here.
    const json result = ok("import.apply", {{"ids", {"claude_code:instructions"}}})["results"][0];
    EXPECT_EQ(result["ok"], false) << result;
    const std::string message = result["message"];
    EXPECT_TRUE(message.starts_with("Your global instructions could not be read")) << message;
    EXPECT_NE(message.find(agents.string()), std::string::npos) << message;
    EXPECT_TRUE(message.ends_with(".")) << message;
    c.check();
    // Looks for leftovers next to the target, such as a half-written "AGENTS.md.x". The dot at the
    // end of the prefix keeps AGENTS.md itself out of the check.
    for (const auto& e : fs::directory_iterator(data()))
      EXPECT_FALSE(e.path().filename().string().starts_with("AGENTS.md.")) << e.path();
  }
  // Once the file reads again the import appends to it.
  fs::remove_all(agents);
  write(agents, "Keep answers short.\n");
  EXPECT_EQ(ok("import.apply", {{"ids", {"claude_code:instructions"}}})["results"][0]["ok"], true);
  // The old text keeps its own newline, and one blank line separates it from the imported block.
  EXPECT_TRUE(read(agents).starts_with("Keep answers short.\n\n<!-- Imported from Claude Code"))
      << read(agents);
}

TEST(ImportsHome, AHomeThatIsNotKnownFailsTheScan) {
  tarn_test::TempDir tmp("tarn-e2e-imports-home");
  // Neither run passes --import-home, so the home must come from the environment. The empty string
  // stands for HOME being unset, not for an empty value.
  for (const char* home : {"", "relative/home"}) {
    tarn_test::FrameClient::Options options{.args = {"--data-dir", (tmp / "data").string()}};
    if (*home)
      options.env = {{"HOME", home}};
    else
      options.unset_env = {"HOME"};
    tarn_test::FrameClient core(tarn_test::core_binary(), options);
    core.handshake();
    for (const auto& [method, body] : {std::pair<std::string, json>{"import.scan", nullptr},
                                       std::pair<std::string, json>{"import.apply", {{"ids", {"x"}}}}}) {
      const json r = core.call("r", method, body);
      EXPECT_EQ(r["ok"], false);
      EXPECT_EQ(r["error"]["code"], "INVALID_REQUEST");
      EXPECT_EQ(r["error"]["message"], "the home folder is not known");
    }
    // Closing standard input ends the core. Waiting for its exit also matters for the next round,
    // which starts another core on the same data folder.
    core.close_stdin();
    EXPECT_EQ(core.wait_exit(), 0);
  }
}

TEST(ImportsHome, AnEmptyHomeFindsNothing) {
  tarn_test::TempDir tmp("tarn-e2e-imports-empty");
  fs::create_directories(tmp / "home");
  // An empty settings object is enough for the agent to be listed as a source, though it gives no
  // item.
  write(tmp / "home2" / ".claude.json", "{}");
  for (const auto& [home, sources] : {std::pair<std::string, json>{"home", json::array()},
                                      std::pair<std::string, json>{"home2", json::array({"claude_code"})}}) {
    tarn_test::FrameClient core(tarn_test::core_binary(),
                                tarn_test::FrameClient::Options{
                                    .args = {"--data-dir", (tmp / "data").string(), "--scripted-provider",
                                             "http://127.0.0.1:9", "--import-home", (tmp / home).string()}});
    core.handshake();
    const json r = core.call("r", "import.scan", nullptr);
    EXPECT_EQ(r["body"], json({{"items", json::array()}, {"sources", sources}})) << r;
    core.close_stdin();
    EXPECT_EQ(core.wait_exit(), 0);
  }
}

// Files past their limits or behind links give no item, and only the first
// 100 skill folders in name order are examined.
TEST(ImportsHome, LimitsAndLinksGiveNoItem) {
  tarn_test::TempDir tmp("tarn-e2e-imports-limits");
  const fs::path h = tmp / "home";
  // One byte more than 64 KiB (65536 + 1).
  write(h / ".claude" / "CLAUDE.md", std::string(65537, 'x'));
  for (int i = 0; i < 101; ++i) {
    // Three digits make name order the same as number order: s000 to s100, 101 folders.
    const std::string name = fmt::format("s{:03}", i);
    write(h / ".claude" / "skills" / name / "SKILL.md", skill_md(name, "d"));
  }
  // Replaces the file written by the loop. The folder still uses one of the 100 places although it
  // gives no item, so 99 remain, not 100.
  write(h / ".claude" / "skills" / "s000" / "SKILL.md", skill_md("s000", std::string(70000, 'd')));
  write(tmp / "elsewhere.md", "Linked text.");
  write(h / ".codex" / "AGENTS.md", "Plain text.");
  // A linked override gives no item and does not fall back to the plain AGENTS.md beside it: the
  // last id expected is a skill of the other agent. Both agents still count as sources.
  fs::create_symlink(tmp / "elsewhere.md", h / ".codex" / "AGENTS.override.md");
  tarn_test::FrameClient core(
      tarn_test::core_binary(),
      tarn_test::FrameClient::Options{.args = {"--data-dir", (tmp / "data").string(), "--scripted-provider",
                                               "http://127.0.0.1:9", "--import-home", h.string()}});
  core.handshake();
  const json r = core.call("r", "import.scan", nullptr);
  std::vector<std::string> ids;
  for (const auto& item : r["body"]["items"]) ids.push_back(item["id"]);
  ASSERT_EQ(ids.size(), 99u) << r;  // s001 to s099: no instructions, s000 too large, s100 not examined
  EXPECT_EQ(ids.front(), "claude_code:skill:s001");
  EXPECT_EQ(ids.back(), "claude_code:skill:s099");
  EXPECT_EQ(r["body"]["sources"], json::array({"claude_code", "codex"}));
  core.close_stdin();
  EXPECT_EQ(core.wait_exit(), 0);
}

}  // namespace
}  // namespace imports_test
