// Whether an uploaded SVG is a static, self-contained picture, read as the
// XML a browser reads it as (libxml2, no entities, no network, bounded depth).
#pragma once
#include <string_view>

namespace tarn_engine::games {

// False for anything that is not well-formed UTF-8 XML (a NUL byte anywhere
// is refused, so no other encoding is read), or that holds, under any prefix
// or namespace: a document type, a processing instruction, a script, an
// embedded document or HTML element, an animation, an event handler, a link
// other than "#..." or a raster image data URL, an xml:base, or CSS (in style
// text or any attribute) with @import or such a link.
bool static_svg(std::string_view content);

}  // namespace tarn_engine::games
