// JPEG encoding of a window picture (libjpeg-turbo).
#pragma once
#include <optional>
#include <string>

#include "operator/main/TarnOperator/platform/desktop.hpp"

namespace tarn_operator {

// The JPEG bytes at `quality` (1..100), or nothing when encoding fails.
std::optional<std::string> encode_jpeg(const Image& image, int quality);

}  // namespace tarn_operator
