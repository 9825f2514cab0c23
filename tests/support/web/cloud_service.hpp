// The fake Corvane Cloud (tests/support/web/cloud_service.py) as a child
// process: a loopback HTTPS sign-in service and gateway with a certificate
// from a CA the test makes, its request log, and its commands on standard
// input, each answered by one line.
#pragma once
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/build_paths.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/web/log_server.hpp"

namespace tarn_test {

// A CA and a leaf for 127.0.0.1 (and `names`, which a test profile routes
// to loopback) in `dir`: ca.pem, leaf.pem, leaf.key.
inline bool make_loopback_certs(const std::filesystem::path& dir,
                                const std::vector<std::string>& names = {}) {
  std::string san = "IP:127.0.0.1,DNS:localhost";
  for (const auto& n : names) san += ",DNS:" + n;
  const std::string made = shell_output(
      "cd " + dir.string() +
      " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out "
      "ca.pem"
      " -days 2 -subj /CN=TarnCloudTestCA 2>/dev/null"
      " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout leaf.key -out leaf.csr"
      " -subj /CN=127.0.0.1 2>/dev/null"
      " && printf 'subjectAltName=" +
      san +
      "\\n' > ext"
      " && openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out leaf.pem -days 2"
      " -extfile ext 2>/dev/null && echo made");
  return made.find("made") != std::string::npos;
}

// A web script of tests/support/web as a child process: its port on the first
// line, then one answer line per command on its standard input; its request
// log, one JSON object a line.
class WebScript {
 public:
  WebScript(const std::string& script, std::vector<std::string> args, std::filesystem::path log)
      : log_(std::move(log)) {
    int in = -1, out = -1;
    pid_ = spawn_web_script(script, std::move(args), in, out);
    in_ = ::fdopen(in, "w");
    out_ = ::fdopen(out, "r");
    const std::string port = line();
    if (!port.empty()) port_ = std::stoi(port);
  }
  WebScript(const WebScript&) = delete;
  WebScript& operator=(const WebScript&) = delete;
  ~WebScript() {
    std::fclose(in_);
    std::fclose(out_);
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  int port() const { return port_; }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }

  // One command; its one-line answer.
  std::string command(const std::string& text) {
    std::fputs((text + "\n").c_str(), in_);
    std::fflush(in_);
    return line();
  }

  // The requests so far, one object each, optionally only those to `path`.
  std::vector<nlohmann::json> requests(const std::string& path = "") const {
    std::vector<nlohmann::json> out;
    std::ifstream f(log_);
    for (std::string l; std::getline(f, l);) {
      auto j = nlohmann::json::parse(l);
      if (path.empty() || j["path"] == path) out.push_back(std::move(j));
    }
    return out;
  }

 private:
  std::string line() {
    char buf[65536] = {0};
    if (std::fgets(buf, sizeof buf, out_) == nullptr) return "";
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }

  std::filesystem::path log_;
  pid_t pid_ = 0;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
  int port_ = 0;
};

class CloudService : public WebScript {
 public:
  static constexpr const char* ANON_KEY = "anon-test-key";

  // Certificates from make_loopback_certs in `certs`; the log in `dir`.
  CloudService(const std::filesystem::path& certs, const std::filesystem::path& dir)
      : WebScript("cloud_service.py",
                  {(certs / "leaf.pem").string(), (certs / "leaf.key").string(), (dir / "cloud.log").string(),
                   ANON_KEY},
                  dir / "cloud.log") {}

  // The environment that points a core at this service.
  std::vector<std::pair<std::string, std::string>> env() const {
    return {
        {"TARN_SUPABASE_URL", url()}, {"TARN_CLOUD_GATEWAY", url()}, {"TARN_SUPABASE_ANON_KEY", ANON_KEY}};
  }
};

}  // namespace tarn_test
