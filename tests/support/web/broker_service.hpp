// The fake connector broker (tests/support/web/broker_service.py) as a child
// process: its REST API under "/api/v3.1" on a loopback HTTPS port, its
// request log and its knobs on standard input (documented in the script).
#pragma once
#include <filesystem>
#include <string>

#include "tests/support/web/cloud_service.hpp"

namespace tarn_test {

class BrokerService : public WebScript {
 public:
  static constexpr const char* KEY = "cmp-test-key";

  // Certificates from make_loopback_certs in `certs`; the log in `dir`.
  BrokerService(const std::filesystem::path& certs, const std::filesystem::path& dir)
      : WebScript("broker_service.py",
                  {(certs / "leaf.pem").string(), (certs / "leaf.key").string(),
                   (dir / "broker.log").string(), KEY},
                  dir / "broker.log") {}

  // The base URL the engine's broker setting takes.
  std::string base() const { return url() + "/api/v3.1"; }
};

}  // namespace tarn_test
