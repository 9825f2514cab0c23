// Web reading and search through the binary: a scripted run calls web_read on
// pages of a loopback HTTPS server whose names the test profile resolves
// (certificates from a CA of the test's own), and web_search against the
// scripted provider. The receipts, the refusals and what reached the pages
// are checked.
#include <gtest/gtest.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tarn-engine/src/util/ids.hpp"
#include "tests/support/agent_e2e.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/engine_fixture.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"
#include "tests/support/web/log_server.hpp"

// Drives the real engine binary as a child process and judges it by what it stored and by what the
// local servers logged. Each test first starts its servers, then a fresh core whose flags map
// public-looking names and addresses to them, so the ports must be known before the core starts. A
// test queues model replies, starts a run through the frame client, polls until the run leaves its
// working states, and reads results from the database on disk. The page trigger tests go through
// the automation worker instead, releasing its ticks by number. Certificates are made once per
// suite, while servers, core and data directory are new for each test.
extern char** environ;

namespace research_web_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tarn_test::Reply;
using namespace tarn_test::agent_e2e;

// The pages server (tests/support/web/https_pages.py): the port it printed,
// and its request log.
class Pages : public tarn_test::LogServer {
 public:
  // Port 0 lets the system pick a free port, which port() then reports; a fixed number asks for
  // exactly that one. The log path goes both to the script and to the base class, so two servers
  // sharing a directory need different log names or their requests would mix.
  Pages(const fs::path& dir, const fs::path& cert, const fs::path& key, const std::string& log = "pages.log",
        int port = 0)
      : LogServer("https_pages.py", {cert.string(), key.string(), (dir / log).string(), std::to_string(port)},
                  dir / log, false) {}
};

// One engine process for the lifetime of one object: the constructor starts it and shakes hands,
// the destructor ends it and checks its exit code. Members are initialised in declaration order,
// so env has to stay declared above tick_gate and client, whose initialisers both read it.
struct WebCore {
  WebCore(const fs::path& data, const std::string& provider, const std::string& docker,
          std::vector<std::string> extra)
      : data_dir(data),
        env(with_docker(docker, {})),
        tick_gate(tick_gate_of(data, env)),
        client(tarn_test::core_binary(), options(data, provider, env, std::move(extra))) {
    // The tests go on to query the database, so storage must be ready by now. EXPECT is used
    // because a gtest ASSERT returns from the function, which a constructor does not allow.
    json ack = client.handshake();
    EXPECT_EQ(ack["control"]["storage_ready"], true) << ack.dump();
  }
  // Static because it runs while client is still being initialised. Extra flags follow the fixed
  // ones, and a TARN_TEST_PAUSE_AT set for the test process itself is kept from the child.
  static tarn_test::FrameClient::Options options(const fs::path& data, const std::string& provider,
                                                 const Env& env, std::vector<std::string> extra) {
    std::vector<std::string> args = {"--data-dir", data.string(), "--scripted-provider", provider};
    args.insert(args.end(), extra.begin(), extra.end());
    return {.args = args, .env = env, .unset_env = {"TARN_TEST_PAUSE_AT"}};
  }
  // Ticks are numbered from 1, and the counter moves before the call. Code that opens the gate by
  // hand must advance ticks too, or the next tick would reuse a number.
  std::string tick() { return tick_through(client, tick_gate, ++ticks); }
  // Closing stdin is the core's signal to end, so it has to come before the wait. A non-zero exit
  // fails the test and prints what the core wrote to stderr.
  ~WebCore() {
    client.close_stdin();
    EXPECT_EQ(client.wait_exit(), 0) << client.stderr_text();
  }
  // Request ids count up as r1, r2 and so on, which keeps them distinct within one core. A refused
  // call fails the test but does not stop it: if the reply has no body, the lookup yields a null
  // JSON value.
  json ok(std::string_view method, json body) {
    json r = client.call("r" + std::to_string(++n), method, std::move(body), std::chrono::seconds(30));
    EXPECT_EQ(r["ok"], true) << method << ": " << r.dump();
    return r["body"];
  }
  // Reads the store through the data directory rather than by asking the core, so a check does not
  // depend on the engine's own reporting. Several rows come back joined with "|", which the model
  // call check relies on.
  std::string column(const std::string& q) const { return column_of(data_dir, q); }
  fs::path data_dir;
  Env env;
  std::string tick_gate;
  int ticks = 0;
  tarn_test::FrameClient client;
  int n = 0;
};

// Base fixture for all the suites here. Member order matters as well as the order in SetUp:
// members are destroyed in reverse, so the directory outlives the servers that write their logs
// into it.
class ResearchWeb : public ::testing::Test {
 protected:
  // Derived suites share this one static pointer. That works because gtest runs suites one after
  // another, each making its directory before its first test and removing it after its last.
  static void SetUpTestSuite() {
    dir_ = new tarn_test::TempDir("tarn-e2e-web-certs");
    const std::string d = dir_->path().string();
    // The steps are chained with &&, so "made" is printed only if every one succeeded; openssl's
    // own messages are discarded. The leaf certificate also covers priv.example.com and the
    // localhost names that must be refused, so a connection wrongly made to them would not be
    // stopped by a name mismatch and would show up in a request log.
    const std::string made = tarn_test::shell_output(
        "cd " + d +
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out "
        "ca.pem "
        "-days 2 -subj /CN=TarnTestCA 2>/dev/null"
        " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout leaf.key -out "
        "leaf.csr "
        "-subj /CN=docs.example.com 2>/dev/null"
        " && printf "
        "'subjectAltName=DNS:docs.example.com,DNS:blog.example.org,DNS:priv.example.com,DNS:x.localhost,"
        "DNS:93.184.216.34.x.localhost\\n' > ext"
        " && openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out leaf.pem -days 2 "
        "-extfile ext 2>/dev/null && echo made");
    ASSERT_NE(made.find("made"), std::string::npos);
  }
  static void TearDownTestSuite() {
    delete dir_;
    // Clearing the pointer keeps the next suite from seeing a deleted directory before it makes
    // its own.
    dir_ = nullptr;
  }

  // The order is fixed by what each step needs: the pages server's port goes into the flags, the
  // provider's address and the Docker socket go to the core's constructor, and the workspace can
  // be opened only once the core answers.
  void SetUp() override {
    fs::create_directories(tmp_ / "ws");
    tarn_test::write_file(tmp_ / "ws" / "README.md", "# demo\n");
    pages_ = std::make_unique<Pages>(tmp_.path(), dir_->path() / "leaf.pem", dir_->path() / "leaf.key");
    ASSERT_GT(pages_->port(), 0);
    docker_ = std::make_unique<tarn_test::FakeDocker>((tmp_ / "d.sock").string(),
                                                      tarn_test::FakeDocker::Mode::Answers);
    provider_.server.on("/models/" + std::string(MODEL) + "/endpoints", endpoints());
    const std::string route = "127.0.0.1:" + std::to_string(pages_->port());
    std::vector<std::string> args = {"--smoke-web-ca",      (dir_->path() / "ca.pem").string(),
                                     "--smoke-web-resolve", "docs.example.com=93.184.216.34",
                                     "--smoke-web-resolve", "blog.example.org=93.184.216.35",
                                     "--smoke-web-resolve", "priv.example.com=127.0.0.1",
                                     "--smoke-web-resolve", "ten.example.com=10.0.0.1",
                                     "--smoke-web-resolve", "mapped.example.com=::ffff:127.0.0.1",
                                     "--smoke-web-resolve", "mixed.example.com=93.184.216.34",
                                     "--smoke-web-resolve", "mixed.example.com=192.168.1.1",
                                     "--smoke-web-connect", "93.184.216.34=" + route,
                                     "--smoke-web-connect", "93.184.216.35=" + route,
                                     "--smoke-web-connect", "10.0.0.1=" + route,
                                     "--smoke-web-connect", "127.0.0.1=" + route};
    // A derived fixture must fill more_args_ before it calls this SetUp, because the core starts
    // right after and takes its flags only here.
    args.insert(args.end(), more_args_.begin(), more_args_.end());
    core_ = std::make_unique<WebCore>(tmp_ / "data", provider_.server.base_url(), docker_->path(),
                                      std::move(args));
    // The provider key has to be stored before the first run; the search test later expects this
    // same secret in the authorization header.
    core_->ok("credentials.set", {{"provider_id", "openrouter"}, {"secret", "sk-or-e2e"}});
    core_->ok("sandbox.configure", {{"local_runtime", "macos"}});
    ws_ = core_->ok("workspace.open", {{"root_path", (tmp_ / "ws").string()}})["workspace_id"];
  }
  // Ends the core while all its servers still run, including one held by a derived fixture, whose
  // members are destroyed before those of this class. It also makes the exit code check part of
  // the test.
  void TearDown() override { core_.reset(); }

  // Runs one model message of these calls, then a plain answer; the results by call id.
  std::map<std::string, std::pair<bool, std::string>> run_calls(
      const std::vector<std::pair<std::string, json>>& calls, const std::string& tool = "web_read") {
    // All calls go into one assistant message, each with its own index, closed by the "tool_calls"
    // finish. The second queued reply answers the request that carries the results back, and ends
    // the run.
    std::vector<std::string> payloads;
    int i = 0;
    for (const auto& [id, args] : calls) payloads.push_back(call(id, tool, args, i++));
    payloads.push_back(finish("tool_calls", 10, 1, 0));
    std::vector<Reply> replies = {answer(payloads), answer({say("Done."), finish("stop", 10, 1, 0)})};
    provider_.server.on("/chat/completions", replies);
    // runs_ makes the command id differ for each run of a test: c1, then c2.
    json started = core_->ok("agent.start", {{"workspace_id", ws_},
                                             {"user_request", "read the docs"},
                                             {"client_command_id", "c" + std::to_string(++runs_)}});
    task_ = started["task_id"];
    // Polls up to 400 times with 50 ms between, so about 20 seconds plus the time of the calls.
    // Running out of tries is no failure here; the caller's checks on the results then decide.
    for (int n = 0; n < 400; ++n) {
      json run = core_->ok("agent.get", {{"task_id", task_}});
      if (run["state"] != "RUNNING" && run["state"] != "VERIFYING") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::map<std::string, std::pair<bool, std::string>> out;
    for (const auto& [id, args] : calls) {
      // The task id is part of the filter because another run may use the same call id. Both ids
      // are pasted into the SQL as they are, so a call id must not contain a quote.
      const std::string where =
          "json_extract(item, '$.call_id') = '" + id + "' AND task_id = '" + task_ + "'";
      // SQLite's json_extract turns JSON true into 1, so any other value is reported as a failed
      // call. For a failed call the content is the refusal text the tests compare.
      out[id] = {
          core_->column("SELECT json_extract(item, '$.ok') FROM conversation_items WHERE " + where) == "1",
          core_->column("SELECT json_extract(item, '$.content') FROM conversation_items WHERE " + where)};
    }
    return out;
  }
  std::string url(const std::string& path, const std::string& host = "docs.example.com") {
    return "https://" + host + path;
  }

  // Holds the CA and the leaf certificate with its key, shared by all tests of a suite.
  static tarn_test::TempDir* dir_;
  tarn_test::TempDir tmp_{"tarn-e2e-web"};
  Provider provider_;
  std::unique_ptr<Pages> pages_;
  std::unique_ptr<tarn_test::FakeDocker> docker_;
  std::unique_ptr<WebCore> core_;
  std::vector<std::string> more_args_;
  // task_ is the task of the latest run_calls; tests that start a run themselves keep their own
  // id.
  std::string ws_, task_;
  int runs_ = 0;
};
tarn_test::TempDir* ResearchWeb::dir_ = nullptr;

TEST_F(ResearchWeb, AReadGivesAReceiptInKeyOrderAndStoresItByCall) {
  auto r = run_calls({{"w1", {{"url", "  https://Docs.Example.com:443/page#part  "}}}});
  ASSERT_TRUE(r["w1"].first) << r["w1"].second;
  const std::string receipt = r["w1"].second;
  json v = json::parse(receipt);
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  // The text itself is compact and in the receipt's own order.
  EXPECT_TRUE(receipt.starts_with("{\"source_id\":\"source_")) << receipt;
  // The order is checked on the raw text, because nlohmann's json sorts object keys when it parses
  // and would hide it.
  EXPECT_LT(receipt.find("\"url\":"), receipt.find("\"title\":"));
  EXPECT_LT(receipt.find("\"title\":"), receipt.find("\"accessed_at_ms\":"));
  EXPECT_LT(receipt.find("\"body_digest\":"), receipt.find("\"text\":"));
  EXPECT_TRUE(receipt.ends_with(",\"truncated\":false}")) << receipt;
  EXPECT_EQ(v["url"], "https://docs.example.com/page");
  // The id depends on the normalised address alone: "source_" and the first 16 hex digits of its
  // digest. Other spellings that normalise to the same address therefore share one id.
  EXPECT_EQ(
      v["source_id"],
      "source_" +
          tarn_engine::util::digest_hex(std::string_view("https://docs.example.com/page")).substr(0, 16));
  // The page's source, written out in the body digest check below, has "&amp;" in its title, a nav
  // element and a main part. The title comes back decoded, the nav text "menu" is dropped, and
  // heading and paragraph each get a line.
  EXPECT_EQ(v["title"], "Cache & expiry");
  EXPECT_EQ(v["text"], "Expiry\nSessions expire after ten minutes.");
  EXPECT_EQ(v["content_type"], "text/html");
  EXPECT_EQ(v["status"], 200);
  EXPECT_TRUE(v["accessed_at_ms"].is_string());
  // This expectation uses the project's own digest function, so it cannot notice an error in that
  // function; the comparison with an outside tool further down can.
  EXPECT_EQ(v["content_digest"],
            tarn_engine::util::digest_hex(std::string_view("Expiry\nSessions expire after ten minutes.")));
  // Both digests against b3sum: the extracted text, and the raw body as the
  // pages server sends it.
  auto b3sum = [&](const std::string& bytes) {
    const fs::path file = tmp_.path() / "digested";
    tarn_test::write_file(file, bytes);
    // A BLAKE3 digest is 32 bytes, so 64 hex digits, and reading no more than that leaves the
    // newline behind.
    std::string out(64, '\0');
    FILE* p = ::popen(("b3sum --no-names " + file.string()).c_str(), "r");
    if (!p) return std::string();
    const std::size_t n = std::fread(out.data(), 1, out.size(), p);
    ::pclose(p);
    // Cutting to the bytes actually read makes a missing b3sum give an empty string, which fails
    // the comparison rather than matching by chance.
    out.resize(n);
    return out;
  };
  EXPECT_EQ(v["content_digest"], b3sum("Expiry\nSessions expire after ten minutes."));
  EXPECT_EQ(
      v["body_digest"],
      b3sum("<html><head><title>Cache &amp; expiry</title></head><body><nav>menu</nav><main><h1>Expiry</h1>"
            "<p>Sessions expire after ten minutes.</p></main></body></html>"));
  // The stored row holds the same receipt.
  EXPECT_EQ(core_->column("SELECT receipt_json FROM research_source_reads WHERE task_id = '" + task_ + "'"),
            receipt);
  // Exactly the two headers the engine sets, and nothing else of the person's.
  auto seen = pages_->requests();
  // Must be fatal, since the next lines index the first request.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["user_agent"], "Corvane-Research/1.0");
  EXPECT_EQ(seen[0]["accept"], "text/html, text/plain, text/markdown, application/json;q=0.8");
  // The host carries no port although the connection really went to the pages server's own port:
  // the connect flag changes where the socket goes, not what the request says.
  EXPECT_EQ(seen[0]["host"], "docs.example.com");
  EXPECT_TRUE(seen[0]["cookie"].is_null());
}

TEST_F(ResearchWeb, RedirectsSizesAndFormats) {
  const std::string mib = "source exceeds the 1 MiB read limit";
  // Thirteen calls share one run, so one core covers every outcome. Each result is found by its
  // call id, and a refused call does not stop the ones beside it.
  auto r = run_calls({
      {"r3", {{"url", url("/r1")}}},
      {"r4", {{"url", url("/r0")}}},
      {"http", {{"url", url("/http")}}},
      {"plainhttp", {{"url", "http://docs.example.com/page"}}},
      {"mib", {{"url", url("/mib")}}},
      {"mib1", {{"url", url("/mib1")}}},
      {"stream", {{"url", url("/mib1-stream")}}},
      {"pdf", {{"url", url("/pdf")}}},
      {"notype", {{"url", url("/notype")}}},
      {"script", {{"url", url("/script")}}},
      {"latin1", {{"url", url("/latin1")}}},
      {"gone", {{"url", url("/status/410")}}},
      {"other", {{"url", url("/plain", "blog.example.org")}}},
  });
  ASSERT_TRUE(r["r3"].first) << r["r3"].second;
  EXPECT_EQ(json::parse(r["r3"].second)["url"], "https://docs.example.com/page");
  EXPECT_EQ(r["r4"], std::pair(false, std::string("source exceeded three redirects")));
  // The address asked for is itself acceptable HTTPS, so the refusal is about where it leads. It
  // has the same text as the one for a plain http address given directly: the rule holds for
  // redirect targets too.
  EXPECT_EQ(
      r["http"],
      std::pair(false, std::string("web_read accepts public HTTPS on port 443 without URL credentials")));
  EXPECT_EQ(
      r["plainhttp"],
      std::pair(false, std::string("web_read accepts public HTTPS on port 443 without URL credentials")));
  // A body within the limit is read, yet its receipt says truncated: the amount of text handed on
  // has a smaller bound of its own. A body past the limit gives no partial text but a failed call.
  ASSERT_TRUE(r["mib"].first) << r["mib"].second;
  EXPECT_EQ(json::parse(r["mib"].second)["truncated"], true);
  EXPECT_EQ(r["mib1"], std::pair(false, mib));
  EXPECT_EQ(r["stream"], std::pair(false, mib));
  EXPECT_EQ(r["pdf"],
            std::pair(false, std::string("source format \"application/pdf\" is unsupported; PDF/binary "
                                         "documents require a document reader")));
  // Without a content type the format is an empty string, which shows as empty quotes in the
  // message and is refused like any unsupported one.
  EXPECT_EQ(r["notype"],
            std::pair(false, std::string("source format \"\" is unsupported; PDF/binary documents "
                                         "require a document reader")));
  EXPECT_EQ(r["script"],
            std::pair(false, std::string("source has no readable text; a rendered browser may be required")));
  EXPECT_EQ(r["latin1"], std::pair(false, std::string("source is not UTF-8 text")));
  EXPECT_EQ(r["gone"], std::pair(false, std::string("source returned HTTP 410; no source content was read")));
  ASSERT_TRUE(r["other"].first) << r["other"].second;
  EXPECT_EQ(json::parse(r["other"].second)["text"], "plain text\nsecond line");
  // The four hops of the refused chain were requested, the fifth was not.
  int chain = 0;
  // Counts requests whose path begins with /r. The chain from /r1 takes three of them and then
  // reads /page; the one from /r0 takes four and is refused at its fourth redirect, so 3 + 4 = 7.
  // A new call to a path starting with /r would change the sum.
  for (const auto& q : pages_->requests())
    if (q["path"].get<std::string>().starts_with("/r")) ++chain;
  EXPECT_EQ(chain, 3 + 4);
}

TEST_F(ResearchWeb, PrivateAnswersAreRefusedBeforeAnyConnection) {
  const std::string dns = "source DNS contains a local, private or special-use address";
  // Each call reaches the refusal by another road: a loopback answer, a private one, a loopback
  // address in IPv6-mapped form, a public and a private answer together, no answer at all, and an
  // address written in the URL.
  auto r = run_calls({
      {"loop", {{"url", url("/page", "priv.example.com")}}},
      {"ten", {{"url", url("/page", "ten.example.com")}}},
      {"mapped", {{"url", url("/page", "mapped.example.com")}}},
      {"mixed", {{"url", url("/page", "mixed.example.com")}}},
      {"unknown", {{"url", url("/page", "elsewhere.example.net")}}},
      {"literal", {{"url", "https://10.0.0.1/page"}}},
  });
  EXPECT_EQ(r["loop"], std::pair(false, dns));
  EXPECT_EQ(r["ten"], std::pair(false, dns));
  EXPECT_EQ(r["mapped"], std::pair(false, dns));
  EXPECT_EQ(r["mixed"], std::pair(false, dns));
  EXPECT_EQ(r["unknown"], std::pair(false, std::string("could not resolve the source host")));
  // A literal address needs no lookup, so it gets a message of its own rather than the DNS one.
  EXPECT_EQ(r["literal"], std::pair(false, std::string("local/private source addresses are not allowed")));
  EXPECT_TRUE(pages_->requests().empty()) << pages_->requests().size();
}

TEST_F(ResearchWeb, ARepeatedCallIdReplacesItsReceipt) {
  // Two messages of one run reuse the call id with another page.
  std::vector<Reply> replies = {
      answer({call("same", "web_read", {{"url", url("/page")}}, 0), finish("tool_calls", 1, 1, 0)}),
      answer({call("same", "web_read", {{"url", url("/plain", "blog.example.org")}}, 0),
              finish("tool_calls", 1, 1, 0)}),
      answer({say("Done."), finish("stop", 1, 1, 0)})};
  provider_.server.on("/chat/completions", replies);
  json started =
      core_->ok("agent.start", {{"workspace_id", ws_}, {"user_request", "read"}, {"client_command_id", "r"}});
  const std::string task = started["task_id"];
  for (int n = 0; n < 400; ++n) {
    json run = core_->ok("agent.get", {{"task_id", task}});
    if (run["state"] != "RUNNING" && run["state"] != "VERIFYING") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Both pages were fetched: the repeated call id does not make the second read reuse the first
  // result.
  EXPECT_EQ(pages_->requests().size(), 2u);
  // Equality with a single address also shows that one row is left, because two rows would come
  // back joined.
  EXPECT_EQ(core_->column(
                "SELECT json_extract(receipt_json, '$.url') FROM research_source_reads WHERE task_id = '" +
                task + "'"),
            "https://blog.example.org/plain");
}

TEST_F(ResearchWeb, WebSearchSendsTheFixedBodyAndRecordsItsCall) {
  // json::array is spelled out wherever a list is meant, since nlohmann turns a brace list of
  // string-keyed pairs into an object. The spaces around the content are there to be trimmed.
  json answer_body = {
      {"id", "gen-1"},
      {"model", "google/gemini-3.8-flash"},
      {"choices", json::array({{{"finish_reason", "stop"},
                                {"message",
                                 {{"content", "  Version 2.1, released 2025.  "},
                                  {"annotations", json::array({{{"type", "url_citation"},
                                                                {"url_citation",
                                                                 {{"url", "https://docs.example.com/page"},
                                                                  {"title", "Docs"}}}}})}}}}})},
      {"usage", {{"prompt_tokens", 5}, {"completion_tokens", 3}, {"cost", 0.001}}}};
  json empty_body = {{"id", "gen-2"}, {"choices", json::array({{{"message", {{"content", ""}}}}})}};
  // The run's own turns stream; the searches are plain JSON answers, in order.
  std::vector<Reply> chat = {
      answer({call("s1", "web_search", {{"query", "  which version?\n"}}, 0), finish("tool_calls", 1, 1, 0)}),
      Reply::json(200, answer_body.dump()),
      answer({call("s2", "web_search", {{"query", "nothing"}}, 0), finish("tool_calls", 1, 1, 0)}),
      Reply::json(200, empty_body.dump()),
      answer({call("s3", "web_search", {{"query", "broken"}}, 0), finish("tool_calls", 1, 1, 0)}),
      Reply::json(500, R"({"error":{"message":"upstream down"}})"),
      answer({say("Done."), finish("stop", 1, 1, 0)})};
  // Model turns and searches use the same path and take replies from one queue, so the seven
  // replies must alternate exactly as the requests do. One extra request, such as a retry after
  // the 500, would take the reply meant for the next turn.
  provider_.server.on("/chat/completions", chat);
  json started = core_->ok("agent.start",
                           {{"workspace_id", ws_}, {"user_request", "search"}, {"client_command_id", "s"}});
  const std::string task = started["task_id"];
  for (int n = 0; n < 400; ++n) {
    json run = core_->ok("agent.get", {{"task_id", task}});
    if (run["state"] != "RUNNING" && run["state"] != "VERIFYING") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto result = [&](const std::string& id) {
    // No task filter is needed, because this test starts a single run and its call ids differ.
    const std::string where = "json_extract(item, '$.call_id') = '" + id + "'";
    return std::pair(
        core_->column("SELECT json_extract(item, '$.ok') FROM conversation_items WHERE " + where) == "1",
        core_->column("SELECT json_extract(item, '$.content') FROM conversation_items WHERE " + where));
  };
  auto s1 = result("s1");
  ASSERT_TRUE(s1.first) << s1.second;
  // The answer loses its outer spaces, and the source is built from the citation's title and url.
  EXPECT_EQ(
      json::parse(s1.second),
      json({{"answer", "Version 2.1, released 2025."},
            {"sources", json::array({{{"title", "Docs"}, {"url", "https://docs.example.com/page"}}})}}));
  EXPECT_EQ(result("s2"), std::pair(false, std::string("the web search found nothing")));
  EXPECT_FALSE(result("s3").first);
  EXPECT_TRUE(result("s3").second.starts_with("web search failed: ")) << result("s3").second;
  // The search request: the fixed body, the question unchanged, the two headers.
  std::vector<tarn_test::Received> searches;
  // The run's own turns go to the same path, so the searches are told apart by the "plugins" field
  // in their body.
  for (const auto& q : provider_.server.requests())
    if (q.target == "/chat/completions" && q.body.find("\"plugins\"") != std::string::npos)
      searches.push_back(q);
  ASSERT_EQ(searches.size(), 3u);
  json body = json::parse(searches[0].body);
  EXPECT_EQ(body["model"], "google/gemini-3.8-flash");
  EXPECT_EQ(body["max_tokens"], 1200);
  EXPECT_EQ(body["plugins"], json::array({{{"id", "web"}, {"max_results", 6}}}));
  // The model asked "  which version?\n"; the outer whitespace is gone and the rest goes out as it
  // was. Index 1 is the user message, after one that is not checked here.
  EXPECT_EQ(body["messages"][1], json({{"role", "user"}, {"content", "which version?"}}));
  EXPECT_EQ(searches[0].headers["authorization"], "Bearer sk-or-e2e");
  EXPECT_EQ(searches[0].headers["x-title"], "Corvane");
  // Each search is a model call of the task with its outcome.
  EXPECT_EQ(core_->column("SELECT outcome FROM model_calls WHERE task_id = '" + task +
                          "' AND model_requested = 'google/gemini-3.8-flash' ORDER BY started_at_ms, rowid"),
            "OK|OK|ERROR: " + result("s3").second.substr(std::string("web search failed: ").size()));
}

// Beside the pages, a service only loopback reaches, on port 443 of a network
// namespace of the test's own (where that port is free). A host that the
// checks read one way and curl another (decoded, or whole where Boost.URL
// stops at an IPv4 address) must not lead to it.
class ResearchWebBesideALoopbackService : public ResearchWeb {
 protected:
  static void SetUpTestSuite() {
    // Children inherit the namespace, so servers and cores started from here on run inside it. It
    // is not undone afterwards: anything this process starts later stays in it too.
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "these tests need a network namespace of their own (root)";
    // A new network namespace has its loopback interface down, and without this no local server
    // could be reached.
    ASSERT_EQ(std::system("ip link set lo up"), 0);
    ResearchWeb::SetUpTestSuite();
  }
  void SetUp() override {
    // Set before the base SetUp, which starts the core with these flags. %6c and %6f decode to "l"
    // and "o", so the name means x.localhost, yet it resolves to a public address: the DNS check
    // alone would let it pass.
    more_args_ = {"--smoke-web-resolve", "x.%6c%6fcalhost=93.184.216.34"};
    ResearchWeb::SetUp();
    // Started last, so that it goes first: no server started after it holds
    // its input open.
    service_ = std::make_unique<Pages>(tmp_.path(), dir_->path() / "leaf.pem", dir_->path() / "leaf.key",
                                       "service.log", 443);
    // On any other port the service would not be where a wrongly read host leads, and its empty
    // log would prove nothing.
    ASSERT_EQ(service_->port(), 443);
  }
  std::unique_ptr<Pages> service_;
};

TEST_F(ResearchWebBesideALoopbackService, AHostCurlReadsOtherwiseIsNotRead) {
  // The first two hosts must be refused. The third is an ordinary page, which shows that reading
  // works in this namespace and that the refusals are not just a broken network.
  auto r = run_calls({
      {"escaped", {{"url", "https://x.%6c%6fcalhost/page"}}},
      {"cut", {{"url", "https://93.184.216.34.x.localhost/page"}}},
      {"plain", {{"url", url("/page")}}},
  });
  EXPECT_EQ(r["escaped"], std::pair(false, std::string("local/private source hostnames are not allowed")));
  EXPECT_EQ(r["cut"], std::pair(false, std::string("local/private source addresses are not allowed")));
  EXPECT_TRUE(r["plain"].first) << r["plain"].second;
  // The text after << is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(service_->requests().empty()) << service_->requests().front().dump();
  EXPECT_EQ(pages_->requests().size(), 1u);
}

// Public page conditions, read by the worker's ticks: false to true fires
// once; staying true, turning false and a busy project's change do not; a
// page that never ends, an address the policy refuses and an edit during the
// read leave the automation's notice or nothing, and connect nowhere else.
class PageTriggers : public ResearchWeb {
 protected:
  // Saving again under the same id edits the automation, which the tests use to change the address
  // or the words looked for. The page is to be checked every 60 seconds, longer than a test should
  // wait, so due() moves the time instead.
  void save(const std::string& id, const std::string& url, const std::string& contains = "open") {
    const json body = {
        {"id", id},
        {"spec",
         {{"name", id},
          {"request", {{"workspace_id", ws_}, {"user_request", "tell me"}, {"client_command_id", "x"}}},
          {"timezone", "UTC"},
          {"hour", 9},
          {"minute", 0},
          {"weekdays", {0}},
          {"enabled", true},
          {"trigger",
           {{"kind", "public_page_condition"},
            {"url", url},
            {"contains", contains},
            {"interval_seconds", 60}}}}}};
    core_->ok("automations.save", body);
  }
  void due(const std::string& id) {
    // Writes straight to the database: a due time of 0 lies in the past, so the next tick takes
    // the automation up.
    tarn_test::sql(tmp_ / "data", "UPDATE automations SET next_at_ms=0 WHERE id='" + id + "'");
  }
  // Makes one check happen now and returns what the tick reports, which the tests expect to be
  // empty.
  std::string look(const std::string& id) {
    due(id);
    return core_->tick();
  }
  std::string column(const std::string& q) { return core_->column(q); }
  // Replaces the page that the server offers as /file/cond.html, so the next check sees the new
  // status.
  void page(const std::string& text) {
    tarn_test::write_file(tmp_ / "cond.html", "<p>status: " + text + "</p>");
  }
  // Counts every run in the store and returns text, hence the comparisons with "0" and "1".
  std::string runs() { return column("SELECT count(*) FROM agent_runs"); }
  // Waits for the run that automation "p" started, whatever state it ends in. Without it the next
  // check could meet a project that is still working and skip a change for that reason.
  void settle() {
    const std::string task = column("SELECT last_task_id FROM automations WHERE id='p'");
    ASSERT_TRUE(tarn_test::wait_until([&] {
      const std::string state = core_->ok("agent.get", {{"task_id", task}})["state"];
      return state != "RUNNING" && state != "VERIFYING";
    }));
  }
};

TEST_F(PageTriggers, AConditionFiresOnceWhenItBecomesTrue) {
  // The first look finds no match and stores "false", the starting point that the later change to
  // "open" is measured against.
  page("closed");
  save("p", "https://docs.example.com/file/cond.html");
  EXPECT_EQ(look("p"), "");
  EXPECT_EQ(column("SELECT value FROM automation_observations WHERE id='p'"), "false");
  EXPECT_EQ(runs(), "0");
  page("open");
  EXPECT_EQ(look("p"), "");
  EXPECT_EQ(runs(), "1");
  settle();
  EXPECT_EQ(look("p"), "");  // true, then true
  page("closed");
  EXPECT_EQ(look("p"), "");  // true, then false
  EXPECT_EQ(runs(), "1");
  // A change met while the project works is skipped for good.
  tarn_test::sql(tmp_ / "data", "UPDATE agent_runs SET state='RUNNING'");
  page("open");
  EXPECT_EQ(look("p"), "");
  EXPECT_EQ(column("SELECT notice FROM automations WHERE id='p'"),
            "Change skipped: project is already working");
  tarn_test::sql(tmp_ / "data", "UPDATE agent_runs SET state='SUCCEEDED'");
  // The page still says open, but nothing fires: the skipped change was recorded as seen, so this
  // look compares true with true. It also clears the notice.
  EXPECT_EQ(look("p"), "");
  EXPECT_EQ(runs(), "1");
  EXPECT_EQ(column("SELECT notice FROM automations WHERE id='p'"), "");
}

TEST_F(PageTriggers, SlowOrRefusedPagesLeaveANoticeAndAnEditDropsTheRead) {
  // A name that resolves to loopback: refused before any connection.
  save("p", "https://priv.example.com/page");
  EXPECT_EQ(look("p"), "");
  EXPECT_EQ(column("SELECT notice FROM automations WHERE id='p'"),
            "source DNS contains a local, private or special-use address");
  EXPECT_TRUE(pages_->requests().empty());
  // A page that never ends: five seconds, then the notice.
  save("p", "https://docs.example.com/never");
  EXPECT_EQ(look("p"), "");
  EXPECT_EQ(column("SELECT notice FROM automations WHERE id='p'"),
            "The public page took too long; it will be checked again");
  // Neither the refused nor the endless page stored a value, so a failed read cannot later pass
  // for a change.
  EXPECT_EQ(column("SELECT count(*) FROM automation_observations"), "0");
  // Edited while the page is read: the read is dropped, the save's due time kept.
  due("p");
  // Opens the gate by hand instead of calling tick(), which would return only after the tick had
  // ended, too late to edit during the read. The counter is advanced as tick() would do it.
  tarn_test::write_file(core_->tick_gate + std::to_string(++core_->ticks), "");
  // The timed-out look made the first request and this read makes the second; the refused address
  // made none. Seeing it proves the read has begun, so the save below falls inside it.
  ASSERT_TRUE(tarn_test::wait_until([&] { return pages_->requests().size() == 2; }));
  save("p", "https://docs.example.com/never", "other");
  // Taken before the tick ends, so that a due time written by the dropped read would show as a
  // difference.
  const std::string saved = column("SELECT next_at_ms FROM automations WHERE id='p'");
  // The line on stderr is the sign that the worker is through; checking earlier could miss a late
  // write.
  ASSERT_TRUE(tarn_test::wait_until([&] {
    return core_->client.stderr_text().find("product tick " + std::to_string(core_->ticks) + " ended") !=
           std::string::npos;
  }));
  EXPECT_EQ(column("SELECT next_at_ms FROM automations WHERE id='p'"), saved);
  // The earlier timeout notice is gone with the save, and the dropped read, which also ran too
  // long, left no new one.
  EXPECT_EQ(column("SELECT notice FROM automations WHERE id='p'"), "");
  EXPECT_EQ(runs(), "0");
}

}  // namespace
}  // namespace research_web_test
