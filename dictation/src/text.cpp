/*
 * Turns raw input into checked values: option words into Options, a JSON line into a command,
 * samples into a meter reading. The parsers return nullopt for input they don't recognise, and no
 * function keeps state between calls. level takes a linear amplitude such as rms returns, not
 * decibels.
 */
#include "dictation/src/text.hpp"

#include <charconv>
#include <cmath>

#include "dictation/src/json.hpp"

namespace tarn_dictation {

std::optional<Options> parse_options(const std::vector<std::string>& words,
                                     const std::set<std::string>& allowed) {
  Options options;
  for (size_t i = 0; i < words.size();) {
    const std::string& word = words[i];
    if (!allowed.contains(word)) return std::nullopt;
    if (word == "--locale") {
      // Refusing a leading "--" keeps "--locale --on-device-only" from taking the next option as
      // the locale.
      if (i + 1 >= words.size() || words[i + 1].empty() || words[i + 1].starts_with("--"))
        return std::nullopt;
      options.locale = words[i + 1];
      i += 2;
    } else if (word == "--max-seconds") {
      if (i + 1 >= words.size()) return std::nullopt;
      const std::string& text = words[i + 1];
      double value = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
      // The end check refuses trailing text such as "10s". from_chars also accepts "inf" and
      // "nan", and NaN would pass value <= 0, hence isfinite.
      if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value) || value <= 0)
        return std::nullopt;
      // Too large a value is lowered, not refused: 100000 becomes 86400.
      options.max_seconds = std::min(value, kMaxSecondsCap);
      i += 2;
    } else if (word == "--on-device-only") {
      options.on_device_only = true;
      i += 1;
    } else {
      return std::nullopt;
    }
  }
  return options;
}

std::string_view trimmed(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string joined(std::string_view a, std::string_view b) {
  a = trimmed(a);
  b = trimmed(b);
  if (!a.empty() && !b.empty()) return std::string(a) + " " + std::string(b);
  return std::string(a.empty() ? b : a);
}

float rms(std::span<const float> samples) {
  if (samples.empty()) return 0;
  double sum = 0;
  for (float s : samples) sum += static_cast<double>(s) * s;
  return static_cast<float>(std::sqrt(sum / static_cast<double>(samples.size())));
}

double level(double rms) {
  if (!std::isfinite(rms)) return 0;
  // The floor keeps log10 away from zero, so silence gives -140 dB and clamps to 0. An rms of 0.1
  // is -20 dB and reads 0.6.
  double db = 20 * std::log10(std::max(rms, 1e-7));
  return std::clamp((db + 50) / 50, 0.0, 1.0);
}

std::optional<Command> command(std::string_view line) {
  auto value = parse(line);
  if (!value || value->kind != Value::Kind::Object) return std::nullopt;
  auto cmd = value->get_string("cmd");
  if (!cmd) return std::nullopt;
  if (*cmd == "stop") return Command::Stop;
  if (*cmd == "cancel") return Command::Cancel;
  return std::nullopt;
}

std::string locale_id(std::string_view identifier) {
  // Without an '@', find returns npos and substr keeps the whole identifier.
  std::string id(identifier.substr(0, identifier.find('@')));
  for (char& c : id)
    if (c == '_') c = '-';
  return id;
}

std::string head_chars(std::string_view line, size_t n) {
  size_t i = 0;
  for (size_t count = 0; count < n && i < line.size(); ++count) {
    auto b = static_cast<unsigned char>(line[i]);
    // The lead byte gives the sequence length; a stray continuation byte counts as one character,
    // so the loop always advances.
    size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 1;
    // A sequence cut off at the line's end must not push i past it.
    i = std::min(line.size(), i + len);
  }
  return std::string(line.substr(0, i));
}

}  // namespace tarn_dictation
