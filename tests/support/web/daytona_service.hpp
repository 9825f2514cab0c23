// The fake Daytona service (tests/support/web/daytona_service.py) as a child
// process: REST API and sandbox toolbox on one loopback HTTPS port, commands
// really run by `sh` in a home folder per sandbox under `dir`.
#pragma once
#include <filesystem>
#include <string>

#include "tests/support/web/cloud_service.hpp"

namespace tarn_test {

class DaytonaService : public WebScript {
 public:
  static constexpr const char* KEY = "dt-test-key";

  // Certificates from make_loopback_certs in `certs`; the log and the homes in `dir`.
  DaytonaService(const std::filesystem::path& certs, const std::filesystem::path& dir)
      : WebScript("daytona_service.py",
                  {(certs / "leaf.pem").string(), (certs / "leaf.key").string(),
                   (dir / "daytona.log").string(), make_homes(dir), KEY},
                  dir / "daytona.log") {}

 private:
  static std::string make_homes(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir / "sandboxes");
    return (dir / "sandboxes").string();
  }
};

}  // namespace tarn_test
