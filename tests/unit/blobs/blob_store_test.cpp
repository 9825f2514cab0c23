/*
 * Tests the store that keeps each content in a file named by its digest, in a folder named by the
 * digest's first two characters. Most tests put content, reach its file through path_of, change or
 * remove it on disk, and then compare what get, verify and read_range report. The first two check
 * the whole content against the digest, while read_range returns what the disk holds. Damage is
 * expected as an error with a set message and the Corruption code. The rest cover clean-up by age,
 * writers running at once and sizes around the buffer limits. Tests that need a ready store build
 * a Store of their own, so no files are shared.
 */
#include "tarn-engine/src/blobs/blob_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <thread>

#include "tarn-engine/src/util/ids.hpp"
#include "tests/unit/storage/fixture.hpp"

using namespace tarn_engine;
using tarn_domain::protocol::ErrorCode;
using tarn_engine::blobs::BlobStore;
namespace fs = std::filesystem;

namespace blob_store_test {
namespace {

struct Store {
  // Declared before the store: members are built in this order and destroyed in reverse, so the
  // folder is there before the store opens and outlasts it.
  tarn_test::DataDirFixture tmp;
  BlobStore store = BlobStore::open(tmp.path / "blobs").value();

  // Counts regular files at any depth, including those in tmp/, so a leftover temporary shows up.
  // The order is unspecified; callers compare lists of one file at most.
  std::vector<fs::path> files_under(const fs::path& dir) const {
    std::vector<fs::path> out;
    for (auto& e : fs::recursive_directory_iterator(dir))
      if (e.is_regular_file()) out.push_back(e.path());
    return out;
  }
};

std::string bytes_str(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

// Moves the modification time back, which lets the clean-up test have hour-old files without
// waiting.
void set_age(const fs::path& p, std::chrono::minutes age) {
  fs::last_write_time(p, fs::file_time_type::clock::now() - age);
}

}  // namespace

TEST(BlobStore, OpenCreatesTmpAndFailsWhereNoFolderCanBe) {
  tarn_test::DataDirFixture tmp;
  ASSERT_TRUE(BlobStore::open(tmp.path / "x" / "blobs"));
  EXPECT_TRUE(fs::is_directory(tmp.path / "x" / "blobs" / "tmp"));
  { std::ofstream(tmp.path / "file") << "x"; }
  // The parent is a regular file, so no folder can be made under it, whatever rights the test runs
  // with.
  auto bad = BlobStore::open(tmp.path / "file" / "blobs");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("blob store: ")) << bad.error().message;
}

TEST(BlobStore, PutTwiceKeepsOneFileAndNoTemporary) {
  Store s;
  auto a = s.store.put("hello blob");
  auto b = s.store.put("hello blob");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(*a, util::digest_hex("hello blob"));
  EXPECT_EQ(s.store.path_of(*a), s.tmp.path / "blobs" / a->substr(0, 2) / *a);
  auto files = s.files_under(s.tmp.path / "blobs");
  // One file in the whole tree shows both things at once: the second put added no copy, and
  // neither left a temporary.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0], s.store.path_of(*a));
  EXPECT_EQ(bytes_str(s.store.get(*a).value()), "hello blob");
}

TEST(BlobStore, EmptyContentIsABlobOfSizeZero) {
  Store s;
  auto d = s.store.put(std::string_view()).value();
  // Written out instead of computed with digest_hex, so a change of the digest shared by the store
  // and that helper would still be noticed.
  EXPECT_EQ(d, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(fs::file_size(s.store.path_of(d)), 0u);
  EXPECT_TRUE(s.store.get(d).value().empty());
  // verify returns the number of bytes it checked, so 0 is a success here.
  EXPECT_EQ(s.store.verify(d).value(), 0u);
}

TEST(BlobStore, InvalidDigestsAreRefusedByEveryReader) {
  Store s;
  std::string good = util::digest_hex("x");
  std::string upper = good;
  // Two capitals keep the length at 64 and the characters hexadecimal, leaving the case as the one
  // thing wrong. The other values are too short, hold a character that is no hex digit, are too
  // long, or are empty.
  upper[0] = 'A';
  upper[1] = 'B';
  for (std::string bad : {upper, good.substr(0, 63), good.substr(0, 63) + "g", good + "0", std::string()}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(s.store.get(bad).error().message, "invalid blob digest");
    EXPECT_EQ(s.store.read_range(bad, 0, 1).error().message, "invalid blob digest");
    EXPECT_EQ(s.store.verify(bad).error().message, "invalid blob digest");
    EXPECT_EQ(s.store.get(bad).error().code, ErrorCode::Corruption);
  }
}

TEST(BlobStore, AlteredOrTruncatedFileIsDetectedNotServed) {
  Store s;
  std::string content(300'000, 'q');
  for (int mode = 0; mode < 2; ++mode) {
    SCOPED_TRACE(mode == 0 ? "altered" : "truncated");
    // The mode's digit gives each turn its own digest, so the second turn does not meet the file
    // damaged by the first.
    auto d = s.store.put(content + std::to_string(mode)).value();
    auto p = s.store.path_of(d);
    // Both changes below need the owner's write permission on the file.
    fs::permissions(p, fs::perms::owner_write, fs::perm_options::add);
    if (mode == 0) {
      std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
      // Replaces the byte at offset 1000 and keeps the size, so only the digest can tell. A range
      // of 2 from 999 then gives the old byte and the new one, "qZ".
      f.seekp(1000);
      f.put('Z');
    } else {
      // Offsets 0 to 999 remain, so the same range from 999 finds a single byte.
      fs::resize_file(p, 1000);
    }
    auto got = s.store.get(d);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "blob " + d + " does not match its digest");
    EXPECT_EQ(got.error().code, ErrorCode::Corruption);
    EXPECT_EQ(s.store.verify(d).error().message, "blob " + d + " does not match its digest");
    // Ranged reads are not checked: they still return what is on disk.
    EXPECT_EQ(bytes_str(s.store.read_range(d, 999, 2).value()), mode == 0 ? "qZ" : "q");
  }
}

// The digest is well formed and was once stored, so the missing file is reported as damage and not
// as an invalid digest.
TEST(BlobStore, MissingFileIsCorruption) {
  Store s;
  auto d = s.store.put("soon gone").value();
  fs::remove(s.store.path_of(d));
  std::string msg = "blob " + d + " is missing";
  EXPECT_EQ(s.store.get(d).error().message, msg);
  EXPECT_EQ(s.store.read_range(d, 0, 4).error().message, msg);
  EXPECT_EQ(s.store.verify(d).error().message, msg);
  EXPECT_EQ(s.store.verify(d).error().code, ErrorCode::Corruption);
}

TEST(BlobStore, RangedReads) {
  Store s;
  std::string content;
  // 3 MiB and 17 bytes of a repeating alphabet, so that a long range takes more than one buffer.
  for (int i = 0; i < 3 * 1024 * 1024 + 17; ++i) content.push_back(static_cast<char>('a' + i % 26));
  auto d = s.store.put(content).value();
  // A range is cut at the end of the file: 10 bytes from three before the end give 3, and a start
  // at or past the end gives none without an error.
  struct Case {
    std::uint64_t offset, length;
    std::string expect;
  } cases[] = {
      {0, 5, content.substr(0, 5)},
      {10, 0, ""},
      {content.size(), 10, ""},
      {content.size() + 100, 10, ""},
      {content.size() - 3, 10, content.substr(content.size() - 3)},
      {1, content.size() + 5, content.substr(1)},  // past 1 MiB: the buffer grows
      {UINT64_MAX - 1, 4, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offset << "+" << c.length);
    auto r = s.store.read_range(d, c.offset, c.length);
    // Picks out the last row alone, since size + 100 is far below twice the size. There offset +
    // length does not fit in 64 bits: it wraps around to 2, and a check on that sum would take the
    // range for a valid one.
    if (c.offset > content.size() * 2) {
      // An offset no file can have is refused by the seek, or reads nothing.
      if (r) {
        EXPECT_TRUE(r->empty());
      }
      continue;
    }
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(bytes_str(*r), c.expect);
  }
  EXPECT_EQ(s.store.verify(d).value(), content.size());
}

// Files are set a minute to either side of the one-hour limit, which leaves room for the time the
// test itself takes. Age decides for temporaries; a blob goes when it is both old and absent from
// the keep set.
TEST(BlobStore, GcRemovesOnlyOldUnkeptFilesAndAllOldTmpFiles) {
  Store s;
  auto keep_old = s.store.put("kept").value();
  auto orphan_old = s.store.put("orphan old").value();
  auto orphan_young = s.store.put("orphan young").value();
  auto root = s.tmp.path / "blobs";
  fs::path tmp_old = root / "tmp" / keep_old;  // tmp ignores the keep set, whatever the name
  fs::path tmp_young = root / "tmp" / "blob_young";
  // A batch's temporary files in a shard follow tmp's age rule too.
  const fs::path shard = s.store.path_of(keep_old).parent_path();
  fs::path batch_old = shard / (std::string(BlobStore::TEMP_PREFIX) + "blob_old");
  fs::path batch_young = shard / (std::string(BlobStore::TEMP_PREFIX) + "blob_young");
  // A file directly in the root is neither in a shard nor in tmp/, so it outlives both clean-ups,
  // even at ten hours old.
  fs::path loose = root / "loose-file";
  for (auto p : {tmp_old, tmp_young, batch_old, batch_young, loose}) std::ofstream(p) << "x";
  set_age(s.store.path_of(keep_old), std::chrono::minutes(120));
  set_age(s.store.path_of(orphan_old), std::chrono::minutes(61));
  set_age(s.store.path_of(orphan_young), std::chrono::minutes(59));
  set_age(tmp_old, std::chrono::minutes(61));
  set_age(batch_old, std::chrono::minutes(61));
  set_age(loose, std::chrono::minutes(600));

  std::set<std::string, std::less<>> keep{keep_old};
  auto removed = s.store.gc(keep, std::chrono::hours(1));
  ASSERT_TRUE(removed);
  // The old orphan, the old file in tmp/ and the old batch file. The kept blob is older than all
  // three and stays.
  EXPECT_EQ(*removed, 3u);
  EXPECT_TRUE(fs::exists(s.store.path_of(keep_old)));
  EXPECT_FALSE(fs::exists(s.store.path_of(orphan_old)));
  EXPECT_TRUE(fs::exists(s.store.path_of(orphan_young)));
  EXPECT_FALSE(fs::exists(tmp_old));
  EXPECT_TRUE(fs::exists(tmp_young));
  EXPECT_FALSE(fs::exists(batch_old));
  EXPECT_TRUE(fs::exists(batch_young));
  EXPECT_TRUE(fs::exists(loose));

  // With nothing kept and no minimum age, every shard and tmp file goes, never a root file.
  EXPECT_EQ(s.store.gc({}, std::chrono::nanoseconds(0)).value(), 4u);
  // The four removed by the second pass are the blob kept before, the young orphan and the two
  // young temporaries.
  EXPECT_TRUE(fs::exists(loose));
  EXPECT_EQ(s.files_under(root), std::vector<fs::path>{loose});
}

TEST(BlobStore, ConcurrentWritersOfTheSameContentBothSucceed) {
  Store s;
  std::string content(1 << 20, 'c');
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  // Each thread adds 1 on success through the atomic counter. The lambda holds references to
  // locals, so the threads must be joined before the test returns.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { ok += s.store.put(content).has_value(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 8);
  auto files = s.files_under(s.tmp.path / "blobs");
  // Whichever writer came first, one file under the digest is left and no temporary; verify then
  // shows that it is whole.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(s.store.verify(util::digest_hex(content)).value(), content.size());
}

// Sizes around the read chunk (1 MiB), the write block (8 MiB, written in
// blocks above 16 MiB) and the huge-page buffer threshold: every byte must come
// back where it was put.
TEST(BlobStore, ContentAroundBufferBoundariesRoundTrips) {
  Store s;
  constexpr std::size_t MiB = 1 << 20;
  for (std::size_t n :
       {std::size_t{1}, MiB - 1, MiB, MiB + 1, 8 * MiB, 16 * MiB, 16 * MiB + 1, 24 * MiB + 5}) {
    SCOPED_TRACE(n);
    // Not periodic, so a block written at the wrong offset cannot pass for the right one.
    std::vector<std::uint8_t> content(n);
    // Seeded with the size, so each run tests the same bytes and a failure can be repeated.
    std::mt19937 rng(static_cast<std::uint32_t>(n));
    // The generator gives 32-bit numbers; the shift by 24 keeps the top 8 bits.
    for (auto& b : content) b = static_cast<std::uint8_t>(rng() >> 24);
    auto d = s.store.put(content);
    ASSERT_TRUE(d) << d.error().message;
    EXPECT_EQ(*d, util::digest_hex(std::as_bytes(std::span(content))));
    EXPECT_EQ(fs::file_size(s.store.path_of(*d)), n);
    auto got = s.store.get(*d);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_TRUE(*got == content);
    EXPECT_EQ(s.store.verify(*d).value(), n);
    // Drops each blob before the next size, so the larger ones do not pile up on disk.
    fs::remove(s.store.path_of(*d));
  }
  EXPECT_TRUE(fs::is_empty(s.tmp.path / "blobs" / "tmp"));
}

// The stored bytes are all still there and in place; what gives the change away is that the digest
// is taken over the file to its end, not over the first 3 MiB.
TEST(BlobStore, BlobFileWithBytesAppendedFailsTheDigestCheck) {
  Store s;
  std::string content(3 << 20, 'a');
  auto d = s.store.put(content).value();
  auto p = s.store.path_of(d);
  fs::permissions(p, fs::perms::owner_write, fs::perm_options::add);
  { std::ofstream(p, std::ios::app | std::ios::binary) << "tail"; }
  EXPECT_EQ(s.store.get(d).error().message, "blob " + d + " does not match its digest");
  EXPECT_EQ(s.store.verify(d).error().message, "blob " + d + " does not match its digest");
  // Held to its recorded size, the same file is damaged, and read no further.
  EXPECT_EQ(s.store.get(d, content.size()).error().message,
            "blob " + d + " cannot be read: it holds more than the " + std::to_string(content.size()) +
                " bytes recorded for it");
}

// Whatever stands in a blob's place that is not its file is damage that every
// reader reports at once (a FIFO is never waited on, a link never followed).
TEST(BlobStore, WhatIsNotTheBlobsFileIsDamaged) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> spoil;
    // The text expected after "cannot be read: "; {shard} stands for the folder's name, which is
    // known only once the blob is stored.
    std::string why;
  };
  const Case cases[] = {
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "it is a FIFO, not a file"},
      {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       "it is a link, not a file"},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }, "it is a folder, not a file"},
      {"a shard folder that is a link",
       [](const fs::path& p) {
         // The shard is moved and a link to it put in its place, so the blob's file is intact and
         // could be reached through the link. It is refused all the same.
         const fs::path shard = p.parent_path();
         fs::rename(shard, shard.string() + "-moved");
         fs::create_symlink(shard.string() + "-moved", shard);
       },
       "its folder {shard} is not a folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store for each case, as the spoiled path would get in the way of the next one.
    Store s;
    const std::string d = s.store.put(std::string_view("stored bytes")).value();
    const fs::path p = s.store.path_of(d);
    // The path must be free for the FIFO, the link or the folder to be created there. The shard
    // case needs the file to stay.
    if (std::string_view(c.name) != "a shard folder that is a link") fs::remove(p);
    c.spoil(p);
    std::string why = c.why;
    // The placeholder is 7 characters long and gives way to the first two of the digest.
    if (const auto at = why.find("{shard}"); at != std::string::npos) why.replace(at, 7, d.substr(0, 2));
    const std::string message = "blob " + d + " cannot be read: " + why;
    // Turns results of different types into one pair of message and code. A reader that succeeds
    // gives "read" and NotFound, which match neither expectation, so it fails the checks without
    // asking a good result for its error.
    const auto failure = [](const auto& r) {
      return r ? std::pair(std::string("read"), ErrorCode::NotFound)
               : std::pair(r.error().message, r.error().code);
    };
    const auto opened = s.store.open_file(d);
    // On success the caller owns the descriptor and must close it; here that would happen only
    // when the test is about to fail.
    if (opened) ::close(*opened);
    // "stored bytes" is 12 bytes long, so the size given to the second get is the right one and
    // the message must be about what stands at the path.
    for (const auto& [got, code] :
         {failure(s.store.get(d)), failure(s.store.get(d, 12)), failure(s.store.verify(d)),
          failure(s.store.read_range(d, 0, 4)), failure(opened)}) {
      EXPECT_EQ(got, message);
      EXPECT_EQ(code, ErrorCode::Corruption);
    }
  }
}
}  // namespace blob_store_test
