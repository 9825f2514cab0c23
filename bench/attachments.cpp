// Attachment checks against the standard tools doing the same decoding.
//
// `check`: one message of 10 attachments, 25 MiB decoded in all (random
// bytes, so no image signature matches), timed in memory: strict base64
// decoding, the name rules and the media type. The peer is coreutils
// `base64 -d` decoding the same text from a file in the page cache to
// /dev/null, one process per attachment, as a whole-process figure.
// `folder_files`: a plain GNU tar archive of 2,000 files (about 9.5 MiB),
// read whole into (path, contents) pairs in memory. The peer is GNU `tar -x`
// of the same archive into a fresh folder on tmpfs (/dev/shm).
// Figures are the median of the runs; MB/s counts the decoded bytes or the
// archive's bytes.
//   build/bin/bench_attachments [runs, default 15]
#include "tarn-engine/src/agent/attachments/attachments.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tarn-engine/src/agent/turns/images.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace attachments = tarn_engine::agent::attachments;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double run_shell(const std::string& line) {
  const auto t = Clock::now();
  if (std::system(line.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", line.c_str());
    std::exit(1);
  }
  return seconds_since(t);
}

std::string random_bytes(std::size_t n, std::mt19937_64& rng) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; i += 8) {
    const auto v = rng();
    for (std::size_t k = 0; k < 8 && i + k < n; ++k) s[i + k] = static_cast<char>(v >> (8 * k));
  }
  return s;
}

void write(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  std::mt19937_64 rng(41);
  tarn_test::TempDir tmp("tarn-bench-attach");

  // 10 attachments, 25 MiB in all.
  const std::size_t each = attachments::MAX_TOTAL_BYTES / 10;
  std::vector<tarn_domain::api::AgentAttachment> list;
  for (int i = 0; i < 10; ++i) {
    const std::string bytes = random_bytes(each, rng);
    auto text = tarn_engine::agent::images::base64(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    write(tmp / ("a" + std::to_string(i) + ".b64"), text);
    list.push_back({"file " + std::to_string(i) + ".bin", "application/octet-stream", std::move(text)});
  }
  std::vector<double> ours, peer;
  for (int r = 0; r < runs; ++r) {
    const auto t = Clock::now();
    auto checked = attachments::check(list);
    ours.push_back(seconds_since(t));
    if (!checked || checked->size() != 10) return 1;
  }
  std::string decode =
      "cd '" + tmp.path().string() + "' && for f in a*.b64; do base64 -d \"$f\" >/dev/null; done";
  run_shell(decode);  // warm the page cache
  for (int r = 0; r < runs; ++r) peer.push_back(run_shell(decode));
  const double mb = static_cast<double>(each * 10) / 1e6;
  std::printf(
      "check, 10 attachments, %.1f MB decoded: %.1f ms (%.0f MB/s); base64 -d: %.1f ms (%.0f MB/s); "
      "ratio %.2f\n",
      mb, median(ours) * 1e3, mb / median(ours), median(peer) * 1e3, mb / median(peer),
      median(peer) / median(ours));

  // 2,000 files of 1 to 9,000 bytes in 40 folders.
  const fs::path src = tmp / "src";
  for (int i = 0; i < 2000; ++i)
    write(src / ("d" + std::to_string(i % 40)) / ("f" + std::to_string(i) + ".txt"),
          random_bytes(1 + rng() % 9000, rng));
  run_shell("tar -cf '" + (tmp / "folder.tar").string() + "' -C '" + src.string() + "' .");
  std::ifstream in(tmp / "folder.tar", std::ios::binary);
  const std::string archive((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ours.clear();
  peer.clear();
  for (int r = 0; r < runs; ++r) {
    const auto t = Clock::now();
    auto files = attachments::folder_files(archive);
    ours.push_back(seconds_since(t));
    if (!files || files->size() != 2000) {
      std::fprintf(stderr, "folder_files: %s\n", files ? "wrong count" : files.error().c_str());
      return 1;
    }
  }
  tarn_test::TempDir shm("tarn-bench-attach", "/dev/shm");
  for (int r = 0; r < runs; ++r) {
    const fs::path out = shm / ("x" + std::to_string(r));
    fs::create_directories(out);
    peer.push_back(run_shell("tar -xf '" + (tmp / "folder.tar").string() + "' -C '" + out.string() + "'"));
    fs::remove_all(out);
  }
  const double amb = static_cast<double>(archive.size()) / 1e6;
  std::printf(
      "folder_files, 2000 files, %.1f MB archive: %.1f ms (%.0f MB/s); tar -x to tmpfs: %.1f ms (%.0f MB/s); "
      "ratio %.2f\n",
      amb, median(ours) * 1e3, amb / median(ours), median(peer) * 1e3, amb / median(peer),
      median(peer) / median(ours));
  return 0;
}
