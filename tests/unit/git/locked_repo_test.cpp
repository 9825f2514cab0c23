// The preamble of the changing git actions: the project's lock, then its
// repository or the action's refusal.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "domain/api/workspace.hpp"
#include "tarn-engine/src/git/git.hpp"
#include "tarn-engine/src/git/repo.hpp"
#include "tarn-engine/src/workspace/registry.hpp"
#include "tests/support/engine_fixture.hpp"
#include "tests/support/processes.hpp"

namespace locked_repo_test {
namespace {

namespace fs = std::filesystem;
using tarn_domain::protocol::ErrorCode;
using tarn_domain::protocol::RetryClass;

// LockedRepo holds the lock and has no empty state, which a test's run
// needs: these report what they saw instead.
boost::asio::awaitable<tarn_engine::Result<std::string>> locked_root(
    tarn_engine::git::Git& git, std::string id, std::optional<std::string> missing = {}) {
  // Without `missing`, the one-argument overload supplies its own refusal text; with it, the
  // caller's sentence becomes the error message. Both arguments are moved, so neither may be used
  // after this line.
  auto locking =
      missing ? git.locked_repo(std::move(id), std::move(*missing)) : git.locked_repo(std::move(id));
  auto locked = co_await std::move(locking);
  if (!locked) co_return std::unexpected(std::move(locked.error()));
  // Only the root string is copied out. `locked` is destroyed as the coroutine finishes, so the
  // caller gets the answer without the lock.
  co_return locked->repo.root;
}

// The counterpart of locked_root that asks for the repository without taking the project's lock,
// so it can run while another action holds it.
boost::asio::awaitable<tarn_engine::Result<std::string>> required_root(tarn_engine::git::Git& git,
                                                                       std::string id) {
  auto opening = git.required_repo(std::move(id));
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  co_return opened->root;
}

// While one action holds the project: a second action, then a read.
boost::asio::awaitable<std::vector<tarn_engine::Result<std::string>>> while_held(tarn_engine::git::Git& git,
                                                                                 std::string id) {
  // Filled in a fixed order the test indexes by: the holder's root, the second action's result,
  // the read's result.
  std::vector<tarn_engine::Result<std::string>> seen;
  auto locking = git.locked_repo(id);
  auto locked = co_await std::move(locking);
  // A failed first lock ends the run with a single entry, which the test's size check catches
  // before it indexes further.
  if (!locked) {
    seen.push_back(std::unexpected(std::move(locked.error())));
    co_return seen;
  }
  // `locked` stays in scope until the final co_return, so both calls below run while the lock is
  // held.
  seen.push_back(locked->repo.root);
  // The second attempt has to be refused rather than queued: the holder is this same coroutine, so
  // waiting for the lock here would never end.
  auto second = locked_root(git, id);
  seen.push_back(co_await std::move(second));
  auto read = required_root(git, id);
  seen.push_back(co_await std::move(read));
  co_return seen;
}

class LockedRepo : public tarn_test::EngineTest {
 protected:
  // Makes a folder under the fixture's temporary directory, turns it into a git repository only
  // when `repository` is set, and opens it as a workspace.
  tarn_domain::api::WorkspaceInfo open(const std::string& name, bool repository) {
    const fs::path root = tmp_ / name;
    fs::create_directories(root);
    if (repository) tarn_test::shell_output("git init -q " + root.string());
    auto info = run(engine_->workspaces().open_workspace(root.string()));
    EXPECT_TRUE(info) << info.error().message;
    return *info;
  }
};

TEST_F(LockedRepo, RefusesWithTheActionsWordsAndLeavesTheLockFree) {
  const auto plain = open("plain", false);
  auto& git = engine_->git();
  auto locked = run(locked_root(git, plain.workspace_id));
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().code, ErrorCode::InvalidTransition);
  EXPECT_EQ(locked.error().retry_class, RetryClass::USER_ACTION);
  EXPECT_EQ(locked.error().message, "This project isn't a git repository.");
  // Only the wording is the caller's.
  auto worded = run(locked_root(git, plain.workspace_id, "This action requires a Git repository."));
  ASSERT_FALSE(worded);
  EXPECT_EQ(worded.error().message, "This action requires a Git repository.");
  auto required = run(required_root(git, plain.workspace_id));
  ASSERT_FALSE(required);
  EXPECT_EQ(required.error().code, ErrorCode::InvalidTransition);
  EXPECT_EQ(required.error().message, "This project isn't a git repository.");
  // Has to come after the refusals above: had one of them kept the lock, it could not be taken
  // here.
  EXPECT_TRUE(git.git_lock(plain.workspace_id));
}

TEST_F(LockedRepo, HoldsTheProjectsLockWhileItLives) {
  const auto repo = open("repo", true);
  auto& git = engine_->git();
  const auto seen = run(while_held(git, repo.workspace_id));
  // Asserted, not expected, because the lines below index up to seen[2].
  ASSERT_EQ(seen.size(), 3u);
  ASSERT_TRUE(seen[0]) << seen[0].error().message;
  EXPECT_EQ(*seen[0], repo.root_path);
  ASSERT_FALSE(seen[1]);
  EXPECT_EQ(seen[1].error().code, ErrorCode::Busy);
  EXPECT_EQ(seen[1].error().message, "another git action is running in this project");
  // Reading needs no lock.
  ASSERT_TRUE(seen[2]) << seen[2].error().message;
  EXPECT_EQ(*seen[2], repo.root_path);
  // Gone with the action that held it.
  EXPECT_EQ(run(locked_root(git, repo.workspace_id)), repo.root_path);
}

}  // namespace
}  // namespace locked_repo_test
