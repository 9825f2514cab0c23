/*
 * Runs a fixed table of named checks over the JSON writer and parser, text joining, command and
 * option parsing, locale ids and sound levels, and turns the outcome into one output line.
 * self_test builds the table, calls the checks in order and collects a count and the names of
 * those that failed; self_test_line then gives that result its fields. Checks that encode through
 * the writer passed in can notice a swapped fixed-point form, while those that call quote directly
 * do not depend on it.
 */
#include "dictation/src/self_test.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <utility>

#include "dictation/src/text.hpp"

namespace tarn_dictation {

SelfTestResult self_test(const Writer& w) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::string round_trip = "quote \" slash \\ line \n tab \t bell \x07 separator \u2028 mic \U0001F399";
  auto round_trips = [&] {
    std::string line = w.encode(Json::Object{{"text", round_trip}});
    auto value = parse(line);
    if (!value || value->kind != Value::Kind::Object) return false;
    for (auto& [key, member] : value->members)
      if (member.kind != Value::Kind::String) return false;
    auto text = value->get_string("text");
    // 58 counts UTF-8 bytes: U+2028 takes three, U+1F399 four and the other 51 characters one
    // each. It catches a build that stores the literal in another encoding, which the comparison
    // alone could miss.
    return round_trip.size() == 58 && text && *text == round_trip;
  };
  // With nullopt as `want`, the check passes only if the line gave no command at all.
  auto is_command = [](std::string_view line, std::optional<Command> want) { return command(line) == want; };

  // The names end up in the failure line, so each has to identify its check. Several lambdas hold
  // references to `w` and the locals above, so the table must not outlive this call.
  const std::vector<std::pair<const char*, std::function<bool()>>> checks = {
      {"rms: no samples", [] { return rms({}) == 0; }},
      {"joined: two sentences",
       [] { return joined("Hello there.", "How are you?") == "Hello there. How are you?"; }},
      {"joined: no double spaces", [] { return joined("Hello ", "  world ") == "Hello world"; }},
      {"joined: empty first", [] { return joined("", " world") == "world"; }},
      {"joined: empty second", [] { return joined("hello", "  ") == "hello"; }},
      {"joined: both empty", [] { return joined(" ", "\n").empty(); }},
      {"command: stop", [&] { return is_command(R"({"cmd":"stop"})", Command::Stop); }},
      {"command: cancel with spaces",
       [&] { return is_command(R"(  { "cmd" : "cancel" }  )", Command::Cancel); }},
      {"command: unknown", [&] { return is_command(R"({"cmd":"pause"})", std::nullopt); }},
      {"command: not JSON", [&] { return is_command("stop", std::nullopt); }},
      {"command: wrong type", [&] { return is_command(R"({"cmd":1})", std::nullopt); }},
      {"command: empty line", [&] { return is_command("", std::nullopt); }},
      {"command: array", [&] { return is_command(R"(["stop"])", std::nullopt); }},
      {"encode: keys keep their order",
       [&] {
         return w.encode(Json::Object{{"event", "ready"}, {"locale", "en-US"}, {"on_device", true}}) ==
                R"({"event":"ready","locale":"en-US","on_device":true})";
       }},
      {"encode: level line",
       [&] {
         return w.encode(Json::Object{{"event", "level"}, {"value", fixed(0.123, 3)}}) ==
                R"({"event":"level","value":0.123})";
       }},
      {"encode: rounds up", [&] { return w.encode(fixed(0.9996, 3)) == "1.000"; }},
      {"encode: no negative zero", [&] { return w.encode(fixed(-0.0001, 3)) == "0.000"; }},
      {"encode: NaN is 0", [&] { return w.encode(fixed(nan, 3)) == "0.000"; }},
      {"encode: escapes", [] { return quote("a \"b\"\n\\c\t\x01") == R"("a \"b\"\n\\c\t\u0001")"; }},
      {"encode: keeps Unicode",
       [] { return quote("Merhaba dünya, İyi günler") == "\"Merhaba dünya, İyi günler\""; }},
      {"encode: nested",
       [&] {
         return w.encode(Json::Object{{"locales", Json::Array{Json::Object{{"id", "tr-TR"}, {"n", 3}}}}}) ==
                R"({"locales":[{"id":"tr-TR","n":3}]})";
       }},
      {"encode: round trip through JSONSerialization", round_trips},
      {"locale id: underscores", [] { return locale_id("tr_TR") == "tr-TR"; }},
      {"locale id: keywords dropped", [] { return locale_id("en_US@rg=trzzzz") == "en-US"; }},
      // The developer's further checks of the same functions.
      {"rms: steady signal",
       [] {
         // Each square is 0.25, so the mean is 0.25 and its root 0.5; the signs must not cancel
         // out to 0.
         return std::abs(rms(std::vector<float>{0.5f, -0.5f, 0.5f, -0.5f}) - 0.5f) < 1e-6f;
       }},
      {"level: full scale", [] { return level(1.0) == 1.0; }},
      {"level: -20 dBFS", [] { return std::abs(level(0.1) - 0.6) < 1e-9; }},
      {"level: floor", [nan] { return level(0.001) == 0.0 && level(0) == 0.0 && level(nan) == 0.0; }},
      {"encode: separators escaped", [] { return quote("\u2028\u2029/") == R"("\u2028\u2029/")"; }},
      {"command: other keys ignored", [&] { return is_command(R"({"x":[1],"cmd":"stop"})", Command::Stop); }},
      {"options: max seconds capped",
       [] {
         // A limit that is too large is cut to the cap, not refused: 100000 still gives options.
         auto o = parse_options({"--max-seconds", "100000"}, {"--max-seconds"});
         return o && o->max_seconds == kMaxSecondsCap;
       }},
      {"options: locale needs a value",
       [] {
         // Both calls must give nothing: another option's name is not taken as the locale, and a
         // limit of 0 seconds is refused.
         return !parse_options({"--locale", "--on-device-only"}, {"--locale", "--on-device-only"}) &&
                !parse_options({"--max-seconds", "0"}, {"--max-seconds"});
       }},
  };

  SelfTestResult result;
  // A failed check does not stop the run, so one line can report several failures.
  for (auto& [name, check] : checks) {
    ++result.checks;
    if (!check()) result.failed.emplace_back(name);
  }
  return result;
}

Json::Object self_test_line(const SelfTestResult& result) {
  // The count appears only on success; a failure line carries the names instead.
  if (result.failed.empty()) return {{"ok", true}, {"checks", result.checks}};
  Json::Array failed;
  for (auto& name : result.failed) failed.emplace_back(name);
  return {{"ok", false}, {"failed", std::move(failed)}};
}

}  // namespace tarn_dictation
