// Conventions shared by every Docker operation, and the connection test.
#include "tarn-engine/src/sandbox/docker/sandbox.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "domain/json/value.hpp"

namespace tarn_engine::sandbox::docker {
namespace asio = boost::asio;

namespace {

// "1.41" as (1, 41); none when it is not of that form.
std::optional<std::pair<int, int>> api_number(std::string_view v) {
  // Only the first dot is skipped below; a second one, as in "1.41.2", is not a digit and makes
  // the whole text invalid.
  const auto dot = v.find('.');
  // Refuses text without a dot, and text with nothing before or after it, such as ".41" or "1.".
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == v.size()) return std::nullopt;
  int major = 0, minor = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i == dot) continue;
    // The bound is tested before the next digit is added, so a part never exceeds 10000 * 10 + 9 =
    // 100009 and the int cannot overflow.
    if (v[i] < '0' || v[i] > '9' || (i < dot ? major : minor) > 10000) return std::nullopt;
    (i < dot ? major : minor) = (i < dot ? major : minor) * 10 + (v[i] - '0');
  }
  // Pairs compare by number, major part first, so 1.9 comes before 1.41; compared as text they
  // would sort the other way.
  return std::pair{major, minor};
}

}  // namespace

// "bind:/src" gives "/src", while a bare "bind:" gives an empty path and not none, so callers must
// not take a value to mean a usable folder.
std::optional<std::string> bind_path(std::string_view spec) {
  if (!spec.starts_with("bind:")) return std::nullopt;
  return std::string(spec.substr(5));
}

std::string container_user(const std::optional<std::string>& spec) {
  if (spec) {
    if (auto folder = bind_path(*spec)) {
      struct stat st {};
      // Running under the folder owner's ids makes new files in a bound folder belong to that
      // owner. If the folder cannot be examined, the default below applies.
      if (::stat(folder->c_str(), &st) == 0) return fmt::format("{}:{}", st.st_uid, st.st_gid);
    }
  }
  return "1000:1000";
}

std::string operation_container_name(std::string_view id) { return fmt::format("tarn-{}", id); }
std::string process_container_name(std::string_view id) { return fmt::format("tarn-proc-{}", id); }
std::string cache_volume_name(std::string_view task_id) { return fmt::format("tarn-cache-{}", task_id); }

std::string err(std::string_view step, std::string_view cause) { return fmt::format("{}: {}", step, cause); }
std::string err(std::string_view step, const ApiError& cause) { return err(step, describe(cause)); }

Labels DockerSandbox::labels(std::string_view kind,
                             const std::vector<std::pair<std::string, std::string>>& extra) const {
  Labels out{{"tarn.owner", owner_}, {"tarn.kind", std::string(kind)}};
  // Assignment replaces, so an extra pair may even override tarn.owner or tarn.kind.
  for (const auto& [k, v] : extra) out[k] = v;
  return out;
}

// "bind:/src" becomes a bind mount of /src; any other spec is taken as a volume name. Both appear
// at /workspace, so commands need not know which one they have.
Mount DockerSandbox::workspace_mount(std::string_view spec, bool read_only) {
  if (auto folder = bind_path(spec)) return Mount{"bind", *folder, "/workspace", read_only};
  return Mount{"volume", std::string(spec), "/workspace", read_only};
}

// The strict starting point for a container; callers loosen single settings afterwards, as
// start_process_net does with the network mode.
HostConfig DockerSandbox::locked_down(std::vector<Mount> mounts, const Limits& limits) {
  HostConfig h;
  h.memory = limits.memory_bytes;
  // Docker counts this as memory and swap together, so setting it equal to the memory limit leaves
  // no swap.
  h.memory_swap = limits.memory_bytes;
  h.nano_cpus = limits.nano_cpus;
  h.pids_limit = limits.pids_limit;
  h.network_mode = "none";
  h.mounts = std::move(mounts);
  h.cap_drop = {"ALL"};
  h.security_opt = {"no-new-privileges"};
  // The root file system is read-only, so /tmp and any writable mounts are where a command can
  // write. Programs cannot be run directly from /tmp.
  h.tmpfs = {{"/tmp", "rw,noexec,nosuid,size=64m"}};
  h.log_type = "json-file";
  // With a single file, rotation discards what was logged before. This is why DockerCommand::read
  // must cope with a log that shrinks between reads.
  h.log_config = {{"max-size", "8m"}, {"max-file", "1"}};
  h.restart_policy = "no";
  // The container has to outlast its command, because the exit code and log are fetched after it
  // ended; whoever starts one must also remove it.
  h.auto_remove = false;
  h.readonly_rootfs = true;
  return h;
}

// Returns a copy made under the lock, so the caller's key stays valid if set_egress_key replaces
// the stored one.
std::optional<std::string> DockerSandbox::egress_key() const {
  std::lock_guard lock(egress_key_mu_);
  return egress_key_;
}

void DockerSandbox::set_egress_key(std::optional<std::string> key) {
  std::lock_guard lock(egress_key_mu_);
  egress_key_ = std::move(key);
}

// Each step depends on the one before: reach the daemon, agree on an API version, then ask what it
// runs. The sandbox object is made only after all of them pass.
asio::awaitable<DockerResult<std::shared_ptr<DockerSandbox>>> DockerSandbox::connect(std::string path,
                                                                                     std::string owner) {
  auto executor = co_await asio::this_coro::executor;
  auto api = Api::create(executor, path);
  if (!api) co_return std::unexpected(err("cannot connect to Docker", api.error()));

  auto ping = co_await api->send_raw("GET", "/_ping", http::Clock::now() + std::chrono::seconds(5));
  if (!ping) {
    if (ping.error().deadline)
      co_return std::unexpected(fmt::format("Docker at {} did not answer in time", path));
    co_return std::unexpected(fmt::format("Docker at {} did not answer: {}", path, describe(ping.error())));
  }
  // Address the daemon in the newest version both sides speak.
  const std::string spoken(ping->header("api-version").value_or(""));
  const auto number = api_number(spoken);
  // A missing or malformed version header is refused just like one that is too old. The constants
  // are dereferenced unchecked, so they must keep the "major.minor" form.
  if (!number || *number < *api_number(OLDEST_API)) {
    co_return std::unexpected(
        fmt::format("Docker at {} speaks API {}; the sandbox needs {} or later", path, spoken, OLDEST_API));
  }
  // Picks the lower of the two versions, and does so before the first versioned request below.
  api->use_version(*number < *api_number(NEWEST_API) ? spoken : std::string(NEWEST_API));

  auto version = co_await api->call("GET", "/version");
  if (!version) {
    co_return std::unexpected(
        fmt::format("Docker at {} did not report its version: {}", path, describe(version.error())));
  }
  auto parsed = tarn_domain::json::read_value(version->body);
  if (!parsed || !parsed->is_object()) {
    co_return std::unexpected(
        fmt::format("Docker at {} did not report its version: the answer is not a version record", path));
  }
  // Stays empty when the field is missing or not text, and is then refused like any system other
  // than Linux.
  std::string os;
  if (auto it = parsed->find("Os"); it != parsed->end() && it->is_string()) os = it->get<std::string>();
  if (os != "linux") {
    co_return std::unexpected(
        fmt::format("Docker at {} runs {} containers; the sandbox needs Linux containers", path, os));
  }
  // The path is moved only here because every failure message above still needs it.
  co_return std::make_shared<DockerSandbox>(std::move(*api), std::move(owner), std::move(path));
}

}  // namespace tarn_engine::sandbox::docker
