// The sandbox profile of one macOS sandboxed command: a fixed base that denies
// by default, then the folders this command may write, the paths it may not
// write (the working folder's ".git" in each case, present or not), the
// secrets it may not see and the network it may use. Paths travel as profile
// parameters ("TARN_P0", "TARN_P1", ...), never inside the profile text.
#pragma once
#include <array>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarn-engine/src/sandbox/policy.hpp"

namespace tarn_engine::sandbox::seatbelt {

struct Profile {
  std::string text;
  std::vector<std::pair<std::string, std::string>> params;
};

// Appends (next name, path) when the path is UTF-8, non-empty and absolute;
// returns the name, or nothing when the path cannot be a parameter.
std::optional<std::string> add_param(std::vector<std::pair<std::string, std::string>>& params,
                                     const std::filesystem::path& path);

// The credential folders and files of a home folder, besides those the file
// rules call secret: hidden from every command.
inline constexpr std::array<std::string_view, 13> HOME_CREDENTIALS = {".ssh",
                                                                      ".aws",
                                                                      ".config/gcloud",
                                                                      ".config/gh",
                                                                      ".docker",
                                                                      ".kube",
                                                                      ".gnupg",
                                                                      ".git-credentials",
                                                                      ".config/git/credentials",
                                                                      ".local/share/keyrings",
                                                                      ".pgpass",
                                                                      "Library/Keychains",
                                                                      ".netrc"};

// A walk for secrets stops past this many entries, or this many folders deep.
inline constexpr std::size_t MAX_WALKED = 200'000;
inline constexpr int MAX_WALK_DEPTH = 128;

// Whether a command in `workdir` can be kept from `project` whole: it is
// another folder, and none of the working folder, the writable ones and the
// home lie in it.
bool hides_project(const std::filesystem::path& workdir, const std::vector<std::filesystem::path>& writable,
                   const std::optional<std::filesystem::path>& home, const std::filesystem::path& project);

// What only a look at the disk finds for a command not to see: each entry of
// the home folder's top level that the file rules call secret, and in `root`
// each file or folder they call secret, at any depth outside the folders they
// leave out. A link of such a name is kept, as its target is then covered
// where it lies; links are never followed into. Blocks: run it on the
// blocking pool. Fails (and the command must not run) when `root` holds more
// than MAX_WALKED entries or is deeper than MAX_WALK_DEPTH, or when a secret's
// path cannot be a parameter.
std::expected<std::vector<std::filesystem::path>, std::string> find_secrets(
    const std::optional<std::filesystem::path>& root, const std::optional<std::filesystem::path>& home);

// `writable` are the extra writable folders (the runner's scratch tmp, then
// cache). `project` is the project's own folder when `workdir` is a copy of
// it: it is hidden whole where hides_project says it can be, else its
// secrets are covered as the working folder's are. `found` are what
// find_secrets found, hidden too. Never fails: a path that cannot be a
// parameter loses its rule.
Profile build(const sandbox::Policy& policy, const std::filesystem::path& workdir,
              const std::vector<std::filesystem::path>& writable,
              const std::optional<std::filesystem::path>& home,
              const std::optional<std::filesystem::path>& project = std::nullopt,
              const std::vector<std::filesystem::path>& found = {});

// "-p", the text, then one "-D{name}={value}" per parameter.
std::vector<std::string> sandbox_exec_args(const Profile& profile);

}  // namespace tarn_engine::sandbox::seatbelt
