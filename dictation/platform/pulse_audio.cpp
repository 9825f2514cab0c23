// Capture through PulseAudio: a record stream on the default source, float32
// mono at 16 kHz, cut into the tap's buffer size on the threaded main loop's
// thread (the audio thread). Subscription events that change or remove the
// default source are the configuration change; the connection's end, or the
// server ending the record stream, is the input lost.
#include <pulse/pulseaudio.h>

#include <mutex>
#include <vector>

#include "dictation/platform/audio.hpp"

namespace tarn_dictation {

namespace {

constexpr uint32_t kRate = 16000;

class PulseInput final : public AudioInput {
 public:
  PulseInput() {
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) return;
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "tarn-dictation");
    if (!context_) return;
    pa_context_set_state_callback(context_, &PulseInput::context_state, this);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return;
    if (pa_threaded_mainloop_start(loop_) < 0) return;
    pa_threaded_mainloop_lock(loop_);
    while (true) {
      auto state = pa_context_get_state(context_);
      if (state == PA_CONTEXT_READY) {
        connected_ = true;
        break;
      }
      if (!PA_CONTEXT_IS_GOOD(state)) break;
      pa_threaded_mainloop_wait(loop_);
    }
    if (connected_) {
      pa_context_set_subscribe_callback(context_, &PulseInput::subscription, this);
      Query q{this};
      wait(pa_context_subscribe(
               context_,
               static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SERVER),
               [](pa_context*, int, void* data) { static_cast<Query*>(data)->finish(); }, &q),
           q);
      current_source_ = default_source_locked();
    }
    pa_threaded_mainloop_unlock(loop_);
  }

  // The process ends by _Exit; the server drops the connection then.
  ~PulseInput() override = default;

  bool has_default_device() override {
    if (!connected_) return false;
    pa_threaded_mainloop_lock(loop_);
    std::string name = default_source_locked();
    bool exists = false;
    if (!name.empty()) {
      Query q{this};
      wait(pa_context_get_source_info_by_name(
               context_, name.c_str(),
               [](pa_context*, const pa_source_info* info, int eol, void* data) {
                 auto* q = static_cast<Query*>(data);
                 if (!eol && info) q->found = true;
                 if (eol) q->finish();
               },
               &q),
           q);
      exists = q.found;
    }
    pa_threaded_mainloop_unlock(loop_);
    return exists;
  }

  std::optional<AudioFormat> input_format() override {
    if (!connected_) return std::nullopt;
    return AudioFormat{kRate, 1};
  }

  void install_tap(size_t frames, Tap tap) override {
    std::lock_guard g(tap_lock_);
    frames_ = frames;
    tap_ = std::move(tap);
    pending_.clear();
  }

  void remove_tap() override {
    std::lock_guard g(tap_lock_);
    tap_ = nullptr;
  }

  std::optional<std::string> start() override {
    if (!connected_) return "no connection to the sound server";
    pa_threaded_mainloop_lock(loop_);
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, 1};
    stream_ = pa_stream_new(context_, "dictation", &spec, nullptr);
    std::optional<std::string> error;
    if (!stream_) {
      error = pa_strerror(pa_context_errno(context_));
    } else {
      pa_stream_set_state_callback(stream_, &PulseInput::stream_state, this);
      pa_stream_set_read_callback(stream_, &PulseInput::readable, this);
      pa_buffer_attr attr{};
      attr.maxlength = static_cast<uint32_t>(-1);
      attr.fragsize = static_cast<uint32_t>(frames_ * sizeof(float));
      if (pa_stream_connect_record(stream_, nullptr, &attr, PA_STREAM_ADJUST_LATENCY) < 0) {
        error = pa_strerror(pa_context_errno(context_));
      } else {
        while (true) {
          auto state = pa_stream_get_state(stream_);
          if (state == PA_STREAM_READY) break;
          if (!PA_STREAM_IS_GOOD(state)) {
            error = pa_strerror(pa_context_errno(context_));
            break;
          }
          pa_threaded_mainloop_wait(loop_);
        }
      }
      if (error) {
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
      } else {
        recording_ = true;
        if (const char* device = pa_stream_get_device_name(stream_)) current_source_ = device;
      }
    }
    pa_threaded_mainloop_unlock(loop_);
    return error;
  }

  void stop() override {
    if (!connected_) return;
    pa_threaded_mainloop_lock(loop_);
    if (stream_) {
      // Our own disconnect terminates the stream too; that is no loss.
      recording_ = false;
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
      stream_ = nullptr;
    }
    pa_threaded_mainloop_unlock(loop_);
    std::lock_guard g(tap_lock_);
    pending_.clear();
  }

  void on_configuration_change(std::function<void()> changed) override {
    pa_threaded_mainloop_lock(loop_);
    changed_ = std::move(changed);
    pa_threaded_mainloop_unlock(loop_);
  }

  void on_lost(std::function<void(std::string)> lost) override {
    if (!connected_) return;
    pa_threaded_mainloop_lock(loop_);
    lost_ = std::move(lost);
    // Gone before the session listened for it.
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) {
      report_lost();
    } else if (recording_ && !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) {
      report_stream_ended();
    }
    pa_threaded_mainloop_unlock(loop_);
  }

 private:
  struct Query {
    PulseInput* self;
    bool found = false;
    std::string name;
    bool done = false;
    void finish() {
      done = true;
      pa_threaded_mainloop_signal(self->loop_, 0);
    }
  };

  // With the loop's lock held: waits until the operation's callback has
  // run, or the connection has gone.
  void wait(pa_operation* op, Query& q) {
    if (!op) return;
    while (!q.done && pa_operation_get_state(op) == PA_OPERATION_RUNNING &&
           PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)))
      pa_threaded_mainloop_wait(loop_);
    pa_operation_unref(op);
  }

  static void server_info(pa_context*, const pa_server_info* info, void* data) {
    auto* q = static_cast<Query*>(data);
    if (info && info->default_source_name) q->name = info->default_source_name;
    q->finish();
  }

  std::string default_source_locked() {
    Query q{this};
    wait(pa_context_get_server_info(context_, &PulseInput::server_info, &q), q);
    return q.name;
  }

  // The connection's end (the server killed or stopped) fails every stream
  // with it, and is reported as that.
  static void context_state(pa_context* c, void* data) {
    auto* self = static_cast<PulseInput*>(data);
    pa_threaded_mainloop_signal(self->loop_, 0);
    if (self->connected_ && !PA_CONTEXT_IS_GOOD(pa_context_get_state(c))) self->report_lost();
  }

  // With the loop's lock held.
  void report_lost(const std::string& prefix = "") {
    if (lost_reported_ || !lost_) return;
    lost_reported_ = true;
    lost_(prefix + pa_strerror(pa_context_errno(context_)));
  }

  // With the loop's lock held: the server ended the record stream while the
  // connection stays (the stream killed, or its source gone with no other
  // to move it to). Nothing records any more, so the input is lost.
  void report_stream_ended() { report_lost("record stream ended: "); }

  static void stream_state(pa_stream* s, void* data) {
    auto* self = static_cast<PulseInput*>(data);
    pa_threaded_mainloop_signal(self->loop_, 0);
    if (!self->recording_ || s != self->stream_ || PA_STREAM_IS_GOOD(pa_stream_get_state(s))) return;
    // A lost connection fails its streams too; that is its own report.
    if (PA_CONTEXT_IS_GOOD(pa_context_get_state(self->context_))) self->report_stream_ended();
  }

  // On the loop's thread: any source or server event may have moved the
  // default; only a real change of it is reported.
  static void subscription(pa_context* c, pa_subscription_event_type_t, uint32_t, void* data) {
    pa_operation* op = pa_context_get_server_info(
        c,
        [](pa_context*, const pa_server_info* info, void* data) {
          auto* self = static_cast<PulseInput*>(data);
          std::string name = info && info->default_source_name ? info->default_source_name : "";
          if (name == self->current_source_) return;
          self->current_source_ = name;
          if (self->changed_) self->changed_();
        },
        data);
    if (op) pa_operation_unref(op);
  }

  static void readable(pa_stream* s, size_t, void* data) {
    auto* self = static_cast<PulseInput*>(data);
    while (pa_stream_readable_size(s) > 0) {
      const void* bytes = nullptr;
      size_t n = 0;
      if (pa_stream_peek(s, &bytes, &n) < 0 || n == 0) break;
      if (bytes) self->deliver(static_cast<const float*>(bytes), n / sizeof(float));
      pa_stream_drop(s);
    }
  }

  void deliver(const float* samples, size_t count) {
    std::lock_guard g(tap_lock_);
    if (!tap_ || frames_ == 0) return;
    pending_.insert(pending_.end(), samples, samples + count);
    size_t at = 0;
    while (pending_.size() - at >= frames_) {
      tap_(std::span<const float>(pending_.data() + at, frames_));
      at += frames_;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  bool connected_ = false;
  bool recording_ = false;      // loop's lock: `stream_` is ready and not stopped by us
  std::string current_source_;  // loop's lock
  std::function<void()> changed_;
  std::function<void(std::string)> lost_;  // loop's lock
  bool lost_reported_ = false;             // loop's lock

  std::mutex tap_lock_;
  Tap tap_;
  size_t frames_ = 1024;
  std::vector<float> pending_;
};

}  // namespace

std::unique_ptr<AudioInput> pulse_audio_input() { return std::make_unique<PulseInput>(); }

}  // namespace tarn_dictation
