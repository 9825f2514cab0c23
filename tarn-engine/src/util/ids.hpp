// Identifiers, the clock, content digests, random tokens and folder flushes:
// the small helpers every subsystem uses. All are safe to call from any thread.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine::util {

// Counts every new_id of this process; never stored, so each process starts at 0.
extern std::atomic<std::uint64_t> COUNTER;

// "{prefix}_" followed by 16 lower-case hex characters: the first 8 bytes of
// BLAKE3(wall-clock nanoseconds, process id, COUNTER).
std::string new_id(std::string_view prefix);

// Milliseconds since the Unix epoch; 0 when the clock reads before it.
std::int64_t now_ms();

// BLAKE3 of the bytes as 64 lower-case hex characters.
std::string digest_hex(std::span<const std::byte> bytes);
std::string digest_hex(std::string_view bytes);

// Lower-case hex of raw bytes.
std::string to_hex(std::span<const std::uint8_t> bytes);

// 2n lower-case hex characters from the system's entropy source. Never falls
// back to anything predictable: when the source fails, so does the call.
Result<std::string> random_hex(std::size_t n);

// Flushes a folder's entries to stable storage so that a rename into it
// survives a power loss.
std::error_code sync_dir(const std::filesystem::path& dir);

// Creates `dir` and its missing parents (0777 before the file-creation mask)
// and syncs the parent of each folder it creates, so that a folder that is to
// hold durable data survives a power loss along with what is put in it.
// Folders that exist already are left as they are.
std::error_code create_directories_synced(const std::filesystem::path& dir);

}  // namespace tarn_engine::util
