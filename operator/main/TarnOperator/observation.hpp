// Finding the approved application's window in the accessibility tree and in
// the shareable window list, and describing it: a bounded JPEG, the controls a
// later action can find again, and the visible texts. Coordinates are window
// points, so a caller aims without knowing the picture's scale.
#pragma once
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "operator/main/TarnOperator/json.hpp"
#include "operator/main/TarnOperator/platform/accessibility.hpp"
#include "operator/main/TarnOperator/platform/desktop.hpp"

namespace tarn_operator {

// What the window manager's frame adds on each side of a window.
struct Insets {
  double left = 0, top = 0, right = 0, bottom = 0;
};

struct Resolved {
  int pid = 0;
  std::string bundle;
  ElementPtr app;
  ElementPtr window;
  // The window's own area (no title bar), in which the picture is taken and
  // every point is measured.
  Rect rect;
  // Where the accessibility tree gives the window with the window manager's
  // frame (as GTK 3 does), the frame's insets; zero where it gives the
  // window's own area.
  Insets insets;
  ShareableWindow selected;
};

struct Control {
  ElementPtr element;
  Json entry;
};

// Steps 1 to 3 of finding the window: the accessibility side; a message on failure.
std::variant<Resolved, std::string> resolve_window(Accessibility& ax, int pid, std::string bundle);
// Step 4: the shareable window it is; false when none matches. The
// accessibility frame is compared with each window's own area and with its
// outer frame, like with like, and `rect` becomes the window's own area.
bool match_shareable(Resolved& resolved, const std::vector<ShareableWindow>& windows);
// The window's own area read afresh from the accessibility tree.
std::optional<Rect> window_rect(const Resolved& resolved);

std::optional<Rect> frame(Element& element);
std::string label(Element& element);
void controls(const ElementPtr& element, const Rect& window, int depth, std::vector<Control>& out);
Json text_tree(Element& element, int depth, int& counter);

// The observation, or an error answer; nothing when the picture cannot be taken.
std::optional<Json> observe_after(const Resolved& resolved, Desktop& desktop);

Json error_answer(std::string_view message);

namespace messages {
inline constexpr const char* invalid_arguments = "Invalid arguments.";
inline constexpr const char* accessibility =
    "Enable Accessibility for TARN in System Settings before computer use.";
inline constexpr const char* not_running = "Selected app is not running.";
inline constexpr const char* no_window = "The selected app has no accessible window.";
inline constexpr const char* screen = "Enable Screen Recording for TARN in System Settings before observing.";
inline constexpr const char* no_match = "Could not match the selected accessible window.";
inline constexpr const char* too_large = "Screenshot exceeds the size limit.";
inline constexpr const char* window_changed = "Window changed; observe again.";
inline constexpr const char* user_active =
    "The user is using the computer right now; wait a moment, then observe again.";
inline constexpr const char* control_changed = "That control changed; observe again.";
inline constexpr const char* no_focus = "Could not focus the approved app.";
inline constexpr const char* password = "Password entry must be completed by the user.";
inline constexpr const char* not_text =
    "The focused control does not take text; focus a text field that can be edited, then type again.";
inline constexpr const char* outside = "Click is outside the observed window.";
inline constexpr const char* invalid_text = "Invalid text.";
inline constexpr const char* unsupported_key = "Unsupported key.";
inline constexpr const char* unsupported_action = "Unsupported action.";
inline constexpr const char* native_failed =
    "Native observation failed. Check OS permissions and the selected window.";
inline constexpr const char* not_confirmed =
    "The app did not confirm that it handled the keys; observe again to see what it took.";
inline constexpr const char* too_slow =
    "Typing the text would take longer than allowed; type it in shorter parts.";
// Added to a refusal once part of the text went in as keys: {typed} and
// {total} count characters, {control} says where the keys went and {now}
// where the last chunk of them ({last}) may have gone instead, or where the
// Tab that ended it moved the focus. Where the window went meanwhile, the
// keys were posted, not all of them typed.
inline constexpr const char* typed_before =
    "Typed {typed} of the {total} characters before this, into {control}.";
inline constexpr const char* posted_before =
    "Posted {typed} of the {total} characters as keys before this, for {control}; its window went, so the "
    "last {last} may not have arrived.";
inline constexpr const char* typed_last = "The last {last} may have gone to {now}.";
inline constexpr const char* tab_moved = "The Tab moved the focus to {now}.";
// The places those name.
inline constexpr const char* where_control = "the {role} \"{label}\"";
inline constexpr const char* where_unlabelled = "the {role} with no label";
inline constexpr const char* where_password = "the password field";
inline constexpr const char* where_window = "the window, no control having the focus";
inline constexpr const char* where_untold = "a control that could not be told";
inline constexpr const char* where_other_window = "another window of the app";
inline constexpr const char* where_foreign_window = "a window the app does not own";
inline constexpr const char* where_new_window = "a window the app opened";
}  // namespace messages

}  // namespace tarn_operator
