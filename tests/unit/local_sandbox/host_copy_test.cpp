// The local runtime's first capture of a filled copy: it takes what the fill
// kept only while nothing could have written the copy since the fill began.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <functional>

#include "tarn-engine/src/blobs/blob_store.hpp"
#include "tarn-engine/src/sandbox/local/fill.hpp"
#include "tarn-engine/src/sandbox/local/host_runtime.hpp"
#include "tarn-engine/src/sandbox/macos/runner.hpp"
#include "tests/support/run.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace local = tarn_engine::local_sandbox;

TEST(HostCopy, AFillsStampsServeTheFirstCaptureOnlyWhenNothingCameBetween) {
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
    local::CopyStamps stamps;
    ASSERT_TRUE(local::fill_copy(folder, blobs, {{"f", aaaa}}, 2, &stamps));
    stamps.files.at("f").contents = "kept";  // tells a kept file from one read
    c.during(host, io, spec);
    host.filled(folder, std::move(stamps), since);
    c.after(host, io, spec);
    auto files = tarn_test::run_to_end(io, host.capture(spec, ""));
    ASSERT_TRUE(files) << files.error();
    std::string f;
    for (const auto& e : *files)
      if (e.path == "f") f = e.contents;
    EXPECT_EQ(f, c.trusted ? "kept" : "aaaa");
    // The next capture reads the file again in every case.
    auto again = tarn_test::run_to_end(io, host.capture(spec, ""));
    ASSERT_TRUE(again) << again.error();
    for (const auto& e : *again) {
      if (e.path == "f") {
        EXPECT_EQ(e.contents, "aaaa");
      }
    }
  }
}

}  // namespace
