// Checks of tarn-dictation's standard output lines, read by an independent
// JSON reader.
#pragma once
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tarn_dictation_test {

using Line = nlohmann::ordered_json;

// The line as a JSON object whose keys come in the order its event names
// (the one-shot lines are checked by their callers).
inline Line parsed(const std::string& text) {
  Line line = Line::parse(text, nullptr, false);
  EXPECT_TRUE(line.is_object()) << text;
  if (!line.is_object() || !line.contains("event")) return line;
  static const std::map<std::string, std::vector<std::string>> keys = {
      {"ready", {"event", "locale", "on_device"}},
      {"level", {"event", "value"}},
      {"partial", {"event", "text"}},
      {"final", {"event", "text"}},
      {"cancelled", {"event"}},
      {"error", {"event", "code", "message"}}};
  auto want = keys.find(line["event"].get<std::string>());
  EXPECT_NE(want, keys.end()) << text;
  if (want == keys.end()) return line;
  std::vector<std::string> got;
  for (auto& [k, v] : line.items()) got.push_back(k);
  EXPECT_EQ(got, want->second) << text;
  return line;
}

inline std::vector<Line> parsed(const std::vector<std::string>& texts) {
  std::vector<Line> lines;
  for (auto& t : texts) lines.push_back(parsed(t));
  return lines;
}

}  // namespace tarn_dictation_test
