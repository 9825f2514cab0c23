// listen: one dictation session. Everything but the fields under `lock_`
// lives on the main loop; the audio thread runs `tap`, the stdin thread only
// posts commands.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "dictation/src/output.hpp"
#include "dictation/src/platform_set.hpp"

namespace tarn_dictation {

namespace {

constexpr size_t kTapFrames = 1024;
// 50 ms, so at most 20 level readings a second.
constexpr uint64_t kLevelIntervalNs = 50'000'000;
// Counted over the whole session: the fourth configuration change ends it. The note in
// configuration_changed spells out the 3, so change both together.
constexpr int kMaxRestarts = 3;
// Segments in a row that end within kQuickEmptyTime without text before the recognizer is taken to
// be stuck.
constexpr int kQuickEmptyLimit = 5;
constexpr auto kQuickEmptyTime = std::chrono::seconds(1);
// How long stop() waits for the last result. Its note says "3 s" in words, so change both
// together.
constexpr auto kFinalGrace = std::chrono::seconds(3);
// A line longer than this is not a command: only its head is kept for the note.
constexpr size_t kMaxCommandLine = 64 * 1024;

// Taken from the steady clock, so a change of the wall clock cannot stall or flood the meter.
uint64_t uptime_ns() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// Moves forward only: Listening to Stopping on a stop, and to Done from either.
enum class State { Listening, Stopping, Done };

// Chains recognition segments into one text while the audio input feeds whichever request is
// current. Callbacks hold a bare `this`, so the object must live until the process ends.
class Dictation {
 public:
  Dictation(MainLoop& loop, std::unique_ptr<Recognizer> recognizer, AudioInput& audio, bool on_device)
      : loop_(loop), recognizer_(std::move(recognizer)), audio_(audio), on_device_(on_device) {}

  std::string locale() { return locale_id(recognizer_->locale()); }
  bool on_device() const { return on_device_; }

  bool start() {
    auto format = audio_.input_format();
    if (!format || format->sample_rate <= 0) return false;
    // The segment comes before the engine, so a request is already in place when the first samples
    // reach the tap.
    start_segment();
    if (!run_engine()) return false;
    // Both callbacks post to the main loop, because the handlers use state that no lock guards.
    audio_.on_configuration_change([this] { loop_.post([this] { configuration_changed(); }); });
    audio_.on_lost([this](std::string reason) { loop_.post([this, reason] { input_lost(reason); }); });
    return true;
  }

  void start_metering() {
    std::lock_guard g(lock_);
    metering_ = true;
  }

  void stop() {
    // Makes a repeated stop harmless, including the time limit running out after the user has
    // stopped.
    if (state_ != State::Listening) return;
    state_ = State::Stopping;
    if (auto request = close_microphone()) request->end_audio();
    // Without a task no final result can come, so there is nothing to wait for. finish() does not
    // return.
    if (!task_) {
      finish();
    }
    loop_.after(kFinalGrace, [this] {
      if (state_ != State::Stopping) return;
      note("no final result within 3 s; using the text so far");
      finish();
    });
  }

  [[noreturn]] void finish() {
    // Includes words not yet final: whatever the current segment last reported goes into the
    // closing line.
    std::string final_text = text();
    if (task_) task_->cancel();
    state_ = State::Done;
    close_microphone();
    emit({{"event", "final"}, {"text", final_text}});
    exit_now(kExitOk);
  }

  [[noreturn]] void cancel() {
    if (task_) task_->cancel();
    state_ = State::Done;
    close_microphone();
    emit({{"event", "cancelled"}});
    exit_now(kExitOk);
  }

  [[noreturn]] void fail(std::string_view code, std::string_view message, int status) {
    if (task_) task_->cancel();
    state_ = State::Done;
    close_microphone();
    emit_error(code, message);
    exit_now(status);
  }

  // Ends the session without a closing line, which nobody would read.
  void abandon() {
    if (task_) task_->cancel();
    state_ = State::Done;
    close_microphone();
  }

  // The audio has gone for good: the session ends.
  [[noreturn]] void fail_microphone(std::string_view message) {
    fail("mic_unavailable", message, kExitRefused);
  }

 private:
  // Finished segments plus the running one: "Hello there." and "How are you?" give "Hello there.
  // How are you?".
  std::string text() const { return joined(committed_, current_); }

  void start_segment() {
    auto request = std::make_shared<RecognitionRequest>(on_device_);
    std::shared_ptr<RecognitionRequest> old;
    {
      std::lock_guard g(lock_);
      old = std::exchange(request_, request);
      // Under the lock, so the tap's next buffer lands after them.
      if (old) old->pass_rest_to(*request);
    }
    if (old) old->end_audio();
    // Raised before the new task starts, so late results of the old one fail the number test in
    // handle_result.
    ++segment_;
    current_.clear();
    segment_started_ = std::chrono::steady_clock::now();
    int number = segment_;
    // The old task is left to end on its own; its results no longer count.
    task_ = recognizer_->start_task(request, [this, number](std::optional<RecognitionResult> result,
                                                            std::optional<RecognitionError> error) {
      handle_result(number, std::move(result), std::move(error));
    });
  }

  void handle_result(int number, std::optional<RecognitionResult> result,
                     std::optional<RecognitionError> error) {
    if (number != segment_ || state_ == State::Done) return;
    if (result) {
      current_ = result->text;
      std::string now = text();
      // A result that leaves the whole text unchanged gives no second partial line.
      if (now != last_partial_) {
        last_partial_ = now;
        emit({{"event", "partial"}, {"text", now}});
      }
      // Returns here so that an error delivered with a final result does not end the segment
      // twice.
      if (result->is_final) {
        ended(std::nullopt);
        return;
      }
    }
    if (error) ended(error);
  }

  void ended(const std::optional<RecognitionError>& error) {
    task_.reset();
    if (state_ == State::Stopping) finish();
    // Silence is not a failure: this error is handled like an ordinary end, and a new segment
    // follows.
    bool no_speech = error && error->domain == kAssistantErrorDomain && error->code == kNoSpeechCode;
    if (error && !no_speech) {
      // Text already heard is worth more than the error: it goes out as a normal final line, and
      // only an empty session reports recognition_failed.
      if (!text().empty()) {
        note("recognition ended early: " + error->description);
        finish();
      }
      fail("recognition_failed", error->description, kExitFailure);
    }
    // Guards against a recognizer that ends at once each time, which would restart without end.
    // Four such segments in a row are restarted and the fifth closes the session; one that lasts a
    // second or brings text sets the count back to 0.
    bool quick_empty =
        trimmed(current_).empty() && std::chrono::steady_clock::now() - segment_started_ < kQuickEmptyTime;
    if (quick_empty) {
      if (++quick_empty_ >= kQuickEmptyLimit) {
        if (!text().empty()) finish();
        fail("recognition_failed", "Speech recognition stopped responding.", kExitFailure);
      }
    } else {
      quick_empty_ = 0;
    }
    // Must precede start_segment, which clears current_.
    committed_ = text();
    start_segment();
  }

  bool run_engine() {
    // Read anew on each call, since a configuration change may have brought another format.
    auto format = audio_.input_format();
    if (!format || format->sample_rate <= 0 || format->channels < 1) {
      note("audio input has no usable format");
      return false;
    }
    audio_.install_tap(kTapFrames, [this](std::span<const float> samples) { tap(samples); });
    // Set before the engine starts, so that a failed start still has its tap removed by
    // close_microphone.
    tap_installed_ = true;
    if (auto error = audio_.start()) {
      note("audio engine: " + *error);
      return false;
    }
    return true;
  }

  // Audio thread. It never writes: the level goes to the main loop, so a
  // reader that stops reading cannot hold up the capture.
  void tap(std::span<const float> samples) {
    std::lock_guard g(lock_);
    // Null once the microphone is closed; buffers that still arrive are dropped.
    if (request_) request_->append(samples);
    if (!metering_) return;
    uint64_t now = uptime_ns();
    // With the last reading at 100 ms, a buffer at 130 ms is skipped and one at 150 ms is
    // reported.
    if (now - last_level_ < kLevelIntervalNs) return;
    last_level_ = now;
    // The level is worked out here because `samples` is only a view of the audio buffer; the
    // posted work carries just the number.
    loop_.post([this, value = level(rms(samples))] { metered(value); });
  }

  void metered(double value) {
    // Drops readings that were posted before a stop but run after it.
    if (state_ != State::Listening) return;
    emit_level({{"event", "level"}, {"value", fixed(value, 3)}});
  }

  void configuration_changed() {
    if (state_ != State::Listening) return;
    ++restarts_;
    note("audio input configuration changed; restart " + std::to_string(restarts_) + " of 3");
    if (restarts_ <= kMaxRestarts) {
      if (tap_installed_) {
        audio_.remove_tap();
        tap_installed_ = false;
      }
      audio_.stop();
      committed_ = text();
      // The old task is kept aside and cancelled only after start_segment has raised the segment
      // number, so whatever its cancelling reports is ignored.
      auto previous = std::move(task_);
      start_segment();
      if (previous) previous->cancel();
      if (run_engine()) return;
    }
    // Reached when the restarts are used up or the engine did not start again. Any text makes this
    // a normal end.
    if (!text().empty()) finish();
    fail_microphone("The microphone was disconnected.");
  }

  // The sound server went away: no restart can bring the input back.
  void input_lost(const std::string& reason) {
    if (state_ != State::Listening) return;
    note("audio input lost: " + reason);
    if (!text().empty()) finish();
    fail_microphone("The microphone was disconnected.");
  }

  // Can be called again, as finish() does after stop(): the second call finds no request and no
  // tap. Only stop() uses the returned request, to end its audio.
  std::shared_ptr<RecognitionRequest> close_microphone() {
    std::shared_ptr<RecognitionRequest> request;
    {
      std::lock_guard g(lock_);
      metering_ = false;
      request = std::exchange(request_, nullptr);
    }
    // Done after the lock is released, since a tap still running needs that lock to finish.
    if (tap_installed_) {
      audio_.remove_tap();
      tap_installed_ = false;
    }
    audio_.stop();
    return request;
  }

  MainLoop& loop_;
  std::unique_ptr<Recognizer> recognizer_;
  AudioInput& audio_;
  bool on_device_;

  // Guards request_, metering_ and last_level_; the fields from state_ on belong to the main loop.
  std::mutex lock_;  // shared with the audio thread
  std::shared_ptr<RecognitionRequest> request_;
  bool metering_ = false;
  uint64_t last_level_ = 0;

  State state_ = State::Listening;
  std::unique_ptr<RecognitionTask> task_;
  int segment_ = 0;
  std::chrono::steady_clock::time_point segment_started_;
  std::string committed_;
  // Replaced by each result, not added to.
  std::string current_;
  std::string last_partial_;
  int quick_empty_ = 0;
  bool tap_installed_ = false;
  int restarts_ = 0;
};

Dictation* live_session = nullptr;  // main loop only

void route(Command cmd) {
  // No session exists while permissions are still being asked for, yet the loop already turns. A
  // stop then gives an empty final line, so the caller gets a closing line either way.
  if (live_session) {
    if (cmd == Command::Stop) {
      live_session->stop();
    } else {
      live_session->cancel();
    }
    return;
  }
  if (cmd == Command::Stop) {
    emit({{"event", "final"}, {"text", ""}});
  } else {
    emit({{"event", "cancelled"}});
  }
  exit_now(kExitOk);
}

// Runs on the stdin thread, so it posts the command and leaves live_session alone.
void handle_line(MainLoop& loop, const std::string& line, bool whole) {
  if (whole) {
    if (auto cmd = command(line)) {
      loop.post([c = *cmd] { route(c); });
      return;
    }
  }
  if (!trimmed(line).empty()) note("ignored stdin line: " + head_chars(line, 200));
}

// Reads standard input line by line; a line beyond the command cap is
// drained and only its head kept.
void read_commands(MainLoop& loop) {
  // Detached, with a reference to the loop: that holds because main's loop is never destroyed, the
  // process ending inside exit_now.
  std::thread([&loop] {
    std::string line;
    bool whole = true;
    char buf[65536];
    while (true) {
      ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) {
        char c = buf[i];
        if (c == '\n') {
          if (!line.empty() && line.back() == '\r') line.pop_back();
          handle_line(loop, line, whole);
          line.clear();
          whole = true;
        } else if (line.size() < kMaxCommandLine) {
          // Exactly 65536 bytes still count as a whole line; one more clears `whole`, and the rest
          // is skipped up to the newline.
          line += c;
        } else {
          whole = false;
        }
      }
    }
    // The last line may lack its newline.
    if (!line.empty()) handle_line(loop, line, whole);
    // End of input or a read error counts as a cancel, so the microphone does not stay open for a
    // caller that has gone. It is posted after the last line's command.
    loop.post([] { route(Command::Cancel); });
  }).detach();
}

}  // namespace

void run_listen(PlatformSet& p, const Options& options) {
  // Started first, so a stop or cancel is heard even while a permission question is open.
  read_commands(p.loop);
  // Nobody reads what the session says any more: the microphone is let go
  // at once rather than recording on until a stop or the time limit.
  on_reader_gone([&loop = p.loop] {
    // Called on one of the output's own threads, hence the post: live_session may be read only on
    // the main loop.
    loop.post([] {
      if (live_session) live_session->abandon();
      note("standard output closed; listening ended");
      exit_now(kExitRefused);
    });
  });

  Auth speech = p.permissions.speech_status();
  if (speech == Auth::NotDetermined)
    speech =
        p.loop.wait_for<Auth>([&](std::function<void(Auth)> done) { p.permissions.request_speech(done); });
  if (speech == Auth::Restricted)
    refuse("speech_restricted", "Speech recognition is restricted on this Mac.");
  if (speech != Auth::Authorized) refuse("speech_denied", "Speech recognition is turned off for Vireo.");

  Auth mic = p.permissions.mic_status();
  if (mic == Auth::NotDetermined) {
    bool granted =
        p.loop.wait_for<bool>([&](std::function<void(bool)> done) { p.permissions.request_mic(done); });
    if (!granted) refuse("mic_denied", "Microphone access is turned off for Vireo.");
  } else if (mic != Auth::Authorized) {
    refuse("mic_denied", "Microphone access is turned off for Vireo.");
  }

  // Opened only once both permissions are granted, so a refusal never touches the sound server.
  auto audio = p.make_audio();
  if (!audio->has_default_device()) refuse("no_microphone", "No microphone is connected to this Mac.");

  std::string requested = requested_locale(options);
  auto recognizer = p.speech.recognizer(requested);
  if (!recognizer || !recognizer->available())
    refuse("unavailable", "Dictation isn't available for " + locale_id(requested) + " right now.");
  // On-device recognition is used wherever it is supported; the option only turns its absence into
  // a refusal.
  bool on_device = recognizer->supports_on_device();
  if (!on_device && options.on_device_only)
    refuse("on_device_unavailable", "Dictation in " + locale_id(recognizer->locale()) +
                                        " can't run on this Mac, and on-device only is on.");

  // Static, so the callbacks' `this` stays valid. `audio` is a local it refers to, which holds
  // because this function never returns.
  static Dictation session(p.loop, std::move(recognizer), *audio, on_device);
  live_session = &session;
  if (!session.start()) session.fail_microphone("The microphone couldn't be started.");
  emit({{"event", "ready"}, {"locale", session.locale()}, {"on_device", session.on_device()}});
  // After the ready line, so no level line can come before it.
  session.start_metering();
  p.loop.after(std::chrono::duration<double>(options.max_seconds), [] { live_session->stop(); });
  // The loop's work guard keeps this from returning when idle; the session ends through exit_now
  // in a handler.
  p.loop.run();
  exit_now(kExitOk);
}

}  // namespace tarn_dictation
