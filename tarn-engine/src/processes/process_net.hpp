// The network class of a command's plan: a command or process joins its
// task's process network only when the classes are the same, so that joining
// never gives it more, or less, network than its own plan.
#pragma once

namespace tarn_engine::permissions {
struct NetPlan;
}

namespace tarn_engine::processes {

enum class NetClass { none, egress, full };

NetClass class_of(const permissions::NetPlan& plan);

}  // namespace tarn_engine::processes
