// Small text helpers of the code navigation and context selection.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarn_engine::agent::sce {

// The bytes as UTF-8, each invalid sequence's first byte replaced by U+FFFD.
std::string lossy(std::string_view bytes);
bool valid_utf8(std::string_view bytes);
// The name as a quoted string literal: double quotes, backslash escapes, and
// \u{...} for other characters that are not printable.
std::string quoted(std::string_view text);
// 1 + the line feeds before `offset` (counting stops at the text's end).
std::uint32_t line_at(std::string_view text, std::size_t offset);

}  // namespace tarn_engine::agent::sce
