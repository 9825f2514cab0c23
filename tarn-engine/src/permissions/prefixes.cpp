#include "tarn-engine/src/permissions/prefixes.hpp"

#include <algorithm>
#include <cstddef>

#include "tarn-engine/src/provider/text.hpp"

namespace tarn_engine::permissions {

namespace {

bool bare_cd(const Words& command) { return command.front() == "cd" && command.size() <= 2; }

bool starts_with(const Words& command, const Words& prefix) {
  return !prefix.empty() && prefix.size() <= command.size() &&
         std::equal(prefix.begin(), prefix.end(), command.begin());
}

// The launchers whose arguments are shell code, run at once (eval, source,
// .) or handed to a shell (su's -c, watch).
constexpr std::array<std::string_view, 5> EVALUATORS = {"eval", "source", ".", "su", "watch"};
// The launchers that run the program named after their own words.
constexpr std::array<std::string_view, 12> WRAPPERS = {"env",   "sudo",   "doas",    "exec",
                                                       "xargs", "nohup",  "time",    "timeout",
                                                       "nice",  "stdbuf", "command", "builtin"};
// find's actions that run a command the line names.
constexpr std::array<std::string_view, 4> EXEC_WORDS = {"-exec", "-execdir", "-ok", "-okdir"};

template <std::size_t N>
bool holds(const std::array<std::string_view, N>& names, std::string_view word) {
  return std::find(names.begin(), names.end(), word) != names.end();
}

// A command word as the name it runs: /usr/bin/env is env.
std::string_view name_of(std::string_view word) {
  const auto slash = word.rfind('/');
  return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

bool is_launcher(std::string_view word) { return holds(LAUNCHERS, name_of(word)); }

bool exec_word(std::string_view word) { return holds(EXEC_WORDS, word); }

// git's options that set configuration for one run: an alias, a pager or a
// hook set so runs any command. "-c" is read joined to its value too.
bool git_config_word(std::string_view word) {
  return word.starts_with("-c") || word == "--config-env" || word.starts_with("--config-env=");
}

struct Program {
  std::size_t at = 0;
  // xargs stands before it: it gets arguments the line does not show.
  bool fed = false;
};

// Where the program the words run stands: past the wrappers before it and
// their own words (env's and sudo's assignments, timeout's duration). None
// when the words end first, when a wrapper is followed by an option (whose
// argument may be the program), or when an evaluator, an option or an
// assignment stands where the program belongs.
std::optional<Program> program_of(const Words& words) {
  bool fed = false;
  for (std::size_t i = 0; i < words.size();) {
    const std::string_view word = words[i];
    const std::string_view name = name_of(word);
    if (word.starts_with('-') || word.find('=') != std::string_view::npos || holds(EVALUATORS, name))
      return std::nullopt;
    if (!holds(WRAPPERS, name)) return Program{i, fed};
    fed = fed || name == "xargs";
    ++i;
    if (i < words.size() && words[i].starts_with('-')) return std::nullopt;
    if (name == "env" || name == "sudo") {
      while (i < words.size() && words[i].find('=') != std::string::npos) ++i;
    } else if (name == "timeout") {
      ++i;
    }
  }
  return std::nullopt;
}

// The command starts with the prefix, and nothing past the prefix's words
// names more to run than the prefix shows.
bool covers(const Words& command, const Words& prefix) {
  if (!starts_with(command, prefix)) return false;
  const auto program = program_of(prefix);
  const bool git = program && name_of(prefix[program->at]) == "git";
  return std::none_of(
      command.begin() + static_cast<std::ptrdiff_t>(prefix.size()), command.end(),
      [&](const std::string& word) { return exec_word(word) || (git && git_config_word(word)); });
}

// Code points below 32 and 127 to 159; the latter above 127 are two bytes in
// UTF-8, 0xC2 then 0x80 to 0x9F.
bool has_control(std::string_view word) {
  for (std::size_t i = 0; i < word.size(); ++i) {
    const auto b = static_cast<unsigned char>(word[i]);
    if (b < 0x20 || b == 0x7F) return true;
    if (b == 0xC2 && i + 1 < word.size()) {
      const auto next = static_cast<unsigned char>(word[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

bool default_second_word(std::string_view word) {
  if (word.empty() || word[0] < 'a' || word[0] > 'z') return false;
  return std::all_of(word.begin(), word.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == ':';
  });
}

// The splitter's state: one pass, building only what it returns.
class Splitter {
 public:
  explicit Splitter(std::string_view line) : line_(line) {}

  std::optional<std::vector<Words>> run() {
    while (i_ < line_.size()) {
      const char c = line_[i_++];
      switch (c) {
        case ' ':
        case '\t':
          end_word();
          break;
        case '\n':
        case '\r':
        case '!':
        case '#':
        case '$':
        case '(':
        case ')':
        case '<':
        case '>':
        case '`':
        case '{':
        case '}':
          return std::nullopt;
        case ';':
          if (!end_command()) return std::nullopt;
          break;
        case '|':
          if (i_ < line_.size() && line_[i_] == '|') ++i_;
          if (!end_command()) return std::nullopt;
          break;
        case '&':
          if (i_ >= line_.size() || line_[i_] != '&') return std::nullopt;
          ++i_;
          if (!end_command()) return std::nullopt;
          break;
        case '\\':
          if (i_ >= line_.size() || line_[i_] == '\n') return std::nullopt;
          join(line_[i_++]);
          break;
        case '\'':
          if (!single_quoted()) return std::nullopt;
          break;
        case '"':
          if (!double_quoted()) return std::nullopt;
          break;
        default:
          join(c);
      }
    }
    end_word();
    if (command_.empty()) return std::nullopt;
    commands_.push_back(std::move(command_));
    for (const auto& command : commands_)
      if (command.front().find('=') != std::string::npos) return std::nullopt;
    return std::move(commands_);
  }

 private:
  void join(char c) {
    word_.push_back(c);
    has_word_ = true;
  }
  void end_word() {
    if (!has_word_) return;
    command_.push_back(std::move(word_));
    word_.clear();
    has_word_ = false;
  }
  bool end_command() {
    end_word();
    if (command_.empty()) return false;
    commands_.push_back(std::move(command_));
    command_.clear();
    return true;
  }
  bool single_quoted() {
    const auto close = line_.find('\'', i_);
    if (close == std::string_view::npos) return false;
    word_.append(line_.substr(i_, close - i_));
    has_word_ = true;
    i_ = close + 1;
    return true;
  }
  bool double_quoted() {
    has_word_ = true;
    while (i_ < line_.size()) {
      const char c = line_[i_++];
      if (c == '"') return true;
      if (c == '$' || c == '`') return false;
      if (c == '\\') {
        if (i_ >= line_.size()) return false;
        const char next = line_[i_++];
        if (next != '"' && next != '\\') word_.push_back('\\');
        word_.push_back(next);
        continue;
      }
      word_.push_back(c);
    }
    return false;
  }

  std::string_view line_;
  std::size_t i_ = 0;
  std::string word_;
  bool has_word_ = false;
  Words command_;
  std::vector<Words> commands_;
};

}  // namespace

std::optional<std::vector<Words>> simple_commands(std::string_view line) {
  return Splitter(provider::text::trim(line)).run();
}

bool prefix_allows(const std::vector<Words>& prefixes, std::string_view line) {
  const auto commands = simple_commands(line);
  if (!commands) return false;
  // A rule saved before the checks it fails is held to them all the same
  // (checked only once it matches, which few do).
  return std::all_of(commands->begin(), commands->end(), [&](const Words& command) {
    return bare_cd(command) || std::any_of(prefixes.begin(), prefixes.end(), [&](const Words& p) {
             return covers(command, p) && valid_prefix(p);
           });
  });
}

std::optional<Words> proposed_prefix(std::string_view line, const std::optional<Words>& requested) {
  const auto commands = simple_commands(line);
  if (!commands) return std::nullopt;
  const Words* only = nullptr;
  for (const auto& command : *commands) {
    if (bare_cd(command)) continue;
    if (only) return std::nullopt;
    only = &command;
  }
  if (!only) return std::nullopt;
  if (requested) {
    Words trimmed;
    trimmed.reserve(requested->size());
    for (const auto& w : *requested) trimmed.emplace_back(provider::text::trim(w));
    if (valid_prefix(trimmed) && covers(*only, trimmed)) return trimmed;
  }
  // A rule that would not allow the very line the person is shown is not
  // offered.
  Words fallback{only->front()};
  if (only->size() >= 2 && default_second_word((*only)[1])) fallback.push_back((*only)[1]);
  if (!valid_prefix(fallback) || !covers(*only, fallback)) return std::nullopt;
  return fallback;
}

bool valid_prefix(const Words& words) {
  if (words.empty() || words.size() > 8) return false;
  for (const auto& w : words)
    if (w.empty() || w.size() > 200 || has_control(w)) return false;
  const auto program = program_of(words);
  if (!program) return false;
  const std::size_t at = program->at;
  const std::string_view name = name_of(words[at]);
  // An interpreter (or find) alone, or with an option, runs anything.
  if (is_launcher(name) && (at + 1 >= words.size() || words[at + 1].starts_with('-'))) return false;
  if (std::any_of(words.begin(), words.end(), [](const std::string& w) { return exec_word(w); }))
    return false;
  if (name == "git" && std::any_of(words.begin() + static_cast<std::ptrdiff_t>(at) + 1, words.end(),
                                   [](const std::string& w) { return git_config_word(w); }))
    return false;
  // What xargs hands git or find is not shown, and could be -c or -exec.
  if (program->fed && (name == "git" || name == "find")) return false;
  std::string joined;
  for (const auto& w : words) {
    if (!joined.empty()) joined.push_back(' ');
    joined += w;
  }
  const auto split = simple_commands(joined);
  return split && split->size() == 1;
}

}  // namespace tarn_engine::permissions
