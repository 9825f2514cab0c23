// The operator's request pipeline, observation and guards over a scripted
// accessibility tree and desktop: what is answered, and what is posted.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "operator/main/TarnOperator/json.hpp"
#include "operator/main/TarnOperator/request.hpp"
#include "operator/main/TarnOperator/text.hpp"
#include "tests/unit/operator/fake_platform.hpp"

namespace tarn_operator_test {
namespace operator_test {
namespace {

// Used for the window in the accessibility tree and on the display alike, so the two match until a
// test moves one of them.
constexpr Rect window_frame{100, 50, 640, 480};

// One application with one window, known on both sides: the tree has it as "AXFocusedWindow", the
// desktop as id 9 of pid 77. Elements are placed in screen coordinates, while requests and answers
// count from the window's corner at 100,50, so the button at 110,60 is at 10,10 there. The palette
// is built but attached to nothing; tests that need a second window of the application add it
// themselves.
struct Scene {
  FakeAccessibility ax;
  FakeDesktop desktop;
  std::shared_ptr<FakeElement> window = element("AXWindow", window_frame, "Main");
  std::shared_ptr<FakeElement> ok = element("AXButton", {110, 60, 80, 30}, "OK");
  std::shared_ptr<FakeElement> field = element("AXTextField", {110, 100, 200, 30});
  std::shared_ptr<FakeElement> secret = element("AXTextField", {110, 140, 200, 30}, "Password");
  std::shared_ptr<FakeElement> palette = element("AXWindow", {800, 50, 100, 300}, "Palette");
  int sleeps = 0;

  Scene() {
    ax.app->attrs["AXFocusedWindow"] = ElementPtr(window);
    field->attrs["AXPlaceholderValue"] = std::string("Name");
    secret->attrs["AXSubrole"] = std::string("AXSecureTextField");
    // A child that is not secret by itself, there to show that what lies inside a password field
    // is hidden too.
    add_child(secret, element("AXButton", {120, 145, 20, 20}, "Reveal"));
    auto text = element("AXStaticText", {110, 180, 100, 20});
    text->attrs["AXValue"] = std::string("Ready");
    add_child(window, ok);
    add_child(window, field);
    add_child(window, secret);
    add_child(window, text);
    desktop.windows = {ShareableWindow{9, 77, window_frame, window_frame, "Main"}};
  }

  // extra is pasted in before the closing brace, so it must be empty or start with a comma. Each
  // request made here carries the window as Scene sets it up and so passes the window guard; tests
  // of that guard write their own JSON.
  Json request(std::string extra) {
    std::string text = R"({"app":"org.example.app","expected_window":9,"expected_x":100,"expected_y":50,)"
                       R"("expected_width":640,"expected_height":480)" +
                       extra + "}";
    auto parsed = parse_json(text);
    EXPECT_TRUE(parsed) << text;
    return *parsed;
  }
  Json answer(const Json& req) {
    // The waiting is passed in, so the pipeline's pauses are counted here and take no real time.
    return run(req, ax, desktop, [this](std::chrono::milliseconds) { ++sleeps; });
  }
  std::string error(std::string extra) {
    Json a = answer(request(std::move(extra)));
    const std::string* e = a.string_at("error");
    // An empty string stands for an answer without "error", that is, for success.
    return e ? *e : "";
  }
};

// The button as an observation would list it, measured from the window's corner. It starts with a
// comma so that it can follow other fields in extra.
const std::string ok_control =
    R"(,"expected_control":{"role":"AXButton","label":"OK","x":10,"y":10,"w":80,"h":30})";

TEST(OperatorJson, ReaderRefusesWhatCannotBeReadWithoutLoss) {
  // Besides plain syntax errors these are half surrogate pairs, a byte that is not UTF-8, an
  // overlong encoding, a number with a leading zero, one that ends in its point, and text after
  // the value. The 100,000 nested arrays must be refused as well; a reader that recursed without a
  // limit could run out of stack on them.
  const std::vector<std::string> bad = {
      "",
      "{",
      R"({"a":1,})",
      R"({"a":"\ud800"})",
      R"({"a":"\udc00x"})",
      "{\"a\":\"\xff\"}",
      "{\"a\":\"\xc0\xaf\"}",
      "{\"a\":" + std::string(100'000, '[') + std::string(100'000, ']') + "}",
      "01",
      "1.",
      "[1] x",
      std::string(100'000, '[') + std::string(100'000, ']')};
  for (const auto& text : bad) EXPECT_FALSE(parse_json(text)) << text.substr(0, 40);
  auto pair = parse_json(R"({"a":"\ud83d\ude00","a":2})");
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->number_at("a"), 2);  // the last duplicate wins
  // The limit on nesting must leave room for ordinary depth: 60 levels are still read.
  auto deep = parse_json(std::string(60, '[') + std::string(60, ']'));
  EXPECT_TRUE(deep);
}

TEST(OperatorJson, WriterKeepsLinesValidWhateverItIsHanded) {
  Json j = Json::object(
      {{"t", Json(std::string("a\xff\n\"b"))}, {"n", Json(100.0)}, {"f", Json(0.5)}, {"i", Json(7)}});
  // A byte that is not UTF-8 becomes the replacement character, EF BF BD, so the output is valid
  // even where the input was not. Whole numbers are written without a fraction: 100.0 gives 100.
  EXPECT_EQ(write_json(j), "{\"t\":\"a\xEF\xBF\xBD\\n\\\"b\",\"n\":100,\"f\":0.5,\"i\":7}");
  // Written numbers read back as what they were: negative zero is plain 0.
  EXPECT_EQ(write_json(Json::array({Json(-0.0), Json(4.2e6), Json(1e300)})), "[0,4200000,1e+300]");
}

TEST(OperatorCommandLine, AnythingButOneObjectIsInvalidAndTheSelfTestTouchesNothing) {
  bool ran = false;
  auto runner = [&](const Json&) {
    ran = true;
    return Json::object();
  };
  // No argument, two arguments, JSON that is not an object, broken JSON, bad UTF-8 and deep
  // nesting all get the same answer.
  const std::vector<std::vector<std::string>> invalid = {
      {}, {"{}", "{}"}, {"[]"}, {"1"}, {"{"}, {"\"x\""}, {"{\"app\":\"\xff\"}"}, {std::string(100'000, '[')}};
  for (const auto& args : invalid)
    EXPECT_EQ(write_json(answer_arguments(args, runner)), R"({"error":"Invalid arguments."})");
  EXPECT_EQ(write_json(answer_arguments({"--self-test"}, runner)),
            R"({"ok":true,"actions":["observe","click","type","key","scroll"],"controls":true,)"
            R"("permissions_requested":false})");
  // Covers everything above at once: neither the invalid arguments nor the self-test may reach the
  // runner, which is where the operator would start to act.
  EXPECT_FALSE(ran);
  answer_arguments({"{}"}, runner);
  EXPECT_TRUE(ran);
}

// Each step removes one obstacle and expects the next refusal, so the test fixes the order:
// accessibility permission, application, window, screen permission, match with the display.
// Reordering the checks in the pipeline changes which message a user with several problems sees
// first.
TEST(OperatorRequest, RefusalsComeInTheirOrder) {
  {
    Scene s;
    s.ax.is_trusted = false;
    EXPECT_EQ(s.error(""), messages::accessibility);  // even before "app" is read
    EXPECT_EQ(s.desktop.captures.size(), 0u);
  }
  Scene s;
  EXPECT_EQ(write_json(s.answer(*parse_json("{}"))), R"({"error":"Selected app is not running."})");
  EXPECT_EQ(write_json(s.answer(*parse_json(R"({"app":7})"))), R"({"error":"Selected app is not running."})");
  s.ax.app->attrs.erase("AXFocusedWindow");
  EXPECT_EQ(s.error(R"(,"action":"observe")"), messages::no_window);
  // Without a focused window the list in "AXWindows" is used. That the next refusal is about the
  // screen shows that a window was found.
  s.ax.app->attrs["AXWindows"] = std::vector<ElementPtr>{s.window};
  s.desktop.granted = false;
  EXPECT_EQ(s.error(R"(,"action":"observe")"), messages::screen);
  EXPECT_EQ(s.error(R"(,"action":"click","x":1,"y":1)"), messages::screen);
  s.desktop.granted = true;
  // Both rectangles move, since a window may be matched by either. A shift of 4 is too far; taking
  // back 0.5 leaves 3.5, which still counts as the same place.
  s.desktop.windows[0].frame.x += 4;
  s.desktop.windows[0].outer.x += 4;
  EXPECT_EQ(s.error(R"(,"action":"observe")"), messages::no_match);
  s.desktop.windows[0].frame.x -= 0.5;
  s.desktop.windows[0].outer.x -= 0.5;
  EXPECT_EQ(s.error(R"(,"action":"observe")"), "");
  // No "action" goes the action way, which lacks the window it was planned on.
  EXPECT_EQ(write_json(s.answer(*parse_json(R"({"app":"org.example.app"})"))),
            R"({"error":"Window changed; observe again."})");
  // None of these refusals may even bring the window to the front, which would show here as
  // "activate".
  EXPECT_TRUE(s.desktop.posted.empty());
}

TEST(OperatorObservation, ListsWhatCanBeAimedAndHidesPasswords) {
  Scene s;
  // Too narrow to be listed, but its children are still visited: the check box inside it becomes
  // a3. Ids count the listed controls only, so the thin button, the password field and the button
  // outside the window use up none.
  auto thin = element("AXButton", {400, 60, 1, 30}, "Thin");
  add_child(thin, element("AXCheckBox", {400, 100, 40, 20}, "Inside thin"));
  add_child(s.window, thin);
  add_child(s.window, element("AXButton", {900, 60, 40, 30}, "Outside"));
  // Static text is reported under "elements", not "controls", and an area of zero size does not
  // keep it or its child out.
  auto plain = element("AXStaticText", {0, 0, 0, 0});
  plain->attrs["AXTitle"] = std::string("");
  plain->attrs["AXDescription"] = std::string("described");
  add_child(plain, element("AXStaticText", {0, 0, 0, 0}, "child title"));
  add_child(s.window, plain);
  Json a = s.answer(s.request(R"(,"action":"observe")"));
  // Fixes the number of fields in an observation, so that adding or losing one is noticed.
  ASSERT_EQ(a.members().size(), 13u) << write_json(a).substr(0, 200);
  std::string controls = write_json(*a.find("controls"));
  EXPECT_EQ(
      controls,
      R"([{"id":"a1","role":"AXButton","label":"OK","x":10,"y":10,"w":80,"h":30,"enabled":true},)"
      R"({"id":"a2","role":"AXTextField","label":"Name","x":10,"y":50,"w":200,"h":30,"enabled":true},)"
      R"({"id":"a3","role":"AXCheckBox","label":"Inside thin","x":300,"y":50,"w":40,"h":20,"enabled":true}])");
  std::string elements = write_json(*a.find("elements"));
  // Neither the label of the password field nor the button inside it may appear in the list.
  EXPECT_EQ(elements.find("Password"), std::string::npos);
  EXPECT_EQ(elements.find("Reveal"), std::string::npos);
  EXPECT_NE(elements.find(R"({"role":"AXStaticText","label":"","text":"Ready"})"), std::string::npos);
  // An empty title is the label of a text entry: its description is not read.
  EXPECT_EQ(elements.find("described"), std::string::npos);
  EXPECT_NE(elements.find("child title"), std::string::npos);
  // rfind with position 0 can match only at the start, so this tests a prefix without searching
  // the long image text.
  EXPECT_EQ(a.string_at("image")->rfind("data:image/jpeg;base64,/9j/", 0), 0u);
  EXPECT_EQ(write_json(*a.find("window_id")), "9");
}

TEST(OperatorObservation, PictureIsAtMost1200WideAndTheListAtMost300) {
  // 2400 by 1000 is halved to 1200 by 500, which keeps the proportions, while 800 by 600 is left
  // as it is and not enlarged. The expected height follows the size in the accessibility tree; the
  // display's frame keeps its 480.
  for (auto [w, h, iw, ih] : {std::array{2400, 1000, 1200, 500}, std::array{800, 600, 800, 600}}) {
    Scene s;
    s.window->attrs["AXSize"] = Size{double(w), double(h)};
    s.desktop.windows[0].frame.w = w;
    Json a = s.answer(*parse_json(R"({"app":"org.example.app","action":"observe"})"));
    EXPECT_EQ(a.number_at("image_width"), iw);
    EXPECT_EQ(a.number_at("image_height"), ih);
  }
  Scene s;
  // With the scene's button and text field this makes 322 controls, so the cap is reached before
  // the last button with its huge label. The password field does not count.
  for (int i = 0; i < 320; ++i) add_child(s.window, element("AXButton", {110, 60, 10, 10}, "b"));
  add_child(s.window, element("AXButton", {110, 60, 10, 10}, std::string(100'000, 'x')));
  Json a = s.answer(*parse_json(R"({"app":"org.example.app","action":"observe"})"));
  const auto& list = a.find("controls")->items();
  ASSERT_EQ(list.size(), 300u);
  EXPECT_EQ(*list.back().string_at("id"), "a300");
}

TEST(OperatorGuards, WindowAndActivityAndControlRefuseBeforeAnythingIsPosted) {
  Scene s;
  // Ends just before the value of "expected_width", so each tail supplies the width and may add
  // fields. A second "expected_window" in the tail replaces the first, because the last duplicate
  // wins.
  auto base = R"({"app":"org.example.app","action":"key","key":"Tab","expected_window":9,"expected_x":100,)"
              R"("expected_y":50,"expected_height":480,"expected_width":)";
  auto error_for = [&](std::string tail) {
    Json a = s.answer(*parse_json(std::string(base) + tail));
    return a.string_at("error") ? *a.string_at("error") : "";
  };
  // The fraction is dropped, not rounded: 640.9 counts as 640 and passes, while rounding would
  // make it 641, which is refused below.
  EXPECT_EQ(error_for("640.9}"), "");
  EXPECT_EQ(error_for("641}"), messages::window_changed);
  EXPECT_EQ(error_for("639}"), messages::window_changed);
  // 4294967305 is 2^32 + 9. Cut down to 32 bits it would be 9, the right window, so it has to be
  // compared before it is narrowed.
  EXPECT_EQ(error_for("640,\"expected_window\":4294967305}"), messages::window_changed);
  EXPECT_EQ(error_for("640,\"expected_window\":\"9\"}"), messages::window_changed);
  // Just the first of the five requests got as far as the screen.
  EXPECT_EQ(s.desktop.posted, (std::vector<std::string>{"activate", "key Tab"}));
  s.desktop.posted.clear();
  // Half a second since the last input counts as a person at work; the scene's 10 seconds do not.
  s.desktop.idle = 0.5;
  EXPECT_EQ(s.error(R"(,"action":"click","x":1,"y":1)"), messages::user_active);
  s.desktop.idle = 10;
  EXPECT_EQ(
      s.error(
          R"(,"action":"click","expected_control":{"role":"AXButton","label":"OK","x":16,"y":10,"w":80,"h":30})"),
      messages::control_changed);
  // Labels are compared exactly, so "Ok" does not find "OK".
  EXPECT_EQ(
      s.error(
          R"(,"action":"click","expected_control":{"role":"AXButton","label":"Ok","x":10,"y":10,"w":80,"h":30})"),
      messages::control_changed);
  EXPECT_TRUE(s.desktop.posted.empty());
  // 15 and 5 are each 5 away from the real 10 and still accepted, whereas 16, which is 6 away, was
  // refused above. Small shifts since the observation are thus tolerated.
  EXPECT_EQ(
      s.error(
          R"(,"action":"click","expected_control":{"role":"AXButton","label":"OK","x":15,"y":5,"w":80,"h":30})"),
      "");
}

TEST(OperatorGuards, APressedControlPostsNothingAndAFailedPressClicksItsCentre) {
  Scene s;
  // A press through the accessibility tree needs no mouse, so the window is not brought to the
  // front either: posted has no "activate".
  EXPECT_EQ(s.error(R"(,"action":"click")" + ok_control), "");
  EXPECT_EQ(s.ok->presses, 1);
  EXPECT_TRUE(s.desktop.posted.empty());
  s.ok->press_works = false;
  EXPECT_EQ(s.error(R"(,"action":"click")" + ok_control), "");
  // The button spans 110 to 190 and 60 to 90 on the screen, so its centre is 150,75.
  EXPECT_EQ(s.desktop.posted, (std::vector<std::string>{"activate", "click 150,75"}));
  s.desktop.posted.clear();
  const std::string field_control =
      R"(,"expected_control":{"role":"AXTextField","label":"Name","x":10,"y":50,"w":200,"h":30})";
  EXPECT_EQ(s.error(R"(,"action":"type","text":"hi")" + field_control), "");
  // With a named control the text is set as its whole value, after a request for the focus.
  // Nothing goes through the keyboard.
  EXPECT_EQ(s.field->sets, (std::vector<std::string>{"AXFocused", "value:hi"}));
  EXPECT_TRUE(s.desktop.posted.empty());
  s.field->value_works = false;
  EXPECT_EQ(s.error(R"(,"action":"type","text":"yo")" + field_control), "");
  // When the value cannot be set, the text falls back to keys, which needs the window in front
  // first.
  EXPECT_EQ(s.desktop.posted, (std::vector<std::string>{"activate", "type yo"}));
}

TEST(OperatorActions, EachActionChecksItsArguments) {
  // An empty posted together with an empty error means that the action must succeed but its entry
  // is not spelled out.
  struct Case {
    std::string extra, error, posted;
  };
  // The values sit on the edges of the rules. Key names are case-sensitive, any direction but the
  // exact "up" scrolls down, and a point must satisfy 0 <= x < 640 and 0 <= y < 480. So 0,0 is
  // inside and lands on 100,50, the window's corner, while 640 and 480 are already outside.
  const std::vector<Case> cases = {
      {R"(,"action":"key","key":"Tab")", "", "key Tab"},
      {R"(,"action":"key","key":"tab")", messages::unsupported_key, ""},
      {R"(,"action":"key")", messages::unsupported_action, ""},
      {R"(,"action":"type")", messages::unsupported_action, ""},
      {R"(,"action":"type","text":")" + std::string(2001, 'a') + "\"", messages::invalid_text, ""},
      {R"(,"action":"type","text":")" + std::string(2000, 'a') + "\"", "", "type " + std::string(2000, 'a')},
      // Characters, not bytes: 2,000 accented letters are within the limit.
      {R"(,"action":"type","text":")" +
           [] {
             std::string t;
             // The letter e plus a combining accent: two code points and three bytes, but one
             // character. 2,000 of them make 6,000 bytes and must pass.
             for (int i = 0; i < 2000; ++i) t += "e\xCC\x81";
             return t;
           }() +
           "\"",
       "", ""},
      {R"(,"action":"type","text":"a\nb")", messages::invalid_text, ""},
      {R"(,"action":"type","text":"a\rb")", messages::invalid_text, ""},
      {R"(,"action":"scroll","direction":"UP")", "", "scroll down"},
      {R"(,"action":"scroll","direction":"up")", "", "scroll up"},
      {R"(,"action":"click","x":640,"y":0)", messages::outside, ""},
      {R"(,"action":"click","x":0,"y":480)", messages::outside, ""},
      {R"(,"action":"click","x":-0.5,"y":0)", messages::outside, ""},
      {R"(,"action":"click","x":0,"y":0)", "", "click 100,50"},
      {R"(,"action":"drag")", messages::unsupported_action, ""},
  };
  for (const auto& c : cases) {
    Scene s;
    EXPECT_EQ(s.error(c.extra), c.error) << c.extra.substr(0, 60);
    // The window is brought to the front before the arguments are checked, so "activate" is
    // expected even where the action is refused.
    std::vector<std::string> want = {"activate"};
    if (!c.posted.empty()) want.push_back(c.posted);
    // Takes over whatever was posted last, so for this case the comparison checks that there are
    // exactly two entries and that the first is "activate".
    if (c.posted.empty() && c.error.empty()) want.push_back(s.desktop.posted.back());
    EXPECT_EQ(s.desktop.posted, want) << c.extra.substr(0, 60);
  }
}

TEST(OperatorActions, AFocusedPasswordOrALostFocusRefusesTheEvent) {
  // The rule is not about typing alone: scrolling and clicking are refused as well while a
  // password field has the focus. A click is tried at a free spot, with no control named.
  for (const auto* extra : {R"(,"action":"scroll")", R"(,"action":"click","x":5,"y":5)"}) {
    Scene s;
    s.ax.app->attrs["AXFocusedUIElement"] = ElementPtr(s.secret);
    EXPECT_EQ(s.error(extra), messages::password);
    EXPECT_EQ(s.desktop.posted, std::vector<std::string>{"activate"});
  }
  Scene s;
  // Another window active, even one of the same application (a dialog).
  s.desktop.windows.push_back(ShareableWindow{10, 77, {300, 200, 200, 100}, {300, 200, 200, 100}, "Dialog"});
  // Both windows belong to pid 77, so comparing applications would not be enough; the id of the
  // active window has to be the observed one.
  s.desktop.active = 10;
  EXPECT_EQ(s.error(R"(,"action":"scroll")"), messages::no_focus);
  s.desktop.active = 9;
  // The window moved as it came to the front: not the one observed.
  s.desktop.on_activate = [&] { s.window->attrs["AXPosition"] = Point{101, 50}; };
  EXPECT_EQ(s.error(R"(,"action":"scroll")"), messages::no_focus);
}

TEST(OperatorObservation, AFramedWindowMatchesByItsFrameAndIsMeasuredInsideIt) {
  // The accessibility tree gives the window with the title bar and borders
  // (as GTK 3 under a window manager does), the display the window's own area.
  constexpr Rect own{101, 70, 640, 480};
  // The outer frame adds 1 on the left, right and bottom and a title bar of 20 on top: 1 + 640 + 1
  // is 642, and 20 + 480 + 1 is 501.
  constexpr Rect outer{100, 50, 642, 501};
  struct Case {
    const char* what;
    std::vector<ShareableWindow> windows;
    std::string error;
  };
  // A matching frame is not enough when it belongs to another pid, and the right pid is not enough
  // when the window is elsewhere. Falling back to either would picture the wrong window.
  const std::vector<Case> cases = {
      {"framed", {ShareableWindow{9, 77, own, outer, "Main"}}, ""},
      {"another app's window at that place",
       {ShareableWindow{8, 78, own, outer, "Other"},
        ShareableWindow{9, 77, {500, 400, 640, 480}, {500, 400, 640, 480}, "Main"}},
       messages::no_match},
      {"the same app's window elsewhere",
       {ShareableWindow{9, 77, {500, 400, 640, 480}, {499, 380, 642, 501}, ""}},
       messages::no_match},
  };
  for (const auto& c : cases) {
    Scene s;
    s.window->attrs["AXPosition"] = Point{outer.x, outer.y};
    s.window->attrs["AXSize"] = Size{outer.w, outer.h};
    s.desktop.windows = c.windows;
    Json a = s.answer(*parse_json(R"({"app":"org.example.app","action":"observe"})"));
    const std::string* e = a.string_at("error");
    EXPECT_EQ(e ? *e : "", c.error) << c.what;
    // The refused cases end here, as their answers have no window to measure.
    if (e) continue;
    EXPECT_EQ(write_json(*a.find("window_x")) + "," + write_json(*a.find("window_y")) + " " +
                  write_json(*a.find("width")) + "x" + write_json(*a.find("height")),
              "101,70 640x480");
    // The picture has the size of the window's own area. With the outer 642 by 501 it would take
    // in the borders, and points read from it would be off.
    EXPECT_EQ(s.desktop.captures, (std::vector<std::pair<int, int>>{{640, 480}}));
    // The OK button at 110,60 on the screen is 9,-10 inside the window's own area.
    EXPECT_EQ(write_json(a.find("controls")->items().front()),
              R"({"id":"a1","role":"AXButton","label":"OK","x":9,"y":-10,"w":80,"h":30,"enabled":true})");
    // An action planned on that observation passes the window guards and
    // clicks inside the window's own area.
    s.desktop.windows = c.windows;
    // The expected position is the 101,70 that the observation reported, not the outer 100,50. The
    // click adds its 5,6 to the same origin and gives 106,76.
    Json click = s.answer(*parse_json(
        R"({"app":"org.example.app","action":"click","x":5,"y":6,"expected_window":9,"expected_x":101,)"
        R"("expected_y":70,"expected_width":640,"expected_height":480})"));
    EXPECT_FALSE(click.string_at("error")) << write_json(click);
    EXPECT_EQ(s.desktop.posted, (std::vector<std::string>{"activate", "click 106,76"}));
  }
}

TEST(OperatorActions, AFocusThatCannotBeToldOrAnInputCheckThatFailsRefusesTheRest) {
  // focus scripts what the search for the focused element finds, and held what the desktop's check
  // says just before an input. Where focus is not set, the search runs over the scene's
  // attributes.
  struct Case {
    const char* what;
    std::optional<Focused> focus;
    Held held;
    std::string error;
  };
  // A search that did not finish is refused as if it had found a password field, because one
  // cannot be ruled out. A finished search that found nothing is different: there the input may go
  // ahead.
  const std::vector<Case> cases = {
      {"search unfinished", Focused{Focused::Kind::unfinished, nullptr}, Held::no, messages::password},
      {"windows but none active", Focused{Focused::Kind::no_active_window, nullptr}, Held::no,
       messages::no_focus},
      {"nothing focused", Focused{Focused::Kind::none, nullptr}, Held::no, ""},
      {"the person came back", std::nullopt, Held::person, messages::user_active},
      {"another window took the focus", std::nullopt, Held::focus, messages::no_focus},
      {"the window moved", std::nullopt, Held::moved, messages::window_changed},
  };
  for (const auto& c : cases) {
    for (const auto* extra : {R"(,"action":"key","key":"Tab")", R"(,"action":"type","text":"hi")",
                              R"(,"action":"click","x":5,"y":5)", R"(,"action":"scroll")"}) {
      Scene s;
      s.ax.app->focus_result = c.focus;
      s.desktop.held = c.held;
      // For typing, too, the message is the bare error: no character went in, so there is no count
      // to add.
      EXPECT_EQ(s.error(extra), c.error) << c.what << extra;
      if (!c.error.empty()) {
        EXPECT_EQ(s.desktop.posted, std::vector<std::string>{"activate"}) << c.what << extra;
      }
      // The action has to be closed as well as opened on each path, refusals included, and just
      // once for the four kinds of input.
      EXPECT_EQ(s.desktop.actions_begun, 1);
      EXPECT_EQ(s.desktop.actions_ended, 1);
    }
  }
}

TEST(OperatorActions, TextGoesIntoTheFocusedFieldInOneStepWhereItCan) {
  Scene s;
  s.ax.app->attrs["AXFocusedUIElement"] = ElementPtr(s.field);
  EXPECT_EQ(s.error(R"(,"action":"type","text":"hi")"), "");
  // The prefix "typed:" shows an insertion at the cursor. Without a named control the text already
  // in the field is kept, unlike the "value:" write that replaces it.
  EXPECT_EQ(s.field->sets, std::vector<std::string>{"typed:hi"});
  EXPECT_EQ(s.desktop.posted, std::vector<std::string>{"activate"});
  // Where it cannot, as keys.
  s.field->value_works = false;
  EXPECT_EQ(s.error(R"(,"action":"type","text":"yo")"), "");
  // posted was not cleared, so the first "activate" belongs to the insertion above. Just the
  // second request had to use the keyboard.
  EXPECT_EQ(s.desktop.posted, (std::vector<std::string>{"activate", "activate", "type yo"}));
}

TEST(OperatorActions, KeysStopOnceTheFocusLeavesTheControlTheGuardChecked) {
  // The focused button takes no text in one step, so the text goes as keys;
  // after the third the focus changes.
  // The answer says how much went in, where, and where the last chunk (one
  // character here) may have gone.
  struct Case {
    // change is applied while the text is being typed, and now is the wording the answer must use
    // for the place where the last character may have gone.
    const char* what;
    std::function<void(Scene&)> change;
    std::string error;
    std::string now;
  };
  const std::string untold = "a control that could not be told";
  // The error depends on what the new focus turns out to be. A password field, or anything that
  // could be one because its role or the search gives no answer, reports password; a known other
  // control reports control_changed; a focus outside the observed window reports no_focus.
  const std::vector<Case> cases = {
      {"a password field", [](Scene& s) { s.ax.app->attrs["AXFocusedUIElement"] = ElementPtr(s.secret); },
       messages::password, "the password field"},
      {"another control", [](Scene& s) { s.ax.app->attrs["AXFocusedUIElement"] = ElementPtr(s.field); },
       messages::control_changed, "the AXTextField \"Name\""},
      {"the button turned into a password field",
       [](Scene& s) { s.ok->attrs["AXSubrole"] = std::string("AXSecureTextField"); }, messages::password,
       "the password field"},
      {"a role that cannot be read", [](Scene& s) { s.ok->attrs.erase("AXRole"); }, messages::password,
       untold},
      {"a search that did not finish",
       [](Scene& s) {
         s.ax.app->focus_result = Focused{Focused::Kind::unfinished, nullptr};
       },
       messages::password, untold},
      {"another window of the app",
       [](Scene& s) {
         // The kind alone does not settle the wording. With an element the focus is in another
         // window of the application; with a null one, as in the next case, it is in a window the
         // application does not own.
         s.ax.app->focus_result = Focused{Focused::Kind::no_active_window, s.palette};
       },
       messages::no_focus, "another window of the app"},
      // The window manager activated another app's window.
      {"no window of the app",
       [](Scene& s) {
         s.ax.app->focus_result = Focused{Focused::Kind::no_active_window, nullptr};
       },
       messages::no_focus, "a window the app does not own"},
      // Nothing focused for longer than a toolkit takes to tell a new focus.
      {"no focus that can be told", [](Scene& s) { s.ax.app->attrs.erase("AXFocusedUIElement"); },
       messages::password, untold},
  };
  for (const auto& c : cases) {
    Scene s;
    // Makes the insertion fail, so that the text has to go as keys.
    s.ok->value_works = false;
    s.ax.app->attrs["AXFocusedUIElement"] = ElementPtr(s.ok);
    s.desktop.on_key = [&](size_t typed) {
      // Runs after the third character is in, so the check before the fourth is the first to see
      // the change. Hence "hel" is posted, and the count in the message is 3.
      if (typed == 3) c.change(s);
    };
    EXPECT_EQ(s.error(R"(,"action":"type","text":"hello")"),
              c.error +
                  " Typed 3 of the 5 characters before this, into the AXButton \"OK\". The last 1 may " +
                  "have gone to " + c.now + ".")
        << c.what;
    // The characters already sent stay in the list: the operator stops and reports, it does not
    // take them back.
    EXPECT_EQ(s.desktop.posted, (std::vector<std::string>{"activate", "type hel"})) << c.what;
  }
  // The focus that stays where the guard found it takes the whole text.
  Scene s;
  s.ok->value_works = false;
  s.ax.app->attrs["AXFocusedUIElement"] = ElementPtr(s.ok);
  EXPECT_EQ(s.error(R"(,"action":"type","text":"hello")"), "");
  EXPECT_EQ(s.desktop.posted, (std::vector<std::string>{"activate", "type hello"}));
}

// An application element that counts the searches for its focus.
struct SearchedApp : FakeElement {
  int searches = 0;
  Focused focused(const Element* window) override {
    ++searches;
    // Only counts; the answer is the one an ordinary fake element would give.
    return FakeElement::focused(window);
  }
};

TEST(OperatorActions, EachChunkReadsTheCheckedControlAndItsWindowNotTheTree) {
  // Where the checked control and its window tell their states, a search
  // for the focus (as costly as the app's tree) runs once before the keys,
  // and again only once they no longer say the keys go there.
  for (bool moves : {false, true}) {
    Scene s;
    auto app = std::make_shared<SearchedApp>();
    // The attributes are copied before the swap, so the new application still has its focused
    // window. The focus is set afterwards, on the new object.
    app->attrs = s.ax.app->attrs;
    s.ax.app = app;
    s.ok->value_works = false;
    app->attrs["AXFocusedUIElement"] = ElementPtr(s.ok);
    // These two attributes are what makes the cheap check possible: the window says it is the main
    // one and the control says it has the focus. Both can be read without walking the tree.
    s.window->attrs["AXMain"] = true;
    s.ok->attrs["AXFocused"] = true;
    s.desktop.on_key = [&](size_t typed) {
      if (!moves || typed != 3) return;
      // Both sides change together, as in a real change of focus. The control's own state is what
      // ends the cheap check; the application's attribute is what the new search then finds.
      s.ok->attrs["AXFocused"] = false;
      app->attrs["AXFocusedUIElement"] = ElementPtr(s.secret);
    };
    std::string error = s.error(R"(,"action":"type","text":"hello")");
    if (moves) {
      EXPECT_EQ(error,
                std::string(messages::password) +
                    " Typed 3 of the 5 characters before this, into the AXButton \"OK\". The last 1 may "
                    "have gone to the password field.");
      // One search before the first key and one after the control lost its focus. The second is
      // needed to say where the last character may have gone.
      EXPECT_EQ(app->searches, 2);
    } else {
      EXPECT_EQ(error, "");
      EXPECT_EQ(s.desktop.posted, (std::vector<std::string>{"activate", "type hello"}));
      // Five characters but one search: the later chunks were cleared by the two attributes alone.
      EXPECT_EQ(app->searches, 1);
    }
  }
}

TEST(OperatorActions, KeysStopAtAWindowTheAppOpensThatCanTakeThem) {
  // The app's windows as the guard sees them: the observed one (modal
  // itself) and an idle palette. After the second key something changes: a
  // window that can take the keys stops the rest, before its focus says so;
  // one that cannot lets them go on at once.
  struct Case {
    const char* what;
    std::function<void(Scene&)> change;
    std::string error;  // empty: the whole text goes in
  };
  // Adds a window to the application's list, and so needs "AXWindows" to hold a list already, or
  // std::get throws; the loop below sets it before typing starts. With a null focus the window
  // does not tell where its focus is. The window is returned so that a case can add more
  // attributes.
  auto dialog = [](Scene& s, ElementPtr focus) {
    auto d = element("AXWindow", {300, 200, 200, 100}, "Sign in");
    if (focus) d->attrs["AXFocusedUIElement"] = focus;
    std::get<std::vector<ElementPtr>>(s.ax.app->attrs["AXWindows"]).push_back(d);
    return d;
  };
  auto field = [](std::string title) {
    return element("AXTextField", {310, 210, 100, 20}, std::move(title));
  };
  auto secret = [&] {
    auto f = field("");
    f->attrs["AXSubrole"] = std::string("AXSecureTextField");
    return f;
  };
  // A window that the display lists but the accessibility tree does not, so nothing can be read
  // from it but its id and what the desktop says of it.
  auto shown = [](Scene& s) {
    s.desktop.windows.push_back(ShareableWindow{11, 77, {300, 200, 200, 100}, {300, 200, 200, 100}, ""});
  };
  // The change comes after the second character, so 2 of 5 are in and the second is the one in
  // doubt.
  const std::string last =
      " Typed 2 of the 5 characters before this, into the AXButton \"OK\". The last 1 may have gone to ";
  const std::string opened = messages::control_changed + last + "a window the app opened.";
  const std::vector<Case> cases = {
      {"a new window whose focus is a password field", [&](Scene& s) { dialog(s, secret()); },
       messages::password + last + "the password field."},
      {"a new window whose focus is not one", [&](Scene& s) { dialog(s, field("Code")); },
       messages::control_changed + last + "the AXTextField \"Code\"."},
      {"a new modal window whose focus is never told",
       [&](Scene& s) { dialog(s, nullptr)->attrs["AXModal"] = true; }, opened},
      {"a new active window whose focus is never told",
       [&](Scene& s) { dialog(s, nullptr)->attrs["AXFocused"] = true; }, opened},
      // A menu shown only on the display: the grab sends it every key.
      {"another client grabs the keyboard", [](Scene& s) { s.desktop.grabbed = true; }, opened},
      {"the palette turned modal", [](Scene& s) { s.palette->attrs["AXModal"] = true; }, opened},
      {"a new modal window only the display lists",
       [&](Scene& s) {
         shown(s);
         s.desktop.modal_windows = {11};
       },
       opened},
      // The window manager gave it the keyboard focus before the next chunk.
      {"a new window that took the focus",
       [&](Scene& s) {
         dialog(s, secret());
         // The desktop's own check now fails with Held::focus, yet the expected message names the
         // password field: the reason given follows from what the new window's focus turns out to
         // be, not from the failed check alone.
         s.desktop.active = 12;
       },
       messages::password + last + "the password field."},
      {"a new window only the display lists that took the focus",
       [&](Scene& s) {
         shown(s);
         s.desktop.active = 11;
       },
       opened},
      // Windows that show and take nothing: a tooltip, one that refuses the
      // focus.
      {"a new window with no focus", [&](Scene& s) { dialog(s, nullptr)->attrs["AXFocused"] = false; }, ""},
      {"a new window only the display lists", shown, ""},
  };
  for (const auto& c : cases) {
    Scene s;
    s.ok->value_works = false;
    s.ax.app->attrs["AXFocusedUIElement"] = ElementPtr(s.ok);
    // The observed window is modal from the start, so a guard that stopped at any modal window
    // would not let a single key through.
    s.window->attrs["AXModal"] = true;
    s.ax.app->attrs["AXWindows"] = std::vector<ElementPtr>{s.window, s.palette};
    // The palette is known to the display before typing starts. It is therefore not a new window,
    // and matters only in the case where it turns modal.
    s.desktop.windows.push_back(ShareableWindow{10, 77, {800, 50, 100, 300}, {800, 50, 100, 300}, "Palette"});
    s.desktop.on_key = [&](size_t n) {
      if (n == 2) c.change(s);
    };
    EXPECT_EQ(s.error(R"(,"action":"type","text":"hello")"), c.error) << c.what;
    if (c.error.empty()) {
      EXPECT_EQ(s.desktop.posted, (std::vector<std::string>{"activate", "type hello"})) << c.what;
      // Not held up waiting for a focus in it.
      EXPECT_LT(s.sleeps, 30) << c.what;
    } else {
      EXPECT_EQ(s.desktop.posted, (std::vector<std::string>{"activate", "type he"})) << c.what;
    }
  }
  // Nothing new and nothing modal but the observed window: the whole text.
  Scene s;
  s.ok->value_works = false;
  s.ax.app->attrs["AXFocusedUIElement"] = ElementPtr(s.ok);
  s.window->attrs["AXModal"] = true;
  s.ax.app->attrs["AXWindows"] = std::vector<ElementPtr>{s.window, s.palette};
  EXPECT_EQ(s.error(R"(,"action":"type","text":"hello")"), "");
  EXPECT_EQ(s.desktop.posted, (std::vector<std::string>{"activate", "type hello"}));
}

// A field that becomes a password field once the guard has read it.
struct Turning : FakeElement {
  // The check uses the count before it is raised, so the first read gives the subrole in attrs,
  // here none, and each read after it says password field.
  int subrole_reads = 0;
  std::optional<AxValue> attr(std::string_view name) override {
    if (name == "AXSubrole" && subrole_reads++ > 0) return AxValue(std::string("AXSecureTextField"));
    return FakeElement::attr(name);
  }
};

TEST(OperatorActions, TextGoesInOneStepOnlyWhereTheControlStillTakesIt) {
  struct Case {
    const char* what;
    std::optional<Insertion> insertion;
    bool turns;
    std::string error;
  };
  // The first two cases script the result of the insertion. The third leaves it unset, so the
  // insertion runs as usual and must notice by itself that the field has changed since the guard
  // read it.
  const std::vector<Case> cases = {
      {"a password field by the time of the insertion", Insertion::secure, false, messages::password},
      {"a read-only field", Insertion::read_only, false, messages::not_text},
      {"a password field by the time it is read again", std::nullopt, true, messages::password},
  };
  for (const auto& c : cases) {
    Scene s;
    auto field = std::make_shared<Turning>();
    field->attrs = s.field->attrs;
    field->insertion = c.insertion;
    // Switches the turning off: counting starts so far below zero that the field stays an ordinary
    // one for the whole case.
    if (!c.turns) field->subrole_reads = -1000;
    s.ax.app->attrs["AXFocusedUIElement"] = ElementPtr(field);
    EXPECT_EQ(s.error(R"(,"action":"type","text":"hunter2")"), c.error) << c.what;
    // The text reached the field neither by insertion nor, as the next check shows, by keys. A
    // refusal of this kind must not fall back to the keyboard as a plain failure does.
    EXPECT_TRUE(field->sets.empty()) << c.what;
    EXPECT_EQ(s.desktop.posted, std::vector<std::string>{"activate"}) << c.what;
  }
}

TEST(OperatorText, LimitsHoldInBytesToo) {
  std::string heavy = "e";
  // The result is 80,001 bytes that count as a single character, so a limit in characters alone
  // would let all of it through.
  for (int i = 0; i < 40'000; ++i) heavy += "\xCC\x81";  // one character
  std::string cut = cut_characters(heavy, 160);
  // 160 characters may take at most 4 bytes each, 640 in all. The lower bound shows that the
  // character is cut to fit rather than dropped, and the cut must fall between code points for the
  // text to stay valid.
  EXPECT_LE(cut.size(), 640u);
  EXPECT_GT(cut.size(), 600u);
  EXPECT_TRUE(valid_utf8(cut));
  EXPECT_EQ(cut_characters("abc", 2), "ab");
  EXPECT_EQ(cut_characters("\xE2\x82\xAC\xE2\x82\xAC", 1), "\xE2\x82\xAC");

  Scene s;
  s.desktop.windows[0].title = std::string(100'000, 't');
  s.ok->attrs["AXTitle"] = heavy;
  auto label = element("AXStaticText", {110, 200, 100, 20});
  label->attrs["AXValue"] = heavy;
  add_child(s.window, label);
  Json a = s.answer(*parse_json(R"({"app":"org.example.app","action":"observe"})"));
  // Plain letters are cut by the count of characters, long before the limit in bytes matters.
  EXPECT_EQ(*a.string_at("window"), std::string(160, 't'));
  EXPECT_LE(a.find("controls")->items().front().string_at("label")->size(), 640u);
  for (const auto& e : a.find("elements")->items()) {
    // Labels and texts in this list have larger limits than the labels of controls, but they too
    // hold in bytes.
    EXPECT_LE(e.string_at("label")->size(), 1200u);
    EXPECT_LE(e.string_at("text")->size(), 2400u);
  }
  // One character, but more bytes than 2,000 characters may have.
  EXPECT_EQ(s.error(R"(,"action":"type","text":")" + heavy + "\""), messages::invalid_text);
  // The one "activate" comes from the typing request, which was refused after it; observing posts
  // nothing.
  EXPECT_EQ(s.desktop.posted, std::vector<std::string>{"activate"});
}

// A window whose text keeps changing on every read.
struct Ticking : FakeElement {
  // Raised on each read of the title, so no two reads are equal and settling can end only by its
  // limit.
  int reads = 0;
  std::optional<AxValue> attr(std::string_view name) override {
    if (name == "AXTitle") return AxValue("tick " + std::to_string(reads++));
    return FakeElement::attr(name);
  }
};

TEST(OperatorSettle, StopsAfterThreeEqualReadsOrTwentyPolls) {
  int sleeps = 0;
  auto sleep = [&](std::chrono::milliseconds d) {
    // Each poll has the same length, so the number of sleeps is also the time waited: 20 polls are
    // 2 seconds at most.
    EXPECT_EQ(d, std::chrono::milliseconds(100));
    ++sleeps;
  };
  Ticking ticking;
  settle(ticking, sleep);
  EXPECT_EQ(sleeps, 20);
  sleeps = 0;
  FakeElement still;
  still.attrs["AXTitle"] = std::string("same");
  settle(still, sleep);
  // A window that does not change is not waited for to the limit: three sleeps, 300 milliseconds,
  // are enough.
  EXPECT_EQ(sleeps, 3);
}

}  // namespace
}  // namespace operator_test
}  // namespace tarn_operator_test
