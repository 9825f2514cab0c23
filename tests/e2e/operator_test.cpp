// TarnOperator against a real desktop: Xvfb, openbox, the accessibility bus
// and GTK 3 and Qt 5 windows, read back by xwininfo, pyatspi, xdotool and
// identify.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/support/build_paths.hpp"
#include "tests/support/operator_desktop.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

namespace operator_test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using tarn_test::OperatorDesktop;
using tarn_test::Ran;

// The answer of one run: exactly one line, exit status 0.
json answer_of(const Ran& r) {
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(!r.out.empty() && r.out.back() == '\n' && r.out.find('\n') == r.out.size() - 1)
      << r.out.substr(0, 200);
  return json::parse(r.out);
}

std::string error_of(const Ran& r) { return answer_of(r).value("error", ""); }

TEST(OperatorCommandLine, EveryArgumentShapeAnswersOneLine) {
  OperatorDesktop desktop;
  const std::vector<std::vector<std::string>> invalid = {
      {},
      {"{}", "{}"},
      {"[1]"},
      {"12"},
      {"{\"app\":"},
      {"{\"app\":\"\xff\"}"},
      {std::string(100'000, '[')},
      // Well-formed but nested deeper than any request is (one argument can
      // carry at most 128 KiB).
      {"{\"a\":" + std::string(60'000, '[') + std::string(60'000, ']') + "}"}};
  for (const auto& args : invalid) {
    std::vector<std::string> argv = {tarn_test::operator_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    EXPECT_EQ(answer_of(desktop.run(argv)), json({{"error", "Invalid arguments."}}));
  }
  // No display and no bus at all: the self-test needs neither.
  json self =
      answer_of(desktop.run({tarn_test::operator_binary(), "--self-test"},
                            {{"DISPLAY", ":9999"}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}}));
  EXPECT_EQ(self,
            json::parse(R"({"ok":true,"actions":["observe","click","type","key","scroll"],"controls":true,)"
                        R"("permissions_requested":false})"));
}

class OperatorFixture : public ::testing::Test {
 protected:
  OperatorDesktop desktop;

  json observe() { return answer_of(desktop.operate(R"({"app":"tarn-fixture","action":"observe"})")); }

  // The request of an action planned on `seen`, with `extra` members.
  std::string planned(const json& seen, json extra) {
    json r = {{"app", "tarn-fixture"},           {"expected_window", seen["window_id"]},
              {"expected_x", seen["window_x"]},  {"expected_y", seen["window_y"]},
              {"expected_width", seen["width"]}, {"expected_height", seen["height"]}};
    r.update(extra);
    return r.dump();
  }
  json control(const json& seen, const std::string& label) {
    for (const auto& c : seen["controls"])
      if (c["label"] == label) return c;
    ADD_FAILURE() << "no control " << label;
    return json::object();
  }
  static std::string texts(const json& seen) {
    std::string all;
    for (const auto& e : seen["elements"]) all += e["text"].get<std::string>() + "|";
    return all;
  }
  std::pair<int, int> pointer() {
    std::string out = desktop.shell("xdotool getmouselocation --shell");
    int x = -1, y = -1;
    sscanf(out.c_str(), "X=%d\nY=%d", &x, &y);
    return {x, y};
  }
  int fixture_pid() {
    return std::stoi(desktop.shell("xdotool search --classname tarn-fixture getwindowpid"));
  }
};

TEST_F(OperatorFixture, ObservationAgreesWithTheDisplayAndTheAccessibilityTree) {
  // An ordinary window with the window manager's title bar and borders, and
  // one without: either is measured by its own area, as the display has it.
  for (const bool framed : {false, true}) {
    SCOPED_TRACE(framed ? "framed" : "undecorated");
    std::map<std::string, std::string> env;
    if (!framed) env["TARN_FIXTURE_UNDECORATED"] = "1";
    desktop.start_fixture("plain", 640, 480, env);
    json seen = observe();
    ASSERT_EQ(seen.size(), 13u) << seen.dump().substr(0, 300);
    uint32_t id = seen["window_id"];
    std::string info = desktop.shell("xwininfo -id " + std::to_string(id));
    auto field = [&](const std::string& name) {
      auto at = info.find(name);
      return at == std::string::npos ? -1 : std::stoi(info.substr(at + name.size()));
    };
    EXPECT_EQ(seen["window_x"], field("Absolute upper-left X:"));
    EXPECT_EQ(seen["window_y"], field("Absolute upper-left Y:"));
    EXPECT_EQ(seen["width"], field("Width:"));
    EXPECT_EQ(seen["height"], field("Height:"));
    EXPECT_NE(info.find("\"Operator Fixture\""), std::string::npos);
    EXPECT_EQ(seen["window"], "Operator Fixture");
    EXPECT_EQ(desktop.shell(
                  "xwininfo -name 'Operator Fixture' | sed -n 's/.*Window id: \\(0x[0-9a-f]*\\).*/\\1/p'"),
              desktop.shell("printf '0x%x\\n' " + std::to_string(id)));
    // The window manager drew a title bar on the one and nothing on the other.
    std::string extents = desktop.shell("xprop -id " + std::to_string(id) + " _NET_FRAME_EXTENTS");
    EXPECT_EQ(extents.find("= 0, 0, 0, 0") == std::string::npos, framed) << extents;

    std::string area = seen["window_x"].dump() + "," + seen["window_y"].dump() + "," + seen["width"].dump() +
                       "," + seen["height"].dump();
    json oracle = json::parse(
        desktop.shell("/usr/bin/python3 " +
                      (tarn_test::source_dir() / "tests/fixtures/operator/atspi_controls.py").string() + " " +
                      std::to_string(fixture_pid()) + " --area " + area));
    json listed = json::array();
    for (auto c : seen["controls"]) {
      c.erase("id");
      c.erase("enabled");
      listed.push_back(c);
    }
    EXPECT_EQ(listed, oracle);
    EXPECT_EQ(seen["controls"][0]["id"], "a1");
    // The password entry is the row's fourth widget: listed nowhere.
    for (const auto& c : seen["controls"])
      EXPECT_NE(c["role"].get<std::string>() + c["label"].get<std::string>(), "AXTextField");
    EXPECT_EQ(seen.dump().find("password"), std::string::npos);
  }
  json seen = observe();

  tarn_test::TempDir dir("operator");
  std::string b64 = seen["image"].get<std::string>().substr(std::string("data:image/jpeg;base64,").size());
  tarn_test::write_file(dir / "shot.b64", b64);
  std::string identify =
      desktop.shell("base64 -d " + (dir / "shot.b64").string() + " > " + (dir / "shot.jpg").string() +
                    " && identify -format '%m %w %h %B' " + (dir / "shot.jpg").string());
  int w = 0, h = 0;
  long bytes = 0;
  char format[8] = {};
  ASSERT_EQ(sscanf(identify.c_str(), "%7s %d %d %ld", format, &w, &h, &bytes), 4) << identify;
  EXPECT_STREQ(format, "JPEG");
  EXPECT_EQ(w, seen["image_width"]);
  EXPECT_EQ(h, seen["image_height"]);
  EXPECT_EQ(w, 640);
  EXPECT_LT(bytes, 999'999);
}

TEST_F(OperatorFixture, PictureAndListStayBounded) {
  desktop.start_fixture("plain", 2400, 1000);
  json wide = observe();
  EXPECT_EQ(wide["width"], 2400);
  EXPECT_EQ(wide["image_width"], 1200);
  EXPECT_EQ(wide["image_height"], 500);
  desktop.start_fixture("plain", 800, 600);
  json narrow = observe();
  EXPECT_EQ(narrow["image_width"], 800);
  EXPECT_EQ(narrow["image_height"], 600);
  // Wider than the screen: the part off it is drawn black, the rest is there.
  desktop.start_fixture("plain", 2700, 600);
  json beyond = observe();
  EXPECT_FALSE(beyond.contains("error")) << beyond.dump().substr(0, 200);
  EXPECT_EQ(beyond["image_width"], 1200);
  desktop.start_fixture("many", 1400, 1000);
  json many = observe();
  ASSERT_EQ(many["controls"].size(), 300u);
  EXPECT_EQ(many["controls"][299]["id"], "a300");
}

TEST_F(OperatorFixture, RefusalsComeInTheirOrder) {
  const std::map<std::string, std::string> no_ax = {{"TARN_OPERATOR_AX", "denied"}};
  const std::map<std::string, std::string> no_screen = {{"TARN_OPERATOR_SCREEN", "denied"}};
  EXPECT_EQ(error_of(desktop.operate(R"({"action":"observe"})", no_ax)),
            "Enable Accessibility for TARN in System Settings before computer use.");
  EXPECT_EQ(error_of(desktop.operate(R"({"action":"observe"})")), "Selected app is not running.");
  EXPECT_EQ(error_of(desktop.operate(R"({"app":"tarn-fixture","action":"observe"})", no_screen)),
            "Selected app is not running.");
  // A window the accessibility bus does not know.
  desktop.start_fixture("plain", 640, 480, {{"NO_AT_BRIDGE", "1"}}, false);
  ASSERT_TRUE(tarn_test::wait_until(
      [&] { return desktop.shell("wmctrl -lx").find("tarn-fixture") != std::string::npos; }));
  EXPECT_EQ(error_of(desktop.operate(R"({"app":"tarn-fixture","action":"observe"})")),
            "The selected app has no accessible window.");
  desktop.start_fixture("plain", 640, 480);
  EXPECT_EQ(error_of(desktop.operate(R"({"app":"tarn-fixture","action":"observe"})", no_screen)),
            "Enable Screen Recording for TARN in System Settings before observing.");
  EXPECT_EQ(error_of(desktop.operate(R"({"app":"tarn-fixture","action":"click","x":1,"y":1})", no_screen)),
            "Enable Screen Recording for TARN in System Settings before observing.");
  EXPECT_EQ(error_of(desktop.operate(R"({"app":"tarn-fixture"})")), "Window changed; observe again.");
}

TEST_F(OperatorFixture, ActionsReachTheWindow) {
  desktop.start_fixture("plain", 640, 480);
  json seen = observe();
  desktop.shell("xdotool mousemove 5 5");
  desktop.await_idle();
  json after = answer_of(
      desktop.operate(planned(seen, {{"action", "click"}, {"expected_control", control(seen, "Press me")}})));
  EXPECT_NE(texts(after).find("Clicks: 1|"), std::string::npos) << texts(after).substr(0, 200);
  EXPECT_EQ(pointer(), std::make_pair(5, 5));  // pressed through accessibility

  desktop.await_idle();
  after = answer_of(desktop.operate(planned(seen, {{"action", "click"}, {"x", 300}, {"y", 200}})));
  EXPECT_EQ(pointer(), std::make_pair(seen["window_x"].get<int>() + 300, seen["window_y"].get<int>() + 200));
  EXPECT_NE(texts(after).find("Pointer: " + std::to_string(seen["window_x"].get<int>() + 300)),
            std::string::npos);

  desktop.await_idle();
  after = answer_of(desktop.operate(planned(
      seen, {{"action", "type"}, {"text", "héllo wörld"}, {"expected_control", control(seen, "Name")}})));
  EXPECT_NE(texts(after).find("Typed: héllo wörld|"), std::string::npos);
  // Without a control the text goes to the focused entry (in one step, as
  // the entry takes text through accessibility), characters the keyboard
  // map lacks included; the key pad's test below has them as key events.
  desktop.await_idle();
  after = answer_of(desktop.operate(planned(seen, {{"action", "type"}, {"text", "ü€"}})));
  EXPECT_NE(texts(after).find("ü€"), std::string::npos) << texts(after).substr(0, 200);

  // The typing above is input too: wait it out, or the busy-user guard answers first.
  desktop.await_idle();
  EXPECT_EQ(error_of(desktop.operate(planned(seen, {{"action", "key"}, {"key", "tab"}}))),
            "Unsupported key.");

  desktop.await_idle();
  for (const auto& text : {std::string(2001, 'a'), std::string("a\nb")})
    EXPECT_EQ(error_of(desktop.operate(planned(seen, {{"action", "type"}, {"text", text}}))),
              "Invalid text.");

  desktop.await_idle();
  EXPECT_EQ(error_of(desktop.operate(planned(seen, {{"action", "click"}, {"x", seen["width"]}, {"y", 0}}))),
            "Click is outside the observed window.");
  desktop.await_idle();
  EXPECT_EQ(error_of(desktop.operate(planned(seen, {{"action", "click"}, {"x", 0}, {"y", 0}}))), "");

  // Last: from the name entry, Tab moves on to the password entry.
  desktop.await_idle();
  after = answer_of(desktop.operate(planned(seen, {{"action", "key"}, {"key", "Tab"}})));
  EXPECT_NE(texts(after).find("Focus: password-entry|"), std::string::npos) << texts(after).substr(0, 100);
}

TEST_F(OperatorFixture, ScrollGoesDownUnlessExactlyUpAndPasswordsAreTheUsers) {
  desktop.start_fixture("plain", 640, 480);
  json seen = observe();
  desktop.await_idle();
  json after = answer_of(desktop.operate(planned(seen, {{"action", "scroll"}, {"direction", "UP"}})));
  EXPECT_EQ(texts(after).find("Scroll: 0|"), std::string::npos);
  EXPECT_NE(texts(after).find("Scroll: "), std::string::npos);

  desktop.start_fixture("password", 640, 480);
  seen = observe();
  desktop.await_idle();
  EXPECT_EQ(error_of(desktop.operate(planned(seen, {{"action", "scroll"}}))),
            "Password entry must be completed by the user.");
  desktop.await_idle();
  auto before = pointer();
  EXPECT_EQ(error_of(desktop.operate(planned(seen, {{"action", "click"}, {"x", 10}, {"y", 10}}))),
            "Password entry must be completed by the user.");
  EXPECT_EQ(pointer(), before);
}

TEST_F(OperatorFixture, GuardsRefuseAChangedWindowABusyUserAndAMovedControl) {
  desktop.start_fixture("plain", 640, 480);
  json seen = observe();
  json off = seen;
  desktop.await_idle();
  off["width"] = seen["width"].get<double>() + 0.9;
  EXPECT_EQ(error_of(desktop.operate(planned(off, {{"action", "key"}, {"key", "Escape"}}))), "");
  off["width"] = seen["width"].get<double>() + 1.0;
  EXPECT_EQ(error_of(desktop.operate(planned(off, {{"action", "key"}, {"key", "Escape"}}))),
            "Window changed; observe again.");

  desktop.shell("xdotool mousemove 7 9");
  Ran busy = desktop.operate(planned(seen, {{"action", "click"}, {"x", 30}, {"y", 50}}));
  EXPECT_EQ(error_of(busy), "The user is using the computer right now; wait a moment, then observe again.");
  EXPECT_EQ(pointer(), std::make_pair(7, 9));
  EXPECT_NE(texts(observe()).find("Clicks: 0|"), std::string::npos);

  desktop.await_idle();
  json moved = control(seen, "Press me");
  moved["x"] = moved["x"].get<int>() + 6;
  EXPECT_EQ(error_of(desktop.operate(planned(seen, {{"action", "click"}, {"expected_control", moved}}))),
            "That control changed; observe again.");
  EXPECT_NE(texts(observe()).find("Clicks: 0|"), std::string::npos);

  desktop.start_fixture("changing", 640, 480);
  seen = observe();
  desktop.await_idle();
  Ran ticking = desktop.operate(planned(seen, {{"action", "key"}, {"key", "Escape"}}));
  EXPECT_EQ(error_of(ticking), "");
  EXPECT_GE(ticking.took.count(), 2000);
  EXPECT_LT(ticking.took.count(), 15000);
}

TEST_F(OperatorFixture, HostileWindowsStillGetOneBoundedLine) {
  desktop.start_fixture("hostile", 640, 480);
  json seen = observe();
  bool cut = false;
  for (const auto& c : seen["controls"]) cut = cut || c["label"] == std::string(160, 'x');
  EXPECT_TRUE(cut);
  for (const auto& e : seen["elements"]) EXPECT_LE(e["label"].get<std::string>().size(), 300u);
  // A title is cut as a label is.
  desktop.shell("xdotool set_window --name \"$(printf 'T%.0s' $(seq 100000))\" " + seen["window_id"].dump());
  ASSERT_TRUE(tarn_test::wait_until([&] { return observe()["window"] != "Operator Fixture"; }));
  EXPECT_EQ(observe()["window"], std::string(160, 'T'));
  // A title that is not UTF-8 is written as replacement characters.
  desktop.shell("xdotool set_window --name \"$(printf 'bad \\377\\376 title')\" " + seen["window_id"].dump());
  ASSERT_TRUE(tarn_test::wait_until([&] { return observe()["window"] != std::string(160, 'T'); }));
  EXPECT_EQ(observe()["window"], "bad \xEF\xBF\xBD\xEF\xBF\xBD title");

  // One letter with 40,000 combining marks is one character, but no more
  // than four bytes a character are kept: 160 for a control's label, 300
  // for a text's.
  desktop.start_fixture("heavy", 640, 480);
  seen = observe();
  const std::string accent = "\xCC\x81";
  bool heavy_control = false, heavy_text = false;
  for (const auto& c : seen["controls"]) {
    std::string l = c["label"];
    EXPECT_LE(l.size(), 640u);
    heavy_control = heavy_control || l.starts_with("e" + accent + accent);
  }
  for (const auto& e : seen["elements"]) {
    std::string l = e["label"];
    EXPECT_LE(l.size(), 1200u);
    heavy_text = heavy_text || l.starts_with("e" + accent + accent);
  }
  EXPECT_TRUE(heavy_control && heavy_text);
  std::string heavy = "e";
  for (int i = 0; i < 4000; ++i) heavy += accent;
  desktop.await_idle();
  EXPECT_EQ(error_of(desktop.operate(planned(seen, {{"action", "type"}, {"text", heavy}}))), "Invalid text.");

  desktop.start_fixture("closing", 640, 480);
  seen = observe();
  desktop.await_idle();
  json gone = answer_of(
      desktop.operate(planned(seen, {{"action", "click"}, {"expected_control", control(seen, "Press me")}})));
  EXPECT_TRUE(gone.contains("error") || gone.contains("controls")) << gone.dump().substr(0, 200);
  EXPECT_EQ(error_of(desktop.operate(planned(seen, {{"action", "click"}, {"x", 1}, {"y", 1}}))),
            "Selected app is not running.");

  // An app that stops answering: each read is bounded, and after the first
  // that times out none is tried.
  desktop.start_fixture("hanging", 640, 480);
  seen = observe();
  desktop.await_idle();
  Ran hung =
      desktop.operate(planned(seen, {{"action", "click"}, {"expected_control", control(seen, "Press me")}}));
  json stuck = answer_of(hung);
  EXPECT_TRUE(stuck.contains("error") || stuck.contains("controls")) << stuck.dump().substr(0, 200);
  EXPECT_LT(hung.took.count(), 10'000);
}

// What a text element of an observation says, by its prefix: its text, or
// its label where the toolkit gives a static text's words only so (Qt 5).
std::string text_starting(const json& seen, const std::string& prefix) {
  if (!seen.is_object() || !seen.contains("elements")) return "";
  for (const auto& e : seen["elements"])
    for (const char* key : {"text", "label"}) {
      std::string t = e[key];
      if (t.starts_with(prefix)) return t;
    }
  return "";
}

// A refusal of a type, and what it adds about the keys that went in first.
struct Refusal {
  std::string message, note;
  int typed = 0;
};

Refusal refusal_of(const std::string& error) {
  for (const std::string mark : {" Typed ", " Posted "}) {
    auto at = error.find(mark);
    if (at != std::string::npos)
      return {error.substr(0, at), error.substr(at + 1), std::stoi(error.substr(at + mark.size()))};
  }
  return {error, "", 0};
}

TEST_F(OperatorFixture, ALongTypeStopsAtOnceWhenAnotherWindowTakesTheFocusOrThePersonIsBack) {
  // The approved window's key pad takes keys as key events only, so the text
  // goes key by key; beside it another application with its entry focused.
  struct Case {
    const char* what;
    const char* mode;
    std::string interrupt;  // run once the first key has arrived; empty: the fixture interrupts itself
    std::string error;
    std::string note;  // what the answer says of the keys typed, where the moment of the stop is the app's
  };
  const std::vector<Case> cases = {
      {"another application activated", "keys", "wmctrl -x -a tarn-other.TarnOther",
       "Could not focus the approved app."},
      {"a key pressed", "keys", "xdotool key shift",
       "The user is using the computer right now; wait a moment, then observe again."},
      // The approved app's own dialog opens at the first key and takes the
      // focus: the keys stop before a chunk can reach it. Until the window
      // manager has made it active it cannot take keys, so a chunk or more
      // may still go to the key pad meanwhile (N, counted below).
      {"a dialog of the approved app", "dialog", "", "That control changed; observe again.",
       "Typed N of the 2000 characters before this, into the AXUnknown with no label. The last 4 may have "
       "gone to the AXTextField with no label."},
      // The approved app exits at the first key; the focus goes elsewhere.
      {"the approved app gone", "quitting", "", "Could not focus the approved app."},
  };
  const std::string text(2000, 'k');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    desktop.start_other("entry", 400, 300, {{"TARN_FIXTURE_AT", "900,100"}});
    desktop.start_fixture(c.mode, 640, 480);
    json seen = observe();
    desktop.await_idle();
    Ran typed;
    std::thread run([&] { typed = desktop.operate(planned(seen, {{"action", "type"}, {"text", text}})); });
    bool started = desktop.await_fixture_line("typing");
    if (started && !c.interrupt.empty()) desktop.shell(c.interrupt);
    run.join();
    ASSERT_TRUE(started);
    Refusal refused = refusal_of(error_of(typed));
    EXPECT_EQ(refused.message, c.error);
    if (!c.note.empty()) {
      std::string note = c.note;
      if (auto n = note.find("Typed N "); n != std::string::npos) {
        EXPECT_GE(refused.typed, 4);
        EXPECT_EQ(refused.typed % 4, 0);
        note.replace(n + 6, 1, std::to_string(refused.typed));
      }
      EXPECT_EQ(refused.note, note);
    }

    json other = answer_of(desktop.operate(R"({"app":"tarn-other","action":"observe"})"));
    EXPECT_EQ(text_starting(other, "Typed: "), "Typed: ") << "the other application got keys";
    if (std::string(c.mode) == "quitting") continue;
    json approved = answer_of(desktop.operate(R"({"app":"tarn-fixture","action":"observe"})"));
    if (std::string(c.mode) == "dialog") {
      // The dialog is the app's active window now, and it got nothing.
      EXPECT_EQ(approved.value("window", ""), "Fixture Dialog") << approved.dump().substr(0, 200);
      EXPECT_EQ(text_starting(approved, "Dialog typed: "), "Dialog typed: ");
    } else {
      std::string count = text_starting(approved, "Key count: ");
      ASSERT_FALSE(count.empty());
      EXPECT_LT(std::stoi(count.substr(11)), 2000);
      // Every key that went out went to the key pad, and the answer counts them.
      EXPECT_EQ(refused.typed, std::stoi(count.substr(11)));
    }
  }
}

TEST_F(OperatorFixture, TypingStopsOnceTheFocusedControlIsNoLongerTheOneChecked) {
  // A login form, in GTK 3 and in Qt 5: the control focused when the type
  // begins, a password entry after it. The form's labels say what each
  // control took, and a refusal after keys went in says how many and where.
  struct Case {
    const char* what;
    const char* mode;
    std::string text;
    std::string error;
    std::function<void(const json& seen, const Refusal& refused)> check;
    bool aimed = false;  // at the focused control, found again by its observed entry
    const char* form = "login_form.py";
    std::chrono::milliseconds within{0};          // the answer's bound, when it has one
    std::map<std::string, std::string> env = {};  // the program's environment
  };
  auto count = [](const json& seen, const std::string& prefix) {
    std::string t = text_starting(seen, prefix);
    EXPECT_FALSE(t.empty()) << prefix;
    return t.empty() ? -1 : std::stoi(t.substr(prefix.size()));
  };
  const std::string password = "Password entry must be completed by the user.";
  const std::string unconfirmed =
      "The app did not confirm that it handled the keys; observe again to see what it took.";
  const std::string next_note =
      "Typed 2 of the 9 characters before this, into the AXButton \"Next\". The Tab moved the focus to the "
      "password field.";
  auto first_chunk_only = [&](const json&, const Refusal& refused) {
    EXPECT_TRUE(
        tarn_test::wait_until([&] { return text_starting(observe(), "Pad keys: ") == "Pad keys: 4"; }));
    EXPECT_EQ(refused.note, "Typed 4 of the 40 characters before this, into the AXUnknown with no label.");
  };
  const std::string many(2000, 'k');
  auto every_key = [&](const json& seen, const Refusal&) { EXPECT_EQ(count(seen, "Pad keys: "), 2000); };
  // No key after the chunk the menu opened in; of that chunk's keys Qt
  // sends those after the first to the menu as well. Closed, the menu gives
  // the window back to the observation.
  auto one_chunk = [&](const json&, const Refusal& refused) {
    EXPECT_EQ(refused.typed, 4);
    desktop.shell("xdotool key Escape");
    json now;
    EXPECT_TRUE(tarn_test::wait_until([&] {
      now = observe();
      return !text_starting(now, "Pad keys: ").empty();
    }));
    EXPECT_LE(count(now, "Pad keys: "), 4);
  };
  const std::string no_focus = "Could not focus the approved app.";
  const std::string too_slow = "Typing the text would take longer than allowed; type it in shorter parts.";
  // One character of seven code points, across the first chunk's edge.
  const std::string family = "abc\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466defg";
  const std::string family_note =
      "Typed 3 of the 8 characters before this, into the AXUnknown with no label.";
  // The pad is a control of no role the program names in GTK, a group in Qt.
  auto closed_note = [](const std::string& role) {
    return "Posted 4 of the 40 characters as keys before this, for the " + role +
           " with no label; its window went, so the last 4 may not have arrived.";
  };
  // Typed in part or not at all, the answer comes in time and counts the
  // keys; one that cannot go in whole stops after its first chunks.
  auto part_typed = [&](int total) {
    return [&, total](const json& seen, const Refusal& refused) {
      int pad = count(seen, "Pad keys: ");
      EXPECT_LT(pad, total);
      EXPECT_EQ(refused.typed, pad);
    };
  };
  auto past_200 = [&](const json& seen, const Refusal& refused) {
    int pad = count(seen, "Pad keys: ");
    EXPECT_GT(pad, 200);
    EXPECT_LT(pad, 400);
    EXPECT_EQ(refused.typed, pad);
  };
  // Long enough that the keys before the app slows down go in at any load
  // (the keys end 5 s before the limit), too short for the 200 slow ones.
  const std::map<std::string, std::string> sixteen_seconds = {{"TARN_OPERATOR_ACTION_SECONDS", "16"}};
  const std::vector<Case> cases = {
      // 60 ms a key: the first chunks show the text cannot go in whole in
      // time, long before the limit.
      {"2,000 keys into an app taking 60 ms a key", "slower", std::string(2000, 'k'), too_slow,
       part_typed(2000), false, "login_form.py", std::chrono::milliseconds(20'000)},
      {"2,000 keys into a Qt app taking 60 ms a key", "slower", std::string(2000, 'k'), too_slow,
       part_typed(2000), false, "qt_form.py", std::chrono::milliseconds(20'000)},
      // Each chunk's check reads the checked control and its window, not the
      // whole tree (a search of it took 0.2 s in GTK, 1 s in Qt).
      {"400 keys into a form of 2,000 buttons", "crowd", std::string(400, 'k'), "",
       [&](const json& seen, const Refusal&) { EXPECT_EQ(count(seen, "Pad keys: "), 400); }, false,
       "login_form.py", std::chrono::milliseconds(12'000)},
      {"400 keys into a Qt form of 2,000 buttons", "crowd", std::string(400, 'k'), "",
       [&](const json& seen, const Refusal&) { EXPECT_EQ(count(seen, "Pad keys: "), 400); }, false,
       "qt_form.py", std::chrono::milliseconds(20'000)},
      // Quick at first, then 60 ms a key: the keys stop at the time allowed
      // (8 s here), before the reads after them.
      {"an app that slows down past the time allowed", "tiring", std::string(400, 'k'), too_slow, past_200,
       false, "login_form.py", std::chrono::milliseconds(16'000), sixteen_seconds},
      {"a Qt app that slows down past the time allowed", "tiring", std::string(400, 'k'), too_slow, past_200,
       false, "qt_form.py", std::chrono::milliseconds(16'000), sixteen_seconds},
      // Chunks end between characters: "Typed" never counts part of one.
      {"a family emoji across the first chunk's edge, the app busy", "busy", family, unconfirmed,
       [&](const json&, const Refusal& refused) {
         EXPECT_TRUE(
             tarn_test::wait_until([&] { return text_starting(observe(), "Pad keys: ") == "Pad keys: 3"; }));
         EXPECT_EQ(refused.note, family_note);
       }},
      // The keys of the first chunk were posted; the first alone arrived.
      {"the window closes at the first key", "closes", std::string(40, 'k'), no_focus,
       [&](const json&, const Refusal& refused) { EXPECT_EQ(refused.note, closed_note("AXUnknown")); }},
      {"the Qt window closes at the first key", "closes", std::string(40, 'k'), no_focus,
       [&](const json&, const Refusal& refused) { EXPECT_EQ(refused.note, closed_note("AXGroup")); }, false,
       "qt_form.py"},
      // As when the window manager activates another app between the
      // display's check and the focus's.
      {"no window of the app active after the fourth key", "inactive", std::string(40, 'k'), no_focus,
       [&](const json& seen, const Refusal& refused) {
         EXPECT_EQ(count(seen, "Pad keys: "), 4);
         EXPECT_EQ(
             refused.note,
             "Typed 4 of the 40 characters before this, into the AXUnknown with no label. The last 4 may "
             "have gone to a window the app does not own.");
       }},
      {"a Tab moves on from the focused button to the password entry", "next", "x\thunter2", password,
       [&](const json& seen, const Refusal& refused) {
         EXPECT_EQ(count(seen, "Secret typed: "), 0);
         EXPECT_EQ(text_starting(seen, "Focus: "), "Focus: password");
         EXPECT_EQ(refused.note, next_note);
       }},
      // The app moves its focus by itself, on a timer: a move that falls
      // between the check and the keys after it lets those few keys (one
      // chunk of four) through, no more.
      {"the app moves its focus 20 ms after its first key", "moves", std::string(400, 'k'), password,
       [&](const json& seen, const Refusal& refused) {
         int secret = count(seen, "Secret typed: "), pad = count(seen, "Pad keys: ");
         EXPECT_LE(secret, 4);
         EXPECT_LT(pad, 400);
         EXPECT_EQ(refused.typed, pad + secret);
       }},
      // As it takes a key, at the end of a chunk: nothing after it goes in.
      {"the app moves its focus as it takes its fourth key", "advances", std::string(400, 'k'), password,
       [&](const json& seen, const Refusal& refused) {
         EXPECT_EQ(count(seen, "Secret typed: "), 0);
         EXPECT_EQ(count(seen, "Pad keys: "), 4);
         EXPECT_EQ(
             refused.note,
             "Typed 4 of the 400 characters before this, into the AXUnknown with no label. The last 4 may "
             "have gone to the password field.");
       }},
      // The toolkit sends the keys to the modal dialog before the window
      // manager gives it the focus: one chunk may reach it, no more.
      {"the app opens a modal dialog with a password entry at its first key", "modal", std::string(206, 'k'),
       password,
       [&](const json& seen, const Refusal& refused) {
         EXPECT_EQ(seen.value("window", ""), "Fixture Sign In");
         EXPECT_LE(count(seen, "Dialog secret: "), 4);
         EXPECT_EQ(
             refused.note,
             "Typed 4 of the 206 characters before this, into the AXUnknown with no label. The last 4 may "
             "have gone to the password field.");
       }},
      {"a window that takes no pings", "noping", std::string(40, 'k'), unconfirmed,
       [&](const json& seen, const Refusal& refused) {
         EXPECT_EQ(count(seen, "Pad keys: "), 0);
         EXPECT_EQ(refused.typed, 0);
       }},
      // It takes the first chunk's keys once it is done.
      {"an app busy for longer than it may be", "busy", std::string(40, 'k'), unconfirmed, first_chunk_only},
      // Answers that name the window but not the ping's serial are not its.
      {"a second client answers pings by the serial while the app is busy", "swept", std::string(40, 'k'),
       unconfirmed, first_chunk_only},
      // Windows the app shows at its first key that take no keys: the text
      // goes on into the pad whole.
      {"a tooltip-like popup window", "tooltip", many, "", every_key, false, "login_form.py", 10s},
      {"a popup window hidden again 200 ms later", "flash", many, "", every_key, false, "login_form.py", 10s},
      {"a window that refuses the focus", "nofocus", many, "", every_key, false, "login_form.py", 10s},
      {"a Qt tooltip", "tooltip", many, "", every_key, false, "qt_form.py", 10s},
      {"a Qt tooltip hidden again 200 ms later", "flash", many, "", every_key, false, "qt_form.py", 10s},
      {"a Qt window that refuses the focus", "nofocus", many, "", every_key, false, "qt_form.py", 10s},
      // A menu grabs the keyboard: every key goes to it, wherever the focus is.
      {"a popup menu", "menu", std::string(400, 'k'), "That control changed; observe again.", one_chunk},
      {"a Qt popup menu", "menu", std::string(400, 'k'), "That control changed; observe again.", one_chunk,
       false, "qt_form.py"},
      // The text goes in by the entry's text interface, in one step: what
      // went into the password entry it became comes out again.
      {"an entry that becomes a password entry as the text goes in", "turning", "hunter2", password,
       [&](const json& seen, const Refusal& refused) {
         EXPECT_EQ(count(seen, "Entry holds: "), 0);
         EXPECT_EQ(refused.typed, 0);
       }},
      // 30 ms a key for 520 keys: the typing goes on past 15 s of the
      // program's life, each chunk's reads on their own time.
      {"an app slow to take its keys", "slow", std::string(520, 'k'), "",
       [&](const json& seen, const Refusal&) { EXPECT_EQ(count(seen, "Pad keys: "), 520); }},
      {"a read-only entry", "readonly", "hello",
       "The focused control does not take text; focus a text field that can be edited, then type again.",
       [&](const json& seen, const Refusal&) { EXPECT_EQ(text_starting(seen, "Shown: "), "Shown: fixed"); }},
      {"a read-only entry aimed at", "readonly", "hello",
       "The focused control does not take text; focus a text field that can be edited, then type again.",
       [&](const json& seen, const Refusal&) { EXPECT_EQ(text_starting(seen, "Shown: "), "Shown: fixed"); },
       true},
      {"a Tab in a multi-line text view, where the focus stays", "notes", "a\tb", "",
       [&](const json& seen, const Refusal&) {
         EXPECT_EQ(text_starting(seen, "Shown: "), "Shown: a\tb");
         EXPECT_EQ(text_starting(seen, "Focus: "), "Focus: notes");
       }},
      // Qt answers the pings before each chunk as GTK does, to the root
      // window under another event mask.
      {"a Qt control that takes keys only", "pad", "abc\tdefghijk", "",
       [&](const json& seen, const Refusal&) {
         EXPECT_EQ(text_starting(seen, "Shown: "), "Shown: abc\tdefghijk");
         EXPECT_EQ(text_starting(seen, "Focus: "), "Focus: pad");
       },
       false, "qt_form.py"},
      {"a Tab moves on from a Qt button to the password entry", "next", "x\thunter2", password,
       [&](const json& seen, const Refusal& refused) {
         EXPECT_EQ(count(seen, "Secret typed: "), 0);
         EXPECT_EQ(text_starting(seen, "Focus: "), "Focus: password");
         EXPECT_EQ(refused.note, next_note);
       },
       false, "qt_form.py"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    desktop.start_form(c.mode, 640, 480, c.form);
    json seen = observe();
    desktop.await_idle();
    json request = {{"action", "type"}, {"text", c.text}};
    if (c.aimed) request["expected_control"] = control(seen, "");
    Ran typed = desktop.operate(planned(seen, request), c.env);
    Refusal refused = refusal_of(error_of(typed));
    EXPECT_EQ(refused.message, c.error);
    if (c.within.count() > 0) {
      EXPECT_LT(typed.took, c.within);
    }
    c.check(observe(), refused);
  }
}

TEST_F(OperatorFixture, KeysForCharactersTheKeyboardLacksAreGivenBackWithTheAnswer) {
  desktop.start_fixture("keys", 640, 480);
  json seen = observe();
  const std::string keymap = "xkbcomp -xkb $DISPLAY - 2>/dev/null | grep -v '^//'";
  std::string before = desktop.shell(keymap);
  ASSERT_FALSE(before.empty());
  desktop.await_idle();
  json after = answer_of(desktop.operate(planned(seen, {{"action", "type"}, {"text", "Hé ü€ Ωλ, ok!"}})));
  EXPECT_EQ(text_starting(after, "Keys: "), "Keys: Hé ü€ Ωλ, ok!");
  EXPECT_EQ(desktop.shell(keymap), before);
}

TEST_F(OperatorFixture, APasswordFieldFocusedDeepInABigTreeIsStillTheUsers) {
  desktop.start_fixture("buried", 640, 480);
  json seen = observe();
  desktop.await_idle();
  EXPECT_EQ(error_of(desktop.operate(planned(seen, {{"action", "type"}, {"text", "hunter2"}}))),
            "Password entry must be completed by the user.");
}

TEST_F(OperatorFixture, AClickThatAnotherWindowOnTopWouldTakeIsNotPosted) {
  desktop.start_fixture("plain", 640, 480);
  json seen = observe();
  // Another application's window kept above the others, over the lower part
  // of the approved window.
  int x = seen["window_x"].get<int>() + 100, y = seen["window_y"].get<int>() + 300;
  desktop.start_other(
      "plain", 300, 150,
      {{"TARN_FIXTURE_ABOVE", "1"}, {"TARN_FIXTURE_AT", std::to_string(x) + "," + std::to_string(y)}});
  desktop.await_idle();
  EXPECT_EQ(error_of(desktop.operate(planned(seen, {{"action", "click"}, {"x", 250}, {"y", 380}}))),
            "Could not focus the approved app.");
  json other = answer_of(desktop.operate(R"({"app":"tarn-other","action":"observe"})"));
  EXPECT_EQ(text_starting(other, "Pointer: "), "Pointer: none");
  // Where nothing covers it, the click goes in.
  desktop.await_idle();
  json after = answer_of(desktop.operate(planned(seen, {{"action", "click"}, {"x", 300}, {"y", 120}})));
  EXPECT_EQ(text_starting(after, "Pointer: "),
            "Pointer: " + std::to_string(seen["window_x"].get<int>() + 300) + "," +
                std::to_string(seen["window_y"].get<int>() + 120));
}

TEST_F(OperatorFixture, AWindowThatMovesJustBeforeTheClickIsNotClickedAtItsOldPlace) {
  // The approved window moves away while the program reads its focus, after
  // the window's place was checked; another application's window lies
  // under its old place.
  desktop.start_fixture("moving", 640, 480);
  desktop.start_other("plain", 640, 480);
  json seen = observe();
  json press = control(seen, "Press me");
  desktop.await_idle();
  EXPECT_EQ(
      error_of(desktop.operate(planned(seen, {{"action", "click"},
                                              {"x", press["x"].get<int>() + press["w"].get<int>() / 2},
                                              {"y", press["y"].get<int>() + press["h"].get<int>() / 2}}))),
      "Window changed; observe again.");
  json other = answer_of(desktop.operate(R"({"app":"tarn-other","action":"observe"})"));
  EXPECT_EQ(text_starting(other, "Clicks: "), "Clicks: 0");
  EXPECT_EQ(text_starting(other, "Pointer: "), "Pointer: none");
}

}  // namespace
}  // namespace operator_test
