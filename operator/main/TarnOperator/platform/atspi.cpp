#include "operator/main/TarnOperator/platform/atspi.hpp"

#include <atspi/atspi.h>
#include <dbus/dbus.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

namespace tarn_operator {

namespace {

constexpr int call_timeout_ms = 1500;
constexpr int max_children = 1000;
constexpr int focus_search_limit = 2000;

// The reads of one step share a budget: an app that answers each call just
// in time still cannot hold the step for long. The request's first reads
// are a step, and so are those before each chunk of typed keys and those
// after the action.
constexpr auto read_budget = std::chrono::seconds(15);

// Shared by every element of one process. An app that has once failed to
// answer in time is not asked again; a spent budget holds until the next
// step renews it, and a renewed one ends by the action's deadline at the
// latest.
struct Health {
  bool silent = false;
  std::chrono::steady_clock::time_point until = std::chrono::steady_clock::now() + read_budget;
  bool gone() const { return silent || std::chrono::steady_clock::now() > until; }
  void renew(std::chrono::steady_clock::time_point by) {
    until = std::min(std::chrono::steady_clock::now() + read_budget, by);
  }
};

bool failed(GError*& error, Health& health) {
  if (!error) return false;
  // The library reports D-Bus failures by their text only.
  const char* m = error->message ? error->message : "";
  for (const char* mark :
       {"NoReply", "Timeout", "TimedOut", "timeout", "timed out", "Did not receive a reply"})
    if (std::strstr(m, mark)) health.silent = true;
  g_error_free(error);
  error = nullptr;
  return true;
}

std::string take_string(gchar* s) {
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

class AtspiElement : public Element, public std::enable_shared_from_this<AtspiElement> {
 public:
  AtspiElement(AtspiAccessible* a, std::shared_ptr<Health> health, bool application)
      : a_(a), health_(std::move(health)), application_(application) {}
  ~AtspiElement() override { g_object_unref(a_); }

  std::optional<AxValue> attr(std::string_view name) override {
    if (health_->gone()) return std::nullopt;
    if (application_) return app_attr(name);
    GError* error = nullptr;
    if (name == "AXRole" || name == "AXSubrole") {
      AtspiRole role = atspi_accessible_get_role(a_, &error);
      if (failed(error, *health_)) return std::nullopt;
      if (name == "AXSubrole") {
        if (role == ATSPI_ROLE_PASSWORD_TEXT) return AxValue(std::string("AXSecureTextField"));
        return std::nullopt;
      }
      return AxValue(role_name(role));
    }
    if (name == "AXTitle") {
      if (is_static_text()) return std::nullopt;
      std::string s = take_string(atspi_accessible_get_name(a_, &error));
      if (failed(error, *health_)) return std::nullopt;
      return AxValue(std::move(s));
    }
    if (name == "AXDescription") {
      std::string s = take_string(atspi_accessible_get_description(a_, &error));
      if (failed(error, *health_)) return std::nullopt;
      return AxValue(std::move(s));
    }
    if (name == "AXPlaceholderValue" || name == "AXHelp") {
      GHashTable* attrs = atspi_accessible_get_attributes(a_, &error);
      if (failed(error, *health_) || !attrs) return std::nullopt;
      auto* v = static_cast<const char*>(
          g_hash_table_lookup(attrs, name == "AXHelp" ? "help" : "placeholder-text"));
      std::optional<AxValue> out;
      if (v) out = AxValue(std::string(v));
      g_hash_table_unref(attrs);
      return out;
    }
    if (name == "AXPosition" || name == "AXSize") {
      AtspiComponent* c = atspi_accessible_get_component_iface(a_);
      if (!c) return std::nullopt;
      AtspiRect* r = atspi_component_get_extents(c, ATSPI_COORD_TYPE_SCREEN, &error);
      g_object_unref(c);
      if (failed(error, *health_) || !r) return std::nullopt;
      AxValue v = name == "AXPosition" ? AxValue(Point{double(r->x), double(r->y)})
                                       : AxValue(Size{double(r->width), double(r->height)});
      g_free(r);
      return v;
    }
    if (name == "AXEnabled" || name == "AXModal") {
      auto s = has_state(name == "AXModal" ? ATSPI_STATE_MODAL : ATSPI_STATE_ENABLED);
      if (!s) return std::nullopt;
      return AxValue(*s);
    }
    // A control's keyboard focus, and a window's being its app's active one:
    // the element's own state, whatever the size of the tree around it (a
    // Qt window's role does not say it is one).
    if (name == "AXFocused" || name == "AXMain") {
      auto s = has_state(name == "AXMain" ? ATSPI_STATE_ACTIVE : ATSPI_STATE_FOCUSED);
      if (!s || health_->gone()) return std::nullopt;
      return AxValue(*s);
    }
    if (name == "AXValue") {
      AtspiRole role = atspi_accessible_get_role(a_, &error);
      if (failed(error, *health_) || role == ATSPI_ROLE_PASSWORD_TEXT) return std::nullopt;
      AtspiText* t = atspi_accessible_get_text_iface(a_);
      if (!t) return std::nullopt;
      gchar* s = atspi_text_get_text(t, 0, -1, &error);
      g_object_unref(t);
      if (failed(error, *health_)) return std::nullopt;
      return AxValue(take_string(s));
    }
    if (name == "AXChildren") {
      gint n = atspi_accessible_get_child_count(a_, &error);
      if (failed(error, *health_)) return std::nullopt;
      std::vector<ElementPtr> out;
      for (gint i = 0; i < n && i < max_children && !health_->gone(); ++i) {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(a_, i, &error);
        if (failed(error, *health_) || !child) continue;
        out.push_back(std::make_shared<AtspiElement>(child, health_, false));
      }
      return AxValue(std::move(out));
    }
    return std::nullopt;
  }

  bool perform(std::string_view action) override {
    if (health_->gone() || action != "AXPress") return false;
    AtspiAction* act = atspi_accessible_get_action_iface(a_);
    if (!act) return false;
    GError* error = nullptr;
    bool done = false;
    gint n = atspi_action_get_n_actions(act, &error);
    if (!failed(error, *health_)) {
      for (gint i = 0; i < n && !done; ++i) {
        std::string name = take_string(atspi_action_get_action_name(act, i, &error));
        if (failed(error, *health_)) break;
        if (name == "click" || name == "press" || name == "activate") {
          done = atspi_action_do_action(act, i, &error);
          if (failed(error, *health_)) done = false;
          break;
        }
      }
    }
    g_object_unref(act);
    return done;
  }

  bool set_attr(std::string_view name, const AxValue& value) override {
    if (health_->gone()) return false;
    GError* error = nullptr;
    if (name == "AXFocused") {
      AtspiComponent* c = atspi_accessible_get_component_iface(a_);
      if (!c) return false;
      bool ok = atspi_component_grab_focus(c, &error);
      g_object_unref(c);
      return !failed(error, *health_) && ok;
    }
    if (name == "AXValue") {
      auto* text = std::get_if<std::string>(&value);
      AtspiEditableText* e = atspi_accessible_get_editable_text_iface(a_);
      if (!text || !e) {
        if (e) g_object_unref(e);
        return false;
      }
      // An entry that takes nothing "succeeds" as well: refused here.
      bool ok =
          takes_text() == Insertion::typed && atspi_editable_text_set_text_contents(e, text->c_str(), &error);
      g_object_unref(e);
      return !failed(error, *health_) && ok;
    }
    return false;
  }

  Insertion insert(const std::string& text) override {
    if (health_->gone()) return Insertion::secure;
    AtspiEditableText* e = atspi_accessible_get_editable_text_iface(a_);
    AtspiText* t = atspi_accessible_get_text_iface(a_);
    Insertion out = e && t ? type_at_caret(e, t, text) : Insertion::unsupported;
    if (e) g_object_unref(e);
    if (t) g_object_unref(t);
    return out;
  }

  bool same(const Element& other) const override {
    // The library keeps one object for each remote one.
    const auto* o = dynamic_cast<const AtspiElement*>(&other);
    return o && o->a_ == a_;
  }

  Focused focused(const Element* window) override {
    if (!application_) return told(focused_in(a_));
    // The library keeps one object for each remote one, so the same window
    // is the same pointer.
    const auto* wanted = dynamic_cast<const AtspiElement*>(window);
    bool complete = true;
    AtspiAccessible* active = nullptr;
    for (AtspiAccessible* w : windows(&complete)) {
      if (!active && is_active(w)) {
        active = w;
      } else {
        g_object_unref(w);
      }
    }
    Focused out;
    if (!active) {
      out.kind = complete && !health_->gone() ? Focused::Kind::no_active_window : Focused::Kind::unfinished;
      return out;
    }
    if (wanted && wanted->a_ != active) {
      out.kind = Focused::Kind::no_active_window;
      out.element = wrap(active);
      return out;
    }
    out = focused_in(active);
    g_object_unref(active);
    return told(std::move(out));
  }

  void renew_budget(std::chrono::steady_clock::time_point by) override { health_->renew(by); }

 private:
  static const char* mapped_role(AtspiRole role) {
    switch (role) {
      case ATSPI_ROLE_PUSH_BUTTON:
        return "AXButton";
      case ATSPI_ROLE_TOGGLE_BUTTON:
      case ATSPI_ROLE_CHECK_BOX:
        return "AXCheckBox";
      case ATSPI_ROLE_RADIO_BUTTON:
        return "AXRadioButton";
      case ATSPI_ROLE_ENTRY:
      case ATSPI_ROLE_PASSWORD_TEXT:
        return "AXTextField";
      case ATSPI_ROLE_TEXT:
        return nullptr;  // decided by its multi-line state
      case ATSPI_ROLE_COMBO_BOX:
        return "AXComboBox";
      case ATSPI_ROLE_PUSH_BUTTON_MENU:
        return "AXMenuButton";
      case ATSPI_ROLE_LINK:
        return "AXLink";
      case ATSPI_ROLE_MENU_ITEM:
      case ATSPI_ROLE_CHECK_MENU_ITEM:
      case ATSPI_ROLE_RADIO_MENU_ITEM:
        return "AXMenuItem";
      case ATSPI_ROLE_SLIDER:
        return "AXSlider";
      case ATSPI_ROLE_LABEL:
      case ATSPI_ROLE_STATIC:
      case ATSPI_ROLE_CAPTION:
        return "AXStaticText";
      case ATSPI_ROLE_FRAME:
      case ATSPI_ROLE_WINDOW:
      case ATSPI_ROLE_DIALOG:
        return "AXWindow";
      case ATSPI_ROLE_PANEL:
      case ATSPI_ROLE_FILLER:
        return "AXGroup";
      default:
        return "AXUnknown";
    }
  }

  std::string role_name(AtspiRole role) {
    if (const char* r = mapped_role(role)) return r;
    auto multi = has_state(ATSPI_STATE_MULTI_LINE);
    return multi.value_or(false) ? "AXTextArea" : "AXTextField";
  }

  bool is_static_text() {
    GError* error = nullptr;
    AtspiRole role = atspi_accessible_get_role(a_, &error);
    if (failed(error, *health_)) return false;
    return role == ATSPI_ROLE_LABEL || role == ATSPI_ROLE_STATIC || role == ATSPI_ROLE_CAPTION;
  }

  std::optional<bool> has_state(AtspiStateType state) {
    AtspiStateSet* set = atspi_accessible_get_state_set(a_);
    if (!set) return std::nullopt;
    bool on = atspi_state_set_contains(set, state);
    g_object_unref(set);
    return on;
  }

  // The application's windows; `complete` turns false when some could not
  // be read.
  std::vector<AtspiAccessible*> windows(bool* complete = nullptr) {
    std::vector<AtspiAccessible*> out;
    auto incomplete = [&] {
      if (complete) *complete = false;
    };
    GError* error = nullptr;
    gint n = atspi_accessible_get_child_count(a_, &error);
    if (failed(error, *health_)) {
      incomplete();
      return out;
    }
    if (n > max_children) incomplete();
    for (gint i = 0; i < n && i < max_children; ++i) {
      if (health_->gone()) {
        incomplete();
        break;
      }
      AtspiAccessible* child = atspi_accessible_get_child_at_index(a_, i, &error);
      if (failed(error, *health_) || !child) {
        incomplete();
        continue;
      }
      out.push_back(child);
    }
    return out;
  }

  static bool is_active(AtspiAccessible* w) {
    AtspiStateSet* set = atspi_accessible_get_state_set(w);
    bool active = set && atspi_state_set_contains(set, ATSPI_STATE_ACTIVE);
    if (set) g_object_unref(set);
    return active;
  }

  bool is_password(AtspiAccessible* a) {
    GError* error = nullptr;
    AtspiRole role = atspi_accessible_get_role(a, &error);
    // A role that cannot be read may be a password field's.
    if (failed(error, *health_)) return true;
    return role == ATSPI_ROLE_PASSWORD_TEXT;
  }

  // The focused element of the window: one query answered inside the
  // application where it offers it (no bound on the tree's size), else a
  // bounded walk; either way a search that did not finish says so. Of
  // several focused elements a password field wins.
  Focused focused_in(AtspiAccessible* window) {
    if (AtspiCollection* c = atspi_accessible_get_collection_iface(window)) {
      GArray* states = g_array_new(FALSE, FALSE, sizeof(AtspiStateType));
      AtspiStateType focused_state = ATSPI_STATE_FOCUSED;
      g_array_append_val(states, focused_state);
      AtspiStateSet* set = atspi_state_set_new(states);
      g_array_free(states, TRUE);
      AtspiMatchRule* rule =
          atspi_match_rule_new(set, ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_ALL, nullptr,
                               ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_ALL, FALSE);
      GError* error = nullptr;
      GArray* found =
          atspi_collection_get_matches(c, rule, ATSPI_Collection_SORT_ORDER_CANONICAL, 0, TRUE, &error);
      g_object_unref(rule);
      g_object_unref(set);
      g_object_unref(c);
      if (!error && found) {
        Focused out;
        bool password = false;
        for (guint i = 0; i < found->len; ++i) {
          AtspiAccessible* a = g_array_index(found, AtspiAccessible*, i);
          if (!a) continue;
          bool secure = is_password(a);
          if (out.kind == Focused::Kind::none || (secure && !password)) {
            out = Focused{Focused::Kind::found, wrap(static_cast<AtspiAccessible*>(g_object_ref(a)))};
            password = secure;
          }
          g_object_unref(a);
        }
        g_array_free(found, TRUE);
        return out;
      }
      if (found) g_array_free(found, TRUE);
      failed(error, *health_);
      if (health_->gone()) return Focused{Focused::Kind::unfinished, nullptr};
      // Refused as not offered: the walk below.
    }
    int budget = focus_search_limit;
    bool complete = true;
    ElementPtr hit = find_focused(window, 0, budget, complete);
    if (hit) return Focused{Focused::Kind::found, hit};
    return Focused{complete ? Focused::Kind::none : Focused::Kind::unfinished, nullptr};
  }

  // Whether the element is a password entry as the app has it now, not as
  // the library last heard; one that cannot be told may be.
  bool password_now() {
    atspi_accessible_clear_cache(a_);
    return is_password(a_);
  }

  // Whether the element takes text as it is now: the app may have made it a
  // password entry or read-only since it was last read.
  Insertion takes_text() {
    if (password_now()) return Insertion::secure;
    return has_state(ATSPI_STATE_EDITABLE).value_or(false) ? Insertion::typed : Insertion::read_only;
  }

  // Typing in place of the selection, at the caret, told by the text read
  // back: an entry that is not editable reports success and takes nothing.
  Insertion type_at_caret(AtspiEditableText* e, AtspiText* t, const std::string& text) {
    GError* error = nullptr;
    gint caret = atspi_text_get_caret_offset(t, &error);
    if (failed(error, *health_)) return Insertion::unsupported;
    gint selections = atspi_text_get_n_selections(t, &error);
    if (failed(error, *health_)) return Insertion::unsupported;
    gint start = 0, end = 0;
    if (selections > 0) {
      AtspiRange* range = atspi_text_get_selection(t, 0, &error);
      if (failed(error, *health_)) return Insertion::unsupported;
      if (range && range->start_offset < range->end_offset) {
        start = range->start_offset;
        end = range->end_offset;
      }
      g_free(range);
    }
    gint before = atspi_text_get_character_count(t, &error);
    if (failed(error, *health_)) return Insertion::unsupported;
    if (caret < 0) caret = before;
    // Read last, just before the text goes in.
    if (Insertion now = takes_text(); now != Insertion::typed) return now;
    if (start < end) {
      bool deleted = atspi_editable_text_delete_text(e, start, end, &error);
      if (failed(error, *health_) || !deleted) return Insertion::unsupported;
      caret = start;
    }
    bool ok = atspi_editable_text_insert_text(e, caret, text.c_str(), static_cast<gint>(text.size()), &error);
    if (failed(error, *health_) || !ok) return Insertion::unsupported;
    // The app may have made it a password entry as the text went in: the
    // text is taken out again, from the caret as far as it went in.
    bool secure = password_now();
    gint after = atspi_text_get_character_count(t, &error);
    bool counted = !failed(error, *health_);
    if (secure) {
      gint typed = static_cast<gint>(g_utf8_strlen(text.c_str(), static_cast<gssize>(text.size())));
      if (counted) typed = std::clamp(after - (before - (end - start)), 0, typed);
      if (typed > 0) {
        atspi_editable_text_delete_text(e, caret, caret + typed, &error);
        failed(error, *health_);
      }
      return Insertion::secure;
    }
    if (!counted) return Insertion::typed;
    return text.empty() || after != before - (end - start) ? Insertion::typed : Insertion::read_only;
  }

  // A search that ran out of time or into a silent app did not finish,
  // whatever it found.
  Focused told(Focused found) const {
    if (health_->gone()) return Focused{Focused::Kind::unfinished, nullptr};
    return found;
  }

  ElementPtr wrap(AtspiAccessible* a) { return std::make_shared<AtspiElement>(a, health_, false); }

  std::optional<AxValue> app_attr(std::string_view name) {
    if (name == "AXFocusedWindow") {
      ElementPtr found;
      for (AtspiAccessible* w : windows()) {
        if (!found && is_active(w)) {
          found = wrap(w);
        } else {
          g_object_unref(w);
        }
      }
      if (!found) return std::nullopt;
      return AxValue(found);
    }
    if (name == "AXFocusedUIElement") {
      Focused f = focused(nullptr);
      if (!f.element) return std::nullopt;
      return AxValue(f.element);
    }
    if (name == "AXWindows") {
      std::vector<ElementPtr> out;
      for (AtspiAccessible* w : windows()) out.push_back(wrap(w));
      return AxValue(std::move(out));
    }
    if (name == "AXRole") return AxValue(std::string("AXApplication"));
    return std::nullopt;
  }

  // The focused element under `a` (pre-order), within a visit budget;
  // `complete` turns false when part of the tree was left unvisited.
  ElementPtr find_focused(AtspiAccessible* a, int depth, int& budget, bool& complete) {
    if (depth > 30 || --budget < 0 || health_->gone()) {
      complete = false;
      return nullptr;
    }
    AtspiStateSet* set = atspi_accessible_get_state_set(a);
    bool focused = set && atspi_state_set_contains(set, ATSPI_STATE_FOCUSED);
    if (set) g_object_unref(set);
    if (focused) return wrap(static_cast<AtspiAccessible*>(g_object_ref(a)));
    GError* error = nullptr;
    gint n = atspi_accessible_get_child_count(a, &error);
    if (failed(error, *health_)) {
      complete = false;
      return nullptr;
    }
    if (n > max_children) complete = false;
    for (gint i = 0; i < n && i < max_children; ++i) {
      AtspiAccessible* child = atspi_accessible_get_child_at_index(a, i, &error);
      if (failed(error, *health_) || !child) {
        complete = false;
        continue;
      }
      ElementPtr hit = find_focused(child, depth + 1, budget, complete);
      g_object_unref(child);
      if (hit) return hit;
      if (budget < 0) break;
    }
    return nullptr;
  }

  AtspiAccessible* a_;
  std::shared_ptr<Health> health_;
  bool application_;
};

class AtspiAccessibility : public Accessibility {
 public:
  ~AtspiAccessibility() override {
    if (desktop_) g_object_unref(desktop_);
  }

  bool trusted() override {
    const char* denied = std::getenv("TARN_OPERATOR_AX");
    if (denied && std::strcmp(denied, "denied") == 0) return false;
    if (!open()) return false;
    GError* error = nullptr;
    atspi_accessible_get_child_count(desktop_, &error);
    if (error) {
      g_error_free(error);
      return false;
    }
    return true;
  }

  ElementPtr application(int pid) override {
    if (!open()) return nullptr;
    GError* error = nullptr;
    gint n = atspi_accessible_get_child_count(desktop_, &error);
    if (error) {
      g_error_free(error);
      return nullptr;
    }
    for (gint i = 0; i < n && i < max_children; ++i) {
      AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop_, i, &error);
      if (error || !app) {
        if (error) g_error_free(error);
        error = nullptr;
        continue;
      }
      guint app_pid = atspi_accessible_get_process_id(app, &error);
      if (error) {
        g_error_free(error);
        error = nullptr;
      } else if (static_cast<int>(app_pid) == pid) {
        return std::make_shared<AtspiElement>(app, std::make_shared<Health>(), true);
      }
      g_object_unref(app);
    }
    return nullptr;
  }

 private:
  // The library aborts the process when the accessibility bus cannot be
  // reached, so it is found and tried here first, each step bounded.
  static bool bus_answers() {
    std::string address;
    if (const char* env = std::getenv("AT_SPI_BUS_ADDRESS"); env && *env) {
      address = env;
    } else {
      DBusError err;
      dbus_error_init(&err);
      DBusConnection* session = dbus_bus_get_private(DBUS_BUS_SESSION, &err);
      if (!session) {
        dbus_error_free(&err);
        return false;
      }
      DBusMessage* call =
          dbus_message_new_method_call("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress");
      DBusMessage* reply =
          call ? dbus_connection_send_with_reply_and_block(session, call, call_timeout_ms, &err) : nullptr;
      const char* text = nullptr;
      if (reply && dbus_message_get_args(reply, &err, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID) && text)
        address = text;
      if (reply) dbus_message_unref(reply);
      if (call) dbus_message_unref(call);
      dbus_error_free(&err);
      dbus_connection_close(session);
      dbus_connection_unref(session);
      if (address.empty()) return false;
      setenv("AT_SPI_BUS_ADDRESS", address.c_str(), 1);
    }
    DBusError err;
    dbus_error_init(&err);
    DBusConnection* bus = dbus_connection_open_private(address.c_str(), &err);
    dbus_error_free(&err);
    if (!bus) return false;
    dbus_connection_close(bus);
    dbus_connection_unref(bus);
    return true;
  }

  bool open() {
    if (desktop_) return true;
    if (tried_) return false;
    tried_ = true;
    if (!bus_answers() || atspi_init() < 0) return false;
    atspi_set_timeout(call_timeout_ms, call_timeout_ms);
    desktop_ = atspi_get_desktop(0);
    return desktop_ != nullptr;
  }

  bool tried_ = false;
  AtspiAccessible* desktop_ = nullptr;
};

}  // namespace

std::unique_ptr<Accessibility> make_atspi_accessibility() { return std::make_unique<AtspiAccessibility>(); }

}  // namespace tarn_operator
