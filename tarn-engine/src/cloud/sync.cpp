/*
 * Compares digest maps of the project folder and the sandbox, then moves the differing files as
 * one tar archive in each direction. The map `sync_up` returns is the baseline `sync_down` needs
 * after the command: what differs from it is the command's doing. Both begin with `listing` and
 * wait for each step before starting the next, stopping at the first failure that matters.
 * Hashing, packing, unpacking and disk writes go through `run_blocking`, while the coroutines
 * themselves only wait on the sandbox client. Failures built here carry AFTER_BACKOFF.
 */
#include "tarn-engine/src/cloud/sync.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "tarn-engine/src/runtime/runtime.hpp"
#include "tarn-engine/src/snapshots/walk.hpp"
#include "tarn-engine/src/util/text.hpp"
#include "tarn-engine/src/workspace/workspace.hpp"

namespace tarn_engine::cloud {

namespace asio = boost::asio;
namespace dt = sandbox::daytona;
using dt::Client;
using dt::FileEntry;
using dt::quote;
using dt::SandboxRef;
using tarn_domain::protocol::RetryClass;

namespace {

constexpr std::uint32_t LISTING_TIMEOUT_S = 300;
constexpr std::uint32_t UNPACK_TIMEOUT_S = 300;
constexpr std::uint32_t DELETE_TIMEOUT_S = 120;
constexpr std::size_t DELETE_SLICE = 200;
constexpr std::uint32_t PACK_TIMEOUT_S = 300;
constexpr std::uint32_t REMOVE_TIMEOUT_S = 30;
// How many paths a failure names before it only counts the rest.
constexpr std::size_t NAMED_PATHS = 20;

error::EngineError sync_error(std::string message) {
  return error::unavailable(std::move(message), RetryClass::AFTER_BACKOFF);
}

// With 23 paths this gives the first 20, comma-separated, then " and 3 more"; with none, an empty
// string.
std::string named(const std::vector<std::string>& paths) {
  std::string out;
  for (std::size_t i = 0; i < paths.size() && i < NAMED_PATHS; ++i) {
    if (i > 0) out += ", ";
    out += paths[i];
  }
  if (paths.size() > NAMED_PATHS) out += fmt::format(" and {} more", paths.size() - NAMED_PATHS);
  return out;
}

// The project's files the snapshot rules keep, with their digests; the
// contents only of those the sandbox lacks or holds otherwise.
struct Local {
  std::vector<FileEntry> files;
  FileMap digests;
};
// Each file is hashed and compared with the sandbox's digest for the same path. Unchanged files
// keep their digest entry too, because planning needs the whole project: a path absent from the
// digests would look like one only the sandbox has.
Result<Local> read_local(std::shared_ptr<workspace::Workspace>& ws, FileMap& remote) {
  Local out;
  auto all = TRY(snapshots::read_tree(*ws));
  std::uint64_t total = 0;
  for (auto& f : all) {
    std::string digest = dt::sha256_hex(f.contents);
    const auto it = remote.find(f.path);
    const bool differs = it == remote.end() || it->second != digest;
    out.digests[f.path] = std::move(digest);
    if (differs) {
      total += f.contents.size();
      out.files.push_back(std::move(f));
    } else {
      // Swapping with a temporary gives the buffer back at once; clear() may keep its capacity,
      // and the whole tree would stay in memory.
      std::string().swap(f.contents);
    }
  }
  // Counts the contents of the files to send, not of the whole project, so a large tree with few
  // changes still passes. The shift by 20 turns bytes into the MB shown.
  if (total > dt::MAX_ARCHIVE_BYTES)
    return std::unexpected(
        sync_error(dt::fail("packing files", fmt::format("the files to send are larger than {} MB",
                                                         dt::MAX_ARCHIVE_BYTES >> 20))));
  return out;
}

// The upload's multipart body around the archive, the files released as they are packed.
std::expected<Client::Multipart, std::string> pack_upload(std::vector<FileEntry>& files) {
  // Room for every file's headers (a long name takes its own) and padding, and the archive's end.
  std::size_t bytes = 1024;
  // A 10-byte file at "a.txt" adds 10 + 1536 + 5 = 1551 bytes to the estimate.
  for (const auto& f : files) bytes += f.contents.size() + 1536 + f.path.size();
  auto part = Client::multipart_start(bytes);
  // The archive is written straight into the multipart body, so it has to come between the start
  // and the end of the part.
  auto packed = dt::tar_into(part.body, files);
  if (!packed) return std::unexpected(std::move(packed.error()));
  Client::multipart_end(part);
  return part;
}

Listing parse(std::string& output) {
  return Listing{.files = dt::parse_listing(output), .incomplete = dt::listing_gap(output)};
}

// The archive's files that were planned, the last of each path; planned paths
// it lacks are missing.
struct Arrived {
  std::vector<FileEntry> files;
  std::vector<std::string> too_large, missing;
};
// Sorts each planned path into one of three outcomes. With a, b and c planned, and an archive
// holding a twice and b over the size limit, `files` gets the second a, `too_large` gets b and
// `missing` gets c.
std::expected<Arrived, std::string> unpack(dt::Spooled& archive, std::vector<std::string>& planned) {
  auto got = dt::untar(archive.bytes());
  if (!got) return std::unexpected(std::move(got.error()));
  std::map<std::string, FileEntry> by_path;
  const std::set<std::string> wanted(planned.begin(), planned.end());
  for (auto& f : got->files)
    if (wanted.contains(f.path)) by_path[f.path] = std::move(f);
  Arrived out;
  // A path that also arrived at an acceptable size is not reported as too large.
  for (auto& path : got->too_large)
    if (wanted.contains(path) && !by_path.contains(path)) out.too_large.push_back(std::move(path));
  // Sorting must come first: unique drops only neighbouring duplicates, and the binary search
  // below relies on the order.
  std::sort(out.too_large.begin(), out.too_large.end());
  out.too_large.erase(std::unique(out.too_large.begin(), out.too_large.end()), out.too_large.end());
  for (const auto& path : planned)
    if (!by_path.contains(path) && !std::binary_search(out.too_large.begin(), out.too_large.end(), path))
      out.missing.push_back(path);
  for (auto& [path, f] : by_path) out.files.push_back(std::move(f));
  return out;
}

// Writes the files, then removes the paths; the first failure stops it.
Result<bool> apply(std::shared_ptr<workspace::Workspace>& ws, std::vector<FileEntry>& files,
                   std::vector<std::string>& removed) {
  // Writing before removing means a failed write leaves the project's own files undeleted. Files
  // written before the failure stay written; there is no rollback.
  for (const auto& f : files) {
    if (dt::kept_out(f.path)) continue;
    // Keeps the permission bits and drops setuid, setgid and sticky: 04755 becomes 0755.
    TRY(ws->write_atomic(f.path, std::string_view(f.contents), f.mode & 0777));
  }
  for (const auto& path : removed) {
    if (dt::kept_out(path)) continue;
    TRY(ws->remove(path));
  }
  return true;
}

}  // namespace

asio::awaitable<Result<Listing>> listing(Client client, SandboxRef sandbox) {
  auto running = client.exec(sandbox, dt::listing_command(sandbox.root), LISTING_TIMEOUT_S);
  auto ran = co_await std::move(running);
  if (!ran) co_return std::unexpected(sync_error(std::move(ran.error())));
  // A failing command that still printed something is not an error here: its output is parsed and
  // the listing is marked incomplete below. With blank output there is nothing to use.
  if (ran->exit_code != 0 && util::trim(ran->output).empty())
    co_return std::unexpected(
        sync_error(fmt::format("Daytona: listing the project's files failed (exit {})", ran->exit_code)));
  auto parsing = runtime::run_blocking(&parse, std::move(ran->output));
  Listing out = co_await std::move(parsing);
  // A non-zero exit replaces whatever gap the parser found as the stated reason.
  if (ran->exit_code != 0) out.incomplete = fmt::format("exit {}", ran->exit_code);
  co_return out;
}

asio::awaitable<Result<FileMap>> sync_up(std::string operation_id, Client client, SandboxRef sandbox,
                                         std::shared_ptr<workspace::Workspace> ws) {
  auto listing_r = co_await listing(client, sandbox);
  auto remote_listing = CO_TRY(std::move(listing_r));
  FileMap remote = std::move(remote_listing.files);
  // `remote` is passed as a copy, since it is still needed for the plan and is then updated into
  // the returned baseline.
  auto reading = runtime::run_blocking(&read_local, std::move(ws), remote);
  auto read = co_await std::move(reading);
  auto local = CO_TRY(std::move(read));
  auto plan = dt::plan_up(local.digests, remote);

  if (!plan.upload.empty()) {
    // Only the files to send were kept.
    auto packing = runtime::run_blocking(&pack_upload, std::move(local.files));
    auto packed = co_await std::move(packing);
    if (!packed) co_return std::unexpected(sync_error(std::move(packed.error())));
    const std::string archive = fmt::format("/tmp/tarn-up-{}.tar", operation_id);
    auto uploading = client.upload_body(sandbox, archive, std::move(*packed));
    auto uploaded = co_await std::move(uploading);
    if (!uploaded) co_return std::unexpected(sync_error(std::move(uploaded.error())));
    // The archive is removed only after tar succeeds, so when tar fails its own exit code is the
    // one checked below.
    auto unpacking = client.exec(
        sandbox, fmt::format("tar -xf {0} -C {1} && rm -f {0}", quote(archive), quote(sandbox.root)),
        UNPACK_TIMEOUT_S);
    auto unpacked = co_await std::move(unpacking);
    if (!unpacked) co_return std::unexpected(sync_error(std::move(unpacked.error())));
    if (unpacked->exit_code != 0)
      co_return std::unexpected(sync_error(
          fmt::format("Daytona: unpacking the project failed: {}", dt::excerpt(unpacked->output))));
    // Recorded only after unpacking succeeded. The digests are those of the contents read for
    // sending, so a local edit made meanwhile does not enter the baseline.
    for (const auto& path : plan.upload) remote[path] = local.digests[path];
  }

  // Batches keep each command line bounded: 450 paths go out as 200, 200 and 50.
  for (std::size_t at = 0; at < plan.remove.size(); at += DELETE_SLICE) {
    const std::size_t end = std::min(plan.remove.size(), at + DELETE_SLICE);
    // If cd fails, && stops rm from running in another folder, and "--" makes a path that starts
    // with a dash a name rather than an option.
    std::string command = fmt::format("cd {} && rm -f --", quote(sandbox.root));
    for (std::size_t i = at; i < end; ++i) command += " " + quote(plan.remove[i]);
    auto deleting = client.exec(sandbox, std::move(command), DELETE_TIMEOUT_S);
    auto deleted = co_await std::move(deleting);
    if (!deleted) co_return std::unexpected(sync_error(std::move(deleted.error())));
    for (std::size_t i = at; i < end; ++i) remote.erase(plan.remove[i]);
  }
  co_return remote;
}

asio::awaitable<Result<void>> sync_down(std::string operation_id, Client client, SandboxRef sandbox,
                                        std::shared_ptr<workspace::Workspace> ws, FileMap baseline) {
  auto listing_r = co_await listing(client, sandbox);
  auto remote = CO_TRY(std::move(listing_r));
  auto plan = dt::plan_down(baseline, remote.files);
  // Filtered before the archive is requested, so a kept-out path is neither fetched nor later
  // counted as missing.
  std::erase_if(plan.changed, dt::kept_out);
  std::erase_if(plan.deleted, dt::kept_out);
  // An incomplete listing misses files the command left alone: deleting them
  // here would lose work.
  std::vector<std::string> kept;
  // The exchange leaves `plan.deleted` empty, so `apply` removes nothing; `kept` serves only to
  // name those paths in the final message.
  if (remote.incomplete) kept = std::exchange(plan.deleted, {});

  // Stays empty when nothing changed; the steps below then only carry out deletions.
  Arrived entries;
  if (!plan.changed.empty()) {
    // NUL-separated and read verbatim: a file the command named "--add-file=..."
    // is a name, never an option of tar's.
    std::string names;
    // Each name ends with a NUL, the last one too: "a" and "b" become four bytes. A newline inside
    // a name therefore does not split it.
    for (const auto& path : plan.changed) {
      names += path;
      names.push_back('\0');
    }
    const std::string list = fmt::format("/tmp/tarn-down-{}.list", operation_id);
    const std::string archive = fmt::format("/tmp/tarn-down-{}.tar", operation_id);
    auto uploading = client.upload(sandbox, list, std::move(names));
    auto uploaded = co_await std::move(uploading);
    if (!uploaded) co_return std::unexpected(sync_error(std::move(uploaded.error())));
    auto packing =
        client.exec(sandbox,
                    fmt::format("tar -cf {0} -C {1} --null --verbatim-files-from -T {2} && rm -f {2}",
                                quote(archive), quote(sandbox.root), quote(list)),
                    PACK_TIMEOUT_S);
    auto packed = co_await std::move(packing);
    if (!packed) co_return std::unexpected(sync_error(std::move(packed.error())));
    if (packed->exit_code != 0)
      co_return std::unexpected(sync_error(
          fmt::format("Daytona: packing the changed files failed: {}", dt::excerpt(packed->output))));
    auto downloading = client.download(sandbox, archive);
    auto downloaded = co_await std::move(downloading);
    if (!downloaded) co_return std::unexpected(sync_error(std::move(downloaded.error())));
    // The result is ignored because the archive has already been downloaded: a leftover temporary
    // file is no reason to lose the command's changes.
    auto removing = client.exec(sandbox, "rm -f " + quote(archive), REMOVE_TIMEOUT_S);
    (void)co_await std::move(removing);
    auto reading = runtime::run_blocking(&unpack, std::move(*downloaded), std::move(plan.changed));
    auto read = co_await std::move(reading);
    if (!read) co_return std::unexpected(sync_error(std::move(read.error())));
    entries = std::move(*read);
  }
  // Half a change set is worse than none: the person would take it for the
  // command's whole result.
  if (!entries.missing.empty())
    co_return std::unexpected(
        sync_error(dt::fail("copying back", fmt::format("these never arrived, so nothing was copied back: {}",
                                                        named(entries.missing)))));

  // Only `files` is moved out of `entries`; `too_large` is still read for the report below.
  auto applying = runtime::run_blocking(&apply, ws, std::move(entries.files), std::move(plan.deleted));
  auto applied = co_await std::move(applying);
  CO_TRY(std::move(applied));

  // Reported after applying, so an error from here on does not mean the project is untouched:
  // whatever arrived has been written.
  std::vector<std::string> problems;
  if (!entries.too_large.empty())
    problems.push_back(fmt::format("larger than 10 MB: {}", named(entries.too_large)));
  if (remote.incomplete) {
    if (kept.empty())
      problems.push_back(fmt::format("the listing was incomplete ({})", *remote.incomplete));
    else
      problems.push_back(fmt::format("the listing was incomplete ({}), so these were not deleted here: {}",
                                     *remote.incomplete, named(kept)));
  }
  if (!problems.empty()) {
    // At most two problems can be collected, one for size and one for the listing, so joining the
    // first two covers them all.
    std::string detail = problems[0];
    if (problems.size() > 1) detail += "; " + problems[1];
    co_return std::unexpected(sync_error(dt::fail("copying back", detail)));
  }
  co_return ok();
}

}  // namespace tarn_engine::cloud
