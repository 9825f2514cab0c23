// The baseline guess the classifier's verdicts are compared with: fixed
// keyword rules over the request in lower case, first rule that fires wins.
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <initializer_list>
#include <string>

#include "domain/json/utf8.hpp"
#include "tarn-engine/src/jev/jev.hpp"
#include "tarn-engine/src/util/text.hpp"

namespace tarn_engine::jev {

namespace {

using util::ascii_lower;

// Full Unicode lower-casing (one character may become several, a final sigma
// takes its final form), independent of the process's locale.
std::string lower_case(std::string_view text) {
  // Ill-formed text keeps the ASCII rules only.
  return tarn_domain::json::valid_utf8(text) ? util::unicode_lower(text) : ascii_lower(text);
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [text](std::string_view n) { return text.find(n) != std::string_view::npos; });
}

}  // namespace

std::string_view baseline_intent(std::string_view request) {
  const std::string t = lower_case(request);
  const std::string_view u = util::trim_unicode_end(t);

  const bool asks = u.ends_with("?") ||
                    contains_any(t, {"what does", "where is", "explain", "which ", "how do i", "is there"});
  if (asks && !contains_any(t, {"fix", "should"})) return "question";
  if (contains_any(t, {"test", "coverage", "flaky"}) && !contains_any(t, {"tests fail", "test fails"}))
    return "tests";
  if (contains_any(t, {"rename", "refactor", "split ", "extract", "move all", "convert", "replace the",
                       "remove the dead", "without changing behaviour", "same behaviour"}))
    return "refactor";
  if (contains_any(t, {"fix", "bug", "wrong", "fails", "crash", "broken", "off by", "does nothing", "drops"}))
    return "bugfix";
  return "feature";
}

}  // namespace tarn_engine::jev
