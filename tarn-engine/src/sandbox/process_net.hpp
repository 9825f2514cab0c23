// The network class of a command's policy: a command or process joins its
// task's process network only when the classes are the same, so that joining
// never gives it more, or less, network than its own policy.
#pragma once
#include "tarn-engine/src/sandbox/policy.hpp"

namespace tarn_engine::processes {

enum class NetClass { none, egress, full };

NetClass class_of(const sandbox::Policy& policy);

}  // namespace tarn_engine::processes
