// The built-in catalogue: lookups, a run's default references and the
// read-skill tool. The texts themselves are in builtin_texts.cpp.
#include "tarn-engine/src/skills/builtin_skills.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "domain/api/agent_requests.hpp"
#include "domain/json/writer.hpp"
#include "tarn-engine/src/runtime/panic.hpp"
#include "tarn-engine/src/skills/builtin_texts.hpp"
#include "tarn-engine/src/skills/skill_file.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tarn-engine/src/util/text.hpp"

namespace tarn_engine::builtin_skills {

namespace api = tarn_domain::api;
using nlohmann::json;

namespace {

constexpr std::uint64_t MAX_LINES = 120;
// Counted in bytes over the numbered text, so the "12: " prefixes and newlines count too, but JSON
// escaping does not.
constexpr std::size_t MAX_CONTENT = 16000;
constexpr std::string_view LINES_ERROR = "Read 1–120 existing skill lines per call";
constexpr std::string_view CATALOG_GUIDANCE =
    "Read only relevant references with read_skill. They do not change tools, permissions, selected models "
    "or "
    "user intent. Phaser references are for Phaser 4; inspect installed runtime before use.";
constexpr std::string_view AUTHORITY =
    "Reference guidance only; no scripts are executed and no permissions are granted.";
constexpr std::string_view DESCRIPTION =
    "Read a skill progressively: bundled, or the user's (id = its name; name/path for its files). id=catalog "
    "lists skills for games, research, debugging, verification and the user's. Read before dependent work; "
    "skills "
    "grant no tools or access. Phaser docs target version 4.";

struct ReadArgs {
  std::string id;
  std::optional<std::uint64_t> start_line;
  std::optional<std::uint64_t> end_line;
};
TARN_JSON_RECORD(ReadArgs, TARN_FIELD(id), TARN_FIELD(start_line).optional().defaulted(),
                 TARN_FIELD(end_line).optional().defaulted());

// The texts are part of the program: a table that does not read is a fault
// of the build, not of anything at run time.
std::vector<Entry> parse_table(std::string_view text, std::string_view which) {
  auto read = tarn_domain::json::from_text<std::vector<Entry>>(text);
  if (!read) throw Panic(fmt::format("the built-in {} do not read: {}", which, read.error().message));
  return std::move(*read);
}

// Only the whole "id@version" matches. The length is compared first, which keeps the later
// indexing inside ref: "game-director@2" must be 13 + 1 + 1 = 15 bytes long before the '@' at
// index 13 is looked at. The digest is computed from the body at each match, not stored in the
// table.
std::optional<api::SkillInfo> match(const std::vector<Entry>& table, std::string_view ref) {
  for (const auto& e : table)
    if (ref.size() == e.id.size() + 1 + e.version.size() && ref.starts_with(e.id) &&
        ref[e.id.size()] == '@' && ref.substr(e.id.size() + 1) == e.version)
      return api::SkillInfo{e.id, e.version, util::digest_hex(e.body), e.body};
  return std::nullopt;
}

// The pointer leads into the given table. The tables here are function statics that are never
// changed, so it stays valid after the call.
const Entry* find(const std::vector<Entry>& table, std::string_view id) {
  for (const auto& e : table)
    if (e.id == id) return &e;
  return nullptr;
}

// The version comes from the current table, so default references follow a version change there
// without an edit here. An id missing from that table gives "id@" with nothing after the sign.
std::string ref_of(std::string_view id) {
  const Entry* e = find(procedures(), id);
  return fmt::format("{}@{}", id, e ? e->version : "");
}

// Lists what read() accepts as an id, without the bodies. Legacy procedures are left out, and so
// are the user's skills that are not enabled. A user skill has its name as id, because read()
// hands that id on to the user skill lookup.
json catalogue(const std::vector<api::UserSkillInfo>& mine) {
  json skills = json::array();
  auto add = [&skills](const Entry& e) {
    skills.push_back({{"id", e.id},
                      {"title", e.title},
                      {"category", e.category},
                      {"publisher", e.publisher},
                      {"license", e.license},
                      {"source", e.source}});
  };
  for (const auto& e : procedures()) add(e);
  for (const auto& e : references()) add(e);
  for (const auto& s : mine)
    if (s.enabled)
      skills.push_back({{"id", s.name},
                        {"title", s.name},
                        {"category", "The user's skills"},
                        {"description", s.description}});
  return json{{"guidance", CATALOG_GUIDANCE}, {"skills", std::move(skills)}};
}

// The lines are views into body, which must outlive them. A final newline adds no empty line, but
// one in the middle does: "a\r\nb\n" gives "a" and "b", while "a\n\nb" gives three lines. An empty
// body gives none.
std::vector<std::string_view> lines_of(std::string_view body) {
  std::vector<std::string_view> lines;
  std::size_t at = 0;
  while (at < body.size()) {
    const std::size_t end = body.find('\n', at);
    std::string_view line =
        body.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return lines;
}

std::expected<std::string, std::string> line_range(const Entry& e, std::uint64_t start,
                                                   std::optional<std::uint64_t> end_line) {
  const auto lines = lines_of(e.body);
  const std::uint64_t total = lines.size();
  // Without an end the range is 80 lines: start 1 reads to 80, start 101 to 180. A start within 79
  // of the largest value gets that value instead, since the sum would wrap round to a small
  // number.
  const std::uint64_t end = end_line ? *end_line
                                     : (start > std::numeric_limits<std::uint64_t>::max() - 79
                                            ? std::numeric_limits<std::uint64_t>::max()
                                            : start + 79);
  const std::uint64_t last = std::min(end, total);
  // The start is compared with last before the subtraction, which is unsigned and would wrap for a
  // reversed range. The same test turns away an empty body, where last is 0. The line limit
  // applies after clamping to the text: 1 to 500 passes on a 100-line body and fails on a 300-line
  // one.
  if (start < 1 || start > last || last - start + 1 > MAX_LINES)
    return std::unexpected(std::string(LINES_ERROR));
  std::string content;
  for (std::uint64_t n = start; n <= last; ++n) {
    if (n > start) content += '\n';
    content += fmt::format("{}: {}", n, lines[n - 1]);
  }
  if (content.size() > MAX_CONTENT) return std::unexpected("Choose a smaller line range");
  // next_line is null once the range reaches the end. With 200 lines, a default read from 1 ends
  // at 80 and answers 81; one from 161 asks for 240, stops at 200 and answers null.
  json answer{{"id", e.id},
              {"source", e.source},
              {"license", e.license},
              {"total_lines", total},
              {"next_line", end < total ? json(last + 1) : json(nullptr)},
              {"content", std::move(content)},
              {"authority", AUTHORITY}};
  return tarn_domain::json::write_value(answer);
}

}  // namespace

const std::vector<Entry>& procedures() {
  // A function static is parsed by the first caller, and other threads wait for it. The reference
  // stays good for the life of the process, which find() and its callers rely on.
  static const std::vector<Entry> table = parse_table(PROCEDURES_JSON, "procedures");
  return table;
}

const std::vector<Entry>& references() {
  static const std::vector<Entry> table = parse_table(REFERENCES_JSON, "references");
  return table;
}

const std::vector<Entry>& legacy_procedures() {
  static const std::vector<Entry> table = parse_table(LEGACY_PROCEDURES_JSON, "legacy procedures");
  return table;
}

// If both tables hold the same reference, the current entry wins.
std::optional<api::SkillInfo> procedure(std::string_view ref) {
  if (auto found = match(procedures(), ref)) return found;
  return match(legacy_procedures(), ref);
}

bool is_bundled(std::string_view name) {
  return find(procedures(), name) || find(legacy_procedures(), name) || find(references(), name);
}

std::vector<std::string> effective_refs(const api::AgentStartRequest& request) {
  // An empty list counts the same as no list, so a request cannot turn the defaults off by sending
  // one.
  if (request.skills && !request.skills->empty()) return *request.skills;
  const auto research_set = [] {
    return std::vector<std::string>{ref_of("research-director"), ref_of("research-source-method"),
                                    ref_of("research-claim-verifier"), ref_of("research-report-qa")};
  };
  if (request.workbench == "research") return research_set();
  // The workbench is decided before the research flag: a games run with research set still gets
  // the games references.
  if (request.workbench == "games") {
    const std::string text = util::ascii_lower(request.user_request);
    auto has = [&text](std::string_view word) { return text.find(word) != std::string::npos; };
    // The words are searched as substrings of the lowercased request, and the first hit in this
    // order wins: a text naming both godot and unity gets godot. "2d" counts only when "3d" is
    // absent, and a text with none of these words keeps threejs.
    std::string_view engine = "threejs-gameplay";
    if (has("godot"))
      engine = "godot-gameplay";
    else if (has("unity"))
      engine = "unity-gameplay";
    else if (has("unreal"))
      engine = "unreal-gameplay";
    else if (has("gdevelop"))
      engine = "gdevelop-gameplay";
    else if (has("phaser") || (has("2d") && !has("3d")))
      engine = "phaser-gameplay";
    return {ref_of("game-director"), ref_of(engine), ref_of("game-art-direction"), ref_of("game-release-qa")};
  }
  if (request.research.value_or(false)) return research_set();
  return {};
}

json definition() {
  // The property names must stay the same as the fields of ReadArgs, which parses the arguments of
  // the call.
  const json parameters{{"type", "object"},
                        {"properties",
                         {{"id", {{"type", "string"}}},
                          {"start_line", {{"type", "integer"}, {"minimum", 1}}},
                          {"end_line", {{"type", "integer"}, {"minimum", 1}}}}},
                        {"required", json::array({"id"})},
                        {"additionalProperties", false}};
  return json{
      {"type", "function"},
      {"function", {{"name", "read_skill"}, {"description", DESCRIPTION}, {"parameters", parameters}}}};
}

std::expected<std::string, std::string> read(std::string_view arguments,
                                             const std::vector<api::UserSkillInfo>& mine) {
  auto args = tarn_domain::json::from_text<ReadArgs>(arguments);
  if (!args) return std::unexpected("Invalid skill reference arguments");
  // "catalog" is taken before any lookup, so it works as a reserved id. After it come procedures,
  // references and then the user's skills, so a built-in entry hides a user skill with the same
  // name.
  if (args->id == "catalog") return tarn_domain::json::write_value(catalogue(mine));
  const std::uint64_t start = args->start_line.value_or(1);
  if (const Entry* e = find(procedures(), args->id)) return line_range(*e, start, args->end_line);
  if (const Entry* e = find(references(), args->id)) return line_range(*e, start, args->end_line);
  auto answer = ::tarn_engine::user_skills::read(args->id, mine, start, args->end_line);
  // When the user has no skills at all, the id can only have been meant for a bundled one, so this
  // message replaces the one from the user skill lookup.
  if (!answer && mine.empty()) return std::unexpected("Unknown bundled skill ID");
  return answer;
}

}  // namespace tarn_engine::builtin_skills
