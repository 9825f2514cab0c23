#include "tarn-engine/src/agent/turns/gitignore.hpp"

#include <array>

namespace tarn_engine::agent::gitignore {

namespace {

// A failed match says how far the failure reaches: NoMatch lets an enclosing
// "*" try its next place; AbortToStarStar stops every "*" up to the nearest
// "**" (a single "*" cannot get past the "/" that stopped it); AbortAll stops
// everything (the text ran out, so no later place can do better).
enum class Wm { Match, NoMatch, AbortAll, AbortToStarStar };

bool glob_special(char c) { return c == '*' || c == '?' || c == '[' || c == '\\'; }

bool in_class(std::string_view name, unsigned char c) {
  const bool upper = c >= 'A' && c <= 'Z', lower = c >= 'a' && c <= 'z', digit = c >= '0' && c <= '9';
  const bool alpha = upper || lower;
  const bool print = c >= 0x20 && c < 0x7F;
  if (name == "alnum") return alpha || digit;
  if (name == "alpha") return alpha;
  if (name == "blank") return c == ' ' || c == '\t';
  if (name == "cntrl") return c < 0x20 || c == 0x7F;
  if (name == "digit") return digit;
  if (name == "graph") return print && c != ' ';
  if (name == "lower") return lower;
  if (name == "print") return print;
  if (name == "punct") return print && c != ' ' && !alpha && !digit;
  if (name == "space") return c == ' ' || (c >= '\t' && c <= '\r');
  if (name == "upper") return upper;
  return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || digit;  // "xdigit", checked by the caller
}

bool known_class(std::string_view name) {
  static constexpr std::array<std::string_view, 12> names = {"alnum", "alpha", "blank", "cntrl",
                                                             "digit", "graph", "lower", "print",
                                                             "punct", "space", "upper", "xdigit"};
  for (auto n : names)
    if (n == name) return true;
  return false;
}

struct Wild {
  std::string_view pat;
  std::string_view text;

  char p_at(std::size_t i) const { return i < pat.size() ? pat[i] : '\0'; }

  // The bracket expression opening at pat[pi] against `t`; `pi` is left on
  // its closing "]".
  Wm bracket(std::size_t& pi, unsigned char t) const {
    char p = p_at(++pi);
    if (p == '^') p = '!';
    const bool negated = p == '!';
    if (negated) p = p_at(++pi);
    unsigned char prev = 0;
    bool matched = false;
    do {
      if (p == '\0') return Wm::AbortAll;
      if (p == '\\') {
        p = p_at(++pi);
        if (p == '\0') return Wm::AbortAll;
        if (t == static_cast<unsigned char>(p)) matched = true;
      } else if (p == '-' && prev != 0 && p_at(pi + 1) != '\0' && p_at(pi + 1) != ']') {
        p = p_at(++pi);
        if (p == '\\') {
          p = p_at(++pi);
          if (p == '\0') return Wm::AbortAll;
        }
        if (t <= static_cast<unsigned char>(p) && t >= prev) matched = true;
        p = '\0';  // a range's end starts no range
      } else if (p == '[' && p_at(pi + 1) == ':') {
        const std::size_t name_at = pi + 2;
        std::size_t end = name_at;
        while (p_at(end) != '\0' && p_at(end) != ']') ++end;
        if (p_at(end) == '\0') return Wm::AbortAll;
        if (end == name_at || p_at(end - 1) != ':') {
          // No ":]": a plain "[" in the set.
          if (t == '[') matched = true;
        } else {
          const std::string_view name = pat.substr(name_at, end - 1 - name_at);
          if (!known_class(name)) return Wm::AbortAll;
          if (in_class(name, t)) matched = true;
          pi = end;
          p = '\0';
        }
      } else if (t == static_cast<unsigned char>(p)) {
        matched = true;
      }
      prev = static_cast<unsigned char>(p);
      p = p_at(++pi);
    } while (p != ']');
    if (matched == negated || t == '/') return Wm::NoMatch;
    return Wm::Match;
  }

  Wm match(std::size_t pi, std::size_t ti) const {
    for (; pi < pat.size(); ++pi, ++ti) {
      char p = pat[pi];
      if (ti == text.size() && p != '*') return Wm::AbortAll;
      const char t = ti < text.size() ? text[ti] : '\0';
      switch (p) {
        case '\\':
          p = p_at(++pi);
          [[fallthrough]];
        default:
          if (t != p) return Wm::NoMatch;
          continue;
        case '?':
          if (t == '/') return Wm::NoMatch;
          continue;
        case '[': {
          const Wm m = bracket(pi, static_cast<unsigned char>(t));
          if (m != Wm::Match) return m;
          continue;
        }
        case '*': {
          bool match_slash = false;
          const std::size_t first = pi;
          while (p_at(pi + 1) == '*') ++pi;
          const std::size_t next = pi + 1;
          if (pi > first) {
            // "**" is special only as a whole segment: "a/**/b", "**/b", "a/**".
            const bool at_start = first == 0 || pat[first - 1] == '/';
            const char after = p_at(next);
            if (at_start && (after == '\0' || after == '/' || (after == '\\' && p_at(next + 1) == '/'))) {
              // "**/" may match no folder at all. If that ran out of text,
              // so would every later place (as in the loop below).
              if (after == '/') {
                const Wm none = match(next + 1, ti);
                if (none == Wm::Match || none == Wm::AbortAll) return none;
              }
              match_slash = true;
            }
          }
          if (next == pat.size()) {
            if (!match_slash && text.find('/', ti) != std::string_view::npos) return Wm::NoMatch;
            return Wm::Match;
          }
          if (!match_slash && pat[next] == '/') {
            // One "*" before a "/" takes the rest of this segment.
            const std::size_t slash = text.find('/', ti);
            if (slash == std::string_view::npos) return Wm::NoMatch;
            pi = next;
            ti = slash;
            continue;
          }
          for (std::size_t at = ti; at < text.size(); ++at) {
            // A literal next in the pattern: skip to its first place.
            if (!glob_special(pat[next])) {
              while (at < text.size() && (match_slash || text[at] != '/') && text[at] != pat[next]) ++at;
              if (at == text.size()) return Wm::AbortAll;
              if (text[at] != pat[next]) return Wm::AbortToStarStar;
            }
            const Wm m = match(next, at);
            if (m != Wm::NoMatch) {
              if (!match_slash || m != Wm::AbortToStarStar) return m;
            } else if (!match_slash && text[at] == '/') {
              return Wm::AbortToStarStar;
            }
          }
          return Wm::AbortAll;
        }
      }
    }
    return ti < text.size() ? Wm::NoMatch : Wm::Match;
  }
};

}  // namespace

bool wildmatch(std::string_view glob, std::string_view text) {
  return Wild{glob, text}.match(0, 0) == Wm::Match;
}

Rules Rules::parse(std::string_view text) {
  Rules rules;
  std::size_t at = 0;
  while (at <= text.size()) {
    auto nl = text.find('\n', at);
    std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    at = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    // A pattern is a C string to git: a NUL byte ends it.
    if (auto nul = line.find('\0'); nul != std::string_view::npos) line = line.substr(0, nul);
    // Trailing spaces go unless escaped.
    while (line.ends_with(' ') && !(line.size() >= 2 && line[line.size() - 2] == '\\')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    Rule rule;
    if (line.front() == '!') {
      rule.negated = true;
      line.remove_prefix(1);
    }
    if (line.ends_with('/') && !(line.size() >= 2 && line[line.size() - 2] == '\\')) {
      rule.dir_only = true;
      while (line.ends_with('/')) line.remove_suffix(1);
    }
    if (line.empty()) continue;
    rule.basename = line.find('/') == std::string_view::npos;
    if (line.front() == '/') line.remove_prefix(1);
    if (line.empty()) continue;
    rule.glob = std::string(line);
    rules.rules_.push_back(std::move(rule));
  }
  return rules;
}

std::optional<bool> Rules::match(std::string_view path, bool is_dir) const {
  std::string_view name = path;
  if (auto slash = path.rfind('/'); slash != std::string_view::npos) name = path.substr(slash + 1);
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    if (it->dir_only && !is_dir) continue;
    if (wildmatch(it->glob, it->basename ? name : path)) return !it->negated;
  }
  return std::nullopt;
}

const Rules& Matcher::rules_in(std::string_view folder) const {
  if (auto it = rules_.find(folder); it != rules_.end()) return it->second;
  const std::string file = folder.empty() ? std::string(".gitignore") : std::string(folder) + "/.gitignore";
  const std::string* text = read_(file);
  return rules_.emplace(std::string(folder), text ? Rules::parse(*text) : Rules()).first->second;
}

bool Matcher::verdict(std::string_view path, bool is_dir) const {
  // From the path's own folder up to the root.
  std::size_t end = path.rfind('/');
  while (true) {
    const std::string_view folder = end == std::string_view::npos ? std::string_view() : path.substr(0, end);
    const std::string_view relative = end == std::string_view::npos ? path : path.substr(end + 1);
    if (auto v = rules_in(folder).match(relative, is_dir)) return *v;
    if (end == std::string_view::npos) return false;
    end = end == 0 ? std::string_view::npos : path.rfind('/', end - 1);
  }
}

bool Matcher::ignored(std::string_view path) const {
  // Git reads no further once a folder on the way is excluded: its
  // ".gitignore" is never read and nothing beneath it is re-included.
  for (auto slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
    const std::string_view folder = path.substr(0, slash);
    auto it = folders_.find(folder);
    if (it == folders_.end()) it = folders_.emplace(std::string(folder), verdict(folder, true)).first;
    if (it->second) return true;
  }
  return verdict(path, false);
}

}  // namespace tarn_engine::agent::gitignore
