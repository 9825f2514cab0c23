// Base64: the standard alphabet, as attachments, queued messages, terminal
// output and artifacts carry their bytes, and the URL-safe one of signed
// tokens.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarn_engine::util {

// Padding required, unused bits zero, no white space.
std::optional<std::string> decode_base64(std::string_view text);
// Padded.
std::string encode_base64(std::string_view bytes);
std::string encode_base64(std::span<const std::uint8_t> bytes);
// The URL-safe alphabet ("-" and "_" for "+" and "/"), unpadded.
std::string encode_base64url(std::string_view bytes);
// The URL-safe alphabet, unpadded (padding refused), unused bits zero.
std::optional<std::string> decode_base64url(std::string_view text);

}  // namespace tarn_engine::util
