// Microphone capture: the default input as float32 mono, delivered to a tap
// in fixed-size buffers on the audio thread.
#pragma once
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace tarn_dictation {

struct AudioFormat {
  double sample_rate = 0;
  unsigned channels = 0;
};

class AudioInput {
 public:
  using Tap = std::function<void(std::span<const float> first_channel)>;
  virtual ~AudioInput() = default;
  virtual bool has_default_device() = 0;
  // The input's format; nothing (or a zero rate) when there is none usable.
  virtual std::optional<AudioFormat> input_format() = 0;
  virtual void install_tap(size_t frames, Tap tap) = 0;
  virtual void remove_tap() = 0;
  // Gives an error's description on failure.
  virtual std::optional<std::string> start() = 0;
  virtual void stop() = 0;
  // Called on the audio thread when the default input changes or goes.
  virtual void on_configuration_change(std::function<void()> changed) = 0;
  // Called on the audio thread, once, when the sound server itself is gone
  // or it ended the started capture, with what the server library says of it.
  virtual void on_lost(std::function<void(std::string reason)> lost) = 0;
};

// PulseAudio's default source (PULSE_SERVER names the server; never spawns one).
std::unique_ptr<AudioInput> pulse_audio_input();

}  // namespace tarn_dictation
