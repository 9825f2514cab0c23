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

// What the sandbox holds, and why the listing does not prove itself whole
// (a non-zero exit with output, no end line, a folder or file it could not
// read): then files may be missing from the map.
struct Listing {
  FileMap files;
  std::optional<std::string> incomplete;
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
// it deleted; secret files and git's folder neither come back nor go, and of
// the archive only the planned files are taken. A planned file missing from
// the archive fails it with nothing applied. After an incomplete listing
// nothing is removed, and files over 10 MiB are not brought back: the rest is
// written first, then the failure names why.
boost::asio::awaitable<Result<void>> sync_down(std::string operation_id, sandbox::daytona::Client client,
                                               sandbox::daytona::SandboxRef sandbox,
                                               std::shared_ptr<workspace::Workspace> ws, FileMap baseline);

}  // namespace tarn_engine::cloud
