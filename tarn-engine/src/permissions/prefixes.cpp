#include "tarn-engine/src/permissions/prefixes.hpp"

#include <algorithm>

#include "tarn-engine/src/provider/text.hpp"

namespace tarn_engine::permissions {

namespace {

bool is_launcher(std::string_view word) {
  return std::find(LAUNCHERS.begin(), LAUNCHERS.end(), word) != LAUNCHERS.end();
}

bool bare_cd(const Words& command) { return command.front() == "cd" && command.size() <= 2; }

bool starts_with(const Words& command, const Words& prefix) {
  return !prefix.empty() && prefix.size() <= command.size() &&
         std::equal(prefix.begin(), prefix.end(), command.begin());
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

bool bare_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-_./:@%+=,").find(c) != std::string_view::npos;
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
  return std::all_of(commands->begin(), commands->end(), [&](const Words& command) {
    return bare_cd(command) || std::any_of(prefixes.begin(), prefixes.end(),
                                           [&](const Words& p) { return starts_with(command, p); });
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
    if (valid_prefix(trimmed) && starts_with(*only, trimmed)) return trimmed;
  }
  Words fallback{only->front()};
  if (only->size() >= 2 && default_second_word((*only)[1])) fallback.push_back((*only)[1]);
  if (!valid_prefix(fallback)) return std::nullopt;
  return fallback;
}

bool valid_prefix(const Words& words) {
  if (words.empty() || words.size() > 8) return false;
  for (const auto& w : words)
    if (w.empty() || w.size() > 200 || has_control(w)) return false;
  if (words.size() == 1 && is_launcher(words[0])) return false;
  if (words.size() >= 2 && is_launcher(words[0]) && words[1].starts_with('-')) return false;
  std::string joined;
  for (const auto& w : words) {
    if (!joined.empty()) joined.push_back(' ');
    joined += w;
  }
  const auto split = simple_commands(joined);
  return split && split->size() == 1;
}

std::string shell_quote(std::string_view word) {
  if (!word.empty() && std::all_of(word.begin(), word.end(), bare_char)) return std::string(word);
  std::string out = "'";
  for (const char c : word) {
    if (c == '\'')
      out += "'\\''";
    else
      out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

}  // namespace tarn_engine::permissions
