// The platform layers one process uses, made once in main.
#pragma once
#include <memory>
#include <string>

#include "dictation/platform/audio.hpp"
#include "dictation/platform/permissions.hpp"
#include "dictation/platform/speech.hpp"
#include "dictation/src/main_loop.hpp"
#include "dictation/src/text.hpp"

namespace tarn_dictation {

struct PlatformSet {
  MainLoop& loop;
  Permissions& permissions;
  Speech& speech;
  // Made on first use: only status and listen open the sound server.
  std::unique_ptr<AudioInput> (*make_audio)();
};

// The authorization word of a status.
std::string_view auth_name(Auth status);
// The caller's locale identifier in ICU's form, or the user's current locale.
std::string requested_locale(const Options& options);
// ICU's English display name of a locale identifier.
std::string display_name(const std::string& identifier);

[[noreturn]] void run_status(PlatformSet& p, const Options& options);
[[noreturn]] void run_locales(PlatformSet& p);
[[noreturn]] void run_authorize(PlatformSet& p);
[[noreturn]] void run_listen(PlatformSet& p, const Options& options);

}  // namespace tarn_dictation
