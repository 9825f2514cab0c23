// Regular expressions over Unicode text (the checks, the delivery contract,
// the schedule words): `\w`, `\b`, `\s` and `\S` follow Unicode, which RE2
// cannot do.
// Subjects need not be valid UTF-8: a bad sequence never matches a character.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn_engine::text {

class Pattern {
 public:
  // None when the expression does not compile (an invalid UTF-8 pattern too).
  static std::optional<Pattern> compile(std::string_view expression);

  // The groups of a match that begins at the start of `subject` (group 0 the
  // whole match; an unset group is empty), or none.
  std::optional<std::vector<std::string_view>> match_start(std::string_view subject) const;
  // Whether the expression matches anywhere in `subject`.
  bool found(std::string_view subject) const;
  // Every match, left to right, replaced by `with`.
  std::string replace_all(std::string_view subject, std::string_view with) const;

 private:
  struct Code;
  explicit Pattern(std::shared_ptr<const Code> code) : code_(std::move(code)) {}
  std::shared_ptr<const Code> code_;
};

// `text` with every ASCII punctuation character escaped, so that it matches
// itself literally.
std::string escape(std::string_view text);

}  // namespace tarn_engine::text
