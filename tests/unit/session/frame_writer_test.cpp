// The session's writer over a pipe, fed from its queue while a reader drains
// the other end slowly, so writes wait for room: frames stay whole and in
// order, an envelope that cannot be encoded is replaced or dropped where it
// stood, and a failed write ends the writer.
#include "tarn-desktop-core/src/frame_writer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <csignal>
#include <future>
#include <iterator>
#include <nlohmann/json.hpp>
#include <thread>
#include <variant>

#include "tarn-desktop-core/src/out_queue.hpp"
#include "tarn-desktop-core/src/session.hpp"

namespace asio = boost::asio;
namespace proto = tarn_domain::protocol;
using namespace tarn_desktop_core;
using nlohmann::json;

namespace frame_writer_test {
namespace {

proto::Envelope ok(const std::string& id, json body) {
  return proto::Response{proto::ResponseOk{.request_id = id, .body = std::move(body)}};
}

// Nested past what the JSON writer writes: the frame cannot be encoded.
json too_deep() {
  json deep = json::array();
  for (int i = 0; i < 200; ++i) deep = json::array({deep});
  return deep;
}

asio::awaitable<void> feed(OutQueue::Producer producer, std::vector<OutItem> items) {
  for (auto& item : items) {
    if (auto* frame = std::get_if<EncodedFrame>(&item)) {
      auto push = producer.push_frame(std::move(*frame));
      co_await std::move(push);
    } else {
      auto push = producer.push(std::move(std::get<proto::Envelope>(item)));
      co_await std::move(push);
    }
  }
}

// The writer on its own thread and runtime, writing into a pipe whose other
// end the test holds. Every envelope is queued before the writer takes the
// first, as when answers pile up while the client is slow.
class Writer {
 public:
  explicit Writer(std::vector<proto::Envelope> envelopes)
      : Writer(std::vector<OutItem>(std::make_move_iterator(envelopes.begin()),
                                    std::make_move_iterator(envelopes.end()))) {}
  explicit Writer(std::vector<OutItem> envelopes) {
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    from_ = p[0];
    thread_ = std::thread([this, fd = p[1], envelopes = std::move(envelopes)]() mutable {
      asio::io_context io;
      Stream output(io, fd);
      auto queue = OutQueue::create(io.get_executor(), OUT_QUEUE_CAPACITY);
      asio::co_spawn(io, feed(queue->producer(), std::move(envelopes)), asio::detached);
      auto failed = asio::co_spawn(io, write_frames_from(output, *queue), asio::use_future);
      io.run();
      failed_.set_value(failed.get());
    });
  }
  ~Writer() {
    close_reading();
    if (thread_.joinable()) thread_.join();
  }
  int from() const { return from_; }
  void close_reading() {
    if (from_ >= 0) ::close(from_);
    from_ = -1;
  }
  // True when the writer ended on a failed write.
  bool failed() {
    auto f = failed_.get_future();
    EXPECT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    thread_.join();
    return f.get();
  }

 private:
  int from_ = -1;
  std::thread thread_;
  std::promise<bool> failed_;
};

// Reads to the end in uneven pieces with pauses, so the pipe fills and the
// writer waits for room again and again.
std::string read_slowly(int fd) {
  static constexpr std::size_t pieces[] = {1, 7, 4096, 100, 65536, 13, 30000};
  std::string all;
  std::vector<char> buf(65536);
  for (std::size_t i = 0;; ++i) {
    ssize_t n = ::read(fd, buf.data(), pieces[i % std::size(pieces)]);
    if (n <= 0) return all;
    all.append(buf.data(), static_cast<std::size_t>(n));
    if (i % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
}

std::vector<json> frames_of(std::string_view stream) {
  std::vector<json> out;
  while (!stream.empty()) {
    if (stream.size() < 4) {
      ADD_FAILURE() << "a partial length prefix at the end";
      break;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(stream.data());
    const std::size_t n =
        (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) | (std::size_t{p[2]} << 8) | p[3];
    if (stream.size() < 4 + n) {
      ADD_FAILURE() << "a partial frame at the end";
      break;
    }
    out.push_back(json::parse(stream.substr(4, n)));
    stream.remove_prefix(4 + n);
  }
  return out;
}

}  // namespace

TEST(FrameWriter, FramesLeaveWholeAndInOrderUnderASlowReader) {
  // Small ones that share a batch, ones either side of the batch size and of
  // a pipe's buffer, and large ones that wait for room, among them a
  // response that cannot be encoded
  // (answered in its place) and a request that cannot (dropped). Every third
  // comes encoded already, as a large answer does, between the others.
  const std::size_t sizes[] = {10,          1500, 31 * 1024, 33 * 1024,  5, 64 * 1024 + 1,
                               1024 * 1024, 0,    200,       300 * 1024, 3, 1024 * 1024,
                               0,           700,  2,         40 * 1024,  1, 9};
  constexpr std::size_t kBad = 7, kDropped = 12;  // where a size of 0 stands
  std::vector<OutItem> envelopes;
  std::vector<json> expected;
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    const std::string id = "r" + std::to_string(i);
    if (i == kBad) {
      envelopes.push_back(ok(id, too_deep()));
      expected.push_back({{"kind", "response"},
                          {"protocol_version", 1},
                          {"request_id", id},
                          {"ok", false},
                          {"error",
                           {{"code", "FRAME_TOO_LARGE"},
                            {"message", "response exceeds the frame limit"},
                            {"retry_class", "NEVER"}}}});
    } else if (i == kDropped) {
      envelopes.push_back(proto::Request{.request_id = id, .method = "m", .body = too_deep()});
    } else if (i % 3 == 2) {
      std::string body(sizes[i], static_cast<char>('a' + i % 26));
      EncodedFrame frame;
      EXPECT_TRUE(encode(codec(), frame.bytes, ok(id, body)));
      envelopes.push_back(std::move(frame));
      expected.push_back(
          {{"kind", "response"}, {"protocol_version", 1}, {"request_id", id}, {"ok", true}, {"body", body}});
    } else {
      std::string body(sizes[i], static_cast<char>('a' + i % 26));
      envelopes.push_back(ok(id, body));
      expected.push_back(
          {{"kind", "response"}, {"protocol_version", 1}, {"request_id", id}, {"ok", true}, {"body", body}});
    }
  }
  testing::internal::CaptureStderr();
  Writer writer(std::move(envelopes));
  const std::string stream = read_slowly(writer.from());
  EXPECT_FALSE(writer.failed());
  const std::string logged = testing::internal::GetCapturedStderr();

  auto frames = frames_of(stream);
  ASSERT_EQ(frames.size(), expected.size());
  for (std::size_t i = 0; i < frames.size(); ++i)
    EXPECT_EQ(frames[i], expected[i]) << "frame " << i << ", id " << expected[i]["request_id"];
  EXPECT_EQ(logged,
            "[tarn-core] serialize failed: a JSON value nested deeper than 127 levels\n"
            "[tarn-core] serialize failed: a JSON value nested deeper than 127 levels\n");
}

TEST(FrameWriter, AFailedWriteEndsTheWriterAndLogsOnlyTheFailure) {
  ::signal(SIGPIPE, SIG_IGN);
  // The first write holds the small frame and the large one, which cannot
  // fit the pipe; the unencodable response after it is never reached, and
  // the reader leaves before the large frame is through.
  std::vector<proto::Envelope> envelopes;
  envelopes.push_back(ok("first", "x"));
  envelopes.push_back(ok("large", std::string(1024 * 1024, 'l')));
  envelopes.push_back(ok("bad", too_deep()));
  envelopes.push_back(ok("after", "y"));
  std::string first;
  ASSERT_TRUE(encode(codec(), first, envelopes.front()));

  testing::internal::CaptureStderr();
  Writer writer(std::move(envelopes));
  std::string got(first.size(), '\0');
  std::size_t have = 0;
  while (have < got.size()) {
    ssize_t n = ::read(writer.from(), got.data() + have, got.size() - have);
    ASSERT_GT(n, 0);
    have += static_cast<std::size_t>(n);
  }
  EXPECT_EQ(got, first);
  writer.close_reading();
  EXPECT_TRUE(writer.failed());
  // The write failure alone: the batch after it was never due, as its
  // envelopes would still have been queued.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[tarn-core] stdout write failed: Broken pipe (os error 32)\n");
}

TEST(FrameWriter, BytesHandedOverLeaveWholeBeforeWhatIsQueuedAfterThem) {
  // As the session's reader does with answers it writes itself: while the
  // writer waits idle, frames go straight to the pipe, which takes only part
  // of them; the rest is handed over, and an answer queued meanwhile follows.
  const std::vector<proto::Envelope> direct = {ok("d1", "x"), ok("d2", std::string(3 << 20, 'd'))};
  std::string bytes;
  for (const auto& e : direct) add_frame(codec(), bytes, e);
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  std::size_t written_directly = 0;
  std::thread thread([&, fd = p[1]] {
    asio::io_context io;
    Stream output(io, fd);
    auto queue = OutQueue::create(io.get_executor(), OUT_QUEUE_CAPACITY);
    auto producer = queue->producer();
    auto failed = asio::co_spawn(io, write_frames_from(output, *queue), asio::use_future);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          while (!producer.writer_idle()) co_await asio::post(io, asio::use_awaitable);
          written_directly = write_now(output, bytes);
          producer.hand_over(std::string_view(bytes).substr(written_directly));
          EXPECT_FALSE(producer.writer_idle());
          auto push = producer.push(ok("queued", "q"));
          co_await std::move(push);
          producer.release();
        },
        asio::detached);
    io.run();
    EXPECT_FALSE(failed.get());
  });
  const std::string stream = read_slowly(p[0]);
  thread.join();
  ::close(p[0]);
  EXPECT_GT(written_directly, 0u);
  EXPECT_LT(written_directly, bytes.size()) << "the pipe took every byte: nothing was handed over";
  const auto frames = frames_of(stream);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0]["request_id"], "d1");
  EXPECT_EQ(frames[1]["request_id"], "d2");
  EXPECT_EQ(frames[1]["body"].get<std::string>().size(), 3u << 20);
  EXPECT_EQ(frames[2]["request_id"], "queued");
}
}  // namespace frame_writer_test
