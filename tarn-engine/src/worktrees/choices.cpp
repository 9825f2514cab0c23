// Whether an environment file's setup or clean-up script may run on the
// host. A script runs unless the file holds content an agent run wrote (a
// change candidate's file, applied or not, or a run's checkpoint, which a
// live run records before it writes the project) that the person has not
// chosen since. The first worktree made with such a file is refused and the
// content remembered as flagged; naming the same environment again with that
// same content is the person's choice, and runs it.
#include <algorithm>

#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/runtime/runtime.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/worktrees/worktrees.hpp"

namespace tarn_engine::worktrees {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using storage::Connection;

namespace {

// Any workspace counts: a worktree's files reach its project by a merge.
Result<bool> written_by_a_run(Connection& c, std::string& file, std::string& digest) {
  auto candidate = TRY(c.query_optional<std::int64_t>(
      "SELECT 1 FROM candidate_files WHERE path = ? AND after_digest = ? LIMIT 1", file, digest));
  if (candidate) return true;
  auto checkpoint = TRY(c.query_optional<std::int64_t>(
      "SELECT 1 FROM agent_checkpoints, json_each(CASE WHEN json_valid(changes) THEN changes ELSE '[]' END) "
      "AS e "
      "WHERE json_extract(e.value, '$.path') = ? AND json_extract(e.value, '$.digest') = ? LIMIT 1",
      file, digest));
  return checkpoint.has_value();
}

}  // namespace

fs::path Worktrees::choices_path() const { return engine_.storage().data_dir() / CHOICES_FILE; }

asio::awaitable<bool> Worktrees::script_allowed(std::string root, std::string file, std::string digest,
                                                bool choosing) {
  auto reading = runtime::run_blocking(
      [](fs::path& path) { return read_choices(path).value_or(EnvironmentChoices{}); }, choices_path());
  EnvironmentChoices choices = co_await std::move(reading);
  auto it = std::find_if(choices.choices.begin(), choices.choices.end(),
                         [&](const EnvironmentChoice& c) { return c.root == root && c.file == file; });
  if (it != choices.choices.end() && it->chosen == digest) co_return true;

  auto asking = engine_.storage().read(written_by_a_run, file, digest);
  auto written = co_await std::move(asking);
  // A failed look-up counts as written: the script is refused, not risked.
  if (written && !*written) co_return true;
  if (!choosing) co_return false;

  if (it == choices.choices.end()) {
    choices.choices.push_back({.root = std::move(root), .file = std::move(file)});
    it = std::prev(choices.choices.end());
  }
  const bool confirmed = it->flagged == digest;
  if (confirmed) {
    it->chosen = std::move(digest);
    it->flagged.reset();
  } else {
    it->flagged = std::move(digest);
  }
  auto saving = runtime::run_blocking(
      [](fs::path& path, EnvironmentChoices& choices) { return save_choices_file(path, choices); },
      choices_path(), std::move(choices));
  // Unsaved, the choice would not be there for the clean-up; the person is
  // asked again rather than the script run on a choice that was not kept.
  if (co_await std::move(saving)) co_return false;
  co_return confirmed;
}

}  // namespace tarn_engine::worktrees
