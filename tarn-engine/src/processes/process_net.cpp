/*
 * Maps a network plan to its class, where a full plan wins over the network flag.
 */
#include "tarn-engine/src/processes/process_net.hpp"

#include "tarn-engine/src/permissions/command_net.hpp"

namespace tarn_engine::processes {

NetClass class_of(const permissions::NetPlan& plan) {
  if (plan.full) return NetClass::full;
  return plan.network ? NetClass::egress : NetClass::none;
}

}  // namespace tarn_engine::processes
