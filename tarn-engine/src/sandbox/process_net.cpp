/*
 * Reduces a policy to its network class by the variant alternative it holds; read_only plays no
 * part.
 */
#include "tarn-engine/src/sandbox/process_net.hpp"

#include <variant>

namespace tarn_engine::processes {

NetClass class_of(const sandbox::Policy& policy) {
  if (std::holds_alternative<sandbox::FullNetwork>(policy.network)) return NetClass::full;
  // What is neither full nor egress falls to none, a default-built Policy included.
  return std::holds_alternative<sandbox::EgressNetwork>(policy.network) ? NetClass::egress : NetClass::none;
}

}  // namespace tarn_engine::processes
