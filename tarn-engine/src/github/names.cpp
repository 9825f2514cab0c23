/*
 * Finds a git program at fixed paths and turns remote addresses into checked owner/name strings.
 * github_remote strips a known prefix and trailing parts, then hands the rest to valid_full_name,
 * which the repository lookup also applies to its input and to redirect paths. Nothing here keeps
 * state.
 */
#include "tarn-engine/src/github/names.hpp"

#include <cctype>
#include <string>

namespace tarn_engine::github {

namespace fs = std::filesystem;

std::optional<fs::path> git_path() {
  for (const char* candidate : {"/usr/bin/git", "/opt/homebrew/bin/git", "/usr/local/bin/git"}) {
    std::error_code ec;
    // The error_code overload reports a missing or unreadable path as false instead of throwing,
    // so the loop goes on to the next candidate.
    if (fs::is_regular_file(candidate, ec)) return fs::path(candidate);
  }
  return std::nullopt;
}

namespace {

bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

bool valid_full_name(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  // Splitting at the first slash leaves a second one in name, where the character check rejects
  // it: a/b/c fails.
  std::string_view owner = text.substr(0, slash), name = text.substr(slash + 1);
  if (owner.empty() || owner.size() > 39 || owner.front() == '-') return false;
  for (char c : owner)
    if (!alnum(c) && c != '-') return false;
  if (name.empty() || name.size() > 100 || name == "." || name == "..") return false;
  for (char c : name)
    if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

std::optional<std::string> github_remote(std::string_view address) {
  while (!address.empty() && std::isspace(static_cast<unsigned char>(address.front())))
    address.remove_prefix(1);
  while (!address.empty() && std::isspace(static_cast<unsigned char>(address.back())))
    address.remove_suffix(1);
  const std::string host(WEB_HOST);
  const std::string prefixes[] = {"https://" + host + "/", "http://" + host + "/", "git@" + host + ":",
                                  "ssh://git@" + host + "/"};
  bool stripped = false;
  for (const auto& p : prefixes)
    if (address.starts_with(p)) {
      address.remove_prefix(p.size());
      stripped = true;
      break;
    }
  if (!stripped) return std::nullopt;
  while (address.ends_with('/')) address.remove_suffix(1);
  while (address.ends_with(".git")) address.remove_suffix(4);
  if (!valid_full_name(address)) return std::nullopt;
  return std::string(address);
}

}  // namespace tarn_engine::github
