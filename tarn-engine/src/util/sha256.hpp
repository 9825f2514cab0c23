// SHA-256, where a peer names files by it (sha256sum listings, build digests).
#pragma once
#include <string>
#include <string_view>

namespace tarn_engine::util {

// 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace tarn_engine::util
