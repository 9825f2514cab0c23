/*
 * Computes single BLAKE3 nodes, leaving the tree's shape and the storage of nodes to the caller.
 * Leaves come from whole_chunks in batches, or from chunk for a shorter last piece; parents joins
 * them pairwise, level by level, until two are left for root_hex. Nothing is kept between calls:
 * the flags and the counter set leaf, parent and root apart.
 */
#include "tarn-engine/src/snapshots/blake3_tree.hpp"

#include <cstring>

#include "tarn-engine/src/util/ids.hpp"

// The vendored BLAKE3's own node functions (blake3_dispatch.c), which pick
// the widest SIMD the processor has; blake3.h does not declare them.
extern "C" {
void blake3_compress_in_place(std::uint32_t cv[8], const std::uint8_t block[64], std::uint8_t block_len,
                              std::uint64_t counter, std::uint8_t flags);
void blake3_hash_many(const std::uint8_t* const* inputs, std::size_t num_inputs, std::size_t blocks,
                      const std::uint32_t key[8], std::uint64_t counter, bool increment_counter,
                      std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end,
                      std::uint8_t* out);
}

namespace tarn_engine::snapshots::blake3_tree {

namespace {

constexpr std::size_t BLOCK_LEN = 64;
constexpr std::uint8_t CHUNK_START = 1 << 0;
constexpr std::uint8_t CHUNK_END = 1 << 1;
constexpr std::uint8_t PARENT = 1 << 2;
constexpr std::uint8_t ROOT = 1 << 3;
// The plain hash's key: the IV.
constexpr std::uint32_t IV[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                 0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
// Inputs handed to one blake3_hash_many call.
constexpr std::size_t BATCH = 64;

// Shifts give little-endian bytes on any host: the word 0x6A09E667 becomes 67 E6 09 6A.
Cv bytes_of(const std::uint32_t (&words)[8]) {
  Cv out{};
  for (std::size_t i = 0; i < 8; ++i)
    for (std::size_t b = 0; b < 4; ++b) out[4 * i + b] = static_cast<std::uint8_t>(words[i] >> (8 * b));
  return out;
}

}  // namespace

void whole_chunks(const char* bytes, std::size_t count, std::uint64_t first, Cv* out) {
  const std::uint8_t* inputs[BATCH];
  for (std::size_t done = 0; done < count;) {
    // 150 chunks go as batches of 64, 64 and 22, each starting its counter at first + done, so a
    // chunk is hashed under its own number in the whole input.
    const std::size_t n = std::min(BATCH, count - done);
    for (std::size_t i = 0; i < n; ++i)
      inputs[i] = reinterpret_cast<const std::uint8_t*>(bytes + (done + i) * CHUNK_LEN);
    blake3_hash_many(inputs, n, CHUNK_LEN / BLOCK_LEN, IV, first + done, true, 0, CHUNK_START, CHUNK_END,
                     out[done].data());
    done += n;
  }
}

Cv chunk(std::string_view bytes, std::uint64_t index) {
  std::uint32_t cv[8];
  std::memcpy(cv, IV, sizeof cv);
  std::size_t at = 0;
  do {
    // 1000 bytes make 15 full blocks and one of 40, zero-padded but compressed with its true
    // length. A chunk of up to 64 bytes carries both flags on its one block.
    const std::size_t len = std::min(BLOCK_LEN, bytes.size() - at);
    std::uint8_t block[BLOCK_LEN] = {};
    std::memcpy(block, bytes.data() + at, len);
    std::uint8_t flags = at == 0 ? CHUNK_START : 0;
    if (at + len == bytes.size()) flags |= CHUNK_END;
    blake3_compress_in_place(cv, block, static_cast<std::uint8_t>(len), index, flags);
    at += len;
  } while (at < bytes.size());
  return bytes_of(cv);
}

void parents(const Cv* children, std::size_t count, Cv* out) {
  const std::uint8_t* inputs[BATCH];
  for (std::size_t done = 0; done < count;) {
    const std::size_t n = std::min(BATCH, count - done);
    for (std::size_t i = 0; i < n; ++i) inputs[i] = children[2 * (done + i)].data();
    // Each input's 64 bytes run on into the right-hand sibling, so `children` must hold 2 * count
    // values in a row. The counter is 0 wherever the parent stands.
    blake3_hash_many(inputs, n, 1, IV, 0, false, PARENT, 0, 0, out[done].data());
    done += n;
  }
}

std::string root_hex(const Cv& left, const Cv& right) {
  std::uint8_t block[BLOCK_LEN];
  std::memcpy(block, left.data(), left.size());
  std::memcpy(block + left.size(), right.data(), right.size());
  std::uint32_t cv[8];
  std::memcpy(cv, IV, sizeof cv);
  // ROOT makes this differ from what parents() gives for the same pair, so only the topmost two
  // children belong here.
  blake3_compress_in_place(cv, block, BLOCK_LEN, 0, PARENT | ROOT);
  return util::to_hex(bytes_of(cv));
}

}  // namespace tarn_engine::snapshots::blake3_tree
