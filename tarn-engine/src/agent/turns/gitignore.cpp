#include "tarn-engine/src/agent/turns/gitignore.hpp"

namespace tarn_engine::agent::gitignore {

namespace {

// Where the class starting at glob[at] == '[' ends (the index after "]"), or npos.
std::size_t class_end(std::string_view glob, std::size_t at) {
  std::size_t i = at + 1;
  if (i < glob.size() && (glob[i] == '!' || glob[i] == '^')) ++i;
  if (i < glob.size() && glob[i] == ']') ++i;  // a leading "]" is literal
  while (i < glob.size() && glob[i] != ']') {
    if (glob[i] == '\\') ++i;
    ++i;
  }
  return i < glob.size() ? i + 1 : std::string_view::npos;
}

bool class_match(std::string_view cls, char c) {
  // `cls` is the text between "[" and "]".
  bool negate = false;
  std::size_t i = 0;
  if (i < cls.size() && (cls[i] == '!' || cls[i] == '^')) {
    negate = true;
    ++i;
  }
  bool hit = false;
  bool first = true;
  while (i < cls.size()) {
    char lo = cls[i];
    if (lo == '\\' && i + 1 < cls.size()) lo = cls[++i];
    else if (lo == ']' && !first) break;
    first = false;
    ++i;
    char hi = lo;
    if (i + 1 < cls.size() && cls[i] == '-') {
      hi = cls[i + 1];
      if (hi == '\\' && i + 2 < cls.size()) {
        hi = cls[i + 2];
        ++i;
      }
      i += 2;
    }
    auto u = static_cast<unsigned char>(c);
    if (u >= static_cast<unsigned char>(lo) && u <= static_cast<unsigned char>(hi)) hit = true;
  }
  return hit != negate;
}

bool wm(std::string_view p, std::string_view t, bool at_segment_start) {
  while (!p.empty()) {
    char c = p.front();
    if (c == '*') {
      std::size_t stars = 0;
      while (stars < p.size() && p[stars] == '*') ++stars;
      std::string_view rest = p.substr(stars);
      if (stars >= 2 && at_segment_start && (rest.empty() || rest.front() == '/')) {
        if (rest.empty()) return true;
        // "**/": zero or more whole folders.
        std::string_view after = rest.substr(1);
        if (wm(after, t, true)) return true;
        for (std::size_t i = 0; i < t.size(); ++i)
          if (t[i] == '/' && wm(after, t.substr(i + 1), true)) return true;
        return false;
      }
      if (rest.empty()) return t.find('/') == std::string_view::npos;
      for (std::size_t i = 0; i <= t.size(); ++i) {
        if (wm(rest, t.substr(i), false)) return true;
        if (i < t.size() && t[i] == '/') break;
      }
      return false;
    }
    if (t.empty()) return false;
    if (c == '?') {
      if (t.front() == '/') return false;
      p.remove_prefix(1);
    } else if (c == '[') {
      auto end = class_end(p, 0);
      if (end == std::string_view::npos) return false;
      if (t.front() == '/' || !class_match(p.substr(1, end - 2), t.front())) return false;
      p.remove_prefix(end);
    } else {
      if (c == '\\') {
        if (p.size() < 2) return false;
        p.remove_prefix(1);
        c = p.front();
      }
      if (t.front() != c) return false;
      p.remove_prefix(1);
    }
    at_segment_start = t.front() == '/';
    t.remove_prefix(1);
  }
  return t.empty();
}

}  // namespace

bool valid_glob(std::string_view glob) {
  for (std::size_t i = 0; i < glob.size(); ++i) {
    if (glob[i] == '\\') {
      if (i + 1 == glob.size()) return false;
      ++i;
    } else if (glob[i] == '[') {
      auto end = class_end(glob, i);
      if (end == std::string_view::npos) return false;
      i = end - 1;
    }
  }
  return true;
}

bool wildmatch(std::string_view glob, std::string_view text) { return wm(glob, text, true); }

Rules Rules::parse(std::string_view text) {
  Rules rules;
  std::size_t at = 0;
  while (at <= text.size()) {
    auto nl = text.find('\n', at);
    std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    at = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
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
    if (line.empty() || !valid_glob(line)) continue;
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

std::optional<bool> Rules::match_or_parents(std::string_view path) const {
  if (auto v = match(path, false)) return v;
  for (auto slash = path.rfind('/'); slash != std::string_view::npos && slash > 0;
       slash = path.rfind('/', slash - 1)) {
    if (auto v = match(path.substr(0, slash), true)) return v;
  }
  return std::nullopt;
}

}  // namespace tarn_engine::agent::gitignore
