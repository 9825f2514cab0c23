// The accessibility tree the operator reads and presses, in the attribute
// vocabulary of the desktop application's platform ("AXRole", "AXTitle", ...),
// so the observation and the guards are written once over any backend: AT-SPI2
// here (atspi.cpp), a scripted tree in the unit tests.
#pragma once
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarn_operator {

struct Point {
  double x = 0, y = 0;
};
struct Size {
  double w = 0, h = 0;
};
struct Rect {
  double x = 0, y = 0, w = 0, h = 0;
};

class Element;
using ElementPtr = std::shared_ptr<Element>;
using AxValue = std::variant<std::string, bool, Point, Size, ElementPtr, std::vector<ElementPtr>>;

// The outcome of looking for an application's focused element: a search that
// could not finish must not read as "nothing focused". With no_active_window,
// `element` is the application's active window where another of its windows
// is active, and empty where none of them is.
struct Focused {
  enum class Kind { found, none, unfinished, no_active_window };
  Kind kind = Kind::none;
  ElementPtr element;
};

// What typing through the accessibility interface did: typed; unsupported
// when the element takes no text that way (keys then); secure when it is a
// password field by the time the text would go in, or that cannot be told;
// read_only when it does not take text (not editable, or nothing changed).
enum class Insertion { typed, unsupported, secure, read_only };

class Element {
 public:
  virtual ~Element() = default;
  // One attribute read; nothing when the element is gone or lacks it.
  virtual std::optional<AxValue> attr(std::string_view name) = 0;
  // "AXPress"; false when the element has no such action or it failed.
  virtual bool perform(std::string_view action) = 0;
  // "AXFocused" (true) and "AXValue" (a string: the whole contents); false
  // on failure.
  virtual bool set_attr(std::string_view name, const AxValue& value) = 0;
  // The text typed in place of the selection, at the caret, in one step; a
  // backend without a way of its own sets "AXSelectedText".
  virtual Insertion insert(const std::string& text) {
    return set_attr("AXSelectedText", AxValue(text)) ? Insertion::typed : Insertion::unsupported;
  }
  // Whether both stand for the same control of the application.
  virtual bool same(const Element& other) const { return this == &other; }
  // For an application element: its focused element, from
  // "AXFocusedUIElement" unless the backend can tell more. With `window`,
  // that window must be the application's active one (no_active_window
  // otherwise), so the element found is inside it. For a window element:
  // the focused element inside it, whether or not it is active.
  virtual Focused focused(const Element* window = nullptr) {
    (void)window;
    auto v = attr("AXFocusedUIElement");
    auto* e = v ? std::get_if<ElementPtr>(&*v) : nullptr;
    if (!e || !*e) return {};
    return {Focused::Kind::found, *e};
  }
  // For an application element: its reads from here on get a time budget of
  // their own, as its first reads had, however long the request has run, but
  // ending by `by` at the latest.
  virtual void renew_budget(std::chrono::steady_clock::time_point by) { (void)by; }
};

class Accessibility {
 public:
  virtual ~Accessibility() = default;
  // Whether this process may read other applications' trees; never prompts.
  virtual bool trusted() = 0;
  // The application element of the process, or nothing.
  virtual ElementPtr application(int pid) = 0;
};

}  // namespace tarn_operator
