/*
 * Turns a command's policy and folders into a macOS sandbox profile and the sandbox-exec arguments
 * that apply it. find_secrets goes first, as its result is the `found` list that build denies; it
 * reads the disk, while build works on path text alone. In build each path goes through add_param,
 * which hands back a parameter name, and rule then writes that name into the text. Rules are
 * appended in a fixed order, since a later match overrides an earlier one: write grants come
 * before the denials that cut into them.
 */
#include "tarn-engine/src/sandbox/seatbelt.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "domain/json/utf8.hpp"
#include "tarn-engine/src/platform/seatbelt_rules.hpp"
#include "tarn-engine/src/workspace/policy.hpp"

namespace tarn_engine::sandbox::seatbelt {

namespace fs = std::filesystem;
using namespace platform::seatbelt_rules;

namespace {

// The git folder's name in each ASCII case: on a case-insensitive volume (the
// desktop's default) any of them is the repository git reads.
std::vector<std::string> git_names() {
  std::vector<std::string> out;
  for (unsigned mask = 0; mask < 8; ++mask) {
    std::string name = ".git";
    // Bits 0 to 2 of the mask stand for "g", "i" and "t": mask 0 leaves ".git", mask 5 gives
    // ".GiT".
    for (unsigned bit = 0; bit < 3; ++bit)
      if (mask & (1u << bit)) name[1 + bit] = static_cast<char>(name[1 + bit] - 'a' + 'A');
    out.push_back(std::move(name));
  }
  return out;
}

// Compares path text only, without resolving links. With the folder "/a", "/a/b" gives "b" and
// "/a" itself gives ".", both true; "/c" gives "../c", false. An absolute path against a relative
// one gives an empty result, also false.
bool beneath_or_at(const fs::path& p, const fs::path& folder) {
  auto rel = p.lexically_relative(folder);
  return !rel.empty() && *rel.begin() != "..";
}

// State shared by the whole recursion, so `seen` counts entries across all folders and not per
// folder. `error` is set whenever keep or walk returns false.
struct Walk {
  std::vector<fs::path> found;
  std::size_t seen = 0;
  std::string error;
};

bool keep(Walk& w, fs::path p) {
  if (!tarn_domain::json::valid_utf8(p.native())) {
    w.error = "a secret file's path is not UTF-8, so it cannot be hidden from the command: " +
              tarn_domain::json::lossy_utf8(p.native());
    return false;
  }
  w.found.push_back(std::move(p));
  return true;
}

// The entries of the folder open at `fd` (taken over) beneath `at`.
bool walk(int fd, const fs::path& at, Walk& w, int depth) {
  // On success the stream owns `fd`, so closedir below closes it too; only the failure branch
  // closes it by hand.
  DIR* d = fdopendir(fd);
  if (d == nullptr) {
    close(fd);
    return true;
  }
  bool ok = true;
  while (ok) {
    const dirent* e = readdir(d);
    if (e == nullptr) break;
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    // Counted before the test, so exactly MAX_WALKED entries pass and the next one fails.
    if (++w.seen > MAX_WALKED) {
      w.error = fmt::format(
          "the project holds more than {} files outside its build and dependency folders, too many to find "
          "its secret files",
          MAX_WALKED);
      ok = false;
      break;
    }
    unsigned char type = e->d_type;
    // Some file systems don't report a type in the directory entry, so it is looked up without
    // following a link. Only "folder or not" matters later, hence DT_REG for everything else.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
    }
    // Tested before the type and the excluded folders, so a secret folder is recorded as one path
    // and not entered, and a link with a secret name is recorded too.
    if (snapshots::secret_reason(name)) {
      ok = keep(w, at / name);
      continue;
    }
    if (type != DT_DIR || snapshots::is_excluded_dir(name)) continue;
    // The root is depth 0, so a folder at depth MAX_WALK_DEPTH is still read, but a subfolder to
    // enter there ends the walk.
    if (depth >= MAX_WALK_DEPTH) {
      w.error = fmt::format("the project's folders are more than {} deep, too deep to find its secret files",
                            MAX_WALK_DEPTH);
      ok = false;
      break;
    }
    // Opened relative to the parent's descriptor; O_NOFOLLOW makes the open fail if the entry has
    // become a link since it was read.
    int sub = openat(dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub >= 0) ok = walk(sub, at / name, w, depth + 1);
  }
  closedir(d);
  return ok;
}

// With "allow file-write*" and "TARN_P0" this appends (allow file-write* (subpath (param
// "TARN_P0"))).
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
  // The index is the current size, so names stay unique as long as entries are only ever appended
  // here.
  std::string name = "TARN_P" + std::to_string(params.size());
  params.emplace_back(name, native);
  return name;
}

bool hides_project(const fs::path& workdir, const std::vector<fs::path>& writable,
                   const std::optional<fs::path>& home, const fs::path& project) {
  // A denial of the project covers everything beneath it, so it would also take away any of these
  // folders lying inside: with the project "/p", a writable "/p/tmp" gives false.
  if (beneath_or_at(workdir, project)) return false;
  if (home && beneath_or_at(*home, project)) return false;
  return std::none_of(writable.begin(), writable.end(),
                      [&](const fs::path& w) { return beneath_or_at(w, project); });
}

std::expected<std::vector<fs::path>, std::string> find_secrets(const std::optional<fs::path>& root,
                                                               const std::optional<fs::path>& home) {
  Walk w;
  if (home) {
    if (DIR* d = opendir(home->c_str())) {
      while (const dirent* e = readdir(d)) {
        const std::string_view name = e->d_name;
        if (!snapshots::secret_reason(name)) continue;
        // build denies these by name whether or not they exist, so listing them again would only
        // repeat the rule.
        if (std::find(HOME_CREDENTIALS.begin(), HOME_CREDENTIALS.end(), name) != HOME_CREDENTIALS.end())
          continue;
        // Leaves by break so that closedir still runs; the error is returned just below.
        if (!keep(w, *home / name)) break;
      }
      closedir(d);
    }
    if (!w.error.empty()) return std::unexpected(std::move(w.error));
  }
  if (root) {
    // The root is the engine's own resolved path; beneath it, nothing is followed.
    int fd = open(root->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0 && !walk(fd, *root, w, 0)) return std::unexpected(std::move(w.error));
  }
  return std::move(w.found);
}

Profile build(const sandbox::Policy& policy, const fs::path& workdir, const std::vector<fs::path>& writable,
              const std::optional<fs::path>& home, const std::optional<fs::path>& project,
              const std::vector<fs::path>& found) {
  Profile p;
  p.text = BASE;
  // Read-only withholds just the working folder: the extra writable folders are granted either
  // way.
  if (!policy.read_only)
    if (auto name = add_param(p.params, workdir)) rule(p.text, "allow file-write*", *name);
  for (const auto& folder : writable)
    if (auto name = add_param(p.params, folder)) rule(p.text, "allow file-write*", *name);
  p.text += TMP_RULE;
  p.text += DEV_RULE;
  p.text += XCRUN_RULE;
  // A relative or non-UTF-8 working folder makes these unnamable too. Where
  // the git folder is missing, the rule keeps the command from making one:
  // the engine's own git would run what its config names.
  for (const auto& git : git_names())
    if (auto name = add_param(p.params, workdir / git)) rule(p.text, "deny file-write*", *name);
  constexpr std::array<const char*, 3> PROJECT_SECRETS = {".ssh", ".aws", ".netrc"};
  for (const char* secret : PROJECT_SECRETS)
    if (auto name = add_param(p.params, workdir / secret)) rule(p.text, "deny file-read* file-write*", *name);
  // A command in a copy sees the copy: the project at its real path is
  // hidden whole, or, where the command's own folders lie in it, its secrets.
  if (project && *project != workdir) {
    if (hides_project(workdir, writable, home, *project)) {
      if (auto name = add_param(p.params, *project)) rule(p.text, "deny file-read* file-write*", *name);
    } else {
      for (const char* secret : PROJECT_SECRETS)
        if (auto name = add_param(p.params, *project / secret))
          rule(p.text, "deny file-read* file-write*", *name);
    }
  }
  if (home)
    for (std::string_view secret : HOME_CREDENTIALS)
      if (auto name = add_param(p.params, *home / secret)) rule(p.text, "deny file-read* file-write*", *name);
  for (const auto& path : found)
    if (auto name = add_param(p.params, path)) rule(p.text, "deny file-read* file-write*", *name);
  p.text += KEYCHAIN_RULE;
  // A read-only policy with neither full nor egress network gets no network rule here, so BASE
  // decides.
  if (std::holds_alternative<sandbox::FullNetwork>(policy.network)) {
    p.text += FULL;
  } else if (std::holds_alternative<sandbox::EgressNetwork>(policy.network) || !policy.read_only) {
    p.text += LOOPBACK;
  }
  return p;
}

std::vector<std::string> sandbox_exec_args(const Profile& profile) {
  std::vector<std::string> args{"-p", profile.text};
  // Name and path share one argument, such as "-DTARN_P0=/work". The text refers to these names,
  // so both halves of the profile must be passed together.
  for (const auto& [name, value] : profile.params) args.push_back("-D" + name + "=" + value);
  return args;
}

}  // namespace tarn_engine::sandbox::seatbelt
