/*
 * Converts between bytes and base64 text in the standard and URL-safe alphabets. The URL-safe pair
 * swaps two characters and the padding around the standard pair, so the strict checks of
 * decode_base64 cover both.
 */
#include "tarn-engine/src/util/base64.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdint>

namespace tarn_engine::util {

namespace {

constexpr std::string_view STANDARD = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::optional<std::string> decode_base64(std::string_view text) {
  // Built at compile time; -1 marks characters outside the alphabet, '=' among them, so padding
  // anywhere but the end is refused.
  static constexpr auto TABLE = [] {
    std::array<std::int8_t, 256> t{};
    t.fill(-1);
    for (std::size_t i = 0; i < STANDARD.size(); ++i)
      t[static_cast<unsigned char>(STANDARD[i])] = static_cast<std::int8_t>(i);
    return t;
  }();
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  const std::size_t body = text.size() - pad;
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < body; ++i) {
    const std::int8_t v = TABLE[static_cast<unsigned char>(text[i])];
    if (v < 0) return std::nullopt;
    // Old bits are never cleared; they shift out of the top, and only the low `bits` count. "TQ=="
    // gives 19 and 16, so acc is 1232: the byte is 1232 >> 4 = 77, 'M', and the four bits left are
    // zero. "TR==" leaves a 1 and is refused.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // The bits the last character holds beyond the last byte must be zero:
  // one text for one byte string.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::string encode_base64(std::string_view bytes) {
  return encode_base64(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string encode_base64(std::span<const std::uint8_t> bytes) {
  // One byte needs 4 characters plus the NUL, so 5; the resize then drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');  // EVP_EncodeBlock ends it with a NUL
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string encode_base64url(std::string_view bytes) {
  std::string out = encode_base64(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::optional<std::string> decode_base64url(std::string_view text) {
  // A single leftover character carries six bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string standard(text);
  for (char& c : standard) {
    // Checked before the swap, which would otherwise let both alphabets through.
    if (c == '+' || c == '/' || c == '=') return std::nullopt;
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  // The outer remainder keeps a length that is already a multiple of four from gaining four '='.
  standard.append((4 - standard.size() % 4) % 4, '=');
  return decode_base64(standard);
}

}  // namespace tarn_engine::util
