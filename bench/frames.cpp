// Frames per second through the frame codec, encoding and decoding envelopes
// with 1 KiB and 1 MiB bodies, in memory and over a pipe, next to the raw
// throughput of the same bytes through `cat`, for requests (what the engine
// reads: a body object with one long text) and responses (a long text as
// the body).
//
// Each direction's pipe figure is what the engine does with it: requests are
// decoded from the pipe as the session's reader does (its buffer, its reads,
// read_envelope); responses are encoded and written by the session's writer
// itself (write_frames_from) when responses keep coming, into the pipe, whose
// other end drains the raw bytes. The peer, in the same run, writes the
// same bytes into `cat` and drains them from its output. Our side's pipe is
// widened as the engine widens its own; cat's pipes keep the default size.
// The pipe figures are medians of RUNS runs, ours and cat's taken in turns
// after one untimed pass of each, so neither pays for the first touch of the
// stream's memory.
//   build/bin/bench_frames
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "domain/protocol/envelope.hpp"
#include "tarn-desktop-core/src/codec.hpp"
#include "tarn-desktop-core/src/frame_writer.hpp"
#include "tarn-desktop-core/src/session.hpp"
#include "tests/support/frame_client.hpp"

namespace proto = tarn_domain::protocol;
using namespace tarn_desktop_core;
using Clock = std::chrono::steady_clock;

extern char** environ;

namespace {

constexpr int RUNS = 7;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A request (what the engine reads) or a response (what it writes), whose
// frame is about `body_bytes` long.
proto::Envelope envelope_with(bool request, std::size_t body_bytes) {
  if (request)
    return proto::Request{.request_id = "r1",
                          .method = "document.edit",
                          .body = nlohmann::json{{"document_id", "doc_0123456789abcdef"},
                                                 {"text", std::string(body_bytes - 100, 'a')}}};
  return proto::Response{proto::ResponseOk{.request_id = "r1", .body = std::string(body_bytes, 'a')}};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Reads every frame from fd as the session's reader does (its buffer, its
// reads), decoding each body as an envelope; returns the count.
std::size_t decode_from(int fd) {
  ReadBuffer buffer(READ_BUFFER_CAPACITY);
  FrameCodec c = codec();
  std::size_t frames = 0;
  for (;;) {
    Decoded d = decode(c, buffer);
    if (d.kind == Decoded::Kind::Frame) {
      if (!proto::read_envelope(d.body)) std::abort();
      ++frames;
      continue;
    }
    auto [where, room] = buffer.prepare_read(d.missing);
    ssize_t n = ::read(fd, where, room);
    if (n <= 0) return frames;
    buffer.commit(static_cast<std::size_t>(n));
  }
}

void report(const char* what, std::size_t body, std::size_t frames, std::size_t bytes, double secs) {
  std::printf("%-34s %8zu B  %10.0f frames/s  %8.1f MiB/s\n", what, body, frames / secs,
              bytes / secs / (1 << 20));
}

// Drains fd; returns the bytes read.
std::size_t drain(int fd) {
  std::vector<char> buf(65536);
  std::size_t total = 0;
  ssize_t n;
  while ((n = ::read(fd, buf.data(), buf.size())) > 0) total += static_cast<std::size_t>(n);
  return total;
}

// The writer's source when responses keep coming: the same envelope, `left`
// more times, each already waiting.
struct EnvelopeRepeats {
  const proto::Envelope& env;
  std::size_t left;
  const proto::Envelope* try_pop() { return left > 0 ? (--left, &env) : nullptr; }
  boost::asio::awaitable<const proto::Envelope*> pop() { co_return try_pop(); }
};

// What runs on one side of the pipe.
enum class Path {
  Decode,  // `stream` written in, our reader decodes (requests)
  Encode,  // our writer encodes `env` `frames` times into the pipe, raw bytes drained (responses)
  Cat,     // `stream` written through cat and back, raw bytes drained (the peer)
};

// One pass through a pipe; returns the seconds taken, and in `out` the
// frames decoded (Decode) or the bytes drained (Encode, Cat).
double through_pipe(Path path, const std::string& stream, int repeats, const proto::Envelope& env,
                    std::size_t frames, std::size_t& out) {
  int a[2];
  if (::pipe(a) != 0) std::abort();
  int read_end = a[0];
  // The engine widens its own pipes; cat takes them as they come.
  if (path != Path::Cat) widen_pipe(a[0]);
  pid_t cat = -1;
  if (path == Path::Cat) {
    int b[2];
    if (::pipe(b) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, a[0], 0);
    posix_spawn_file_actions_adddup2(&fa, b[1], 1);
    posix_spawn_file_actions_addclose(&fa, a[1]);
    posix_spawn_file_actions_addclose(&fa, b[0]);
    char* argv[] = {const_cast<char*>("cat"), nullptr};
    if (posix_spawn(&cat, "/bin/cat", &fa, nullptr, argv, environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&fa);
    ::close(a[0]);
    ::close(b[1]);
    read_end = b[0];
  }
  auto start = Clock::now();
  std::thread writer([&] {
    if (path == Path::Encode) {
      // The session's writer itself, with envelopes always waiting.
      boost::asio::io_context io;
      Stream output(io, a[1]);
      EnvelopeRepeats source{env, frames};
      auto writing = write_frames_from(output, source);
      auto failed = boost::asio::co_spawn(io, std::move(writing), boost::asio::use_future);
      io.run();
      if (failed.get() || source.left != 0) std::abort();
      return;  // `output` closed the pipe's end
    } else {
      for (int i = 0; i < repeats; ++i) tarn_test::write_all(a[1], stream);
    }
    ::close(a[1]);
  });
  out = path == Path::Decode ? decode_from(read_end) : drain(read_end);
  writer.join();
  double secs = seconds_since(start);
  ::close(read_end);
  if (cat > 0) {
    int st;
    ::waitpid(cat, &st, 0);
  }
  return secs;
}

}  // namespace

int main() {
  for (bool request : {true, false})
    for (std::size_t body : {std::size_t{1024}, std::size_t{1024 * 1024}}) {
      std::printf("%s envelopes\n", request ? "request" : "response");
      auto env = envelope_with(request, body);
      std::string frame;
      if (!encode(codec(), frame, env)) return 1;
      const int n = body < 4096 ? 200000 : 200;

      auto t = Clock::now();
      for (int i = 0; i < n; ++i)
        if (!encode(codec(), frame, env)) return 1;
      report("encode (write_envelope + frame)", body, n, n * frame.size(), seconds_since(t));

      std::string stream;
      for (int i = 0; i < 64; ++i) stream += frame;
      int rounds = n / 64;
      std::size_t decoded = 0;
      double decode_secs = 0;
      ReadBuffer buffer(stream.size());
      for (int r = 0; r < rounds; ++r) {
        // Filling the buffer is the reader's business, not the codec's: untimed.
        auto [where, room] = buffer.prepare(stream.size());
        std::copy(stream.begin(), stream.end(), where);
        buffer.commit(stream.size());
        t = Clock::now();
        for (;;) {
          Decoded d = decode(codec(), buffer);
          if (d.kind != Decoded::Kind::Frame) break;
          if (!proto::read_envelope(d.body)) return 1;
          ++decoded;
        }
        decode_secs += seconds_since(t);
      }
      report("decode (frame + read_envelope)", body, decoded, decoded * frame.size(), decode_secs);

      // Requests: what the engine reads, decoded from the pipe. Responses:
      // what it writes, encoded into the pipe.
      const Path ours_path = request ? Path::Decode : Path::Encode;
      const std::size_t total_frames = std::size_t(rounds) * 64;
      std::size_t got = 0, raw = 0;
      through_pipe(ours_path, stream, 1, env, 64, got);
      through_pipe(Path::Cat, stream, 1, env, 0, raw);
      std::vector<double> ours, cats;
      for (int run = 0; run < RUNS; ++run) {
        ours.push_back(through_pipe(ours_path, stream, rounds, env, total_frames, got));
        cats.push_back(through_pipe(Path::Cat, stream, rounds, env, 0, raw));
      }
      const std::size_t our_bytes = request ? got * frame.size() : got;
      if (our_bytes != total_frames * frame.size() || raw != our_bytes) return 1;
      const double secs = median(ours), cat_secs = median(cats);
      report(request ? "pipe -> decode + read_envelope" : "encode + write -> pipe (drained)", body,
             total_frames, our_bytes, secs);
      report("pipe -> cat -> pipe (raw bytes)", body, total_frames, raw, cat_secs);
      std::printf("  ratio ours/cat throughput (medians of %d): %.2f\n\n", RUNS,
                  (our_bytes / secs) / (raw / cat_secs));
    }
  return 0;
}
