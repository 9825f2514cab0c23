// A scripted accessibility tree and desktop for the operator's unit tests:
// attributes are set per element, and every input the operator posts is
// recorded, so a test sees exactly what reached the "screen".
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "operator/main/TarnOperator/platform/accessibility.hpp"
#include "operator/main/TarnOperator/platform/desktop.hpp"

namespace tarn_operator_test {

using namespace tarn_operator;

struct FakeElement : Element {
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
    ++presses;
    return press_works;
  }
  bool set_attr(std::string_view name, const AxValue& value) override {
    if (name == "AXValue") {
      if (!value_works) return false;
      attrs["AXValue"] = value;
      sets.push_back("value:" + std::get<std::string>(value));
      return true;
    }
    sets.push_back(std::string(name));
    return true;
  }
};

inline std::shared_ptr<FakeElement> element(std::string role, Rect f, std::string title = "") {
  auto e = std::make_shared<FakeElement>();
  e->attrs["AXRole"] = role;
  e->attrs["AXPosition"] = Point{f.x, f.y};
  e->attrs["AXSize"] = Size{f.w, f.h};
  if (!title.empty()) e->attrs["AXTitle"] = title;
  return e;
}

inline void add_child(const std::shared_ptr<FakeElement>& parent, ElementPtr child) {
  auto& slot = parent->attrs["AXChildren"];
  if (!std::holds_alternative<std::vector<ElementPtr>>(slot)) slot = std::vector<ElementPtr>{};
  std::get<std::vector<ElementPtr>>(slot).push_back(std::move(child));
}

struct FakeAccessibility : Accessibility {
  bool is_trusted = true;
  std::shared_ptr<FakeElement> app = std::make_shared<FakeElement>();
  bool trusted() override { return is_trusted; }
  ElementPtr application(int pid) override { return pid == 77 ? app : nullptr; }
};

struct FakeDesktop : Desktop {
  bool granted = true;
  double idle = 10;
  int front = 77;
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
    i.rgb.assign(static_cast<size_t>(width) * height * 3, 200);
    return i;
  }
  double seconds_since_input() override { return idle; }
  std::function<void()> on_activate;
  void activate(int, uint32_t) override {
    posted.push_back("activate");
    if (on_activate) on_activate();
  }
  std::optional<int> frontmost_pid() override { return front; }
  void click(double x, double y) override {
    posted.push_back("click " + std::to_string(int(x)) + "," + std::to_string(int(y)));
  }
  void type_text(std::string_view text) override { posted.push_back("type " + std::string(text)); }
  void key(std::string_view name) override { posted.push_back("key " + std::string(name)); }
  void scroll(double, double, bool up) override { posted.push_back(up ? "scroll up" : "scroll down"); }
};

}  // namespace tarn_operator_test
