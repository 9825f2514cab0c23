// The review diff: what changed in a working tree, file by file and hunk by
// hunk, with ids that staging and discarding check before they act. It never
// writes the repository's index: new files come in through a scratch copy.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/api/git.hpp"
#include "tarn-engine/src/git/scratch.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine::git {
struct Repo;
}

namespace tarn_engine::git_review {

struct RawEntry {
  std::string path;
  std::string old_mode;
  std::string new_mode;
  std::string raw;
  std::optional<std::string> from;
  char status = 'M';
};

struct Hunk {
  std::string header;
  std::vector<std::string> lines;
  std::uint32_t old_start = 0, old_lines = 0, new_start = 0, new_lines = 0;
};

struct DiffEntry {
  tarn_domain::api::GitDiffFile file;
  std::string section;
  std::string id;
  bool untracked = false;
};

struct SourceDiff {
  std::vector<DiffEntry> entries;
  std::optional<std::string> base;
  std::optional<std::string> merge_base;
  std::uint32_t untracked_skipped = 0;
  bool truncated = false;

  tarn_domain::api::GitDiffResponse response(tarn_domain::api::GitDiffSource source,
                                             const git::Repo& repo) &&;
};

// Makes "{prefix}{id}.index" in the git folder, a copy of the repository's
// index when it has one; "Couldn't read the index: ..." when the copy fails.
boost::asio::awaitable<Result<Scratch>> make_scratch_async(std::string git_dir, std::string prefix);

using LineCounts = std::map<std::string, std::optional<std::pair<std::uint32_t, std::uint32_t>>>;

std::pair<std::vector<RawEntry>, std::string_view> split_raw(std::string_view bytes);
LineCounts numstat_counts(std::string_view rest);
std::vector<std::string_view> sections(std::string_view patch);
std::pair<std::string, std::vector<Hunk>> parse_section(std::string_view section);
std::pair<std::uint32_t, std::uint32_t> range(std::string_view side);
std::vector<std::string> hunk_ids(std::string_view path, const std::vector<Hunk>& hunks);
std::string hunk_patch(std::string_view head, const Hunk& hunk);
bool same_diff(std::string_view shown, std::string_view patch);
std::string short_hash(const std::vector<std::string_view>& texts);

boost::asio::awaitable<Result<SourceDiff>> source_diff(const git::Repo& repo,
                                                       tarn_domain::api::GitDiffSource source,
                                                       std::optional<std::string> base);

}  // namespace tarn_engine::git_review
