#include "tarn-engine/src/agent/tools/clip.hpp"

#include <fmt/format.h>

namespace tarn_engine::agent {

std::string clip(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t cut = limit;
  // Back over UTF-8 continuation bytes to the start of a character.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}\n… [{} more bytes not shown]", text.substr(0, cut), text.size() - cut);
}

}  // namespace tarn_engine::agent
