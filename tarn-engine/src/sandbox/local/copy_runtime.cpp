/*
 * Each operation turns its workspace spec into a host folder, refuses the spec if it has no
 * "macos:" prefix, then hands the file work to run_blocking and awaits the result, so the
 * coroutine does no disk work itself. The methods share no state but that folder on disk: prepare
 * fills it afresh, sync changes it in place, capture reads it back and remove deletes it. Failures
 * come back as texts.
 */
#include "tarn-engine/src/sandbox/local/copy_runtime.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <filesystem>
#include <system_error>
#include <utility>

#include "tarn-engine/src/runtime/runtime.hpp"
#include "tarn-engine/src/sandbox/local/copies.hpp"

namespace tarn_engine::local_sandbox {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// A "bind:/src" spec ends here too, so prepare and remove, which delete whole trees, never act on
// a bound host folder.
std::unexpected<std::string> not_a_copy(const std::string& workspace) {
  return std::unexpected("not a local workspace copy: " + workspace);
}

}  // namespace

asio::awaitable<RuntimeResult<void>> CopyRuntime::prepare(std::string workspace, std::string,
                                                          std::vector<FileEntry> files, WorkspaceOwner) {
  auto folder = macos_copy_path(workspace);
  if (!folder) co_return not_a_copy(workspace);
  auto fill = [](const fs::path& folder, const std::vector<FileEntry>& files) -> RuntimeResult<void> {
    std::error_code ec;
    fs::remove_all(folder, ec);  // a leftover of the same name; a failure shows in the writes
    // This call sets ec anew, so the check below sees only its outcome and not that of remove_all.
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(ec.message());
    return write_copy(folder, files, {});
  };
  co_return co_await runtime::run_blocking(fill, std::move(*folder), std::move(files));
}

asio::awaitable<RuntimeResult<bool>> CopyRuntime::exists(std::string workspace) {
  auto folder = macos_copy_path(workspace);
  if (!folder) co_return not_a_copy(workspace);
  // A missing folder, a plain file or a failed lookup all answer false; the only error is a spec
  // of another kind.
  auto look = [](const fs::path& folder) -> RuntimeResult<bool> {
    std::error_code ec;
    return fs::is_directory(folder, ec);
  };
  co_return co_await runtime::run_blocking(look, std::move(*folder));
}

asio::awaitable<RuntimeResult<void>> CopyRuntime::sync(std::string workspace, std::string,
                                                       std::vector<FileEntry> files,
                                                       std::vector<std::string> deletions) {
  auto folder = macos_copy_path(workspace);
  if (!folder) co_return not_a_copy(workspace);
  auto job = [](const fs::path& root, const std::vector<FileEntry>& files,
                const std::vector<std::string>& deletions) { return write_copy(root, files, deletions); };
  auto written =
      co_await runtime::run_blocking(job, std::move(*folder), std::move(files), std::move(deletions));
  if (!written) co_return std::unexpected("updating the workspace: " + written.error());
  co_return RuntimeResult<void>{};
}

asio::awaitable<RuntimeResult<std::vector<FileEntry>>> CopyRuntime::capture(std::string workspace,
                                                                            std::string) {
  auto folder = macos_copy_path(workspace);
  if (!folder) co_return not_a_copy(workspace);
  // Without stamps each capture reads every file again, up to COPY_READ_LIMIT in total.
  auto job = [](const fs::path& root) { return read_copy(root); };
  auto read = co_await runtime::run_blocking(job, std::move(*folder));
  if (!read) co_return std::unexpected("reading the workspace: " + read.error());
  co_return std::move(*read);
}

asio::awaitable<RuntimeResult<void>> CopyRuntime::remove(std::string workspace) {
  auto folder = macos_copy_path(workspace);
  if (!folder) co_return not_a_copy(workspace);
  auto job = [](const fs::path& folder) -> RuntimeResult<void> {
    std::error_code ec;
    // The status is taken without following a link, so a link standing at the folder's path is
    // left alone. A folder already gone counts as success, which lets remove be repeated.
    const auto st = fs::symlink_status(folder, ec);
    if (ec || !fs::is_directory(st)) return {};
    // remove_all removes links inside without following them.
    fs::remove_all(folder, ec);
    if (ec) return std::unexpected(ec.message());
    return {};
  };
  co_return co_await runtime::run_blocking(job, std::move(*folder));
}

}  // namespace tarn_engine::local_sandbox
