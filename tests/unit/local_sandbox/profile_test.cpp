// The sandbox profile of one command against golden texts: each network form
// with and without the read-only flag and a home folder, and a working folder
// that cannot be a parameter. TARN_UPDATE_GOLDEN=1 rewrites the goldens.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "tarn-engine/src/permissions/sandbox_policy.hpp"
#include "tarn-engine/src/platform/sandbox_exec.hpp"
#include "tarn-engine/src/platform/seatbelt_rules.hpp"
#include "tarn-engine/src/sandbox/seatbelt.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/temp_dir.hpp"

namespace profile_test {
namespace {

namespace fs = std::filesystem;
namespace seatbelt = tarn_engine::sandbox::seatbelt;
using tarn_engine::permissions::EgressNetwork;
using tarn_engine::permissions::FullNetwork;
using tarn_engine::permissions::NoNetwork;
using tarn_engine::permissions::SandboxPolicy;

std::string golden_form(const seatbelt::Profile& p) {
  std::string s = p.text + "---\n";
  for (const auto& a : seatbelt::sandbox_exec_args(p)) {
    if (a == p.text) continue;
    s += a + "\n";
  }
  return s;
}

struct Case {
  std::string name;
  SandboxPolicy policy;
  fs::path workdir;
  std::optional<fs::path> home;
  std::optional<fs::path> project;
};

std::vector<Case> cases() {
  std::vector<Case> out;
  const fs::path work = "/Users/p/my proj=1";
  for (auto [net_name, net] : std::vector<std::pair<std::string, SandboxPolicy>>{
           {"none", {NoNetwork{}, false}},
           {"egress", {EgressNetwork{{"example.com"}, true}, false}},
           {"full", {FullNetwork{}, false}}}) {
    for (bool ro : {false, true})
      for (bool home : {false, true}) {
        SandboxPolicy p = net;
        p.read_only = ro;
        out.push_back({net_name + (ro ? "-ro" : "-rw") + (home ? "-home" : ""), p, work,
                       home ? std::optional<fs::path>("/Users/p") : std::nullopt, std::nullopt});
      }
  }
  out.push_back(
      {"relative-workdir", {NoNetwork{}, false}, "proj", std::optional<fs::path>("/Users/p"), std::nullopt});
  out.push_back(
      {"non-utf8-workdir", {NoNetwork{}, false}, fs::path("/Users/p/\xff"), std::nullopt, std::nullopt});
  // A task's copy: the project's own secrets at its real path are covered too.
  out.push_back({"copy-of-project",
                 {NoNetwork{}, false},
                 "/data/macos-sandbox/workspaces/t-1",
                 std::optional<fs::path>("/Users/p"),
                 work});
  return out;
}

TEST(SeatbeltProfile, MatchesTheGoldenTexts) {
  const std::vector<fs::path> scratch{"/data/macos-sandbox/macsb-0/tmp", "/data/macos-sandbox/macsb-0/cache"};
  bool update = std::getenv("TARN_UPDATE_GOLDEN") != nullptr;
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    auto profile = seatbelt::build(c.policy, c.workdir, scratch, c.home, c.project);
    fs::path file = tarn_test::source_dir() / "tests/fixtures/seatbelt" / (c.name + ".sb");
    if (update) tarn_test::write_file(file, golden_form(profile));
    EXPECT_EQ(golden_form(profile), tarn_test::read_file(file));

    // The platform's sandbox-exec understands every form the builder writes.
    auto args = seatbelt::sandbox_exec_args(profile);
    args.insert(args.end(), {"--", "/bin/true"});
    auto plan = tarn_engine::platform::parse_sandbox_exec(args);
    ASSERT_TRUE(plan.has_value()) << plan.error();
  }
}

// A run in the project folder itself has its secrets covered once.
TEST(SeatbeltProfile, TheProjectAsTheWorkingFolderAddsNoRules) {
  const std::vector<fs::path> scratch{"/s/tmp", "/s/cache"};
  auto live = seatbelt::build({NoNetwork{}, false}, "/w", scratch, fs::path("/h"), fs::path("/w"));
  auto plain = seatbelt::build({NoNetwork{}, false}, "/w", scratch, fs::path("/h"));
  EXPECT_EQ(live.text, plain.text);
  EXPECT_EQ(live.params, plain.params);
}

// A command in a copy is kept from the project whole, unless a folder it
// works in lies in the project; then the project's secrets are covered.
TEST(SeatbeltProfile, AProjectIsHiddenWholeWhereNothingOfTheCommandLiesInIt) {
  struct Case {
    fs::path workdir;
    std::vector<fs::path> writable;
    std::optional<fs::path> home;
    fs::path project;
    bool whole;
  } cases[] = {
      {"/data/c", {"/data/s/tmp"}, fs::path("/u/p"), "/u/p/proj", true},
      {"/data/c", {"/data/s/tmp"}, fs::path("/u/pp"), "/u/p", true},
      {"/data/c", {"/data/s/tmp"}, std::nullopt, "/u/p/proj", true},
      {"/u/p/proj/.data/c", {"/data/s/tmp"}, fs::path("/u/p"), "/u/p/proj", false},
      {"/data/c", {"/u/p/proj/s/tmp"}, fs::path("/u/p"), "/u/p/proj", false},
      {"/data/c", {"/data/s/tmp"}, fs::path("/u/p"), "/u/p", false},
      {"/data/c", {"/data/s/tmp"}, fs::path("/u/p"), "/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.project.string() + " for " + c.workdir.string());
    EXPECT_EQ(seatbelt::hides_project(c.workdir, c.writable, c.home, c.project), c.whole);
    auto p = seatbelt::build({NoNetwork{}, false}, c.workdir, c.writable, c.home, c.project);
    auto has = [&](const fs::path& path) {
      return std::any_of(p.params.begin(), p.params.end(), [&](const auto& kv) { return kv.second == path; });
    };
    EXPECT_EQ(has(c.project), c.whole);
    EXPECT_EQ(has(c.project / ".ssh"), !c.whole);
  }
}

// What the file rules call secret is found at any depth of the project,
// outside the folders they leave out and without following a link; in the
// home folder, at its top.
TEST(SeatbeltProfile, FindsTheSecretsTheFileRulesName) {
  tarn_test::TempDir t;
  const fs::path root = t / "p", home = t / "h", outside = t / "outside";
  for (const char* rel : {".env", "a/b/c/id_rsa", "a/Server.PEM", ".env.example", "ok.txt",
                          "node_modules/x/.env", ".git/x.key", "a/.GIT/y.key"})
    tarn_test::write_file(root / rel, "x");
  for (const char* rel : {".npmrc", ".netrc", ".bashrc", "deep/.env"}) tarn_test::write_file(home / rel, "x");
  tarn_test::write_file(outside / ".env", "x");
  fs::create_directory_symlink(outside, root / "linked");
  fs::create_symlink(outside / ".env", root / "a" / ".pypirc");
  auto found = seatbelt::find_secrets(root, home);
  ASSERT_TRUE(found.has_value()) << found.error();
  std::sort(found->begin(), found->end());
  EXPECT_EQ(*found, (std::vector<fs::path>{home / ".npmrc", root / ".env", root / "a/.pypirc",
                                           root / "a/Server.PEM", root / "a/b/c/id_rsa"}));

  fs::path deep = t / "deep";
  for (int i = 0; i <= seatbelt::MAX_WALK_DEPTH; ++i) deep /= "d";
  fs::create_directories(deep);
  auto refused = seatbelt::find_secrets(t / "deep", std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("too deep"), std::string::npos) << refused.error();
  EXPECT_EQ(seatbelt::find_secrets(t / "missing", t / "missing").value(), std::vector<fs::path>{});
}

TEST(SeatbeltProfile, ParametersAreNumberedInRuleOrder) {
  auto p = seatbelt::build({NoNetwork{}, false}, "/w", {"/s/tmp", "/s/cache"}, fs::path("/h"), std::nullopt,
                           {"/w/config/.env"});
  std::vector<std::string> paths{"/w", "/s/tmp", "/s/cache"};
  for (const char* git : {".git", ".Git", ".gIt", ".GIt", ".giT", ".GiT", ".gIT", ".GIT"})
    paths.push_back(std::string("/w/") + git);
  for (const char* secret : {".ssh", ".aws", ".netrc"}) paths.push_back(std::string("/w/") + secret);
  for (auto secret : seatbelt::HOME_CREDENTIALS) paths.push_back("/h/" + std::string(secret));
  paths.push_back("/w/config/.env");  // found on disk
  std::vector<std::pair<std::string, std::string>> want;
  for (const auto& path : paths) want.emplace_back("TARN_P" + std::to_string(want.size()), path);
  EXPECT_EQ(p.params, want);
  EXPECT_TRUE(p.text.ends_with("(deny file-read* file-write* (subpath (param \"TARN_P" +
                               std::to_string(want.size() - 1) + "\")))\n" +
                               std::string(tarn_engine::platform::seatbelt_rules::KEYCHAIN_RULE) +
                               std::string(tarn_engine::platform::seatbelt_rules::LOOPBACK)));
  auto ro = seatbelt::build({NoNetwork{}, true}, "/w", {"/s/tmp", "/s/cache"}, std::nullopt);
  EXPECT_EQ(ro.params.front(), (std::pair<std::string, std::string>{"TARN_P0", "/s/tmp"}));
  EXPECT_EQ(ro.params[2], (std::pair<std::string, std::string>{"TARN_P2", "/w/.git"}));
  EXPECT_TRUE(ro.text.ends_with("(deny file-read* file-write* (subpath \"/Library/Keychains\"))\n"));
  EXPECT_EQ(seatbelt::sandbox_exec_args({"(version 1)\n", {}}),
            (std::vector<std::string>{"-p", "(version 1)\n"}));
  EXPECT_EQ(seatbelt::sandbox_exec_args({"t", {{"TARN_P0", "/a b=c"}}}),
            (std::vector<std::string>{"-p", "t", "-DTARN_P0=/a b=c"}));
}

TEST(SandboxExec, RefusesFormsTheBuilderDoesNotWrite) {
  auto p = seatbelt::build({NoNetwork{}, false}, "/w", {"/s/tmp"}, std::nullopt);
  auto with = [&](std::string text, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"-p", std::move(text)};
    for (const auto& [n, v] : p.params) args.push_back("-D" + n + "=" + v);
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {"--", "/bin/true"});
    return tarn_engine::platform::parse_sandbox_exec(args);
  };
  ASSERT_TRUE(with(p.text).has_value());
  auto plan = *with(p.text);
  EXPECT_EQ(plan.writable, (std::vector<fs::path>{"/w", "/s/tmp"}));
  EXPECT_EQ(plan.read_only.size(), 8u);
  EXPECT_EQ(plan.read_only.front(), fs::path("/w/.git"));
  EXPECT_EQ(plan.read_only.back(), fs::path("/w/.GIT"));
  EXPECT_EQ(plan.network, tarn_engine::platform::ProfileNetwork::loopback);
  std::string text = p.text;
  auto widened = text;
  widened.insert(widened.find("(allow file-write* (subpath \"/private/tmp\"))"),
                 "(allow file-write* (subpath \"/\"))\n");
  EXPECT_FALSE(with(widened).has_value());
  EXPECT_FALSE(with(text + "(allow network-outbound)\n").has_value());
  EXPECT_FALSE(with("(version 1)\n(allow default)\n").has_value());
  EXPECT_FALSE(with(text, {"-DTARN_P9=/etc"}).has_value());  // a parameter out of sequence
  EXPECT_FALSE(tarn_engine::platform::parse_sandbox_exec({"-p", text, "--", "/bin/true"}).has_value());
}

}  // namespace
}  // namespace profile_test
