// The rules of ".gitignore" files in git's ignore-file syntax: comments, "!"
// negation, a trailing "/" for folders only, anchoring by an inner or leading
// "/", and "*", "?", "[...]" (with "[:class:]" names) and "**" wildcards, and
// git's verdict for a path of a tree: a folder that is excluded excludes all
// beneath it, whatever a later or deeper rule says.
//
// Matching is bounded like git's wildmatch: a "*" that has tried every place
// to the end of the text ends the whole match, so a crafted pattern costs at
// most the product of its length and the text's, never an exponential.
#pragma once
#include <functional>
#include <map>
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

// Git's verdicts for the paths of one tree. Each folder's ".gitignore" is
// read and parsed at most once, and each folder's verdict found once, for
// the life of the matcher: make one per batch of questions about one tree.
class Matcher {
 public:
  // The contents of a file of the tree, or none.
  using Read = std::function<const std::string*(std::string_view path)>;
  explicit Matcher(Read read) : read_(std::move(read)) {}

  // Whether the ".gitignore" files of the tree ignore the file at `path`.
  bool ignored(std::string_view path) const;

 private:
  const Rules& rules_in(std::string_view folder) const;
  // The deepest ".gitignore" with a matching rule decides; none: not ignored.
  bool verdict(std::string_view path, bool is_dir) const;

  Read read_;
  mutable std::map<std::string, Rules, std::less<>> rules_;
  mutable std::map<std::string, bool, std::less<>> folders_;
};

// Git's wildcard matching with "/" as a hard separator; exposed for tests.
bool wildmatch(std::string_view glob, std::string_view text);

}  // namespace tarn_engine::agent::gitignore
