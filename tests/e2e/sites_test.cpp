// Site icons and link previews through the binary, against made-up sites on
// one loopback HTTPS server (a CA of the test's own) whose names the test
// profile resolves to a public address routed to it. What reached the server
// is read from its log.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/agent_e2e.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/web/log_server.hpp"

extern char** environ;

namespace sites_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace tarn_test::agent_e2e;
using namespace std::chrono_literals;

constexpr const char* PUBLIC = "93.184.216.34";
const std::vector<std::string> NAMES = {
    "a.example.com",     "b.example.com",    "c.example.com",  "d.example.com",
    "cdn.d.example.com", "e.example.com",    "f.example.com",  "g.example.com",
    "h.example.com",     "i.example.com",    "j.example.com",  "favicons.example.net",
    "other.example.net", "news.example.org", "t0.gstatic.com", "icons.duckduckgo.com"};
// Names curl reaches on loopback by itself (it resolves *.localhost), which
// the certificate also covers so that only the engine's checks stand between.
const std::vector<std::string> LOOPBACK_NAMES = {"x.localhost", "93.184.216.34.x.localhost"};

// tests/support/web/site_files.py as a child process.
class Files : public tarn_test::LogServer {
 public:
  Files(const fs::path& root, const fs::path& cert, const fs::path& key, const fs::path& log, int port = 0)
      : LogServer("site_files.py",
                  {cert.string(), key.string(), root.string(), log.string(), std::to_string(port)}, log,
                  true) {}
  std::size_t requests_to(const std::string& host) const {
    std::size_t n = 0;
    for (const auto& r : requests())
      if (r["host"] == host) ++n;
    return n;
  }
};

class Sites : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = new tarn_test::TempDir("tarn-e2e-sites-certs");
    std::string san;
    for (const auto& n : NAMES) san += (san.empty() ? "DNS:" : ",DNS:") + n;
    for (const auto& n : LOOPBACK_NAMES) san += ",DNS:" + n;
    const std::string made = tarn_test::shell_output(
        "cd " + certs_->path().string() +
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out "
        "ca.pem "
        "-days 2 -subj /CN=TarnSitesCA 2>/dev/null"
        " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout leaf.key -out "
        "leaf.csr "
        "-subj /CN=example.com 2>/dev/null && printf 'subjectAltName=" +
        san +
        "\\n' > ext && openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out leaf.pem "
        "-days 2 -extfile ext 2>/dev/null && echo made");
    ASSERT_NE(made.find("made"), std::string::npos);
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }
  void SetUp() override { start({}); }
  void start(std::vector<std::pair<std::string, std::string>> env) {
    files_ = std::make_unique<Files>(tmp_ / "root", certs_->path() / "leaf.pem", certs_->path() / "leaf.key",
                                     tmp_ / "files.log");
    ASSERT_GT(files_->port(), 0);
    std::vector<std::string> args = {
        "--data-dir",          (tmp_ / "data").string(),
        "--scripted-provider", provider_.server.base_url(),
        "--smoke-web-ca",      (certs_->path() / "ca.pem").string(),
        "--smoke-web-connect", std::string(PUBLIC) + "=127.0.0.1:" + std::to_string(files_->port()),
        "--smoke-web-resolve", "loop.example.com=127.0.0.1",
        "--smoke-web-resolve", "ten.example.com=10.0.0.1"};
    for (const auto& n : NAMES) {
      args.push_back("--smoke-web-resolve");
      args.push_back(n + "=" + PUBLIC);
    }
    args.insert(args.end(), more_args_.begin(), more_args_.end());
    core_ = std::make_unique<tarn_test::FrameClient>(
        tarn_test::core_binary(),
        tarn_test::FrameClient::Options{
            .args = args, .env = std::move(env), .unset_env = {"TARN_TEST_PAUSE_AT"}});
    core_->handshake();
  }
  void TearDown() override {
    if (core_) {
      core_->close_stdin();
      EXPECT_EQ(core_->wait_exit(), 0) << core_->stderr_text();
    }
  }
  // The core again, with `env`; the sites' server stays.
  void restart_core(std::vector<std::pair<std::string, std::string>> env) {
    core_->close_stdin();
    EXPECT_EQ(core_->wait_exit(), 0) << core_->stderr_text();
    core_.reset();
    files_.reset();
    start(std::move(env));
  }
  json call(std::string_view method, json body) {
    return core_->call("r" + std::to_string(++n_), method, std::move(body), 30s);
  }
  json ok(std::string_view method, json body) {
    json r = call(method, std::move(body));
    EXPECT_EQ(r["ok"], true) << method << ": " << r.dump();
    return r["body"];
  }
  // A file of a site; beside it, `extras` as PATH.suffix files.
  void site(const std::string& host, const std::string& path, const std::string& bytes,
            std::vector<std::pair<std::string, std::string>> extras = {}) {
    const fs::path f = tmp_ / "root" / host / path;
    fs::create_directories(f.parent_path());
    tarn_test::write_file(f, bytes);
    for (const auto& [suffix, text] : extras)
      tarn_test::write_file(fs::path(f.string() + "." + suffix), text);
  }
  void redirect(const std::string& host, const std::string& path, const std::string& to) {
    const fs::path f = tmp_ / "root" / host / path;
    fs::create_directories(f.parent_path());
    tarn_test::write_file(fs::path(f.string() + ".location"), to);
  }
  // An image made by ImageMagick.
  std::string image(const std::string& spec, const std::string& name) {
    const fs::path out = tmp_ / "made" / name;
    fs::create_directories(out.parent_path());
    const std::string im = fs::exists("/usr/bin/convert-im6.q16") ? "/usr/bin/convert-im6.q16" : "convert";
    EXPECT_EQ(std::system((im + " " + spec + " " + out.string()).c_str()), 0) << spec;
    return tarn_test::read_file(out);
  }
  static std::string first_service_query(const std::string& domain) {
    return "faviconV2@client=SOCIAL&type=FAVICON&fallback_opts=TYPE,SIZE,URL&url=https:__" + domain +
           "&size=64";
  }

  static tarn_test::TempDir* certs_;
  tarn_test::TempDir tmp_{"tarn-e2e-sites"};
  Provider provider_;
  std::unique_ptr<Files> files_;
  std::unique_ptr<tarn_test::FrameClient> core_;
  std::vector<std::string> more_args_;
  int n_ = 0;
};
tarn_test::TempDir* Sites::certs_ = nullptr;

std::string icon_of(const json& body) {
  return body["data_url"].is_string() ? body["data_url"].get<std::string>() : "";
}

TEST_F(Sites, IconsAreRankedKeptAndRefused) {
  const std::string png64 = image("-size 64x64 xc:red", "64.png");
  const std::string ico16 = image("-size 16x16 xc:blue", "16.ico");
  const std::string ico32 = image("-size 32x32 xc:blue", "32.ico");
  const std::string touch = image("-size 180x180 xc:green", "180.png");
  // a: the first service's 64 pixels end the wait before a slow favicon.ico.
  site("t0.gstatic.com", first_service_query("a.example.com"), png64, {{"type", "image/png"}});
  site("a.example.com", "favicon.ico", ico16, {{"delay", "8"}});
  // b: 16 pixels lose to the touch icon; c: 32 pixels win over it.
  site("b.example.com", "favicon.ico", ico16);
  site("b.example.com", "apple-touch-icon.png", touch);
  site("icons.duckduckgo.com", "ip3/c.example.com.ico", ico32);
  site("c.example.com", "apple-touch-icon.png", touch);
  // d: a redirect onto a subdomain of the site is followed.
  redirect("d.example.com", "favicon.ico", "https://cdn.d.example.com/f.ico");
  site("cdn.d.example.com", "f.ico", ico16);
  // e: redirects to another site, to http, to another port, or a third in a
  // row give nothing.
  redirect("e.example.com", "favicon.ico", "https://other.example.net/f.ico");
  site("other.example.net", "f.ico", ico16);
  redirect("e.example.com", "apple-touch-icon.png", "http://e.example.com/t.png");
  redirect("icons.duckduckgo.com", "ip3/e.example.com.ico", "https://icons.duckduckgo.com:8443/x.ico");
  redirect("t0.gstatic.com", first_service_query("e.example.com"), "https://t0.gstatic.com/one");
  redirect("t0.gstatic.com", "one", "https://t0.gstatic.com/two");
  redirect("t0.gstatic.com", "two", "https://t0.gstatic.com/three");
  site("t0.gstatic.com", "three", png64, {{"type", "image/png"}});
  // f: 102,400 bytes are an icon; g, h: one byte more, with and without a length.
  site("f.example.com", "favicon.ico", ico16 + std::string(102'400 - ico16.size(), '\0'));
  site("g.example.com", "favicon.ico", ico16 + std::string(102'401 - ico16.size(), '\0'));
  site("h.example.com", "favicon.ico", ico16 + std::string(102'401 - ico16.size(), '\0'), {{"nolength", ""}});

  const auto started = std::chrono::steady_clock::now();
  const std::string a = icon_of(ok("site.icon", {{"domain", "a.example.com"}}));
  // Well before the five-second cap that a wait for favicon.ico would reach.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4500ms);
  EXPECT_TRUE(a.starts_with("data:image/png;base64,")) << a.substr(0, 60);
  struct Case {
    std::string domain;
    std::string expect_prefix;  // "" for none
  };
  const std::vector<Case> cases = {
      {"b.example.com", "data:image/png;base64,"},  // the touch icon
      {"c.example.com", "data:image/x-icon;base64,"},
      {"d.example.com", "data:image/x-icon;base64,"},
      {"e.example.com", ""},
      {"f.example.com", "data:image/x-icon;base64,"},
      {"g.example.com", ""},
      {"h.example.com", ""},
      {"loop.example.com", ""},
      {"ten.example.com", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain);
    const json body = ok("site.icon", {{"domain", c.domain}});
    if (c.expect_prefix.empty()) {
      EXPECT_EQ(body["data_url"], nullptr);
    } else {
      EXPECT_TRUE(icon_of(body).starts_with(c.expect_prefix)) << icon_of(body).substr(0, 60);
    }
  }
  EXPECT_EQ(icon_of(ok("site.icon", {{"domain", "b.example.com"}})).size(),
            std::string("data:image/png;base64,").size() + 4 * ((touch.size() + 2) / 3));
  // Private answers are refused before any connection; the other site and
  // the third hop were never asked.
  EXPECT_EQ(files_->requests_to("loop.example.com") + files_->requests_to("ten.example.com"), 0u);
  EXPECT_EQ(files_->requests_to("other.example.net"), 0u);
  for (const auto& r : files_->requests()) {
    EXPECT_NE(r["path"], "/three");
    EXPECT_EQ(r["user_agent"], "Corvane");
  }

  // Normalised forms share the cache entry, a none too: no new request.
  const std::size_t asked = files_->requests().size();
  EXPECT_EQ(icon_of(ok("site.icon", {{"domain", " WWW.A.Example.COM "}})), a);
  EXPECT_EQ(ok("site.icon", {{"domain", "\tE.example.com"}})["data_url"], nullptr);
  EXPECT_EQ(files_->requests().size(), asked);

  const std::vector<std::string> bad_names = {"localhost",
                                              "printer.local",
                                              "dev.localhost",
                                              "192.168.1.1",
                                              "-a.example.com",
                                              "a-.example.com",
                                              "a..example.com",
                                              "a_b.example.com",
                                              "",
                                              std::string(250, 'a') + ".com"};
  for (const std::string& bad : bad_names) {
    SCOPED_TRACE(bad);
    json r = call("site.icon", {{"domain", bad}});
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["error"]["message"], "not a site name");
  }
  EXPECT_EQ(call("site.icon", {{"domain", "a.example.com"}, {"size", 1}})["error"]["code"],
            "INVALID_REQUEST");
}

TEST_F(Sites, PreviewsReadTheHeadAndItsPicture) {
  const std::string card = image("-size 40x20 xc:red", "card.png");
  const std::string description(300, 'd');
  site("news.example.org", "story",
       "<html><head><title>Plain title</title><meta property=\"og:title\" content=\"A &amp; B\">"
       "<meta property=og:site_name content=News><meta name=description content=\"" +
           description + "\"><meta property=og:image content=/img/card.png></head><body>x</body></html>",
       {{"type", "text/html; charset=utf-8"}});
  site("news.example.org", "img/card.png", card);
  site("news.example.org", "broken",
       "<head><meta name=twitter:title content=Broken><meta property=og:image "
       "content=/img/missing.png></head>",
       {{"type", "text/html"}});
  site("news.example.org", "big.png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(2'000'000, 'p'));
  redirect("news.example.org", "moved", "/story");

  const json story = ok("site.preview", {{"url", "https://news.example.org/moved"}});
  EXPECT_EQ(story["url"], "https://news.example.org/story");
  EXPECT_EQ(story["title"], "A & B");
  EXPECT_EQ(story["site_name"], "News");
  EXPECT_EQ(story["description"], std::string(239, 'd') + "\u2026");
  EXPECT_EQ(story["published"], nullptr);
  ASSERT_TRUE(story["image"].is_string());
  EXPECT_TRUE(story["image"].get<std::string>().starts_with("data:image/png;base64,"));

  // A picture that does not load leaves the rest of the card.
  const json broken = ok("site.preview", {{"url", "https://news.example.org/broken"}});
  EXPECT_EQ(broken["title"], "Broken");
  EXPECT_EQ(broken["image"], nullptr);

  // A link to an image is a card of that image; one too large is refused.
  const json direct = ok("site.preview", {{"url", "https://news.example.org/img/card.png"}});
  EXPECT_EQ(direct, (json{{"url", "https://news.example.org/img/card.png"},
                          {"title", nullptr},
                          {"description", nullptr},
                          {"site_name", nullptr},
                          {"published", nullptr},
                          {"image", story["image"]}}));
  json big = call("site.preview", {{"url", "https://news.example.org/big.png"}});
  EXPECT_EQ(big["error"]["code"], "INVALID_REQUEST");
  EXPECT_EQ(big["error"]["message"], "the image is too large to show");

  // The same link with spaces around it comes from the cache.
  const std::size_t asked = files_->requests().size();
  EXPECT_EQ(ok("site.preview", {{"url", "  https://news.example.org/moved \n"}}), story);
  EXPECT_EQ(files_->requests().size(), asked);
  // A page on a private address is not read.
  json refused = call("site.preview", {{"url", "https://loop.example.com/"}});
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["error"]["code"], "INVALID_REQUEST");
  EXPECT_EQ(files_->requests_to("loop.example.com"), 0u);
}

// The five seconds are a cap on all four fetches together: what has arrived
// by then is ranked, and a page past its limit fails and is read again later.
TEST_F(Sites, SlowFetchesAreCutAtTheirLimits) {
  const std::string touch = image("-size 180x180 xc:green", "180.png");
  site("i.example.com", "apple-touch-icon.png", touch);
  site("i.example.com", "favicon.ico", image("-size 48x48 xc:blue", "48.ico"), {{"delay", "8"}});
  const auto started = std::chrono::steady_clock::now();
  const std::string icon = icon_of(ok("site.icon", {{"domain", "i.example.com"}}));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 4500ms);
  EXPECT_LT(took, 7s);
  EXPECT_TRUE(icon.starts_with("data:image/png;base64,")) << icon.substr(0, 40);

  restart_core({{"TARN_TEST_PREVIEW_LIMIT_MS", "1000"}});
  site("news.example.org", "late", "<head><title>Late</title></head>",
       {{"type", "text/html"}, {"delay", "2"}});
  json late = call("site.preview", {{"url", "https://news.example.org/late"}});
  EXPECT_EQ(late["error"]["code"], "INVALID_REQUEST");
  EXPECT_EQ(late["error"]["message"], "the page took too long");
  fs::remove(tmp_ / "root" / "news.example.org" / "late.delay");
  EXPECT_EQ(ok("site.preview", {{"url", "https://news.example.org/late"}})["title"], "Late");
}

// The two services are settings read at open: a site name replaces each;
// anything else leaves the default.
TEST_F(Sites, TheServicesAreSettingsReadAtOpen) {
  // 48 pixels: not enough to end the wait, so every candidate is asked.
  const std::string png48 = image("-size 48x48 xc:red", "48.png");
  const std::string ico32 = image("-size 32x32 xc:blue", "32.ico");
  site("favicons.example.net", first_service_query("j.example.com"), png48, {{"type", "image/png"}});
  site("icons.duckduckgo.com", "ip3/j.example.com.ico", ico32);
  restart_core(
      {{"TARN_FAVICON_SERVICE", "favicons.example.net"}, {"TARN_FAVICON_FALLBACK_SERVICE", "127.0.0.1"}});
  EXPECT_TRUE(icon_of(ok("site.icon", {{"domain", "j.example.com"}})).starts_with("data:image/png;base64,"));
  EXPECT_EQ(files_->requests_to("favicons.example.net"), 1u);
  EXPECT_EQ(files_->requests_to("t0.gstatic.com"), 0u);
  EXPECT_EQ(files_->requests_to("icons.duckduckgo.com"), 1u);
}

// Beside the sites, a service only loopback reaches, on port 443 of a network
// namespace of the test's own (where that port is free), and a hosts file
// there that names one of the sites' subdomains on loopback. A host that the
// checks read one way and curl another (decoded, or whole where Boost.URL
// stops at an IPv4 address) must not lead to it.
class SitesBesideALoopbackService : public Sites {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(::unshare(CLONE_NEWNET | CLONE_NEWNS), 0) << "these tests need namespaces of their own (root)";
    ASSERT_EQ(std::system("ip link set lo up"), 0);
    Sites::SetUpTestSuite();
    ASSERT_EQ(::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    const fs::path hosts = certs_->path() / "hosts";
    tarn_test::write_file(hosts, tarn_test::read_file("/etc/hosts") + "\n127.0.0.1 cdn.d.example.com\n");
    ASSERT_EQ(::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0);
  }
  void SetUp() override {
    more_args_ = {"--smoke-web-resolve", std::string("x.%6c%6fcalhost=") + PUBLIC, "--smoke-web-resolve",
                  std::string("cdn%2ed.example.com=") + PUBLIC};
    service_ = std::make_unique<Files>(tmp_ / "service", certs_->path() / "leaf.pem",
                                       certs_->path() / "leaf.key", tmp_ / "service.log", 443);
    ASSERT_EQ(service_->port(), 443);
    Sites::SetUp();
  }
  // A file the loopback service holds for `host`.
  void service_file(const std::string& host, const std::string& path, const std::string& bytes) {
    const fs::path f = tmp_ / "service" / host / path;
    fs::create_directories(f.parent_path());
    tarn_test::write_file(f, bytes);
  }
  std::unique_ptr<Files> service_;
};

TEST_F(SitesBesideALoopbackService, AHostCurlReadsOtherwiseLeadsNowhere) {
  const std::string page = "<html><head><title>Loopback only</title></head></html>";
  for (const auto& host : LOOPBACK_NAMES) service_file(host, "secret.html", page);
  struct Case {
    std::string url;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"https://x.%6c%6fcalhost/secret.html", "local/private source hostnames are not allowed"},
      {"https://93.184.216.34.x.localhost/secret.html", "local/private source addresses are not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    json r = call("site.preview", {{"url", c.url}});
    EXPECT_EQ(r["ok"], false) << r.dump();
    EXPECT_EQ(r["error"]["code"], "INVALID_REQUEST");
    EXPECT_EQ(r["error"]["message"], c.message);
  }
  // An icon redirect onto the site's subdomain, escaped: the hosts file puts
  // the decoded name on loopback.
  const std::string ico16 = image("-size 16x16 xc:blue", "16.ico");
  redirect("d.example.com", "favicon.ico", "https://cdn%2ed.example.com/f.ico");
  service_file("cdn.d.example.com", "f.ico", ico16);
  EXPECT_EQ(ok("site.icon", {{"domain", "d.example.com"}})["data_url"], nullptr);
  EXPECT_EQ(service_->requests().size(), 0u) << service_->requests().front().dump();
  // The sites themselves are still read, through the same guard.
  site("news.example.org", "story", page, {{"type", "text/html"}});
  EXPECT_EQ(ok("site.preview", {{"url", "https://news.example.org/story"}})["title"], "Loopback only");
}

}  // namespace
}  // namespace sites_test
