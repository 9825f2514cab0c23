// What a job run by run_blocking_whole may ask of the job it is in: read on
// the pool thread that runs it, by code (SQLite's hooks) that cannot be
// handed the job.
#pragma once

namespace tarn_engine::runtime {

// Inside a job run by run_blocking_whole: whether the request that awaits it
// was cancelled while it ran, so a wait for a lock should give up and a
// commit should not happen. False on any other thread or job.
bool job_stop_requested() noexcept;
// Called by a job run by run_blocking_whole when it has made a write durable;
// a no-op elsewhere.
void job_kept_write() noexcept;
// Whether the running job has made a write durable yet.
bool job_kept_write_yet() noexcept;

}  // namespace tarn_engine::runtime
