// Blocking jobs whose caller is cancelled and gone, built with
// AddressSanitizer: the caller's coroutine frame (and every local in it) is
// freed while its job still waits on the pool; the job then reads its inputs.
// Any input the job reached through the caller's frame is a use after free
// that the sanitizer reports, failing this program.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tarn-engine/src/runtime/runtime.hpp"
#include "tarn-engine/src/storage/storage.hpp"

namespace {

namespace asio = boost::asio;
using tarn_engine::runtime::run_blocking;
using tarn_engine::storage::Connection;
using tarn_engine::storage::Storage;

// What a job saw, written on the pool and read by the test.
struct Seen {
  std::latch started{1};
  std::latch release{1};
  std::latch finished{1};
  std::mutex mu;
  std::string text;
};

// Long enough to live on the heap, not inside the string object.
const std::string ID = "task_" + std::string(64, 'x');
const std::vector<std::string> PATHS = {"src/" + std::string(64, 'a') + ".rs",
                                        "README-" + std::string(64, 'b')};

asio::awaitable<void> pool_request(std::shared_ptr<Seen> seen) {
  std::string id = ID;
  std::vector<std::string> paths = PATHS;
  auto job = [](const std::string& id, const std::vector<std::string>& paths,
                const std::shared_ptr<Seen>& seen) {
    seen->started.count_down();
    seen->release.wait();
    std::lock_guard lock(seen->mu);
    seen->text = id + "/" + paths.front() + "/" + paths.back();
    seen->finished.count_down();
    return true;
  };
  co_await run_blocking(job, id, std::move(paths), seen);
}

asio::awaitable<void> storage_request(std::shared_ptr<Storage> storage, std::shared_ptr<Seen> seen) {
  std::string id = ID;
  std::vector<std::string> paths = PATHS;
  auto job = [](Connection& c, const std::string& id, const std::vector<std::string>& paths,
                const std::shared_ptr<Seen>& seen) -> tarn_engine::Result<bool> {
    seen->started.count_down();
    seen->release.wait();
    auto text =
        TRY(c.query_one<std::string>("SELECT ? || '/' || ? || '/' || ?", id, paths.front(), paths.back()));
    std::lock_guard lock(seen->mu);
    seen->text = std::move(text);
    seen->finished.count_down();
    return true;
  };
  auto r = co_await storage->read(job, id, std::move(paths), seen);
  (void)r;
}

class CancelledCaller : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tarn-asan-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    storage_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Runs `io_` until `done` holds.
  void until(const std::function<bool()>& done) {
    auto guard = asio::make_work_guard(io_);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
      ASSERT_LT(std::chrono::steady_clock::now(), limit) << "timed out";
      io_.restart();
      io_.run_one_for(std::chrono::milliseconds(20));
    }
  }

  std::shared_ptr<Storage> storage() {
    if (!storage_) {
      std::optional<tarn_engine::Result<std::shared_ptr<Storage>>> opened;
      asio::co_spawn(
          io_, Storage::open(dir_ / "data"),
          [&](std::exception_ptr, tarn_engine::Result<std::shared_ptr<Storage>> r) { opened = r; });
      until([&] { return opened.has_value(); });
      EXPECT_TRUE(*opened) << opened->error().message;
      storage_ = **opened;
    }
    return storage_;
  }

  // Starts the request, cancels it once its job is on the pool, waits until
  // its frame is gone, then lets the job go on and returns what it saw.
  std::string cancel_while_running(asio::awaitable<void> request, Seen& seen) {
    asio::cancellation_signal signal;
    std::optional<std::exception_ptr> ended;
    asio::co_spawn(io_, std::move(request),
                   asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) { ended = e; }));
    until([&] { return seen.started.try_wait(); });
    signal.emit(asio::cancellation_type::terminal);
    until([&] { return ended.has_value(); });
    EXPECT_TRUE(*ended) << "the request was not cancelled";
    seen.release.count_down();
    seen.finished.wait();
    std::lock_guard lock(seen.mu);
    return seen.text;
  }

  std::filesystem::path dir_;
  // Jobs cancelled callers left behind post to the context after a test: it
  // lives as long as the program.
  asio::io_context& io_ = *new asio::io_context;
  std::shared_ptr<Storage> storage_;
};

TEST_F(CancelledCaller, ItsJobsUseOnlyTheInputsTheyOwn) {
  const std::string want = ID + "/" + PATHS.front() + "/" + PATHS.back();
  {
    auto seen = std::make_shared<Seen>();
    EXPECT_EQ(cancel_while_running(pool_request(seen), *seen), want) << "run_blocking";
  }
  {
    auto seen = std::make_shared<Seen>();
    EXPECT_EQ(cancel_while_running(storage_request(storage(), seen), *seen), want) << "storage read";
  }
}

}  // namespace
