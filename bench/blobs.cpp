// Blob put of a 256 MiB file (read into memory, hashed, written to a temporary
// file, synced, renamed, folder synced) against b3sum hashing the same file.
// b3sum is timed single-threaded (the same hashing work as ours) and with its
// default threads.
//   build/bin/bench_blobs [MiB]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <vector>

#include "tarn-engine/src/blobs/blob_store.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tests/unit/storage/fixture.hpp"

using namespace tarn_engine;
using Clock = std::chrono::steady_clock;

static double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

static double time_command(const std::string& cmd, std::string* out) {
  auto t = Clock::now();
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  char buf[256] = {};
  if (std::fgets(buf, sizeof buf, p) && out) *out = std::string(buf).substr(0, 64);
  if (::pclose(p) != 0) return -1;
  return seconds_since(t);
}

int main(int argc, char** argv) {
  std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  tarn_test::DataDirFixture tmp;
  auto file = tmp.path / "input.bin";
  {
    std::vector<std::uint64_t> chunk(1 << 17);  // 1 MiB
    std::mt19937_64 rng(42);
    std::ofstream f(file, std::ios::binary);
    for (std::size_t i = 0; i < mib; ++i) {
      for (auto& w : chunk) w = rng();
      f.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(chunk.size() * 8));
    }
  }
  // Warm the page cache for both sides.
  std::string reference;
  time_command("b3sum --no-names " + file.string(), &reference);

  auto store = blobs::BlobStore::open(tmp.path / "blobs").value();
  auto t = Clock::now();
  std::vector<std::uint8_t> bytes(std::filesystem::file_size(file));
  {
    std::ifstream f(file, std::ios::binary);
    f.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  double read_s = seconds_since(t);
  auto h = Clock::now();
  std::string hashed = util::digest_hex(std::as_bytes(std::span(bytes)));
  double hash_s = seconds_since(h);
  t = Clock::now();
  auto digest = store.put(bytes);
  double put_s = read_s + seconds_since(t);
  if (!digest) {
    std::fprintf(stderr, "put failed: %s\n", digest.error().message.c_str());
    return 1;
  }
  double b3_one = time_command("b3sum --no-names --num-threads 1 " + file.string(), nullptr);
  double b3_all = time_command("b3sum --no-names " + file.string(), nullptr);
  std::printf("blob put of %zu MiB: %.3f s (%.0f MiB/s), digest %s\n", mib, put_s, mib / put_s,
              *digest == reference ? "matches b3sum" : "DIFFERS from b3sum");
  std::printf("  of which reading the file %.3f s; hashing alone takes %.3f s (%.0f MiB/s); the rest is the write and its syncs\n",
              read_s, hash_s, mib / hash_s);
  std::printf("b3sum, 1 thread:       %.3f s  -> put/b3sum ratio %.2f\n", b3_one, put_s / b3_one);
  std::printf("b3sum, default threads: %.3f s  -> put/b3sum ratio %.2f\n", b3_all, put_s / b3_all);
  return *digest == reference ? 0 : 1;
}
