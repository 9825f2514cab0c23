// Base64 of the standard alphabet, as attachments and queued messages carry
// their bytes.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace tarn_engine::util {

// Padding required, unused bits zero, no white space.
std::optional<std::string> decode_base64(std::string_view text);
// Padded.
std::string encode_base64(std::string_view bytes);

}  // namespace tarn_engine::util
