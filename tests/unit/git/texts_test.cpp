// The text rules of pushing, branches and model-written messages as tables:
// fitting a patch into its budget, cleaning the model's answers, cutting on
// character boundaries, numstat records, push failures and the search.
#include <gtest/gtest.h>

#include <string>

#include "tarn-engine/src/git/message.hpp"
#include "tarn-engine/src/git/push.hpp"
#include "tarn-engine/src/git_review/branches.hpp"

namespace texts_test {
namespace {

namespace git = tarn_engine::git;
using namespace std::string_literals;

// A file section of `size` bytes (or a little more) with lines of 50 bytes.
std::string section(const std::string& path, std::size_t size) {
  // The header counts towards the size. For c.txt it takes 51 bytes, so a size of 100 needs one
  // added line and gives 101.
  std::string s = "diff --git a/" + path + " b/" + path + "\n--- a/" + path + "\n+++ b/" + path + "\n";
  while (s.size() < size) s += "+" + std::string(48, 'x') + "\n";
  return s;
}

// Counts a last line without a line feed as well: "a\nb" gives 2, "a\n" gives 1 and empty text 0.
std::size_t lines(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += c == '\n';
  return n + (!s.empty() && s.back() != '\n');
}

TEST(FitPatch, OneLargeFileKeepsWholeLinesWithinTheBudgetAndCountsTheRest) {
  const std::string a = section("big.txt", 30'000);
  const std::string out = git::fit_patch(a, 20'000);
  // The cut falls just after the last line feed in the first 20,000 bytes. With a 59-byte header
  // and 50-byte lines that is 59 + 398 * 50 = 19,959; the section has 599 added lines, so the note
  // counts 201. The note itself comes on top of the budget.
  const std::size_t kept = a.substr(0, 20'000).rfind('\n') + 1;
  EXPECT_EQ(out, a.substr(0, kept) + "… (" + std::to_string(lines(a.substr(kept))) +
                     " more lines of this file not shown)\n");
}

TEST(FitPatch, SharesTheBudgetFileByFile) {
  const std::string a = section("a.txt", 15'000), b = section("b.txt", 15'000), c = section("c.txt", 100);
  const std::string out = git::fit_patch(a + b + c, 20'000);
  // Each file may use an equal part of what is left, and what it doesn't use passes on. Here a.txt
  // may take 20,000 / 3 = 6,666 bytes and keeps 6,651 in whole lines. That leaves 13,349, of which
  // b.txt may take half, 6,674, and again keeps 6,651. The rest is far more than c.txt needs, so
  // it stays whole.
  const std::size_t kept_a = a.substr(0, 6'666).rfind('\n') + 1;
  const std::size_t left = 20'000 - kept_a;
  const std::size_t kept_b = b.substr(0, left / 2).rfind('\n') + 1;
  EXPECT_EQ(out, a.substr(0, kept_a) + "… (" + std::to_string(lines(a.substr(kept_a))) +
                     " more lines of this file not shown)\n" + b.substr(0, kept_b) + "… (" +
                     std::to_string(lines(b.substr(kept_b))) + " more lines of this file not shown)\n" + c);
}

TEST(FitPatch, Table) {
  const std::string lock = section("web/package-lock.json", 5000);
  const std::string secret = section(".env", 300);
  // These 21 bytes fit a budget of 30 only if the lock file takes no share: halved, the budget
  // would allow just 15. The expected text ends in a line feed all the same, so that each section
  // closes its last line.
  const std::string small = "diff --git a/x b/x\n+1";  // no final line feed
  struct Case {
    const char* name;
    std::string patch;
    std::size_t budget;
    std::string want;
  } cases[] = {
      {"empty", "", 20'000, ""},
      {"lock file costs nothing", lock + small, 30,
       "diff --git a/web/package-lock.json b/web/package-lock.json\n(lock file; changes not shown)\n" +
           small + "\n"},
      {"secret file", secret, 20'000,
       "diff --git a/.env b/.env\n(contents not shown: the file may hold secrets)\n"},
      {"lock names are exact", section("Cargo.lockx", 100), 20'000, section("Cargo.lockx", 100)},
      {"a spent budget drops the files after the cut one without a note",
       section("a", 700) + section("b", 100), 0,
       "… (" + std::to_string(lines(section("a", 700))) + " more lines of this file not shown)\n"},
      {"no line feed within the allowance keeps the bytes", "diff --git a/q b/q" + std::string(700, 'z'), 600,
       ("diff --git a/q b/q" + std::string(700, 'z')).substr(0, 600) +
           "… (1 more lines of this file not shown)\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(git::fit_patch(c.patch, c.budget), c.want) << c.name;
}

TEST(CleanMessage, Table) {
  const std::string eighty =
      "Add a subject line that is very long and goes on past the limit of seventy two ch";
  // The limit for a subject is 72. The cut goes back to the last space that fits, after 66
  // characters, because the next word would end at 74. A subject without spaces is cut at 72
  // exactly.
  ASSERT_EQ(eighty.size(), 81u);
  // Labels are removed in any case and one after another, and so are nested quotes. A body always
  // ends up one blank line below the subject, whether the input had none or several, with its
  // indentation kept. The text with "\0" needs its length of 18 spelled out, since the NUL would
  // end it early. Direction overrides and isolates are removed, but the plain marks U+200F and
  // U+200E stay. If nothing is left, there is no message.
  struct Case {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {"```\nFix the parser.\n```", "Fix the parser"},
      {"Commit message: Fix the parser.", "Fix the parser"},
      {"commit MESSAGE:   subject: Tidy up", "Tidy up"},
      {"\"“Add a thing”\"", "Add a thing"},
      {"Add X\n\n\nline one\n  indented\n\n", "Add X\n\nline one\n  indented"},
      {eighty, "Add a subject line that is very long and goes on past the limit of"},
      {std::string(80, 'x'), std::string(72, 'x')},
      {"   ", std::nullopt},
      {"...", std::nullopt},
      {"```\n```", std::nullopt},
      {"Subject\r\nbody\r\n", "Subject\n\nbody"},
      {std::string("Fix\0 it\x1b[2J\x7f\u009b now", 18), "Fix it[2J now"},
      {"Swap \u202ecba\u202c and \u2067x\u2069, keep \u200fmarks\u200e",
       "Swap cba and x, keep \u200fmarks\u200e"},
      {"Old Mac\rline ends\r", "Old Mac\n\nline ends"},
      {"\x1b\u202e\x07", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(git::clean_message(c.in), c.want) << c.in;
  auto longest = git::clean_message("S\n\n" + std::string(5000, 'b'));
  ASSERT_TRUE(longest);
  // The limit covers the whole message: the subject and blank line take 3 bytes, leaving room for
  // 3,997 of the body.
  EXPECT_EQ(longest->size(), 4000u);
}

TEST(CleanTitle, Table) {
  // Unlike the message labels, this one is matched by case: "Title:" comes off, "title:" stays as
  // part of the text. Only the first line is used.
  struct Case {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {"Title:  Add branch switching.", "Add branch switching"},
      {"title: kept", "title: kept"},
      {"\"Quoted\"\nsecond line", "Quoted"},
      {"  \n", std::nullopt},
      {std::string(60, 'a') + std::string(70, 'b'), std::string(60, 'a') + std::string(60, 'b')},
      {std::string(130, 'e'), std::string(120, 'e')},
  };
  for (const auto& c : cases) EXPECT_EQ(git::clean_title(c.in), c.want) << c.in;
  // Characters, not bytes.
  std::string wide;
  for (int i = 0; i < 130; ++i) wide += "é";
  // 120 characters of two bytes each.
  EXPECT_EQ(git::clean_title(wide)->size(), 240u);
}

TEST(Truncate, Table) {
  // The limit is in bytes, and a character that would be split is left out whole: "aé" has 3
  // bytes, so 2 keeps only "a", and the three-byte € doesn't fit in 2 at all.
  struct Case {
    std::string in;
    std::size_t max;
    std::string want;
  } cases[] = {
      {"aé", 2, "a"}, {"aé", 3, "aé"}, {"é", 1, ""}, {"abc", 0, ""}, {"abc", 10, "abc"}, {"€x", 2, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(git::truncate(c.in, c.max), c.want) << c.in << " " << c.max;
}

TEST(ParseNumstat, Table) {
  // A record with an empty path is a rename, followed by the old and the new name; the new one is
  // kept. Dashes mark a binary file, which has no counts. The unreadable record is skipped, and
  // the last needs no closing NUL. The suffix s keeps the NULs in the text, and the breaks before
  // 2 and 7 stop "\0" from taking the digit into an octal escape.
  const std::string raw =
      "3\t1\ta.txt\0-\t-\tlogo.png\0"s + "2\t0\t\0old name\0new name\0"s + "bad\0"s + "7\t2\tlast";
  const git::Numstat got = git::parse_numstat(raw);
  const git::Numstat want = {{"a.txt", std::pair{3u, 1u}},
                             {"logo.png", std::nullopt},
                             {"new name", std::pair{2u, 0u}},
                             {"last", std::pair{7u, 2u}}};
  EXPECT_EQ(got, want);
}

TEST(PushFailure, Table) {
  // Several rows match more than one pattern, so the order of the checks matters. The second holds
  // both kinds of rejection and must ask for a pull, and the host key row also ends in git's
  // general "Could not read" line but must give the more exact advice. A bare "failed to push some
  // refs" only suggests a hook, in softer words.
  struct Case {
    std::string output;
    std::string kind;
    std::string message;
  } cases[] = {
      {"remote: error: GH006: Protected branch update failed for refs/heads/main.", "protected",
       "The remote protects main. Push to a new branch and open a pull request instead."},
      {" ! [rejected] main -> main (fetch first)\n ! [remote rejected] main -> main (x)", "rejected",
       "The remote has new commits on main. Pull them first, then push again."},
      {"!\trefs/heads/main:refs/heads/main\t[remote rejected] (pre-receive hook declined)", "remote_rejected",
       "The remote refused the push (pre-receive hook declined). See git's output for what to change."},
      {" ! [remote rejected] main -> main", "remote_rejected",
       "The remote refused the push (no reason given). See git's output for what to change."},
      {"error: failed to push some refs to 'x'\nhook declined", "hook",
       "The pre-push hook stopped the push. See its output, fix what it reports, then push again."},
      {"Host key verification failed.\nfatal: Could not read from remote repository.", "auth",
       "This Mac doesn't trust origin's SSH host key yet. Connect once in a terminal to accept it, then push "
       "again."},
      {"fatal: unable to access 'http://x/': The requested URL returned error: 403", "auth",
       "Git couldn't sign in to origin. Check your git credentials in a terminal (for GitHub: gh auth login, "
       "then gh auth setup-git), then push again."},
      {"fatal: '/nowhere' does not appear to be a git repository", "remote",
       "Couldn't reach origin. Check its address (git remote -v) and your connection, then push again."},
      {"error: failed to push some refs to '/x'", "hook",
       "The push didn't go through. A pre-push hook may have stopped it: see git's output."},
      {"fatal: something odd", "other", "The push didn't go through: something odd."},
  };
  for (const auto& c : cases) {
    auto f = git::push_failure(c.output, "origin", "main");
    EXPECT_EQ(f.kind, c.kind) << c.output;
    EXPECT_EQ(f.message, c.message) << c.output;
  }
}

TEST(MatchesQuery, Table) {
  using tarn_engine::git_review::matches_query;
  // Every word of the query has to occur in the name, in any order and any case. A blank query has
  // no words and so matches everything, and case is folded beyond ASCII, as É against é shows.
  EXPECT_TRUE(matches_query("feature/login-fix", "Fix LOGIN"));
  EXPECT_TRUE(matches_query("anything", "   "));
  EXPECT_FALSE(matches_query("feature/login", "fix login"));
  EXPECT_TRUE(matches_query("ÉTÉ/Straße", "été straße"));
}

TEST(Tools, ExactShapes) {
  // The sizes pin the prompt texts, so an edit that changes their length has to change these
  // numbers too.
  EXPECT_EQ(git::COMMIT_SYSTEM.size(), 806u);
  EXPECT_EQ(git::PR_SYSTEM.size(), 706u);
  // The JSON library sorts object keys by name, which is why "function" comes before "type" here.
  EXPECT_EQ(
      git::commit_tool().dump(),
      R"([{"function":{"description":"The commit message: the subject line, then optionally a blank line and a short body.","name":"write_commit_message","parameters":{"additionalProperties":false,"properties":{"message":{"type":"string"}},"required":["message"],"type":"object"}},"type":"function"}])");
  EXPECT_EQ(git::pr_tool()[0]["function"]["parameters"]["required"],
            nlohmann::json::array({"title", "body"}));
}

}  // namespace
}  // namespace texts_test
