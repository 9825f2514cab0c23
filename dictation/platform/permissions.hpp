// Speech and microphone permission. Linux has none: both read as authorized
// unless TARN_DICTATION_SPEECH or TARN_DICTATION_MIC names another status
// ("ask:STATUS" reads as not determined and a request then answers STATUS,
// TARN_DICTATION_ASK_SECONDS later: the time a person takes to answer).
// Nothing ever prompts.
#pragma once
#include <functional>
#include <memory>
#include <string>

namespace tarn_dictation {

class MainLoop;

// Statuses as the platform reports them; Other stands for a value the
// program does not know.
enum class Auth { NotDetermined, Denied, Restricted, Authorized, Other };

class Permissions {
 public:
  virtual ~Permissions() = default;
  virtual Auth speech_status() = 0;
  virtual void request_speech(std::function<void(Auth)> done) = 0;
  virtual Auth mic_status() = 0;
  virtual void request_mic(std::function<void(bool granted)> done) = 0;
};

std::unique_ptr<Permissions> environment_permissions(MainLoop& loop);

}  // namespace tarn_dictation
