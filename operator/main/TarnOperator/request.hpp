// One request from the command line to its one answer: the permission checks,
// the approved application and its window, then observe or one action.
#pragma once
#include "operator/main/TarnOperator/actions.hpp"

namespace tarn_operator {

// The answer object for a request object; every failure is an answer.
Json run(const Json& request, Accessibility& ax, Desktop& desktop, const Sleep& sleep);

// The self-test's answer: what this build can do, touching no display.
Json self_test_answer();

// The answer for the program's arguments (without the program name). The
// platform is made only once a request needs it.
Json answer_arguments(const std::vector<std::string>& args,
                      const std::function<Json(const Json& request)>& run_request);

}  // namespace tarn_operator
