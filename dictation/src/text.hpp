// The pure functions of the program: options, session text, levels, stdin
// commands and locale identifiers. The self-test runs them.
#pragma once
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarn_dictation {

struct Options {
  std::optional<std::string> locale;
  bool on_device_only = false;
  double max_seconds = 600;
};

inline constexpr double kMaxSecondsCap = 86400;

// The option words after the command; nothing when a word is not allowed or
// an option lacks a proper value.
std::optional<Options> parse_options(const std::vector<std::string>& words,
                                     const std::set<std::string>& allowed);

// Both texts trimmed of whitespace and line breaks, joined by one space when
// both are non-empty.
std::string joined(std::string_view a, std::string_view b);
std::string_view trimmed(std::string_view s);

float rms(std::span<const float> samples);
// dBFS mapped onto [0, 1]: -50 dBFS and below read 0, full scale 1.
double level(double rms);

enum class Command { Stop, Cancel };
std::optional<Command> command(std::string_view line);

// A locale identifier ("tr_TR", "en_US@rg=trzzzz") as the caller's form
// ("tr-TR", "en-US").
std::string locale_id(std::string_view identifier);

// The first `n` characters of a line as read (whole UTF-8 sequences where
// the bytes form them).
std::string head_chars(std::string_view line, size_t n);

}  // namespace tarn_dictation
