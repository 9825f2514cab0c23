// The GitHub records' JSON forms and the small text rules the GitHub features
// share: the shortener, gh's failure line, pull-request addresses, the REST
// redirect rule, where gh is found, a clone's name from its git files and the
// folder a new clone goes to.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/url/parse.hpp>

#include "domain/api/github.hpp"
#include "tarn-engine/src/git/pull_request.hpp"
#include "tarn-engine/src/github/gh.hpp"
#include "tarn-engine/src/github/public_repo.hpp"
#include "tests/support/run.hpp"
#include "tests/support/temp_dir.hpp"

namespace texts_test {
namespace {

namespace fs = std::filesystem;
namespace dj = tarn_domain::json;
namespace gh = tarn_engine::github;
using namespace tarn_domain::api;
using nlohmann::json;
using tarn_test::TempDir;
using tarn_test::write_file;

// The records are compared as dumped text, so a test fails on a changed key order as well as on a
// missing key. Keys come out sorted by name at each level, and an optional left unset is written
// as null instead of being dropped, so a reader finds the same keys in each reply.
TEST(GithubRecords, WrittenInKeyOrderWithEveryField) {
  EXPECT_EQ(dj::to_value(GithubStatus{.reason = "no gh"}).dump(),
            R"({"available":false,"avatar":null,"login":null,"reason":"no gh"})");
  EXPECT_EQ(dj::to_value(GithubReposResponse{}).dump(), R"({"repos":[]})");
  EXPECT_EQ(dj::to_value(GithubReposResponse{{GithubRepo{.full_name = "o/n",
                                                         .name = "n",
                                                         .owner = "o",
                                                         .private_ = true,
                                                         .pushed_at = "2024-01-02T03:04:05Z"}}})
                .dump(),
            R"({"repos":[{"description":null,"full_name":"o/n","name":"n","owner":"o","private":true,)"
            R"("pushed_at":"2024-01-02T03:04:05Z"}]})");
  EXPECT_EQ(
      dj::to_value(
          GithubProjectsResponse{{GithubProject{.workspace_id = "ws", .full_name = "o/n", .owner = "o"}}})
          .dump(),
      R"({"projects":[{"avatar":null,"branch":null,"full_name":"o/n","owner":"o","workspace_id":"ws"}]})");
  // The ready flag is left out of this initializer on purpose to the eye of the expected text
  // below: it keeps its default and is written as false even though a pull request exists.
  GithubPrInfo info{
      .blocker = "exists",
      .reason = "r",
      .repo = "o/n",
      .head = "f",
      .base = "main",
      .commits = 2,
      .pushed = true,
      .existing = GithubPullRequest{.number = 7, .url = "https://github.com/o/n/pull/7", .draft = true},
      .login = "me"};
  EXPECT_EQ(dj::to_value(info).dump(),
            R"({"base":"main","blocker":"exists","commits":2,"existing":{"draft":true,"number":7,)"
            R"("url":"https://github.com/o/n/pull/7"},"head":"f","login":"me","pushed":true,"ready":false,)"
            R"("reason":"r","repo":"o/n"})");
  // A default record shows which fields are plain values and which are optional: commits, pushed
  // and ready print as 0 and false, the rest as null.
  EXPECT_EQ(
      dj::to_value(GithubPrInfo{}).dump(),
      R"({"base":null,"blocker":null,"commits":0,"existing":null,"head":null,"login":null,"pushed":false,)"
      R"("ready":false,"reason":null,"repo":null})");
}

// Parsing the request is strict in both directions. A missing key is an error that names the key,
// and a key the record does not know is refused instead of being ignored, so adding a field to the
// request means changing both ends together.
TEST(GithubRecords, CreateRequestNeedsEveryKey) {
  const json whole = {
      {"workspace_id", "w"}, {"title", "t"}, {"body", "b"}, {"base", "main"}, {"draft", false}};
  EXPECT_TRUE(dj::from_value<GithubPrCreateRequest>(whole));
  // Each variation starts from a copy of the valid request, so exactly one thing differs and the
  // result can only come from that change.
  json no_draft = whole;
  no_draft.erase("draft");
  EXPECT_EQ(dj::from_value<GithubPrCreateRequest>(no_draft).error().message, "missing field `draft`");
  json extra = whole;
  extra["head"] = "x";
  EXPECT_FALSE(dj::from_value<GithubPrCreateRequest>(extra));
}

// The limit counts bytes, not characters, and the ellipsis is added on top of it. When the limit
// falls inside a character, the cut moves back to where that character starts, so the result stays
// valid UTF-8.
TEST(GithubTexts, TruncateCutsAtCharacterBoundaries) {
  const std::string euro = "\xE2\x82\xAC";  // 3 bytes
  struct Case {
    std::string text;
    std::size_t limit;
    std::string want;
  };
  // With 299 letters and the euro sign the text has 302 bytes, and byte 300 lies inside the sign,
  // so the whole sign goes and 299 letters stay. With 297 letters the sign ends exactly at byte
  // 300 and is kept; only the "b" is lost. A text no longer than its limit comes back unchanged,
  // without an ellipsis.
  const Case cases[] = {
      {std::string(300, 'a'), 300, std::string(300, 'a')},
      {std::string(301, 'a'), 300, std::string(300, 'a') + "\u2026"},
      {std::string(299, 'a') + euro, 300, std::string(299, 'a') + "\u2026"},
      {std::string(298, 'a') + euro, 300, std::string(298, 'a') + "\u2026"},
      {std::string(297, 'a') + euro + "b", 300, std::string(297, 'a') + euro + "\u2026"},
      {"", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(gh::truncate(c.text, c.limit), c.want) << c.text.size();
}

// Only the first line with something on it counts, trimmed at both ends; when there is none, a
// fixed text stands in, so the message is never empty in these cases. The result is also held to
// 300 bytes plus the ellipsis, and bytes that are not UTF-8 become the replacement character.
TEST(GithubTexts, GhFailureReadsTheFirstNonBlankLine) {
  const std::string sign_in = "sign in to GitHub first: run `gh auth login` in a terminal";
  struct Case {
    std::string err;
    std::string want;
  };
  // The sign-in hint is looked for in the chosen line alone: the 404 case mentions the login
  // command on its second line and still reports the 404. The match is case-sensitive, so "Not
  // Logged in" passes through as it stands.
  const Case cases[] = {
      {"", "gh failed"},
      {" \n\t\r\n", "gh failed"},
      {"\n  To get started with GitHub CLI, please run:  gh auth login\r\nmore", sign_in},
      {"You are not logged into any GitHub hosts.\n", sign_in},
      {"HTTP 404: Not Found\nrun gh auth login\n", "HTTP 404: Not Found"},
      {"Not Logged in\n", "Not Logged in"},
      {"  spaced out  \r\n", "spaced out"},
      {std::string(301, 'x') + "\n", std::string(300, 'x') + "\u2026"},
      {"bad \xFF byte", "bad \uFFFD byte"},
  };
  for (const auto& c : cases) {
    auto e = gh::gh_failure(c.err);
    EXPECT_EQ(e.message, c.want) << c.err;
    // Code, retry class and absent details are the same for each text, so a caller can tell these
    // failures apart only by the message.
    EXPECT_EQ(e.code, tarn_domain::protocol::ErrorCode::InvalidTransition);
    EXPECT_EQ(e.retry_class, tarn_domain::protocol::RetryClass::USER_ACTION);
    EXPECT_FALSE(e.details);
  }
}

// An address counts only when scheme, host, owner, name and the word pull all fit and the number
// ends the path. Owner and name are compared without regard to case, since the second row matches
// octo/hello.
TEST(GithubTexts, PullUrlBelongsToTheRepository) {
  using tarn_engine::git::pull_url;
  struct Case {
    std::string address;
    std::optional<std::uint32_t> want;
  };
  // The number has to fit 32 bits: 4294967295 is the largest such value and is accepted, one more
  // gives no result instead of wrapping round to 0. A leading plus sign is accepted too.
  const Case cases[] = {
      {"https://github.com/octo/hello/pull/12", 12},
      {"https://github.com/Octo/HELLO/pull/+3", 3},
      {"https://github.com/octo/hello/pull/4294967295", 4294967295u},
      {"https://github.com/octo/hello/pull/4294967296", std::nullopt},
      {"https://github.com/octo/other/pull/12", std::nullopt},
      {"https://github.com/octo/hello/pull/12/files", std::nullopt},
      {"https://github.com/octo/hello/pull/", std::nullopt},
      {"http://github.com/octo/hello/pull/12", std::nullopt},
      {"https://gitlab.com/octo/hello/pull/12", std::nullopt},
      {"https://github.com/octo/hello/issues/12", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pull_url(c.address, "octo/hello"), c.want) << c.address;
}

TEST(GithubTexts, RepoRedirectsStayOnTheApiAndItsRepositoryPaths) {
  // The parsed base is a view into the string it was given. A literal lives for the whole program,
  // so the view stays valid; a temporary string here would leave it dangling.
  const auto base = boost::urls::parse_absolute_uri("https://api.github.com").value();
  struct Case {
    std::string target;
    bool allowed;
  };
  // A target must keep the base's scheme, host and effective port: an explicit 443 equals the
  // https default, and host names ignore case. The path must be a numeric repository id or an
  // owner and a name. The id has to fit 64 bits, so 18446744073709551615 passes and the next
  // number does not. User info or a query rules the target out.
  const Case cases[] = {
      {"https://api.github.com/repositories/123", true},
      {"https://api.github.com:443/repos/octo/renamed", true},
      {"https://API.github.com/repos/octo/renamed", true},
      {"https://api.github.com/repositories/18446744073709551615", true},
      {"https://api.github.com/repositories/18446744073709551616", false},
      {"https://api.github.com/repositories/", false},
      {"https://api.github.com/repositories/12a", false},
      {"https://other.example/repositories/1", false},
      {"http://api.github.com/repositories/1", false},
      {"https://api.github.com:8443/repositories/1", false},
      {"https://user@api.github.com/repositories/1", false},
      {"https://u:p@api.github.com/repositories/1", false},
      {"https://api.github.com/repositories/1?x=1", false},
      {"https://api.github.com/repos/octo", false},
      {"https://api.github.com/repos/-octo/x", false},
      {"https://api.github.com/users/octo", false},
  };
  for (const auto& c : cases) EXPECT_EQ(gh::repo_redirect_allowed(base, c.target), c.allowed) << c.target;
}

TEST(GithubFiles, GhIsFoundOnPathBeforeTheFixedFolders) {
  TempDir tmp("gh-path");
  fs::create_directories(tmp / "dir-named/gh");
  write_file(tmp / "first/gh", "#!/bin/sh\n");  // no execute bit: not looked at
  write_file(tmp / "second/gh", "#!/bin/sh\n");
  // The list is built so that the search has to step over a folder that does not exist, an empty
  // entry made by the double colon, and a folder that is itself called gh. Two real files follow,
  // and the earlier one must win.
  const std::string path = (tmp / "missing").string() + "::" + (tmp / "dir-named").string() + ":" +
                           (tmp / "first").string() + ":" + (tmp / "second").string();
  EXPECT_EQ(gh::gh_path_in(path), tmp / "first/gh");
  fs::create_directories(tmp / "only-dir/gh");
  // A directory named gh is no match, so this search ends in the fixed folders, just as one
  // without any PATH does. The two results are compared with each other because a fixed answer
  // would depend on the machine.
  const auto fallback = gh::gh_path_in((tmp / "only-dir").string());
  const auto fixed = gh::gh_path_in(std::nullopt);
  EXPECT_EQ(fallback, fixed);  // the fixed folders, whatever this machine has there
}

TEST(GithubFiles, RepoOfReadsTheOriginSectionAndHead) {
  TempDir tmp("gh-repo-of");
  struct Case {
    const char* what;
    std::string config;
    std::string head;
    // There are two levels of absence: an empty outer value means no GitHub repository was found,
    // while an empty inner one means the repository is known but no branch is.
    std::optional<std::pair<std::string, std::optional<std::string>>> want;
  };
  const std::string main_head = "ref: refs/heads/main\n";
  // Only the section named exactly origin is read, and its last url line decides even when an
  // earlier one points to GitHub. The branch is what follows refs/heads/, slashes included, so
  // topic/x stays whole; a bare commit id in HEAD gives no branch.
  const Case cases[] = {
      {"https origin", "[remote \"origin\"]\n\turl = https://github.com/octo/hello.git\n", main_head,
       std::pair{std::string("octo/hello"), std::optional<std::string>("main")}},
      {"last address line wins",
       "[remote \"origin\"]\r\n  url = https://gitlab.com/a/b\r\n  url=git@github.com:octo/second.git\r\n",
       "ref: refs/heads/topic/x",
       std::pair{std::string("octo/second"), std::optional<std::string>("topic/x")}},
      {"a later non-GitHub line decides",
       "[remote \"origin\"]\nurl = https://github.com/octo/hello\nurl = https://gitlab.com/a/b\n", main_head,
       std::nullopt},
      {"origin off GitHub, another remote on it",
       "[remote \"origin\"]\nurl = https://gitlab.com/a/b\n[remote \"gh\"]\nurl = "
       "https://github.com/octo/hello\n",
       main_head, std::nullopt},
      {"detached head", "[remote \"origin\"]\nurl = https://github.com/octo/hello\n",
       "0123456789abcdef0123456789abcdef01234567\n", std::pair{std::string("octo/hello"), std::nullopt}},
      {"section names are exact", "[remote \"Origin\"]\nurl = https://github.com/octo/hello\n", main_head,
       std::nullopt},
      {"urls is not url", "[remote \"origin\"]\nurlx = https://github.com/octo/hello\n", main_head,
       std::nullopt},
      {"not UTF-8", "[remote \"origin\"]\nurl = https://github.com/octo/hello\n#\xFF\n", main_head,
       std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own numbered folder, so no git file of an earlier case can influence a
    // later one.
    const fs::path dir = tmp / std::to_string(++n);
    write_file(dir / ".git/config", c.config);
    write_file(dir / ".git/HEAD", c.head);
    EXPECT_EQ(gh::repo_of(dir), c.want) << c.what;
  }
  // Here .git is a file that points elsewhere, not a folder; the pointer is not followed and the
  // answer is empty.
  write_file(tmp / "linked/.git", "gitdir: /elsewhere\n");
  EXPECT_EQ(gh::repo_of(tmp / "linked"), std::nullopt);
  EXPECT_EQ(gh::repo_of(tmp / "none"), std::nullopt);
  // A missing HEAD costs only the branch; the name still comes from the config.
  write_file(tmp / "no-head/.git/config", "[remote \"origin\"]\nurl = https://github.com/octo/hello\n");
  EXPECT_EQ(gh::repo_of(tmp / "no-head"),
            (std::pair{std::string("octo/hello"), std::optional<std::string>()}));
}

// The plain name is tried first, and the count starts at 2, so a second clone of hello becomes
// hello-2. Whatever occupies a name counts, not just folders.
TEST(GithubFiles, FreeFolderTakesTheNextNumber) {
  TempDir tmp("gh-free");
  EXPECT_EQ(gh::free_folder(tmp.path(), "hello"), tmp / "hello");
  fs::create_directories(tmp / "hello");
  write_file(tmp / "hello-2", "a file counts too");
  EXPECT_EQ(gh::free_folder(tmp.path(), "hello"), tmp / "hello-3");
  // An existence check that follows links would call this name free, so the lookup has to consider
  // the link itself and not its target.
  fs::create_symlink(tmp / "nowhere", tmp / "hello-3");  // a dangling link is taken as well
  EXPECT_EQ(gh::free_folder(tmp.path(), "hello"), tmp / "hello-4");
}

TEST(GithubGh, NoProgramMeansNotInstalled) {
  boost::asio::io_context io;
  auto r = tarn_test::run_to_end(io, gh::gh(std::nullopt, {"api", "user"}, std::chrono::seconds(60)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "the GitHub CLI (gh) is not installed");
  // Only the start of the message is pinned, since the rest describes why the program could not be
  // started and may vary by system.
  auto missing =
      tarn_test::run_to_end(io, gh::gh(fs::path("/nonexistent/gh"), {"api"}, std::chrono::seconds(60)));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with("could not run gh: ")) << missing.error().message;
  // The program would run for 30 seconds against a limit of one, so the error must come from the
  // time limit and not from the program's own end.
  auto slow =
      tarn_test::run_to_end(io, gh::gh_output(std::chrono::seconds(1), "/bin/sleep", {"30"}, std::nullopt));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message, "GitHub did not answer in time");
}

}  // namespace
}  // namespace texts_test
