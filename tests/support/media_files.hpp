// Real media files for tests and benches, made by ffmpeg.
#pragma once
#include <cstdint>
#include <string>

#include "tests/support/processes.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarn_test {

// A one-second MP4 grown to `size` bytes by a trailing "free" box, which
// players skip; as ffmpeg wrote it when that is already `size` or more.
inline std::string padded_mp4(std::uint64_t size) {
  TempDir dir("tarn-mp4");
  const auto file = dir / "clip.mp4";
  shell_output("ffmpeg -loglevel error -f lavfi -i color=c=green:s=64x64:d=1 -pix_fmt yuv420p " +
               file.string());
  std::string bytes = read_file(file);
  if (bytes.size() + 8 > size) return bytes;
  const auto pad = static_cast<std::uint32_t>(size - bytes.size());
  bytes += std::string{static_cast<char>(pad >> 24), static_cast<char>(pad >> 16),
                       static_cast<char>(pad >> 8), static_cast<char>(pad)};
  bytes += "free";
  bytes.append(pad - 8, '\0');
  return bytes;
}

}  // namespace tarn_test
