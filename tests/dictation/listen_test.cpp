// listen through a PulseAudio daemon of the test's own: real speech into a
// pipe source, source changes made with pactl, and the scripted recognizer
// where real audio cannot force a case.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <optional>

#include "tests/dictation/harness.hpp"
#include "tests/dictation/lines.hpp"
#include "tests/support/wait.hpp"

namespace tarn_dictation_test {
namespace {

using namespace std::chrono_literals;

// One sound daemon and one temporary directory for a test. A Child declared after its Listen is
// destroyed before it, so the daemon is still there while the program goes away.
struct Listen {
  Pulse pulse;
  TempDir dir;

  Env env(Env more = {}) {
    Env e = pulse.env();
    // insert leaves a key that is already present alone, so a value from pulse.env() wins over one
    // of the same name in `more`: callers can add variables here but not replace the daemon's.
    e.insert(more.begin(), more.end());
    return e;
  }
  // A scripted recognizer's file.
  Env scripted(const std::string& script, Env more = {}) {
    auto path = dir.path() / "script.json";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before a program can be started on it. Each call overwrites the same script.json, so an
    // Env returned earlier then names the newer script; use one script at a time per Listen.
    std::ofstream(path) << script;
    more["TARN_DICTATION_SCRIPT"] = path.string();
    return env(more);
  }
};

// Reads standard output up to the first line of this event.
Line until_event(Child& child, const std::string& event, std::vector<Line>* seen = nullptr) {
  while (auto text = child.out_line()) {
    Line line = parsed(*text);
    // Collected before the comparison, so the matching line itself is the last element of `seen`.
    // Lines passed over without `seen` are gone for later reads.
    if (seen) seen->push_back(line);
    if (line.value("event", "") == event) return line;
  }
  // A non-fatal failure: the caller goes on with a null value, whose dump() and ["text"] match
  // none of the expected texts, so its own checks fail as well.
  ADD_FAILURE() << "no " << event << " line";
  return {};
}

// Reads standard error up to a note with this text.
void until_note(Child& child, const std::string& note) {
  // The whole line has to match, prefix included. Notes read on the way are dropped, so a later
  // rest_of_err() holds only what came after this one.
  while (auto line = child.err_line())
    if (*line == "tarn-dictation: " + note) return;
  ADD_FAILURE() << "no note: " << note;
}

// The level the meter should report for a signal of this RMS: decibels from -50 to 0 spread evenly
// over 0 to 1. An RMS of 0.1 is -20 dB, so (-20 + 50) / 50 = 0.6; full scale, 1.0, gives 1.
double expected_level(double rms) {
  // The floor of 1e-7 keeps the logarithm finite for silence: it stands for -140 dB, which gives
  // -1.8 and is clamped to 0.
  return std::clamp((20 * std::log10(std::max(rms, 1e-7)) + 50) / 50, 0.0, 1.0);
}

TEST(DictationListen, HelloWorldStreamsPartialsAndStopGivesTheFinal) {
  Listen t;
  Child child({"listen", "--locale", "en_US"}, t.env());
  Line ready = parsed(*child.out_line());
  // Line keeps keys in the order they were written and dump() adds no spaces, so this compares key
  // order too. The locale given as en_US is reported as en-US.
  EXPECT_EQ(ready.dump(), R"({"event":"ready","locale":"en-US","on_device":true})");
  // Feeding starts only after ready was read, so the first word is not spoken before the session
  // listens.
  Feeder feed(t.pulse.fifo("mic"), speech_audio("hello world"), 1.0);
  std::vector<Line> partials;
  while (auto text = child.out_line()) {
    Line line = parsed(*text);
    if (line["event"] == "level") {
      EXPECT_GE(line["value"].get<double>(), 0.0);
      EXPECT_LE(line["value"].get<double>(), 1.0);
      continue;
    }
    ASSERT_EQ(line["event"], "partial") << *text;
    if (!partials.empty()) {
      // Only neighbours are compared: a partial is written when the text changed, though an
      // earlier text may come back later.
      EXPECT_NE(line["text"], partials.back()["text"]) << "repeated partial";
    }
    partials.push_back(line);
    if (line["text"].get<std::string>().find("world") != std::string::npos) break;
  }
  // The loop stops at the first partial with "world", so a second one proves that some text was
  // shown before the phrase was complete.
  ASSERT_GE(partials.size(), 2u);
  feed.join();
  child.write_stdin("{\"cmd\":\"stop\"}\n");
  // Recognition can still refine the text between the loop's last partial and the stop. `rest`
  // catches those lines, and the newest partial among them replaces `last`, because the final has
  // to equal what was shown last.
  std::vector<Line> rest;
  Line final = until_event(child, "final", &rest);
  std::string last = partials.back()["text"];
  for (auto& l : rest)
    if (l["event"] == "partial") last = l["text"];
  EXPECT_EQ(final["text"], last);
  EXPECT_NE(final["text"].get<std::string>().find("world"), std::string::npos);
  // The final closes the output: a level or partial line after it fails here.
  EXPECT_TRUE(child.rest_of_out().empty());
  EXPECT_EQ(exit_code(child.wait()), 0);
}

TEST(DictationListen, LevelLinesFollowTheSignalAtMostEvery50Ms) {
  Listen t;
  double rms = 0;
  std::string tone = tone_audio(3, 0.25, &rms);
  // A script keeps the recognizer out of the way: this is about the meter.
  auto start = Clock::now();
  Child child({"listen"}, t.scripted("{}"));
  until_event(child, "ready");
  // Faster than real time, so buffers come closer together than 50 ms.
  Feeder feed(t.pulse.fifo("mic"), tone, 4.0);
  feed.join();
  child.write_stdin("{\"cmd\":\"stop\"}\n");
  std::vector<Line> lines;
  until_event(child, "final", &lines);
  EXPECT_EQ(exit_code(child.wait()), 0);
  // The clock started before the program and is read after its exit, so this span covers more than
  // the time the meter ran. The limit below can therefore only be too generous, not too tight.
  double elapsed_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  size_t levels = 0;
  for (auto& l : lines) {
    if (l["event"] != "level") continue;
    ++levels;
    // A tolerance of 0.01 on a scale 50 dB wide is half a decibel. It holds for each level line of
    // the session, not for an average.
    EXPECT_NEAR(l["value"].get<double>(), expected_level(rms), 0.01) << l.dump();
  }
  EXPECT_GE(levels, 5u);
  // Lines at least 50 ms apart have one gap fewer than there are lines: 1000 ms leaves room for 20
  // gaps, so 21 lines.
  EXPECT_LE(static_cast<double>(levels - 1), elapsed_ms / 50);
}

TEST(DictationListen, MaxSecondsStopsTheSessionOnItsOwn) {
  Listen t;
  // Taken before the program starts, so start-up time is counted and the lower bound of 5 s cannot
  // fail merely because the timer began before ready was read.
  auto start = Clock::now();
  Child child({"listen", "--max-seconds", "5"}, t.env());
  until_event(child, "ready");
  Line final = until_event(child, "final");
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // No audio is fed and no command is sent: the timer alone ends the session, and it does so as a
  // stop with an empty text, not as a cancel or an error.
  EXPECT_EQ(final["text"], "");
  EXPECT_GE(seconds, 5.0);
  // The 4 s above the limit leave room for start-up and for the wait of up to 3 s for a final
  // result.
  EXPECT_LT(seconds, 9.0);
  EXPECT_EQ(exit_code(child.wait()), 0);
}

TEST(DictationListen, StandardInputDecidesHowTheSessionEnds) {
  Listen t;
  {
    // Closed at once: cancelled.
    Child child({"listen"}, t.env());
    child.close_stdin();
    // The program may or may not have written ready before it noticed the closed input, so only
    // the last line is fixed.
    auto lines = parsed(child.rest_of_out());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().dump(), R"({"event":"cancelled"})");
    EXPECT_EQ(exit_code(child.wait()), 0);
  }
  {
    // "stop" while the permission question is open: an empty final.
    Child child({"listen"},
                t.env({{"TARN_DICTATION_SPEECH", "ask:authorized"}, {"TARN_DICTATION_ASK_SECONDS", "60"}}));
    child.write_stdin("{\"cmd\":\"stop\"}\n");
    // The whole output is this one line: the session ended before listening began, so no ready
    // comes first.
    EXPECT_EQ(child.rest_of_out(), std::vector<std::string>{R"({"event":"final","text":""})"});
    EXPECT_EQ(exit_code(child.wait()), 0);
  }
  {
    // And "cancel" then.
    Child child({"listen"},
                t.env({{"TARN_DICTATION_MIC", "ask:authorized"}, {"TARN_DICTATION_ASK_SECONDS", "60"}}));
    child.write_stdin("{\"cmd\":\"cancel\"}\n");
    // As above, but with the microphone's question open instead of the speech one.
    EXPECT_EQ(child.rest_of_out(), std::vector<std::string>{R"({"event":"cancelled"})"});
    EXPECT_EQ(exit_code(child.wait()), 0);
  }
  {
    // Lines that are not commands are noted and skipped; blank ones silently.
    Child child({"listen"}, t.env());
    until_event(child, "ready");
    // Five of these lines leave a note: bare text, a number as the command, an array, an unknown
    // command, and "Stop", since command names are case-sensitive. The empty line and the one of
    // spaces leave none.
    child.write_stdin("stop\n{\"cmd\":1}\n[\"stop\"]\n{\"cmd\":\"pause\"}\n\n   \n{\"cmd\":\"Stop\"}\n");
    // Spaces around and inside the object do not matter: this one is taken as a command.
    child.write_stdin("  { \"cmd\" : \"cancel\" }  \n");
    EXPECT_EQ(until_event(child, "cancelled").dump(), R"({"event":"cancelled"})");
    EXPECT_EQ(exit_code(child.wait()), 0);
    // Compared as a complete list in order, which also proves that the blank lines and the
    // accepted cancel wrote nothing.
    EXPECT_EQ(child.rest_of_err(), (std::vector<std::string>{
                                       "tarn-dictation: ignored stdin line: stop",
                                       R"(tarn-dictation: ignored stdin line: {"cmd":1})",
                                       R"(tarn-dictation: ignored stdin line: ["stop"])",
                                       R"(tarn-dictation: ignored stdin line: {"cmd":"pause"})",
                                       R"(tarn-dictation: ignored stdin line: {"cmd":"Stop"})",
                                   }));
  }
}

TEST(DictationListen, HostileStandardInputIsNotedAndSkipped) {
  Listen t;
  Child child({"listen"}, t.scripted(R"({"segments":[{"events":[{"at":0.05,"partial":"Hello"}]}]})"));
  until_event(child, "ready");
  // Waits until there is text, so that the final at the end can show the session kept it through
  // all the bad lines.
  until_event(child, "partial");
  // A single line of a little over 10 MiB. It is well-formed JSON with a string command, so only
  // its size and its unknown name set it apart.
  std::string huge = "{\"cmd\":\"" + std::string(10 << 20, 'x') + "\"}\n";
  // A parser that calls itself for each level could exhaust its stack on 100000 open brackets.
  std::string nested = std::string(100000, '[') + std::string(100000, ']') + "\n";
  std::string deep_object;
  for (int i = 0; i < 100000; ++i) deep_object += "{\"cmd\":";
  // Well-formed too, with "stop" as the innermost value: only a string directly under the outer
  // "cmd" is a command, so this must not end the session.
  deep_object += "\"stop\"" + std::string(100000, '}') + "\n";
  child.write_stdin(huge);
  child.write_stdin("{\"cmd\":\"st\xff\xfeop\"}\n");
  child.write_stdin(nested);
  child.write_stdin(deep_object);
  // Sent last: the final it brings proves that the program read past all four lines before it and
  // still obeys.
  child.write_stdin("{\"cmd\":\"stop\"}\n");
  EXPECT_EQ(until_event(child, "final")["text"], "Hello");
  EXPECT_EQ(exit_code(child.wait()), 0);
  auto notes = child.rest_of_err();
  ASSERT_EQ(notes.size(), 4u);
  const std::string prefix = "tarn-dictation: ignored stdin line: ";
  // A note quotes at most the first 200 bytes of a line: the 8 bytes of {"cmd":" and 192 of the
  // x's.
  EXPECT_EQ(notes[0], prefix + "{\"cmd\":\"" + std::string(192, 'x'));
  // The bytes that are not valid UTF-8 come back in the note unchanged.
  EXPECT_EQ(notes[1], prefix + "{\"cmd\":\"st\xff\xfeop\"}");
  EXPECT_EQ(notes[2], prefix + std::string(200, '['));
  // Only the first 7 bytes after the prefix are compared, enough to tell which line the note is
  // about.
  EXPECT_EQ(notes[3].substr(0, prefix.size() + 7), prefix + "{\"cmd\":");
}

TEST(DictationListen, RefusalsEndWithTheirErrorAndExit2) {
  Listen t;
  // A running daemon without a source. The "no server" row below has no daemon at all, and both
  // must end in the same no_microphone error.
  Pulse empty(false);
  TempDir no_models;
  const std::string script_remote = R"({"on_device":false})";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    Env env;
    std::string line;
  };
  // The environments are made while the table is built, so the script file exists before the first
  // row runs. An unknown permission answer counts as denied. A restricted microphone gets the same
  // error as a denied one, while restricted speech has a code of its own. Messages name the locale
  // with a hyphen, however it was given.
  const std::vector<Case> cases = {
      {"speech denied",
       {"listen"},
       t.env({{"TARN_DICTATION_SPEECH", "denied"}}),
       R"({"event":"error","code":"speech_denied","message":"Speech recognition is turned off for Vireo."})"},
      {"speech answered denied",
       {"listen"},
       t.env({{"TARN_DICTATION_SPEECH", "ask:denied"}}),
       R"({"event":"error","code":"speech_denied","message":"Speech recognition is turned off for Vireo."})"},
      {"speech unknown",
       {"listen"},
       t.env({{"TARN_DICTATION_SPEECH", "blocked"}}),
       R"({"event":"error","code":"speech_denied","message":"Speech recognition is turned off for Vireo."})"},
      {"speech restricted",
       {"listen"},
       t.env({{"TARN_DICTATION_SPEECH", "restricted"}}),
       R"({"event":"error","code":"speech_restricted","message":"Speech recognition is restricted on this Mac."})"},
      {"mic denied",
       {"listen"},
       t.env({{"TARN_DICTATION_MIC", "denied"}}),
       R"({"event":"error","code":"mic_denied","message":"Microphone access is turned off for Vireo."})"},
      {"mic answered denied",
       {"listen"},
       t.env({{"TARN_DICTATION_MIC", "ask:restricted"}}),
       R"({"event":"error","code":"mic_denied","message":"Microphone access is turned off for Vireo."})"},
      {"mic restricted",
       {"listen"},
       t.env({{"TARN_DICTATION_MIC", "restricted"}}),
       R"({"event":"error","code":"mic_denied","message":"Microphone access is turned off for Vireo."})"},
      {"no source",
       {"listen"},
       empty.env(),
       R"({"event":"error","code":"no_microphone","message":"No microphone is connected to this Mac."})"},
      {"no server",
       {"listen"},
       {{"PULSE_SERVER", "unix:/nonexistent/tarn-dictation-test/native"}},
       R"({"event":"error","code":"no_microphone","message":"No microphone is connected to this Mac."})"},
      {"no model",
       {"listen", "--locale", "en_US"},
       t.env({{"TARN_DICTATION_MODELS", no_models.path().string()}}),
       R"({"event":"error","code":"unavailable","message":"Dictation isn't available for en-US right now."})"},
      {"unsupported locale",
       {"listen", "--locale", "tr_TR"},
       t.env(),
       R"({"event":"error","code":"unavailable","message":"Dictation isn't available for tr-TR right now."})"},
      {"on-device rule",
       {"listen", "--on-device-only", "--locale", "en_US"},
       t.scripted(script_remote),
       R"({"event":"error","code":"on_device_unavailable",)"
       R"("message":"Dictation in en-US can't run on this Mac, and on-device only is on."})"},
  };
  for (auto& c : cases) {
    Child child(c.args, c.env);
    // The error is the only line: a refused session does not say ready first.
    EXPECT_EQ(child.rest_of_out(), std::vector<std::string>{c.line}) << c.name;
    EXPECT_EQ(exit_code(child.wait()), 2) << c.name;
  }
  // Without the rule the same recognizer listens, off the device.
  Child child({"listen", "--locale", "en_US"}, t.scripted(script_remote));
  EXPECT_EQ(parsed(*child.out_line()).dump(), R"({"event":"ready","locale":"en-US","on_device":false})");
}

// A second source beside the default "mic", before the session starts.
void second_source(Listen& t) {
  t.pulse.add_source("mic2");
  // Names the default explicitly, so the tests do not depend on which source the server prefers
  // once a second one is there.
  t.pulse.pactl("set-default-source mic");
}

// Source changes: the first removes the default source (the other takes its
// place), the second brings it back, then the default moves twice.
void change_sources(Listen& t, Child& child) {
  // The space after "mic" in the pattern keeps the module of "mic2" from matching. The index is
  // looked up before anything changes, while the original module is still loaded.
  std::string index = t.pulse.pactl("list short modules | awk '/source_name=mic /{print $1}'");
  for (int n = 1; n <= 4; ++n) {
    switch (n) {
      case 1:
        // The listing ends in a line feed, which is cut off so that the index alone reaches the
        // command.
        t.pulse.pactl("unload-module " + index.substr(0, index.find('\n')));
        break;
      case 2:
        t.pulse.add_source("mic");
        t.pulse.pactl("set-default-source mic");
        break;
      case 3:
        t.pulse.pactl("set-default-source mic2");
        break;
      case 4:
        t.pulse.pactl("set-default-source mic");
        break;
    }
    until_note(child, "audio input configuration changed; restart " + std::to_string(n) + " of 3");
  }
}

TEST(DictationListen, SourceChangesRestartThreeTimesThenEndTheSession) {
  {
    Listen t;
    second_source(t);
    Child child({"listen"}, t.env());
    until_event(child, "ready");
    change_sources(t, child);
    // Nothing was recognized in this session, so it ends with the microphone's error and exit code
    // 2 instead of an empty final.
    EXPECT_EQ(until_event(child, "error").dump(),
              R"({"event":"error","code":"mic_unavailable","message":"The microphone was disconnected."})");
    EXPECT_EQ(exit_code(child.wait()), 2);
  }
  {
    // With text so far, the session ends with it.
    Listen t;
    second_source(t);
    Child child({"listen"},
                t.scripted(R"({"segments":[{"events":[{"at":0.05,"partial":"Hello there."}]}]})"));
    // The text has to exist before the first change; otherwise this would be the case above.
    until_event(child, "partial");
    change_sources(t, child);
    EXPECT_EQ(until_event(child, "final").dump(), R"({"event":"final","text":"Hello there."})");
    EXPECT_EQ(exit_code(child.wait()), 0);
  }
}

// One scripted session and all it must leave behind: the lines after ready, the exit code and the
// notes on standard error. `stop_after` counts partial lines the program wrote, not those in the
// script, and means nothing when `stop` is false.
struct ScriptCase {
  std::string name;
  std::string script;
  bool stop;  // send "stop" once `stop_after` partial lines arrived
  size_t stop_after;
  std::vector<std::string> lines;  // after ready, levels left out
  int code;
  std::vector<std::string> notes;
};

// Joins segment objects into one script, to be played in this order: two elements A and B give
// {"segments":[A,B]}.
std::string segments(const std::vector<std::string>& each) {
  std::string s = R"({"segments":[)";
  for (size_t i = 0; i < each.size(); ++i) s += (i ? "," : "") + each[i];
  return s + "]}";
}

std::vector<std::string> repeat(const std::string& s, int n) { return std::vector<std::string>(n, s); }

std::vector<std::string> concat(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(DictationListen, ScriptedSegmentsFollowTheSegmentRules) {
  // A segment that ends after 0.02 s with no text. The rows below use it to build runs of quick
  // empty segments; `no_speech` counts as one as well.
  const std::string quick = R"({"events":[{"at":0.02,"final":""}]})";
  const std::string no_speech = R"({"events":[{"at":0.02,"error":1110}]})";
  // Texts of successive segments are joined with a space: "Hello there." and then "How are" give
  // "Hello there. How are". The first script holds six partials and finals before its last, but
  // repeated texts write no line, so "stop" goes out after four. In the reset row, eight quick
  // segments pass without harm because the 1.2 s one splits them into four and four; five in a row
  // end the session.
  const std::vector<ScriptCase> cases = {
      {"no speech only ends a segment; text runs across segments",
       segments({R"({"events":[{"at":0.05,"partial":"Hello"},{"at":0.1,"partial":"Hello there."},)"
                 R"({"at":0.15,"final":"Hello there."}]})",
                 R"({"events":[{"at":1.1,"error":1110}]})",
                 R"({"events":[{"at":0.05,"partial":"How are"},{"at":0.1,"partial":"How are"},)"
                 R"({"at":0.15,"partial":"How are you?"}]})"}),
       true,
       4,
       {R"({"event":"partial","text":"Hello"})", R"({"event":"partial","text":"Hello there."})",
        R"({"event":"partial","text":"Hello there. How are"})",
        R"({"event":"partial","text":"Hello there. How are you?"})",
        R"({"event":"final","text":"Hello there. How are you?"})"},
       0,
       {}},
      {"five quick empty segments",
       segments(concat({repeat(quick, 3), {no_speech, quick}})),
       false,
       0,
       {R"({"event":"error","code":"recognition_failed","message":"Speech recognition stopped responding."})"},
       1,
       {}},
      {"five quick empty segments after text",
       segments(concat(
           {{R"({"events":[{"at":0.02,"partial":"Hi."},{"at":0.04,"final":"Hi."}]})"}, repeat(quick, 5)})),
       false,
       0,
       {R"({"event":"partial","text":"Hi."})", R"({"event":"final","text":"Hi."})"},
       0,
       {}},
      {"a 1.2 s segment resets the count",
       segments(concat({repeat(quick, 4),
                        {R"({"events":[{"at":1.2,"final":""}]})"},
                        repeat(quick, 4),
                        {R"({"events":[{"at":0.02,"partial":"still here"}]})"}})),
       true,
       1,
       {R"({"event":"partial","text":"still here"})", R"({"event":"final","text":"still here"})"},
       0,
       {}},
      {"no final within 3 s",
       segments({R"({"events":[{"at":0.02,"partial":"Hello"}],"final_on_end":false})"}),
       true,
       1,
       {R"({"event":"partial","text":"Hello"})", R"({"event":"final","text":"Hello"})"},
       0,
       {"tarn-dictation: no final result within 3 s; using the text so far"}},
      {"recognition error",
       segments({R"({"events":[{"at":0.02,"error":7,"message":"The network is gone."}]})"}),
       false,
       0,
       {R"({"event":"error","code":"recognition_failed","message":"The network is gone."})"},
       1,
       {}},
      {"recognition error after text",
       segments({R"({"events":[{"at":0.02,"partial":"Hi"},{"at":0.04,"error":7,"message":"Lost."}]})"}),
       false,
       0,
       {R"({"event":"partial","text":"Hi"})", R"({"event":"final","text":"Hi"})"},
       0,
       {"tarn-dictation: recognition ended early: Lost."}},
  };
  Listen t;
  for (auto& c : cases) {
    Child child({"listen"}, t.scripted(c.script));
    ASSERT_EQ(parsed(*child.out_line())["event"], "ready") << c.name;
    std::vector<std::string> got;
    size_t partials = 0;
    while (auto text = child.out_line()) {
      Line line = parsed(*text);
      if (line["event"] == "level") continue;
      got.push_back(*text);
      // The increment comes first, so every partial is counted whether or not the row sends a
      // stop. Equality, not "at least", makes sure the command is sent just once.
      if (line["event"] == "partial" && ++partials == c.stop_after && c.stop)
        child.write_stdin("{\"cmd\":\"stop\"}\n");
    }
    // The raw text is compared, so spacing and key order count as well as the values.
    EXPECT_EQ(got, c.lines) << c.name;
    EXPECT_EQ(exit_code(child.wait()), c.code) << c.name;
    // An empty list in a row demands that standard error stayed silent.
    EXPECT_EQ(child.rest_of_err(), c.notes) << c.name;
  }
}

// The record streams on the test's sound server, one line each.
int record_streams(const Listen& t) {
  std::string outputs = t.pulse.pactl("list short source-outputs");
  return static_cast<int>(std::count(outputs.begin(), outputs.end(), '\n'));
}

// The reader goes mid-listen and keeps standard input open: the session ends
// on its own, by an exit rather than the broken-pipe signal, and takes its
// record stream with it. A source nobody feeds delivers no samples, so no
// line is written whose failure could tell: the far end's close is seen
// without one. A program started with no standard output at all has no
// reader from the start.
TEST(DictationListen, AReaderThatGoesEndsTheSession) {
  struct Case {
    std::string name;
    Stdout out;
    bool metering;      // a tone keeps level lines coming
    bool stop_reading;  // the socket's reading side shut, its descriptor kept: only a write can tell
  };
  const std::vector<Case> cases = {
      {"pipe closed while the meter writes", Stdout::Pipe, true, false},
      {"pipe closed in silence", Stdout::Pipe, false, false},
      {"socket closed in silence", Stdout::Socket, false, false},
      {"socket that stops reading while the meter writes", Stdout::Socket, true, true},
      {"no standard output from the start", Stdout::Closed, false, false},
  };
  double rms = 0;
  // Longer than any row: each stops its feed when it is done.
  const std::string tone = tone_audio(60, 0.25, &rms);
  for (const auto& c : cases) {
    Listen t;
    auto started = Clock::now();
    Child child({"listen"}, t.scripted("{}"), c.out);
    std::optional<Feeder> feed;
    // The row without standard output has nothing to wait for: no ready can be read, and the
    // program should already be on its way out.
    if (c.out != Stdout::Closed) {
      until_event(child, "ready");
      if (c.metering) {
        feed.emplace(t.pulse.fifo("mic"), tone);
        // Makes sure level lines are really being written before the reader goes, so that the rows
        // with a tone meet the failing write.
        until_event(child, "level");
      }
      // Without this, the check for 0 streams at the end would also pass for a program that never
      // recorded.
      ASSERT_EQ(record_streams(t), 1) << c.name;
      if (c.stop_reading) {
        child.stop_reading_stdout();
      } else {
        child.close_stdout();
      }
    }
    // Reading to the end of standard error waits for the program without touching its standard
    // input, which stays open: the closed output alone must end the session. It leaves exactly one
    // note.
    EXPECT_EQ(child.rest_of_err(),
              std::vector<std::string>{"tarn-dictation: standard output closed; listening ended"})
        << c.name;
    int status = child.wait();
    if (c.out == Stdout::Closed) {
      EXPECT_LT(Clock::now() - started, 1s) << c.name;
    }
    // Tells a normal exit from death by SIGPIPE, which a write to a pipe without a reader raises
    // by default.
    EXPECT_TRUE(WIFEXITED(status)) << c.name << ": " << exit_code(status);
    EXPECT_EQ(exit_code(status), 2) << c.name;
    // Polled, because the server may drop the stream a moment after the program has gone.
    EXPECT_TRUE(tarn_test::wait_until([&] { return record_streams(t) == 0; })) << c.name;
    if (feed) feed->stop();
  }
}

TEST(DictationListen, AStalledReaderHoldsUpNeitherTheCaptureNorTheEnd) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool send_stop;
  };
  const std::vector<Case> cases = {
      {"stop from standard input", {"listen"}, true},
      {"the max-seconds timer", {"listen", "--max-seconds", "3"}, false},
  };
  // No final comes: the session ends by the grace, whose note shows that
  // the main loop ran on.
  const std::string script = R"({"segments":[{"events":[],"final_on_end":false}]})";
  double rms = 0;
  // Longer than the session: the meter keeps calling for room.
  const std::string tone = tone_audio(6, 0.25, &rms);
  // A small pipe fills after few lines. The filler leaves 34 bytes free: one level line of up to
  // 32 fits, and then at most a few bytes remain, too few for the next.
  constexpr int kPipe = 4096;
  constexpr int kLevelLine = 32;  // {"event":"level","value":0.123} and its line feed
  for (const auto& c : cases) {
    Listen t;
    Child child(c.args, t.scripted(script));
    ASSERT_EQ(child.resize_stdout_pipe(kPipe), kPipe) << c.name;
    // Waits for the first output, the ready line, so that it stands in the pipe ahead of the
    // filler.
    ASSERT_TRUE(tarn_test::wait_until([&] { return child.unread_stdout() > 0; })) << c.name;
    // Lines the reader has not read stand in the pipe, with room for one
    // level line more.
    auto filler = child.stuff_stdout(kLevelLine + 2);
    ASSERT_TRUE(filler) << c.name;
    Feeder feed(t.pulse.fifo("mic"), tone);
    // Nothing is read while the meter fills the pipe.
    ASSERT_TRUE(tarn_test::wait_until([&] { return child.unread_stdout() > kPipe - kLevelLine; }))
        << c.name << ": " << child.unread_stdout();
    if (c.send_stop) child.write_stdin("{\"cmd\":\"stop\"}\n");
    // The session stops while the reader still reads nothing; its final
    // waits for the reader alone.
    until_note(child, "no final result within 3 s; using the text so far");
    // Only now is the pipe read. What was waiting comes out in order, and the final follows once
    // there is room.
    std::vector<std::string> lines = child.rest_of_out();
    ASSERT_GE(lines.size(), 3u) << c.name;
    EXPECT_EQ(parsed(lines.front())["event"], "ready") << c.name;
    EXPECT_EQ(lines.back(), R"({"event":"final","text":""})") << c.name;
    // Found once and whole: no level line was written into the middle of it or cut short by it.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), *filler), 1) << c.name;
    // Leaves out the first and last lines, checked above. Between them only the filler and whole
    // level lines may stand; a line cut off by the full pipe would fail to parse.
    for (size_t i = 1; i + 1 < lines.size(); ++i) {
      if (lines[i] == *filler) continue;
      EXPECT_EQ(parsed(lines[i])["event"], "level") << c.name;
    }
    EXPECT_EQ(exit_code(child.wait()), 0) << c.name;
  }
}

// How a session ends when its audio input goes for good: with the text so
// far, or with the microphone's error when nothing was heard.
struct LostCase {
  std::string name;
  std::string script;
  std::string line;
  int code;
};

const std::vector<LostCase>& lost_cases() {
  static const std::vector<LostCase> cases = {
      {"no text yet", "{}",
       R"({"event":"error","code":"mic_unavailable","message":"The microphone was disconnected."})", 2},
      {"with text so far", R"({"segments":[{"events":[{"at":0.05,"partial":"Hello there."}]}]})",
       R"({"event":"final","text":"Hello there."})", 0},
  };
  return cases;
}

// Listens until `lose` has taken the input away; then the session ends on
// its own with the case's closing line and one note that begins `note`.
void expect_lost_input_ends_the_session(const std::function<void(Listen&)>& lose, const std::string& note) {
  // Each case gets a fresh Listen, because `lose` may leave the daemon dead or without the stream.
  for (const auto& c : lost_cases()) {
    Listen t;
    Child child({"listen"}, t.scripted(c.script));
    until_event(child, "ready");
    // Exit code 0 marks the case with text. Its partial must have arrived before the input goes,
    // or there would be nothing to end with.
    if (c.code == 0) until_event(child, "partial");
    lose(t);
    std::string last;
    while (auto text = child.out_line()) {
      // Level lines may still come in up to the loss. The last other line is the one the session
      // closed with, and the loop runs until the output ends.
      if (parsed(*text)["event"] != "level") last = *text;
    }
    EXPECT_EQ(last, c.line) << c.name;
    EXPECT_EQ(exit_code(child.wait()), c.code) << c.name;
    auto notes = child.rest_of_err();
    ASSERT_EQ(notes.size(), 1u) << c.name;
    // Only the beginning is compared, since the rest gives the reason for this particular loss.
    EXPECT_TRUE(notes[0].starts_with("tarn-dictation: " + note)) << notes[0];
  }
}

TEST(DictationListen, TheSoundServerGoneEndsTheSession) {
  expect_lost_input_ends_the_session([](Listen& t) { t.pulse.kill_now(); }, "audio input lost: ");
}

TEST(DictationListen, TheRecordStreamKilledByTheServerEndsTheSession) {
  // The server runs on and keeps the source; only the program's own record
  // stream (the one source output, there since "ready") is ended.
  expect_lost_input_ends_the_session(
      [](Listen& t) {
        std::string outputs = t.pulse.pactl("list short source-outputs");
        // Inside the lambda a failed ASSERT leaves only the lambda; the helper then goes on, and
        // its own checks decide.
        ASSERT_EQ(std::count(outputs.begin(), outputs.end(), '\n'), 1) << outputs;
        // The index is the first column of the listing, so everything from the first blank or tab
        // on is cut off.
        std::string index = outputs.substr(0, outputs.find_first_of(" \t"));
        // An empty answer is taken to mean that the server carried out the command.
        ASSERT_EQ(t.pulse.command("kill-source-output " + index), "");
      },
      "audio input lost: record stream ended: ");
}

TEST(DictationListen, TheRecognizerScriptIsARegularFileOfBoundedSize) {
  Listen t;
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
  // The program has to find out what the path is without waiting on it.
  const auto fifo = t.dir.path() / "script.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const auto large = t.dir.path() / "large.json";
  // Well-formed, and larger than any script: were it read, the recognizer
  // would be off the device.
  std::ofstream(large) << R"({"on_device":false,"pad":")" << std::string(2 << 20, 'x') << "\"}";
  struct Case {
    std::string name;
    std::string path;
    std::string note;
  };
  const std::vector<Case> cases = {
      {"endless device", "/dev/zero", "not a regular file"},
      {"FIFO without a writer", fifo.string(), "not a regular file"},
      {"larger than the bound", large.string(), "larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    Child child({"listen"}, t.env({{"TARN_DICTATION_SCRIPT", c.path}}));
    // The limit turns a hang into a failure: a program that read /dev/zero to its end or waited
    // for the FIFO's writer would not get to ready.
    auto ready = child.out_line(10s);
    ASSERT_TRUE(ready) << c.name;
    // on_device is true although the large file says false, so its content was not used. A script
    // that is refused costs a note, not the session, which still listens and obeys stop.
    EXPECT_EQ(*ready, R"({"event":"ready","locale":"en-US","on_device":true})") << c.name;
    child.write_stdin("{\"cmd\":\"stop\"}\n");
    EXPECT_EQ(until_event(child, "final")["text"], "") << c.name;
    EXPECT_EQ(exit_code(child.wait()), 0) << c.name;
    EXPECT_EQ(child.rest_of_err(),
              std::vector<std::string>{"tarn-dictation: recognizer script not read: " + c.note})
        << c.name;
  }
}

}  // namespace
}  // namespace tarn_dictation_test
