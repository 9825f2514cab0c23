// The display the approved application draws on: its running applications,
// the shareable window list, the window picture, synthetic input and the
// user's idle time. X11 here (x11.cpp), a scripted desktop in the unit tests.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "operator/main/TarnOperator/platform/accessibility.hpp"

namespace tarn_operator {

struct ShareableWindow {
  uint32_t id = 0;
  int pid = 0;  // 0: no owning application known
  Rect frame;
  std::optional<std::string> title;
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
  virtual std::optional<int> frontmost_pid() = 0;
  // Input at screen points.
  virtual void click(double x, double y) = 0;
  virtual void type_text(std::string_view text) = 0;
  virtual void key(std::string_view name) = 0;
  virtual void scroll(double x, double y, bool up) = 0;
};

}  // namespace tarn_operator
