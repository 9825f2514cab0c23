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

namespace {

namespace fs = std::filesystem;
namespace local = tarn_engine::local_sandbox;

std::string contents_of(const std::vector<local::FileEntry>& files, const std::string& path) {
  for (const auto& e : files)
    if (e.path == path) return e.contents;
  return "(none)";
}

TEST(HostCopy, WhatTheFillWroteIsToldOnlyWhenNothingCameBetween) {
  struct Case {
    const char* name;
    // Runs between the fill's start and its end, then between its end and the capture.
    std::function<void(local::HostRuntime&, boost::asio::io_context&, const std::string& spec)> during, after;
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
  tarn_test::TempDir dir;
  auto blobs = tarn_engine::blobs::BlobStore::open(dir / "blobs").value();
  const std::string aaaa = blobs.put(std::string_view("aaaa")).value();
  tarn_engine::sandbox::macos::MacosRuntime runner;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    local::HostRuntime host(runner, dir / "scratch");
    const fs::path folder = dir / ("tarn-ws-t" + std::to_string(i) + "-e1");
    const std::string spec = "macos:" + folder.string();
    const std::uint64_t since = host.writes();
    std::optional<std::vector<local::FileEntry>> known;
    ASSERT_TRUE(local::fill_copy(folder, blobs, {{"f", aaaa}}, 2, &known));
    ASSERT_TRUE(known);
    (*known)[0].contents = "told";  // tells a told file from one read
    c.during(host, io, spec);
    host.filled(folder, std::move(known), since);
    c.after(host, io, spec);
    auto told = host.take_filled(folder);
    ASSERT_EQ(told.has_value(), c.trusted);
    if (told) {
      EXPECT_EQ(contents_of(*told, "f"), "told");
    }
    // Told once; a capture reads the files in every case.
    EXPECT_FALSE(host.take_filled(folder));
    auto files = tarn_test::run_to_end(io, host.capture(spec, ""));
    ASSERT_TRUE(files) << files.error();
    EXPECT_EQ(contents_of(*files, "f"), "aaaa");
    EXPECT_EQ(contents_of(*files, "other"), c.trusted ? "(none)" : "x");
  }
  // A capture in between reads what is there, and nothing is told after it.
  boost::asio::io_context io;
  local::HostRuntime host(runner, dir / "scratch");
  const fs::path folder = dir / "tarn-ws-read-e1";
  const std::uint64_t since = host.writes();
  std::optional<std::vector<local::FileEntry>> known;
  ASSERT_TRUE(local::fill_copy(folder, blobs, {{"f", aaaa}}, 2, &known));
  host.filled(folder, std::move(known), since);
  tarn_test::write_file(folder / "f", "bbbb");
  auto read = tarn_test::run_to_end(io, host.capture("macos:" + folder.string(), ""));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(contents_of(*read, "f"), "bbbb");
  EXPECT_FALSE(host.take_filled(folder));
}

// A file changed right after the fill was told (in the same tick, same size,
// same mtime, by rename or through a hard link) is read with its new
// contents by the next capture, and so is an unchanged one.
TEST(HostCopy, AChangeRightAfterTheFillWasToldIsReadByTheNextCapture) {
  const auto cases = tarn_test::same_tick_changes();
  tarn_test::TempDir dir;
  auto blobs = tarn_engine::blobs::BlobStore::open(dir / "blobs").value();
  const std::string aaaa = blobs.put(std::string_view("aaaa")).value();
  tarn_engine::sandbox::macos::MacosRuntime runner;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    local::HostRuntime host(runner, dir / "scratch");
    const fs::path folder = dir / ("tarn-ws-t" + std::to_string(i) + "-e1");
    const std::string spec = "macos:" + folder.string();
    const std::uint64_t since = host.writes();
    std::optional<std::vector<local::FileEntry>> known;
    ASSERT_TRUE(local::fill_copy(folder, blobs, {{"d/f", aaaa}}, 2, &known));
    host.filled(folder, std::move(known), since);
    auto first = host.take_filled(folder);
    ASSERT_TRUE(first);
    EXPECT_EQ(contents_of(*first, "d/f"), "aaaa");
    fs::create_hard_link(folder / "d/f", dir / ("link" + std::to_string(i)));
    c.change(folder / "d/f", dir / ("link" + std::to_string(i)));
    auto next = tarn_test::run_to_end(io, host.capture(spec, ""));
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(contents_of(*next, "d/f"), std::string_view(c.name) == "unchanged" ? "aaaa" : "bbbb");
  }
}

}  // namespace
