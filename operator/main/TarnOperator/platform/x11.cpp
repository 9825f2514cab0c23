#include "operator/main/TarnOperator/platform/x11.hpp"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/scrnsaver.h>
#include <X11/keysym.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <random>

#include "operator/main/TarnOperator/text.hpp"

namespace tarn_operator {

namespace {

constexpr int scroll_clicks = 7;
// Keys go out a few at a time, each chunk checked first: as many whole
// characters as this many keys hold, or one that needs more.
constexpr size_t chunk_keys = 4;
// How long an application may take to handle the keys posted so far.
constexpr int handled_wait_ms = 2000;
// Before the spare keys are bound anew for the next part of a text, the app
// must have read the keys of the last part with the old binding.
constexpr useconds_t rebind_pause_us = 100000;
constexpr long max_property_items = 65536;
constexpr double frame_tolerance = 1;
constexpr long max_frame_extent = 10000;

// A window can vanish between any two calls; its errors are expected.
int ignore_errors(Display*, XErrorEvent*) { return 0; }

class X11Desktop : public Desktop {
 public:
  ~X11Desktop() override {
    if (d_) {
      unbind();
      if (probe_) XDestroyWindow(d_, probe_);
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
      s.outer = s.frame;
      // left, right, top, bottom, as the window manager states them.
      auto extents = window_property(w, "_NET_FRAME_EXTENTS");
      if (extents.size() >= 4 && std::all_of(extents.begin(), extents.begin() + 4, [](unsigned long v) {
            return static_cast<long>(v) >= 0 && static_cast<long>(v) <= max_frame_extent;
          })) {
        double l = double(extents[0]), r = double(extents[1]), t = double(extents[2]), b = double(extents[3]);
        s.outer = Rect{s.frame.x - l, s.frame.y - t, s.frame.w + l + r, s.frame.h + t + b};
      }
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

  std::optional<uint32_t> active_window() override {
    if (!open()) return std::nullopt;
    auto active = window_property(DefaultRootWindow(d_), "_NET_ACTIVE_WINDOW");
    if (active.empty() || active[0] == 0) return std::nullopt;
    return static_cast<uint32_t>(active[0]);
  }

  bool modal(uint32_t window) override {
    if (!open()) return false;
    Atom wanted = atom("_NET_WM_STATE_MODAL");
    auto state = window_property(window, "_NET_WM_STATE");
    return std::find(state.begin(), state.end(), wanted) != state.end();
  }

  bool keyboard_grabbed() override {
    if (!open()) return false;
    if (!probe_) {
      XSetWindowAttributes a{};
      a.override_redirect = True;
      probe_ = XCreateWindow(d_, DefaultRootWindow(d_), -1, -1, 1, 1, 0, 0, InputOnly, CopyFromParent,
                             CWOverrideRedirect, &a);
    }
    // The probe is never mapped: the server refuses its grab as not viewable
    // unless another client's grab comes first, and takes none, so nobody
    // sees the focus move.
    int status = XGrabKeyboard(d_, probe_, False, GrabModeAsync, GrabModeAsync, CurrentTime);
    if (status == GrabSuccess) XUngrabKeyboard(d_, CurrentTime);
    return status == AlreadyGrabbed || status == GrabFrozen;
  }

  void begin_action() override {
    if (!open() || watching_) return;
    // Where the answers to pings come: clients send them to the root window,
    // GTK for SubstructureNotify, Qt for StructureNotify.
    XSelectInput(d_, DefaultRootWindow(d_), SubstructureNotifyMask | StructureNotifyMask);
    // Raw input events tell which device made them: the person's input
    // during an action is whatever this program did not post.
    int event, error, major = 2, minor = 2;
    if (!XQueryExtension(d_, "XInputExtension", &xi_opcode_, &event, &error) ||
        XIQueryVersion(d_, &major, &minor) != Success)
      return;
    int n = 0;
    XIDeviceInfo* info = XIQueryDevice(d_, XIAllDevices, &n);
    for (int i = 0; info && i < n; ++i)
      if (info[i].name && std::strstr(info[i].name, "XTEST")) xtest_.push_back(info[i].deviceid);
    if (info) XIFreeDeviceInfo(info);
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawButtonPress);
    XISetMask(bits, XI_RawMotion);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    XISelectEvents(d_, DefaultRootWindow(d_), &mask, 1);
    XSync(d_, False);
    watching_ = true;
  }

  void end_action() override {
    if (!d_) return;
    unbind();
  }

  Held check(uint32_t window) override {
    if (!open()) return Held::focus;
    XSync(d_, False);
    return checked(window, true);
  }

  Held click(const ShareableWindow& window, double x, double y) override {
    return pointer(window, x, y, [&] {
      XTestFakeMotionEvent(d_, -1, static_cast<int>(x), static_cast<int>(y), CurrentTime);
      XTestFakeButtonEvent(d_, 1, True, CurrentTime);
      XTestFakeButtonEvent(d_, 1, False, CurrentTime);
    });
  }

  Typed type_text(uint32_t window, std::string_view text, const StillAimed& aimed) override {
    Typed typed;
    if (!open()) {
      typed.held = Held::focus;
      return typed;
    }
    auto stop = [&](Held held) {
      typed.held = held;
      return typed;
    };
    KeyCode shift = XKeysymToKeycode(d_, XK_Shift_L);
    for (const auto& part : plan(text)) {
      if (!part.bind.empty()) {
        if (!bound_.empty()) {
          XSync(d_, False);
          usleep(rebind_pause_us);
        }
        for (auto [code, sym] : part.bind) {
          KeySym syms[2] = {sym, sym};
          XChangeKeyboardMapping(d_, code, 2, syms, 1);
          if (std::find(bound_.begin(), bound_.end(), code) == bound_.end()) bound_.push_back(code);
        }
        XSync(d_, False);
      }
      for (size_t at = 0; at < part.strokes.size();) {
        size_t end = chunk_end(part.strokes, at);
        // The focused control is asked about only once the keys before are
        // handled: one that moved the focus has moved it by then.
        bool caught_up = handled(window);
        if (Held now = check(window); now != Held::no) return stop(now);
        if (!caught_up) return stop(Held::untold);
        if (!aimed(typed.posted)) return stop(Held::aim);
        Held held = guarded(window, true, [&] {
          for (size_t i = at; i < end; ++i) {
            const Stroke& k = part.strokes[i];
            if (k.shift && shift) XTestFakeKeyEvent(d_, shift, True, CurrentTime);
            XTestFakeKeyEvent(d_, k.code, True, CurrentTime);
            XTestFakeKeyEvent(d_, k.code, False, CurrentTime);
            if (k.shift && shift) XTestFakeKeyEvent(d_, shift, False, CurrentTime);
          }
        });
        if (held != Held::no) return stop(held);
        typed.last_chunk = part.strokes[end - 1].end - typed.posted;
        typed.posted = part.strokes[end - 1].end;
        at = end;
      }
    }
    return typed;
  }

  Held key(uint32_t window, std::string_view name) override {
    if (!open()) return Held::focus;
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
    if (!code) return Held::no;
    return guarded(window, true, [&] {
      XTestFakeKeyEvent(d_, code, True, CurrentTime);
      XTestFakeKeyEvent(d_, code, False, CurrentTime);
    });
  }

  Held scroll(const ShareableWindow& window, double x, double y, bool up) override {
    return pointer(window, x, y, [&] {
      XTestFakeMotionEvent(d_, -1, static_cast<int>(x), static_cast<int>(y), CurrentTime);
      unsigned int button = up ? 4 : 5;
      for (int i = 0; i < scroll_clicks; ++i) {
        XTestFakeButtonEvent(d_, button, True, CurrentTime);
        XTestFakeButtonEvent(d_, button, False, CurrentTime);
      }
    });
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

  struct Stroke {
    KeyCode code = 0;
    bool shift = false;
    bool tab = false;
    // Where the character it is part of ends in the text, in bytes: the
    // strokes of one character share it.
    size_t end = 0;
    KeySym sym = NoSymbol;  // bound to a spare key for it; NoSymbol when on the layout
  };
  // A stretch of text typed with one binding of the spare keys.
  struct Part {
    std::vector<std::pair<KeyCode, KeySym>> bind;
    std::vector<Stroke> strokes;
  };

  // Where the chunk from `at` ends: whole characters only, so that a stop
  // between chunks never falls inside one (a family emoji is several code
  // points), and a Tab ends its chunk, the focus it may move read before more.
  static size_t chunk_end(const std::vector<Stroke>& strokes, size_t at) {
    size_t end = at;
    while (end < strokes.size()) {
      size_t next = end;
      while (next < strokes.size() && strokes[next].end == strokes[end].end) ++next;
      if (end > at && next - at > chunk_keys) break;
      end = next;
      if (strokes[end - 1].tab || end - at >= chunk_keys) break;
    }
    return end;
  }

  // The keysym of a code point, as Xlib names them: Latin-1 as itself,
  // everything else in the Unicode range; control characters have none.
  static KeySym keysym_of(uint32_t cp) {
    if (cp == '\t') return XK_Tab;
    if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0)) return NoSymbol;
    return cp < 0x100 ? cp : (0x01000000 | cp);
  }

  // The code points of the text, each with the byte offset where it ends.
  static std::vector<std::pair<uint32_t, size_t>> code_points(std::string_view s) {
    std::vector<std::pair<uint32_t, size_t>> out;
    for (size_t i = 0; i < s.size();) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
      uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
      for (size_t k = 1; k < n && i + k < s.size(); ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
      i = std::min(i + n, s.size());
      out.emplace_back(cp, i);
    }
    return out;
  }

  // The keys for the text: a character on the keyboard's current layout
  // without a modifier or with Shift is typed so; every other one gets a
  // spare key (a key code with no symbol) for as long as the action lasts.
  // A text with more such characters than spare keys goes in parts, the
  // spare keys bound anew for each.
  std::vector<Part> plan(std::string_view text) {
    int min = 0, max = 0;
    XDisplayKeycodes(d_, &min, &max);
    int group = 0;
    XkbStateRec state;
    if (XkbGetState(d_, XkbUseCoreKbd, &state) == Success) group = state.group;
    std::map<KeySym, Stroke> present;
    for (int level : {1, 0})
      for (int code = min; code <= max; ++code) {
        KeySym sym = XkbKeycodeToKeysym(d_, static_cast<KeyCode>(code), group, level);
        if (sym != NoSymbol) present[sym] = Stroke{static_cast<KeyCode>(code), level == 1};
      }
    std::vector<KeyCode> spare;
    int per = 0;
    if (KeySym* map = XGetKeyboardMapping(d_, static_cast<KeyCode>(min), max - min + 1, &per)) {
      for (int code = min; code <= max; ++code) {
        bool empty = true;
        for (int k = 0; k < per; ++k) empty = empty && map[(code - min) * per + k] == NoSymbol;
        if (empty) spare.push_back(static_cast<KeyCode>(code));
      }
      XFree(map);
    }
    std::vector<Part> parts(1);
    std::map<KeySym, KeyCode> bound;
    auto bind = [&](KeySym sym) {
      auto it = bound.find(sym);
      if (it != bound.end()) return it->second;
      KeyCode code = spare[bound.size()];
      bound.emplace(sym, code);
      parts.back().bind.emplace_back(code, sym);
      return code;
    };
    std::vector<size_t> ends = character_ends(text);
    size_t character = 0;
    for (auto [cp, cp_end] : code_points(text)) {
      while (character + 1 < ends.size() && ends[character] < cp_end) ++character;
      size_t end = character < ends.size() ? std::max(ends[character], cp_end) : cp_end;
      KeySym sym = keysym_of(cp);
      if (sym == NoSymbol) continue;
      if (auto it = present.find(sym); it != present.end()) {
        parts.back().strokes.push_back(it->second);
        parts.back().strokes.back().tab = sym == XK_Tab;
        parts.back().strokes.back().end = end;
        continue;
      }
      if (spare.empty()) continue;
      if (!bound.contains(sym) && bound.size() == spare.size()) {
        // A new part begins with the character: its keys so far move there,
        // bound anew, unless it needs more spare keys than there are.
        auto& last = parts.back().strokes;
        size_t first = last.size();
        while (first > 0 && last[first - 1].end == end) --first;
        std::vector<Stroke> carried(last.begin() + static_cast<std::ptrdiff_t>(first), last.end());
        std::vector<KeySym> distinct;
        for (const auto& k : carried)
          if (k.sym != NoSymbol && std::find(distinct.begin(), distinct.end(), k.sym) == distinct.end())
            distinct.push_back(k.sym);
        if (distinct.size() >= spare.size()) carried.clear();
        last.resize(last.size() - carried.size());
        parts.emplace_back();
        bound.clear();
        for (auto& k : carried) {
          if (k.sym != NoSymbol) k.code = bind(k.sym);
          parts.back().strokes.push_back(k);
        }
      }
      parts.back().strokes.push_back(Stroke{bind(sym), false, false, end, sym});
    }
    if (parts.size() > 1 && parts.front().strokes.empty()) parts.erase(parts.begin());
    return parts;
  }

  void unbind() {
    for (KeyCode code : bound_) {
      KeySym none = NoSymbol;
      XChangeKeyboardMapping(d_, code, 1, &none, 1);
    }
    bound_.clear();
    XSync(d_, False);
  }

  // Reads the events that have come in: answers to pings, and raw input
  // events, of which, with `own`, those made by the XTest devices (this
  // program's, while it holds the server) are taken for its own.
  void drain(bool own) {
    while (XPending(d_)) {
      XEvent e;
      XNextEvent(d_, &e);
      if (e.type == ClientMessage && e.xclient.format == 32 &&
          e.xclient.message_type == atom("WM_PROTOCOLS") &&
          static_cast<Atom>(e.xclient.data.l[0]) == atom("_NET_WM_PING")) {
        // Only the answer to the ping waited for: its serial, drawn at random,
        // cannot be guessed by another client, and it comes back naming the
        // window that was pinged.
        if (ping_ && static_cast<uint32_t>(e.xclient.data.l[1]) == ping_->serial &&
            static_cast<Window>(static_cast<uint32_t>(e.xclient.data.l[2])) == ping_->window)
          ping_->answered = true;
        continue;
      }
      if (!watching_ || e.xcookie.type != GenericEvent || e.xcookie.extension != xi_opcode_ ||
          !XGetEventData(d_, &e.xcookie))
        continue;
      const auto* raw = static_cast<const XIRawEvent*>(e.xcookie.data);
      bool xtest = std::find(xtest_.begin(), xtest_.end(), raw->sourceid) != xtest_.end();
      if (!(own && xtest)) person_ = true;
      XFreeEventData(d_, &e.xcookie);
    }
  }

  // Whether the window's application has handled every event sent to it
  // before now. A ping (_NET_WM_PING) waits in its queue behind them, and a
  // toolkit that reads its events one at a time, handling each before it
  // reads the next (GTK, Qt), answers it only then. False when the window
  // takes no pings or no answer comes in time.
  bool handled(Window w) {
    if (!takes_pings(w)) return false;
    uint32_t serial = 0;
    while (serial == 0) serial = random_();
    ping_ = Ping{serial, w, false};
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = atom("WM_PROTOCOLS");
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(atom("_NET_WM_PING"));
    e.xclient.data.l[1] = static_cast<long>(serial);
    e.xclient.data.l[2] = static_cast<long>(w);
    XSendEvent(d_, w, False, NoEventMask, &e);
    XFlush(d_);
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(handled_wait_ms);
    for (;;) {
      // A window gone or left, or the person back, is the caller's answer.
      if (checked(w, true) != Held::no) return false;
      // The replies read meanwhile may have brought the answer along.
      drain(false);
      if (ping_->answered) return true;
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{ConnectionNumber(d_), POLLIN, 0};
      poll(&p, 1, static_cast<int>(left.count()) + 1);
    }
  }

  bool takes_pings(Window w) {
    Atom* protocols = nullptr;
    int n = 0;
    bool takes = false;
    if (XGetWMProtocols(d_, w, &protocols, &n))
      for (int i = 0; i < n; ++i) takes = takes || protocols[i] == atom("_NET_WM_PING");
    if (protocols) XFree(protocols);
    return takes;
  }

  // Whether `inner` is `outer` or inside it.
  bool within(Window inner, Window outer) {
    Window root = DefaultRootWindow(d_);
    for (int depth = 0; inner && inner != root && depth < 64; ++depth) {
      if (inner == outer) return true;
      Window r, parent;
      Window* kids = nullptr;
      unsigned int n = 0;
      if (!XQueryTree(d_, inner, &r, &parent, &kids, &n)) return false;
      if (kids) XFree(kids);
      inner = parent;
    }
    return false;
  }

  // The person, the active window and, for keys, the keyboard focus, as
  // they are now.
  Held checked(uint32_t window, bool keys) {
    drain(false);
    if (person_) return Held::person;
    auto active = active_window();
    if (!active || *active != window) return Held::focus;
    if (keys) {
      Window focus = None;
      int revert = 0;
      XGetInputFocus(d_, &focus, &revert);
      if (focus == None || focus == PointerRoot || !within(focus, window)) return Held::focus;
    }
    return Held::no;
  }

  // Posts the events of `post` only after the check passes, with the server
  // held meanwhile, so that no other client (the window manager included)
  // can move the focus between the check and the events.
  template <typename Post>
  Held guarded(uint32_t window, bool keys, Post post, const ShareableWindow* at = nullptr, double x = 0,
               double y = 0) {
    XGrabServer(d_);
    XSync(d_, False);
    Held held = checked(window, keys);
    if (held == Held::no && at) held = placed(*at, x, y);
    if (held == Held::no) post();
    XSync(d_, False);
    drain(true);
    XUngrabServer(d_);
    XSync(d_, False);
    return held;
  }

  // The window at the place it was observed and topmost at the point.
  Held placed(const ShareableWindow& window, double x, double y) {
    Window w = window.id, child;
    XWindowAttributes wa;
    int rx = 0, ry = 0;
    if (!XGetWindowAttributes(d_, w, &wa) || wa.map_state != IsViewable ||
        !XTranslateCoordinates(d_, w, DefaultRootWindow(d_), 0, 0, &rx, &ry, &child))
      return Held::focus;
    if (std::fabs(rx - window.frame.x) >= frame_tolerance ||
        std::fabs(ry - window.frame.y) >= frame_tolerance ||
        std::fabs(wa.width - window.frame.w) >= frame_tolerance ||
        std::fabs(wa.height - window.frame.h) >= frame_tolerance)
      return Held::moved;
    // Down the stack of windows at the point: the observed one must be met.
    Window root = DefaultRootWindow(d_), at = root;
    int px = static_cast<int>(x), py = static_cast<int>(y);
    for (int depth = 0; depth < 64; ++depth) {
      int cx = 0, cy = 0;
      if (!XTranslateCoordinates(d_, root, at, px, py, &cx, &cy, &child) || child == None) break;
      at = child;
      if (at == w) return Held::no;
    }
    return Held::focus;
  }

  template <typename Post>
  Held pointer(const ShareableWindow& window, double x, double y, Post post) {
    if (!open()) return Held::focus;
    return guarded(window.id, false, post, &window, x, y);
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
  std::vector<KeyCode> bound_;
  bool watching_ = false, person_ = false;
  struct Ping {
    uint32_t serial = 0;
    Window window = None;
    bool answered = false;
  };
  // The ping waited for, or the last one.
  std::optional<Ping> ping_;
  std::random_device random_;
  Window probe_ = None;
  int xi_opcode_ = -1;
  std::vector<int> xtest_;
};

}  // namespace

std::unique_ptr<Desktop> make_x11_desktop() { return std::make_unique<X11Desktop>(); }

}  // namespace tarn_operator
