// GitHub over HTTP against loopback servers: the account avatar with its
// process-wide cache and redirect rule, and the public repository lookup with
// its redirect limit, statuses and summary.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "tarn-engine/src/github/github.hpp"
#include "tarn-engine/src/github/hosts.hpp"
#include "tarn-engine/src/github/public_repo.hpp"
#include "tarn-engine/src/workspace/registry.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/engine_fixture.hpp"
#include "tests/support/run_async.hpp"
#include "tests/support/scripted_provider.hpp"

namespace http_test {
namespace {

namespace fs = std::filesystem;
namespace gh = tarn_engine::github;
using nlohmann::json;
using tarn_test::Reply;
using tarn_test::ScriptedProvider;
using tarn_test::Step;

// The type is sent exactly as given, so a test can try parameters and upper case.
Reply image(std::string type, std::string body) {
  return Reply{
      .status = 200, .headers = {{"content-type", std::move(type)}}, .body = {Step::send(std::move(body))}};
}
Reply moved(std::string location) {
  return Reply{.status = 302, .headers = {{"location", std::move(location)}}};
}

class Avatars : public tarn_test::EngineTest {
 protected:
  // The servers come after the engine: its open runs the context until no work is left.
  void SetUp() override {
    EngineTest::SetUp();
    // The servers run on the engine's own context, so running a request also runs the server that
    // answers it.
    for (auto* server : {&avatars_, &web_, &elsewhere_})
      *server = std::make_unique<ScriptedProvider>(io_.get_executor());
    // The hosts can be aimed only once the servers exist, since their addresses come from them.
    gh::aim_hosts({.avatars = avatars().base_url(), .web = web().base_url()});
  }
  // The aimed hosts are not held by the fixture, so they are cleared here; otherwise they would go
  // on naming servers that are about to be destroyed.
  void TearDown() override { gh::aim_hosts({}); }
  std::optional<std::string> avatar(std::string login) {
    return run(engine_->github().avatar(std::move(login)));
  }
  ScriptedProvider& avatars() { return *avatars_; }
  ScriptedProvider& web() { return *web_; }
  ScriptedProvider& elsewhere() { return *elsewhere_; }

  // Members of the derived class are destroyed before those of its base, so the servers go before
  // the context they run on.
  std::unique_ptr<ScriptedProvider> avatars_, web_, elsewhere_;
};

TEST_F(Avatars, AnAllowedImageBecomesADataUrlAndEveryLoginIsFetchedOnce) {
  // The length is given because only the first six bytes are wanted. Six bytes make two full
  // groups of three, hence eight base64 characters without padding.
  avatars().on("/octo", image("image/png", std::string("\x89PNG\r\n", 6)));
  EXPECT_EQ(avatar("octo"), "data:image/png;base64,iVBORw0K");
  EXPECT_EQ(avatar("octo"), "data:image/png;base64,iVBORw0K");
  ASSERT_EQ(avatars().count("/octo"), 1u);
  // The script matches on the path alone; the query shows only in the recorded target.
  EXPECT_EQ(avatars().requests()[0].target, "/octo?s=64");
  EXPECT_FALSE(avatars().requests()[0].headers.contains("user-agent"));  // no agent of its own

  avatars().on("/gone", Reply::text(404, "no"));
  EXPECT_EQ(avatar("gone"), std::nullopt);
  EXPECT_EQ(avatar("gone"), std::nullopt);
  EXPECT_EQ(avatars().count("/gone"), 1u);  // a miss is remembered too
}

// "github.status" and "github.projects" carry avatars from the shared cache
// when gh is the one found on PATH; with a substitute gh none is fetched.
TEST_F(Avatars, StatusAndProjectsCarryAvatarsUnlessGhIsASubstitute) {
  const fs::path fake = tarn_test::source_dir() / "tests/support/gh/fake-gh";
  fs::create_directories(tmp_ / "bin");
  // The link gives the script the plain name gh, which is what a search along PATH looks for.
  fs::create_symlink(fake, tmp_ / "bin/gh");
  // The account is the printed output of "api user", so it is JSON text held as a string inside
  // the JSON state, which is why dump is called twice.
  const auto signed_in_as = [&](const std::string& login) {
    tarn_test::write_file(tmp_ / "state.json",
                          json{{"answers", {{"api user", {{"out", json{{"login", login}}.dump()}}}}}}.dump());
  };
  signed_in_as("octo");
  ::setenv("FAKE_GH_STATE", (tmp_ / "state.json").c_str(), 1);
  // The value is copied into a string because the pointer from getenv may not outlive the setenv
  // below. PATH is put back right after the status call, before a failed assertion can leave the
  // test.
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", ((tmp_ / "bin").string() + ":" + path).c_str(), 1);
  avatars().on("/octo", image("image/png", "png"));
  auto status = run(engine_->github().github_status());
  ::setenv("PATH", path.c_str(), 1);
  ASSERT_TRUE(status);
  EXPECT_EQ(tarn_domain::json::to_value(*status).dump(),
            R"({"available":true,"avatar":"data:image/png;base64,cG5n","login":"octo","reason":null})");

  // A config with an origin and a HEAD are all this clone has; the address of origin supplies the
  // owner whose avatar the project shows.
  tarn_test::write_file(tmp_ / "clone/.git/config",
                        "[remote \"origin\"]\n\turl = https://github.com/octo/hello\n");
  tarn_test::write_file(tmp_ / "clone/.git/HEAD", "ref: refs/heads/main\n");
  auto opened = run(engine_->workspaces().open_workspace((tmp_ / "clone").string()));
  ASSERT_TRUE(opened) << opened.error().message;
  auto projects = run(engine_->github().github_projects());
  ASSERT_TRUE(projects);
  ASSERT_EQ(projects->projects.size(), 1u);
  EXPECT_EQ(projects->projects[0].avatar, "data:image/png;base64,cG5n");
  EXPECT_EQ(avatars().count("/octo"), 1u);  // the owner's avatar came from the cache

  // The same script is now set directly rather than found on PATH, and that alone makes it a
  // substitute.
  engine_->github().use_gh(fake);
  EXPECT_TRUE(engine_->github().gh_stand_in());
  signed_in_as("other");
  avatars().on("/other", image("image/png", "png"));
  auto stand_in = run(engine_->github().github_status());
  ::unsetenv("FAKE_GH_STATE");
  ASSERT_TRUE(stand_in);
  EXPECT_EQ(stand_in->login, "other");
  EXPECT_EQ(stand_in->avatar, std::nullopt);
  // The avatar of octo is already cached, yet it is withheld as well: the rule covers showing
  // avatars, not just fetching them.
  EXPECT_EQ(run(engine_->github().github_projects())->projects.at(0).avatar, std::nullopt);
  // Counts requests for every path, so it also proves that /other was never asked for.
  EXPECT_EQ(avatars().requests().size(), 1u);
}

TEST_F(Avatars, RefusedAnswersLeaveTheAvatarOut) {
  struct Case {
    const char* login;
    Reply reply;
    std::optional<std::string> want;
  };
  // The content type has to match exactly, so a parameter or upper case is refused. A body of
  // 262,144 bytes passes and one more byte fails. Status 201 is as good as 200, while a connection
  // dropped after "abc" gives no avatar rather than a short image. A redirect is followed to the
  // web host but not to an unrelated one.
  const Case cases[] = {
      {"gif", image("image/gif", "GIF89a"), "data:image/gif;base64,R0lGODlh"},
      {"jpeg", image("image/jpeg", "ab"), "data:image/jpeg;base64,YWI="},
      {"webp", image("image/webp", "a"), "data:image/webp;base64,YQ=="},
      {"svg", image("image/svg+xml", "<svg/>"), std::nullopt},
      {"params", image("image/png; charset=binary", "x"), std::nullopt},
      {"upper", image("IMAGE/PNG", "x"), std::nullopt},
      {"untyped", Reply{.status = 200, .body = {Step::send("x")}}, std::nullopt},
      {"large", image("image/png", std::string(262'145, 'p')), std::nullopt},
      {"limit", image("image/png", std::string(262'144, 'p')), std::nullopt},  // checked by size below
      {"created", Reply{.status = 201, .headers = {{"content-type", "image/png"}}, .body = {Step::send("x")}},
       "data:image/png;base64,eA=="},
      {"cut",
       Reply{.status = 200,
             .headers = {{"content-type", "image/png"}},
             .body = {Step::send("abc"), Step::drop()}},
       std::nullopt},
      {"elsewhere", moved(elsewhere().base_url() + "/a.png"), std::nullopt},
      {"via-web", moved(web().base_url() + "/a.png"), "data:image/png;base64,d2Vi"},
  };
  // This server has a valid image ready, so a redirect wrongly followed would show up as an avatar
  // and not pass as a miss.
  elsewhere().on("/a.png", image("image/png", "other"));
  web().on("/a.png", image("image/png", "web"));
  for (const auto& c : cases) {
    avatars().on(std::string("/") + c.login, c.reply);
    auto got = avatar(c.login);
    if (std::string_view(c.login) == "limit") {
      ASSERT_TRUE(got);
      // Base64 turns each started group of three bytes into four characters: (262,144 + 2) / 3 =
      // 87,382 groups, or 349,528 characters after the prefix. Comparing sizes also keeps a
      // failure from printing the whole image.
      EXPECT_EQ(got->size(), std::string("data:image/png;base64,").size() + (262'144 + 2) / 3 * 4) << c.login;
      continue;
    }
    EXPECT_EQ(got, c.want) << c.login;
  }
  EXPECT_EQ(elsewhere().count("/a.png"), 0u);
}

class PublicRepo : public ::testing::Test {
 protected:
  // The base address is an argument, so one test can ask the scripted API, the same API written
  // differently, or no server at all.
  std::expected<json, std::string> lookup(std::string base, std::string name) {
    return tarn_test::run_async(io_, gh::public_repo(std::move(base), std::move(name)));
  }
  // Declared before the servers because they take its executor when built, and so destroyed after
  // them.
  boost::asio::io_context io_;
  ScriptedProvider api_{io_.get_executor()};
  ScriptedProvider other_{io_.get_executor()};
};

const std::string HELLO =
    R"({"full_name":"octo/hello","description":"Says hello","stargazers_count":12,"forks_count":3,)"
    R"("open_issues_count":0,"language":"C++","license":{"spdx_id":"MIT"},"default_branch":"main",)"
    R"("pushed_at":"2024-05-06T07:08:09Z","archived":true,"private":false})";

TEST_F(PublicRepo, ASummaryInKeyOrderFromTheAnswer) {
  api_.on("/repos/octo/hello", Reply::json(200, HELLO));
  auto got = lookup(api_.base_url(), "octo/hello");
  ASSERT_TRUE(got) << got.error();
  // The keys come out in alphabetical order, not that of the answer. The counts get shorter names,
  // and "private" is not passed on.
  EXPECT_EQ(
      got->dump(),
      R"({"archived":true,"default_branch":"main","description":"Says hello","forks":3,"language":"C++",)"
      R"("license":"MIT","open_issues":0,"pushed_at":"2024-05-06T07:08:09Z","repo":"octo/hello","stars":12,)"
      R"("url":"https://github.com/octo/hello"})");
  const auto sent = api_.requests().at(0);
  EXPECT_EQ(sent.headers.at("accept"), "application/vnd.github+json");
  EXPECT_EQ(sent.headers.at("user-agent"), "Corvane");
  // The lookup is for public repositories and sends no credentials.
  EXPECT_FALSE(sent.headers.contains("authorization"));

  // A trailing "/" on the base is kept, so the path starts with two.
  api_.on("//repos/octo/hello", Reply::json(200, HELLO));
  EXPECT_TRUE(lookup(api_.base_url() + "/", "octo/hello"));
  EXPECT_EQ(api_.count("//repos/octo/hello"), 1u);
}

TEST_F(PublicRepo, MissingAndOddMembersGiveDefaults) {
  const std::string description(401, 'd');
  // Each member is wrong in its own way: null, a number as text, a negative count, a word in place
  // of a boolean. None of them fails the lookup; each falls back to zero, false or empty text.
  // NOASSERTION counts as no license.
  api_.on(
      "/repos/a/b",
      Reply::json(200, R"({"full_name":"a/b","license":{"spdx_id":"NOASSERTION"},"stargazers_count":null,)"
                       R"("forks_count":"7","open_issues_count":-1,"language":null,"archived":"yes",)"
                       R"("description":")" +
                           description + R"("})"));
  auto got = lookup(api_.base_url(), "a/b");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ((*got)["license"], "");
  EXPECT_EQ((*got)["stars"], 0);
  EXPECT_EQ((*got)["forks"], 0);
  EXPECT_EQ((*got)["open_issues"], 0);
  EXPECT_EQ((*got)["language"], "");
  EXPECT_EQ((*got)["archived"], false);
  EXPECT_EQ((*got)["default_branch"], "");
  // The description is cut to 400 characters and the ellipsis is added after them, so the result
  // is one longer than the limit.
  EXPECT_EQ((*got)["description"], std::string(400, 'd') + "\u2026");
  api_.on("/repos/a/c", Reply::json(200, R"({"full_name":"a/c"})"));
  EXPECT_EQ((*lookup(api_.base_url(), "a/c"))["license"], "");
}

TEST_F(PublicRepo, RenamedRepositoriesAreFollowedOnTheSameApiOnly) {
  api_.on("/repos/octo/old", moved(api_.base_url() + "/repositories/42"));
  api_.on("/repositories/42", Reply::json(200, HELLO));
  auto got = lookup(api_.base_url(), "octo/old");
  ASSERT_TRUE(got) << got.error();
  // The name comes from the answer, so a renamed repository is reported under its present name and
  // not the one asked for.
  EXPECT_EQ((*got)["repo"], "octo/hello");

  const std::string refused = "GitHub repository redirect was refused";
  // The other server would give a good answer, so only the redirect rule can make the lookup fail.
  other_.on("/repositories/42", Reply::json(200, HELLO));
  // Each target departs from an accepted redirect in one respect: the server, an added query, a
  // path that isn't /repositories/ and a number, or the scheme.
  const std::pair<const char*, std::string> targets[] = {
      {"o/host", other_.base_url() + "/repositories/42"},
      {"o/query", api_.base_url() + "/repositories/42?page=2"},
      {"o/shape", api_.base_url() + "/users/octo"},
      {"o/scheme", "https://127.0.0.1:" + std::to_string(api_.port()) + "/repositories/42"},
  };
  for (const auto& [name, target] : targets) {
    api_.on(std::string("/repos/") + name, moved(target));
    EXPECT_EQ(lookup(api_.base_url(), name), std::unexpected(refused)) << name;
  }
  EXPECT_EQ(other_.count("/repositories/42"), 0u);

  // Four redirects are followed; the fifth is refused.
  for (int i = 1; i <= 5; ++i)
    api_.on("/repositories/" + std::to_string(i),
            moved(api_.base_url() + "/repositories/" + std::to_string(i + 1)));
  api_.on("/repos/o/four", moved(api_.base_url() + "/repositories/3"));
  api_.on("/repositories/6", Reply::json(200, HELLO));
  EXPECT_TRUE(lookup(api_.base_url(), "o/four"));  // four -> 3 -> 4 -> 5 -> 6
  // Starting one step earlier makes it five redirects, 2 -> 3 -> 4 -> 5 -> 6 after the first, so
  // the answer waiting at 6 is never reached.
  api_.on("/repos/o/five", moved(api_.base_url() + "/repositories/2"));
  EXPECT_EQ(lookup(api_.base_url(), "o/five"), std::unexpected(refused));
}

TEST_F(PublicRepo, FailuresAreMessagesForTheModel) {
  struct Case {
    std::string name;
    std::optional<Reply> reply;
    std::string want;
  };
  // Rows without a reply have names that fail the check before a request is made. Both 403 and 429
  // are read as the rate limit. A 204 is not a success here, and a 301 without a location is
  // reported by its status and not as a refused redirect. A name in the answer is checked like one
  // that was asked for, so x/y/z is unreadable.
  const Case cases[] = {
      {"a/b/c", std::nullopt, "a/b/c is not an owner/name"},
      {"-a/b", std::nullopt, "-a/b is not an owner/name"},
      {std::string(40, 'o') + "/b", std::nullopt, std::string(40, 'o') + "/b is not an owner/name"},
      {"o/missing", Reply::json(404, "{}"), "no public repository o/missing on GitHub"},
      {"o/limited", Reply::json(403, "{}"), "GitHub's rate limit was reached; try again later"},
      {"o/many", Reply::json(429, "{}"), "GitHub's rate limit was reached; try again later"},
      {"o/broken", Reply::json(500, "{}"), "GitHub answered 500 for o/broken"},
      {"o/empty", Reply::json(204, ""), "GitHub answered 204 for o/empty"},
      {"o/moved", Reply{.status = 301}, "GitHub answered 301 for o/moved"},
      {"o/text", Reply::text(200, "<html>"), "unreadable answer from GitHub"},
      {"o/cut", Reply{.status = 200, .body = {Step::send(R"({"full_name":)"), Step::drop()}},
       "unreadable answer from GitHub"},
      {"o/nameless", Reply::json(200, R"({"name":"x"})"), "unreadable repository name from GitHub"},
      {"o/badname", Reply::json(200, R"({"full_name":"x/y/z"})"), "unreadable repository name from GitHub"},
  };
  for (const auto& c : cases) {
    if (c.reply) api_.on("/repos/" + c.name, *c.reply);
    EXPECT_EQ(lookup(api_.base_url(), c.name), std::unexpected(c.want)) << c.name;
  }
  // With 13 rows, 10 requests are expected, one for each row that has a reply.
  EXPECT_EQ(api_.requests().size(), std::size(cases) - 3);  // the bad names asked nothing
  EXPECT_EQ(lookup("not a url", "o/n"), std::unexpected(std::string("invalid GitHub API address")));
  // The address is well formed but nothing is expected to listen on port 1, so this is a failure
  // to connect and gets a message of its own.
  EXPECT_EQ(lookup("http://127.0.0.1:1", "o/n"),
            std::unexpected(std::string("could not reach GitHub for o/n")));
}

}  // namespace
}  // namespace http_test
