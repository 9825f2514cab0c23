// A scripted accessibility tree and desktop for the operator's unit tests:
// attributes are set per element, and every input the operator posts is
// recorded, so a test sees exactly what reached the "screen".
#pragma once
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "operator/main/TarnOperator/platform/accessibility.hpp"
#include "operator/main/TarnOperator/platform/desktop.hpp"

namespace tarn_operator_test {

using namespace tarn_operator;

// Reads are answered from attrs, and an attribute that was not set reads as missing. Insertion and
// focus search run the real Element code over those attributes unless a test scripts their result.
struct FakeElement : Element {
  // The transparent comparison lets attr look up a string_view without building a string first.
  std::map<std::string, AxValue, std::less<>> attrs;
  bool press_works = true;
  bool value_works = true;
  int presses = 0;
  std::vector<std::string> sets;

  std::optional<AxValue> attr(std::string_view name) override {
    auto it = attrs.find(name);
    if (it == attrs.end()) return std::nullopt;
    return it->second;
  }
  bool perform(std::string_view action) override {
    if (action != "AXPress") return false;
    // Counted before the result is known, so a press that is made to fail still shows in presses.
    ++presses;
    return press_works;
  }
  bool set_attr(std::string_view name, const AxValue& value) override {
    // Text that is accepted is stored, so later reads see it, and logged with a prefix that tells
    // a whole-value write from an insertion. With value_works off, nothing is stored or logged.
    // The value must hold a string, or std::get throws.
    if (name == "AXValue" || name == "AXSelectedText") {
      if (!value_works) return false;
      attrs[std::string(name)] = value;
      sets.push_back((name == "AXValue" ? "value:" : "typed:") + std::get<std::string>(value));
      return true;
    }
    // Other attributes are logged by name and reported as set, but attrs does not change. Setting
    // "AXFocused", for one, moves no focus; a test that needs that edits attrs itself.
    sets.push_back(std::string(name));
    return true;
  }
  // What a one-step insertion gives, when set; else as "AXSelectedText" is set.
  std::optional<Insertion> insertion;
  Insertion insert(const std::string& text) override {
    return insertion ? *insertion : Element::insert(text);
  }
  // What a focus search gives, when set; else from "AXFocusedUIElement".
  std::optional<Focused> focus_result;
  Focused focused(const Element* window) override {
    return focus_result ? *focus_result : Element::focused(window);
  }
};

inline std::shared_ptr<FakeElement> element(std::string role, Rect f, std::string title = "") {
  auto e = std::make_shared<FakeElement>();
  e->attrs["AXRole"] = role;
  e->attrs["AXPosition"] = Point{f.x, f.y};
  e->attrs["AXSize"] = Size{f.w, f.h};
  // An empty title leaves "AXTitle" missing, which is not the same as a title that is there and
  // empty.
  if (!title.empty()) e->attrs["AXTitle"] = title;
  return e;
}

inline void add_child(const std::shared_ptr<FakeElement>& parent, ElementPtr child) {
  auto& slot = parent->attrs["AXChildren"];
  // The first child finds a slot without a list and replaces it with one. Later children are
  // appended, so the order of the calls is the order in the tree.
  if (!std::holds_alternative<std::vector<ElementPtr>>(slot)) slot = std::vector<ElementPtr>{};
  std::get<std::vector<ElementPtr>>(slot).push_back(std::move(child));
}

struct FakeAccessibility : Accessibility {
  bool is_trusted = true;
  std::shared_ptr<FakeElement> app = std::make_shared<FakeElement>();
  bool trusted() override { return is_trusted; }
  // 77 must agree with the pid that FakeDesktop gives for the test application.
  ElementPtr application(int pid) override { return pid == 77 ? app : nullptr; }
};

struct FakeDesktop : Desktop {
  bool granted = true;
  double idle = 10;
  // The id of the window that Scene sets up, so by default the observed window has the focus.
  std::optional<uint32_t> active = 9;
  // What each input call answers: its check.
  Held held = Held::no;
  int actions_begun = 0, actions_ended = 0;
  std::vector<ShareableWindow> windows;
  std::vector<std::string> posted;
  std::vector<std::pair<int, int>> captures;

  bool screen_granted() override { return granted; }
  std::optional<int> application_pid(std::string_view bundle) override {
    if (bundle == "org.example.app") return 77;
    return std::nullopt;
  }
  std::optional<std::vector<ShareableWindow>> shareable_windows() override { return windows; }
  std::optional<Image> capture(const ShareableWindow&, int width, int height) override {
    captures.emplace_back(width, height);
    Image i{width, height, {}};
    // Three bytes per pixel. The cast comes first so that the product is computed as size_t, not
    // int.
    i.rgb.assign(static_cast<size_t>(width) * height * 3, 200);
    return i;
  }
  double seconds_since_input() override { return idle; }
  std::function<void()> on_activate;
  void activate(int, uint32_t) override {
    posted.push_back("activate");
    // Runs after the entry is posted, so a test can change the scene as if coming to the front had
    // caused it.
    if (on_activate) on_activate();
  }
  std::optional<uint32_t> active_window() override { return active; }
  std::vector<uint32_t> modal_windows;
  bool modal(uint32_t window) override {
    return std::find(modal_windows.begin(), modal_windows.end(), window) != modal_windows.end();
  }
  bool grabbed = false;
  bool keyboard_grabbed() override { return grabbed; }
  void begin_action() override { ++actions_begun; }
  void end_action() override { ++actions_ended; }
  // The focus comes first: with another window active, or none, the answer is Held::focus whatever
  // held says.
  Held check(uint32_t window) override { return active == window ? held : Held::focus; }
  // Input that fails its check is left out of posted, so the list holds what went through and no
  // attempts.
  Held post(uint32_t window, std::string what) {
    Held h = check(window);
    if (h == Held::no) posted.push_back(std::move(what));
    return h;
  }
  Held click(const ShareableWindow& w, double x, double y) override {
    return post(w.id, "click " + std::to_string(int(x)) + "," + std::to_string(int(y)));
  }
  // Called after each character typed, with how many are in.
  std::function<void(size_t)> on_key;
  // Posts the characters that pass their checks (the desktop's, then the
  // caller's), as one "type" entry; each ASCII character is a chunk of its own.
  Typed type_text(uint32_t w, std::string_view text, const StillAimed& aimed) override {
    std::string typed;
    Typed out;
    for (char c : text) {
      if ((out.held = check(w)) != Held::no) break;
      // aimed is told how many bytes are already in. If a change follows the third character of
      // "hello", the call with 3 is the first that can see it, and the result is posted 3,
      // last_chunk 1 and the entry "type hel".
      if (!aimed(typed.size())) {
        out.held = Held::aim;
        break;
      }
      typed += c;
      out.posted = typed.size();
      out.last_chunk = 1;
      if (on_key) on_key(typed.size());
    }
    // A refusal before the first character leaves no entry at all.
    if (!typed.empty()) posted.push_back("type " + typed);
    return out;
  }
  Held key(uint32_t w, std::string_view name) override { return post(w, "key " + std::string(name)); }
  Held scroll(const ShareableWindow& w, double, double, bool up) override {
    return post(w.id, up ? "scroll up" : "scroll down");
  }
};

}  // namespace tarn_operator_test
