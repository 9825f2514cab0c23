// BLAKE3's tree, node by node: the chaining values of 1 KiB chunks and of the
// parents above them, and the root made from two children. A caller that
// keeps the nodes of a long input rehashes only the chunks it changed and
// their parents, and still gets the hash one pass over the bytes gives.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarn_engine::snapshots::blake3_tree {

inline constexpr std::size_t CHUNK_LEN = 1024;

// A chaining value as its 32 bytes (the words little-endian), so two
// neighbours in an array are one parent's 64-byte block.
using Cv = std::array<std::uint8_t, 32>;

// The chaining values of `count` whole chunks at `bytes`, the first of them
// chunk number `first`, into out[0 .. count).
void whole_chunks(const char* bytes, std::size_t count, std::uint64_t first, Cv* out);
// The chaining value of chunk number `index` with 1 to CHUNK_LEN bytes: the
// last one of an input of more than one chunk.
Cv chunk(std::string_view bytes, std::uint64_t index);
// out[i] = the parent of children[2i] and children[2i+1], for i < count.
void parents(const Cv* children, std::size_t count, Cv* out);
// The hash (lower-case hex) of an input of more than one chunk from the two
// children of its root.
std::string root_hex(const Cv& left, const Cv& right);

}  // namespace tarn_engine::snapshots::blake3_tree
