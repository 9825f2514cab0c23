// The registry and settings files as the other worktree operations read and
// save them, and "git.settings" / "git.settings_update".
#include <fmt/format.h>

#include <algorithm>

#include "domain/json/utf8.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/runtime/error.hpp"
#include "tarn-engine/src/runtime/runtime.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/util/text.hpp"
#include "tarn-engine/src/worktrees/worktrees.hpp"

namespace tarn_engine::worktrees {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace api = tarn_domain::api;
using error::EngineError;
using tarn_domain::protocol::ErrorCode;
using tarn_domain::protocol::RetryClass;

namespace {

using error::refused;

// Covers white space, control characters (up to 0x1F, and 0x7F to 0x9F) and the single characters
// git forbids in a branch name.
bool prefix_char_refused(char32_t c) {
  if (util::unicode_space(c) || c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  return c == '~' || c == '^' || c == ':' || c == '?' || c == '*' || c == '[' || c == '\\';
}

bool good_prefix(std::string_view p) {
  // The limit is in bytes, not characters: 30 two-byte letters already fill it.
  if (p.size() > 60) return false;
  // A leading dash could make git read the branch name as an option. An empty prefix passes all
  // the checks and means none.
  if (p.starts_with('-')) return false;
  // Git allows neither sequence in a ref name, though each single character in them is allowed.
  if (p.find("..") != std::string_view::npos || p.find("@{") != std::string_view::npos) return false;
  // next_code_point moves `i` on by itself, so the loop has no step of its own.
  for (std::size_t i = 0; i < p.size();) {
    if (prefix_char_refused(tarn_domain::json::next_code_point(p, i).value_or(U'\uFFFD'))) return false;
  }
  return true;
}

}  // namespace

fs::path Worktrees::registry_path() const { return engine_.storage().data_dir() / REGISTRY_FILE; }
fs::path Worktrees::settings_path() const { return engine_.storage().data_dir() / SETTINGS_FILE; }
// recover_worktrees deletes marked folders under this root that no record names, so nothing else
// should keep such folders here.
fs::path Worktrees::default_worktree_root() const { return engine_.storage().data_dir() / DEFAULT_ROOT; }

// A registry that can't be read comes back empty. recover_worktrees calls read_registry itself
// because it has to tell that case from a list that is really empty.
asio::awaitable<Registry> Worktrees::registry() {
  auto read = [](fs::path& file) { return read_registry(file).value_or(Registry{}); };
  auto reading = runtime::run_blocking(read, registry_path());
  co_return co_await std::move(reading);
}

// Replaces the whole list, not one record. Deleting, restoring and recovery therefore hold mu_
// from their read to this save, or one would drop the other's change.
asio::awaitable<Result<void>> Worktrees::save_registry(Registry registry) {
  auto save = [](fs::path& file, Registry& registry) { return save_registry_file(file, registry); };
  auto saving = runtime::run_blocking(save, registry_path(), std::move(registry));
  auto ec = co_await std::move(saving);
  if (ec)
    co_return std::unexpected(
        refused(fmt::format("Couldn't save the worktree list: {}.", error::os_error_text(ec.value()))));
  co_return ok();
}

// Settings that can't be read give the defaults of StoredSettings.
asio::awaitable<StoredSettings> Worktrees::stored_settings() {
  auto read = [](fs::path& file) { return read_settings(file).value_or(StoredSettings{}); };
  auto reading = runtime::run_blocking(read, settings_path());
  co_return co_await std::move(reading);
}

// A blank root is shown as blank, with the default path beside it. The keep count is raised to at
// least 1, so a stored 0 is shown as 1.
api::GitSettings Worktrees::settings_view(const StoredSettings& stored) const {
  return api::GitSettings{
      .branch_prefix = stored.branch_prefix,
      .worktree_root = stored.worktree_root,
      .default_worktree_root = tarn_domain::json::lossy_utf8(default_worktree_root().native()),
      .auto_cleanup = stored.auto_cleanup,
      .keep_count = std::max<std::uint32_t>(stored.keep_count, 1),
      .fetch_before_worktree = stored.fetch_before_worktree};
}

asio::awaitable<fs::path> Worktrees::worktree_root() {
  auto reading = stored_settings();
  StoredSettings s = co_await std::move(reading);
  // Trimmed on reading too, so a stored root of nothing but spaces falls back to the default.
  std::string root(util::trim_unicode(s.worktree_root));
  if (root.empty()) co_return default_worktree_root();
  co_return expand_home(root);
}

asio::awaitable<Result<api::GitSettings>> Worktrees::git_settings() {
  auto reading = stored_settings();
  StoredSettings s = co_await std::move(reading);
  co_return settings_view(s);
}

// Fields missing from the patch keep their stored value. The changes are made to a local copy and
// saved once at the end, so one refused field leaves the file as it was, even when the fields
// before it were good.
asio::awaitable<Result<api::GitSettings>> Worktrees::git_settings_update(api::GitSettingsPatch patch) {
  // Held from the read to the save, so that two updates at once can't lose each other's fields.
  auto guard = co_await mu_.lock();
  auto reading = stored_settings();
  StoredSettings s = co_await std::move(reading);
  if (patch.branch_prefix) {
    std::string prefix(util::trim_unicode(*patch.branch_prefix));
    if (!good_prefix(prefix))
      co_return std::unexpected(
          refused("That prefix can't start a branch name. Use letters, digits, dashes and slashes."));
    s.branch_prefix = std::move(prefix);
  }
  if (patch.worktree_root) {
    std::string root(util::trim_unicode(*patch.worktree_root));
    // The expanded path is tested but the text is stored as given, and worktree_root expands it at
    // each use. A relative "work/trees" is refused; blank is allowed and means the default.
    if (!root.empty() && !expand_home(root).is_absolute())
      co_return std::unexpected(
          refused("Use a full path for the worktree root (or leave it blank for the default)."));
    s.worktree_root = std::move(root);
  }
  if (patch.auto_cleanup) s.auto_cleanup = *patch.auto_cleanup;
  if (patch.keep_count) {
    // Both ends are allowed: 1 and 1000 pass, 0 and 1001 are refused.
    if (*patch.keep_count < 1 || *patch.keep_count > 1000)
      co_return std::unexpected(refused("Keep at least 1 worktree (and at most 1000)."));
    s.keep_count = *patch.keep_count;
  }
  if (patch.fetch_before_worktree) s.fetch_before_worktree = *patch.fetch_before_worktree;
  auto save = [](fs::path& file, StoredSettings& s) { return save_settings_file(file, s); };
  // `s` isn't moved away here, since the answer below is built from it.
  auto saving = runtime::run_blocking_kept(save, settings_path(), s);
  auto ec = co_await std::move(saving);
  if (ec)
    co_return std::unexpected(
        refused(fmt::format("Couldn't save the settings: {}.", error::os_error_text(ec.value()))));
  co_return settings_view(s);
}

}  // namespace tarn_engine::worktrees
