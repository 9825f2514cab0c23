/*
 * Queues audio buffers between a producer and a recognizer, and picks the recognizer backend from
 * the environment. The producer calls append and then end_audio, while the consumer blocks in
 * take; both sides share one mutex and one condition variable. The end callback is moved out or
 * called only after the lock is released, so it may call back into the request.
 */
#include "dictation/platform/speech.hpp"

#include <cstdlib>

#include "dictation/platform/speech_backends.hpp"

namespace tarn_dictation {

// Audio waiting for a recognizer that fell behind: about a minute of 1024-frame
// buffers at 16 kHz. Beyond it new audio is dropped rather than kept without
// bound.
constexpr size_t kMaxPendingBuffers = 1000;

void RecognitionRequest::append(std::span<const float> samples) {
  {
    std::lock_guard g(lock_);
    if (ended_ || buffers_.size() >= kMaxPendingBuffers) return;
    buffers_.emplace_back(samples.begin(), samples.end());
  }
  ready_.notify_all();
}

void RecognitionRequest::end_audio() {
  std::function<void()> ended;
  {
    std::lock_guard g(lock_);
    if (ended_) return;
    ended_ = true;
    ended = std::move(on_end_);
  }
  ready_.notify_all();
  if (ended) ended();
}

bool RecognitionRequest::take(std::vector<float>& out, const std::atomic<bool>& stop) {
  std::unique_lock g(lock_);
  // The end does not cut the queue short: buffers already appended are still handed out, and false
  // comes once they are gone. A stop returns false even with buffers waiting.
  ready_.wait(g, [&] { return stop || !buffers_.empty() || ended_; });
  if (stop || buffers_.empty()) return false;
  out = std::move(buffers_.front());
  buffers_.pop_front();
  return true;
}

size_t RecognitionRequest::pending() {
  std::lock_guard g(lock_);
  return buffers_.size();
}

bool RecognitionRequest::audio_ended() {
  std::lock_guard g(lock_);
  return ended_;
}

void RecognitionRequest::pass_rest_to(RecognitionRequest& next) {
  std::deque<std::vector<float>> rest;
  {
    std::lock_guard g(lock_);
    rest.swap(buffers_);
  }
  if (rest.empty()) return;
  {
    std::lock_guard g(next.lock_);
    next.buffers_.insert(next.buffers_.begin(), std::make_move_iterator(rest.begin()),
                         std::make_move_iterator(rest.end()));
  }
  next.ready_.notify_all();
}

// Taking the lock, though nothing is changed under it, keeps the notify from falling between
// take's test of its stop flag and its sleep, where it would be lost. Set the flag before calling
// this.
void RecognitionRequest::wake() {
  { std::lock_guard g(lock_); }
  ready_.notify_all();
}

void RecognitionRequest::on_end(std::function<void()> ended) {
  bool now = false;
  {
    std::lock_guard g(lock_);
    if (ended_) {
      now = true;
    } else {
      on_end_ = std::move(ended);
    }
  }
  if (now) ended();
}

std::unique_ptr<Speech> make_speech(MainLoop& loop) {
  if (const char* script = std::getenv("TARN_DICTATION_SCRIPT"); script && *script)
    return scripted_speech(loop, script);
  const char* models = std::getenv("TARN_DICTATION_MODELS");
  return pocketsphinx_speech(loop, models && *models ? models : "/usr/share/pocketsphinx/model");
}

}  // namespace tarn_dictation
