// The research hand-off check: one passing hand-off, then one table of
// single faults, each giving the first check's exact message.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tarn-engine/src/agent/research/research_report.hpp"
#include "tarn-engine/src/util/ids.hpp"

namespace report_test {
namespace {

namespace rr = tarn_engine::agent::research_report;
using nlohmann::json;
using tarn_engine::agent::tree::TaskTree;

// The result always has the 23-character shape source_ plus sixteen copies of `c`. A letter that
// no page uses therefore gives a well-formed ID that is simply not declared, as id_of('f') does in
// the citation case.
std::string id_of(char c) { return "source_" + std::string(16, c); }

// Holds one hand-off as plain fields that pass every check when constructed. A test changes a
// field and then calls check(), which builds the files from the fields at that moment, so a change
// made at any time before the call is seen. The parts refer to each other by ID, URL, access time
// and claim text, and a change to one of them can break a rule about another.
struct Handoff {
  std::vector<std::string> outputs = {"report.md", "methods.md", "sources.json", "evidence.json"};
  std::string report;
  std::string methods;
  json sources = json::array();
  json evidence = json::array();
  std::vector<json> receipts;

  Handoff() {
    // Three sources over two hosts are the fewest the check accepts, so dropping one page or
    // moving the third to the docs host is enough to cause a fault.
    const std::vector<std::pair<char, std::string>> pages = {{'a', "https://docs.example.com/a"},
                                                             {'b', "https://docs.example.com/b"},
                                                             {'c', "https://blog.example.org/c"}};
    for (const auto& [c, url] : pages) {
      const std::string text = std::string("page text ") + c;
      // The receipt stands for what web_read observed. Its URL and access time must equal those of
      // the source entry below, and its digest is computed from this same text, so changing either
      // the text or the digest alone breaks the pair.
      receipts.push_back({{"source_id", id_of(c)},
                          {"url", url},
                          {"accessed_at_ms", "1700000000000"},
                          {"status", 200},
                          {"text", text},
                          {"content_digest", tarn_engine::util::digest_hex(std::string_view(text))}});
      // The null date is the accepted way to say that the date is unknown; an empty string is
      // refused. The access time is the receipt's millisecond string, not a calendar date.
      sources.push_back({{"source_id", id_of(c)},
                         {"url", url},
                         {"title", "Title"},
                         {"publisher", "Pub"},
                         {"published_date", nullptr},
                         {"accessed_at", "1700000000000"}});
    }
    // The opening line carries the claim and all three bracketed citations in 128 bytes. Each
    // filler sentence adds 50 bytes and 9 words, so 22 of them bring the report to 1,228 bytes and
    // 210 words, above the minimum of 1,000 bytes and 100 words.
    report = "The cache expires after ten minutes of idle time. [" + id_of('a') + "] [" + id_of('b') + "] [" +
             id_of('c') + "]\n";
    while (report.size() < 1200) report += "More words about the findings in plain text here. ";
    // Six copies of this 47-byte, eight-word sentence give 282 bytes and 48 words, where 200 bytes
    // and 30 words are required.
    methods = std::string();
    while (methods.size() < 260) methods += "We read pages with web_read and compared them. ";
    // The claim breaks the line between "ten" and "minutes" where the report has a single space.
    // The hand-off passes only if whitespace is evened out before the claim is looked for in the
    // report.
    evidence.push_back({{"claim_id", "c1"},
                        {"claim", "The cache expires after ten\n minutes of idle time."},
                        {"source_ids", {id_of('a')}},
                        {"confidence", "high"},
                        {"kind", "observation"},
                        {"limitations", ""}});
  }
  // Always writes all four files, whatever `outputs` declares, so an undeclared file is still
  // present here. A file that is declared but absent has to be removed from the returned tree.
  TaskTree tree() const {
    TaskTree t;
    t.put("report.md", report, 0644);
    t.put("methods.md", methods, 0644);
    t.put("sources.json", sources.dump(), 0644);
    t.put("evidence.json", evidence.dump(), 0644);
    return t;
  }
  std::expected<json, std::string> check() const { return rr::validate_report(tree(), outputs, receipts); }
};

TEST(ResearchReport, APassingHandoffGivesTheSortedSummary) {
  Handoff h;
  auto got = h.check();
  ASSERT_TRUE(got) << got.error();
  // The docs host comes first in the page list and appears twice, so this expects both sorting and
  // removal of duplicates. Reading an absent key through this operator gives null, which shows up
  // as a mismatch.
  EXPECT_EQ((*got)["domains"], json({"blog.example.org", "docs.example.com"}));
  EXPECT_EQ((*got)["claim_count"], 1);
  EXPECT_EQ((*got)["source_count"], 3);
  // Passing the gate covers the form and sourcing of the hand-off, and the summary says outright
  // that the facts themselves were not verified.
  EXPECT_EQ((*got)["factual_accuracy_verified"], false);
  EXPECT_EQ((*got)["gate"], "research-source-coverage-v1");
  EXPECT_EQ((*got)["source_digests"][id_of('a')],
            tarn_engine::util::digest_hex(std::string_view("page text a")));
  // Written with its keys in alphabetical order.
  EXPECT_TRUE(got->dump().starts_with("{\"claim_count\":1,\"coverage_validated\":true,\"domains\":"));
}

// Some faults break several rules at once, and the expected message then fixes which rule is
// checked first. Erasing the third source also leaves the report citing an undeclared ID, yet the
// message about the number of sources is wanted.
TEST(ResearchReport, EachFaultGivesItsMessageInCheckOrder) {
  const std::string A = id_of('a');
  struct Case {
    std::string name;
    std::function<void(Handoff&)> spoil;
    std::string want;
  };
  // Limits are tested one step outside: 204,801 bytes against 204,800, 999 against 1,000, 21
  // source IDs against 20. Keep the rows in the order of the checks when adding one.
  const std::vector<Case> cases = {
      {"leading ./", [](Handoff& h) { h.outputs[0] = "./report.md"; },
       "finish must declare report.md as a research output at the project root"},
      {"methods undeclared", [](Handoff& h) { h.outputs.erase(h.outputs.begin() + 1); },
       "finish must declare methods.md as a research output at the project root"},
      {"report too large", [](Handoff& h) { h.report = std::string(204'801, 'x'); },
       "research output report.md exceeds 204800 bytes"},
      {"report not utf-8", [](Handoff& h) { h.report = "\xff\xfe"; },
       "research output report.md must be UTF-8"},
      {"short report", [](Handoff& h) { h.report = std::string(999, 'w'); },
       "report.md needs substantive content (1000 bytes and 100 words minimum)"},
      {"few words",
       [](Handoff& h) {
         // 99 words of 50 letters and a space make 5,049 bytes, far over the byte minimum, so the
         // word count alone is one short.
         h.report.clear();
         for (int i = 0; i < 99; ++i) h.report += std::string(50, 'w') + " ";
       },
       "report.md needs substantive content (1000 bytes and 100 words minimum)"},
      {"short methods", [](Handoff& h) { h.methods = "too short"; },
       "methods.md needs substantive content (200 bytes and 30 words minimum)"},
      {"sources not an array", [](Handoff& h) { h.sources = json::object(); },
       "sources.json must be a source array: "},
      {"bad confidence", [](Handoff& h) { h.evidence[0]["confidence"] = "sure"; },
       "evidence.json must be a typed claim array: "},
      {"two sources", [](Handoff& h) { h.sources.erase(2); },
       "sources.json needs 3–100 distinct sources read with web_read"},
      {"no claims", [](Handoff& h) { h.evidence = json::array(); },
       "evidence.json needs 1–300 material claims"},
      {"upper-case id", [](Handoff& h) { h.sources[0]["source_id"] = "source_AAAAAAAAAAAAAAAA"; },
       "source ID source_AAAAAAAAAAAAAAAA is invalid or duplicated"},
      {"duplicate id", [&](Handoff& h) { h.sources[1]["source_id"] = A; },
       "source ID " + A + " is invalid or duplicated"},
      {"blank publisher", [&](Handoff& h) { h.sources[0]["publisher"] = " "; },
       A + " needs a bounded title and publisher"},
      {"blank date", [&](Handoff& h) { h.sources[0]["published_date"] = ""; },
       A + " publication date must be omitted/null when unknown"},
      {"no access time", [&](Handoff& h) { h.sources[0]["accessed_at"] = ""; },
       A + " needs the observed source access timestamp"},
      {"relative url", [&](Handoff& h) { h.sources[0]["url"] = "/a"; }, A + " has an invalid URL"},
      {"http url", [&](Handoff& h) { h.sources[0]["url"] = "http://docs.example.com/a"; },
       A + " needs the exact public HTTPS URL returned by web_read"},
      {"access time as date", [&](Handoff& h) { h.sources[0]["accessed_at"] = "2023-11-14"; },
       A + " has no matching successful web_read receipt for its URL/access time"},
      {"redirect receipt", [&](Handoff& h) { h.receipts[0]["status"] = 301; },
       A + " has no matching successful web_read receipt for its URL/access time"},
      {"blank receipt text", [&](Handoff& h) { h.receipts[0]["text"] = "  "; },
       A + " has no matching successful web_read receipt for its URL/access time"},
      {"digest mismatch", [&](Handoff& h) { h.receipts[0]["content_digest"] = std::string(64, '0'); },
       A + " source receipt digest is inconsistent"},
      {"one host",
       [](Handoff& h) {
         // Source and receipt move together. Changing just one would leave the source without a
         // receipt for its URL, and that is a different fault.
         h.sources[2]["url"] = "https://docs.example.com/c";
         h.receipts[2]["url"] = "https://docs.example.com/c";
       },
       "research needs actual reads from at least two distinct source hostnames"},
      {"unknown citation", [](Handoff& h) { h.report += " [" + id_of('f') + "]"; },
       "report.md cites unknown source " + id_of('f')},
      {"uncited source",
       [&](Handoff& h) {
         // Removes the brackets but leaves the ID in the text, which shows that a bare ID does not
         // count as a citation.
         const std::string c = "[" + id_of('c') + "]";
         h.report.replace(h.report.find(c), c.size(), id_of('c'));
       },
       "report.md must cite [" + id_of('c') + "] from its declared source ledger"},
      {"duplicate claim", [](Handoff& h) { h.evidence.push_back(h.evidence[0]); },
       "each evidence claim needs a unique bounded claim_id"},
      {"claim case differs",
       [](Handoff& h) { h.evidence[0]["claim"] = "the cache expires after ten minutes"; },
       "c1 claim text must occur in report.md"},
      {"21 sources", [&](Handoff& h) { h.evidence[0]["source_ids"] = std::vector<std::string>(21, A); },
       "c1 must map to 1–20 sources present in the read source ledger"},
      {"no sources", [](Handoff& h) { h.evidence[0]["source_ids"] = json::array(); },
       "c1 must map to 1–20 sources present in the read source ledger"},
      {"long limitations", [](Handoff& h) { h.evidence[0]["limitations"] = std::string(8001, 'l'); },
       "c1 limitations exceed 8000 bytes"},
  };
  for (const auto& c : cases) {
    // A fresh hand-off for each row keeps one fault from carrying over into the next.
    Handoff h;
    c.spoil(h);
    auto got = h.check();
    ASSERT_FALSE(got) << c.name;
    // A wanted message ending in a colon and a space is compared as a prefix, because the detail
    // after it varies with the fault found in the JSON.
    if (c.want.ends_with(": "))
      EXPECT_TRUE(got.error().starts_with(c.want)) << c.name << ": " << got.error();
    else
      EXPECT_EQ(got.error(), c.want) << c.name;
  }
  // The fields cannot express a missing file, so the tree is built first and edited by hand. The
  // outputs still declare the file, which separates this from the undeclared case.
  Handoff missing;
  auto tree = missing.tree();
  tree.remove("evidence.json");
  EXPECT_EQ(rr::validate_report(tree, missing.outputs, missing.receipts).error(),
            "research output evidence.json is missing");
}

}  // namespace
}  // namespace report_test
