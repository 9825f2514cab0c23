// Playtest scripts: read strictly (named or positional form, every field
// required, undeclared keys refused) and then held to the worker's limits.
// The script can only say which typed input to give; it never names a URL,
// a script or a host path.
#include <algorithm>
#include <array>
#include <set>
#include <vector>

#include "domain/json/access.hpp"
#include "tarn-engine/src/game_playtest/game_playtest.hpp"

namespace tarn_engine::games::playtest {

using error::EngineError;
using nlohmann::json;

namespace {

// Turns a JSON playtest script into a PlayRequest in two passes. The read functions settle shape
// and types, using Fields so that the named and positional forms share one path; the good
// functions and validate_request then judge the values. A shape error gets the one message below,
// while a broken limit gets a message of its own. viewport_of uses the first pass alone.
constexpr std::string_view READING = "Use typed playtest actions, never URLs, JavaScript or host paths.";

// A field list read by name or by position; nullptr marks a failed read.
class Fields {
 public:
  // The skip parameter counts leading members that names leaves out, here the action's tag. With
  // one name and a skip of 1, both {"type": "wait", "duration_ms": 500} and ["wait", 500] have the
  // required size of 2. For objects, the exact size plus the presence of each name shuts out
  // undeclared keys, given that the caller has found the tag.
  Fields(const json& value, std::initializer_list<std::string_view> names, std::size_t skip = 0)
      : value_(value), names_(names), skip_(skip) {
    if (value.is_object()) {
      ok_ = value.size() == names.size() + skip;
      for (auto name : names) ok_ = ok_ && value.contains(name);
    } else if (value.is_array()) {
      ok_ = value.size() == names.size() + skip;
    } else {
      ok_ = false;
    }
  }
  bool ok() const { return ok_; }
  // Call only after ok() is true, since the index is not checked here. For ["wait", 500] with a
  // skip of 1, at(0) reads element 1.
  const json& at(std::size_t i) const {
    if (value_.is_array()) return value_[skip_ + i];
    return value_.at(std::string(names_[i]));
  }

 private:
  // A reference, not a copy: the JSON value must outlive this object.
  const json& value_;
  std::vector<std::string_view> names_;
  std::size_t skip_;
  bool ok_ = false;
};

// Leaves out untouched when the value cannot be read.
bool u32(const json& v, std::uint32_t& out) {
  const auto n = tarn_domain::json::integer_as<std::uint32_t>(v);
  if (n) out = *n;
  return n.has_value();
}

bool text(const json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

bool read_viewport(const json& v, Viewport& out) {
  Fields f(v, {"width", "height"});
  return f.ok() && u32(f.at(0), out.width) && u32(f.at(1), out.height);
}

bool read_point(const json& v, TouchPoint& out) {
  Fields f(v, {"id", "x", "y"});
  return f.ok() && u32(f.at(0), out.id) && u32(f.at(1), out.x) && u32(f.at(2), out.y);
}

template <class T, class Read>
bool read_list(const json& v, std::vector<T>& out, Read read) {
  if (!v.is_array()) return false;
  out.clear();
  out.reserve(v.size());
  for (const auto& item : v) {
    // A fresh item each round keeps fields of one action from leaking into the next. On failure,
    // out still holds the items read so far, so callers must drop it.
    T one;
    if (!read(item, one)) return false;
    out.push_back(std::move(one));
  }
  return true;
}

bool read_action(const json& v, Action& out) {
  // The tag is found first because it decides which field list applies: the "type" member of an
  // object or the first element of an array.
  const json* tag = nullptr;
  if (v.is_object()) {
    auto it = v.find("type");
    if (it != v.end()) tag = &*it;
  } else if (v.is_array() && !v.empty()) {
    tag = &v[0];
  }
  if (!tag || !tag->is_string()) return false;
  out.type = tag->get<std::string>();
  const std::string& t = out.type;
  if (t == "observe" || t == "reload") return v.is_object() || v.size() == 1;
  if (t == "key") {
    Fields f(v, {"keys", "duration_ms"}, 1);
    return f.ok() && read_list(f.at(0), out.keys, text) && u32(f.at(1), out.duration_ms);
  }
  if (t == "pointer") {
    Fields f(v, {"phase", "x", "y"}, 1);
    return f.ok() && text(f.at(0), out.phase) && u32(f.at(1), out.x) && u32(f.at(2), out.y);
  }
  if (t == "touch") {
    Fields f(v, {"phase", "points"}, 1);
    return f.ok() && text(f.at(0), out.phase) && read_list(f.at(1), out.points, read_point);
  }
  if (t == "wait") {
    Fields f(v, {"duration_ms"}, 1);
    return f.ok() && u32(f.at(0), out.duration_ms);
  }
  if (t == "screenshot") {
    Fields f(v, {"label"}, 1);
    return f.ok() && text(f.at(0), out.label);
  }
  if (t == "text" || t == "assert_text") {
    Fields f(v, {"text"}, 1);
    return f.ok() && text(f.at(0), out.text);
  }
  // An unknown tag fails the whole script, so validate_request meets only the types handled above.
  return false;
}

bool read_request(const json& v, PlayRequest& out) {
  Fields f(v, {"build_id", "viewport", "timeout_ms", "actions"});
  return f.ok() && text(f.at(0), out.build_id) && read_viewport(f.at(1), out.viewport) &&
         u32(f.at(2), out.timeout_ms) && read_list(f.at(3), out.actions, read_action);
}

bool allowed_key(std::string_view key) {
  static constexpr std::array<std::string_view, 12> NAMED = {
      "Tab",     "Enter",     "Space",     "Shift",      "Escape",    "Delete",
      "ArrowUp", "ArrowDown", "ArrowLeft", "ArrowRight", "Backspace", "SelectAll"};
  // Single characters are limited to lower-case letters and digits: "a" and "7" pass, "A" does
  // not.
  if (key.size() == 1) return (key[0] >= 'a' && key[0] <= 'z') || (key[0] >= '0' && key[0] <= '9');
  return std::find(NAMED.begin(), NAMED.end(), key) != NAMED.end();
}

bool good_keys(const Action& a) {
  if (a.keys.empty() || a.keys.size() > 4 || a.duration_ms > 5000) return false;
  std::set<std::string_view> seen;
  // Repeats are refused, and SelectAll must stand alone: {"Shift", "a"} passes, {"SelectAll", "a"}
  // does not, in either order.
  for (const auto& k : a.keys) {
    if (!seen.insert(k).second || !allowed_key(k)) return false;
    if (k == "SelectAll" && a.keys.size() != 1) return false;
  }
  return true;
}

// An "up" carries no points, while "down" and "move" carry one to five, each with its own id from
// 1 to 5. Coordinates start at zero, so a width of 320 allows x up to 319.
bool good_touch(const Action& a, const Viewport& view) {
  const std::size_t n = a.points.size();
  if (a.phase == "up") {
    if (n != 0) return false;
  } else if (a.phase == "down" || a.phase == "move") {
    if (n < 1 || n > 5) return false;
  } else {
    return false;
  }
  std::set<std::uint32_t> ids;
  for (const auto& p : a.points)
    if (p.id < 1 || p.id > 5 || !ids.insert(p.id).second || p.x >= view.width || p.y >= view.height)
      return false;
  return true;
}

// The label becomes part of the evidence file's name, so dots, slashes and spaces are refused.
bool good_label(std::string_view label) {
  if (label.empty() || label.size() > 48) return false;
  return std::all_of(label.begin(), label.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// Characters are Unicode scalar values; the JSON reader only hands out UTF-8.
bool good_text(std::string_view text) {
  if (text.empty() || text.find('\0') != std::string_view::npos) return false;
  // Counts the bytes that do not continue a UTF-8 character: "é" is C3 A9, and only C3 counts. The
  // limit of 2000 can thus mean up to 8000 bytes.
  const auto chars = std::count_if(text.begin(), text.end(),
                                   [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
  return chars <= 2000;
}

std::unexpected<EngineError> refuse(std::string_view message) {
  return std::unexpected(EngineError::invalid(std::string(message)));
}

}  // namespace

// Applies no size limits. Receipt checking compares its result with the script's viewport, so
// {"width": 800, "height": 600} and [800, 600] are equal.
std::optional<Viewport> viewport_of(const json& value) {
  Viewport out;
  if (!read_viewport(value, out)) return std::nullopt;
  return out;
}

Result<PlayRequest> validate_request(const json& value) {
  PlayRequest req;
  if (!read_request(value, req)) return refuse(READING);
  const Viewport& view = req.viewport;
  // The bounds are inclusive, and the viewport is settled before the loop tests coordinates
  // against it.
  if (view.width < 320 || view.width > 1920 || view.height < 240 || view.height > 1200 ||
      req.timeout_ms < 1000 || req.timeout_ms > 60000 || req.actions.empty() || req.actions.size() > 160)
    return refuse("Playtest exceeds its viewport, action or time limits.");
  std::uint64_t screenshots = 0;
  std::uint64_t timeline = 0;
  for (const Action& a : req.actions) {
    const std::string& t = a.type;
    if (t == "key") {
      if (!good_keys(a)) return refuse("Unsupported playtest keyboard input.");
      timeline += a.duration_ms;
    } else if (t == "pointer") {
      const bool phase = a.phase == "down" || a.phase == "move" || a.phase == "up" || a.phase == "click";
      if (!phase || a.x >= view.width || a.y >= view.height)
        return refuse("Unsupported playtest pointer input.");
    } else if (t == "touch") {
      if (!good_touch(a, view)) return refuse("Unsupported isolated touch input.");
    } else if (t == "wait") {
      if (a.duration_ms > 5000) return refuse("Wait exceeds five seconds.");
      timeline += a.duration_ms;
    } else if (t == "screenshot") {
      if (!good_label(a.label)) return refuse("Invalid screenshot label.");
      ++screenshots;
    } else if (t == "text" || t == "assert_text") {
      if (!good_text(a.text)) return refuse("Invalid bounded browser text.");
    }
  }
  // Only key and wait durations count towards the timeline, and 500 ms of the timeout must stay
  // free: a timeout of 10000 allows 9500.
  if (screenshots < 1 || screenshots > 8 || timeline > 45000 || timeline + 500 > req.timeout_ms)
    return refuse("Playtest needs 1\u20138 screenshots and a bounded timeline.");
  return req;
}

}  // namespace tarn_engine::games::playtest
