// Blob put and get throughput against b3sum hashing the same bytes from a file.
//
// For each size the content is generated once in memory and written to an input
// file whose page cache b3sum warms. `put` is timed on the in-memory bytes (its
// hash, temporary file, write, data sync, rename and folder sync); the blob file
// is deleted between runs so that each run writes. `get` is timed reading the
// stored blob back (read and digest check). b3sum runs as a whole process, once
// single-threaded (the same hashing work as ours) and once with its default
// threads; `dd conv=fdatasync` of the same file is the floor of a durable write.
// Each figure is the median of its runs; "first" is the first run, which on a
// fresh machine pays for memory the process has not touched yet.
//   build/bin/bench_blobs [largest MiB, default 256]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tarn-engine/src/blobs/blob_store.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tests/unit/storage/fixture.hpp"

using namespace tarn_engine;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct Runs {
  std::vector<double> s;
  double first() const { return s.front(); }
  double median() const {
    auto v = s;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }
};

// Runs a command to its end; returns its time, or a negative number on failure.
double time_command(const std::string& cmd, std::string* first_line = nullptr) {
  auto t = Clock::now();
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  char line[256] = {};
  bool got = std::fgets(line, sizeof line, p) != nullptr;
  for (char rest[256]; std::fgets(rest, sizeof rest, p);) {
  }
  if (::pclose(p) != 0) return -1;
  if (got && first_line) *first_line = std::string(line).substr(0, 64);
  return seconds_since(t);
}

Runs time_command_runs(const std::string& cmd, int runs) {
  Runs r;
  for (int i = 0; i < runs; ++i) r.s.push_back(time_command(cmd));
  return r;
}

std::vector<std::uint8_t> content(std::size_t n, std::uint64_t seed) {
  std::vector<std::uint8_t> out(n);
  std::mt19937_64 rng(seed);
  for (std::size_t i = 0; i < n; i += 8) {
    std::uint64_t w = rng();
    for (std::size_t k = 0; k < 8 && i + k < n; ++k) out[i + k] = static_cast<std::uint8_t>(w >> (8 * k));
  }
  return out;
}

double mibps(std::size_t bytes, double s) { return static_cast<double>(bytes) / (1024.0 * 1024.0) / s; }

std::string size_name(std::size_t n) {
  if (n >= (1u << 20)) return std::to_string(n >> 20) + " MiB";
  return std::to_string(n >> 10) + " KiB";
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t largest = (argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256) << 20;
  tarn_test::DataDirFixture tmp;
  auto store = blobs::BlobStore::open(tmp.path / "blobs").value();
  bool all_ok = true;

  std::printf("%-8s %-6s %10s %10s %10s\n", "size", "what", "median s", "MiB/s", "first s");
  auto row = [](const std::string& size, const char* what, std::size_t n, const Runs& r) {
    std::printf("%-8s %-6s %10.5f %10.1f %10.5f\n", size.c_str(), what, r.median(), mibps(n, r.median()),
                r.first());
  };

  for (std::size_t n : {std::size_t{1} << 10, std::size_t{1} << 20, largest}) {
    const int runs = n <= (1u << 10) ? 50 : n <= (1u << 20) ? 20 : 5;
    const std::string name = size_name(n);
    auto bytes = content(n, n);
    auto file = tmp.path / ("input-" + std::to_string(n));
    {
      std::ofstream f(file, std::ios::binary);
      f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    std::string reference;
    time_command("b3sum --no-names " + file.string(), &reference);  // warms the page cache

    Runs put, get;
    std::string digest;
    for (int i = 0; i < runs; ++i) {
      if (!digest.empty()) fs::remove(store.path_of(digest));
      auto t = Clock::now();
      auto d = store.put(bytes);
      put.s.push_back(seconds_since(t));
      if (!d) {
        std::fprintf(stderr, "put failed: %s\n", d.error().message.c_str());
        return 1;
      }
      digest = *d;
    }
    for (int i = 0; i < runs; ++i) {
      auto t = Clock::now();
      auto got = store.get(digest);
      get.s.push_back(seconds_since(t));
      if (!got || got->size() != n) {
        std::fprintf(stderr, "get failed\n");
        return 1;
      }
    }
    auto b3_one = time_command_runs("b3sum --no-names --num-threads 1 " + file.string(), runs);
    auto b3_all = time_command_runs("b3sum --no-names " + file.string(), runs);
    auto out = tmp.path / "dd-out";
    auto dd = time_command_runs("dd if=" + file.string() + " of=" + out.string() +
                                    " bs=8M conv=fdatasync status=none && rm " + out.string(),
                                runs);

    row(name, "put", n, put);
    row(name, "get", n, get);
    row(name, "b3sum1", n, b3_one);
    row(name, "b3sum", n, b3_all);
    row(name, "dd", n, dd);
    std::printf("%-8s put/b3sum1 %.2f, get/b3sum1 %.2f, put/dd %.2f; digest %s\n\n", name.c_str(),
                put.median() / b3_one.median(), get.median() / b3_one.median(), put.median() / dd.median(),
                digest == reference ? "matches b3sum" : "DIFFERS from b3sum");
    all_ok = all_ok && digest == reference;
    fs::remove(file);
    fs::remove(store.path_of(digest));
  }
  return all_ok ? 0 : 1;
}
