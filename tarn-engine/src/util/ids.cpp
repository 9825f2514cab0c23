/*
 * Builds ids and digests with BLAKE3, reads the wall clock, draws random tokens and makes new
 * folders durable. Ids, digests and tokens all pass through to_hex, which turns each byte into two
 * characters. COUNTER is the only state that calls share. create_directories_synced relies on
 * sync_dir after each folder it makes; both report failure as an error code, while random_hex
 * returns it inside a Result.
 */
#include "tarn-engine/src/util/ids.hpp"

#include <blake3.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

namespace tarn_engine::util {

std::atomic<std::uint64_t> COUNTER{0};

namespace {

__extension__ typedef unsigned __int128 u128;

constexpr char kHex[] = "0123456789abcdef";

// Writes the low n bytes of v, lowest first, whatever the machine's own byte order: 0x0102 with n
// = 4 gives 02 01 00 00.
void put_le(std::uint8_t* out, u128 v, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

std::string to_hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The high half of the byte comes first, so 0x4f reads "4f".
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 0xf];
  }
  return out;
}

std::string new_id(std::string_view prefix) {
  using namespace std::chrono;
  auto since = system_clock::now().time_since_epoch();
  u128 nanos = 0;
  // A clock before the epoch leaves nanos at 0; casting its negative count would wrap to a huge
  // value.
  if (since.count() > 0) nanos = static_cast<u128>(duration_cast<nanoseconds>(since).count());
  // Each call takes a different number, so two calls that read the same nanosecond still hash
  // different input. Relaxed order is enough because no other data is published through the
  // counter.
  std::uint64_t count = COUNTER.fetch_add(1, std::memory_order_relaxed);

  // 16 bytes of time, 4 of process id and 8 of count fill the 28 exactly, so no uninitialised byte
  // reaches the hash.
  std::uint8_t input[28];
  put_le(input, nanos, 16);
  put_le(input + 16, static_cast<std::uint32_t>(::getpid()), 4);
  put_le(input + 20, count, 8);

  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, input, sizeof input);
  std::uint8_t hash[8];
  blake3_hasher_finalize(&h, hash, sizeof hash);

  std::string id;
  id.reserve(prefix.size() + 17);
  id.append(prefix);
  id.push_back('_');
  id.append(to_hex(hash));
  return id;
}

std::int64_t now_ms() {
  using namespace std::chrono;
  auto since = system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return duration_cast<milliseconds>(since).count();
}

std::string digest_hex(std::span<const std::byte> bytes) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, bytes.data(), bytes.size());
  std::uint8_t out[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&h, out, sizeof out);
  return to_hex(out);
}

std::string digest_hex(std::string_view bytes) { return digest_hex(std::as_bytes(std::span(bytes))); }

Result<std::string> random_hex(std::size_t n) {
  std::string out;
  out.reserve(2 * n);
  std::uint8_t buf[256];
  while (n > 0) {
    // getentropy refuses more than 256 bytes at once, so n = 600 is drawn as 256, 256 and 88.
    std::size_t take = n < sizeof buf ? n : sizeof buf;
    if (::getentropy(buf, take) != 0) {
      return std::unexpected(error::io_error("reading random bytes", errno));
    }
    out += to_hex(std::span<const std::uint8_t>(buf, take));
    n -= take;
  }
  return out;
}

std::error_code sync_dir(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {errno, std::generic_category()};
  int rc;
  // Linux has no F_FULLFSYNC; fsync of the folder is its full flush.
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  std::error_code ec;
  // errno is saved here because close may overwrite it.
  if (rc != 0) ec = {errno, std::generic_category()};
  ::close(fd);
  return ec;
}

std::error_code create_directories_synced(const std::filesystem::path& dir) {
  // The missing folders, outermost last.
  std::vector<std::filesystem::path> missing;
  // Climbs from `dir` to the nearest ancestor that exists: with only "a" present, "a/b/c" collects
  // "a/b/c" and then "a/b". A relative path with nothing present ends when its parent is empty.
  for (std::filesystem::path p = dir.lexically_normal(); !p.empty();) {
    if (p.filename().empty()) p = p.parent_path();  // a trailing separator
    std::error_code ec;
    const auto st = std::filesystem::status(p, ec);
    if (std::filesystem::exists(st)) {
      if (!std::filesystem::is_directory(st)) return std::make_error_code(std::errc::not_a_directory);
      break;
    }
    if (ec && ec != std::errc::no_such_file_or_directory) return ec;
    missing.push_back(p);
    const auto parent = p.parent_path();
    if (parent == p) break;
    p = parent;
  }
  // Goes from the outermost folder inwards, since mkdir needs the parent to exist.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0777) != 0) {
      if (errno != EEXIST) return {errno, std::generic_category()};
      std::error_code ec;
      if (!std::filesystem::is_directory(*it, ec)) return std::make_error_code(std::errc::not_a_directory);
      continue;  // made by someone else meanwhile
    }
    // A one-piece relative path has an empty parent, which open cannot take, so the current folder
    // is synced instead.
    if (auto ec = sync_dir(it->parent_path().empty() ? std::filesystem::path(".") : it->parent_path()))
      return ec;
  }
  return {};
}

}  // namespace tarn_engine::util
