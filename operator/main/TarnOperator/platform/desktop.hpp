// The display the approved application draws on: its running applications,
// the shareable window list, the window picture, synthetic input and the
// user's idle time. X11 here (x11.cpp), a scripted desktop in the unit tests.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "operator/main/TarnOperator/platform/accessibility.hpp"

namespace tarn_operator {

struct ShareableWindow {
  uint32_t id = 0;
  int pid = 0;  // 0: no owning application known
  Rect frame;   // the window's own area, without the window manager's frame
  Rect outer;   // with the title bar and borders the window manager draws; frame when it draws none
  std::optional<std::string> title;
};

// Why an input call posted nothing (more): the person has become active, the
// window is no longer the active one with the focus (or another window is on
// top at the point), the window has moved or changed size, the caller's
// check of the focused control failed (aim), or the window's application
// could not be shown to have handled the keys posted before (untold).
enum class Held { no, person, focus, moved, aim, untold };

// Whether the text may go on into the focused control; asked before each
// chunk, with how many of the text's bytes from its start went out before it.
using StillAimed = std::function<bool(size_t posted)>;

// How far a text got: what stopped it (no: nothing, it all went in), and how
// many of its bytes from the start went out as keys, the last chunk's among
// them.
struct Typed {
  Held held = Held::no;
  size_t posted = 0;
  size_t last_chunk = 0;
};

// Packed 8-bit RGB rows.
struct Image {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;
};

class Desktop {
 public:
  virtual ~Desktop() = default;
  // Whether window pictures may be taken; never prompts.
  virtual bool screen_granted() = 0;
  // The process of the first running application with that identifier.
  virtual std::optional<int> application_pid(std::string_view bundle) = 0;
  // The on-screen application windows in the platform's order; nothing when
  // the list cannot be read.
  virtual std::optional<std::vector<ShareableWindow>> shareable_windows() = 0;
  // The window's picture scaled to width × height pixels; nothing on failure.
  virtual std::optional<Image> capture(const ShareableWindow& window, int width, int height) = 0;
  // Seconds since the user last moved, clicked, scrolled or typed.
  virtual double seconds_since_input() = 0;
  // Brings the application's window to the front (asynchronously).
  virtual void activate(int pid, uint32_t window) = 0;
  // The window the window manager holds active.
  virtual std::optional<uint32_t> active_window() = 0;
  // Whether the window manager holds that window modal.
  virtual bool modal(uint32_t window) = 0;
  // Whether another client holds the keyboard grabbed (an open menu does):
  // every key then goes to it, wherever the focus is.
  virtual bool keyboard_grabbed() = 0;
  // From here to end_action, input this program did not post is the
  // person's. end_action also gives back what the action borrowed (keys
  // bound for characters the keyboard map lacks).
  virtual void begin_action() = 0;
  virtual void end_action() = 0;
  // Whether the person has stayed away and `window` is still the active
  // window with the keyboard focus.
  virtual Held check(uint32_t window) = 0;
  // Input at screen points. Each checks, at the moment its events go out and
  // with nothing else able to change the focus meanwhile, that the person is
  // away and `window` is active: with the keyboard focus for keys, at the
  // same place and topmost at the point for the pointer. Text goes in small
  // chunks of whole characters, a Tab ending its chunk, each checked so and,
  // once the application has handled every key before it (a Tab, or the
  // application itself, may have moved its focus), by `aimed`; what is left
  // after a failed check is not posted.
  virtual Held click(const ShareableWindow& window, double x, double y) = 0;
  virtual Typed type_text(uint32_t window, std::string_view text, const StillAimed& aimed) = 0;
  virtual Held key(uint32_t window, std::string_view name) = 0;
  virtual Held scroll(const ShareableWindow& window, double x, double y, bool up) = 0;
};

}  // namespace tarn_operator
