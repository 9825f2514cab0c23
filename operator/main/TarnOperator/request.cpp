#include "operator/main/TarnOperator/request.hpp"

namespace tarn_operator {

Json run(const Json& request, Accessibility& ax, Desktop& desktop, const Sleep& sleep) {
  auto started = std::chrono::steady_clock::now();
  if (!ax.trusted()) return error_answer(messages::accessibility);
  const std::string* bundle = request.string_at("app");
  if (!bundle) return error_answer(messages::not_running);
  auto pid = desktop.application_pid(*bundle);
  if (!pid) return error_answer(messages::not_running);
  auto resolved = resolve_window(ax, *pid, *bundle);
  if (auto* message = std::get_if<std::string>(&resolved)) return error_answer(*message);
  Resolved& r = std::get<Resolved>(resolved);
  if (!desktop.screen_granted()) return error_answer(messages::screen);
  auto windows = desktop.shareable_windows();
  if (!windows) return error_answer(messages::native_failed);
  if (!match_shareable(r, *windows)) return error_answer(messages::no_match);
  const std::string* action = request.string_at("action");
  std::optional<Json> answer = action && *action == "observe"
                                   ? observe_after(r, desktop)
                                   : perform_action(request, r, desktop, sleep, started);
  return answer ? std::move(*answer) : error_answer(messages::native_failed);
}

Json self_test_answer() {
  return Json::object({
      {"ok", Json(true)},
      {"actions", Json::array({Json("observe"), Json("click"), Json("type"), Json("key"), Json("scroll")})},
      {"controls", Json(true)},
      {"permissions_requested", Json(false)},
  });
}

Json answer_arguments(const std::vector<std::string>& args,
                      const std::function<Json(const Json& request)>& run_request) {
  if (args.size() != 1) return error_answer(messages::invalid_arguments);
  if (args[0] == "--self-test") return self_test_answer();
  // Bytes that are not UTF-8 would need a lossy conversion: refused.
  if (!valid_utf8(args[0])) return error_answer(messages::invalid_arguments);
  auto request = parse_json(args[0]);
  if (!request || !request->is_object()) return error_answer(messages::invalid_arguments);
  return run_request(*request);
}

}  // namespace tarn_operator
