// The git module's text rules held against their references: git's error
// line and output tail, branch names beside git's own ref-format check,
// secret-looking names, GitHub names, review ids beside b3sum, and the login
// shell's PATH with rc files that greet.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <fstream>

#include "tarn-engine/src/git/repo.hpp"
#include "tarn-engine/src/git/runner.hpp"
#include "tarn-engine/src/git/status.hpp"
#include "tarn-engine/src/git_review/diff.hpp"
#include "tarn-engine/src/github/names.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/run.hpp"
#include "tests/support/temp_dir.hpp"

namespace text_test {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace git = tarn_engine::git;

// A quote inside the text closes the word, adds an escaped quote and opens it again, so a'b
// becomes 'a'\''b'. Empty text becomes '', which still reaches the command as an argument; the
// empty branch name below relies on that.
std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

TEST(GitText, FirstErrorAndTail) {
  struct Case {
    std::string text, line;
  };
  // Only one label comes off, and a full stop is added unless the line has one. The text is cut to
  // 300 bytes before that stop: 299 letters plus a two-byte é make 301, so the whole é goes rather
  // than half of it.
  const Case cases[] = {
      {"", "git gave no reason"},
      {"hint: try this\n\nfatal: not a git repository\n", "not a git repository."},
      {"first line\r\nsecond line\n", "second line."},
      {"error: Already ends.\n", "Already ends."},
      {"error:\n", "."},
      {"error: fatal: error: both\n", "fatal: error: both."},
      {std::string("error: ") + std::string(400, 'a'), std::string(300, 'a') + "."},
      {std::string(299, 'a') + "é", std::string(299, 'a') + "."},
  };
  for (const auto& c : cases) EXPECT_EQ(git::first_error(c.text), c.line) << c.text;

  struct Tail {
    std::string text;
    std::size_t max;
    std::string kept;
  };
  // Outer blanks go before the size is measured, so abcd fits in 4. After a cut, everything up to
  // the first line feed is dropped too: the last 9 bytes of the third text hold both "two" and
  // "three", yet only "three" stays. One byte of é would be a broken character, so nothing is
  // kept.
  const Tail tails[] = {
      {"  abcd \n", 4, "abcd"},
      {"abcdefgh", 3, "fgh"},
      {"one\ntwo\nthree", 9, "three"},
      {"xx\né", 1, ""},
  };
  for (const auto& t : tails) EXPECT_EQ(git::tail(t.text, t.max), t.kept) << t.text;
}

TEST(GitText, PlausibleBranchBesideGitsRefFormat) {
  struct Case {
    std::string name;
    bool plausible, git;
  };
  // The columns differ where the rules do: the module caps a name at 200 bytes and refuses a
  // no-break space, which git accepts, but lets two..dots and x.lock through, so git can still
  // refuse a plausible name.
  const Case cases[] = {
      {"feature/x", true, true},
      {"head", true, true},
      {"-D", false, false},
      {"--orphan=x", false, false},
      {"HEAD", false, false},
      {"a b", false, false},
      {"a\tb", false, false},
      {"a@{1}", false, false},
      {std::string(201, 'a'), false, true},
      {std::string(200, 'a'), true, true},
      {"two..dots", true, false},
      {"x.lock", true, false},
      {"caf\xc3\xa9", true, true},
      {"nb\xc2\xa0sp", false, true},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(git::plausible_branch(c.name), c.plausible) << c.name;
    // With --branch git prints an accepted name back; a refusal leaves only the word from echo,
    // which equals no name in the table.
    const std::string out = tarn_test::shell_output("git check-ref-format --branch " + quoted(c.name) +
                                                    " 2>/dev/null || echo refused");
    EXPECT_EQ(out == c.name + "\n", c.git) << c.name << " -> " << out;
  }
}

TEST(GitText, SecretLookingNames) {
  for (std::string_view yes :
       {".env", ".env.local", "prod.env", "ID_RSA", "server.PEM", "service-account-x.json", "a/b/.p8",
        "client_secret_1.json", ".netrc", "id_ed25519"})
    EXPECT_TRUE(git::looks_secret(yes)) << yes;
  // A sample or example ending lifts the .env rule, even after .env.local, and .p8 has to end the
  // name, so a.p8x passes.
  for (std::string_view no : {".env.example", ".env.local.sample", ".env.sample", "id_rsa.pub",
                              "environment.ts", "keys.txt", "", "a.p8x", "abc"})
    EXPECT_FALSE(git::looks_secret(no)) << no;
}

TEST(GitText, GithubNames) {
  const std::string owner39(39, 'o'), name100(100, 'n');
  struct Case {
    std::string text;
    bool valid;
  };
  // An owner may have 39 characters and a repository 100; one more fails. A hyphen may end an
  // owner but not start it.
  const Case names[] = {
      {owner39 + "/r", true}, {owner39 + "o/r", false},
      {"-o/r", false},        {"o_x/r", false},
      {"o/a/b", false},       {"o/.", false},
      {"o/..", false},        {"o/.a", true},
      {"o/" + name100, true}, {"o/" + name100 + "n", false},
      {"o-/r", true},         {"nosl", false},
  };
  for (const auto& c : names) EXPECT_EQ(tarn_engine::github::valid_full_name(c.text), c.valid) << c.text;
  struct Remote {
    std::string address;
    std::optional<std::string> name;
  };
  // Outer blanks, a trailing slash and .git come off. The scheme is matched by case, and an extra
  // path segment gives no name instead of a shortened one.
  const Remote remotes[] = {
      {" https://github.com/o/r.git/ ", "o/r"}, {"git@github.com:o/r.git", "o/r"},
      {"ssh://git@github.com/o/r", "o/r"},      {"https://gitlab.com/o/r.git", std::nullopt},
      {"HTTPS://github.com/o/r", std::nullopt}, {"https://github.com/o/r/x", std::nullopt},
  };
  for (const auto& r : remotes) EXPECT_EQ(tarn_engine::github::github_remote(r.address), r.name) << r.address;
}

TEST(GitText, ShortHashIsBlake3OfNulEndedTexts) {
  tarn_test::TempDir tmp("tarn-short-hash");
  const std::vector<std::vector<std::string>> cases = {
      {}, {""}, {"a"}, {"path", "+x\n-y"}, {"large", "p", "12:3.4"}};
  for (const auto& texts : cases) {
    std::string bytes;
    std::vector<std::string_view> views;
    for (const auto& t : texts) {
      bytes += t;
      // The NUL keeps the borders between texts in the hash: without it {"ab", "c"} and {"a",
      // "bc"} would be the same bytes, and {""} the same as {}.
      bytes += '\0';
      views.push_back(t);
    }
    // The temporary stream is destroyed at the end of this statement, which flushes the file
    // before b3sum reads it.
    std::ofstream(tmp / "in", std::ios::binary) << bytes;
    const std::string b3 = tarn_test::shell_output("b3sum --no-names " + (tmp / "in").string());
    EXPECT_EQ(tarn_engine::git_review::short_hash(views), b3.substr(0, 16));
  }
}

TEST(GitText, LoginPathThroughGreetingRcFiles) {
  struct Case {
    std::string shell;
    std::vector<std::pair<std::string, std::string>> files;
  };
  // The greeting is printed before the path is known and contains marker-like text, so the first
  // sight of that text in the output must not be taken for the path.
  const std::string greet = "echo 'Welcome! __VIREO_PATH__ is not a marker here'\n";
  const std::string set = "export PATH=/opt/tool/bin:relative/bin:/usr/bin:/opt/tool/bin\n";
  const Case cases[] = {
      {"/bin/bash", {{".bash_profile", greet + set}, {".bashrc", "echo hi from bashrc\n"}}},
      {"/bin/zsh", {{".zprofile", greet + set}, {".zshrc", "print hi from zshrc\n"}}},
  };
  for (const auto& c : cases) {
    tarn_test::TempDir home("tarn-login-path");
    for (const auto& [name, body] : c.files) tarn_test::write_file(home / name, body);
    asio::io_context io;
    const std::string path = tarn_test::run_to_end(
        io, git::login_path(fs::path(c.shell),
                            {"HOME=" + home.path().string(), "PATH=/usr/bin:/bin", "TERM=dumb"}));
    // The relative entry is gone, the repeated /opt/tool/bin stays, and the directories added at
    // the end leave out /usr/bin, which the shell already gave.
    EXPECT_EQ(path,
              "/opt/tool/bin:/usr/bin:/opt/tool/bin:/opt/homebrew/bin:/usr/local/bin:/bin:/usr/sbin:/sbin")
        << c.shell;
  }
  asio::io_context io;
  EXPECT_EQ(tarn_test::run_to_end(io, git::login_path(std::nullopt, {})), std::string(git::FALLBACK_PATH));
}

TEST(GitText, HostEnvAsksTheShellOnlyForValidMissingNames) {
  tarn_test::TempDir home("tarn-host-env");
  tarn_test::write_file(home / ".bash_profile",
                        "echo greeting\nexport FROM_SHELL='a=b=c'\nexport OWN=shell\n");
  asio::io_context io;
  auto values = tarn_test::run_to_end(
      io, git::host_env_with({"FROM_SHELL", "OWN", "1BAD", "BAD-NAME", std::string(129, 'A'), "MISSING"},
                             fs::path("/bin/bash"), {"HOME=" + home.path().string(), "OWN=engine"}));
  // OWN keeps the engine's value although the shell exports another. Only the first "=" splits
  // name from value, so a=b=c survives whole. A name without a value, such as MISSING, gets no
  // entry rather than an empty one.
  EXPECT_EQ(values, (std::map<std::string, std::string>{{"FROM_SHELL", "a=b=c"}, {"OWN", "engine"}}));
}

}  // namespace
}  // namespace text_test
