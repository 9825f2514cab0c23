// Build information fixed when the program is built (see cmake/build_info.cmake).
#pragma once

namespace tarn_desktop_core::build_info {
inline constexpr const char* version = "0.4.0";
extern const char* const source_sha256;
extern const char* const target;
extern const char* const profile;
}  // namespace tarn_desktop_core::build_info
