// The games module on an in-process engine with its clock in the test's
// hand: the lease edges, payload sizes no frame can carry, the owner key
// before the method name, and the pure checks with their edge cases.
#include "domain/api/games.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "domain/api/credentials.hpp"
#include "domain/api/workspace.hpp"
#include "domain/json/record.hpp"
#include "tarn-engine/src/credentials/credentials.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/games/games.hpp"
#include "tarn-engine/src/games/internal.hpp"
#include "tarn-engine/src/games/svg.hpp"
#include "tarn-engine/src/util/base64.hpp"
#include "tarn-engine/src/workspace/registry.hpp"
#include "tests/support/engine_fixture.hpp"
#include "tests/support/game_worker.hpp"

namespace games_test {
namespace {

using nlohmann::json;
using namespace std::string_literals;
using tarn_domain::api::GameRequest;
namespace games = tarn_engine::games;

// What game.complete answers once its lease has run out; the lease test compares it whole.
const std::string CONFLICT = "The project changed. Reload the saved revision before applying this change.";

// Time stands still here unless a test moves it: the clock lambda reads now_ at each call, so
// adding to now_ is enough to age a lease. The helpers are layers: game builds and sends a
// request, ok and refused add the expected outcome, and create is an ok call with a fixed project.
class GamesUnit : public tarn_test::EngineTest {
 protected:
  void SetUp() override {
    // Has to run first, since the lines below use engine_ and tmp_.
    EngineTest::SetUp();
    ASSERT_TRUE(engine_);
    // Set before a test can create a job, so lease times are counted from now_ and can be compared
    // exactly.
    engine_->games().use_clock([this] { return now_; });
    std::filesystem::create_directories(tmp_ / "ws");
    auto info = run(engine_->workspaces().open_workspace((tmp_ / "ws").string()));
    ASSERT_TRUE(info) << info.error().message;
    ws_ = info->workspace_id;
  }
  // Reads the fields through from_value instead of filling a GameRequest by hand, so an unknown
  // field name in a test fails here. The result is returned unjudged, for tests that look at
  // success and error themselves.
  tarn_engine::Result<json> game(const std::string& method, json fields, json payload = nullptr) {
    auto request = tarn_domain::json::from_value<GameRequest>(
        tarn_test::game_params(std::move(fields), std::move(payload)));
    EXPECT_TRUE(request);
    return run(engine_->games().game_request(method, std::move(*request)));
  }
  // On an unexpected error the test is marked failed but goes on with a null json, so a caller
  // that indexes the result sees null members.
  json ok(const std::string& method, json fields, json payload = nullptr) {
    auto r = game(method, std::move(fields), std::move(payload));
    EXPECT_TRUE(r) << method << ": " << r.error().message;
    return r ? *r : json();
  }
  // Returns the message for the caller to compare. An unexpected success gives an empty string,
  // which fails that comparison too.
  std::string refused(const std::string& method, json fields, json payload = nullptr) {
    auto r = game(method, std::move(fields), std::move(payload));
    EXPECT_FALSE(r) << method;
    return r ? std::string() : r.error().message;
  }
  // The result is the queued job, not the project: its id is the job's, and project_id leads to
  // the project. The command ID is the caller's.
  json create(const std::string& command) {
    return ok("game.create", {{"workspace_id", ws_}, {"name", "g"}, {"command_id", command}},
              {{"template", "arena"}});
  }

  // The engine's clock in milliseconds. The start value is arbitrary, as the tests compare only
  // differences from it.
  std::int64_t now_ = 1'000'000;
  std::string ws_;
};

// In numbers: the claim at 1000000 holds until 1120000, and the heartbeat at that very moment
// moves the end to 1240000. At 1240000 the job is still held, at 1240001 it is free, and the
// second claim holds it until 1360001, when the completion is accepted.
TEST_F(GamesUnit, ALeaseHoldsThroughItsLastMillisecond) {
  json job = create("a");
  json claimed = ok("game.claim", {});
  const std::string lease = claimed["lease_token"];
  const json held = {{"job_id", job["id"]}, {"lease_token", lease}};
  // No WHERE clause is needed, as the table holds a single job here.
  EXPECT_EQ(count("SELECT lease_until_ms FROM game_jobs"), now_ + 120000);

  // At lease_until_ms the heartbeat still extends it, and recovery leaves it.
  now_ += 120000;
  // The json sits in its own parentheses because the macro would otherwise split its argument at
  // the comma inside the braces.
  EXPECT_EQ(ok("game.heartbeat", held), (json{{"continue", true}}));
  EXPECT_EQ(count("SELECT lease_until_ms FROM game_jobs"), now_ + 120000);
  now_ += 120000;
  // A claim that finds no free job succeeds with null; it is not an error. The only job is still
  // leased to the first claim.
  EXPECT_EQ(ok("game.claim", {}), nullptr);
  EXPECT_EQ(text("SELECT state FROM game_jobs"), "RUNNING");
  // One millisecond later it has run out: heartbeat and completion are refused
  // and change nothing, and the next claim recovers the job.
  now_ += 1;
  // A lost lease is a normal answer for a heartbeat, continue set to false, but an error for a
  // completion.
  EXPECT_EQ(ok("game.heartbeat", held), (json{{"continue", false}}));
  EXPECT_EQ(refused("game.complete", held, {{"ok", true}}), CONFLICT);
  EXPECT_EQ(text("SELECT state FROM game_jobs"), "RUNNING");
  json again = ok("game.claim", {});
  // The same job comes back, not a copy of it. It has now been claimed twice, and attempts reads
  // 1.
  EXPECT_EQ(again["id"], job["id"]);
  EXPECT_EQ(again["attempts"], 1);

  // Completion at exactly lease_until_ms is still in time.
  now_ += 120000;
  // Uses the token of the second claim. The new project stood at no revision, so the finished job
  // produces revision 1.
  auto done = game(
      "game.complete", {{"job_id", job["id"]}, {"lease_token", again["lease_token"]}},
      {{"ok", true}, {"snapshot", tarn_test::gdevelop_document()}, {"engine_revision", tarn_test::PINNED}});
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ((*done)["state"], "SUCCEEDED");
  EXPECT_EQ((*done)["result"]["revision"], 1);
}

TEST_F(GamesUnit, APayloadOfFourMebibytesIsTheLargestJob) {
  json job = create("a");
  const std::string project = job["project_id"];
  // Measures the compact text with an empty pad, then fills the rest. That text is 28 bytes, so
  // for 4194304 the pad is 4194276 characters. An x needs no escape, so each one adds exactly one
  // byte.
  const auto payload_of = [](std::size_t bytes) {
    json p = {{"kind", "validate"}, {"pad", ""}};
    p["pad"] = std::string(bytes - p.dump().size(), 'x');
    return p;
  };
  // One byte over the limit. The refusal must not use up the command ID, since the next call sends
  // the same one and expects a new job.
  EXPECT_EQ(refused("game.submit", {{"project_id", project}, {"base_revision", 0}, {"command_id", "big"}},
                    payload_of(4194305)),
            "Invalid game action.");
  json fits = ok("game.submit", {{"project_id", project}, {"base_revision", 0}, {"command_id", "big"}},
                 payload_of(4194304));
  EXPECT_EQ(fits["state"], "QUEUED");
  // The row holds as many characters as the payload had bytes, so nothing was cut or reformatted
  // on the way to the table. The payload is ASCII, so characters and bytes agree.
  EXPECT_EQ(count("SELECT length(request) FROM game_jobs WHERE id='" + fits["id"].get<std::string>() + "'"),
            4194304);
  // A retry of a failed create job makes a create job again, while the project has no revision.
  ok("game.claim", {});
  // The claim's result is dropped, so the token is read back from the row. It matches only if the
  // claim took the create job and not the validate job queued after it. Reporting a failure with
  // ok set to false is itself a successful call.
  ASSERT_TRUE(game("game.complete",
                   {{"job_id", job["id"]},
                    {"lease_token", text("SELECT lease_token FROM game_jobs WHERE id='" +
                                         job["id"].get<std::string>() + "'")}},
                   {{"ok", false}}));
  // The base revision is still 0, because the failed create job left the project without one.
  json retried = ok("game.submit", {{"project_id", project}, {"base_revision", 0}, {"command_id", "again"}},
                    {{"kind", "retry"}, {"job_id", job["id"]}});
  EXPECT_EQ(text("SELECT kind FROM game_jobs WHERE id='" + retried["id"].get<std::string>() + "'"), "create");
  // The stored request is the one that first created the project, with its template, and not the
  // retry payload that named the old job.
  EXPECT_EQ(text("SELECT request FROM game_jobs WHERE id='" + retried["id"].get<std::string>() + "'"),
            R"({"kind":"create","template":"arena"})");
}

// These calls get as far as the name because this fixture's owner is accepted; the GamesOwner test
// shows the other half, where the owner fails first.
TEST_F(GamesUnit, AnUnknownNameIsRefusedAfterTheOwner) {
  EXPECT_EQ(refused("game.nope", {}), "Unknown game method.");
  EXPECT_EQ(refused("studio.list", {}), "Unknown game method.");
}

// The owner key comes first: a session that names nobody fails even a name
// no game method has.
TEST(GamesOwner, ASessionNamingNobodyFailsEveryNameAlike) {
  ::setenv("TARN_CLOUD_GATEWAY", "https://127.0.0.1:9/", 1);
  ::setenv("TARN_SUPABASE_URL", "https://127.0.0.1:9", 1);
  ::setenv("TARN_SUPABASE_ANON_KEY", "anon", 1);
  // Declared before the engine, so it is destroyed after it.
  boost::asio::io_context io;
  tarn_test::TempDir tmp("tarn-games-owner");
  auto opened = tarn_test::open_engine(io, tmp / "data");
  // Removed straight after opening and before the ASSERT, which could leave the test early: the
  // variables would otherwise stay set for later tests in the same process.
  for (const char* name : {"TARN_CLOUD_GATEWAY", "TARN_SUPABASE_URL", "TARN_SUPABASE_ANON_KEY"})
    ::unsetenv(name);
  ASSERT_TRUE(opened) << opened.error().message;
  auto engine = *opened;
  // Three parts joined by dots, with the claims in the middle. They carry an email but no sub, and
  // an email does not count as an owner.
  const std::string token = "h." + tarn_engine::util::encode_base64url(R"({"email":"a@b"})") + ".s";
  ASSERT_TRUE(tarn_test::run_async(
      io, engine->credentials().set_credential("tarn-cloud", json{{"access_token", token}}.dump())));
  // One name exists and one does not. The same code and message for both means that the name is
  // not looked at before the owner is known.
  for (const char* method : {"game.list", "game.nope"}) {
    auto r = tarn_test::run_async(io, engine->games().game_request(method, GameRequest{}));
    ASSERT_FALSE(r) << method;
    EXPECT_EQ(r.error().code, tarn_domain::protocol::ErrorCode::Unauthorized) << method;
    EXPECT_EQ(r.error().message, "Sign in again to open your games.");
  }
}

TEST(GamesChecks, SessionOwner) {
  // Wraps the claims in a token and the token in the stored credential text, so each row can spell
  // out just the claims.
  const auto token = [](const std::string& claims) {
    return json{{"access_token", "h." + tarn_engine::util::encode_base64url(claims) + ".s"}}.dump();
  };
  // The owner is a digest of sub under a prefix, so the user's ID does not appear in it as plain
  // text.
  EXPECT_EQ(games::session_owner(token(R"({"sub":"user-1"})")).value(),
            "cloud:" + tarn_engine::util::digest_hex("user-1"));
  EXPECT_TRUE(games::session_owner(token(json{{"sub", std::string(127, 's')}}.dump())));
  // A sub of 127 characters passes and 128 fails. The other rows have an empty or numeric sub,
  // claims that are no object, or a credential without a usable token, and they must give
  // Unauthorized like the rest.
  for (const std::string& bad :
       {token(json{{"sub", std::string(128, 's')}}.dump()), token(R"({"sub":""})"), token(R"({"sub":7})"),
        token("[]"), json{{"access_token", "h.e30=.s"}}.dump(), json{{"access_token", 5}}.dump(),
        json{{"access_token", "nodots"}}.dump(), std::string("[]")}) {
    auto r = games::session_owner(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().code, tarn_domain::protocol::ErrorCode::Unauthorized) << bad;
  }
  EXPECT_EQ(games::session_owner("not json").error().code, tarn_domain::protocol::ErrorCode::Unauthorized);
}

TEST(GamesChecks, TextAndSafePath) {
  // 160 characters is the longest accepted text. The second argument is the noun of the message,
  // so "a job" gives "Choose a job." for a missing, empty or too long value alike.
  EXPECT_TRUE(games::text(std::string(160, 'a'), "a job"));
  EXPECT_EQ(games::text(std::string(161, 'a'), "a job").error().message, "Choose a job.");
  EXPECT_EQ(games::text(std::string(), "a command ID").error().message, "Choose a command ID.");
  EXPECT_EQ(games::text(std::nullopt, "a lease").error().message, "Choose a lease.");
  for (const char* good : {"assets/a/b/c d.png", "assets/x", "a", "builds/j/l/index.html"})
    EXPECT_TRUE(games::safe_path(good)) << good;
  // Built as std::string because one row is made by count. It refuses empty, dot-led and non-ASCII
  // components, a leading or trailing slash, a backslash and a colon.
  for (const std::string& bad :
       std::vector<std::string>{"assets//a.png", "assets/a/", "/assets/a", "assets/.a", "assets/..", "..",
                                "assets\\a", "assets/\xc3\xa9.png", "", std::string(240, 'a'), "assets/a:b"})
    EXPECT_FALSE(games::safe_path(bad)) << bad;
  // The longest accepted path is 239 bytes, one less than the 240 that browser_asset takes.
  EXPECT_TRUE(games::safe_path(std::string(239, 'a')));
}

TEST(GamesChecks, AssetContentByExtension) {
  // The explicit length keeps the 8 signature bytes and the 4 that follow.
  const std::string png("\x89PNG\r\n\x1a\nrest", 12);
  struct Case {
    const char* path;
    // Owned: a media type made for one case outlives the table's initializer.
    std::string media;
    // A std::string, since several rows hold NUL bytes that a char pointer would cut off; the s
    // suffix or an explicit length keeps them.
    std::string content;
    bool accepted;
  };
  // Under assets/ the extension, the media type and the first bytes must agree. The extension may
  // be in capitals, the media type may not. RIFF alone is not enough: the same header passes as
  // wav with WAVE after the four size bytes and fails with WEBP there. Under builds/ the content
  // is not compared, and the media type need only be present and shorter than 100 characters.
  const Case cases[] = {
      {"assets/A.PNG", "image/png", png, true},
      {"assets/a.png", "Image/png", png, false},
      {"assets/a.png", "image/png", "\xFF\xD8\xFF\xE0", false},
      {"assets/a.jpeg", "image/jpeg", "\xFF\xD8\xFF", true},
      {"assets/a.gif", "image/gif", "GIF87a", true},
      {"assets/a.gif", "image/gif", "GIF89", false},
      {"assets/a.webp", "image/webp", "RIFF\0\0\0\0WEBP"s, true},
      {"assets/a.wav", "audio/wav", "RIFF\0\0\0\0WAVE"s, true},
      {"assets/a.wav", "audio/wav", "RIFF\0\0\0\0WEBP"s, false},
      {"assets/a.mp3", "audio/mpeg", "\xFF\xFB", true},
      {"assets/a.mp3", "audio/mpeg", "\xFF", false},
      {"assets/a.mp3", "audio/mpeg", "ID3", true},
      {"assets/a.ttf", "font/ttf", std::string("\0\1\0\0", 4), true},
      {"assets/a.woff", "font/woff", "wOFF", true},
      {"assets/a.woff2", "font/woff2", "wOF2", true},
      {"assets/a.json", "application/json", R"({"a":[1]})", true},
      {"assets/a.json", "application/json", "{", false},
      {"assets/a.svg", "image/svg+xml", R"(<svg><path d="M0 0"/></svg>)", true},
      {"assets/a.svg", "image/svg+xml", "<html></html>", false},
      {"assets/a.svg", "image/svg+xml", "<svg>\xff</svg>", false},
      {"assets/a.svg", "image/svg+xml", R"s(<svg><a xlink:href="x"/></svg>)s", false},
      {"assets/a.svg", "image/svg+xml", R"s(<!DOCTYPE svg><svg/>)s", false},
      {"assets/a.svg", "image/svg+xml", R"s(<svg><animate attributeName="x"/></svg>)s", false},
      {"assets/a.svg", "image/svg+xml", R"s(<svg><a href= "javascript:x"/></svg>)s", false},
      {"assets/a.exe", "application/octet-stream", "MZ", false},
      // No "." at all: the whole path is the extension.
      {"assets/png", "image/png", png, false},
      {"builds/j/l/x.bin", std::string(99, 'm'), "anything", true},
      {"builds/j/l/x.bin", "", "anything", false},
  };
  for (const Case& k : cases)
    EXPECT_EQ(games::valid_asset(k.path, k.media, k.content), k.accepted) << k.path << " " << k.content;
  EXPECT_FALSE(games::valid_asset("builds/j/l/x.bin", std::string(100, 'm'), "x"));
}

// The SVG reading on its own: what a browser would fetch, run or read
// differently is refused under any prefix and spelling; pictures pass.
TEST(GamesChecks, SvgIsReadAsXml) {
  // Binds the prefix s to the SVG namespace and l to XLink, so a row can write an element or a
  // link under another prefix. A check that looked for the bare name script would miss s:script.
  const auto svg = [](const std::string& inside) {
    return R"s(<svg xmlns="http://www.w3.org/2000/svg" xmlns:s="http://www.w3.org/2000/svg" )s"
           R"s(xmlns:l="http://www.w3.org/1999/xlink">)s" +
           inside + "</svg>";
  };
  // Puts that many g elements inside the root. 100 levels pass and 129 fail, so the depth limit
  // lies between them.
  const auto nested = [](int depth) {
    std::string text = R"s(<svg xmlns="http://www.w3.org/2000/svg">)s";
    for (int i = 0; i < depth; ++i) text += "<g>";
    for (int i = 0; i < depth; ++i) text += "</g>";
    return text + "</svg>";
  };
  struct Case {
    std::string content;
    bool accepted;
  };
  // References and escapes have to be resolved before a value is judged: in CSS, u\72 l( reads as
  // url(. Style text is joined across comments and CDATA for the same reason, as @imp and ort make
  // @import only together. Links within the picture, such as #a or url(#g), pass even with spaces
  // around them. An embedded PNG passes but an embedded SVG does not, and a prefix that is bound
  // to nothing is refused.
  const Case cases[] = {
      {svg(R"s(<path d="M0 0h4v4z"/>)s"), true},
      {R"s(<?xml version="1.0" encoding="UTF-8"?><!-- drawn -->)s" + svg("<s:title>A &amp; B</s:title>"),
       true},
      {svg(R"s(<s:use href="#a"/><use l:href=" #b"/>)s"), true},
      {svg(R"s(<image href="data:image/png;base64,iVBORw0KGgo="/>)s"), true},
      {svg(R"s(<rect style="fill:url(#g)" stroke="url( '#h' )"/><style>rect{fill:red}</style>)s"), true},
      {nested(100), true},
      // The four that once passed.
      {svg("<s:script>alert(1)</s:script>"), false},
      {svg(R"s(<s:style>@import "http://x/a.css";</s:style>)s"), false},
      {svg(R"s(<s:foreignObject><p>hi</p></s:foreignObject>)s"), false},
      {svg(R"s(<a><s:animate attributeName="href" to="jav&#x61;script:alert(1)"/></a>)s"), false},
      // Elements.
      {svg(R"s(<s:set attributeName="href" to="#x"/>)s"), false},
      {svg(R"s(<animateTransform attributeName="transform"/>)s"), false},
      {svg(R"s(<h:p xmlns:h="http://www.w3.org/1999/xhtml">hi</h:p>)s"), false},
      {svg("<q:script/>"), false},
      // Attributes.
      {svg(R"s(<rect ONLOAD="x"/>)s"), false},
      {svg(R"s(<a href="https://example.com/"/>)s"), false},
      {svg(R"s(<a l:href=" java&#x09;script:x"/>)s"), false},
      {svg(R"s(<image href="data:image/svg+xml,&lt;svg/&gt;"/>)s"), false},
      {svg(R"s(<use xml:base="http://x/" href="#a"/>)s"), false},
      {svg(R"s(<rect fill="url(http://x/a.svg#g)"/>)s"), false},
      {svg(R"s(<rect style="fill:u\72 l(//x/a.svg#g)"/>)s"), false},
      // Style text however it is cut.
      {svg("<style><![CDATA[@import 'x.css';]]></style>"), false},
      {svg("<style>@imp<!-- -->ort 'x.css';</style>"), false},
      {svg("<style>@imp<![CDATA[ort 'x.css';]]></style>"), false},
      {svg(R"s(<style>a{background:image-set("http://x/a.png" 1x)}</style>)s"), false},
      {svg("<style>a{fill:red}<b/></style>"), false},
      // What the parser cannot read plainly.
      {R"s(<!DOCTYPE svg [<!ENTITY e "x">]><svg>&e;</svg>)s", false},
      {R"s(<?xml-stylesheet href="a.css"?><svg/>)s", false},
      {R"s(<?xml version="1.0" encoding="ISO-8859-1"?><svg/>)s", false},
      {"<svg><g></svg>", false},
      {nested(129), false},
  };
  for (const Case& k : cases) EXPECT_EQ(games::static_svg(k.content), k.accepted) << k.content.substr(0, 300);
}

// The text must depend on the values alone, so that two equal requests can be compared as text.
// Unset fields are written as null, not left out.
TEST(GamesChecks, RequestCompactTextIsInDeclaredOrder) {
  GameRequest empty;
  EXPECT_EQ(
      tarn_domain::json::to_text(empty),
      R"({"project_id":null,"workspace_id":null,"name":null,"command_id":null,"base_revision":null,"job_id":null,"lease_token":null,"after_seq":null,"payload":null})");
  // The two inputs differ in the order of members, outside and inside payload. The fields come out
  // in declared order and the payload's keys sorted, which is how the json type stores an object.
  auto one = tarn_domain::json::from_value<GameRequest>(
      json::parse(R"({"command_id":"c","payload":{"b":1,"a":2},"after_seq":0})"));
  auto two = tarn_domain::json::from_value<GameRequest>(
      json::parse(R"({"payload":{"a":2,"b":1},"command_id":"c","after_seq":0})"));
  ASSERT_TRUE(one && two);
  EXPECT_EQ(tarn_domain::json::to_text(*one), tarn_domain::json::to_text(*two));
  EXPECT_NE(tarn_domain::json::to_text(*one).find(R"("after_seq":0,"payload":{"a":2,"b":1}})"),
            std::string::npos);
  // An explicit null counts the same as a field that is absent.
  auto nulls =
      tarn_domain::json::from_value<GameRequest>(json::parse(R"({"payload":null,"base_revision":null})"));
  ASSERT_TRUE(nulls);
  EXPECT_EQ(*nulls, GameRequest{});
  // An object without any member is refused, even though one whose members are null is accepted.
  EXPECT_FALSE(tarn_domain::json::from_value<GameRequest>(json::object()));
  auto unknown = tarn_domain::json::from_value<GameRequest>(json::parse(R"({"payload":1,"job":2})"));
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().message.find("unknown field `job`"), std::string::npos)
      << unknown.error().message;
}

// The listed form of a request takes at most 32 KiB whatever its shape; one
// that fits is the request without its "snapshot" document, as before.
TEST(GamesChecks, AListedRequestIsAtMost32KiB) {
  // The frame with an empty snapshot is 32 bytes, so 32768 leaves 32736 letters and the result is
  // exactly that long.
  const auto sized = [](std::size_t bytes) {
    json r = {{"kind", "restore"}, {"snapshot", ""}};
    r["snapshot"] = std::string(bytes - r.dump().size(), 's');
    return r;
  };
  // No single member is large enough to be worth cutting, and there is no kind to keep, so the
  // whole request has to be shown as one cut text.
  json tiny_members = json::object();
  for (int i = 0; i < 5000; ++i) tiny_members["member-" + std::to_string(i)] = "value";
  struct Case {
    std::string name;
    json request;
    std::string whole;   // the form when the request fits
    std::string starts;  // else: what the cut text begins with
  };
  // A snapshot that is an object is left out, but one that is a string stays when it fits. A cut
  // value is the start of its JSON text, so it begins with the quote or bracket. The 20000 quotes
  // take 40000 bytes once escaped, and the cut text is escaped again in the result, so the bound
  // has to hold for the final text.
  const std::vector<Case> cases = {
      {"document",
       {{"kind", "save"}, {"summary", "s"}, {"snapshot", {{"pad", std::string(40000, 'x')}}}},
       R"({"kind":"save","summary":"s"})"},
      {"exactly the bound", sized(32768), sized(32768).dump()},
      {"a byte over", sized(32769), "", R"("sss)"},
      {"escaped texts",
       {{"kind", "operations"}, {"operations", json::array({std::string(20000, '"')})}},
       "",
       R"(["\"\")"},
      {"too many members", tiny_members, "", R"({"member-0":"value")"},
      {"not an object", std::string(100000, 'q'), "", R"("qqq)"},
      {"unreadable, shown as null", nullptr, "null"},
  };
  for (const Case& k : cases) {
    const std::string listed = games::listed_request(k.request);
    EXPECT_LE(listed.size(), games::LISTED_BYTES) << k.name;
    // The result must still be valid JSON after a cut; parse throws if it is not.
    const json shown = json::parse(listed);
    if (!k.whole.empty()) {
      EXPECT_EQ(listed, k.whole) << k.name;
      continue;
    }
    // Finds where the cut text went: in operations or snapshot when the object was kept, or in the
    // whole value when it was not.
    const json* cut = &shown;
    if (shown.is_object()) {
      EXPECT_EQ(shown["kind"], k.request["kind"]) << k.name;
      cut = shown.contains("operations") ? &shown["operations"] : &shown["snapshot"];
    }
    ASSERT_TRUE(cut->is_string()) << k.name << ": " << listed.substr(0, 100);
    EXPECT_TRUE(cut->get<std::string>().starts_with(k.starts)) << k.name << ": " << listed.substr(0, 100);
    // The cut text has to end with a note of the bytes left out, so a reader can tell it from a
    // complete value.
    EXPECT_TRUE(cut->get<std::string>().ends_with(" bytes left out)")) << k.name;
  }
}

}  // namespace
}  // namespace games_test
