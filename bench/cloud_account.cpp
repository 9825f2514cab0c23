// The cloud account through the real tarn-core over pipes, against the tests'
// loopback HTTPS fake of the sign-in service, beside a real sign-in client
// (@supabase/auth-js under Node) on the same service:
// - a usable token ("cloud.runtime_session": the stored session read, its
//   expiry checked, no request) beside auth-js getSession;
// - "cloud.status" (session, display profile, cached provider list) beside
//   auth-js refreshSession (one round trip to the service);
// - a due token (renewed at the service, the new session stored) beside
//   auth-js refreshSession.
//   build/bin/bench_cloud_account [rounds]   (default 200)
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/build_paths.hpp"
#include "tests/support/frame_client.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/web/cloud_service.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
using namespace std::chrono_literals;

double median_ms(std::vector<double> xs) {
  std::sort(xs.begin(), xs.end());
  return xs[xs.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  tarn_test::TempDir tmp("tarn-bench-cloud");
  if (!tarn_test::make_loopback_certs(tmp.path())) {
    fmt::print(stderr, "cannot make certificates\n");
    return 1;
  }
  tarn_test::CloudService service(tmp.path(), tmp.path());
  auto env = service.env();
  env.emplace_back("TARN_CLOUD_RUNTIME", "1");
  tarn_test::FrameClient core(tarn_test::core_binary(),
                              {.args = {"--data-dir", (tmp / "data").string(), "--scripted-provider",
                                        "http://127.0.0.1:9", "--smoke-web-ca", (tmp / "ca.pem").string()},
                               .env = env,
                               .unset_env = {}});
  core.handshake();
  int n = 0;
  auto call = [&](std::string_view method, json body) {
    json r = core.call("r" + std::to_string(++n), method, std::move(body), 30s);
    if (r["ok"] != true) {
      fmt::print(stderr, "{}: {}\n", method, r.dump());
      std::exit(1);
    }
  };
  json issued = json::parse(service.command("session person@example.com 3600"));
  call("credentials.set", {{"provider_id", "tarn-cloud"},
                           {"secret", json{{"access_token", issued["access_token"]},
                                           {"refresh_token", issued["refresh_token"]},
                                           {"expires_at", issued["expires_at"]}}
                                          .dump()}});
  call("cloud.status", nullptr);  // fills the provider cache
  std::vector<double> tokens, statuses;
  for (int i = 0; i < rounds; ++i) {
    auto t = Clock::now();
    call("cloud.runtime_session", nullptr);
    tokens.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    t = Clock::now();
    call("cloud.status", nullptr);
    statuses.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
  }
  // Each round stores a due session first (untimed), then renews it.
  std::vector<double> renewals;
  for (int i = 0; i < rounds; ++i) {
    json fresh = json::parse(service.command("session person@example.com 3600"));
    call("credentials.set", {{"provider_id", "tarn-cloud"},
                             {"secret", json{{"access_token", fresh["access_token"]},
                                             {"refresh_token", fresh["refresh_token"]},
                                             {"expires_at", 1}}
                                            .dump()}});
    auto t = Clock::now();
    call("cloud.runtime_session", nullptr);
    renewals.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
  }
  core.close_stdin();
  core.wait_exit();

  const std::string out = tarn_test::shell_output(
      "NODE_EXTRA_CA_CERTS=" + (tmp / "ca.pem").string() + " node " +
      (tarn_test::source_dir() / "tests/support/web/authjs_check.js").string() + " " + service.url() + " " +
      tarn_test::CloudService::ANON_KEY + " " + (tmp / "cloud.log").string() + " person@example.com " +
      std::to_string(rounds) + " 2>&1");
  json peer = json::parse(out, nullptr, false);
  if (!peer.is_object() || !peer.contains("get_ms")) {
    fmt::print(stderr, "auth-js: {}\n", out);
    return 1;
  }
  const double token = median_ms(tokens), status = median_ms(statuses);
  const double get = peer["get_ms"], refresh = peer["refresh_ms"];
  fmt::print("rounds {}\n", rounds);
  fmt::print(
      "usable token (cloud.runtime_session)  {:8.3f} ms   auth-js getSession     {:8.3f} ms   ratio {:.1f}\n",
      token, get, token / get);
  fmt::print(
      "cloud.status                           {:8.3f} ms   auth-js refreshSession {:8.3f} ms   ratio "
      "{:.2f}\n",
      status, refresh, status / refresh);
  fmt::print(
      "due token, renewed and stored          {:8.3f} ms   auth-js refreshSession {:8.3f} ms   ratio "
      "{:.2f}\n",
      median_ms(renewals), refresh, median_ms(renewals) / refresh);
  return 0;
}
