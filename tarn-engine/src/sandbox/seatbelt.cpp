#include "tarn-engine/src/sandbox/seatbelt.hpp"

#include <array>
#include <string_view>

#include "domain/json/utf8.hpp"
#include "tarn-engine/src/platform/seatbelt_rules.hpp"

namespace tarn_engine::sandbox::seatbelt {

using namespace platform::seatbelt_rules;

namespace {

// The git folder's name in each ASCII case: on a case-insensitive volume (the
// desktop's default) any of them is the repository git reads.
std::vector<std::string> git_names() {
  std::vector<std::string> out;
  for (unsigned mask = 0; mask < 8; ++mask) {
    std::string name = ".git";
    for (unsigned bit = 0; bit < 3; ++bit)
      if (mask & (1u << bit)) name[1 + bit] = static_cast<char>(name[1 + bit] - 'a' + 'A');
    out.push_back(std::move(name));
  }
  return out;
}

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

Profile build(const sandbox::Policy& policy, const std::filesystem::path& workdir,
              const std::vector<std::filesystem::path>& writable,
              const std::optional<std::filesystem::path>& home,
              const std::optional<std::filesystem::path>& project) {
  Profile p;
  p.text = BASE;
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
  // The copy leaves them out, but the project's own are readable at its real path.
  if (project && *project != workdir)
    for (const char* secret : PROJECT_SECRETS)
      if (auto name = add_param(p.params, *project / secret))
        rule(p.text, "deny file-read* file-write*", *name);
  if (home)
    // The home .netrc too: the working folder's is covered, and the home one
    // holds the same passwords.
    for (const char* secret : {".ssh", ".aws", ".config/gcloud", "Library/Keychains", ".netrc"})
      if (auto name = add_param(p.params, *home / secret)) rule(p.text, "deny file-read* file-write*", *name);
  p.text += KEYCHAIN_RULE;
  if (std::holds_alternative<sandbox::FullNetwork>(policy.network)) {
    p.text += FULL;
  } else if (std::holds_alternative<sandbox::EgressNetwork>(policy.network) || !policy.read_only) {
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
