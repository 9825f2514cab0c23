// The baseline guess the classifier's verdicts are compared with: fixed
// keyword rules over the request in lower case, first rule that fires wins.
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <initializer_list>
#include <string>

#include "tarn-engine/src/jev/jev.hpp"
#include "tarn-engine/src/util/text.hpp"

namespace tarn_engine::jev {

namespace {

using util::ascii_lower;

// Full Unicode lower-casing (one character may become several, a final sigma
// takes its final form), independent of the process's locale.
std::string lower_case(std::string_view text) {
  if (std::all_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x80; }))
    return ascii_lower(text);
  UErrorCode status = U_ZERO_ERROR;
  int32_t len16 = 0;
  u_strFromUTF8(nullptr, 0, &len16, text.data(), static_cast<int32_t>(text.size()), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return ascii_lower(text);
  std::u16string src(static_cast<std::size_t>(len16), u'\0');
  status = U_ZERO_ERROR;
  u_strFromUTF8(reinterpret_cast<UChar*>(src.data()), len16, nullptr, text.data(),
                static_cast<int32_t>(text.size()), &status);
  if (U_FAILURE(status)) return ascii_lower(text);

  std::u16string lower(src.size() + 16, u'\0');
  status = U_ZERO_ERROR;
  int32_t n = u_strToLower(reinterpret_cast<UChar*>(lower.data()), static_cast<int32_t>(lower.size()),
                           reinterpret_cast<const UChar*>(src.data()), len16, "", &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    lower.assign(static_cast<std::size_t>(n), u'\0');
    status = U_ZERO_ERROR;
    n = u_strToLower(reinterpret_cast<UChar*>(lower.data()), n, reinterpret_cast<const UChar*>(src.data()),
                     len16, "", &status);
  }
  if (U_FAILURE(status)) return ascii_lower(text);

  int32_t len8 = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(nullptr, 0, &len8, reinterpret_cast<const UChar*>(lower.data()), n, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return ascii_lower(text);
  std::string out(static_cast<std::size_t>(len8), '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), len8, nullptr, reinterpret_cast<const UChar*>(lower.data()), n, &status);
  if (U_FAILURE(status)) return ascii_lower(text);
  return out;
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
