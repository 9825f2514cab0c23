// The sandbox's copy of the project around one cloud run: `sync_up` brings it
// in line with the project folder before the command, `sync_down` brings back
// what the command changed. Both compare SHA-256 digests and move only files
// that differ, packed in one archive each way.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tarn-engine/src/sandbox/daytona/client.hpp"
#include "tarn-engine/src/sandbox/daytona/sync.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine::workspace {
class Workspace;
}

namespace tarn_engine::cloud {

using sandbox::daytona::FileMap;

// What the sandbox holds, and the listing's exit code when it ended non-zero
// with output: then files it could not read are missing from the map.
struct Listing {
  FileMap files;
  std::optional<std::int64_t> partial_exit;
};
// SANDBOX_UNAVAILABLE, AFTER_BACKOFF.
boost::asio::awaitable<Result<Listing>> listing(sandbox::daytona::Client client,
                                                sandbox::daytona::SandboxRef sandbox);

// Uploads what differs, deletes what only the sandbox has (top-level build
// output kept); the sandbox's files as they are now: the baseline.
boost::asio::awaitable<Result<FileMap>> sync_up(std::string operation_id, sandbox::daytona::Client client,
                                                sandbox::daytona::SandboxRef sandbox,
                                                std::shared_ptr<workspace::Workspace> ws);

// Writes what the command made or changed since the baseline and removes what
// it deleted; secret files neither come back nor go. After a partial listing
// nothing is removed, and files over 10 MiB are not brought back: both are
// written first, then named in the failure.
boost::asio::awaitable<Result<void>> sync_down(std::string operation_id, sandbox::daytona::Client client,
                                               sandbox::daytona::SandboxRef sandbox,
                                               std::shared_ptr<workspace::Workspace> ws, FileMap baseline);

}  // namespace tarn_engine::cloud
