/*
 * Sends real curl commands through the egress proxy and checks that each reaches only what its
 * grant allows, then puts the proxy and its network into various states to see whether
 * ensure_egress reuses, replaces or refuses them. A request goes from a command container on an
 * internal network to the proxy, and from there over a second network to a small Python server
 * that answers under the tested host names. ensure_egress must succeed first, as it provides the
 * network, the proxy container and the key that grants depend on.
 */
#include <fmt/format.h>

#include <ctime>

#include "tarn-engine/src/sandbox/egress/grant.hpp"
#include "tests/unit/docker/docker_fixture.hpp"

namespace egress_test {
namespace {

using tarn_engine::sandbox::docker::OperationSpec;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Answers every request with its port and request line; on 80 and 443.
constexpr const char* UPSTREAM = R"(
import socket, threading
def handle(c, port):
    data = b''
    while b'\r\n\r\n' not in data:
        d = c.recv(65536)
        if not d: break
        data += d
    body = b'port %d ' % port + data.split(b'\r\n')[0] + b'\n'
    c.sendall(b'HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n' % len(body) + body)
    c.close()
def serve(port):
    s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(('0.0.0.0', port)); s.listen(16)
    while True:
        c, _ = s.accept()
        threading.Thread(target=handle, args=(c, port), daemon=True).start()
for p in (80, 443):
    threading.Thread(target=serve, args=(p,), daemon=True).start()
print('up', flush=True)
threading.Event().wait()
)";

// Adds a way to run one shell command behind the proxy and an expiry time for grants that must
// stay valid throughout a test.
class Egress : public tarn_test::DockerTest {
 protected:
  // Runs `command` in the curl image on the egress network; its output.
  std::string command_output(const std::string& op, const std::optional<std::string>& grant,
                             const std::string& network, const std::string& command) {
    // Callers pass the id they made the grant for, so the proxy's refusals can be looked up under
    // it afterwards.
    OperationSpec s;
    s.operation_id = op;
    s.task_id = "t";
    s.workspace = "tarn-ws-" + owner_;
    s.image = "tarn-test/curl";
    s.command = command;
    s.egress_network = network;
    s.egress_grant = grant;
    auto started = run(sandbox_->start_operation(s));
    EXPECT_TRUE(started.has_value()) << started.error();
    // Returns by hand because the ASSERT macros work only in functions returning void. Callers
    // then see empty output.
    if (!started) return {};
    (void)run(sandbox_->wait(started->id, 120s));
    // The output has to be read before the container is removed, since its log goes with it.
    auto out = run(sandbox_->read_output(started->id));
    (void)run(sandbox_->remove_container(started->id));
    return out ? out->bytes : std::string();
  }

  std::int64_t later() const { return std::time(nullptr) + 600; }
};

// Through the proxy for real: upstreams are aliased containers on a network
// of their own that the proxy joins; commands sit on the internal network.
TEST_F(Egress, CommandsReachOnlyWhatTheirGrantAllows) {
  auto network = run(sandbox_->ensure_egress());
  ASSERT_TRUE(network.has_value()) << network.error();
  EXPECT_EQ(*network, "tarn-egress-" + owner_);
  // An internal network has no route to the outside, so the proxy is the commands' only way out.
  EXPECT_EQ(raw("GET", "/networks/" + *network).second["Internal"], true);
  ASSERT_TRUE(sandbox_->egress_key().has_value());
  EXPECT_EQ(sandbox_->egress_key()->size(), 64u);

  const std::string up_net = "tarn-test-up-" + owner_;
  ASSERT_EQ(raw("POST", "/networks/create",
                json{{"Name", up_net}, {"Internal", true}, {"Labels", {{"tarn.owner", owner_}}}}.dump())
                .first,
            201);
  const std::string up = "tarn-test-upstream-" + owner_;
  // The aliases resolve only for containers on this network, which the proxy joins below. The
  // registry's name therefore leads to the local server and the test never contacts the real
  // registry.
  const json upstream = {
      {"Image", "python:3.13-alpine"},
      {"Cmd", {"python", "-u", "-c", UPSTREAM}},
      {"Labels", {{"tarn.owner", owner_}}},
      {"HostConfig", {{"NetworkMode", up_net}}},
      {"NetworkingConfig",
       {{"EndpointsConfig",
         {{up_net, {{"Aliases", {"granted.test", "other.test", "registry.npmjs.org"}}}}}}}}};
  ASSERT_EQ(raw("POST", "/containers/create?name=" + up, upstream.dump()).first, 201);
  ASSERT_EQ(raw("POST", "/containers/" + up + "/start").first, 204);
  ASSERT_EQ(raw("POST", "/networks/" + up_net + "/connect",
                json{{"Container", sandbox_->egress_container()}}.dump())
                .first,
            200);
  // Waits up to about five seconds for the server to print "up". If it never does, the loop simply
  // ends and the probes below fail.
  for (int i = 0; i < 100; ++i) {
    auto out = run(sandbox_->read_output(up));
    if (out && out->bytes.find("up") != std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }

  // Unquoted $u splits into the URL and an optional -p, which makes curl open a CONNECT tunnel
  // even for http. The two codes are the final answer and the proxy's answer to CONNECT: 200/200
  // is a working tunnel, 200/000 a plain request, 000/403 a refused tunnel and 403/000 a refused
  // plain request. The last curl bypasses the proxy and must fail.
  const std::string probes =
      "for u in http://granted.test/plain 'http://granted.test:443/t -p' 'http://other.test:443/ -p' "
      "http://other.test/ 'http://registry.npmjs.org:443/r -p' 'http://registry.npmjs.org/r'; do "
      "set -- $u; r=$(curl -s -m 10 -w ' %{http_code}/%{http_connect}' $2 $1); echo \"$1 => $r\"; done; "
      "curl -s -m 5 --noproxy '*' http://granted.test/ >/dev/null 2>&1 || echo direct unreachable";
  const std::string op = "op_e1" + owner_;
  const auto granted =
      command_output(op, sandbox_->egress_grant(op, false, {"granted.test"}, later()), *network, probes);
  // curl gives the proxy the full URL, but the server sees only the path, so the proxy rewrote the
  // request line. The break before the codes is the newline ending the server's body.
  EXPECT_NE(granted.find("http://granted.test/plain => port 80 GET /plain HTTP/1.1\n 200/000"),
            std::string::npos)
      << granted;
  EXPECT_NE(granted.find("http://granted.test:443/t => port 443 GET /t HTTP/1.1\n 200/200"),
            std::string::npos)
      << granted;
  EXPECT_NE(granted.find("http://other.test:443/ =>  000/403"), std::string::npos) << granted;
  EXPECT_NE(granted.find("http://other.test/ =>  403/000"), std::string::npos) << granted;
  EXPECT_NE(granted.find("http://registry.npmjs.org:443/r =>  000/403"), std::string::npos) << granted;
  EXPECT_NE(granted.find("direct unreachable"), std::string::npos) << granted;
  // Refusals are listed as host and port, with 80 filled in for plain URLs. The direct attempt is
  // missing because it never reached the proxy.
  EXPECT_EQ(run(sandbox_->egress_refusals(op, true)),
            (std::vector<std::string>{"other.test:443", "other.test:80", "registry.npmjs.org:443",
                                      "registry.npmjs.org:80"}));

  // Registries only: a registry-named host on 443, nothing else.
  const std::string reg_op = "op_e2" + owner_;
  const auto registries =
      command_output(reg_op, sandbox_->egress_grant(reg_op, true, {}, later()), *network, probes);
  EXPECT_NE(registries.find("http://registry.npmjs.org:443/r => port 443 GET /r HTTP/1.1\n 200/200"),
            std::string::npos)
      << registries;
  EXPECT_NE(registries.find("http://registry.npmjs.org/r =>  403/000"), std::string::npos) << registries;
  EXPECT_NE(registries.find("http://granted.test/plain =>  403/000"), std::string::npos) << registries;

  // Ungranted and expired: nothing at all.
  for (const auto& [name, grant] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"ungranted", std::nullopt},
           {"expired",
            sandbox_->egress_grant("op_e3" + owner_, true, {"granted.test"}, std::time(nullptr) - 5)}}) {
    // Both rounds use the same operation id, which works because command_output removes its
    // container before returning and so frees the name.
    const auto out = command_output("op_e3" + owner_, grant, *network, probes);
    EXPECT_EQ(out.find(" 200"), std::string::npos) << name << ": " << out;
    // Empty output would pass the check above, so an explicit refusal is required as well.
    EXPECT_NE(out.find("http://granted.test:443/t =>  000/403"), std::string::npos) << name << ": " << out;
  }
  // An operation without refusals gives an empty list, not an error.
  EXPECT_EQ(run(sandbox_->egress_refusals("op_none", false)), std::vector<std::string>{});
  (void)run(sandbox_->remove_container(up));
  (void)raw("DELETE", "/volumes/tarn-ws-" + owner_);
}

// The steps build on each other: each one starts from the proxy, network and key that the one
// before left behind.
TEST_F(Egress, EnsureEgressRepairsReusesAndRefuses) {
  // A non-internal network of the right name stops everything.
  ASSERT_EQ(raw("POST", "/networks/create",
                json{{"Name", sandbox_->egress_network()}, {"Labels", {{"tarn.owner", owner_}}}}.dump())
                .first,
            201);
  auto refused = run(sandbox_->ensure_egress());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "network " + sandbox_->egress_network() + " exists but is not internal; refusing to use it");
  // The wrong network must go first, or ensure_egress would keep refusing the name.
  ASSERT_EQ(raw("DELETE", "/networks/" + sandbox_->egress_network()).first, 204);

  ASSERT_TRUE(run(sandbox_->ensure_egress()).has_value());
  const auto first_key = *sandbox_->egress_key();
  const std::string first_id = inspect_json(sandbox_->egress_container())["Id"];

  // A later run on the same data directory reuses the running proxy and its key.
  auto again = connect(owner_);
  ASSERT_TRUE(run(again->ensure_egress()).has_value());
  // The new sandbox starts without a key of its own and must take it from the running proxy; a
  // fresh key would not match what that proxy checks.
  EXPECT_EQ(again->egress_key(), first_key);
  EXPECT_EQ(inspect_json(again->egress_container())["Id"], first_id);

  // Bad proxies are replaced with a new key.
  const auto bad_proxy = [&](const json& labels, bool attach, bool with_key) {
    // Puts a container that only sleeps under the proxy's name, with one thing wrong per call. A
    // failed ASSERT leaves just this lambda, so the remaining calls still run.
    ASSERT_TRUE(run(sandbox_->remove_container(sandbox_->egress_container())).has_value());
    json env = json::array();
    // A key of 64 times "f" is easy to recognise: if it turns up afterwards, the planted container
    // was adopted.
    if (with_key) env.push_back("TARN_KEY=" + std::string(64, 'f'));
    const json c = {{"Image", "alpine:3"}, {"Cmd", {"sleep", "300"}}, {"Env", env}, {"Labels", labels}};
    ASSERT_EQ(raw("POST", "/containers/create?name=" + sandbox_->egress_container(), c.dump()).first, 201);
    if (attach) {
      ASSERT_EQ(raw("POST", "/networks/" + sandbox_->egress_network() + "/connect",
                    json{{"Container", sandbox_->egress_container()}}.dump())
                    .first,
                200);
    }
    ASSERT_EQ(raw("POST", "/containers/" + sandbox_->egress_container() + "/start").first, 204);
    ASSERT_TRUE(run(sandbox_->ensure_egress()).has_value());
    EXPECT_NE(sandbox_->egress_key(), std::string(64, 'f'));
    EXPECT_EQ(inspect_json(sandbox_->egress_container())["Config"]["Labels"]["tarn.egress.version"], "2");
  };
  // One defect at a time: an older version label, then no connection to the egress network, then
  // no key in the environment.
  bad_proxy({{"tarn.owner", owner_}, {"tarn.egress.version", "1"}}, true, true);
  bad_proxy({{"tarn.owner", owner_}, {"tarn.egress.version", "2"}}, false, true);
  bad_proxy({{"tarn.owner", owner_}, {"tarn.egress.version", "2"}}, true, false);
  // The control case: the same container with everything in order is reused as it is.
  {
    ASSERT_TRUE(run(sandbox_->remove_container(sandbox_->egress_container())).has_value());
    const json c = {{"Image", "alpine:3"},
                    {"Cmd", {"sleep", "300"}},
                    {"Env", {"TARN_KEY=" + std::string(64, 'f')}},
                    {"Labels", {{"tarn.owner", owner_}, {"tarn.egress.version", "2"}}}};
    ASSERT_EQ(raw("POST", "/containers/create?name=" + sandbox_->egress_container(), c.dump()).first, 201);
    ASSERT_EQ(raw("POST", "/networks/" + sandbox_->egress_network() + "/connect",
                  json{{"Container", sandbox_->egress_container()}}.dump())
                  .first,
              200);
    ASSERT_EQ(raw("POST", "/containers/" + sandbox_->egress_container() + "/start").first, 204);
    ASSERT_TRUE(run(sandbox_->ensure_egress()).has_value());
    // The planted key is now the sandbox's own, which shows that it is read from the container's
    // TARN_KEY variable. The last check of this test relies on it.
    EXPECT_EQ(sandbox_->egress_key(), std::string(64, 'f'));
  }

  // A proxy that never says "ready" is removed after its 50 tries, and the key stays.
  auto mute = run(
      sandbox_->build_image("tarn-test/mute-" + owner_ + ":1",
                            "FROM alpine:3\nRUN mkdir -p /usr/local/bin && printf '#!/bin/sh\\nexec sleep "
                            "300\\n' > /usr/local/bin/python && chmod 755 /usr/local/bin/python\n"));
  ASSERT_TRUE(mute.has_value()) << mute.error();
  // With the current proxy still there it would be reused and the new image never tried.
  ASSERT_TRUE(run(sandbox_->remove_container(sandbox_->egress_container())).has_value());
  // In this image python is a script that only sleeps, so the container runs but prints nothing.
  sandbox_->use_proxy_image("tarn-test/mute-" + owner_ + ":1");
  const auto t0 = std::chrono::steady_clock::now();
  auto never = run(sandbox_->ensure_egress());
  ASSERT_FALSE(never.has_value());
  EXPECT_EQ(never.error(), "the registry proxy did not start");
  // 50 tries over at least 5 seconds means no less than 100 ms per try on average.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_FALSE(run(sandbox_->inspect(sandbox_->egress_container()))->exists);
  // Still the key adopted in the control case: a failed start must not replace it.
  EXPECT_EQ(sandbox_->egress_key(), std::string(64, 'f'));
  (void)raw("DELETE", "/images/tarn-test/mute-" + owner_ + ":1?force=1");
}

}  // namespace
}  // namespace egress_test
