// Blobs stored in a batch: none is found under its digest before the flush,
// each reads back whole after it, and an unflushed batch leaves nothing.
#include "tarn-engine/src/blobs/batch.hpp"

#include <gtest/gtest.h>

#include "tarn-engine/src/blobs/blob_store.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using tarn_engine::blobs::BlobBatch;
using tarn_engine::blobs::BlobStore;

std::size_t files_in(const fs::path& dir) {
  std::size_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) n += e.is_regular_file() ? 1 : 0;
  return n;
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
  EXPECT_EQ(files_in(dir / "blobs" / "tmp"), 0u);

  {
    BlobBatch dropped(store);
    ASSERT_TRUE(dropped.put(std::string_view("never flushed")));
  }
  EXPECT_EQ(files_in(dir / "blobs" / "tmp"), 0u);
  EXPECT_FALSE(store.get(tarn_engine::util::digest_hex(std::string_view("never flushed"))));
}

}  // namespace
