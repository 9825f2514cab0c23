// GitHub's hosts as the engine reaches them over HTTP. They are constants; a
// test aims them at loopback servers in its own process.
#pragma once
#include <string>

namespace tarn_engine::github {

struct Hosts {
  // Scheme and authority, no path.
  std::string avatars = "https://avatars.githubusercontent.com";
  std::string web = "https://github.com";
};

const Hosts& hosts();
// Test hook: replaces the hosts for the rest of the process.
void aim_hosts(Hosts hosts);

}  // namespace tarn_engine::github
