/*
 * Keeps one list of helper names for the process, guarded by a mutex; each HelperInFlight adds its
 * name when made and removes it when destroyed.
 */
#include "tarn-engine/src/sandbox/docker/helpers.hpp"

#include <mutex>
#include <set>

namespace tarn_engine::sandbox::docker {

namespace {

struct InFlight {
  std::mutex mu;
  // A multiset, so two holders of one name count separately.
  std::multiset<std::string, std::less<>> names;
};

InFlight& in_flight() {
  static InFlight list;
  return list;
}

}  // namespace

HelperInFlight::HelperInFlight(std::string name) : name_(std::move(name)) {
  auto& list = in_flight();
  std::lock_guard lock(list.mu);
  list.names.insert(name_);
}

HelperInFlight::~HelperInFlight() {
  auto& list = in_flight();
  std::lock_guard lock(list.mu);
  // Erases one entry through its iterator; erasing by value would unlist the other holders too.
  if (auto it = list.names.find(name_); it != list.names.end()) list.names.erase(it);
}

bool helper_in_flight(std::string_view name) {
  auto& list = in_flight();
  std::lock_guard lock(list.mu);
  return list.names.contains(name);
}

}  // namespace tarn_engine::sandbox::docker
