#include "tarn-engine/src/games/unreadable.hpp"

#include <cstdlib>
#include <iterator>

#include "tarn-engine/src/util/test_knobs.hpp"

namespace tarn_engine::games {

namespace {

// Enough for every job a claim passes over in any queue but a huge one. When
// more jobs than this fail to read at once, those counted first are kept (and
// fail in their turn) while the newest wait for room: no job's count is
// forgotten for another's, so each failing job still fails.
constexpr std::size_t KEPT_JOBS = 4096;
constexpr std::size_t KEPT_READS = 1024;
// The fewest failing blobs that make a failing store: one or two bad
// documents are their jobs' own.
constexpr std::size_t STORE_FAILURES = 3;

}  // namespace

UnreadableJobs::Clock::duration UnreadableJobs::spread() {
  static const Clock::duration spread = [] {
    const auto v = util::test_knob("TARN_TEST_UNREADABLE_SPREAD_MS");
    if (v && !v->empty())
      return Clock::duration(std::chrono::milliseconds(std::strtoll(v->c_str(), nullptr, 10)));
    return Clock::duration(std::chrono::minutes(1));
  }();
  return spread;
}

UnreadableJobs::UnreadableJobs(Clock::duration spread) : spread_(spread) {}

void UnreadableJobs::claim_begins() { ++claim_; }

void UnreadableJobs::read(const std::string& digest, Clock::time_point now) { note(digest, true, now); }

bool UnreadableJobs::failed(const std::string& id, const std::string& digest, const std::string& error,
                            Clock::time_point now) {
  note(digest, false, now);
  auto at = jobs_.find(id);
  if (at == jobs_.end()) {
    if (jobs_.size() >= KEPT_JOBS) {
      // Jobs no claim met lately (cancelled, taken, or their project busy) make room.
      std::erase_if(jobs_, [&](const auto& entry) { return entry.second.claim + 1 < claim_; });
      if (jobs_.size() >= KEPT_JOBS) return false;
    }
    at = jobs_.emplace(id, Job{.error = error, .claims = 0, .first = now}).first;
  }
  Job& job = at->second;
  if (job.error != error) job = Job{.error = error, .claims = 0, .first = now};
  if (job.claim != claim_) {
    job.claim = claim_;
    ++job.claims;
  }
  return job.claims >= CLAIMS && now - job.first >= spread_ && !store_failing(now);
}

void UnreadableJobs::forget(const std::string& id) { jobs_.erase(id); }

// Only reads of the last half spread count: a job's error has lasted a whole
// spread when it fails, so the reads that judge the store were made while
// that error stood.
bool UnreadableJobs::store_failing(Clock::time_point now) const {
  std::size_t failed = 0, ok = 0;
  for (const auto& [digest, read] : reads_) {
    if (now - read.at > spread_ / 2) continue;
    ++(read.ok ? ok : failed);
  }
  return failed >= STORE_FAILURES && failed > ok;
}

void UnreadableJobs::note(const std::string& digest, bool ok, Clock::time_point now) {
  if (!reads_.contains(digest) && reads_.size() >= KEPT_READS) {
    // The oldest read makes room: the verdict goes by the latest ones.
    auto oldest = reads_.begin();
    for (auto it = reads_.begin(); it != reads_.end(); ++it)
      if (it->second.at < oldest->second.at) oldest = it;
    reads_.erase(oldest);
  }
  reads_[digest] = Read{.ok = ok, .at = now};
}

}  // namespace tarn_engine::games
