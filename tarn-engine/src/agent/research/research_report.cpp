
/*
 * Checks the output files of a research run against the web reads recorded for it and gives back a
 * JSON summary or the first fault as text. research_coverage decides whether a check is due, loads
 * the receipts and the declared outputs, and hands both to validate_report. There the source
 * ledger comes first, because the citations and the claims are tested against the ids it collects.
 * Three results stay apart: a storage error in the outer Result, an empty optional when no check
 * is due, and the verdict in the inner expected.
 */
#include "tarn-engine/src/agent/research/research_report.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <boost/url/parse.hpp>
#include <map>
#include <set>

#include "domain/api/conversation.hpp"
#include "domain/json/record.hpp"
#include "tarn-engine/src/agent/lifecycle/runs.hpp"
#include "tarn-engine/src/agent/turns/work.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/provider/text.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tarn-engine/src/util/text.hpp"

namespace tarn_engine::agent::research_report {

namespace asio = boost::asio;
namespace api = tarn_domain::api;
using nlohmann::json;

enum class Confidence : std::uint8_t { Low, Medium, High };
TARN_JSON_ENUM(Confidence, "low", "medium", "high");
enum class ClaimKind : std::uint8_t { Observation, Inference, Estimate };
TARN_JSON_ENUM(ClaimKind, "observation", "inference", "estimate");

// One entry of sources.json. source_id, url and accessed_at must equal the strings of a stored
// receipt exactly, so they have to be copied, not reformatted.
struct Source {
  std::string source_id;
  std::string url;
  std::string title;
  std::string publisher;
  std::optional<std::string> published_date;
  std::string accessed_at;
};
// Unknown keys in an entry are ignored, and published_date is the one field that may be absent.
TARN_JSON_RECORD_SKIPPING_UNKNOWN(Source, TARN_FIELD(source_id), TARN_FIELD(url), TARN_FIELD(title),
                                  TARN_FIELD(publisher), TARN_FIELD(published_date).optional().defaulted(),
                                  TARN_FIELD(accessed_at));

// One entry of evidence.json: a sentence that must appear in the report, tied to the sources that
// back it.
struct Evidence {
  std::string claim_id;
  std::string claim;
  std::vector<std::string> source_ids;
  Confidence confidence = Confidence::Low;
  ClaimKind kind = ClaimKind::Observation;
  std::string limitations;
};
TARN_JSON_RECORD_SKIPPING_UNKNOWN(Evidence, TARN_FIELD(claim_id), TARN_FIELD(claim), TARN_FIELD(source_ids),
                                  TARN_FIELD(confidence), TARN_FIELD(kind), TARN_FIELD(limitations));

namespace {

// Bare names without a directory, compared exactly with the declared outputs, so "out/report.md"
// would not count as report.md.
constexpr std::array<std::string_view, 4> FILES = {"report.md", "methods.md", "sources.json",
                                                   "evidence.json"};

// Looser than source_id on purpose of matching: "[source_XYZ]" is captured as well and then fails
// as an unknown source, where a strict pattern would pass over it. The static makes the pattern
// compile once.
const RE2& citations() {
  static const RE2 pattern("\\[(source_[^\\]\\s]*)\\]");
  return pattern;
}

// Counts the gaps and adds one, which works because white space is collapsed first: "a  b\nc"
// becomes "a b c", two spaces and so three words. Empty text is handled apart, or it would count
// as one.
std::size_t words(std::string_view text) {
  const std::string collapsed = provider::text::collapse_white(text);
  if (collapsed.empty()) return 0;
  return static_cast<std::size_t>(std::count(collapsed.begin(), collapsed.end(), ' ')) + 1;
}

bool blank(std::string_view s) { return provider::text::is_blank(s); }

// Gives null when the value is no object, the key is missing or the member is no string, so
// callers need a single test. The pointer refers into `v` and lives only as long as it does.
const std::string* string_member(const json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

}  // namespace

// Returns a copy of the file. The size is tested before the encoding, so an oversized file is
// refused without being scanned.
std::expected<std::string, std::string> text(const tree::TaskTree& tree, std::string_view name,
                                             std::size_t limit) {
  const std::string* bytes = tree.get(name);
  if (!bytes) return std::unexpected(fmt::format("research output {} is missing", name));
  if (bytes->size() > limit)
    return std::unexpected(fmt::format("research output {} exceeds {} bytes", name, limit));
  if (!provider::text::valid_utf8(*bytes))
    return std::unexpected(fmt::format("research output {} must be UTF-8", name));
  return *bytes;
}

// Seven characters of prefix and sixteen lowercase hex digits make the 23; uppercase digits are
// refused.
bool source_id(std::string_view text) {
  if (text.size() != 23 || !text.starts_with("source_")) return false;
  return std::all_of(text.begin() + 7, text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string normalized(std::string_view text) { return provider::text::collapse_white(text); }

// Stops at the first fault and words it for whoever must correct the files. The receipts are the
// record of what was really read; everything in the tree is only a claim to be compared with them.
std::expected<json, std::string> validate_report(const tree::TaskTree& tree,
                                                 const std::vector<std::string>& outputs,
                                                 const std::vector<json>& receipts) {
  using Out = std::expected<json, std::string>;
  // 1.
  for (auto name : FILES)
    if (std::find(outputs.begin(), outputs.end(), name) == outputs.end())
      return Out(std::unexpected(
          fmt::format("finish must declare {} as a research output at the project root", name)));
  // 2-3.
  auto report = text(tree, "report.md", 204'800);
  if (!report) return Out(std::unexpected(std::move(report.error())));
  auto methods = text(tree, "methods.md", 65'536);
  if (!methods) return Out(std::unexpected(std::move(methods.error())));
  // Both minimums must hold, so neither one long unbroken string nor many tiny words are enough.
  // Surrounding white space does not count towards the bytes.
  if (provider::text::trim(*report).size() < 1000 || words(*report) < 100)
    return Out(std::unexpected("report.md needs substantive content (1000 bytes and 100 words minimum)"));
  if (provider::text::trim(*methods).size() < 200 || words(*methods) < 30)
    return Out(std::unexpected("methods.md needs substantive content (200 bytes and 30 words minimum)"));
  // 4.
  auto sources_text = text(tree, "sources.json", 262'144);
  if (!sources_text) return Out(std::unexpected(std::move(sources_text.error())));
  auto sources = tarn_domain::json::from_text<std::vector<Source>>(*sources_text);
  if (!sources)
    return Out(
        std::unexpected(fmt::format("sources.json must be a source array: {}", sources.error().to_string())));
  auto evidence_text = text(tree, "evidence.json", 262'144);
  if (!evidence_text) return Out(std::unexpected(std::move(evidence_text.error())));
  auto evidence = tarn_domain::json::from_text<std::vector<Evidence>>(*evidence_text);
  if (!evidence)
    return Out(std::unexpected(
        fmt::format("evidence.json must be a typed claim array: {}", evidence.error().to_string())));
  // 5.
  if (sources->size() < 3 || sources->size() > 100)
    return Out(std::unexpected("sources.json needs 3–100 distinct sources read with web_read"));
  if (evidence->empty() || evidence->size() > 300)
    return Out(std::unexpected("evidence.json needs 1–300 material claims"));
  // 6.
  std::set<std::string> ids, domains;
  json digests = json::object();
  for (const auto& s : *sources) {
    const std::string& id = s.source_id;
    if (!source_id(id) || ids.contains(id))
      return Out(std::unexpected(fmt::format("source ID {} is invalid or duplicated", id)));
    ids.insert(id);
    // Sizes are in bytes, and the title and publisher must hold more than white space.
    if (blank(s.title) || s.title.size() > 2048 || blank(s.publisher) || s.publisher.size() > 512)
      return Out(std::unexpected(fmt::format("{} needs a bounded title and publisher", id)));
    // An unknown date is expressed by leaving it out; a date that is present but blank is a fault.
    if (s.published_date && (blank(*s.published_date) || s.published_date->size() > 64))
      return Out(std::unexpected(fmt::format("{} publication date must be omitted/null when unknown", id)));
    if (s.accessed_at.empty() || s.accessed_at.size() > 64)
      return Out(std::unexpected(fmt::format("{} needs the observed source access timestamp", id)));
    auto url = boost::urls::parse_uri(s.url);
    if (!url) return Out(std::unexpected(fmt::format("{} has an invalid URL", id)));
    // Login data and fragments are refused along with other schemes. The scheme is lowercased for
    // this test, but the receipt comparison below uses the URL exactly as written.
    if (s.url.size() > 2048 || util::ascii_lower(url->scheme()) != "https" || !url->encoded_user().empty() ||
        url->has_password() || url->has_fragment())
      return Out(
          std::unexpected(fmt::format("{} needs the exact public HTTPS URL returned by web_read", id)));
    if (!url->has_authority() || url->encoded_host().empty())
      return Out(std::unexpected(std::string("source URL needs a hostname")));
    // Lowercased and stripped of trailing dots so that "Example.org." and "example.org" count as
    // one host in the test for two distinct ones.
    std::string host = util::ascii_lower(url->encoded_host());
    while (host.ends_with('.')) host.pop_back();
    domains.insert(host);
    const json* matched = nullptr;
    for (const auto& r : receipts) {
      const std::string* rid = string_member(r, "source_id");
      const std::string* rurl = string_member(r, "url");
      const std::string* rat = string_member(r, "accessed_at_ms");
      const std::string* rtext = string_member(r, "text");
      // All of these must hold on the same receipt; an id from one read and an access time from
      // another do not add up to a match.
      if (!rid || !rurl || !rat || !rtext || *rid != id || *rurl != s.url || *rat != s.accessed_at ||
          blank(*rtext))
        continue;
      auto status = r.find("status");
      if (status == r.end() || !status->is_number_integer()) continue;
      // Only a 2xx answer counts as a read, so a stored 404 page cannot back a source.
      const auto code = status->get<std::int64_t>();
      if (code < 200 || code > 299) continue;
      // Points into `receipts`, which does not change here. The first match wins, and its digest
      // alone is checked below.
      matched = &r;
      break;
    }
    if (!matched)
      return Out(std::unexpected(
          fmt::format("{} has no matching successful web_read receipt for its URL/access time", id)));
    // Computed afresh from the stored text and compared with the digest stored beside it, so a
    // receipt whose two parts disagree is refused. The fresh value goes into the summary.
    const std::string digest = util::digest_hex(std::string_view(*string_member(*matched, "text")));
    const std::string* claimed = string_member(*matched, "content_digest");
    if (!claimed || *claimed != digest)
      return Out(std::unexpected(fmt::format("{} source receipt digest is inconsistent", id)));
    digests[id] = digest;
  }
  // 7.
  if (domains.size() < 2)
    return Out(std::unexpected("research needs actual reads from at least two distinct source hostnames"));
  // 8.
  std::set<std::string> cited;
  {
    // FindAndConsume moves `input` past each match, which is what ends the loop. The set folds
    // repeated citations into one.
    re2::StringPiece input(*report);
    std::string group;
    while (RE2::FindAndConsume(&input, citations(), &group)) cited.insert(group);
  }
  // Together with the next loop this makes the two sets equal: nothing is cited that is not in the
  // ledger, and no ledger entry stays uncited.
  for (const auto& c : cited)
    if (!ids.contains(c)) return Out(std::unexpected(fmt::format("report.md cites unknown source {}", c)));
  for (const auto& id : ids)
    if (!cited.contains(id))
      return Out(
          std::unexpected(fmt::format("report.md must cite [{}] from its declared source ledger", id)));
  // 9.
  const std::string report_norm = normalized(*report);
  std::set<std::string> claims;
  for (const auto& e : *evidence) {
    if (blank(e.claim_id) || e.claim_id.size() > 64 || claims.contains(e.claim_id))
      return Out(std::unexpected(std::string("each evidence claim needs a unique bounded claim_id")));
    claims.insert(e.claim_id);
    // Apart from white space the claim must occur word for word, so a paraphrase fails. The
    // minimum of 12 bytes keeps out fragments that would match almost anywhere.
    if (provider::text::trim(e.claim).size() < 12 || e.claim.size() > 8000 ||
        report_norm.find(normalized(e.claim)) == std::string::npos)
      return Out(std::unexpected(fmt::format("{} claim text must occur in report.md", e.claim_id)));
    if (e.source_ids.empty() || e.source_ids.size() > 20 ||
        std::any_of(e.source_ids.begin(), e.source_ids.end(),
                    [&](const std::string& s) { return !ids.contains(s); }))
      return Out(std::unexpected(
          fmt::format("{} must map to 1–20 sources present in the read source ledger", e.claim_id)));
    // Only the upper bound is tested, so an empty limitations text is accepted.
    if (e.limitations.size() > 8000)
      return Out(std::unexpected(fmt::format("{} limitations exceed 8000 bytes", e.claim_id)));
  }
  // 10. nlohmann's object keeps its keys sorted.
  json summary = json::object();
  summary["claim_count"] = evidence->size();
  // A constant, since this point is reached only after all the checks above have passed.
  summary["coverage_validated"] = true;
  summary["domains"] = json(std::vector<std::string>(domains.begin(), domains.end()));
  // Stays false even on success: the checks compare strings, ids and digests and do not judge
  // whether a source supports a claim.
  summary["factual_accuracy_verified"] = false;
  summary["gate"] = "research-source-coverage-v1";
  summary["methods_digest"] = util::digest_hex(std::string_view(*methods));
  summary["report_digest"] = util::digest_hex(std::string_view(*report));
  summary["scope"] =
      "Recorded source reads and artifact citation consistency; semantic entailment requires independent "
      "review.";
  summary["source_count"] = sources->size();
  summary["source_digests"] = std::move(digests);
  return summary;
}

// Collects the receipts of this task and of other runs in its thread, if they lie in the same
// workspace, are not deleted and were not created later. With runs 1, 2 and 3 in a thread, run 2
// sees the reads of 1 and 2. The newest come first and at most 512 are returned.
asio::awaitable<Result<std::vector<json>>> source_receipts(Engine& engine, std::string task_id) {
  auto load = [](storage::Connection& c, const std::string& task) -> Result<std::vector<json>> {
    auto st = TRY(c.query(
        "SELECT r.receipt_json FROM research_source_reads r "
        "JOIN agent_runs a ON a.task_id = r.task_id JOIN tasks t ON t.id = a.task_id "
        "JOIN agent_runs cur ON cur.task_id = ? JOIN tasks ct ON ct.id = cur.task_id "
        "WHERE (a.task_id = cur.task_id OR (a.thread_id IS NOT NULL AND a.thread_id = cur.thread_id)) "
        "AND t.workspace_id = ct.workspace_id AND a.created_at_ms <= cur.created_at_ms AND a.deleted_at_ms "
        "IS NULL "
        "ORDER BY r.read_at_ms DESC, r.call_id DESC LIMIT 512",
        task));
    std::vector<json> out;
    while (TRY(st.step())) {
      // A receipt that does not parse is skipped and does not fail the query; a source that relied
      // on it then finds no match.
      json v = json::parse(st.row().text(0), nullptr, false);
      if (!v.is_discarded()) out.push_back(std::move(v));
    }
    return out;
  };
  co_return co_await engine.storage().read(load, task_id);
}

asio::awaitable<Result<std::optional<std::expected<json, std::string>>>> research_coverage(
    Engine& engine, const RunFacts& ctx, const Work& work, std::optional<std::vector<std::string>> outputs) {
  using Out = std::optional<std::expected<json, std::string>>;
  // 1.
  if (!ctx.research && std::none_of(ctx.skills.begin(), ctx.skills.end(),
                                    [](const auto& s) { return s.name == "research-director"; }))
    co_return Out();
  // 2. A run that stopped to ask the person owes nothing yet.
  for (auto it = work.items.rbegin(); it != work.items.rend(); ++it) {
    // Walks backwards to the last assistant item and looks at no earlier one.
    if (const auto* a = std::get_if<api::AssistantItem>(&*it)) {
      const bool finished = std::any_of(a->tool_calls.begin(), a->tool_calls.end(),
                                        [](const api::AgentToolCallItem& c) { return c.name == "finish"; });
      if (!finished) {
        // The base of a reverse iterator is the element after the one it shows, so this scans what
        // followed the assistant's message. For user, assistant, ask_user result it starts at the
        // result, and a successful one means that no check is due.
        for (auto later = it.base(); later != work.items.end(); ++later)
          if (const auto* t = std::get_if<api::ToolItem>(&*later); t && t->name == "ask_user" && t->ok)
            co_return Out();
      }
      break;
    }
  }
  // 3.
  auto receipts_r = co_await source_receipts(engine, ctx.task_id);
  auto receipts = CO_TRY(std::move(receipts_r));
  // 4. The query runs either way.
  auto declared = [](storage::Connection& c, const std::string& task) -> Result<std::vector<std::string>> {
    auto st = TRY(c.query("SELECT outputs FROM run_deliverables WHERE task_id = ?", task));
    std::vector<std::string> out;
    // No row, a null column and a value that is no array all count as nothing declared, which
    // validate_report then reports as the first missing file name.
    if (!TRY(st.step()) || st.row().is_null(0)) return out;
    json v = json::parse(st.row().text(0), nullptr, false);
    if (!v.is_array()) return out;
    for (const auto& e : v) {
      // One entry that is no string empties the whole list, so a damaged declaration is not
      // accepted in part.
      if (!e.is_string()) return std::vector<std::string>();
      out.push_back(e.get<std::string>());
    }
    return out;
  };
  auto stored_r = co_await engine.storage().read(declared, ctx.task_id);
  // A storage failure here ends the check even when the caller supplied `outputs`; the stored list
  // is used only when it did not.
  auto stored = CO_TRY(std::move(stored_r));
  // 5.
  co_return Out(validate_report(work.tree, outputs ? *outputs : stored, receipts));
}

}  // namespace tarn_engine::agent::research_report
