// The Daytona client and the project sandbox against the fake service
// (tests/support/web/daytona_service.py) over loopback HTTPS: failure
// details, answers without the members asked for, file bytes both ways, and
// ensure's walk from listing to project folder. And the URL helpers on tables.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "tarn-engine/src/http/client.hpp"
#include "tarn-engine/src/sandbox/daytona/client.hpp"
#include "tests/support/run_async.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/web/daytona_service.hpp"

namespace daytona_client_test {
namespace {

namespace dt = tarn_engine::sandbox::daytona;
using nlohmann::json;
using tarn_domain::protocol::ErrorCode;
using tarn_domain::protocol::RetryClass;

// Toolbox requests carry the API key in their authorization header, so the helper that decides
// which toolbox hosts are allowed matters as much as the encoding. No service is needed here.
TEST(DaytonaUrls, WithQueryAndToolboxRules) {
  // Values are form-encoded: a slash becomes %2F and a space becomes a plus, not %20.
  EXPECT_EQ(dt::with_query("https://h/x/files/download", {{"path", "/tmp/a b/c"}}),
            "https://h/x/files/download?path=%2Ftmp%2Fa+b%2Fc");
  // The URL already has a query, so the first pair is joined with & instead of a second question
  // mark. The & inside the value turns into %26 and cannot split it: w&1 arrives as w%261.
  EXPECT_EQ(dt::with_query("https://h/s?a=1", {{"labels", R"({"tarn-project":"w&1"})"}, {"k", "v"}}),
            "https://h/s?a=1&labels=%7B%22tarn-project%22%3A%22w%261%22%7D&k=v");
  // The query goes in before the fragment. A URL that cannot be parsed comes back unchanged.
  EXPECT_EQ(dt::with_query("https://h/s#frag", {{"k", "v"}}), "https://h/s?k=v#frag");
  EXPECT_EQ(dt::with_query("not a url", {{"k", "v"}}), "not a url");

  struct Case {
    const char *api, *toolbox;
    bool allowed;
  };
  // Two ways to be allowed: the same origin as the API, or https on daytona.io or a subdomain of
  // it. Origins compare with the default port filled in and host case ignored, so app.example
  // equals APP.example:443, while a changed port or scheme fails. The host suffix needs a dot
  // before it, which rules out evildaytona.io. An API address that does not parse refuses even
  // daytona.io.
  const Case cases[] = {
      {"https://127.0.0.1:8443/api", "https://127.0.0.1:8443/toolbox", true},
      {"https://app.example/api", "https://app.example:443/toolbox", true},
      {"https://app.example:443/api", "https://APP.example/toolbox", true},
      {"https://app.example/api", "http://app.example/toolbox", false},
      {"http://127.0.0.1:8080/api", "http://127.0.0.1:8080/toolbox", true},
      {"http://127.0.0.1:8080/api", "http://127.0.0.1:8081/toolbox", false},
      {"https://app.example/api", "https://proxy.app.daytona.io/toolbox", true},
      {"https://app.example/api", "https://daytona.io/toolbox", true},
      {"https://app.example/api", "http://proxy.daytona.io/toolbox", false},
      {"https://app.example/api", "https://evildaytona.io/toolbox", false},
      {"https://app.example/api", "https://daytona.io.evil.example/toolbox", false},
      {"https://app.example/api", "https://other.example/toolbox", false},
      {"https://app.example/api", "not a url", false},
      {"::", "https://daytona.io/toolbox", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(dt::toolbox_allowed(c.api, c.toolbox), c.allowed) << c.api << " " << c.toolbox;

  const dt::SandboxRef sb{.id = "s", .toolbox = "https://h/toolbox/s"};
  // Leading slashes of the path are dropped, so exactly one slash joins it to the toolbox address.
  EXPECT_EQ(dt::Client::toolbox_url(sb, "///files/x"), dt::Client::toolbox_url(sb, "files/x"));
  EXPECT_EQ(dt::Client::toolbox_url(sb, "files/x"), "https://h/toolbox/s/files/x");
}

// Each test gets its own service, folder and client, so request logs and planted sandboxes start
// empty; the certificates are shared by the whole suite.
class DaytonaClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = new tarn_test::TempDir("tarn-dt-certs");
    ASSERT_TRUE(tarn_test::make_loopback_certs(certs_->path()));
    // The CA has to be trusted before a client makes its first HTTPS call, or the loopback
    // certificate would be refused.
    tarn_engine::http::trust_test_ca((certs_->path() / "ca.pem").string());
  }
  void SetUp() override {
    service_ = std::make_unique<tarn_test::DaytonaService>(certs_->path(), tmp_.path());
    // The extra slashes are deliberate: base() must later equal the service's address without
    // them.
    auto c = dt::Client::create(io_.get_executor(), service_->url() + "//", tarn_test::DaytonaService::KEY);
    ASSERT_TRUE(c) << c.error();
    client_.emplace(std::move(*c));
  }
  template <class T>
  T run(boost::asio::awaitable<T> aw) {
    // An io_context that has run out of work stays stopped, and running it again would return at
    // once. The restart lets one test make several calls in a row.
    io_.restart();
    return tarn_test::run_async(io_, std::move(aw));
  }
  // A started sandbox and its toolbox, without ensure.
  dt::SandboxRef planted() {
    // With "-" in place of a name the service picks the id and returns it. Skipping ensure keeps
    // the listing and network calls out of the request log; root is the bare home here, without
    // the workspace folder.
    const std::string id = service_->command("plant - started");
    return {.id = id, .toolbox = service_->url() + "/toolbox/" + id, .root = service_->command("home " + id)};
  }
  // Runs ensure, expecting it to fail, and checks the code and retry class that all its failures
  // share. An unexpected success returns "ensured" and the id, so the caller's comparison fails
  // with readable text. ASSERT macros cannot be used in a function that returns a value.
  std::string ensure_error(const std::string& project = "ws-1") {
    auto got = run(client_->ensure(project, false));
    if (got) return "ensured " + got->id;
    EXPECT_EQ(got.error().code, ErrorCode::SandboxUnavailable);
    EXPECT_EQ(got.error().retry_class, RetryClass::USER_ACTION);
    return got.error().message;
  }
  std::vector<std::string> methods_and_paths() const {
    std::vector<std::string> out;
    for (const auto& r : service_->requests())
      out.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
    return out;
  }

  static inline tarn_test::TempDir* certs_ = nullptr;
  // Declared before the client, which runs on its executor: members are destroyed in reverse
  // order, so the client goes first. The temporary folder likewise outlives the service that was
  // given it.
  boost::asio::io_context io_;
  tarn_test::TempDir tmp_{"tarn-dt-client"};
  std::unique_ptr<tarn_test::DaytonaService> service_;
  std::optional<dt::Client> client_;
};

TEST_F(DaytonaClient, FailureDetailsAndThinAnswers) {
  EXPECT_EQ(client_->base(), service_->url());
  const auto sb = planted();
  // Plants an answer for matching paths: part of the path, the status, then the body. A bare
  // "fail" clears it. From a JSON body only the message is quoted, and a 403 adds the hint about
  // the key.
  service_->command(R"(fail process/execute 403 {"message": "key revoked", "code": 3})");
  auto denied = run(client_->exec(sb, "true", 5));
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error(), "Daytona: running a command: HTTP 403 (check the Daytona API key): key revoked");
  service_->command("fail");
  const std::string long_text(1000, 'z');
  service_->command("fail files/download 500 " + long_text);
  auto broken = run(client_->download(sb, "/tmp/x"));
  ASSERT_FALSE(broken);
  // A body that is not JSON is quoted as it stands, cut to 300 characters: 1000 z's become 300. A
  // 500 gets no key hint.
  EXPECT_EQ(broken.error(), "Daytona: downloading files: HTTP 500: " + std::string(300, 'z'));
  service_->command("fail");
  // An empty 200 is null; an answer without exitCode is -1 with empty output,
  // and so is an exit code past 64 bits.
  service_->command("fail /sandbox/none 200");
  auto empty = run(client_->call({.url = service_->url() + "/sandbox/none"}, "reading"));
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->is_null());
  service_->command(R"(fail process/execute 200 {"result": 5})");
  auto thin = run(client_->exec(sb, "true", 5));
  ASSERT_TRUE(thin) << thin.error();
  EXPECT_EQ(thin->exit_code, -1);
  EXPECT_EQ(thin->output, "");
  service_->command("fail");
  // The number is 2 to the power 70. Only the exit code is lost; the output beside it is still
  // read.
  service_->command(R"(fail process/execute 200 {"exitCode": 1180591620717411303424, "result": "x"})");
  auto huge = run(client_->exec(sb, "true", 5));
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->exit_code, -1);
  EXPECT_EQ(huge->output, "x");
  service_->command("fail");
  service_->command("fail process/execute 200 {not json");
  auto unreadable = run(client_->exec(sb, "true", 5));
  ASSERT_FALSE(unreadable);
  // Only the beginning is compared, because the rest is the JSON parser's own wording.
  EXPECT_TRUE(unreadable.error().starts_with("Daytona: running a command: unreadable answer ("))
      << unreadable.error();
  service_->command("fail");
  // Past the reader's depth limit an answer is unreadable too.
  service_->command("fail process/execute 200 " + std::string(200, '[') + std::string(200, ']'));
  // The 200 brackets are balanced, so this is valid JSON and nesting alone makes it unreadable.
  auto deep = run(client_->exec(sb, "true", 5));
  ASSERT_FALSE(deep);
  EXPECT_TRUE(deep.error().starts_with("Daytona: running a command: unreadable answer (recursion limit"))
      << deep.error();
  service_->command("fail");
  // A large answer is read whole (and parsed off the engine thread); past the
  // JSON limit the step fails with its label.
  auto large = run(client_->exec(sb, "head -c 1000000 /dev/zero | tr '\\0' a", 30));
  ASSERT_TRUE(large) << large.error();
  EXPECT_EQ(large->output, std::string(1'000'000, 'a'));
  // 9,000,000 bytes exceed the limit of 8,388,608, while the 1,000,000 above fit. The tr turns
  // each NUL into an a, so the JSON needs no escapes.
  auto over = run(client_->exec(sb, "head -c 9000000 /dev/zero | tr '\\0' a", 30));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "Daytona: running a command: the answer is larger than 8 MiB");
  // A wrong key: the hint, and the service's message.
  auto other = dt::Client::create(io_.get_executor(), service_->url(), "wrong");
  // A client can be created with a wrong key; the refusal shows only on its first request.
  auto refused = run(other->exec(sb, "true", 5));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "Daytona: running a command: HTTP 401 (check the Daytona API key): Invalid credentials");
}

TEST_F(DaytonaClient, ExecFilesAndSessions) {
  const auto sb = planted();
  auto ran = run(client_->exec(sb, "printf 'out'; echo err >&2; exit 3", 7));
  ASSERT_TRUE(ran) << ran.error();
  // A non-zero exit is a result, not an error, and stderr is part of the output.
  EXPECT_EQ(ran->exit_code, 3);
  EXPECT_EQ(ran->output, "outerr\n");
  auto exec_req = service_->requests("/toolbox/" + sb.id + "/process/execute");
  ASSERT_EQ(exec_req.size(), 1u);
  EXPECT_EQ(exec_req[0]["body"], (json{{"command", "printf 'out'; echo err >&2; exit 3"}, {"timeout", 7}}));
  EXPECT_EQ(exec_req[0]["headers"]["authorization"], std::string("Bearer ") + tarn_test::DaytonaService::KEY);
  EXPECT_EQ(exec_req[0]["headers"]["x-daytona-source"], "corvane");

  // Every byte value, CR LF and a boundary-like line survive the multipart body.
  std::string bytes;
  // The counter is an int because an unsigned char could never reach 256. The NUL at the start
  // also shows that the length does not come from a terminator.
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  bytes += "\r\n--tarn-b1--\r\n";
  ASSERT_TRUE(run(client_->upload(sb, "/tmp/a b.bin", bytes)));
  auto back = run(client_->download(sb, "/tmp/a b.bin"));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->bytes(), bytes);
  auto up = service_->requests("/toolbox/" + sb.id + "/files/upload-v2");
  ASSERT_EQ(up.size(), 1u);
  // The target path travels in the query, encoded by the same rules as other values.
  EXPECT_EQ(up[0]["query"], "path=%2Ftmp%2Fa+b.bin");
  EXPECT_TRUE(
      up[0]["headers"]["content-type"].get<std::string>().starts_with("multipart/form-data; boundary=tarn-"));

  // The session name and the returned command id together address the command in the later calls.
  auto cmd = run(client_->start(sb, "tarn-op1", "echo session; exit 4"));
  ASSERT_TRUE(cmd) << cmd.error();
  auto started = service_->requests("/toolbox/" + sb.id + "/process/session/tarn-op1/exec");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["body"],
            (json{{"command", "echo session; exit 4"}, {"runAsync", true}, {"suppressInputEcho", true}}));
  // Not finished: no exit code, whatever else the answer says.
  for (const char* exit_code : {"null", "2.5", "1180591620717411303424", "\"4\""}) {
    // The service puts this text into its answer as raw JSON. Even "4" in quotes is refused,
    // though 4 is the code the command really exits with.
    service_->command(std::string("exit_code ") + exit_code);
    EXPECT_EQ(run(client_->exit_code(sb, "tarn-op1", *cmd)).value(), std::nullopt) << exit_code;
  }
  service_->command("exit_code");
  // The command was started with runAsync, so it has to end before its real exit code can be
  // expected.
  service_->command("join");
  EXPECT_EQ(run(client_->exit_code(sb, "tarn-op1", *cmd)).value(), 4);
  EXPECT_EQ(run(client_->logs(sb, "tarn-op1", *cmd)).value().output, "session\n");
  // Logs may come as plain text or wrapped in JSON; both must give the same output.
  service_->command("mode logs_json");
  EXPECT_EQ(run(client_->logs(sb, "tarn-op1", *cmd)).value().output, "session\n");
  service_->command("mode normal");
  run(client_->stop(sb, "tarn-op1"));
  EXPECT_EQ(service_->requests("/toolbox/" + sb.id + "/process/session/tarn-op1").back()["method"], "DELETE");
  // A command id that is no string.
  service_->command(R"(fail /exec 200 {"cmdId": 5})");
  auto none = run(client_->start(sb, "tarn-op2", "true"));
  ASSERT_FALSE(none);
  // The number 5 is not converted to a string; without a usable id the command could not be
  // followed.
  EXPECT_EQ(none.error(), "Daytona: starting the command: no command id");
}

TEST_F(DaytonaClient, EnsureCreatesWhenNothingUsableIsListed) {
  for (const char* state : {"error", "destroyed", "destroying", "build_failed"})
    service_->command(std::string("plant old-") + state + " " + state + R"( {"project": "ws-1"})");
  service_->command(R"(plant other started {"project": "ws-2"})");
  auto got = run(client_->ensure("ws-1", true));
  ASSERT_TRUE(got) << got.error().message;
  // Five sandboxes were planted, so the created one is the sixth. Neither the four in unusable
  // states nor the one of ws-2 was taken.
  EXPECT_EQ(got->id, "sb-6");
  EXPECT_EQ(got->toolbox, service_->url() + "/toolbox/sb-6");
  EXPECT_EQ(got->root, service_->command("home sb-6") + "/workspace");
  // The order matters: the network is set before any command runs in the sandbox. No state is read
  // after the POST, since the new sandbox is already started.
  EXPECT_EQ(methods_and_paths(),
            (std::vector<std::string>{"GET /sandbox", "POST /sandbox", "POST /sandbox/sb-6/network-settings",
                                      "POST /toolbox/sb-6/process/execute"}));
  const auto reqs = service_->requests();
  EXPECT_EQ(reqs[0]["query"], "labels=%7B%22tarn-project%22%3A%22ws-1%22%7D");
  EXPECT_EQ(reqs[1]["body"], (json{{"labels", {{"tarn-project", "ws-1"}}},
                                   {"public", false},
                                   {"autoStopInterval", 15},
                                   {"autoArchiveInterval", 10080}}));
  // The flag passed to ensure allows the network, so it is sent inverted: true becomes
  // networkBlockAll false.
  EXPECT_EQ(reqs[2]["body"], (json{{"networkBlockAll", false}}));
  // $HOME is expanded inside the sandbox, and pwd reports the absolute path that becomes root. The
  // && chain prints no path if an earlier step fails.
  EXPECT_EQ(reqs[3]["body"]["command"], R"(mkdir -p "$HOME/workspace" && cd "$HOME/workspace" && pwd)");
  EXPECT_EQ(reqs[3]["body"]["timeout"], 30);
}

TEST_F(DaytonaClient, EnsureStartsAStoppedSandboxOnceAndWaits) {
  // Its toolbox address with two trailing slashes.
  service_->command(R"(plant box stopped {"project": "ws-1", "toolboxProxyUrl": ")" + service_->url() +
                    R"(/toolbox//"})");
  // Two reads are needed before the box counts as started, hence two GETs below but a single start
  // request.
  service_->command("reads 2");
  auto got = run(client_->ensure("ws-1", false));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->toolbox, service_->url() + "/toolbox/box");
  EXPECT_EQ(methods_and_paths(),
            (std::vector<std::string>{"GET /sandbox", "POST /sandbox/box/start", "GET /sandbox/box",
                                      "GET /sandbox/box", "POST /sandbox/box/network-settings",
                                      "POST /toolbox/box/process/execute"}));
  EXPECT_EQ(service_->requests("/sandbox/box/network-settings")[0]["body"],
            (json{{"networkBlockAll", true}}));
}

TEST_F(DaytonaClient, EnsureFailures) {
  // A listed record without an id.
  service_->command(R"(fail /sandbox 200 [{"state": "started"}])");
  // The record without an id is passed over and ensure goes on to create. That POST goes to the
  // same path and gets the same planted answer, so the error names creating, not listing.
  EXPECT_EQ(ensure_error(), "Daytona: creating a sandbox: no id in the answer");
  service_->command("fail");
  // Failing to build, without a reason.
  service_->command("create_state build_failed");
  EXPECT_EQ(ensure_error("ws-a"), "Daytona: the sandbox failed to start: unknown reason");
  // A state that never ends, and one missing: the (shortened) wait runs out.
  service_->command("create_state pending_build");
  // Stays in force for the rest of this test; the sandboxes planted as started later do not need
  // the wait. The "3 minutes" in the message is fixed text and does not follow this value.
  client_->set_start_wait(std::chrono::milliseconds(1));
  EXPECT_EQ(ensure_error("ws-b"), "Daytona: the sandbox did not start in 3 minutes: pending_build");
  service_->command(R"(plant stateless started {"project": "ws-c", "state": null})");
  // The null overrides the planted state, and a missing state is shown as a question mark.
  EXPECT_EQ(ensure_error("ws-c"), "Daytona: the sandbox did not start in 3 minutes: ?");
  // A toolbox that is not the API's origin nor the service's.
  service_->command(
      R"(plant far started {"project": "ws-d", "toolboxProxyUrl": "https://elsewhere.example/tb/"})");
  EXPECT_EQ(ensure_error("ws-d"),
            "Daytona: the sandbox's toolbox address is not a Daytona host: https://elsewhere.example/tb");
  EXPECT_TRUE(service_->requests("/toolbox/far/process/execute").empty());
  // The project folder: CRLF kept out of the path; a non-zero exit or no path fails.
  service_->command(R"(plant crlf started {"project": "ws-e"})");
  service_->command(R"(fail process/execute 200 {"exitCode": 0, "result": "motd\n/home/u/workspace\r\n"})");
  auto crlf = run(client_->ensure("ws-e", false));
  ASSERT_TRUE(crlf) << crlf.error().message;
  // The path is the last line of the output, without its line ending, so a login banner such as
  // "motd" before it does no harm.
  EXPECT_EQ(crlf->root, "/home/u/workspace");
  service_->command("fail");
  service_->command(R"(fail process/execute 200 {"exitCode": 1, "result": "/home/u/workspace"})");
  // The exit code decides first: a good path in the output does not save the step, and the output
  // becomes the detail of the error.
  EXPECT_EQ(ensure_error("ws-e"), "Daytona: preparing the project folder: /home/u/workspace");
  service_->command("fail");
  service_->command(R"(fail process/execute 200 {"exitCode": 0, "result": ""})");
  // Exit 0 with nothing printed still fails, and the detail after the colon is empty.
  EXPECT_EQ(ensure_error("ws-e"), "Daytona: preparing the project folder: ");
  service_->command("fail");
  service_->command("fail network-settings 500 down");
  // The network step comes before the project folder, so its failure is the one reported, with the
  // plain body as detail.
  EXPECT_EQ(ensure_error("ws-e"), "Daytona: setting the network: HTTP 500: down");
}

}  // namespace
}  // namespace daytona_client_test
