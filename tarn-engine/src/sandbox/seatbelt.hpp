// The sandbox profile of one macOS sandboxed command: a fixed base that denies
// by default, then the folders this command may write, the paths it may not
// write (the working folder's ".git" in each case, present or not), the
// secret folders it may not see and the network it may use. Paths travel as
// profile parameters ("TARN_P0", "TARN_P1", ...), never inside the profile
// text.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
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

// `writable` are the extra writable folders (the runner's scratch tmp, then
// cache). `project` is the project's own folder when `workdir` is a copy of
// it: its secrets are covered as the working folder's are. Never fails: a
// path that cannot be a parameter loses its rule.
Profile build(const sandbox::Policy& policy, const std::filesystem::path& workdir,
              const std::vector<std::filesystem::path>& writable,
              const std::optional<std::filesystem::path>& home,
              const std::optional<std::filesystem::path>& project = std::nullopt);

// "-p", the text, then one "-D{name}={value}" per parameter.
std::vector<std::string> sandbox_exec_args(const Profile& profile);

}  // namespace tarn_engine::sandbox::seatbelt
