/*
 * Hashes a byte string in one OpenSSL call and spells the digest as hex, high nibble first, so
 * that the byte 0x0A becomes "0a".
 */
#include "tarn-engine/src/util/sha256.hpp"

#include <openssl/evp.h>

#include <array>

namespace tarn_engine::util {

std::string sha256_hex(std::string_view bytes) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr);
  std::string out;
  out.reserve(2 * size);
  for (unsigned i = 0; i < size; ++i) {
    out += HEX[digest[i] >> 4];
    out += HEX[digest[i] & 0xF];
  }
  return out;
}

}  // namespace tarn_engine::util
