// The command line, the one-shot commands and the self-test, in process and
// through the built program.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>

#include "dictation/src/json.hpp"
#include "dictation/src/self_test.hpp"
#include "dictation/src/text.hpp"
#include "tests/dictation/harness.hpp"
#include "tests/dictation/lines.hpp"

namespace tarn_dictation_test {
namespace {

using namespace std::chrono_literals;

// Compared whole with the child's standard error, so a change to the program's help text must be
// repeated here byte for byte, the last line feed included.
const char* kUsage =
    "tarn-dictation: usage:\n"
    "  tarn-dictation status [--locale <id>]\n"
    "  tarn-dictation locales\n"
    "  tarn-dictation authorize\n"
    "  tarn-dictation listen [--locale <id>] [--on-device-only] [--max-seconds <n>]\n"
    "  tarn-dictation self-test\n";

// The code has been through exit_code(), so a crash shows as a number no exit can give: an abort
// (signal 6) reads -1006. Lines in out have no line feeds, while err has them put back.
struct Outcome {
  int code;
  std::vector<std::string> out;
  std::string err;
};

// Standard input is closed first, so a command that reads it meets the end instead of waiting.
// Both outputs are drained before wait(), because a child blocked on a full pipe would never exit.
Outcome run(const std::vector<std::string>& args, const Env& env = {}) {
  Child child(args, env);
  child.close_stdin();
  Outcome o;
  o.out = child.rest_of_out();
  for (auto& l : child.rest_of_err()) o.err += l + "\n";
  o.code = exit_code(child.wait());
  return o;
}

// Sound server that is not there: no default input.
const Env kNoServer = {{"PULSE_SERVER", "unix:/nonexistent/tarn-dictation-test/native"}};

// Covers no command, an unknown one, stray words, options of another command, missing values and
// numbers out of range. "inf" is there because the usual number parsers accept it, and "--locale
// --on-device-only" because an option name must not be taken as a value.
TEST(DictationCommandLine, BadCommandLinesPrintTheUsageAndExit64) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"dictate"},
      {"locales", "x"},
      {"authorize", "--locale", "en_US"},
      {"self-test", "now"},
      {"status", "--on-device-only"},
      {"status", "--max-seconds", "5"},
      {"listen", "--max-seconds", "0"},
      {"listen", "--max-seconds", "abc"},
      {"listen", "--max-seconds", "-3"},
      {"listen", "--max-seconds", "inf"},
      {"listen", "--max-seconds"},
      {"listen", "--locale"},
      {"listen", "--locale", ""},
      {"listen", "--locale", "--on-device-only"},
      {"listen", "--verbose"},
  };
  for (auto& args : cases) {
    // The arguments in brackets name the failing case, as in [self-test][now].
    std::string shown;
    for (auto& a : args) shown += "[" + a + "]";
    auto o = run(args, kNoServer);
    EXPECT_EQ(o.code, 64) << shown;
    EXPECT_TRUE(o.out.empty()) << shown;
    EXPECT_EQ(o.err, kUsage) << shown;
  }
}

// 100000 seconds come back as 86400, one day. A repeated option takes its last value (tr_TR, then
// de), a fraction such as 2.5 is kept, and without the option the limit is 600.
TEST(DictationCommandLine, OptionsAreParsedAndMaxSecondsIsCapped) {
  using tarn_dictation::parse_options;
  std::set<std::string> listen{"--locale", "--on-device-only", "--max-seconds"};
  auto o = parse_options(
      {"--max-seconds", "100000", "--locale", "tr_TR", "--on-device-only", "--locale", "de"}, listen);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->max_seconds, 86400);
  EXPECT_EQ(o->locale, "de");
  EXPECT_TRUE(o->on_device_only);
  EXPECT_EQ(parse_options({"--max-seconds", "2.5"}, listen)->max_seconds, 2.5);
  EXPECT_EQ(parse_options({}, listen)->max_seconds, 600);
  // Accepted by the program too: it gets as far as looking for a microphone.
  auto run_capped = run({"listen", "--max-seconds", "100000"}, kNoServer);
  // Exit 2 rather than 64 shows that the failure came after the command line was accepted.
  EXPECT_EQ(run_capped.code, 2);
}

TEST(DictationSelfTest, PassesThroughTheProgram) {
  auto o = run({"self-test"}, kNoServer);
  EXPECT_EQ(o.code, 0);
  ASSERT_EQ(o.out.size(), 1u);
  // The number of checks is written here and in the next test; adding or removing a self-test
  // check means changing both.
  EXPECT_EQ(o.out[0], R"({"ok":true,"checks":32})");
}

// The fixed-point writer with one fault: zero keeps the sign of what was rounded.
std::string negative_zero_writer(double value, int digits) {
  if (!std::isfinite(value)) value = 0;
  char buf[64];
  // For -0.0001 and 3 digits the product is -0.1, which std::round turns into -0.0; dividing keeps
  // the sign, and printf prints "-0.000".
  std::snprintf(buf, sizeof buf, "%.*f", digits,
                std::round(value * std::pow(10.0, digits)) / std::pow(10.0, digits));
  return buf;
}

TEST(DictationSelfTest, AWriterThatPrintsNegativeZeroFailsExactlyThatCheck) {
  tarn_dictation::Writer faulty{&negative_zero_writer};
  // Proves first that the fault really reaches the output through Writer; otherwise the self-test
  // below would be judged on a writer that works.
  ASSERT_EQ(faulty.encode(tarn_dictation::fixed(-0.0001, 3)), "-0.000");
  auto result = tarn_dictation::self_test(faulty);
  // Comparing the whole list also shows that no other check trips over this fault.
  EXPECT_EQ(result.failed, std::vector<std::string>{"encode: no negative zero"});
  EXPECT_EQ(tarn_dictation::encode(tarn_dictation::self_test_line(result)),
            R"({"ok":false,"failed":["encode: no negative zero"]})");
  auto good = tarn_dictation::self_test(tarn_dictation::Writer{});
  EXPECT_EQ(good.checks, 32);
  EXPECT_TRUE(good.failed.empty());
}

TEST(DictationJson, TextRoundTripsThroughAnotherReader) {
  // The space after \x07 matters: a hex escape takes in all the hex digits that follow it. U+2028
  // is three bytes in UTF-8 and U+1F399 four, which the size of 58 confirms before the text is
  // used.
  const std::string text = "quote \" slash \\ line \n tab \t bell \x07 separator \u2028 mic \U0001F399";
  ASSERT_EQ(text.size(), 58u);
  std::string line = tarn_dictation::encode(tarn_dictation::Json::Object{{"text", text}});
  EXPECT_NE(line.find("\\u0007"), std::string::npos);
  // JSON allows U+2028 unescaped, but some readers take it for a line end, so the escaped form is
  // required here.
  EXPECT_NE(line.find("\\u2028"), std::string::npos);
  EXPECT_EQ(nlohmann::json::parse(line)["text"], text);
  // Bytes that are not UTF-8 still make a line another reader accepts.
  EXPECT_EQ(nlohmann::json::parse(tarn_dictation::quote("a\xff\xc3")), "a\uFFFD\uFFFD");
}

TEST(DictationJson, ReaderRefusesWhatIsNotStrictBoundedJson) {
  using tarn_dictation::parse;
  // Among these are a leading zero, a lone surrogate, a raw tab inside a string and text after the
  // value, all of which lenient readers let through.
  for (std::string bad : {"", "{", "{\"cmd\":\"stop\"", "{\"cmd\":'stop'}", "[1,]", "01", "\"\xff\"",
                          "\"\\ud800\"", "{\"a\":1}x", "nul", "\"a\tb\""})
    EXPECT_FALSE(parse(bad)) << bad;
  // Nesting is allowed to depth 32 and refused from 33. The depth of 100000 would exhaust the
  // stack of a recursive reader that checked the limit too late.
  EXPECT_TRUE(parse(std::string(32, '[') + std::string(32, ']')));
  EXPECT_FALSE(parse(std::string(33, '[') + std::string(33, ']')));
  EXPECT_FALSE(parse(std::string(100000, '[') + std::string(100000, ']')));
  auto v = parse(R"( {"cmd":"stop","cmd":"cancel","n":-1.5e2,"s":"\u00fc\ud83c\udf99"} )");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v->get_string("cmd"), "cancel");
  EXPECT_EQ(v->get_number("n"), -150);
  EXPECT_EQ(*v->get_string("s"), "\u00fc\U0001F399");
}

TEST(DictationStatus, ReportsSixKeysInOrder) {
  Pulse pulse;
  auto o = run({"status", "--locale", "en_US"}, pulse.env());
  EXPECT_EQ(o.code, 0);
  ASSERT_EQ(o.out.size(), 1u);
  // Compared as text, because a parsed object would not show the order of the keys.
  EXPECT_EQ(o.out[0],
            R"({"speech":"authorized","microphone":"authorized","input_device":true,"locale":"en-US",)"
            R"("recognizer":true,"on_device":true})");

  Env env = kNoServer;
  // A setting that would be granted on asking is still reported as not_determined, so status
  // itself does not ask. The unknown microphone word below it reads as denied.
  env["TARN_DICTATION_SPEECH"] = "ask:authorized";
  env["TARN_DICTATION_MIC"] = "sometimes";
  o = run({"status", "--locale", "tr_TR"}, env);
  EXPECT_EQ(o.code, 0);
  ASSERT_EQ(o.out.size(), 1u);
  EXPECT_EQ(o.out[0],
            R"({"speech":"not_determined","microphone":"denied","input_device":false,"locale":"tr-TR",)"
            R"("recognizer":false,"on_device":false})");

  // A server without a source has no input device either.
  Pulse empty(false);
  // The part after @ does not reach the reported locale, which is plain en-US.
  o = run({"status", "--locale", "en_US@rg=trzzzz"}, empty.env());
  ASSERT_EQ(o.out.size(), 1u);
  EXPECT_EQ(parsed(o.out[0])["input_device"], false);
  EXPECT_EQ(parsed(o.out[0])["locale"], "en-US");
}

TEST(DictationLocales, OneSortedLineOfTheInstalledModels) {
  auto o = run({"locales"}, kNoServer);
  EXPECT_EQ(o.code, 0);
  ASSERT_EQ(o.out.size(), 1u);
  // The raw string needs its own delimiter j, since the )" after "United States" would end a plain
  // one.
  EXPECT_EQ(o.out[0], R"j({"locales":[{"id":"en-US","name":"English (United States)","on_device":true}]})j");

  // Models laid out as the system's: sorted by English name, not by folder.
  TempDir models;
  // By folder the order would be de, en, fr; by English name it is English, French, German, so the
  // expected line tells the two sorts apart.
  for (std::string name : {"en-us", "de-de", "fr-fr"}) {
    auto dir = models.path() / name;
    std::filesystem::create_directories(dir / name);
    std::ofstream(dir / (name + ".lm.bin")) << "";
    std::ofstream(dir / ("cmudict-" + name + ".dict")) << "";
  }
  std::filesystem::create_directories(models.path() / "xx-yy");  // not a whole model
  Env env = kNoServer;
  env["TARN_DICTATION_MODELS"] = models.path().string();
  o = run({"locales"}, env);
  ASSERT_EQ(o.out.size(), 1u);
  EXPECT_EQ(o.out[0], R"j({"locales":[{"id":"en-US","name":"English (United States)","on_device":true},)j"
                      R"j({"id":"fr-FR","name":"French (France)","on_device":true},)j"
                      R"j({"id":"de-DE","name":"German (Germany)","on_device":true}]})j");
}

TEST(DictationAuthorize, AsksOnlyWhenUndecided) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ask:denied", R"({"speech":"denied"})"},
      {"ask:authorized", R"({"speech":"authorized"})"},
      {"restricted", R"({"speech":"restricted"})"},
      {"", R"({"speech":"authorized"})"},
  };
  for (auto& [setting, line] : cases) {
    // A fresh copy for each case, so that one case's setting cannot stay behind for the last one,
    // which leaves the variable unset.
    Env env = kNoServer;
    if (!setting.empty()) env["TARN_DICTATION_SPEECH"] = setting;
    env["TARN_DICTATION_ASK_SECONDS"] = "0.2";
    auto o = run({"authorize"}, env);
    EXPECT_EQ(o.code, 0) << setting;
    EXPECT_EQ(o.out, std::vector<std::string>{line}) << setting;
  }
}

}  // namespace
}  // namespace tarn_dictation_test
