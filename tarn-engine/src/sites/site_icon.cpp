/*
 * Checks domain names and image URLs, reads an image's width from its first bytes and picks the
 * best of several icons. A request passes through in that order: the name is normalised and
 * validated, each URL and redirect is held against the allowed host, the content type is filtered,
 * and the width feeds the ranking. The functions keep no state and work only on their arguments.
 * Names must be normalised first, because validation rejects capitals.
 */
#include "tarn-engine/src/sites/site_icon.hpp"

#include <algorithm>
#include <array>

#include "tarn-engine/src/util/text.hpp"

namespace tarn_engine::site_icon {
namespace {

constexpr std::uint32_t COUNTED_UP_TO = 64;
constexpr std::uint32_t SMALLEST_KEPT_OVER_TOUCH = 32;

// The cast keeps bytes from 0x80 up from turning negative where char is signed. Nothing here
// checks bounds; callers compare the size first.
std::uint8_t byte(std::string_view b, std::size_t at) { return static_cast<std::uint8_t>(b[at]); }
std::uint32_t be16(std::string_view b, std::size_t at) {
  return std::uint32_t{byte(b, at)} << 8 | byte(b, at + 1);
}
std::uint32_t le16(std::string_view b, std::size_t at) {
  return std::uint32_t{byte(b, at + 1)} << 8 | byte(b, at);
}
std::uint32_t be32(std::string_view b, std::size_t at) { return be16(b, at) << 16 | be16(b, at + 2); }

// The suffix comes with its dot: ".local" matches "local" and "printer.local" but not "mylocal".
bool ends_with_label(std::string_view text, std::string_view suffix) {
  return text == suffix.substr(1) || text.ends_with(suffix);
}

// Steps over segments from just after the two-byte start marker until a frame header, where the
// width follows marker, length, precision and height, at offset 7. A first segment of length 16 at
// 2 puts the next at 20; a frame there has its width at 27.
std::optional<std::uint32_t> jpeg_width(std::string_view b) {
  std::size_t at = 2;
  for (;;) {
    if (at + 4 > b.size() || byte(b, at) != 0xFF) return std::nullopt;
    const std::uint8_t marker = byte(b, at + 1);
    if (marker >= 0xC0 && marker <= 0xC3) {
      if (at + 9 > b.size()) return std::nullopt;
      return be16(b, at + 7);
    }
    const std::size_t next = at + 2 + be16(b, at + 2);
    // Always at least two further on, so even a length of zero cannot stall the loop.
    if (next + 10 > b.size()) return std::nullopt;
    at = next;
  }
}

}  // namespace

std::string normalised(std::string_view domain) {
  std::string out = util::ascii_lower(util::trim(domain));
  if (out.starts_with("www.")) out.erase(0, 4);
  return out;
}

bool valid_domain(std::string_view text) {
  while (text.ends_with('.')) text.remove_suffix(1);
  if (text.empty() || text.size() > 253 || text.find('.') == std::string_view::npos) return false;
  if (ends_with_label(text, ".local") || ends_with_label(text, ".localhost")) return false;
  // Digits and dots alone are a numeric address, such as 127.0.0.1.
  if (std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; }))
    return false;
  std::size_t start = 0;
  for (;;) {
    const auto dot = text.find('.', start);
    const auto label =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool image_url_allowed(const boost::urls::url_view& url, std::string_view domain) {
  if (!valid_domain(domain) || url.scheme() != "https") return false;
  if (url.has_port() && url.port() != "443") return false;
  if (url.has_userinfo()) return false;
  const std::string host = url.encoded_host().decode();
  if (host == domain) return true;
  // The dot makes it a true subdomain: "badexample.com" ends with "example.com" but has a "d"
  // there.
  return host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

std::optional<std::uint32_t> pixel_size(std::string_view b) {
  if (b.size() < 4) return std::nullopt;
  static constexpr std::string_view PNG("\x89PNG\r\n\x1a\n", 8);
  if (b.starts_with(PNG)) {
    if (b.size() < 20) return std::nullopt;
    return be32(b, 16);
  }
  if (b.starts_with(std::string_view("\0\0\1\0", 4))) {
    if (b.size() < 7) return std::nullopt;
    const std::uint32_t count = le16(b, 4);
    if (count == 0) return std::nullopt;
    std::optional<std::uint32_t> widest;
    // Entries of 16 bytes follow a 6-byte header, so the third starts at 38. A width byte of 0
    // stands for 256, which would not fit.
    for (std::uint32_t e = 0; e < std::min<std::uint32_t>(count, 64); ++e) {
      const std::size_t at = 6 + 16 * std::size_t{e};
      if (at >= b.size()) continue;
      const std::uint32_t w = byte(b, at) == 0 ? 256 : byte(b, at);
      widest = std::max(widest.value_or(0), w);
    }
    return widest;
  }
  if (b.starts_with("GIF8")) {
    if (b.size() < 8) return std::nullopt;
    return le16(b, 6);
  }
  if (b.starts_with("RIFF") && b.size() >= 16 && b.substr(8, 4) == "WEBP") {
    const auto kind = b.substr(12, 4);
    if (kind == "VP8L") {
      if (b.size() < 23) return std::nullopt;
      // Fourteen bits hold the width less one: bytes 0x3F and 0x00 give 64.
      return byte(b, 21) + (byte(b, 22) & 0x3Fu) * 256 + 1;
    }
    if (kind == "VP8X") {
      if (b.size() < 27) return std::nullopt;
      return (std::uint32_t{byte(b, 24)} | std::uint32_t{byte(b, 25)} << 8 |
              std::uint32_t{byte(b, 26)} << 16) +
             1;
    }
    if (kind == "VP8 ") {
      if (b.size() < 28) return std::nullopt;
      return byte(b, 26) + (byte(b, 27) & 0x3Fu) * 256;
    }
    return std::nullopt;
  }
  if (byte(b, 0) == 0xFF && byte(b, 1) == 0xD8) {
    if (b.size() < 12) return std::nullopt;
    return jpeg_width(b);
  }
  return std::nullopt;
}

// Sizes of 64 and 180 count as equal, and the lower Source then wins. A touch icon replaces a
// 16-pixel winner but not a 32-pixel one.
std::optional<std::string> best(const std::vector<Icon>& results) {
  const Icon* chosen = nullptr;
  for (const auto& r : results) {
    if (r.source == Source::touch_icon) continue;
    const auto counted = std::min(r.size, COUNTED_UP_TO);
    if (!chosen) {
      chosen = &r;
      continue;
    }
    const auto have = std::min(chosen->size, COUNTED_UP_TO);
    if (counted > have || (counted == have && r.source < chosen->source)) chosen = &r;
  }
  const auto touch = std::find_if(results.begin(), results.end(),
                                  [](const Icon& r) { return r.source == Source::touch_icon; });
  if (touch != results.end() && !(chosen && chosen->size >= SMALLEST_KEPT_OVER_TOUCH)) return touch->data_url;
  if (chosen) return chosen->data_url;
  return std::nullopt;
}

// Parameters and case are dropped: "Image/PNG; q=1" gives "image/png". SVG passes only when the
// caller asks for it.
std::optional<std::string> image_media_type(std::string_view content_type, bool svg) {
  for (char c : content_type)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return std::nullopt;
  content_type = content_type.substr(0, content_type.find(';'));
  content_type = util::trim(content_type, util::HTTP_SPACE);
  if (content_type.empty()) return std::nullopt;
  const std::string type = util::ascii_lower(content_type);
  static constexpr std::array<std::string_view, 6> IMAGES = {
      "image/png", "image/gif", "image/jpeg", "image/webp", "image/x-icon", "image/vnd.microsoft.icon"};
  if (std::find(IMAGES.begin(), IMAGES.end(), type) != IMAGES.end() || (svg && type == "image/svg+xml"))
    return type;
  return std::nullopt;
}

}  // namespace tarn_engine::site_icon
