/*
 * Floods a core with requests from a writer thread while the calling thread waits for the writing
 * to stall, then reads and judges the answers. The two threads share byte and request counters
 * under one mutex, and a condition variable tells of progress. The writer touches the client's
 * input side and the caller its output side, so the client itself needs no lock. Reading has to
 * start before the writer is joined, because a stalled writer gets on only once the core's output
 * is drained.
 */
#include "tests/support/flood.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

namespace tarn_test {

std::uint64_t peak_rss_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("VmHWM:")) continue;
    // substr(6) drops "VmHWM:", and stoull skips the blanks and stops at " kB": 1234 kB gives 1234
    // * 1024 = 1263616 bytes.
    return std::stoull(line.substr(6)) * 1024;  // "VmHWM:   1234 kB"
  }
  return 0;
}

FloodOutcome flood_unread(FrameClient& core, std::size_t requests, std::size_t nonce_bytes,
                          std::chrono::milliseconds stall) {
  FloodOutcome out;
  const std::string nonce(nonce_bytes, 'n');
  std::mutex mu;
  std::condition_variable progressed;
  std::size_t written_bytes = 0, written_requests = 0;
  bool finished = false;

  std::thread writer([&] {
    constexpr std::size_t CHUNK = 64 * 1024;
    for (std::size_t i = 0; i < requests; ++i) {
      // Written out by hand: the JSON layer would copy and escape the nonce each time.
      const std::string frame =
          frame_bytes(R"({"kind":"request","protocol_version":1,"request_id":"f)" + std::to_string(i) +
                      R"(","method":"core.ping","body":{"nonce":")" + nonce + R"("}})");
      // Progress is reported per chunk, so a large frame that is still moving does not look
      // stalled. A frame of 150000 bytes goes out as 65536, 65536 and 18928.
      for (std::size_t at = 0; at < frame.size(); at += CHUNK) {
        // send_raw keeps no frame log; send_body would update the log's byte count here while
        // read_body updates it on the other thread.
        if (!core.send_raw(std::string_view(frame).substr(at, CHUNK))) break;
        std::lock_guard lock(mu);
        written_bytes += std::min(CHUNK, frame.size() - at);
        progressed.notify_all();
      }
      std::lock_guard lock(mu);
      ++written_requests;
    }
    std::lock_guard lock(mu);
    finished = true;
    progressed.notify_all();
  });

  {
    // The core no longer reads once the pipe to it stays full for `stall`.
    std::unique_lock lock(mu);
    for (;;) {
      const std::size_t seen = written_bytes;
      // The stall time starts anew after each chunk: the wait fails only when a whole `stall`
      // passes with the byte count unchanged and the writer unfinished.
      if (!progressed.wait_for(lock, stall, [&] { return finished || written_bytes != seen; })) break;
      if (finished) break;
    }
    // Read while the lock is still held. A frame stuck half-way is not counted, since its request
    // is added after its last chunk.
    out.written_unread = written_requests;
  }

  std::vector<int> answers(requests, 0);
  for (std::size_t got = 0; got < requests; ++got) {
    auto body = core.read_body(std::chrono::seconds(60));
    if (!body) {
      out.faults.push_back("no answer after " + std::to_string(got) + " answers");
      break;
    }
    // Read as text: parsing 250 KB answers would cost more than the core's work.
    const std::string& text = *body;
    const std::string id_key = R"("request_id":"f)";
    const std::size_t at = text.find(id_key);
    const std::size_t end = at == std::string::npos ? at : text.find('"', at + id_key.size());
    const std::string digits =
        end == std::string::npos ? "" : text.substr(at + id_key.size(), end - at - id_key.size());
    // An id that is not a plain number becomes `requests`, one past the last valid index, which
    // the next check reports as a fault; "f12" gives 12.
    const std::size_t index = !digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos
                                  ? std::stoul(digits)
                                  : requests;
    // The range test must come first, as it guards the vector access. A second answer to the same
    // request raises its count to 2 and is a fault.
    if (index >= requests || ++answers[index] > 1) {
      out.faults.push_back("unexpected answer: " + text.substr(0, 200));
      continue;
    }
    // The closing quote is part of the search, so a nonce echoed with extra characters does not
    // pass. The searches expect JSON written without blanks.
    if (text.find(R"("ok":true)") != std::string::npos &&
        text.find(R"("nonce":")" + nonce + '"') != std::string::npos)
      ++out.answered;
    else if (text.find(R"("ok":false)") != std::string::npos &&
             text.find(R"("code":"BACKPRESSURE")") != std::string::npos)
      ++out.refused;
    else
      out.faults.push_back("wrong answer: " + text.substr(0, 200));
  }
  writer.join();
  // The process must still exist here, as its /proc entry goes away with it.
  out.peak_rss_bytes = peak_rss_bytes(core.pid());
  return out;
}

}  // namespace tarn_test
