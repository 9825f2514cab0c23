// What the fill of a new copy wrote stands for a capture of it only while
// nothing could have written the copy since the fill began and nothing read
// it since; every capture reads the files themselves.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <functional>
#include <optional>

#include "tarn-engine/src/blobs/blob_store.hpp"
#include "tarn-engine/src/sandbox/local/fill.hpp"
#include "tarn-engine/src/sandbox/local/host_runtime.hpp"
#include "tarn-engine/src/sandbox/macos/runner.hpp"
#include "tests/support/run.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/unit/local_sandbox/same_tick_changes.hpp"

namespace host_copy_test {
namespace {

namespace fs = std::filesystem;
namespace local = tarn_engine::local_sandbox;
using Known = std::optional<std::vector<local::FileEntry>>;

std::string contents_of(const std::vector<local::FileEntry>& files, const std::string& path) {
  for (const auto& e : files)
    if (e.path == path) return e.contents;
  return "(none)";
}

// One copy folder of a host runtime of its own, filled with one file of "aaaa".
class HostCopy : public ::testing::Test {
 protected:
  struct Copy {
    fs::path folder;
    std::string spec;
    std::uint64_t since = 0;  // the host's count when the fill began
    Known known;              // what the fill told
  };
  Copy fill(local::HostRuntime& host, const std::string& name, const std::string& file) {
    Copy c;
    c.folder = dir_ / ("tarn-ws-" + name + "-e1");
    c.spec = "macos:" + c.folder.string();
    c.since = host.writes();
    EXPECT_TRUE(local::fill_copy(c.folder, blobs_, {{file, aaaa_}}, 2, &c.known));
    EXPECT_TRUE(c.known);
    return c;
  }
  local::HostRuntime host() { return local::HostRuntime(runner_, dir_ / "scratch"); }

  tarn_test::TempDir dir_;
  tarn_engine::blobs::BlobStore blobs_ = tarn_engine::blobs::BlobStore::open(dir_ / "blobs").value();
  std::string aaaa_ = blobs_.put(std::string_view("aaaa")).value();
  tarn_engine::sandbox::macos::MacosRuntime runner_;
};

TEST_F(HostCopy, WhatTheFillWroteIsToldOnlyWhenNothingCameBetween) {
  struct Case {
    const char* name;
    // Runs between the fill's start and its end, then between its end and the capture.
    std::function<void(local::HostRuntime&, boost::asio::io_context&, const std::string&spec)> during, after;
    bool trusted;
  };
  auto sync_other = [](local::HostRuntime& host, boost::asio::io_context& io, const std::string& spec) {
    ASSERT_TRUE(tarn_test::run_to_end(io, host.sync(spec, "", {{"other", "x", 0100644}}, {})));
  };
  auto none = [](local::HostRuntime&, boost::asio::io_context&, const std::string&) {};
  const std::vector<Case> cases = {
      {"nothing between", none, none, true},
      {"a write during the fill", sync_other, none, false},
      {"a write after the fill", none, sync_other, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    auto host = this->host();
    Copy copy = fill(host, "t" + std::to_string(i), "f");
    ASSERT_TRUE(copy.known);
    (*copy.known)[0].contents = "told";  // tells a told file from one read
    c.during(host, io, copy.spec);
    host.filled(copy.folder, std::move(copy.known), copy.since);
    c.after(host, io, copy.spec);
    auto told = host.take_filled(copy.folder);
    ASSERT_EQ(told.has_value(), c.trusted);
    if (told) {
      EXPECT_EQ(contents_of(*told, "f"), "told");
    }
    // Told once; a capture reads the files in every case.
    EXPECT_FALSE(host.take_filled(copy.folder));
    auto files = tarn_test::run_to_end(io, host.capture(copy.spec, ""));
    ASSERT_TRUE(files) << files.error();
    EXPECT_EQ(contents_of(*files, "f"), "aaaa");
    EXPECT_EQ(contents_of(*files, "other"), c.trusted ? "(none)" : "x");
  }
  // A capture in between reads what is there, and nothing is told after it.
  boost::asio::io_context io;
  auto host = this->host();
  Copy copy = fill(host, "read", "f");
  host.filled(copy.folder, std::move(copy.known), copy.since);
  tarn_test::write_file(copy.folder / "f", "bbbb");
  auto read = tarn_test::run_to_end(io, host.capture(copy.spec, ""));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(contents_of(*read, "f"), "bbbb");
  EXPECT_FALSE(host.take_filled(copy.folder));
}

// A file changed right after the fill was told (in the same tick, same size,
// same mtime, by rename or through a hard link) is read with its new
// contents by the next capture, and so is an unchanged one.
TEST_F(HostCopy, AChangeRightAfterTheFillWasToldIsReadByTheNextCapture) {
  const auto cases = tarn_test::same_tick_changes();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    auto host = this->host();
    Copy copy = fill(host, "t" + std::to_string(i), "d/f");
    host.filled(copy.folder, std::move(copy.known), copy.since);
    auto first = host.take_filled(copy.folder);
    ASSERT_TRUE(first);
    EXPECT_EQ(contents_of(*first, "d/f"), "aaaa");
    const fs::path link = dir_ / ("link" + std::to_string(i));
    fs::create_hard_link(copy.folder / "d/f", link);
    c.change(copy.folder / "d/f", link);
    auto next = tarn_test::run_to_end(io, host.capture(copy.spec, ""));
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(contents_of(*next, "d/f"), std::string_view(c.name) == "unchanged" ? "aaaa" : "bbbb");
  }
}

// What the runtime keeps in memory for its copies (the files a fill told,
// the contents a capture kept) shares one budget over every copy, the oldest
// copy's going first, and a copy's deletion lets go of what it kept.
TEST_F(HostCopy, KeptContentsShareOneBudgetAndGoWithTheirCopy) {
  using local::KEPT_BYTES;
  auto host = this->host();
  constexpr std::size_t COPIES = 5;
  const std::size_t each = KEPT_BYTES / 2 - 1;  // two fit, a third does not
  std::vector<fs::path> folders;
  for (std::size_t i = 0; i < COPIES; ++i) {
    folders.push_back(dir_ / ("tarn-ws-big" + std::to_string(i) + "-e1"));
    std::vector<local::FileEntry> told = {{"big", std::string(each, 'x'), 0100644}};
    host.filled(folders.back(), std::move(told), host.writes());
    EXPECT_LE(host.kept_bytes(), KEPT_BYTES) << "after copy " << i;
  }
  EXPECT_EQ(host.kept_copies(), 2u);
  EXPECT_EQ(host.kept_bytes(), 2 * each);
  for (std::size_t i = 0; i + 2 < COPIES; ++i) EXPECT_FALSE(host.take_filled(folders[i])) << i;
  auto newest = host.take_filled(folders.back());
  ASSERT_TRUE(newest);
  EXPECT_EQ((*newest)[0].contents.size(), each);
  EXPECT_EQ(host.kept_bytes(), each);

  // Deleting a copy, by the runtime or by a clean-up that deleted its folder,
  // drops its entry.
  boost::asio::io_context io;
  host.forget(folders[COPIES - 2]);
  EXPECT_EQ(host.kept_copies(), 0u);
  EXPECT_EQ(host.kept_bytes(), 0u);
  Copy copy = fill(host, "small", "f");
  host.filled(copy.folder, std::move(copy.known), copy.since);
  EXPECT_EQ(host.kept_bytes(), 4u);
  auto read = tarn_test::run_to_end(io, host.capture(copy.spec, ""));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(host.kept_copies(), 1u);  // the stamps the capture kept
  EXPECT_EQ(host.kept_bytes(), 4u);
  ASSERT_TRUE(tarn_test::run_to_end(io, host.remove(copy.spec)));
  EXPECT_EQ(host.kept_copies(), 0u);
  EXPECT_EQ(host.kept_bytes(), 0u);
}

}  // namespace
}  // namespace host_copy_test
