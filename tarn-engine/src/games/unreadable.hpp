// What game claims remember of the saved projects they could not read with
// an error that may pass (a disk that recovers, a permission put right):
// which queued jobs met one, since when and on how many claims, and how the
// store's reads went lately. Kept in memory only: after a restart a job's
// error is counted again from the start.
#pragma once
#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace tarn_engine::games {

class UnreadableJobs {
 public:
  using Clock = std::chrono::steady_clock;
  // An error lasts once it was met on this many claims, the first and the
  // last at least `spread` apart: a momentary one never fails a job for good.
  static constexpr int CLAIMS = 3;
  // The longest spread; tests shorten it (TARN_TEST_UNREADABLE_SPREAD_MS).
  static Clock::duration spread();

  explicit UnreadableJobs(Clock::duration spread);

  // A claim starts: what it meets counts once for it.
  void claim_begins();
  // The claim read blob `digest` whole.
  void read(const std::string& digest, Clock::time_point now);
  // The claim met job `id` failing to read blob `digest` with `error`. True
  // when the job fails now: its error has lasted and the store is not failing.
  bool failed(const std::string& id, const std::string& digest, const std::string& error,
              Clock::time_point now);
  // The job was leased or failed.
  void forget(const std::string& id);
  // Most of the documents claims read lately failed (and several did): the
  // store is at fault then, not its jobs.
  bool store_failing(Clock::time_point now) const;

 private:
  struct Job {
    std::string error;
    int claims = 0;
    Clock::time_point first;
    std::uint64_t claim = 0;  // the last claim that met it
  };
  struct Read {
    bool ok = false;
    Clock::time_point at;
  };
  void note(const std::string& digest, bool ok, Clock::time_point now);

  Clock::duration spread_;
  std::uint64_t claim_ = 0;
  // By job id, until the job is leased or fails.
  std::unordered_map<std::string, Job> jobs_;
  // The last read of each blob, by digest.
  std::unordered_map<std::string, Read> reads_;
};

}  // namespace tarn_engine::games
