// The fixed texts of a sandbox profile: written by the profile builder and
// recognised, word for word, by the platform layer that runs the profile.
#pragma once
#include <string_view>

namespace tarn_engine::platform::seatbelt_rules {

// Later rules override earlier ones, so broad allows come first.
inline constexpr std::string_view BASE =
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

// Binding and accepting are filtered by the local address, connecting by the remote one, and "*"
// stands for any port. A connection to another host matches neither rule, so it falls back to the
// "(deny default)" in BASE.
inline constexpr std::string_view LOOPBACK =
    "; a dev server and its tests meet, nothing leaves the machine\n"
    "(allow network-bind network-inbound\n"
    "  (local ip \"localhost:*\"))\n"
    "(allow network-outbound\n"
    "  (remote ip \"localhost:*\"))\n";

// Unlike LOOPBACK, the outbound and inbound rules carry no address filter. The mach-lookup names
// add to those BASE allows and do not replace them, since an allow rule leaves earlier allows
// standing.
inline constexpr std::string_view FULL =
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

// Rules after the writable folders.
inline constexpr std::string_view TMP_RULE = "(allow file-write* (subpath \"/private/tmp\"))\n";
// Only file-write-data is granted, so a command can write into these two devices but gains no
// right here to create, remove or change the nodes themselves.
inline constexpr std::string_view DEV_RULE =
    "(allow file-write-data (literal \"/dev/null\") (literal \"/dev/zero\"))\n";
// The pattern has no anchors, so it matches anywhere in a path:
// "/private/var/folders/ab/cd/C/xcrun_db" fits, and so does the same path with a suffix, such as
// "xcrun_db-x1".
inline constexpr std::string_view XCRUN_RULE = "(allow file-write* (regex #\"/C/xcrun_db\"))\n";
// This has to come after BASE and the writable folders, because the last matching rule wins. A
// read of "/Library/Keychains/a" matches the "(allow file-read*)" in BASE and then this deny, so
// it is refused; placed before BASE, the deny would be overridden. The subpath filter covers the
// folder itself and everything below it.
inline constexpr std::string_view KEYCHAIN_RULE =
    "(deny file-read* file-write* (subpath \"/Library/Keychains\"))\n";

}  // namespace tarn_engine::platform::seatbelt_rules
