/*
 * Decides from names alone, without touching the disk, whether a path or file name is kept out.
 * The path functions split on '/' and test one component at a time, while the secret rules take a
 * single file name. exclusion_reason judges the folders first, then the last component, and ends
 * in secret_reason. That function tries its own wider tables before lowered_looks_secret, the core
 * it shares with looks_secret_name.
 */
#include "tarn-engine/src/workspace/policy.hpp"

#include <algorithm>
#include <string>

#include "tarn-engine/src/util/text.hpp"

namespace tarn_engine::snapshots {

namespace {

// Full Unicode lower-casing (the length may change); ASCII stays on the fast path.
std::string lower(std::string_view name) { return util::unicode_lower(name); }

constexpr std::array<std::string_view, 6> KEY_SUFFIXES = {".pem", ".key",      ".p12",
                                                          ".pfx", ".keystore", ".jks"};
constexpr std::array<std::string_view, 4> SSH_PREFIXES = {"id_rsa", "id_ed25519", "id_ecdsa", "id_dsa"};
constexpr std::array<std::string_view, 3> CREDENTIAL_FILES = {".pypirc", ".npmrc", ".netrc"};

constexpr std::array<std::string_view, 6> ENV_TEMPLATES = {"example", "sample",   "template",
                                                           "dist",    "defaults", "schema"};
constexpr std::array<std::string_view, 15> SECRET_FILES = {
    ".htpasswd",    ".secrets",     "credentials",      "secrets.yml",      "secrets.json",
    "secrets.yaml", "secrets.toml", ".git-credentials", "credentials.json", "terraform.tfvars",
    ".pypirc",      ".pgpass",      ".npmrc",           ".netrc",           "_netrc"};
constexpr std::array<std::string_view, 11> SECRET_SUFFIXES = {
    ".pem", ".key", ".p12", ".pfx", ".p8", ".jks", ".keystore", ".kdbx", ".ppk", ".tfstate", ".tfvars"};

// The rule on a name already lower-cased.
bool lowered_looks_secret(std::string_view n) {
  if (n.empty()) return false;
  // Of the suffixes below, ".p8" is the only one that fits in three characters, so a name of that
  // length is settled here.
  if (n.size() == 3) return n == ".p8";
  if (n == ".env" || n.ends_with(".env")) return true;
  if (n.starts_with(".env.")) {
    if (n == ".env.example") return false;
    const std::string_view rest = n.substr(5);
    for (std::string_view word : ENV_TEMPLATES) {
      if (rest == word && word != "example") return false;
      // The template word must be a whole last part after a dot: ".env.local.sample" is a
      // template, while ".env.mysample" has 'y' before the word and stays secret.
      if (rest.size() > word.size() && rest.ends_with(word) && rest[rest.size() - word.size() - 1] == '.')
        return false;
    }
    return true;
  }
  if (n.starts_with("id_rsa") || n.starts_with("id_dsa") || n.starts_with("id_ecdsa") ||
      n.starts_with("id_ed25519"))
    return !n.ends_with(".pub");
  for (std::string_view exact : SECRET_FILES)
    if (n == exact) return true;
  for (std::string_view ext : SECRET_SUFFIXES)
    if (n.ends_with(ext)) return true;
  if (n.starts_with("client_secret") && n.ends_with(".json")) return true;
  if (n.starts_with("service-account") && n.ends_with(".json")) return true;
  return false;
}

}  // namespace

bool is_git_name(std::string_view name) {
  constexpr std::string_view git = ".git";
  // The four-iterator form compares lengths too, so ".gitignore" does not match.
  return std::equal(name.begin(), name.end(), git.begin(), git.end(),
                    [](char a, char b) { return util::ascii_lower(a) == b; });
}

bool in_git(std::string_view path) {
  for (std::size_t start = 0;;) {
    const std::size_t slash = path.find('/', start);
    // On the last component slash is npos, and the huge count that results is cut by substr to the
    // end of the path.
    if (is_git_name(path.substr(start, slash - start))) return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

bool is_excluded_dir(std::string_view name) {
  // Tested apart from the table, which is case-sensitive: ".GIT" is excluded, "Node_Modules" is
  // not.
  if (is_git_name(name)) return true;
  return std::find(EXCLUDED_DIRS.begin(), EXCLUDED_DIRS.end(), name) != EXCLUDED_DIRS.end();
}

bool in_excluded_dir(std::string_view path) {
  // The part after the last slash is not tested: "src/dist" passes, "dist/a.js" does not.
  for (std::size_t start = 0, slash; (slash = path.find('/', start)) != std::string_view::npos;
       start = slash + 1)
    if (is_excluded_dir(path.substr(start, slash - start))) return true;
  return false;
}

std::optional<std::string_view> exclusion_reason(std::string_view path) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) break;
    const std::string_view folder = path.substr(start, slash - start);
    if (is_excluded_dir(folder) || folder.ends_with(".egg-info")) return EXCLUDED_DIRECTORY;
    start = slash + 1;
  }
  const std::string_view name = path.substr(start);
  if (is_git_name(name)) return EXCLUDED_DIRECTORY;
  // Wider than the sweep's own test: any name that starts with ".tarn-tmp-" is left out, even one
  // the sweep would never delete.
  if (name == ".DS_Store" || name.starts_with(".tarn-tmp-") || name.ends_with(".tsbuildinfo"))
    return TEMPORARY_FILE;
  return secret_reason(name);
}

std::optional<std::string_view> secret_reason(std::string_view name) {
  const std::string n = lower(name);
  // ".env.sample" is secret here although lowered_looks_secret lets it pass; only ".env.example"
  // is let through.
  if (n == ".env" || (n.starts_with(".env.") && n != ".env.example")) return SECRET;
  for (auto s : KEY_SUFFIXES)
    if (n.ends_with(s)) return SECRET;
  // There is no exception for ".pub", so "id_rsa.pub" is secret here but not to looks_secret_name.
  for (auto p : SSH_PREFIXES)
    if (n.starts_with(p)) return SECRET;
  for (auto f : CREDENTIAL_FILES)
    if (n == f) return SECRET;
  if (lowered_looks_secret(n)) return SECRET;
  return std::nullopt;
}

bool looks_secret_name(std::string_view name) { return lowered_looks_secret(util::ascii_lower(name)); }

}  // namespace tarn_engine::snapshots
