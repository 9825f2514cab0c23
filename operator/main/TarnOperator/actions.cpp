#include "operator/main/TarnOperator/actions.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <map>
#include <string_view>

#include "operator/main/TarnOperator/text.hpp"

namespace tarn_operator {

namespace {

constexpr double window_tolerance = 1;
constexpr double idle_threshold_seconds = 1.0;
constexpr double centre_tolerance = 6;
constexpr size_t max_text_characters = 2000;
constexpr int settle_polls = 20;
constexpr auto settle_interval = std::chrono::milliseconds(100);
constexpr auto activation_wait = std::chrono::milliseconds(150);
constexpr int told_polls = 20;
constexpr auto told_interval = std::chrono::milliseconds(10);
// A window just opened tells its focus once the window manager has made it
// active.
constexpr int opened_polls = 100;
constexpr auto opened_interval = std::chrono::milliseconds(20);
// The caller waits 70 s for an answer: an action answers within this of the
// request's start, and a type's keys stop the reserve before, for the reads
// after them. A shorter limit can be set for tests, never a longer one.
constexpr double action_seconds = 60;
constexpr auto answer_reserve = std::chrono::seconds(5);
// The rest of a text is reckoned at the median pace of its chunks so far once
// this many have gone: one chunk answered early, or held up once, does not
// sway it.
constexpr size_t paced_chunks = 3;

constexpr std::array<std::string_view, 8> key_names = {"Tab",       "Escape",    "Backspace",  "ArrowUp",
                                                       "ArrowDown", "ArrowLeft", "ArrowRight", "Enter"};

bool window_unchanged(const Json& request, const Resolved& r) {
  const Json* id = request.find("expected_window");
  if (!id || !id->is_number()) return false;
  double n = id->number();
  // Compared as an unsigned 32-bit integer, as the caller read it.
  if (!(n >= 0 && n < 4294967296.0) || static_cast<uint32_t>(n) != r.selected.id) return false;
  auto near = [&](const char* key, double actual) {
    auto v = request.number_at(key);
    return v && std::fabs(*v - actual) < window_tolerance;
  };
  return near("expected_x", r.rect.x) && near("expected_y", r.rect.y) && near("expected_width", r.rect.w) &&
         near("expected_height", r.rect.h);
}

bool text_qualifies(const std::string& text) {
  return text.find('\n') == std::string::npos && text.find('\r') == std::string::npos &&
         within_limit(text, max_text_characters);
}

bool near(const Rect& a, const Rect& b) {
  return std::fabs(a.x - b.x) < window_tolerance && std::fabs(a.y - b.y) < window_tolerance &&
         std::fabs(a.w - b.w) < window_tolerance && std::fabs(a.h - b.h) < window_tolerance;
}

// A control whose role cannot be read may be a password field.
bool is_secure(const ElementPtr& e) {
  if (!e->attr("AXRole")) return true;
  auto sub = e->attr("AXSubrole");
  auto* s = sub ? std::get_if<std::string>(&*sub) : nullptr;
  return s && *s == "AXSecureTextField";
}

// The password guard's refusal of the focus as it reads now. A focus that
// cannot be told for sure is taken for a password field.
const char* focus_refusal(const Focused& focused) {
  switch (focused.kind) {
    case Focused::Kind::no_active_window:
      return messages::no_focus;
    case Focused::Kind::unfinished:
      return messages::password;
    case Focused::Kind::found:
      if (is_secure(focused.element)) return messages::password;
      break;
    case Focused::Kind::none:
      break;
  }
  return nullptr;
}

// Why text must not go on now that the focus reads `now`, the guard having
// passed `checked`: only the control it checked may take it.
const char* focus_moved(const Focused& checked, const Focused& now) {
  if (const char* refusal = focus_refusal(now)) return refusal;
  bool same =
      now.kind == checked.kind && (now.kind != Focused::Kind::found || now.element->same(*checked.element));
  return same ? nullptr : messages::control_changed;
}

// The focus as it reads now, the guard having passed `checked`. A toolkit
// may tell a new focus only once it is idle (GTK does): a focus that has just
// left the checked control can read as none for a moment. Still untold after
// the polls, it is taken for a password field.
Focused focus_now(const Resolved& r, const Focused& checked, const Sleep& sleep) {
  Focused now = r.app->focused(r.window.get());
  bool left = checked.kind == Focused::Kind::found;
  for (int poll = 0; left && now.kind == Focused::Kind::none && poll < told_polls; ++poll) {
    sleep(told_interval);
    now = r.app->focused(r.window.get());
  }
  if (left && now.kind == Focused::Kind::none) now.kind = Focused::Kind::unfinished;
  return now;
}

const char* held_message(Held held) {
  switch (held) {
    case Held::person:
      return messages::user_active;
    case Held::focus:
      return messages::no_focus;
    case Held::moved:
      return messages::window_changed;
    case Held::untold:
      return messages::not_confirmed;
    // The caller's own check failed: the caller says why, and a check that
    // gives no reason is taken for the password guard's.
    case Held::aim:
      return messages::password;
    case Held::no:
      break;
  }
  return nullptr;
}

// The desktop's part of one action, ended however the action ends.
class ActionScope {
 public:
  explicit ActionScope(Desktop& desktop) : desktop_(desktop) { desktop_.begin_action(); }
  ~ActionScope() { end(); }
  ActionScope(const ActionScope&) = delete;
  ActionScope& operator=(const ActionScope&) = delete;
  void end() {
    if (open_) desktop_.end_action();
    open_ = false;
  }

 private:
  Desktop& desktop_;
  bool open_ = true;
};

using Clock = std::chrono::steady_clock;

Clock::time_point answer_deadline(Clock::time_point started) {
  double seconds = action_seconds;
  if (const char* set = std::getenv("TARN_OPERATOR_ACTION_SECONDS")) {
    char* end = nullptr;
    double v = std::strtod(set, &end);
    if (end != set && *end == '\0' && v > 0 && v < seconds) seconds = v;
  }
  return started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

std::optional<Json> settled_observation(Resolved& r, Desktop& desktop, const Sleep& sleep,
                                        Clock::time_point answer_by) {
  // However long the action took, the reads after it have their own time.
  r.app->renew_budget(answer_by);
  settle(*r.window, sleep);
  return observe_after(r, desktop);
}

// The message with its {name} slots filled; what goes into a slot is not
// read for slots again.
std::string fill(std::string_view pattern, const std::map<std::string_view, std::string>& slots) {
  std::string out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    size_t close = pattern[i] == '{' ? pattern.find('}', i) : std::string_view::npos;
    auto slot =
        close == std::string_view::npos ? slots.end() : slots.find(pattern.substr(i + 1, close - i - 1));
    if (slot == slots.end()) {
      out += pattern[i];
      continue;
    }
    out += slot->second;
    i = close;
  }
  return out;
}

// Where keys sent to that focus go, in the words of an observation.
std::string where(const Focused& focused) {
  switch (focused.kind) {
    case Focused::Kind::found: {
      auto role = focused.element->attr("AXRole");
      auto* name = role ? std::get_if<std::string>(&*role) : nullptr;
      if (!name) return messages::where_untold;
      if (is_secure(focused.element)) return messages::where_password;
      std::string lbl = label(*focused.element);
      std::map<std::string_view, std::string> slots = {{"role", *name}, {"label", lbl}};
      return fill(lbl.empty() ? messages::where_unlabelled : messages::where_control, slots);
    }
    case Focused::Kind::none:
      return messages::where_window;
    case Focused::Kind::unfinished:
      return messages::where_untold;
    case Focused::Kind::no_active_window:
      return focused.element ? messages::where_other_window : messages::where_foreign_window;
  }
  return messages::where_untold;
}

// What became of the last chunk of keys before a stop, as far as it can be
// told: the app handled every one before it.
enum class LastChunk { unsure, tab_moved_focus, window_gone };

// What a refusal adds once part of the text went in: how much, and where;
// `now` is where the last chunk may have gone instead, or where its Tab
// moved the focus.
std::string typed_note(std::string_view text, const Typed& typed, const std::string& control,
                       const std::string& now, LastChunk last) {
  if (typed.posted == 0) return "";
  size_t in = count_characters(text.substr(0, typed.posted), max_text_characters);
  size_t before_last = count_characters(text.substr(0, typed.posted - typed.last_chunk), max_text_characters);
  const std::map<std::string_view, std::string> slots = {
      {"typed", std::to_string(in)},
      {"total", std::to_string(count_characters(text, max_text_characters))},
      {"control", control},
      {"last", std::to_string(std::max<size_t>(in - before_last, 1))},
      {"now", now}};
  // With its window gone, wherever the keys went, they may not have arrived.
  if (last == LastChunk::window_gone) return " " + fill(messages::posted_before, slots);
  std::string note = " " + fill(messages::typed_before, slots);
  if (!now.empty())
    note +=
        " " + fill(last == LastChunk::tab_moved_focus ? messages::tab_moved : messages::typed_last, slots);
  return note;
}

// Whether the window is no longer on the screen.
bool window_gone(Desktop& desktop, const Resolved& r) {
  auto all = desktop.shareable_windows();
  return all && std::none_of(all->begin(), all->end(),
                             [&](const ShareableWindow& w) { return w.id == r.selected.id; });
}

// The checks before each chunk of keys, beyond the desktop's own, and what
// stopped the text when one failed.
class TypingGuard {
 public:
  TypingGuard(Resolved& r, Desktop& desktop, const Focused& checked, const Sleep& sleep,
              std::string_view text, Clock::time_point answer_by)
      : r_(r),
        desktop_(desktop),
        checked_(checked),
        sleep_(sleep),
        ends_(character_ends(text)),
        answer_by_(answer_by),
        keys_by_(answer_by - answer_reserve) {
    windows_ = app_windows();
    shown_ = shown_windows();
  }

  // Whether the next chunk may go, `posted` bytes of the text having gone
  // before it: the rest can go in in time, no window has appeared that could
  // take the keys, and the focus is still the one checked.
  bool aimed(size_t posted) {
    refusal_ = nullptr;
    now_.clear();
    other_active_ = nullptr;
    focus_left_ = false;
    if (!in_time(posted)) {
      refusal_ = messages::too_slow;
      return false;
    }
    // Each chunk's reads have their own time: a long text outlasts any one.
    r_.app->renew_budget(answer_by_);
    if (opened()) return false;
    if (still_focused()) return true;
    Focused now = focus_now(r_, checked_, sleep_);
    other_active_ = now.kind == Focused::Kind::no_active_window && now.element && !known(*now.element)
                        ? now.element
                        : nullptr;
    // A window the app has opened since is its active one: the keys go to
    // its focus, which the answer names (a dialog whose own state does not
    // say so yet).
    if (other_active_ && opened(true)) {
      focus_left_ = true;
      return false;
    }
    refusal_ = focus_moved(checked_, now);
    if (refusal_) {
      now_ = where(now);
      focus_left_ = true;
    }
    return refusal_ == nullptr;
  }

  // After the window lost the keyboard focus: whether a window the app has
  // opened since took it.
  bool opened_since() {
    r_.app->renew_budget(answer_by_);
    return opened(true);
  }

  // Why the text stopped, and where its last chunk may have gone; set once
  // a check has failed. The focus having left the checked control, that is
  // where it went.
  const char* refusal() const { return refusal_; }
  const std::string& now() const { return now_; }
  bool focus_left() const { return focus_left_; }

 private:
  // Whether the next chunk can end before the keys' time is up, by the last
  // chunk's time, and the rest of the text at the pace of the chunks so far:
  // a text that cannot go in whole stops early, not at the limit. Each
  // chunk's time runs from its check to the next one's, the app having
  // handled its keys.
  bool in_time(size_t posted) {
    auto now = Clock::now();
    size_t done = static_cast<size_t>(std::upper_bound(ends_.begin(), ends_.end(), posted) - ends_.begin());
    if (checked_at_ && done > done_) {
      chunk_ = now - *checked_at_;
      paces_.push_back(chunk_ / static_cast<Clock::rep>(done - done_));
    }
    checked_at_ = now;
    done_ = done;
    if (now + chunk_ > keys_by_) return false;
    if (paces_.size() < paced_chunks) return true;
    std::vector<Clock::duration> paces = paces_;
    auto middle = paces.begin() + static_cast<std::ptrdiff_t>(paces.size() / 2);
    std::nth_element(paces.begin(), middle, paces.end());
    return *middle * static_cast<Clock::rep>(ends_.size() - done) <= keys_by_ - now;
  }

  // Whether the checked control holds the focus still, in the observed
  // window, that window still the active one: told by the two elements'
  // own states, where a search for the focus costs as much as the app's
  // tree. When they cannot tell, the search does.
  bool still_focused() {
    if (checked_.kind != Focused::Kind::found) return false;
    auto holds = [](Element& e, std::string_view state) {
      auto v = e.attr(state);
      auto* b = v ? std::get_if<bool>(&*v) : nullptr;
      return b && *b;
    };
    return holds(*r_.window, "AXMain") && holds(*checked_.element, "AXFocused") &&
           !is_secure(checked_.element);
  }

  // Whether `window` was one of the app's windows when the guard began (or
  // may have been: the list could not be read then).
  bool known(const Element& window) const {
    return !windows_ || std::any_of(windows_->begin(), windows_->end(),
                                    [&](const ElementPtr& seen) { return seen && seen->same(window); });
  }

  std::optional<std::vector<ElementPtr>> app_windows() {
    auto v = r_.app->attr("AXWindows");
    auto* list = v ? std::get_if<std::vector<ElementPtr>>(&*v) : nullptr;
    if (!list) return std::nullopt;
    return std::move(*list);
  }

  std::optional<std::vector<uint32_t>> shown_windows() {
    auto all = desktop_.shareable_windows();
    if (!all) return std::nullopt;
    std::vector<uint32_t> out;
    for (const auto& w : *all)
      if (w.pid == r_.pid) out.push_back(w.id);
    return out;
  }

  static bool flag(Element& e, const char* name) {
    auto v = e.attr(name);
    auto* b = v ? std::get_if<bool>(&*v) : nullptr;
    return b && *b;
  }

  // Whether a window can take keys sent to the observed one: a modal window
  // takes them from the toolkit before the window manager moves the focus,
  // and a window with the focus from the window manager. A window that shows
  // and takes nothing (a tooltip, one that refuses the focus) cannot.
  // `focus`: a focused element inside, read when there is one.
  bool takes_keys(Element& window, Focused& focus) {
    focus = {};
    // Active (AXMain) or focused itself.
    if (flag(window, "AXModal") || flag(window, "AXMain") || flag(window, "AXFocused")) return true;
    focus = window.focused();
    // A focus that cannot be told may be there.
    return focus.kind == Focused::Kind::found || focus.kind == Focused::Kind::unfinished;
  }

  // A window the guard did not see, or a modal one besides the observed,
  // that can take the keys, or a keyboard grab, which sends them all to
  // another client's window (an open menu): the text stops there, refused
  // as for a password field when that window's focus is one. Once the
  // observed window has lost the focus (`left`), a new window has the time
  // to say it took it.
  bool opened(bool left = false) {
    std::vector<ElementPtr> fresh;
    if (auto now = app_windows(); now && windows_) {
      for (const auto& w : *now) {
        if (!w) continue;
        if (!known(*w) || (flag(*w, "AXModal") && !w->same(*r_.window))) fresh.push_back(w);
      }
    }
    // Windows the display lists, their accessible side perhaps not there yet.
    std::vector<uint32_t> shown;
    if (shown_)
      if (auto now = shown_windows())
        for (uint32_t id : *now)
          if (std::find(shown_->begin(), shown_->end(), id) == shown_->end()) shown.push_back(id);
    // A grab needs no new window the guard can see: a menu may show only
    // on the display, and not in the window list.
    bool grabbed = desktop_.keyboard_grabbed();
    if (fresh.empty() && shown.empty() && !grabbed && !(left && other_active_)) return false;
    ElementPtr window;
    Focused inside;
    auto taken = [&] {
      // The app itself has said another of its windows is the active one
      // since the keyboard focus left the observed window: that window took
      // the keys, whatever its state reads as yet.
      if (left && other_active_) {
        window = other_active_;
        return true;
      }
      if (left && (!fresh.empty() || !shown.empty())) {
        Focused app = r_.app->focused(r_.window.get());
        if (app.kind == Focused::Kind::no_active_window && app.element && !known(*app.element)) {
          window = app.element;
          return true;
        }
      }
      for (const auto& w : fresh)
        if (takes_keys(*w, inside)) {
          window = w;
          return true;
        }
      auto active = desktop_.active_window();
      return std::any_of(shown.begin(), shown.end(),
                         [&](uint32_t id) { return (active && *active == id) || desktop_.modal(id); }) ||
             grabbed || (grabbed = desktop_.keyboard_grabbed());
    };
    for (int poll = 0; !taken(); ++poll) {
      if (!left || poll >= opened_polls) return false;
      sleep_(opened_interval);
    }
    // A window that takes the keys and tells no focus yet tells it once the
    // window manager has made it active.
    if (!window && !fresh.empty()) window = fresh.front();
    if (window) {
      if (inside.kind == Focused::Kind::none) inside = window->focused();
      for (int poll = 0; inside.kind == Focused::Kind::none && poll < opened_polls; ++poll) {
        sleep_(opened_interval);
        inside = window->focused();
      }
    }
    bool secure = inside.kind == Focused::Kind::unfinished ||
                  (inside.kind == Focused::Kind::found && is_secure(inside.element));
    refusal_ = secure ? messages::password : messages::control_changed;
    now_ = inside.kind == Focused::Kind::found ? where(inside) : messages::where_new_window;
    return true;
  }

  Resolved& r_;
  Desktop& desktop_;
  const Focused& checked_;
  const Sleep& sleep_;
  const std::vector<size_t> ends_;  // where each character of the text ends
  const Clock::time_point answer_by_, keys_by_;
  std::optional<Clock::time_point> checked_at_;
  size_t done_ = 0;  // characters before the last check
  Clock::duration chunk_{0};
  std::vector<Clock::duration> paces_;  // each chunk's time for one of its characters
  std::optional<std::vector<ElementPtr>> windows_;
  std::optional<std::vector<uint32_t>> shown_;
  const char* refusal_ = nullptr;
  std::string now_;
  bool focus_left_ = false;
  // The app's active window where the last focus read found another of its
  // windows active.
  ElementPtr other_active_;
};

}  // namespace

std::optional<Found> find_control(const ElementPtr& window, const Json& expected, const Rect& rect) {
  const std::string* role = expected.string_at("role");
  const std::string* lbl = expected.string_at("label");
  auto x = expected.number_at("x"), y = expected.number_at("y");
  auto w = expected.number_at("w"), h = expected.number_at("h");
  if (!role || !lbl || !x || !y || !w || !h) return std::nullopt;
  double ex = *x + *w / 2, ey = *y + *h / 2;
  std::vector<Control> list;
  controls(window, rect, 0, list);
  for (auto& c : list) {
    const std::string* r = c.entry.string_at("role");
    const std::string* l = c.entry.string_at("label");
    if (!r || !l || *r != *role || *l != *lbl) continue;
    double cx = c.entry.number_at("x").value_or(-999) + c.entry.number_at("w").value_or(0) / 2;
    double cy = c.entry.number_at("y").value_or(-999) + c.entry.number_at("h").value_or(0) / 2;
    if (std::fabs(cx - ex) < centre_tolerance && std::fabs(cy - ey) < centre_tolerance)
      return Found{c.element, Point{cx, cy}};
  }
  return std::nullopt;
}

void settle(Element& window, const Sleep& sleep) {
  std::string previous;
  bool stable = false;
  for (int poll = 0;; ++poll) {
    sleep(settle_interval);
    int counter = 0;
    Json tree = text_tree(window, 0, counter);
    std::string signature;
    bool first = true;
    for (const auto& e : tree.items()) {
      if (!first) signature += '|';
      first = false;
      signature += *e.string_at("label");
      signature += *e.string_at("text");
    }
    if (signature == previous) {
      if (stable || poll == settle_polls - 1) return;
      stable = true;
    } else {
      if (poll == settle_polls - 1) return;
      previous = std::move(signature);
      stable = false;
    }
  }
}

std::optional<Json> perform_action(const Json& request, Resolved& r, Desktop& desktop, const Sleep& sleep,
                                   std::chrono::steady_clock::time_point started) {
  const Clock::time_point answer_by = answer_deadline(started);
  const std::string* action_text = request.string_at("action");
  std::string action = action_text ? *action_text : "";

  if (!window_unchanged(request, r)) return error_answer(messages::window_changed);
  if (desktop.seconds_since_input() < idle_threshold_seconds) return error_answer(messages::user_active);

  std::optional<double> x = request.number_at("x"), y = request.number_at("y");
  const Json* expected = request.find("expected_control");
  if (expected && expected->is_object()) {
    auto found = find_control(r.window, *expected, r.rect);
    if (!found) return error_answer(messages::control_changed);
    if (action == "click" && found->element->perform("AXPress"))
      return settled_observation(r, desktop, sleep, answer_by);
    const std::string* text = request.string_at("text");
    if (action == "type" && text && text_qualifies(*text)) {
      found->element->set_attr("AXFocused", AxValue(true));
      if (found->element->set_attr("AXValue", AxValue(*text)))
        return settled_observation(r, desktop, sleep, answer_by);
    }
    x = found->centre.x;
    y = found->centre.y;
  }

  // From here, input that is not the program's own means the person is back.
  ActionScope scope(desktop);
  desktop.activate(r.pid, r.selected.id);
  sleep(activation_wait);
  // The observed window itself must be the active one: another window of the
  // same application (a dialog) is not it.
  auto now = window_rect(r);
  auto active = desktop.active_window();
  if (!active || *active != r.selected.id || !now || !near(*now, r.rect))
    return error_answer(messages::no_focus);

  Focused focused = r.app->focused(r.window.get());
  if (const char* refusal = focus_refusal(focused)) return error_answer(refusal);

  Held held = Held::no;
  if (action == "click") {
    if (!x || !y || !(*x >= 0 && *x < r.rect.w && *y >= 0 && *y < r.rect.h))
      return error_answer(messages::outside);
    held = desktop.click(r.selected, r.rect.x + *x, r.rect.y + *y);
  } else if (action == "type" && request.string_at("text")) {
    const std::string& text = *request.string_at("text");
    if (!text_qualifies(text)) return error_answer(messages::invalid_text);
    // The focus is read again before the text goes in and before each chunk
    // of keys: the app, or a Tab in the text, may have moved it since the
    // guard read it, or opened a window that takes the keys.
    TypingGuard guard(r, desktop, focused, sleep, text, answer_by);
    const std::string aimed_at = where(focused);
    // Typed into the focused control in one step where it takes text that
    // way: no key event can reach another window then. Otherwise as keys.
    held = desktop.check(r.selected.id);
    Insertion inserted = Insertion::unsupported;
    if (held == Held::no && focused.element) {
      if (!guard.aimed(0)) return error_answer(guard.refusal());
      inserted = focused.element->insert(text);
    }
    if (inserted == Insertion::secure) return error_answer(messages::password);
    if (inserted == Insertion::read_only) return error_answer(messages::not_text);
    if (held == Held::no && inserted == Insertion::unsupported) {
      Typed typed =
          desktop.type_text(r.selected.id, text, [&](size_t posted) { return guard.aimed(posted); });
      held = typed.held;
      const char* refusal = nullptr;
      if (held == Held::aim || (held == Held::focus && guard.opened_since())) refusal = guard.refusal();
      if (!refusal) refusal = held_message(held);
      if (refusal) {
        LastChunk last = LastChunk::unsure;
        if (typed.posted > 0 && window_gone(desktop, r))
          last = LastChunk::window_gone;
        else if (held == Held::aim && guard.focus_left() && text[typed.posted - 1] == '\t')
          last = LastChunk::tab_moved_focus;
        return error_answer(refusal + typed_note(text, typed, aimed_at, guard.now(), last));
      }
    }
  } else if (action == "key" && request.string_at("key")) {
    const std::string& key = *request.string_at("key");
    bool known = false;
    for (auto name : key_names) known = known || name == key;
    if (!known) return error_answer(messages::unsupported_key);
    held = desktop.key(r.selected.id, key);
  } else if (action == "scroll") {
    const std::string* direction = request.string_at("direction");
    held = desktop.scroll(r.selected, r.rect.x + r.rect.w / 2, r.rect.y + r.rect.h / 2,
                          direction && *direction == "up");
  } else {
    return error_answer(messages::unsupported_action);
  }
  if (const char* message = held_message(held)) return error_answer(message);
  r.app->renew_budget(answer_by);
  settle(*r.window, sleep);
  // The keys borrowed for the text go back once the window has read them.
  scope.end();
  return observe_after(r, desktop);
}

}  // namespace tarn_operator
