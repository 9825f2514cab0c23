#include "tarn-engine/src/agent/testreport/testreport.hpp"

#include <fmt/format.h>

#include <chrono>

#include "tarn-engine/src/agent/lifecycle/run_report.hpp"
#include "tarn-engine/src/agent/turns/work.hpp"
#include "tarn-engine/src/agent/verify/pattern.hpp"
#include "tarn-engine/src/index/cst.hpp"
#include "tarn-engine/src/provider/text.hpp"

namespace tarn_engine::agent::testreport {

namespace api = tarn_domain::api;
using verify::Pattern;

namespace {

const Pattern& compiled(std::string_view expression) {
  // The expressions are fixed and compile; a failure is a programming fault.
  static thread_local std::map<std::string, Pattern, std::less<>> cache;
  auto it = cache.find(expression);
  if (it == cache.end()) it = cache.emplace(std::string(expression), *Pattern::compile(expression)).first;
  return it->second;
}

constexpr std::string_view UNITTEST_STATUS = "(ok|FAIL|ERROR|skipped|expected failure|unexpected success)";

Status unittest_status(std::string_view word) {
  if (word == "ok" || word == "expected failure") return Status::Passed;
  if (word == "skipped") return Status::Skipped;
  return Status::Failed;
}

}  // namespace

Report parse(std::string_view output) {
  const Pattern& unittest = compiled(fmt::format("(\\w+) \\(([\\w.]+)\\) \\.\\.\\. {}", UNITTEST_STATUS));
  // A test with a docstring: its name alone, the status at the end of the next line.
  const Pattern& unittest_head = compiled("(\\w+) \\(([\\w.]+)\\)$");
  const Pattern& unittest_tail = compiled(fmt::format(".* \\.\\.\\. {}", UNITTEST_STATUS));
  // A subtest, indented under its test: one failing fails the test.
  const Pattern& subtest =
      compiled(fmt::format("\\s+(\\w+) \\(([\\w.]+)\\) .*\\.\\.\\. {}", UNITTEST_STATUS));
  const Pattern& rust = compiled("test (\\S+) \\.\\.\\. (ok|FAILED|ignored)");
  const Pattern& rust_doc = compiled("test (\\S+ - .+ \\(line \\d+\\).*?) \\.\\.\\. (ok|FAILED|ignored)");
  const Pattern& node = compiled("(\\s*)(✔|✖|﹣) (.+?) \\([\\d.]+ms\\)( # SKIP| # TODO)?$");
  const Pattern& node_suite = compiled("(\\s*)▶ (.+?)\\s*$");

  Report report;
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
  std::string_view rest = output;
  while (!rest.empty()) {
    const auto lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::optional<std::string> head = std::move(pending);
    pending.reset();
    if (auto m = unittest.match_start(line)) {
      record((*m)[2], unittest_status((*m)[3]));
      continue;
    }
    if (auto m = rust.match_start(line)) {
      record((*m)[1], (*m)[2] == "ok"        ? Status::Passed
                      : (*m)[2] == "ignored" ? Status::Skipped
                                             : Status::Failed);
      continue;
    }
    if (auto m = rust_doc.match_start(line)) {
      record((*m)[1], (*m)[2] == "ok"        ? Status::Passed
                      : (*m)[2] == "ignored" ? Status::Skipped
                                             : Status::Failed);
      continue;
    }
    if (auto m = subtest.match_start(line)) {
      if (unittest_status((*m)[3]) == Status::Failed) {
        report[std::string((*m)[2])] = Status::Failed;
        failed_by_subtest.emplace((*m)[2]);
      }
      continue;
    }
    if (head) {
      if (auto m = unittest_tail.match_start(line)) {
        record(*head, unittest_status((*m)[1]));
        continue;
      }
    }
    if (auto m = unittest_head.match_start(line)) {
      pending = std::string((*m)[2]);
      continue;
    }
    if (line.starts_with("✖ failing tests")) node_on = false;
    if (!node_on) continue;
    if (auto m = node_suite.match_start(line)) {
      open_suites.emplace(std::string((*m)[1]), std::string((*m)[2]));
      continue;
    }
    if (auto m = node.match_start(line)) {
      const std::string name(provider::text::trim((*m)[3]));
      if (open_suites.erase({std::string((*m)[1]), name})) continue;
      Status status = (*m)[2] == "✔" ? Status::Passed : (*m)[2] == "✖" ? Status::Failed : Status::Skipped;
      if (!(*m)[4].empty()) status = Status::Skipped;
      record(name, status);
    }
  }
  return report;
}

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
        if (file.contents.find(stem) != std::string::npos) {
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
