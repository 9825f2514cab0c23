// The SVG check reads the document as XML, as the browser that opens it does,
// so a prefix, a namespace, a character reference or a CSS escape hides
// nothing: names are compared without their prefix, values after the parser
// decoded them, CSS after its escapes are decoded. Anything it cannot read
// plainly (a document type, an entity, an error the parser reports, another
// encoding) is refused rather than guessed at.
#include "tarn-engine/src/games/svg.hpp"

#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlreader.h>

#include <array>
#include <climits>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace tarn_engine::games {

namespace {

// An asset is at most 2 MiB; a picture is never nested deeper than this.
constexpr std::size_t MAX_BYTES = 2097152;
constexpr int MAX_DEPTH = 128;

constexpr std::string_view XHTML_NAMESPACE = "http://www.w3.org/1999/xhtml";

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

std::string_view view(const xmlChar* text) {
  return text == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(text));
}

// A name without its prefix; libxml2 keeps a prefix the document never
// declared inside the local name.
std::string local_part(std::string_view name) {
  const std::size_t colon = name.rfind(':');
  return lowered(colon == std::string_view::npos ? name : name.substr(colon + 1));
}

// A link that stays inside the picture: a fragment of this document, or a
// raster image carried in the link itself.
bool inline_target(std::string_view url) {
  // Browsers drop spaces and controls around a URL and tabs and newlines inside it.
  std::string kept;
  for (char c : url)
    if (static_cast<unsigned char>(c) > 0x20) kept += lower(c);
  if (kept.starts_with('#')) return true;
  static constexpr std::array<std::string_view, 4> RASTER = {"data:image/png", "data:image/jpeg",
                                                             "data:image/gif", "data:image/webp"};
  for (std::string_view type : RASTER)
    if (kept.starts_with(type) && kept.size() > type.size() &&
        (kept[type.size()] == ';' || kept[type.size()] == ','))
      return true;
  return false;
}

bool hex_digit(char c, std::uint32_t& value) {
  if (c >= '0' && c <= '9')
    value = static_cast<std::uint32_t>(c - '0');
  else if (c >= 'a' && c <= 'f')
    value = static_cast<std::uint32_t>(c - 'a' + 10);
  else if (c >= 'A' && c <= 'F')
    value = static_cast<std::uint32_t>(c - 'A' + 10);
  else
    return false;
  return true;
}

bool css_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// CSS text with its escapes decoded and ASCII lower-cased; a character past
// ASCII reads as the byte 0x80, which nothing searched for contains.
std::string css_folded(std::string_view css) {
  std::string out;
  out.reserve(css.size());
  std::size_t i = 0;
  while (i < css.size()) {
    if (css[i] != '\\') {
      out += lower(css[i++]);
      continue;
    }
    if (++i >= css.size()) break;
    std::uint32_t code = 0, digit = 0;
    std::size_t digits = 0;
    while (digits < 6 && i < css.size() && hex_digit(css[i], digit)) {
      code = code * 16 + digit;
      ++digits;
      ++i;
    }
    if (digits > 0) {
      // One white space ends the escape; CR LF counts as one.
      if (i < css.size() && css_space(css[i]))
        i += css[i] == '\r' && i + 1 < css.size() && css[i + 1] == '\n' ? 2 : 1;
      out += code > 0 && code < 0x80 ? lower(static_cast<char>(code)) : '\x80';
      continue;
    }
    // An escaped newline continues a string; anything else stands for itself.
    if (css[i] == '\n' || css[i] == '\r' || css[i] == '\f') {
      ++i;
      continue;
    }
    out += lower(css[i++]);
  }
  return out;
}

// CSS that reaches outside the picture: an import, or a link (url() and the
// functions that take a link as a string) that is no inline target.
bool css_reaches_out(std::string_view css) {
  if (css.find_first_of("@(") == std::string_view::npos) return false;
  const std::string folded = css_folded(css);
  if (folded.find("@import") != std::string::npos) return true;
  for (std::string_view string_links : {"image-set(", "image(", "src("})
    if (folded.find(string_links) != std::string::npos) return true;
  for (std::size_t at = folded.find("url("); at != std::string::npos; at = folded.find("url(", at + 1)) {
    std::size_t i = at + 4;
    while (i < folded.size() && css_space(folded[i])) ++i;
    if (i < folded.size() && (folded[i] == '"' || folded[i] == '\'')) ++i;
    if (!inline_target(std::string_view(folded).substr(i))) return true;
  }
  return false;
}

bool refused_element(const std::string& name) {
  static constexpr std::array<std::string_view, 9> ACTIVE = {
      "script", "foreignobject", "iframe", "embed", "object", "handler", "listener", "set", "discard"};
  for (std::string_view active : ACTIVE)
    if (name == active) return true;
  // animate, animateColor, animateMotion, animateTransform: each can set an
  // attribute, a link among them.
  return name.starts_with("animate");
}

#if LIBXML_VERSION >= 21200
void note_error(void* seen, const xmlError* error) {
#else
void note_error(void* seen, xmlErrorPtr error) {
#endif
  if (error != nullptr && error->level >= XML_ERR_ERROR) *static_cast<bool*>(seen) = true;
}

void quiet(void*, const char*, ...) {}

xmlParserInputPtr no_outside_input(const char*, const char*, xmlParserCtxtPtr) { return nullptr; }

void init_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    xmlInitParser();
    // Nothing this process parses as XML may load a file or an address.
    xmlSetExternalEntityLoader(&no_outside_input);
  });
}

struct ReaderFree {
  void operator()(xmlTextReaderPtr r) const { xmlFreeTextReader(r); }
};

// One element's attributes; the reader is left on the element again.
bool static_attributes(xmlTextReaderPtr reader) {
  bool fine = true;
  while (fine && xmlTextReaderMoveToNextAttribute(reader) == 1) {
    if (xmlTextReaderIsNamespaceDecl(reader) == 1) continue;
    const std::string name = local_part(view(xmlTextReaderConstName(reader)));
    const std::string_view value = view(xmlTextReaderConstValue(reader));
    if (name.starts_with("on") || name == "base")
      fine = false;
    else if ((name == "href" || name == "src") && !inline_target(value))
      fine = false;
    else if (css_reaches_out(value))
      fine = false;
  }
  xmlTextReaderMoveToElement(reader);
  return fine;
}

}  // namespace

bool static_svg(std::string_view content) {
  if (content.size() > MAX_BYTES || content.size() > INT_MAX) return false;
  // No XML text holds a NUL, and UTF-16 or UTF-32 without a byte-order mark
  // holds one in every ASCII character: the reader would switch to it and
  // judge a text the byte checks beside it never saw.
  if (content.find('\0') != std::string_view::npos) return false;
  init_once();
  // Parser messages never reach standard error, whichever pool thread parses.
  xmlSetGenericErrorFunc(nullptr, &quiet);
  xmlSetStructuredErrorFunc(nullptr, nullptr);
  // No entity substitution, no DTD loading, no network.
  std::unique_ptr<xmlTextReader, ReaderFree> reader(xmlReaderForMemory(
      content.data(), static_cast<int>(content.size()), nullptr, nullptr, XML_PARSE_NONET));
  if (!reader) return false;
  bool error = false;
  xmlTextReaderSetStructuredErrorHandler(reader.get(), &note_error, &error);
  // The text of the open style element, read whole at its end: comments and
  // CDATA sections split it for the parser, not for CSS.
  int style_depth = -1;
  std::string style;
  int step = 0;
  while ((step = xmlTextReaderRead(reader.get())) == 1) {
    if (error) return false;
    const int depth = xmlTextReaderDepth(reader.get());
    if (depth > MAX_DEPTH) return false;
    switch (xmlTextReaderNodeType(reader.get())) {
      case XML_READER_TYPE_ELEMENT: {
        // Nothing but text inside a style.
        if (style_depth >= 0) return false;
        const std::string name = local_part(view(xmlTextReaderConstName(reader.get())));
        if (refused_element(name) || view(xmlTextReaderConstNamespaceUri(reader.get())) == XHTML_NAMESPACE)
          return false;
        if (!static_attributes(reader.get())) return false;
        if (name == "style" && xmlTextReaderIsEmptyElement(reader.get()) != 1) style_depth = depth;
        break;
      }
      case XML_READER_TYPE_END_ELEMENT:
        if (depth == style_depth) {
          if (css_reaches_out(style)) return false;
          style_depth = -1;
          style.clear();
        }
        break;
      case XML_READER_TYPE_TEXT:
      case XML_READER_TYPE_CDATA:
      case XML_READER_TYPE_SIGNIFICANT_WHITESPACE:
        if (style_depth >= 0) style += view(xmlTextReaderConstValue(reader.get()));
        break;
      case XML_READER_TYPE_COMMENT:
      case XML_READER_TYPE_WHITESPACE:
        break;
      default:
        // A document type, an entity or its reference, a processing
        // instruction (an xml-stylesheet is a link), a notation.
        return false;
    }
  }
  if (step != 0 || error) return false;
  // Another encoding could show the browser markup this reading did not see.
  const std::string_view encoding = view(xmlTextReaderConstEncoding(reader.get()));
  return encoding.empty() || lowered(encoding) == "utf-8";
}

}  // namespace tarn_engine::games
