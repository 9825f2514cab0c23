/*
 * Tests the helpers for ids, the clock, random hex, digests and folder syncing. Values that cannot
 * be predicted are checked by shape, range and distinctness, while digests are compared with
 * published vectors and with the b3sum program. The digest tests therefore need the fixture file
 * in the source tree and b3sum on the path.
 */
#include "tarn-engine/src/util/ids.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "tests/support/build_paths.hpp"
#include "tests/unit/storage/fixture.hpp"

using namespace tarn_engine;

namespace ids_test {
namespace {
// True for an empty string too, so callers check the length separately.
bool lower_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}
}  // namespace

TEST(NewId, HasThePrefixAndSixteenLowerHexCharacters) {
  for (std::string prefix : {"ev", "ep", "inst", "blob", ""}) {
    auto id = util::new_id(prefix);
    // The 17 are the underscore and sixteen hex digits. An empty prefix still gets its underscore,
    // so that id is 17 characters long.
    ASSERT_EQ(id.size(), prefix.size() + 17) << id;
    EXPECT_EQ(id.substr(0, prefix.size() + 1), prefix + "_");
    EXPECT_TRUE(lower_hex(id.substr(prefix.size() + 1))) << id;
  }
}

TEST(NewId, StaysDistinctUnderATightLoopAcrossThreads) {
  constexpr int kThreads = 8, kEach = 20000;
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread touches only its own vector, and the outer one has its full size before the
      // threads start, so no lock is needed.
      made[t].reserve(kEach);
      for (int i = 0; i < kEach; ++i) made[t].push_back(util::new_id("k"));
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (auto& v : made) all.insert(v.begin(), v.end());
  // The set drops repeats, so a single duplicate among the 160,000 ids makes it smaller.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(Clock, NowIsMillisecondsSinceTheEpoch) {
  auto a = util::now_ms();
  EXPECT_GT(a, 1'600'000'000'000);  // after 2020
  EXPECT_LT(a, 4'102'444'800'000);  // before 2100
  // Equality is allowed because both readings can fall in the same millisecond.
  EXPECT_LE(a, util::now_ms());
}

TEST(RandomHex, LengthsAndRandomness) {
  EXPECT_EQ(util::random_hex(0).value(), "");
  auto k = util::random_hex(32).value();
  EXPECT_EQ(k.size(), 64u);
  EXPECT_TRUE(lower_hex(k));
  EXPECT_NE(k, util::random_hex(32).value());
  auto big = util::random_hex(1000).value();  // more than one 256-byte request
  EXPECT_EQ(big.size(), 2000u);
  EXPECT_TRUE(lower_hex(big));
}

TEST(Digest, MatchesTheOfficialBlake3Vectors) {
  const auto file = tarn_test::source_dir() / "tests/fixtures/blake3/test_vectors.json";
  std::ifstream f(file);
  ASSERT_TRUE(f) << "missing " << file.string();
  auto vectors = nlohmann::json::parse(f);
  int checked = 0;
  for (const auto& c : vectors.at("cases")) {
    std::size_t len = c.at("input_len").get<std::size_t>();
    std::string input(len, '\0');
    // The input counts 0 to 250 and starts over, the pattern the vectors were computed from.
    for (std::size_t i = 0; i < len; ++i) input[i] = static_cast<char>(i % 251);
    // The vectors give extended output; the first 32 bytes are the hash.
    EXPECT_EQ(util::digest_hex(input), c.at("hash").get<std::string>().substr(0, 64)) << "input_len " << len;
    ++checked;
  }
  // Without this, an empty case list would pass unnoticed.
  EXPECT_GT(checked, 20);
  EXPECT_EQ(util::digest_hex(std::string_view()),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

TEST(Digest, AgreesWithB3sumOnAFile) {
  tarn_test::DataDirFixture tmp;
  std::string content;
  // The largest product, 199,999 * 7919 = 1,583,792,081, still fits a 32-bit int.
  for (int i = 0; i < 200000; ++i) content.push_back(static_cast<char>(i * 7919 % 256));
  auto path = tmp.path / "data.bin";
  // The temporary stream closes at the end of this statement, so the file is complete before b3sum
  // reads it.
  std::ofstream(path, std::ios::binary) << content;
  std::string cmd = "b3sum --no-names " + path.string();
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_TRUE(p);
  char buf[128] = {};
  ASSERT_TRUE(std::fgets(buf, sizeof buf, p)) << "b3sum is not installed (scripts/setup installs it)";
  ::pclose(p);
  // Only the first 64 characters are the digest; the line's newline is left out.
  EXPECT_EQ(util::digest_hex(content), std::string(buf, 64));
}

TEST(SyncDir, FlushesAFolderAndReportsAMissingOne) {
  tarn_test::DataDirFixture tmp;
  // A false error code means success.
  EXPECT_FALSE(util::sync_dir(tmp.path));
  auto ec = util::sync_dir(tmp.path / "missing");
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
}
}  // namespace ids_test
