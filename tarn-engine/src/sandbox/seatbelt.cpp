#include "tarn-engine/src/sandbox/seatbelt.hpp"

#include <string_view>

#include "domain/json/utf8.hpp"

namespace tarn_engine::sandbox::seatbelt {

namespace {

// Later rules override earlier ones, so broad allows come first.
constexpr std::string_view BASE =
    "(version 1)\n"
    "(deny default)\n"
    "; child processes inherit this policy, so confinement covers the whole tree\n"
    "(allow process-exec)\n"
    "(allow process-fork)\n"
    "(allow signal (target same-sandbox))\n"
    "(allow process-info* (target same-sandbox))\n"
    "; CPU and OS facts that toolchains and test runners read\n"
    "(allow sysctl-read)\n"
    "(allow sysctl-write (sysctl-name \"kern.grade_cputype\"))\n"
    "(allow iokit-open (iokit-registry-entry-class \"RootDomainUserClient\"))\n"
    "; user and folder lookup, power state, and the system folder service that toolchains use for their "
    "cache "
    "folder\n"
    "(allow mach-lookup\n"
    "  (global-name \"com.apple.system.opendirectoryd.libinfo\")\n"
    "  (global-name \"com.apple.system.opendirectoryd.membership\")\n"
    "  (global-name \"com.apple.system.DirectoryService.libinfo_v1\")\n"
    "  (global-name \"com.apple.bsd.dirhelper\")\n"
    "  (global-name \"com.apple.PowerManagement.control\"))\n"
    "; POSIX semaphores and shared memory for Python multiprocessing and OpenMP runtimes\n"
    "(allow ipc-posix-sem)\n"
    "(allow ipc-posix-shm*)\n"
    "; a usable terminal (openpty, the slave terminals, the standard device nodes)\n"
    "(allow pseudo-tty)\n"
    "(allow file-read* file-write* file-ioctl\n"
    "  (literal \"/dev/ptmx\")\n"
    "  (regex #\"^/dev/ttys[0-9]+$\"))\n"
    "(allow file-read* file-write-data\n"
    "  (literal \"/dev/null\")\n"
    "  (literal \"/dev/zero\")\n"
    "  (literal \"/dev/tty\")\n"
    "  (subpath \"/dev/fd\"))\n"
    "; the whole file system is readable; writes are carved out below\n"
    "(allow file-read*)\n";

constexpr std::string_view LOOPBACK =
    "; a dev server and its tests meet, nothing leaves the machine\n"
    "(allow network-bind network-inbound\n"
    "  (local ip \"localhost:*\"))\n"
    "(allow network-outbound\n"
    "  (remote ip \"localhost:*\"))\n";

constexpr std::string_view FULL =
    "; network allowed for this command\n"
    "(allow network-outbound)\n"
    "(allow network-inbound)\n"
    "(allow system-socket)\n"
    "(allow mach-lookup\n"
    "  (global-name \"com.apple.SystemConfiguration.DNSConfiguration\")\n"
    "  (global-name \"com.apple.SystemConfiguration.configd\")\n"
    "  (global-name \"com.apple.networkd\")\n"
    "  (global-name \"com.apple.nehelper\")\n"
    "  (global-name \"com.apple.nesessionmanager\")\n"
    "  (global-name \"com.apple.ocspd\")\n"
    "  (global-name \"com.apple.trustd\")\n"
    "  (global-name \"com.apple.trustd.agent\"))\n";

void rule(std::string& text, std::string_view head, const std::string& name) {
  text += "(";
  text += head;
  text += " (subpath (param \"";
  text += name;
  text += "\")))\n";
}

}  // namespace

std::optional<std::string> add_param(std::vector<std::pair<std::string, std::string>>& params,
                                     const std::filesystem::path& path) {
  const std::string& native = path.native();
  if (native.empty() || native.front() != '/') return std::nullopt;
  if (!tarn_domain::json::valid_utf8(native)) return std::nullopt;
  std::string name = "TARN_P" + std::to_string(params.size());
  params.emplace_back(name, native);
  return name;
}

Profile build(const permissions::SandboxPolicy& policy, const std::filesystem::path& workdir,
              const std::vector<std::filesystem::path>& writable,
              const std::optional<std::filesystem::path>& home) {
  Profile p;
  p.text = BASE;
  if (!policy.read_only)
    if (auto name = add_param(p.params, workdir)) rule(p.text, "allow file-write*", *name);
  for (const auto& folder : writable)
    if (auto name = add_param(p.params, folder)) rule(p.text, "allow file-write*", *name);
  p.text += "(allow file-write* (subpath \"/private/tmp\"))\n";
  p.text += "(allow file-write-data (literal \"/dev/null\") (literal \"/dev/zero\"))\n";
  p.text += "(allow file-write* (regex #\"/C/xcrun_db\"))\n";
  // A relative or non-UTF-8 working folder makes these unnamable too.
  if (auto name = add_param(p.params, workdir / ".git")) rule(p.text, "deny file-write*", *name);
  for (const char* secret : {".ssh", ".aws", ".netrc"})
    if (auto name = add_param(p.params, workdir / secret)) rule(p.text, "deny file-read* file-write*", *name);
  if (home)
    for (const char* secret : {".ssh", ".aws", ".config/gcloud", "Library/Keychains"})
      if (auto name = add_param(p.params, *home / secret)) rule(p.text, "deny file-read* file-write*", *name);
  p.text += "(deny file-read* file-write* (subpath \"/Library/Keychains\"))\n";
  if (std::holds_alternative<permissions::FullNetwork>(policy.network)) {
    p.text += FULL;
  } else if (std::holds_alternative<permissions::EgressNetwork>(policy.network) || !policy.read_only) {
    p.text += LOOPBACK;
  }
  return p;
}

std::vector<std::string> sandbox_exec_args(const Profile& profile) {
  std::vector<std::string> args{"-p", profile.text};
  for (const auto& [name, value] : profile.params) args.push_back("-D" + name + "=" + value);
  return args;
}

}  // namespace tarn_engine::sandbox::seatbelt
