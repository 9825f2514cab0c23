// Speech recognition: recognizers per locale, requests fed with audio and
// tasks whose results reach the main loop.
#pragma once
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tarn_dictation {

class MainLoop;

struct RecognitionResult {
  std::string text;
  bool is_final = false;
};

struct RecognitionError {
  std::string domain;
  int code = 0;
  std::string description;
};

// The recognizer heard no speech within its silence limit.
inline constexpr const char* kAssistantErrorDomain = "kAFAssistantErrorDomain";
inline constexpr int kNoSpeechCode = 1110;

// Audio for one segment: the audio thread appends, the task takes.
class RecognitionRequest {
 public:
  explicit RecognitionRequest(bool on_device) : on_device_(on_device) {}
  bool on_device() const { return on_device_; }

  void append(std::span<const float> samples);
  void end_audio();
  // Waits for audio: false once the audio has ended and all was taken, or
  // when `stop` becomes true.
  bool take(std::vector<float>& out, const std::atomic<bool>& stop);
  void wake();
  // Buffers appended and not yet taken.
  size_t pending();
  bool audio_ended();
  // Hands the audio not yet taken to the next segment's request, ahead of
  // what it holds: a recognizer that fell behind loses nothing at a segment's
  // end.
  void pass_rest_to(RecognitionRequest& next);
  void on_end(std::function<void()> ended);

 private:
  bool on_device_;
  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<std::vector<float>> buffers_;
  bool ended_ = false;
  std::function<void()> on_end_;
};

class RecognitionTask {
 public:
  virtual ~RecognitionTask() = default;
  // No handler call follows.
  virtual void cancel() = 0;
};

using ResultHandler =
    std::function<void(std::optional<RecognitionResult> result, std::optional<RecognitionError> error)>;

class Recognizer {
 public:
  virtual ~Recognizer() = default;
  // The identifier of the recognizer's own locale ("en_US").
  virtual std::string locale() = 0;
  virtual bool available() = 0;
  virtual bool supports_on_device() = 0;
  // The handler runs on the main loop.
  virtual std::unique_ptr<RecognitionTask> start_task(std::shared_ptr<RecognitionRequest> request,
                                                      ResultHandler handler) = 0;
};

class Speech {
 public:
  virtual ~Speech() = default;
  // Identifiers of the supported locales ("en_US").
  virtual std::vector<std::string> supported_locales() = 0;
  // A recognizer for the supported locale of the same language and region.
  virtual std::unique_ptr<Recognizer> recognizer(const std::string& locale) = 0;
};

// The installed pocketsphinx models (TARN_DICTATION_MODELS, else the
// system's model folder); TARN_DICTATION_SCRIPT instead names a scripted
// recognizer's file, for cases real audio cannot force.
std::unique_ptr<Speech> make_speech(MainLoop& loop);

}  // namespace tarn_dictation
