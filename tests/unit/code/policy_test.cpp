// The file policy: one table of paths and what each predicate says.
#include "tarn-engine/src/workspace/policy.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace policy_test {
namespace {

using tarn_engine::snapshots::exclusion_reason;
using tarn_engine::snapshots::in_excluded_dir;
using tarn_engine::snapshots::in_git;
using tarn_engine::snapshots::secret_reason;

TEST(FilePolicy, ExclusionReasons) {
  const std::string_view ex = "excluded directory", tmp = "temporary file", sec = "secret", none = "";
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"node_modules/react/index.js", ex},
      {"packages/app/node_modules/x.js", ex},
      {"api/foo.egg-info/PKG-INFO", ex},
      {"a/.egg-info/x", ex},
      {"Node_Modules/x.js", none},
      // The git folder in any ASCII case: a case-insensitive volume runs these hooks.
      {".GIT/hooks/pre-commit", ex},
      {".Git/config", ex},
      {"sub/.gIT/x", ex},
      {".gitx/y", none},
      // A ".git" file names the folder git takes as the repository.
      {".git", ex},
      {".GIT", ex},
      {"sub/.Git", ex},
      {".gitignore", none},
      {"x.git", none},
      {"src/build.rs", none},
      {"node_modules", none},
      {"dist", none},
      {"node_modules/.env", ex},
      {".DS_Store", tmp},
      {"docs/.DS_Store", tmp},
      {"x/.tarn-tmp-4f2a", tmp},
      {".tarn-tmp-", tmp},
      {"tsconfig.tsbuildinfo", tmp},
      {".tsbuildinfo", tmp},
      {".ds_store", none},
      {".env", sec},
      {".ENV", sec},
      {".env.local", sec},
      {"config/.env.production", sec},
      {".env.example", none},
      {".ENV.EXAMPLE", none},
      {"prod.env", sec},
      {".envrc", none},
      {"server.PEM", sec},
      {"tls.key", sec},
      {"store.p12", sec},
      {"cert.pfx", sec},
      {"release.keystore", sec},
      {"app.jks", sec},
      {".pem", sec},
      {"keys.json", none},
      {"credentials.json", sec},
      {"config/secrets.yml", sec},
      {".htpasswd", sec},
      {"terraform.tfvars", sec},
      {"prod.TFSTATE", sec},
      {"vault.kdbx", sec},
      {"putty.ppk", sec},
      {"AuthKey_1.p8", sec},
      {"client_secret_42.json", sec},
      {"service-account-ci.json", sec},
      {".env.sample", sec},
      {"id_rsa", sec},
      {"id_rsa.pub", sec},
      {"ID_ED25519", sec},
      {"id_ed25519_work", sec},
      {"id_ecdsa_sk", sec},
      {"id_dsa", sec},
      {"id_rs", none},
      {".npmrc", sec},
      {".pypirc", sec},
      {".netrc", sec},
      {"npmrc", none},
      {".yarnrc", none},
      {".npmrc.bak", none},
      {"a//b", none},
      {"a/node_modules/", ex},
      {"ÄPFEL.PEM", sec},  // lower-cased in full Unicode
      {"", none},
  };
  for (const auto& [path, want] : cases) {
    auto got = exclusion_reason(path);
    EXPECT_EQ(got.value_or(""), want) << path;
  }
  EXPECT_FALSE(secret_reason("keys/id_rsa")) << "callers pass the last component";
  EXPECT_FALSE(secret_reason(""));
  EXPECT_EQ(secret_reason("İD_RSA").value_or(""), "");  // dotted capital I lower-cases to two characters
}

// Only the folders count, and only the named ones: a walk that skips them
// still enters a ".egg-info" folder and still meets a file named like one.
TEST(FilePolicy, InExcludedDir) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"a/node_modules/b.js", true},
      {"node_modules/x", true},
      {"src/.GIT/hooks/pre-commit", true},
      {"node_modules", false},
      {"a/b/c.py", false},
      {"pkg.egg-info/PKG-INFO", false},
      {"a/node_modules", false},
      {"", false},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(in_excluded_dir(path), want) << path;
}

// A ".git" entry anywhere on the path, file or folder, in any ASCII case.
TEST(FilePolicy, InGit) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {".git", true},           {".GIT", true},        {"sub/.Git", true}, {".git/config", true},
      {"a/.gIT/hooks/x", true}, {".gitignore", false}, {"a/x.git", false}, {"git", false},
      {".git.d/x", false},      {"", false},           {"a/.gi", false},   {"a/.gitt", false},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(in_git(path), want) << path;
}

}  // namespace
}  // namespace policy_test
