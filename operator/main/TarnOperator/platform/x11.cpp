#include "operator/main/TarnOperator/platform/x11.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/scrnsaver.h>
#include <X11/keysym.h>
extern "C" {
#include <xdo.h>
}

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <cstring>

namespace tarn_operator {

namespace {

constexpr int scroll_clicks = 7;
constexpr useconds_t type_delay_us = 2000;
constexpr useconds_t remapped_delay_us = 12000;
constexpr long max_property_items = 65536;

// A window can vanish between any two calls; its errors are expected.
int ignore_errors(Display*, XErrorEvent*) { return 0; }

class X11Desktop : public Desktop {
 public:
  ~X11Desktop() override {
    if (xdo_) xdo_free(xdo_);
    if (d_) {
      for (int code : bound_) {
        KeySym none = NoSymbol;
        XChangeKeyboardMapping(d_, code, 1, &none, 1);
      }
      XSync(d_, False);
      XCloseDisplay(d_);
    }
  }

  bool screen_granted() override {
    const char* denied = std::getenv("TARN_OPERATOR_SCREEN");
    if (denied && std::strcmp(denied, "denied") == 0) return false;
    return open();
  }

  std::optional<int> application_pid(std::string_view bundle) override {
    if (!open() || bundle.empty()) return std::nullopt;
    for (Window w : clients()) {
      XClassHint hint{};
      if (!XGetClassHint(d_, w, &hint)) continue;
      bool match = (hint.res_name && bundle == hint.res_name) || (hint.res_class && bundle == hint.res_class);
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
      if (!match) continue;
      if (auto pid = window_pid(w)) return pid;
    }
    return std::nullopt;
  }

  std::optional<std::vector<ShareableWindow>> shareable_windows() override {
    if (!open()) return std::nullopt;
    std::vector<ShareableWindow> out;
    for (Window w : clients()) {
      XWindowAttributes wa;
      if (!XGetWindowAttributes(d_, w, &wa) || wa.map_state != IsViewable) continue;
      int x = 0, y = 0;
      Window child;
      if (!XTranslateCoordinates(d_, w, DefaultRootWindow(d_), 0, 0, &x, &y, &child)) continue;
      ShareableWindow s;
      s.id = static_cast<uint32_t>(w);
      s.pid = window_pid(w).value_or(0);
      s.frame = Rect{double(x), double(y), double(wa.width), double(wa.height)};
      s.title = title(w);
      out.push_back(std::move(s));
    }
    return out;
  }

  std::optional<Image> capture(const ShareableWindow& window, int width, int height) override {
    if (!open() || width <= 0 || height <= 0) return std::nullopt;
    Window w = window.id;
    XWindowAttributes wa;
    if (!XGetWindowAttributes(d_, w, &wa) || wa.map_state != IsViewable) return std::nullopt;
    XImage* img = nullptr;
    int event_base, error_base;
    if (XCompositeQueryExtension(d_, &event_base, &error_base)) {
      // The pixmap exists only while the window is redirected, which an
      // active compositing manager does; without one this gives nothing.
      XSync(d_, False);
      Pixmap p = XCompositeNameWindowPixmap(d_, w);
      XSync(d_, False);
      if (p) {
        img = XGetImage(d_, p, 0, 0, wa.width, wa.height, AllPlanes, ZPixmap);
        XFreePixmap(d_, p);
      }
    }
    // Without a pixmap only the part on the screen can be read; the rest of
    // the picture stays black.
    int ox = 0, oy = 0;
    if (!img) {
      int rx = 0, ry = 0;
      Window child;
      XTranslateCoordinates(d_, w, DefaultRootWindow(d_), 0, 0, &rx, &ry, &child);
      int sw = DisplayWidth(d_, DefaultScreen(d_)), sh = DisplayHeight(d_, DefaultScreen(d_));
      ox = std::max(0, -rx);
      oy = std::max(0, -ry);
      int cw = std::min(wa.width, sw - rx) - ox, ch = std::min(wa.height, sh - ry) - oy;
      if (cw <= 0 || ch <= 0) return std::nullopt;
      img = XGetImage(d_, w, ox, oy, cw, ch, AllPlanes, ZPixmap);
    }
    if (!img) return std::nullopt;
    Image out;
    out.width = width;
    out.height = height;
    out.rgb.resize(static_cast<size_t>(width) * height * 3);
    unsigned long rm = img->red_mask, gm = img->green_mask, bm = img->blue_mask;
    auto shift = [](unsigned long m) {
      int s = 0;
      while (m && !(m & 1)) m >>= 1, ++s;
      return s;
    };
    int rs = shift(rm), gs = shift(gm), bs = shift(bm);
    for (int y = 0; y < height; ++y) {
      int sy = static_cast<int>(static_cast<long>(y) * wa.height / height);
      for (int x = 0; x < width; ++x) {
        int sx = static_cast<int>(static_cast<long>(x) * wa.width / width);
        unsigned char* o = &out.rgb[(static_cast<size_t>(y) * width + x) * 3];
        if (sx < ox || sy < oy || sx - ox >= img->width || sy - oy >= img->height) continue;
        unsigned long px = XGetPixel(img, sx - ox, sy - oy);
        o[0] = static_cast<unsigned char>((px & rm) >> rs);
        o[1] = static_cast<unsigned char>((px & gm) >> gs);
        o[2] = static_cast<unsigned char>((px & bm) >> bs);
      }
    }
    XDestroyImage(img);
    return out;
  }

  double seconds_since_input() override {
    if (!open()) return 0;
    int event_base, error_base;
    if (!XScreenSaverQueryExtension(d_, &event_base, &error_base)) return 0;
    XScreenSaverInfo* info = XScreenSaverAllocInfo();
    if (!info) return 0;
    double seconds = 0;
    if (XScreenSaverQueryInfo(d_, DefaultRootWindow(d_), info)) seconds = info->idle / 1000.0;
    XFree(info);
    return seconds;
  }

  void activate(int, uint32_t window) override {
    if (!open()) return;
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = window;
    e.xclient.message_type = atom("_NET_ACTIVE_WINDOW");
    e.xclient.format = 32;
    e.xclient.data.l[0] = 2;  // from a pager: the window manager obeys without focus-stealing checks
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d_, DefaultRootWindow(d_), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XSync(d_, False);
  }

  std::optional<int> frontmost_pid() override {
    if (!open()) return std::nullopt;
    auto active = window_property(DefaultRootWindow(d_), "_NET_ACTIVE_WINDOW");
    if (active.empty() || active[0] == 0) return std::nullopt;
    return window_pid(active[0]);
  }

  void click(double x, double y) override {
    if (!open()) return;
    XTestFakeMotionEvent(d_, -1, static_cast<int>(x), static_cast<int>(y), CurrentTime);
    XTestFakeButtonEvent(d_, 1, True, CurrentTime);
    XTestFakeButtonEvent(d_, 1, False, CurrentTime);
    XSync(d_, False);
  }

  void type_text(std::string_view text) override {
    if (!open()) return;
    // Characters the keyboard map lacks are bound to spare keys first, and
    // the bindings stay until the request ends (the destructor): libxdo's own
    // binding lasts only the moment of each press, which a busy app reads
    // too late and so loses the character.
    bind_missing(text);
    if (xdo_) xdo_free(xdo_);
    // Its own connection, made after the binding so its key table has them.
    xdo_ = xdo_new(nullptr);
    if (!xdo_) return;
    // libxdo decodes the text with the C library's multibyte functions: the
    // text is UTF-8 whatever the user's locale says.
    if (!std::setlocale(LC_CTYPE, "C.UTF-8")) std::setlocale(LC_CTYPE, "en_US.UTF-8");
    std::string copy(text);
    // Characters left without a spare key are bound by libxdo per press,
    // which needs a pause for the app to read the key.
    xdo_enter_text_window(xdo_, CURRENTWINDOW, copy.c_str(), unbound_ ? remapped_delay_us : type_delay_us);
    XSync(d_, False);
  }

  void key(std::string_view name) override {
    if (!open()) return;
    KeySym sym = name == "Tab"          ? XK_Tab
                 : name == "Escape"     ? XK_Escape
                 : name == "Backspace"  ? XK_BackSpace
                 : name == "ArrowUp"    ? XK_Up
                 : name == "ArrowDown"  ? XK_Down
                 : name == "ArrowLeft"  ? XK_Left
                 : name == "ArrowRight" ? XK_Right
                 : name == "Enter"      ? XK_Return
                                        : NoSymbol;
    KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(d_, sym);
    if (!code) return;
    XTestFakeKeyEvent(d_, code, True, CurrentTime);
    XTestFakeKeyEvent(d_, code, False, CurrentTime);
    XSync(d_, False);
  }

  void scroll(double x, double y, bool up) override {
    if (!open()) return;
    XTestFakeMotionEvent(d_, -1, static_cast<int>(x), static_cast<int>(y), CurrentTime);
    unsigned int button = up ? 4 : 5;
    for (int i = 0; i < scroll_clicks; ++i) {
      XTestFakeButtonEvent(d_, button, True, CurrentTime);
      XTestFakeButtonEvent(d_, button, False, CurrentTime);
    }
    XSync(d_, False);
  }

 private:
  bool open() {
    if (d_) return true;
    if (tried_) return false;
    tried_ = true;
    XSetErrorHandler(ignore_errors);
    d_ = XOpenDisplay(nullptr);
    return d_ != nullptr;
  }

  Atom atom(const char* name) { return XInternAtom(d_, name, False); }

  // The keysym of a code point, as Xlib names them: Latin-1 as itself,
  // everything else in the Unicode range.
  static KeySym keysym_of(uint32_t cp) { return cp < 0x100 ? cp : (0x01000000 | cp); }

  static std::vector<uint32_t> code_points(std::string_view s) {
    std::vector<uint32_t> out;
    for (size_t i = 0; i < s.size();) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      int n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
      uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
      for (int k = 1; k < n && i + k < s.size(); ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
      out.push_back(cp);
      i += n;
    }
    return out;
  }

  void bind_missing(std::string_view text) {
    int min = 0, max = 0;
    XDisplayKeycodes(d_, &min, &max);
    int per = 0;
    KeySym* map = XGetKeyboardMapping(d_, static_cast<KeyCode>(min), max - min + 1, &per);
    if (!map) return;
    std::vector<KeySym> present(map, map + static_cast<size_t>(max - min + 1) * per);
    std::vector<int> spare;
    for (int code = min; code <= max; ++code) {
      bool empty = true;
      for (int k = 0; k < per; ++k) empty = empty && map[(code - min) * per + k] == NoSymbol;
      if (empty) spare.push_back(code);
    }
    XFree(map);
    std::vector<KeySym> wanted;
    for (uint32_t cp : code_points(text)) {
      if (cp < 0x20) continue;
      KeySym sym = keysym_of(cp);
      if (std::find(present.begin(), present.end(), sym) != present.end()) continue;
      if (std::find(wanted.begin(), wanted.end(), sym) != wanted.end()) continue;
      wanted.push_back(sym);
    }
    size_t i = 0;
    for (; i < wanted.size() && i < spare.size(); ++i) {
      KeySym syms[2] = {wanted[i], wanted[i]};
      XChangeKeyboardMapping(d_, spare[i], 2, syms, 1);
      bound_.push_back(spare[i]);
    }
    unbound_ = i < wanted.size();
    XSync(d_, False);
  }

  // The 32-bit items of a window property (at most max_property_items).
  std::vector<unsigned long> window_property(Window w, const char* name) {
    std::vector<unsigned long> out;
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d_, w, atom(name), 0, max_property_items, False, AnyPropertyType, &type, &format,
                           &count, &after, &data) != Success)
      return out;
    if (data && format == 32) {
      auto* items = reinterpret_cast<unsigned long*>(data);
      out.assign(items, items + count);
    }
    if (data) XFree(data);
    return out;
  }

  std::vector<Window> clients() {
    std::vector<Window> out;
    for (unsigned long w : window_property(DefaultRootWindow(d_), "_NET_CLIENT_LIST")) out.push_back(w);
    return out;
  }

  std::optional<int> window_pid(Window w) {
    auto pid = window_property(w, "_NET_WM_PID");
    if (pid.empty() || pid[0] == 0) return std::nullopt;
    return static_cast<int>(pid[0]);
  }

  std::optional<std::string> title(Window w) {
    for (const char* name : {"_NET_WM_NAME", "WM_NAME"}) {
      Atom type;
      int format;
      unsigned long count, after;
      unsigned char* data = nullptr;
      // At most 64 KiB of title: the caller cuts it further.
      if (XGetWindowProperty(d_, w, atom(name), 0, 16384, False, AnyPropertyType, &type, &format, &count,
                             &after, &data) == Success &&
          data && format == 8) {
        std::string t(reinterpret_cast<char*>(data), count);
        XFree(data);
        return t;
      }
      if (data) XFree(data);
    }
    return std::nullopt;
  }

  bool tried_ = false;
  Display* d_ = nullptr;
  xdo_t* xdo_ = nullptr;
  std::vector<int> bound_;
  bool unbound_ = false;
};

}  // namespace

std::unique_ptr<Desktop> make_x11_desktop() { return std::make_unique<X11Desktop>(); }

}  // namespace tarn_operator
