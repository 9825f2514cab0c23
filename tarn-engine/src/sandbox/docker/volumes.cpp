// Workspace volumes and the helper containers that move files in and out.
#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <variant>

#include "domain/json/utf8.hpp"
#include "tarn-engine/src/runtime/runtime.hpp"
#include "tarn-engine/src/sandbox/docker/archive_feed.hpp"
#include "tarn-engine/src/sandbox/docker/helpers.hpp"
#include "tarn-engine/src/sandbox/docker/sandbox.hpp"
#include "tarn-engine/src/sandbox/docker/wire.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tarn-engine/src/util/must_finish.hpp"
#include "tarn-engine/src/workspace/policy.hpp"

namespace tarn_engine::sandbox::docker {
namespace asio = boost::asio;
using json = nlohmann::json;
using namespace asio::experimental::awaitable_operators;

namespace {

// Helpers never use the engine's current limits.
Limits helper_limits() { return Limits{2'147'483'648, 2'000'000'000, 256, 600'000}; }

// Packing and unpacking a workspace take a while for large ones: on the pool.
asio::awaitable<std::expected<std::string, std::string>> pack(std::vector<FileEntry> files) {
  auto job = [](const std::vector<FileEntry>& files) { return build_tar(files); };
  co_return co_await runtime::run_blocking(job, std::move(files));
}

// Whether a capture reads every one of `files` back as given once they are
// unpacked into a folder that held nothing: each path in its plain form
// (the daemon names entries that way), UTF-8 (a capture's names are), given
// once, and never also another file's folder (unpacking would replace one
// with the other).
bool read_back_as_given(const std::vector<FileEntry>& files) {
  std::set<std::string_view> paths, folders;
  for (const auto& f : files) {
    const std::string_view path = f.path;
    if (path.empty() || path.front() == '/' || path.back() == '/' || !tarn_domain::json::valid_utf8(path))
      return false;
    for (std::size_t start = 0; start <= path.size();) {
      const std::size_t end = std::min(path.find('/', start), path.size());
      const std::string_view segment = path.substr(start, end - start);
      if (segment.empty() || segment == "." || segment == "..") return false;
      if (end < path.size()) folders.insert(path.substr(0, end));
      start = end + 1;
    }
    if (!paths.insert(path).second) return false;
  }
  return std::ranges::none_of(paths, [&](std::string_view p) { return folders.contains(p); });
}

struct Packed {
  std::expected<std::string, std::string> archive;
  bool as_given = false;
};

// `pack`, keeping the files for the caller, and, when `ask` is set, whether
// they read back as given.
asio::awaitable<Packed> pack_kept(std::shared_ptr<std::vector<FileEntry>> files, bool ask) {
  auto job = [](const std::shared_ptr<std::vector<FileEntry>>& files, bool ask) {
    return Packed{build_tar(*files), ask && read_back_as_given(*files)};
  };
  co_return co_await runtime::run_blocking(job, std::move(files), ask);
}

// The file rules' excluded folders are never read out of an archive: no
// reader of a workspace keeps what is under them.
bool in_excluded_folder(std::string_view path) {
  return snapshots::exclusion_reason(path) == snapshots::EXCLUDED_DIRECTORY;
}

// What `download` gives when the reader stopped first: the reader says why.
constexpr std::string_view READER_STOPPED = "the archive's reader stopped";

// Hands the archive's chunks to `feed` as they come, while the reader keeps
// up; its size. The archive's size is not limited: the reader counts what it
// keeps, and what it passes over (the excluded folders) may be any size.
asio::awaitable<DockerResult<std::uint64_t>> download(http::Response& opened, ArchiveFeed& feed) {
  std::uint64_t size = 0;
  while (true) {
    if (!co_await feed.room()) co_return std::unexpected(std::string(READER_STOPPED));
    auto chunk = co_await opened.next_chunk();
    if (!chunk) {
      feed.abandon();
      co_return std::unexpected(err("downloading workspace", chunk.error().text));
    }
    if (!*chunk) break;
    size += (*chunk)->size();
    feed.push(std::move(**chunk));
    // What else came meanwhile, in one piece.
    if (auto ready = opened.take_ready()) {
      size += ready->size();
      feed.push(std::move(*ready));
    }
  }
  feed.finish();
  co_return size;
}

// `download`, given up as soon as the reader gives up: the transfer is
// stopped rather than read on to its end.
asio::awaitable<DockerResult<std::uint64_t>> download_while_read(http::Response& opened,
                                                                 std::shared_ptr<ArchiveFeed> feed) {
  auto raced = co_await (download(opened, *feed) || feed->gone());
  if (raced.index() == 0) co_return std::move(std::get<0>(raced));
  co_return std::unexpected(std::string(READER_STOPPED));
}

}  // namespace

// Removes the helper when dropped before `done`: the frame that made it
// unwinding early (its caller cancelled, a prepared capture let go unread)
// still removes it, in a task of its own.
struct PreparedCapture::Removal {
  Removal(Api api, std::string target, std::shared_ptr<HelperInFlight> in_flight)
      : api_(std::move(api)), target_(std::move(target)), in_flight_(std::move(in_flight)) {}
  Removal(const Removal&) = delete;
  Removal& operator=(const Removal&) = delete;
  ~Removal() {
    if (done_) return;
    auto executor = api_.executor();
    asio::co_spawn(executor, remove(std::move(api_), std::move(target_), std::move(in_flight_)),
                   asio::detached);
  }
  void done() { done_ = true; }

 private:
  // Listed in flight until it is gone, so a clean-up meanwhile leaves it alone.
  static asio::awaitable<void> remove(Api api, std::string target, std::shared_ptr<HelperInFlight>) {
    (void)co_await api.call("DELETE", fmt::format("/containers/{}?force=1&v=0&link=0", encode(target)));
  }

  Api api_;
  std::string target_;
  std::shared_ptr<HelperInFlight> in_flight_;
  bool done_ = false;
};

namespace {

// The daemon names each archive entry's owner from the container's own
// account files, one lookup per file for an id they lack, and remembers only
// names it found: with the workspace owner 1000:1000 missing from most images
// that is most of a large capture's time. These files, put into the capture
// container's root, name the owners a workspace holds. Putting them costs
// about as much as the lookups of some hundreds of files (a few hundred KiB
// of archive), so it is left out where the workspace's last archive was
// smaller than this.
constexpr std::uint64_t NAMES_PAY_FROM = 512u << 10;

std::optional<std::string> account_names() {
  static const std::expected<std::string, std::string> archive = build_tar({
      {"etc/passwd",
       "root:x:0:0:root:/root:/bin/sh\nworkspace:x:1000:1000::/workspace:/bin/sh\n"
       "nobody:x:65534:65534:nobody:/:/bin/sh\n",
       0644},
      {"etc/group", "root:x:0:\nworkspace:x:1000:\nnobody:x:65534:\n", 0644},
  });
  if (!archive) return std::nullopt;
  return *archive;
}

}  // namespace

asio::awaitable<DockerResult<std::string>> DockerSandbox::create_helper(std::string name, std::string image,
                                                                        std::string workspace,
                                                                        std::vector<std::string> command) {
  HostConfig host = locked_down({workspace_mount(workspace, false)}, helper_limits());
  host.cap_drop = {"ALL"};
  host.cap_add = {"CHOWN", "FOWNER", "DAC_OVERRIDE"};
  const json config = {{"Image", image},
                       {"Cmd", command},
                       {"User", "0:0"},
                       {"Labels", labels_json(labels("helper", {{std::string(HELPER_LABEL), name}}))},
                       {"NetworkDisabled", true},
                       {"HostConfig", host_config_json(host)}};
  auto created = co_await api_.call("POST", "/containers/create?name=" + encode(name), config.dump(),
                                    "application/json");
  if (!created) co_return std::unexpected(err("creating helper", created.error()));
  co_return id_of(created->body).value_or(name);
}

asio::awaitable<DockerResult<std::int64_t>> DockerSandbox::finish_helper(std::string target,
                                                                         std::optional<std::string> archive) {
  DockerResult<std::int64_t> result;
  bool ran = true;
  if (archive) {
    auto up = co_await api_.call(
        "PUT", fmt::format("/containers/{}/archive?path={}", encode(target), encode("/workspace")),
        std::move(*archive), "application/x-tar");
    if (!up) {
      result = std::unexpected(err("uploading files", up.error()));
      ran = false;
    }
  }
  if (ran) {
    auto started = co_await api_.call("POST", fmt::format("/containers/{}/start", encode(target)));
    if (!started) {
      result = std::unexpected(err("starting helper", started.error()));
    } else {
      // The daemon answers its wait request as the helper ends, sooner than
      // a poll notices; the status is then read as `wait` reads it. When the
      // request fails (an older daemon, a lost connection), `wait` polls.
      const auto deadline = std::chrono::steady_clock::now() + helper_limit_;
      const std::string ended = fmt::format("/containers/{}/wait?condition=not-running", encode(target));
      std::string no_body, no_type;
      const std::optional<http::Clock::time_point> until = deadline;
      (void)co_await api_.call("POST", ended, std::move(no_body), std::move(no_type), until);
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero()));
      auto status = co_await wait(target, left);
      if (!status) {
        result = std::unexpected(std::move(status.error()));
      } else {
        result = status->exit_code.value_or(-1);
      }
    }
  }
  (void)co_await remove_container(target);
  co_return result;
}

asio::awaitable<DockerResult<std::int64_t>> DockerSandbox::run_helper(std::string name, std::string image,
                                                                      std::string workspace,
                                                                      std::vector<std::string> command,
                                                                      std::optional<std::string> archive) {
  const HelperInFlight in_flight(name);
  auto created = co_await create_helper(name, std::move(image), std::move(workspace), std::move(command));
  if (!created) co_return std::unexpected(std::move(created.error()));
  co_return co_await finish_helper(std::move(*created), std::move(archive));
}

asio::awaitable<DockerResult<void>> DockerSandbox::prepare_volume(std::string volume, std::string image,
                                                                  std::vector<FileEntry> files,
                                                                  Labels labels) {
  auto filled =
      co_await fill_volume(std::move(volume), std::move(image), std::move(files), std::move(labels), false);
  if (!filled) co_return std::unexpected(std::move(filled.error()));
  co_return DockerResult<void>{};
}

asio::awaitable<DockerResult<std::optional<std::vector<FileEntry>>>> DockerSandbox::prepare_volume_known(
    std::string volume, std::string image, std::vector<FileEntry> files, Labels labels) {
  co_return co_await fill_volume(std::move(volume), std::move(image), std::move(files), std::move(labels),
                                 true);
}

asio::awaitable<bool> DockerSandbox::holds_nothing(std::string target) {
  const auto until = http::Clock::now() + REQUEST_TIMEOUT;
  const std::string path =
      fmt::format("/containers/{}/archive?path={}", encode(target), encode("/workspace/."));
  auto opened = co_await api_.stream("GET", path);
  if (!opened) co_return false;
  // The archive of a folder that holds nothing is a few blocks: past this
  // it holds something, which is not read on.
  constexpr std::size_t SMALL = 64u << 10;
  std::string body;
  while (body.size() <= SMALL) {
    auto chunk = co_await opened->next_chunk(until);
    if (!chunk) co_return false;
    if (!*chunk) co_return names_only_root(body);
    body += **chunk;
  }
  co_return false;
}

asio::awaitable<std::pair<DockerResult<std::string>, bool>> DockerSandbox::create_prepare_helper(
    std::string name, std::string image, std::string volume, bool look) {
  std::vector<std::string> command = {"/bin/sh", "-c", "chown -R 1000:1000 /workspace"};
  auto helper =
      co_await create_helper(std::move(name), std::move(image), std::move(volume), std::move(command));
  // The daemon copies what the image holds under /workspace into the volume
  // as the helper is created: only then does the volume show all it holds.
  bool empty = false;
  if (helper && look) empty = co_await holds_nothing(*helper);
  co_return std::pair{std::move(helper), empty};
}

asio::awaitable<DockerResult<std::optional<std::vector<FileEntry>>>> DockerSandbox::fill_volume(
    std::string volume, std::string image, std::vector<FileEntry> files, Labels labels, bool learn) {
  const json request = {{"Name", volume}, {"Labels", labels_json(labels)}};
  auto created = co_await api_.call("POST", "/volumes/create", request.dump(), "application/json");
  if (!created) co_return std::unexpected(err("creating volume", created.error()));
  // The helper is created while the archive is packed: neither needs the
  // other, and a large archive takes as long as the daemon's create. A
  // packing failure still comes first, and removes the helper made for it.
  const std::string name = volume + "-prepare";
  const HelperInFlight in_flight(name);
  auto kept = std::make_shared<std::vector<FileEntry>>(std::move(files));
  auto packing = pack_kept(kept, learn);
  auto creating = create_prepare_helper(name, std::move(image), volume, learn);
  auto [packed, made] = co_await (std::move(packing) && std::move(creating));
  auto& [helper, empty] = made;
  auto& archive = packed.archive;
  if (!archive) {
    if (helper) (void)co_await remove_container(*helper);
    co_return std::unexpected(err("packing files", archive.error()));
  }
  const std::uint64_t size = archive->size();
  {
    std::lock_guard lock(archive_sizes_mu_);
    archive_sizes_[volume] = size;
  }
  // What a capture would read back, without reading it: the files unpacked
  // into a volume that held nothing, owners aside (a capture keeps none).
  // With no file at all, or an archive whose read-back might come near the
  // capture limit (the daemon's headers differ from ours), the capture
  // itself answers. Files that will not be told are let go before the upload.
  const bool tell = empty && packed.as_given && !kept->empty() && size <= capture_limit_ / 4;
  if (!tell) kept.reset();
  if (!helper) co_return std::unexpected(std::move(helper.error()));
  auto code = co_await finish_helper(std::move(*helper), std::move(*archive));
  if (!code) co_return std::unexpected(std::move(code.error()));
  if (*code != 0) co_return std::unexpected(fmt::format("preparing the volume failed (exit {})", *code));
  std::optional<std::vector<FileEntry>> known;
  if (tell) {
    known.emplace();
    known->reserve(kept->size());
    for (auto& f : *kept) {
      if (in_excluded_folder(f.path)) continue;
      f.mode &= 0777;
      known->push_back(std::move(f));
    }
  }
  co_return known;
}

asio::awaitable<DockerResult<bool>> DockerSandbox::volume_exists(std::string workspace) {
  if (auto folder = bind_path(workspace)) {
    std::error_code ec;
    co_return std::filesystem::is_directory(*folder, ec);
  }
  auto answer = co_await api_.call("GET", "/volumes/" + encode(workspace));
  if (!answer) {
    if (answer.error().status == 404) co_return false;
    co_return std::unexpected(err("inspecting volume", answer.error()));
  }
  co_return true;
}

asio::awaitable<DockerResult<void>> DockerSandbox::remove_volume(std::string workspace) {
  if (bind_path(workspace)) co_return DockerResult<void>{};
  {
    std::lock_guard lock(archive_sizes_mu_);
    archive_sizes_.erase(workspace);
  }
  auto answer = co_await api_.call("DELETE", fmt::format("/volumes/{}?force=1", encode(workspace)));
  if (!answer && answer.error().status != 404)
    co_return std::unexpected(err("removing volume", answer.error()));
  co_return DockerResult<void>{};
}

asio::awaitable<DockerResult<std::string>> DockerSandbox::ensure_cache(std::string task_id, std::string image,
                                                                       std::string workspace) {
  std::string volume = cache_volume_name(task_id);
  // A volume removed behind the engine's back would be made again by the
  // daemon on mount, owned by root: so its presence is asked each time.
  auto seen = co_await api_.call("GET", "/volumes/" + encode(volume));
  if (!seen && seen.error().status != 404)
    co_return std::unexpected(err("inspecting cache volume", seen.error()));
  if (seen) {
    std::lock_guard lock(caches_mu_);
    if (caches_ready_.contains(volume)) co_return volume;
  }
  if (!seen) {
    const json request = {{"Name", volume},
                          {"Labels", labels_json(labels("package-cache", {{"tarn.task", task_id}}))}};
    auto created = co_await api_.call("POST", "/volumes/create", request.dump(), "application/json");
    if (!created) co_return std::unexpected(err("creating cache volume", created.error()));
  }
  // Not recursive: what is inside was written by the commands themselves.
  std::vector<std::string> command = {
      "/bin/sh", "-c",
      "cd /workspace && mkdir -p npm pip cargo && chown \"$1\" /workspace /workspace/npm /workspace/pip "
      "/workspace/cargo",
      "sh", container_user(workspace)};
  const std::string name = fmt::format("{}-prepare-{}", volume, util::new_id("c"));
  // Named: GCC 12 destroys a temporary inside co_await twice.
  std::optional<std::string> no_archive;
  auto code = co_await run_helper(name, std::move(image), volume, std::move(command), std::move(no_archive));
  if (!code) co_return std::unexpected(std::move(code.error()));
  if (*code != 0)
    co_return std::unexpected(fmt::format("preparing the cache volume failed (exit {})", *code));
  {
    std::lock_guard lock(caches_mu_);
    caches_ready_.insert(volume);
  }
  co_return volume;
}

asio::awaitable<DockerResult<void>> DockerSandbox::sync_files(std::string workspace, std::string image,
                                                              std::vector<FileEntry> files,
                                                              std::vector<std::string> deletions) {
  if (bind_path(workspace)) {
    co_return std::unexpected(
        std::string("a bound project folder is written directly, never through a helper container"));
  }
  std::optional<std::string> archive;
  if (!files.empty()) {
    auto packed = co_await pack(std::move(files));
    if (!packed) co_return std::unexpected(err("packing files", packed.error()));
    archive = std::move(*packed);
  }
  std::vector<std::string> command = {
      "/bin/sh", "-c", "cd /workspace && rm -f -- \"$@\" && chown -R 1000:1000 /workspace", "sh"};
  for (auto& d : deletions) command.push_back(std::move(d));
  const std::string name = fmt::format("{}-sync-{}", workspace, util::new_id("s"));
  auto code = co_await run_helper(name, std::move(image), workspace, std::move(command), std::move(archive));
  if (!code) co_return std::unexpected(std::move(code.error()));
  if (*code != 0) co_return std::unexpected(fmt::format("updating the workspace failed (exit {})", *code));
  co_return DockerResult<void>{};
}

asio::awaitable<DockerResult<std::vector<FileEntry>>> DockerSandbox::capture(std::string workspace,
                                                                             std::string image) {
  auto prepared = co_await prepare_capture(std::move(workspace), std::move(image));
  co_return co_await read_capture(std::move(prepared));
}

asio::awaitable<PreparedCapture> DockerSandbox::prepare_capture(std::string workspace, std::string image) {
  PreparedCapture out;
  const std::string name = fmt::format("{}-capture-{}", workspace, util::new_id("c"));
  out.in_flight = std::make_shared<HelperInFlight>(name);
  out.workspace = std::move(workspace);
  bool name_owners = true;
  {
    std::lock_guard lock(archive_sizes_mu_);
    if (auto last = archive_sizes_.find(out.workspace); last != archive_sizes_.end())
      name_owners = last->second >= NAMES_PAY_FROM;
  }
  HostConfig host = locked_down({workspace_mount(out.workspace, true)}, helper_limits());
  // Never started, so a writable root exposes nothing; it takes the account
  // names below.
  if (name_owners) host.readonly_rootfs = false;
  const json config = {{"Image", image},
                       {"Cmd", {"true"}},
                       {"Labels", labels_json(labels("helper", {{std::string(HELPER_LABEL), name}}))},
                       {"NetworkDisabled", true},
                       {"HostConfig", host_config_json(host)}};
  // Armed by name before the create, and held by the create until the
  // daemon answered it: a caller gone meanwhile still has the helper
  // removed, once it is there to remove.
  auto removal = std::make_shared<PreparedCapture::Removal>(api_, name, out.in_flight);
  auto create = [](Api api, std::string target, std::string body,
                   std::shared_ptr<PreparedCapture::Removal>) -> asio::awaitable<ApiResult<Answer>> {
    co_return co_await api.call("POST", std::move(target), std::move(body), "application/json");
  };
  auto creating = create(api_, "/containers/create?name=" + encode(name), config.dump(), removal);
  auto created = co_await util::must_finish(std::move(creating));
  // A create that failed may still have made the helper (a cancelled caller
  // stops waiting for the answer): the guard goes on to remove it by name.
  if (!created) {
    out.failure = err("creating capture helper", created.error());
    out.in_flight.reset();
    co_return out;
  }
  out.target = id_of(created->body).value_or(name);
  out.removal = std::move(removal);
  // Best effort: without the names the same files come, only slower.
  if (auto names = name_owners ? account_names() : std::nullopt) {
    const std::string root = fmt::format("/containers/{}/archive?path=%2F", encode(out.target));
    (void)co_await api_.call("PUT", root, std::move(*names), "application/x-tar");
  }
  co_return out;
}

asio::awaitable<DockerResult<std::vector<FileEntry>>> DockerSandbox::read_capture(PreparedCapture prepared,
                                                                                  std::string folder) {
  if (prepared.target.empty()) co_return std::unexpected(std::move(prepared.failure));
  const std::string& target = prepared.target;
  DockerResult<std::vector<FileEntry>> result;
  {
    // Named before the co_await: GCC 12 mishandles temporaries of a conditional inside one.
    std::string from = "/workspace/.";
    if (!folder.empty()) from = "/workspace/" + folder + "/.";
    const std::string url = fmt::format("/containers/{}/archive?path={}", encode(target), encode(from));
    auto opened = co_await api_.stream("GET", url);
    if (!opened) {
      result = std::unexpected(err("downloading workspace", opened.error()));
    } else {
      // The archive is read on the pool while it downloads; a reader still
      // waiting when this frame unwinds is let go.
      auto feed = std::make_shared<ArchiveFeed>(api_.executor());
      const std::unique_ptr<ArchiveFeed, void (*)(ArchiveFeed*)> let_go(feed.get(),
                                                                        [](ArchiveFeed* f) { f->abandon(); });
      auto reading = [](const std::shared_ptr<ArchiveFeed>& feed, std::uint64_t limit,
                        const std::string& under) {
        if (under.empty()) return read_tar_feed(*feed, in_excluded_folder, limit);
        // One folder is read as it is, never with its links passed over.
        auto files = read_tar_feed(*feed, nullptr, limit, true);
        if (files)
          for (auto& f : *files) f.path = under + "/" + f.path;
        return files;
      };
      auto [downloaded, files] = co_await (download_while_read(*opened, feed) &&
                                           runtime::run_blocking(reading, feed, capture_limit_, folder));
      // The transfer ends here, whether or not the archive came whole.
      http::Response ended = std::move(*opened);
      (void)ended;
      if (downloaded) {
        std::lock_guard lock(archive_sizes_mu_);
        archive_sizes_[prepared.workspace] = *downloaded;
      }
      if (!downloaded && downloaded.error() != READER_STOPPED) {
        result = std::unexpected(std::move(downloaded.error()));
      } else if (!files) {
        if (files.error() == OVER_CAPTURE_LIMIT || files.error() == NOT_ONLY_FILES)
          result = std::unexpected(std::move(files.error()));
        else
          result = std::unexpected(err("reading workspace archive", files.error()));
      } else {
        result = std::move(*files);
      }
    }
  }
  // A removal that did not happen (a cancelled caller's requests fail at
  // once) is left to the guard, which makes it in a task of its own.
  auto removed = co_await remove_container(target);
  if (removed && prepared.removal) prepared.removal->done();
  co_return result;
}

asio::awaitable<void> DockerSandbox::drop_capture(PreparedCapture prepared) {
  if (prepared.target.empty()) co_return;
  auto removed = co_await remove_container(prepared.target);
  if (removed && prepared.removal) prepared.removal->done();
}

}  // namespace tarn_engine::sandbox::docker
