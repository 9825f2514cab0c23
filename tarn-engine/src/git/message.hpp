// Model-written commit messages and pull-request texts: what the model is
// shown (bounded everywhere), the tools it must call, and how its answer is
// cleaned. The texts helpers here are also used by the automation drafts.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/api/git.hpp"
#include "tarn-engine/src/provider/error.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine::git {

struct Repo;

// (path, (added, removed)); the counts are absent for a binary file.
using Numstat = std::vector<std::pair<std::string, std::optional<std::pair<std::uint32_t, std::uint32_t>>>>;

struct ChosenDiff {
  Numstat numstat;
  std::string patch;
  std::vector<std::string> left_out;  // secret files and large new files
};

// The text cut at `max` bytes on a character boundary.
std::string truncate(std::string_view text, std::size_t max);
// `git diff --numstat -z` output.
Numstat parse_numstat(std::string_view raw);
// A unified diff fitted into about `budget` bytes, keeping the start of
// every file that fits; lock and secret files shrink to their header line.
std::string fit_patch(std::string_view patch, std::size_t budget);
// The text without what would make git or a terminal show it other than as
// written: controls other than line feed and tab (NUL, escape, DEL, C1; a
// carriage return becomes a line end) and the bidirectional embeddings,
// overrides and isolates.
std::string drop_controls(std::string_view text);
// A model's commit message, controls dropped, as a subject line and an optional body.
std::optional<std::string> clean_message(std::string_view text);
std::optional<std::string> clean_title(std::string_view text);

extern const std::string_view COMMIT_SYSTEM;
extern const std::string_view PR_SYSTEM;
nlohmann::json commit_tool();
nlohmann::json pr_tool();

// The chosen files' diff through a scratch index; none when any step fails.
boost::asio::awaitable<std::optional<ChosenDiff>> chosen_diff(
    const Repo& repo, std::vector<tarn_domain::api::GitChange> chosen);
boost::asio::awaitable<std::vector<std::string>> recent_subjects(const Repo& repo);
// The user messages the model reads.
boost::asio::awaitable<std::string> commit_context(const Repo& repo,
                                                   std::vector<tarn_domain::api::GitChange> chosen);
boost::asio::awaitable<Result<std::string>> pr_context(const Repo& repo, std::string base);

// A failed model call in words for the person.
error::EngineError model_failure(const provider::ProviderError& failure);

}  // namespace tarn_engine::git
