/*
 * Answers permission questions from environment variables, read once when the object is built.
 * Each permission holds its present status and the answer a request will bring; a request moves
 * the status to that answer at once and hands the callback to the main loop, to be run after the
 * configured delay.
 */
#include "dictation/platform/permissions.hpp"

#include <cstdlib>
#include <string_view>

#include "dictation/src/main_loop.hpp"

namespace tarn_dictation {

namespace {

// The match is exact, so an empty or misspelt name gives Other, not the authorized default.
Auth from_name(std::string_view name) {
  if (name == "authorized") return Auth::Authorized;
  if (name == "denied") return Auth::Denied;
  if (name == "restricted") return Auth::Restricted;
  if (name == "not_determined") return Auth::NotDetermined;
  return Auth::Other;
}

struct Setting {
  Auth status = Auth::Authorized;
  Auth answer = Auth::Authorized;  // what a request answers
};

// Unset gives authorized for both fields. "denied" gives denied for both, while "ask:denied"
// starts as not determined and turns to denied on request.
Setting read_setting(const char* variable) {
  const char* raw = std::getenv(variable);
  if (!raw) return {};
  std::string_view value(raw);
  if (value.starts_with("ask:")) return {Auth::NotDetermined, from_name(value.substr(4))};
  Auth status = from_name(value);
  return {status, status};
}

class EnvironmentPermissions final : public Permissions {
 public:
  explicit EnvironmentPermissions(MainLoop& loop)
      : loop_(loop),
        speech_(read_setting("TARN_DICTATION_SPEECH")),
        mic_(read_setting("TARN_DICTATION_MIC")) {
    if (const char* delay = std::getenv("TARN_DICTATION_ASK_SECONDS")) answer_after_ = std::atof(delay);
  }

  Auth speech_status() override { return speech_.status; }
  void request_speech(std::function<void(Auth)> done) override {
    speech_.status = speech_.answer;
    // Answers arrive later, as a platform's would.
    loop_.after(std::chrono::duration<double>(answer_after_),
                [done = std::move(done), answer = speech_.answer] { done(answer); });
  }
  Auth mic_status() override { return mic_.status; }
  void request_mic(std::function<void(bool)> done) override {
    mic_.status = mic_.answer;
    // The callback takes a bool, so denied, restricted and unknown answers all arrive as false.
    loop_.after(std::chrono::duration<double>(answer_after_),
                [done = std::move(done), granted = mic_.answer == Auth::Authorized] { done(granted); });
  }

 private:
  MainLoop& loop_;
  Setting speech_;
  Setting mic_;
  double answer_after_ = 0;
};

}  // namespace

std::unique_ptr<Permissions> environment_permissions(MainLoop& loop) {
  return std::make_unique<EnvironmentPermissions>(loop);
}

}  // namespace tarn_dictation
