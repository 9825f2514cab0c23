// The fake authorization server and protected MCP endpoint
// (tests/support/web/oauth_service.py) as a child process, on loopback HTTPS
// with a certificate from a CA the test makes.
#pragma once
#include <filesystem>
#include <string>

#include "tests/support/web/cloud_service.hpp"

namespace tarn_test {

class OAuthService : public WebScript {
 public:
  // Certificates from make_loopback_certs in `certs`; the log in `dir`.
  OAuthService(const std::filesystem::path& certs, const std::filesystem::path& dir)
      : WebScript(
            "oauth_service.py",
            {(certs / "leaf.pem").string(), (certs / "leaf.key").string(), (dir / "oauth.log").string()},
            dir / "oauth.log") {}

  // "set NAME JSON".
  void set(const std::string& knob, const std::string& json) { command("set " + knob + " " + json); }
  int grants() { return std::stoi(command("grants")); }
};

}  // namespace tarn_test
