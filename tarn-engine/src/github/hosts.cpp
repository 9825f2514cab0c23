/*
 * Keeps one process-wide Hosts value, which hosts() returns by reference and aim_hosts()
 * overwrites in place.
 */
#include "tarn-engine/src/github/hosts.hpp"

namespace tarn_engine::github {

namespace {

Hosts& current() {
  static Hosts hosts;
  return hosts;
}

}  // namespace

const Hosts& hosts() { return current(); }
void aim_hosts(Hosts hosts) { current() = std::move(hosts); }

}  // namespace tarn_engine::github
