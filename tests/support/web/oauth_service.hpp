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

  // The browser: opens an authorization URL here (whatever host it names,
  // trusting the CA `ca`) and follows its redirect to the loopback listener;
  // the page shown there.
  std::string browse(const std::string& url, const std::filesystem::path& ca) const {
    const std::string redirect = shell_output("curl -s --cacert " + ca.string() +
                                              " --connect-to ::127.0.0.1:" + std::to_string(port()) +
                                              " -o /dev/null -w '%{redirect_url}' '" + url + "'");
    EXPECT_TRUE(redirect.starts_with("http://127.0.0.1:")) << redirect;
    return shell_output("curl -s '" + redirect + "'");
  }
};

}  // namespace tarn_test
