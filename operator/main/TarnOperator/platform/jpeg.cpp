/*
 * Compresses packed RGB rows in memory with a TurboJPEG handle made and destroyed within each
 * call.
 */
#include "operator/main/TarnOperator/platform/jpeg.hpp"

#include <turbojpeg.h>

namespace tarn_operator {

std::optional<std::string> encode_jpeg(const Image& image, int quality) {
  // The encoder gets no buffer length, so a short one must stop here: 4 × 2 pixels need 24 bytes.
  if (image.width <= 0 || image.height <= 0 ||
      image.rgb.size() < static_cast<size_t>(image.width) * image.height * 3)
    return std::nullopt;
  tjhandle handle = tjInitCompress();
  if (!handle) return std::nullopt;
  // Starting null makes the library allocate the output, hence tjFree below, after a failure too.
  unsigned char* out = nullptr;
  unsigned long size = 0;
  int rc = tjCompress2(handle, image.rgb.data(), image.width, 0, image.height, TJPF_RGB, &out, &size,
                       TJSAMP_420, quality, TJFLAG_FASTDCT);
  std::optional<std::string> bytes;
  if (rc == 0 && out) bytes.emplace(reinterpret_cast<const char*>(out), size);
  tjFree(out);
  tjDestroy(handle);
  return bytes;
}

}  // namespace tarn_operator
