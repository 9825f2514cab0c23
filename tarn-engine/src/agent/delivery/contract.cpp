/*
 * Decides what proof a task's delivery needs, words that as prompt guidance, and stores the
 * decision as JSON. The flags come first from the workbench and the words of the objective, after
 * links are cut out and the text is lowercased. The needs_ methods then take a file tree and
 * answer yes when a flag is already set or the files call for the proof; they change nothing, so a
 * caller that wants the answer kept must store it in the contract. to_json and from_json carry the
 * contract to and from text, and from_json also takes shorter forms that lack the last flags.
 */
#include "tarn-engine/src/agent/delivery/contract.hpp"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "tarn-engine/src/text/pattern.hpp"

namespace tarn_engine::agent::delivery {

using nlohmann::json;

namespace {

// Entries in these lists must be lowercase single words, because they are looked up in the
// lowercased word set; an entry with a space or hyphen would never match.
constexpr std::array<std::string_view, 6> GAME_WORDS = {"game",  "games",  "oyun",
                                                        "oyunu", "racing", "playable"};
constexpr std::array<std::string_view, 8> BROWSER_WORDS = {"web",    "vite",    "html",    "react",
                                                           "webapp", "browser", "website", "tarayıcı"};
constexpr std::array<std::string_view, 6> PERSISTENCE_WORDS = {"saved",       "persisted",    "persistent",
                                                               "persistence", "localstorage", "kalıcı"};
// Having this exact sentence in the objective makes a task research even without the research
// workbench. The match is case-sensitive.
constexpr std::string_view HANDOFF = "Expected handoff: report.md, methods.md, sources.json, evidence.json";
constexpr std::array<std::string_view, 6> NOT_PAGE_FOLDERS = {"doc",   "docs",     "test",
                                                              "tests", "template", "templates"};

constexpr std::string_view RESEARCH_GUIDANCE =
    "\nResearch delivery contract: deliver an evidence-backed report, not an application scaffold. Write "
    "report.md as "
    "soon as the first supported findings exist and refine it as research progresses. Maintain sources.json, "
    "evidence.json and methods.md alongside it. Verify calculations with available tools; do not create "
    "package.json, install packages or build a UI unless the user actually requests software. Never present "
    "a "
    "progress update as the completed report. Finish only after source receipts, claims, arithmetic and "
    "required "
    "report files pass verification. No cumulative model-token, turn-count or task-time stop is imposed on "
    "research; "
    "cancellation, permissions and provider limits still apply.\n";
// The two placeholders take gameplay and then persistence. The text goes through fmt::runtime, so
// the compiler does not check it: a further placeholder or a single literal brace would throw when
// the guidance is built.
constexpr std::string_view BROWSER_GUIDANCE =
    "\nCore-owned delivery contract: build and real tests must pass. If this task produces a browser UI, use "
    "web_snapshot_browser_build on its clean bundled output and web_playtest before finish, regardless of "
    "launch "
    "page. Run real input, observe, assertions and screenshots before/after; check desktop and narrow "
    "layouts. For "
    "saved data, change it through the UI, reload, then assert it remains. Gameplay required: {}. "
    "Persistence "
    "requested: {}. Browser evidence is bound to current source/build digests; recheck after edits. Browser "
    "actions "
    "running or a static screenshot alone do not prove correctness. Environment failures are UNVERIFIED, "
    "never "
    "success. Browser tools use the app's installed isolated Electron engine: no Chromium download, host "
    "paths, "
    "internet or user session. Requested multitouch must be checked with two simultaneous touch points on a "
    "narrow "
    "mobile viewport and a visible result, then release. No task time/cost cap is added.\n";
constexpr std::string_view PLAIN_GUIDANCE =
    "\nCore-owned delivery contract: build and real tests must pass. Environment failures are UNVERIFIED, "
    "never "
    "success.\n";

// Matches web addresses and the target half of a Markdown link, so that words in them do not set
// flags. The label stays: "[notes](web/game.md)" leaves "[notes " and "game" is not seen. Compiled
// once, on first use.
const text::Pattern& link_pattern() {
  static const text::Pattern pattern = *text::Pattern::compile("https?://\\S+|\\]\\([^)\\s]*\\)");
  return pattern;
}

// The root locale keeps the result independent of the machine's settings. Under Turkish rules
// "VITE" would become "vıte" and miss the word list.
icu::UnicodeString lower(std::string_view text) {
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  return u;
}

std::string utf8(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool word_char(UChar32 c) {
  return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) ||
         u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

// Splits at every character that is neither alphabetic nor numeric and keeps each word once:
// "web-game, 2d!" gives 2d, game and web. The transparent comparator lets string_view lookups work
// without building strings.
std::set<std::string, std::less<>> words_of(const icu::UnicodeString& text) {
  std::set<std::string, std::less<>> words;
  icu::UnicodeString word;
  for (int32_t i = 0; i < text.length();) {
    const UChar32 c = text.char32At(i);
    // Steps over a whole code point; a plain ++i would stop inside a surrogate pair.
    i = text.moveIndex32(i, 1);
    if (word_char(c)) {
      word.append(c);
    } else if (!word.isEmpty()) {
      words.insert(utf8(word));
      word.remove();
    }
  }
  // A word that runs to the end of the text has no separator after it to store it.
  if (!word.isEmpty()) words.insert(utf8(word));
  return words;
}

template <std::size_t N>
bool any_of(const std::set<std::string, std::less<>>& words, const std::array<std::string_view, N>& list) {
  return std::any_of(list.begin(), list.end(), [&](std::string_view w) { return words.contains(w); });
}

// Keys repeated inside one object of the text (nlohmann keeps the last).
bool has_repeated_key(std::string_view text) {
  // One key set for each object still open, innermost last, so equal keys at different depths do
  // not clash: {"a":{"a":1}} passes, {"a":1,"a":2} does not.
  std::vector<std::set<std::string>> open;
  bool repeated = false;
  json::parser_callback_t note = [&](int, json::parse_event_t event, json& value) {
    if (event == json::parse_event_t::object_start) open.emplace_back();
    if (event == json::parse_event_t::object_end && !open.empty()) open.pop_back();
    if (event == json::parse_event_t::key && !open.empty() &&
        !open.back().insert(value.get<std::string>()).second)
      repeated = true;
    // Keeping every value means that a discarded result can only come from malformed text.
    return true;
  };
  const json parsed = json::parse(text, note, false);
  return repeated || parsed.is_discarded();
}

}  // namespace

// "Make a racing game with saved scores" in a node project without a workbench sets gameplay,
// browser and persistence. The research cases clear gameplay and browser but leave persistence and
// multitouch as the words set them.
Contract Contract::for_project(std::string_view objective, const std::optional<std::string>& workbench,
                               bool fresh_project, bool node) {
  const std::string unlinked = link_pattern().replace_all(objective, " ");
  const auto words = words_of(lower(unlinked));
  Contract c;
  c.objective = std::string(objective);
  c.research = workbench == "research" || objective.find(HANDOFF) != std::string_view::npos;
  // The game and browser words count only in a fresh or node project; elsewhere they may merely
  // mention a page. The games workbench counts regardless.
  const bool looked = fresh_project || node;
  const bool game = workbench == "games" || (looked && any_of(words, GAME_WORDS));
  const bool browser_word = !game && looked && any_of(words, BROWSER_WORDS);
  c.gameplay = game && !c.research;
  c.browser = (game || browser_word) && !c.research;
  c.persistence = any_of(words, PERSISTENCE_WORDS);
  // words_of splits "multi-touch" into two words, so the hyphenated form is searched for in the
  // lowercased text instead.
  c.multitouch =
      words.contains("multitouch") || utf8(lower(objective)).find("multi-touch") != std::string::npos;
  return c;
}

Contract Contract::new_(std::string_view objective, const std::optional<std::string>& workbench) {
  return for_project(objective, workbench, true, true);
}

// Research wins even when browser_due is true.
std::string Contract::guidance_for(bool browser_due) const {
  if (research) return std::string(RESEARCH_GUIDANCE);
  if (browser_due)
    return fmt::format(fmt::runtime(BROWSER_GUIDANCE), gameplay ? "true" : "false",
                       persistence ? "true" : "false");
  return std::string(PLAIN_GUIDANCE);
}

bool Contract::needs_browser(const tree::TaskTree& files) const {
  if (browser) return true;
  // Asked before every model call: one look per top-level name, not a walk
  // over every file. The paths under "first/" are the keys from "first/" up
  // to "first0" ('0' follows '/'), so one lower_bound steps over a folder.
  const auto& map = files.files();
  // With docs/index.html, src/a.ts, src/b.ts and web/index.html, docs is passed over by name, src
  // has no index.html and is left at "src0", and web returns true. A page two folders down, such
  // as apps/web/index.html, does not count.
  for (auto it = map.begin(); it != map.end();) {
    const std::string& path = it->first;
    const auto slash = path.find('/');
    if (slash == std::string::npos) {
      if (path == "index.html") return true;
      ++it;
      continue;
    }
    const std::string_view first = std::string_view(path).substr(0, slash);
    if (std::find(NOT_PAGE_FOLDERS.begin(), NOT_PAGE_FOLDERS.end(), first) == NOT_PAGE_FOLDERS.end() &&
        map.contains(fmt::format("{}/index.html", first)))
      return true;
    it = map.lower_bound(fmt::format("{}0", first));
  }
  return false;
}

bool Contract::needs_persistence(const tree::TaskTree& files) const {
  if (persistence) return true;
  for (const auto& [path, file] : files.files()) {
    // Only these four endings are searched, which spares reading the other files. A mention in a
    // script's comment counts too.
    if (!(path.ends_with(".js") || path.ends_with(".ts") || path.ends_with(".jsx") || path.ends_with(".tsx")))
      continue;
    // The same as looking in the lossy text: no ASCII byte is part of an
    // ill-formed sequence that U+FFFD replaces, and U+FFFD holds none.
    if (std::string_view(file.contents).find("localStorage") != std::string_view::npos) return true;
  }
  return false;
}

// The objective is escaped by the JSON library, and the replace handler turns invalid UTF-8 into
// U+FFFD where the default one would throw. Adding a field means changing this format, both forms
// in from_json and the array's size limits.
std::string Contract::to_json() const {
  // Written by hand: the key order is the field order, not sorted.
  return fmt::format(
      R"({{"version":{},"objective":{},"browser":{},"gameplay":{},"persistence":{},"multitouch":{},"research":{}}})",
      version, json(objective).dump(-1, ' ', false, json::error_handler_t::replace), browser, gameplay,
      persistence, multitouch, research);
}

std::optional<Contract> Contract::from_json(std::string_view text) {
  const json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  Contract c;
  auto version = [&](const json& v) {
    // Negative and fractional numbers are refused, and so is 4294967296, which would not fit the
    // 32-bit field. The value itself is not compared with a known version.
    if (!v.is_number_unsigned() || v.get<std::uint64_t>() > UINT32_MAX) return false;
    c.version = static_cast<std::uint32_t>(v.get<std::uint64_t>());
    return true;
  };
  auto flag = [](const json& v, bool& out) {
    if (!v.is_boolean()) return false;
    out = v.get<bool>();
    return true;
  };
  if (doc.is_array()) {
    // The last two flags may be absent and then stay false: [1,"x",true,false,false] sets browser
    // alone. The upper bound also keeps flags[i - 2] inside its five entries.
    if (doc.size() < 5 || doc.size() > 7) return std::nullopt;
    if (!version(doc[0]) || !doc[1].is_string()) return std::nullopt;
    c.objective = doc[1].get<std::string>();
    bool* flags[] = {&c.browser, &c.gameplay, &c.persistence, &c.multitouch, &c.research};
    for (std::size_t i = 2; i < doc.size(); ++i)
      if (!flag(doc[i], *flags[i - 2])) return std::nullopt;
    return c;
  }
  if (!doc.is_object() || has_repeated_key(text)) return std::nullopt;
  // These must be present before doc is indexed below, since operator[] on a const json has no
  // defined result for a missing key.
  for (std::string_view key : {"version", "objective", "browser", "gameplay", "persistence"})
    if (!doc.contains(key)) return std::nullopt;
  if (!version(doc["version"]) || !doc["objective"].is_string()) return std::nullopt;
  c.objective = doc["objective"].get<std::string>();
  if (!flag(doc["browser"], c.browser) || !flag(doc["gameplay"], c.gameplay) ||
      !flag(doc["persistence"], c.persistence))
    return std::nullopt;
  // Absent is accepted and leaves false, but a present value that is not a boolean rejects the
  // whole contract.
  if (doc.contains("multitouch") && !flag(doc["multitouch"], c.multitouch)) return std::nullopt;
  if (doc.contains("research") && !flag(doc["research"], c.research)) return std::nullopt;
  return c;
}

}  // namespace tarn_engine::agent::delivery
