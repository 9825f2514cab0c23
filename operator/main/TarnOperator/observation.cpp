/*
 * Locates one window of an application through the accessibility tree, pairs it with an entry of
 * the shareable window list, and describes it as JSON. resolve_window fills a Resolved from the
 * tree, match_shareable then narrows its rect and sets insets and selected, and observe_after
 * needs both done because it divides by rect.w and captures selected. window_rect applies the
 * stored insets to a fresh read. The controls and the texts come from two separate recursive walks
 * with their own bounds, and both leave out a password field together with everything under it.
 */
#include "operator/main/TarnOperator/observation.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "operator/main/TarnOperator/platform/jpeg.hpp"
#include "operator/main/TarnOperator/text.hpp"

namespace tarn_operator {

namespace {

// A role not listed here produces no entry, but the walk still descends through it.
constexpr std::array<std::string_view, 13> control_roles = {
    "AXButton",      "AXTextField",          "AXTextArea",   "AXCheckBox", "AXRadioButton",
    "AXPopUpButton", "AXMenuButton",         "AXLink",       "AXMenuItem", "AXComboBox",
    "AXSlider",      "AXDisclosureTriangle", "AXSearchField"};

// Walk bounds: every attribute read is a round trip to the observed app.
constexpr int max_control_depth = 12;
constexpr size_t max_controls = 300;
constexpr int max_text_depth = 8;
constexpr int max_text_visits = 250;
// Limits the raw JPEG, before base64 makes it a third longer: 999,999 bytes become 1,333,332
// characters.
constexpr size_t max_jpeg_bytes = 999'999;
constexpr double max_image_width = 1200;
constexpr int jpeg_quality = 65;
constexpr size_t max_label_characters = 160;

// A missing attribute and one of another type both give nothing. Moving out is fine because v is a
// local copy.
std::optional<std::string> string_attr(Element& e, std::string_view name) {
  auto v = e.attr(name);
  if (!v) return std::nullopt;
  if (auto* s = std::get_if<std::string>(&*v)) return std::move(*s);
  return std::nullopt;
}

std::vector<ElementPtr> children(Element& e) {
  auto v = e.attr("AXChildren");
  if (!v) return {};
  if (auto* list = std::get_if<std::vector<ElementPtr>>(&*v)) return std::move(*list);
  return {};
}

bool is_secure(Element& e) { return string_attr(e, "AXSubrole").value_or("") == "AXSecureTextField"; }

// The comparisons are strict, so rectangles that only share an edge do not intersect: x 0 with w
// 10 misses one starting at x 10.
bool intersects(const Rect& a, const Rect& b) {
  return a.w > 0 && a.h > 0 && b.w > 0 && b.h > 0 && a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h &&
         b.y < a.y + a.h;
}

std::string base64(std::string_view bytes) {
  static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // Goes through unsigned char because a plain char may be signed, and a byte of 0x80 or more
  // would then sign-extend and spoil the table index.
  auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t n = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out += table[n >> 18];
    out += table[(n >> 12) & 63];
    out += table[(n >> 6) & 63];
    out += table[n & 63];
  }
  // Zero, one or two bytes are left here, and padding fills the last group to four characters: the
  // single byte "M" (77) gives indexes 19 and 16, so "TQ==".
  if (i + 1 == bytes.size()) {
    uint32_t n = b(i) << 16;
    out += table[n >> 18];
    out += table[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    uint32_t n = (b(i) << 16) | (b(i + 1) << 8);
    out += table[n >> 18];
    out += table[(n >> 12) & 63];
    out += table[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

}  // namespace

Json error_answer(std::string_view message) { return Json::object({{"error", Json(std::string(message))}}); }

std::optional<Rect> frame(Element& element) {
  auto pos = element.attr("AXPosition");
  auto size = element.attr("AXSize");
  if (!pos || !size) return std::nullopt;
  auto* p = std::get_if<Point>(&*pos);
  auto* s = std::get_if<Size>(&*size);
  if (!p || !s) return std::nullopt;
  return Rect{p->x, p->y, s->w, s->h};
}

// The first attribute with non-empty text wins; an empty one falls through to the next.
std::string label(Element& element) {
  for (auto name : {"AXTitle", "AXDescription", "AXPlaceholderValue", "AXHelp"}) {
    auto s = string_attr(element, name);
    if (s && !s->empty()) return cut_characters(*s, max_label_characters);
  }
  return {};
}

// Walks in pre-order and appends to `out`. Ids number the listed controls, not the visited
// elements, so they start at a1 only when `out` comes in empty, and they shift when an earlier
// control appears or goes.
void controls(const ElementPtr& element, const Rect& window, int depth, std::vector<Control>& out) {
  if (!element || depth > max_control_depth || out.size() >= max_controls) return;
  std::string role = string_attr(*element, "AXRole").value_or("");
  if (is_secure(*element)) return;
  if (std::find(control_roles.begin(), control_roles.end(), role) != control_roles.end()) {
    auto f = frame(*element);
    if (f && f->w > 1 && f->h > 1 && intersects(*f, window)) {
      auto enabled = element->attr("AXEnabled");
      // A control that does not report its enabled state is listed as enabled.
      bool on = true;
      if (enabled)
        if (auto* b = std::get_if<bool>(&*enabled)) on = *b;
      // Positions are relative to the window and truncated toward zero: x 110.7 in a window at 100
      // gives 10. A control that sticks out to the left or top can have negative ones.
      Json entry = Json::object({
          {"id", Json("a" + std::to_string(out.size() + 1))},
          {"role", Json(role)},
          {"label", Json(label(*element))},
          {"x", Json(static_cast<int64_t>(std::trunc(f->x - window.x)))},
          {"y", Json(static_cast<int64_t>(std::trunc(f->y - window.y)))},
          {"w", Json(static_cast<int64_t>(std::trunc(f->w)))},
          {"h", Json(static_cast<int64_t>(std::trunc(f->h)))},
          {"enabled", Json(on)},
      });
      out.push_back({element, std::move(entry)});
    }
  }
  for (const auto& child : children(*element)) controls(child, window, depth + 1, out);
}

// Returns one flat array in pre-order, not a nested tree. `counter` is shared by the whole
// recursion, so it limits the total number of elements visited, while `depth` limits each branch.
Json text_tree(Element& element, int depth, int& counter) {
  Json out = Json::array();
  if (depth > max_text_depth || counter > max_text_visits) return out;
  ++counter;
  std::string role = string_attr(element, "AXRole").value_or("");
  if (is_secure(element)) return out;
  std::string title;
  if (auto t = string_attr(element, "AXTitle"))
    title = std::move(*t);
  else if (auto d = string_attr(element, "AXDescription"))
    title = std::move(*d);
  std::string text;
  // The value is read for static text only, so the contents of editable fields do not get into the
  // texts.
  if (role == "AXStaticText") text = string_attr(element, "AXValue").value_or("");
  if (!title.empty() || !text.empty())
    out.push(Json::object({{"role", Json(role)},
                           {"label", Json(cut_characters(title, 300))},
                           {"text", Json(cut_characters(text, 600))}}));
  for (const auto& child : children(element)) {
    if (!child) continue;
    Json sub = text_tree(*child, depth + 1, counter);
    for (const auto& item : sub.items()) out.push(item);
  }
  return out;
}

std::variant<Resolved, std::string> resolve_window(Accessibility& ax, int pid, std::string bundle) {
  Resolved r;
  r.pid = pid;
  r.bundle = std::move(bundle);
  r.app = ax.application(pid);
  if (!r.app) return std::string(messages::no_window);
  // The next source is asked only when the previous one gives nothing at all; a value of the wrong
  // type or a null element ends in no_window below.
  std::optional<AxValue> candidate = r.app->attr("AXFocusedWindow");
  if (!candidate) candidate = r.app->attr("AXMainWindow");
  if (!candidate) {
    if (auto windows = r.app->attr("AXWindows"))
      if (auto* list = std::get_if<std::vector<ElementPtr>>(&*windows); list && !list->empty())
        candidate = AxValue(list->front());
  }
  ElementPtr* window = candidate ? std::get_if<ElementPtr>(&*candidate) : nullptr;
  if (!window || !*window) return std::string(messages::no_window);
  r.window = *window;
  auto rect = frame(*r.window);
  if (!rect || rect->w <= 0 || rect->h <= 0) return std::string(messages::no_window);
  r.rect = *rect;
  return r;
}

namespace {

constexpr double match_tolerance = 4;

// Each axis must differ by less than the tolerance: 3.9 matches, 4 does not. Sizes are not
// compared.
bool near_origin(const Rect& a, const Rect& b) {
  return std::fabs(a.x - b.x) < match_tolerance && std::fabs(a.y - b.y) < match_tolerance;
}

Rect inside(const Rect& r, const Insets& i) {
  return Rect{r.x + i.left, r.y + i.top, r.w - i.left - i.right, r.h - i.top - i.bottom};
}

}  // namespace

// The first acceptable window in list order wins. `resolved` is changed only on success.
bool match_shareable(Resolved& resolved, const std::vector<ShareableWindow>& windows) {
  for (const auto& w : windows) {
    if (w.pid == 0 || w.pid != resolved.pid || w.frame.w <= 50) continue;
    Insets insets;
    // The window's own area is tried first and leaves the insets at zero; the outer frame counts
    // only when that fails.
    if (!near_origin(w.frame, resolved.rect)) {
      if (!near_origin(w.outer, resolved.rect)) continue;
      // An outer frame at 100,100 of 800x630 around an area at 100,130 of 800x600 gives top 30 and
      // zero elsewhere, which turns an accessibility rect equal to the outer frame into the inner
      // area.
      insets =
          Insets{w.frame.x - w.outer.x, w.frame.y - w.outer.y, w.outer.x + w.outer.w - w.frame.x - w.frame.w,
                 w.outer.y + w.outer.h - w.frame.y - w.frame.h};
    }
    Rect own = inside(resolved.rect, insets);
    if (own.w <= 0 || own.h <= 0) continue;
    resolved.rect = own;
    resolved.insets = insets;
    resolved.selected = w;
    return true;
  }
  return false;
}

std::optional<Rect> window_rect(const Resolved& resolved) {
  auto f = frame(*resolved.window);
  if (!f) return std::nullopt;
  return inside(*f, resolved.insets);
}

// Expects a rect of positive width. An oversized or failed JPEG yields an error answer, which is a
// value, unlike the empty result of a failed capture.
std::optional<Json> observe_after(const Resolved& r, Desktop& desktop) {
  // Only shrinks, never enlarges: 1600x900 is scaled by 0.75 to 1200x675, while 800x600 stays as
  // it is.
  double scale = std::min(max_image_width / r.rect.w, 1.0);
  int width = static_cast<int>(std::trunc(r.rect.w * scale));
  int height = static_cast<int>(std::trunc(r.rect.h * scale));
  auto image = desktop.capture(r.selected, width, height);
  if (!image) return std::nullopt;
  auto jpeg = encode_jpeg(*image, jpeg_quality);
  if (!jpeg || jpeg->empty() || jpeg->size() > max_jpeg_bytes) return error_answer(messages::too_large);

  std::vector<Control> listed;
  controls(r.window, r.rect, 0, listed);
  Json list = Json::array();
  for (auto& c : listed) list.push(std::move(c.entry));
  int counter = 0;
  Json elements = text_tree(*r.window, 0, counter);

  return Json::object({
      {"app", Json(r.bundle)},
      {"window_id", Json(r.selected.id)},
      {"window_x", Json(r.rect.x)},
      {"window_y", Json(r.rect.y)},
      {"window", Json(cut_characters(r.selected.title.value_or(""), max_label_characters))},
      {"width", Json(r.rect.w)},
      {"height", Json(r.rect.h)},
      {"image_width", Json(image->width)},
      {"image_height", Json(image->height)},
      {"coordinate_space", Json("window points; x/y use width/height, not image pixels")},
      {"image", Json("data:image/jpeg;base64," + base64(*jpeg))},
      {"elements", std::move(elements)},
      {"controls", std::move(list)},
  });
}

}  // namespace tarn_operator
