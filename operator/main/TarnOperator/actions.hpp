// One guarded action in the observed window. Every action but observe acts on
// the user's real desktop, so the guards first prove the window and the aimed
// control are still the observed ones, that the user is not busy and that no
// password field has focus; no input is posted before they all pass.
#pragma once
#include <chrono>
#include <functional>
#include <optional>

#include "operator/main/TarnOperator/json.hpp"
#include "operator/main/TarnOperator/observation.hpp"

namespace tarn_operator {

using Sleep = std::function<void(std::chrono::milliseconds)>;

struct Found {
  ElementPtr element;
  Point centre;
};

std::optional<Found> find_control(const ElementPtr& window, const Json& expected, const Rect& rect);
// Waits until the window's text stops changing, at most 20 polls.
void settle(Element& window, const Sleep& sleep);

// The error answer or the observation after the action; nothing when the
// picture afterwards cannot be taken. The answer comes within a minute of
// `started`, the request's start, however slow the app.
std::optional<Json> perform_action(const Json& request, Resolved& resolved, Desktop& desktop,
                                   const Sleep& sleep, std::chrono::steady_clock::time_point started);

}  // namespace tarn_operator
