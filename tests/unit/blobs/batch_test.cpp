// Blobs stored in a batch: none is found under its digest before the flush,
// each reads back whole after it, and an unflushed batch leaves nothing.
#include "tarn-engine/src/blobs/batch.hpp"

#include <gtest/gtest.h>

#include "tarn-engine/src/blobs/blob_store.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tests/support/temp_dir.hpp"

namespace batch_test {
namespace {

namespace fs = std::filesystem;
using tarn_engine::blobs::BlobBatch;
using tarn_engine::blobs::BlobStore;

std::size_t files_in(const fs::path& dir) {
  std::size_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) n += e.is_regular_file() ? 1 : 0;
  return n;
}

// A batch's temporary files: in tmp/ or under the temporary prefix in a shard.
std::vector<fs::path> temporaries(const fs::path& blobs) {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(blobs))
    if (e.is_regular_file() && (e.path().parent_path().filename() == "tmp" ||
                                e.path().filename().string().starts_with(BlobStore::TEMP_PREFIX)))
      out.push_back(e.path());
  return out;
}

TEST(BlobBatch, BlobsAppearWholeOnlyAfterTheFlush) {
  tarn_test::TempDir dir;
  auto store = BlobStore::open(dir / "blobs").value();
  const std::string stored = store.put(std::string_view("stored before")).value();
  std::vector<std::string> digests;
  {
    BlobBatch batch(store);
    for (const std::string& text :
         std::vector<std::string>{"one", "two", "", "one", "stored before", std::string(3'000'000, 'z')})
      digests.push_back(batch.put(text).value());
    EXPECT_EQ(digests[0], digests[3]);
    EXPECT_EQ(digests[4], stored);
    EXPECT_FALSE(store.get(digests[1]));
    ASSERT_TRUE(batch.flush());
  }
  for (const std::string text : {"one", "two", "", "one", "stored before"}) {
    const std::string d = store.put(text).value();  // already there: only named
    auto bytes = store.get(d);
    ASSERT_TRUE(bytes) << bytes.error().message;
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), text);
  }
  EXPECT_EQ(store.get(digests[5])->size(), 3'000'000u);
  EXPECT_EQ(temporaries(dir / "blobs").size(), 0u);

  {
    BlobBatch dropped(store);
    ASSERT_TRUE(dropped.put(std::string_view("never flushed")));
  }
  EXPECT_EQ(temporaries(dir / "blobs").size(), 0u);
  EXPECT_FALSE(store.get(tarn_engine::util::digest_hex(std::string_view("never flushed"))));
}

// Enough blobs to spread over every shard folder and keep all the syncing
// threads busy: each one lands whole under its digest, none is left behind.
TEST(BlobBatch, ManyBlobsAcrossShardsAllLandWhole) {
  tarn_test::TempDir dir;
  auto store = BlobStore::open(dir / "blobs").value();
  BlobBatch batch(store);
  std::vector<std::pair<std::string, std::string>> stored;
  for (int i = 0; i < 1500; ++i) {
    std::string text = "file " + std::to_string(i) + std::string(static_cast<std::size_t>(i % 7) * 100, 'x');
    stored.emplace_back(batch.put(text).value(), std::move(text));
  }
  ASSERT_TRUE(batch.flush());
  for (const auto& [digest, text] : stored) {
    auto bytes = store.get(digest);
    ASSERT_TRUE(bytes) << bytes.error().message;
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), text);
  }
  EXPECT_EQ(temporaries(dir / "blobs").size(), 0u);
  EXPECT_EQ(files_in(dir / "blobs"), 1500u);
}

// A blob whose data cannot be made durable fails the flush, so no row that
// would name it is committed; no blob of the batch takes its digest's name.
TEST(BlobBatch, AFileThatCannotBeSyncedFailsTheFlush) {
  tarn_test::TempDir dir;
  auto store = BlobStore::open(dir / "blobs").value();
  BlobBatch batch(store);
  std::vector<std::string> digests;
  for (int i = 0; i < 40; ++i) digests.push_back(batch.put("blob " + std::to_string(i)).value());
  std::vector<fs::path> pending = temporaries(dir / "blobs");
  ASSERT_EQ(pending.size(), 40u);
  fs::remove(pending[17]);
  auto flushed = batch.flush();
  ASSERT_FALSE(flushed);
  for (const auto& d : digests) EXPECT_FALSE(fs::exists(store.path_of(d)));
}

}  // namespace
}  // namespace batch_test
