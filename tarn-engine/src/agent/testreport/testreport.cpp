#define PCRE2_CODE_UNIT_WIDTH 8
#include "tarn-engine/src/agent/testreport/testreport.hpp"

#include <fmt/format.h>
#include <pcre2.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <set>

#include "domain/json/utf8.hpp"
#include "tarn-engine/src/agent/lifecycle/run_report.hpp"
#include "tarn-engine/src/agent/turns/work.hpp"
#include "tarn-engine/src/index/cst.hpp"
#include "tarn-engine/src/provider/text.hpp"
#include "tarn-engine/src/util/text.hpp"

namespace tarn_engine::agent::testreport {

namespace api = tarn_domain::api;

namespace {

// Every form below reads a line in time linear in its length; the limit is a
// backstop far above what a line of the 256 KiB output can need, so that no
// line costs more than a bounded amount whatever it holds.
constexpr std::uint32_t MATCH_LIMIT = 1'000'000;

enum class Fit : std::uint8_t { Matched, Unmatched, OverLimit };

// One line form: a Unicode expression (`\w`, `\s`, `\d` follow Unicode, a byte
// that is not UTF-8 never matches a character), matched at the start of a
// line under the match limit.
class Form {
 public:
  explicit Form(std::string_view expression) {
    int err = 0;
    PCRE2_SIZE offset = 0;
    // The expressions are fixed and compile; a failure is a programming fault.
    code_ = pcre2_compile(ptr(expression), expression.size(), PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF,
                          &err, &offset, nullptr);
    if (!code_) std::abort();
  }
  ~Form() { pcre2_code_free(code_); }
  Form(const Form&) = delete;
  Form& operator=(const Form&) = delete;

  // Fills `groups` on a match (an unset group is empty).
  Fit match(std::string_view line, std::vector<std::string_view>& groups) const {
    struct Scratch {
      pcre2_match_data* data;
      pcre2_match_context* context;
      ~Scratch() {
        pcre2_match_data_free(data);
        pcre2_match_context_free(context);
      }
    } s{pcre2_match_data_create_from_pattern(code_, nullptr), pcre2_match_context_create(nullptr)};
    pcre2_set_match_limit(s.context, MATCH_LIMIT);
    const int rc = pcre2_match(code_, ptr(line), line.size(), 0, PCRE2_ANCHORED, s.data, s.context);
    if (rc == PCRE2_ERROR_MATCHLIMIT) return Fit::OverLimit;
    if (rc <= 0) return Fit::Unmatched;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(s.data);
    const std::uint32_t count = pcre2_get_ovector_count(s.data);
    groups.clear();
    for (std::uint32_t i = 0; i < count; ++i) {
      if (ov[2 * i] == PCRE2_UNSET || static_cast<int>(i) >= rc)
        groups.emplace_back();
      else
        groups.push_back(line.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i]));
    }
    return Fit::Matched;
  }

 private:
  static PCRE2_SPTR ptr(std::string_view s) { return reinterpret_cast<PCRE2_SPTR>(s.data()); }
  pcre2_code* code_ = nullptr;
};

constexpr std::string_view UNITTEST_STATUS = "(ok|FAIL|ERROR|skipped|expected failure|unexpected success)";

Status unittest_status(std::string_view word) {
  if (word == "ok" || word == "expected failure") return Status::Passed;
  if (word == "skipped") return Status::Skipped;
  return Status::Failed;
}

Status rust_status(std::string_view word) {
  return word == "ok" ? Status::Passed : word == "ignored" ? Status::Skipped : Status::Failed;
}

// The longest prefix of `bytes` that is valid UTF-8: no character of a form
// matches past it.
std::size_t valid_prefix(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t next = i;
    if (!tarn_domain::json::next_code_point(bytes, next)) break;
    i = next;
  }
  return i;
}

// A doc test: "test FILE - ITEM (line N)... ... STATUS", where the name may
// hold spaces, further "(line N)" and " ... ". The name runs to the first
// status after the last "(line N)" that a status still follows, which is what
// a backtracking `test (\S+ - .+ \(line \d+\).*?) \.\.\. (ok|FAILED|ignored)`
// reads, found here in one pass instead of one per "(line N)".
Fit rust_doc(std::string_view line, const Form& head, const Form& line_no, std::string_view& name,
             std::string_view& word) {
  std::vector<std::string_view> g;
  if (auto fit = head.match(line, g); fit != Fit::Matched) return fit;
  const std::size_t from = g[0].size();
  const std::string_view text = line.substr(0, valid_prefix(line));
  if (text.size() <= from) return Fit::Unmatched;
  struct Mark {
    std::size_t at;
    std::string_view word;
  };
  std::vector<Mark> marks;
  for (auto at = text.find(" ... ", from); at != std::string_view::npos; at = text.find(" ... ", at + 1))
    for (std::string_view w : {"ok", "FAILED", "ignored"})
      if (text.substr(at + 5).starts_with(w)) marks.push_back({at, w});
  if (marks.empty()) return Fit::Unmatched;
  std::vector<std::size_t> opens;
  for (auto at = text.find("(line ", from + 1); at != std::string_view::npos;
       at = text.find("(line ", at + 1))
    opens.push_back(at);
  for (auto q = opens.rbegin(); q != opens.rend(); ++q) {
    if (*q >= marks.back().at) continue;
    const auto fit = line_no.match(text.substr(*q), g);
    if (fit == Fit::OverLimit) return fit;
    if (fit == Fit::Unmatched || *q + g[0].size() > marks.back().at) continue;
    const auto mark = std::ranges::lower_bound(marks, *q + g[0].size(), {}, &Mark::at);
    name = line.substr(5, mark->at - 5);
    word = mark->word;
    return Fit::Matched;
  }
  return Fit::Unmatched;
}

// White space as the patterns' \s reads it with Unicode properties: U+180E
// counts too, as it did before Unicode 6.3.
bool ucp_space(char32_t c) { return c == 0x180E || util::unicode_space(c); }

// The suite title of "▶ title": the rest of a valid UTF-8 line without its
// trailing white space, keeping at least one character (`(.+?)\s*$`, read
// without its quadratic backtracking over a run of spaces).
std::optional<std::string_view> suite_title(std::string_view rest) {
  if (rest.empty() || valid_prefix(rest) != rest.size()) return std::nullopt;
  std::size_t keep = 0;
  std::size_t i = 0;
  while (i < rest.size()) {
    const char32_t cp = *tarn_domain::json::next_code_point(rest, i);
    if (keep == 0 || !ucp_space(cp)) keep = i;
  }
  return rest.substr(0, keep);
}

}  // namespace

Reading read(std::string_view output) {
  static const Form unittest(fmt::format("(\\w+) \\(([\\w.]+)\\) \\.\\.\\. {}", UNITTEST_STATUS));
  // A test with a docstring: its name alone, the status at the end of the next line.
  static const Form unittest_head("(\\w+) \\(([\\w.]+)\\)$");
  static const Form unittest_tail(fmt::format(".* \\.\\.\\. {}", UNITTEST_STATUS));
  // A subtest, indented under its test: one failing fails the test.
  static const Form subtest(fmt::format("\\s+(\\w+) \\(([\\w.]+)\\) .*\\.\\.\\. {}", UNITTEST_STATUS));
  static const Form rust("test (\\S+) \\.\\.\\. (ok|FAILED|ignored)");
  static const Form rust_doc_head("test \\S+ - ");
  static const Form rust_doc_line("\\(line \\d+\\)");
  static const Form node("(\\s*)(✔|✖|﹣) (.+?) \\([\\d.]+ms\\)( # SKIP| # TODO)?$");
  static const Form node_suite("(\\s*)▶ ");

  Reading reading;
  Report& report = reading.tests;
  std::set<std::string, std::less<>> failed_by_subtest;
  // Suites open with "▶ name" and close with a mark line at the same indent,
  // which is the suite's, not a test's.
  std::set<std::pair<std::string, std::string>> open_suites;
  std::optional<std::string> pending;
  bool node_on = true;
  auto record = [&](std::string_view name, Status status) {
    auto it = report.find(name);
    if (it == report.end())
      report.emplace(std::string(name), status);
    else if (!failed_by_subtest.contains(name))
      it->second = status;
  };
  std::vector<std::string_view> m;
  std::string_view rest = output;
  while (!rest.empty()) {
    const auto lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::optional<std::string> head = std::move(pending);
    pending.reset();
    // A form that gives up on the line leaves it unread, as a line of no
    // known form: a later form must not read what an earlier one might have.
    bool over = false;
    auto fits = [&](const Form& form, std::string_view text) {
      const Fit fit = form.match(text, m);
      if (fit == Fit::OverLimit) over = true;
      return fit == Fit::Matched;
    };
    auto done = [&] {
      if (over) ++reading.lines_over_limit;
      return over;
    };
    if (fits(unittest, line)) {
      record(m[2], unittest_status(m[3]));
      continue;
    }
    if (done()) continue;
    if (fits(rust, line)) {
      record(m[1], rust_status(m[2]));
      continue;
    }
    if (done()) continue;
    std::string_view doc_name, doc_word;
    const Fit doc = rust_doc(line, rust_doc_head, rust_doc_line, doc_name, doc_word);
    if (doc == Fit::Matched) {
      record(doc_name, rust_status(doc_word));
      continue;
    }
    over = doc == Fit::OverLimit;
    if (done()) continue;
    if (fits(subtest, line)) {
      if (unittest_status(m[3]) == Status::Failed) {
        report[std::string(m[2])] = Status::Failed;
        failed_by_subtest.emplace(m[2]);
      }
      continue;
    }
    if (done()) continue;
    if (head) {
      if (fits(unittest_tail, line)) {
        record(*head, unittest_status(m[1]));
        continue;
      }
      if (done()) continue;
    }
    if (fits(unittest_head, line)) {
      pending = std::string(m[2]);
      continue;
    }
    if (done()) continue;
    if (line.starts_with("✖ failing tests")) node_on = false;
    if (!node_on) continue;
    if (fits(node_suite, line)) {
      const std::string indent(m[1]);
      if (auto title = suite_title(line.substr(m[0].size()))) {
        open_suites.emplace(indent, std::string(*title));
        continue;
      }
    }
    if (done()) continue;
    if (fits(node, line)) {
      const std::string name(provider::text::trim(m[3]));
      if (open_suites.erase({std::string(m[1]), name})) continue;
      Status status = m[2] == "✔" ? Status::Passed : m[2] == "✖" ? Status::Failed : Status::Skipped;
      if (!m[4].empty()) status = Status::Skipped;
      record(name, status);
      continue;
    }
    done();
  }
  return reading;
}

Report parse(std::string_view output) { return read(output).tests; }

std::optional<api::TestSummary> summarize(const Report* baseline, const Report& current) {
  if (current.empty()) return std::nullopt;
  api::TestSummary s;
  s.total = static_cast<std::uint32_t>(current.size());
  for (const auto& [name, status] : current) {
    if (status == Status::Passed) ++s.passed;
    if (status == Status::Failed) ++s.failed;
    if (status == Status::Skipped) ++s.skipped;
    const Status* then = nullptr;
    if (baseline)
      if (auto it = baseline->find(name); it != baseline->end()) then = &it->second;
    if (!then) {
      if (status == Status::Failed) s.new_failing.push_back(name);
      continue;
    }
    if (status == Status::Passed && *then == Status::Failed) s.fixed.push_back(name);
    if (status == Status::Failed && *then == Status::Passed) s.regressed.push_back(name);
    if (status == Status::Failed && *then == Status::Failed) s.still_failing.push_back(name);
  }
  return s;
}

}  // namespace tarn_engine::agent::testreport

namespace tarn_engine::agent {

namespace {

constexpr auto SYNTAX_BUDGET = std::chrono::milliseconds(500);

std::string_view stem_of(std::string_view path) {
  const auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return name.substr(0, name.find('.'));
}

}  // namespace

bool ran_no_tests(std::string_view output) {
  return output.starts_with("Ran 0 tests in ") ||
         output.find("\nRan 0 tests in ") != std::string_view::npos ||
         output.find("ℹ tests 0\n") != std::string_view::npos;
}

bool suite_failed_to_load(std::string_view output) {
  for (std::string_view marker :
       {"ImportError", "ModuleNotFoundError", "ImproperlyConfigured", "unittest.loader._FailedTest",
        "errors during collection", "Cannot find module", "ERR_MODULE_NOT_FOUND",
        "could not find `Cargo.toml`"})
    if (output.find(marker) != std::string_view::npos) return true;
  return false;
}

bool related_tests_fail(const Work& work, const std::vector<std::string>& changed,
                        const std::vector<std::string>& failing) {
  std::vector<std::string_view> searched;
  for (const auto& path : changed)
    if (auto stem = stem_of(path); stem.size() >= 2) searched.push_back(stem);
  std::vector<std::string_view> related;
  for (const auto& [path, file] : work.tree.files()) {
    bool hit = std::find(changed.begin(), changed.end(), path) != changed.end();
    if (!hit && provider::text::valid_utf8(file.contents))
      for (auto stem : searched)
        if (file.contents.str().find(stem) != std::string::npos) {
          hit = true;
          break;
        }
    if (hit) related.push_back(stem_of(path));
  }
  for (const auto& name : failing)
    for (auto stem : related)
      if (name.find(stem) != std::string::npos) return true;
  return false;
}

std::string_view outcome_str(tarn_domain::api::CheckOutcome outcome) { return outcome_word(outcome); }

std::string syntax_note(const std::string* before, std::string_view path, const std::string* after) {
  const auto lang = index::cst::Lang::from_path(path);
  if (!lang || !after) return {};
  const auto now = index::cst::syntax_errors(*lang, *after, SYNTAX_BUDGET, 3);
  if (!now) return {};
  std::optional<index::cst::SyntaxErrors> then;
  if (before) then = index::cst::syntax_errors(*lang, *before, SYNTAX_BUDGET, 0);
  if (then ? now->total <= then->total : now->total == 0) return {};
  std::string listed;
  for (const auto& note : now->notes) {
    if (!listed.empty()) listed += '\n';
    listed += fmt::format("  line {}: {}", note.line, note.excerpt);
  }
  return fmt::format(
      "\nSyntax check ({}): this change leaves {} syntax error{} in {}. Fix before continuing:\n{}",
      lang->name(), now->total, now->total == 1 ? "" : "s", path, listed);
}

}  // namespace tarn_engine::agent
