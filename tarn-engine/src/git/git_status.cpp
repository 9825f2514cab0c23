// "workspace.git_status": the light file status that marks files in the
// project's tree. A read through the runner, so the repository's config
// starts nothing; it never fails because of git.
#include <sys/stat.h>

#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/git/git.hpp"
#include "tarn-engine/src/git/runner.hpp"
#include "tarn-engine/src/git/status.hpp"
#include "tarn-engine/src/github/names.hpp"
#include "tarn-engine/src/workspace/registry.hpp"
#include "tarn-engine/src/workspace/workspace.hpp"

namespace tarn_engine::git {

namespace asio = boost::asio;
namespace api = tarn_domain::api;

asio::awaitable<Result<api::GitStatusResponse>> Git::git_status(std::string workspace_id) {
  constexpr std::size_t FILES_SHOWN = 5000;
  auto looking = engine_.workspaces().workspace(std::move(workspace_id));
  auto ws_r = co_await std::move(looking);
  auto ws = CO_TRY(std::move(ws_r));
  api::GitStatusResponse answer;
  const std::string root = ws->root().string();
  auto program = github::git_path();
  struct stat st;
  if (!program || ::lstat((root + "/.git").c_str(), &st) != 0) co_return answer;

  RunParams params{.program = *program,
                   .root = root,
                   .args = {"status", "--porcelain=v1", "-z", "--untracked-files=normal"},
                   .env = {{"GIT_OPTIONAL_LOCKS", "0"}},
                   .out_limit = listing_limit()};
  auto running = run_git(std::move(params));
  auto run = co_await std::move(running);
  if (!run || !run->ok) co_return answer;
  auto pairs = parse_porcelain(run->out);
  // The last entry of a cut listing is only its beginning; the answer says it is not the whole list.
  if (run->cut && !pairs.empty()) pairs.pop_back();
  answer.repository = true;
  answer.truncated = run->cut || pairs.size() > FILES_SHOWN;
  for (auto& [path, code] : pairs) {
    if (answer.files.size() >= FILES_SHOWN) break;
    answer.files.push_back({.path = std::move(path), .code = std::move(code)});
  }
  co_return answer;
}

}  // namespace tarn_engine::git
