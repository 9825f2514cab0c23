// The rules of one ".gitignore" file in git's ignore-file syntax: comments,
// "!" negation, a trailing "/" for folders only, anchoring by an inner or
// leading "/", and "*", "?", "[...]" and "**" wildcards. Lines that are not
// valid patterns are skipped.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn_engine::agent::gitignore {

class Rules {
 public:
  static Rules parse(std::string_view text);

  // The verdict of the last rule matching `path` (relative to the file's
  // folder), true for "ignored", or none when no rule matches.
  std::optional<bool> match(std::string_view path, bool is_dir) const;
  // The path itself as a file, then each of its parent folders, nearest
  // first; the first verdict found.
  std::optional<bool> match_or_parents(std::string_view path) const;

  std::size_t size() const { return rules_.size(); }

 private:
  struct Rule {
    std::string glob;
    bool negated = false;
    bool dir_only = false;
    bool basename = false;  // no "/" in the pattern: matched against the last segment
  };
  std::vector<Rule> rules_;
};

// Git's wildcard matching with "/" as a hard separator; exposed for tests.
bool wildmatch(std::string_view glob, std::string_view text);
// False for a pattern with an unclosed "[" or a trailing "\".
bool valid_glob(std::string_view glob);

}  // namespace tarn_engine::agent::gitignore
