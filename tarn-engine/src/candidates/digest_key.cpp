/*
 * Turns a request digest into hexadecimal text and back, refusing text of the wrong length or with
 * a non-hexadecimal character.
 */
#include "tarn-engine/src/candidates/digest_key.hpp"

#include "tarn-engine/src/util/ids.hpp"

namespace tarn_engine::candidates {

namespace {

// Returns 0 to 15, or -1 for anything else, which the caller must test before shifting.
int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string digest_key(const commands::Digest& digest) { return util::to_hex(digest); }

Result<commands::Digest> digest_from_key(std::string_view key) {
  auto bad = [] {
    return std::unexpected(error::EngineError(tarn_domain::protocol::ErrorCode::MalformedPayload,
                                              tarn_domain::protocol::RetryClass::NEVER,
                                              "bad request digest key"));
  };
  commands::Digest d{};
  // Checked first, so the indexing below stays inside the key.
  if (key.size() != 2 * d.size()) return bad();
  for (std::size_t i = 0; i < d.size(); ++i) {
    const int hi = nibble(key[2 * i]), lo = nibble(key[2 * i + 1]);
    if (hi < 0 || lo < 0) return bad();
    // The first character is the high half: "a3" gives 10 << 4 | 3 = 163.
    d[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return d;
}

}  // namespace tarn_engine::candidates
