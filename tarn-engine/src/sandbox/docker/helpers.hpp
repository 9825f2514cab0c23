// Helper containers in flight: those that fill, update or capture a workspace
// for this process and are not yet removed, by the name their "tarn.helper"
// label carries, so that a clean-up spares them. The list belongs to the
// process rather than to one daemon connection: a helper made before a
// reconnect is still in use.
#pragma once
#include <string>
#include <string_view>

namespace tarn_engine::sandbox::docker {

inline constexpr std::string_view HELPER_LABEL = "tarn.helper";

// Lists `name` for its lifetime: from before the helper is made until after
// it is removed.
class HelperInFlight {
 public:
  explicit HelperInFlight(std::string name);
  ~HelperInFlight();
  HelperInFlight(const HelperInFlight&) = delete;
  HelperInFlight& operator=(const HelperInFlight&) = delete;

 private:
  std::string name_;
};

bool helper_in_flight(std::string_view name);

}  // namespace tarn_engine::sandbox::docker
