// The one-shot commands: status, locales and authorize.
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>

#include "dictation/src/output.hpp"
#include "dictation/src/platform_set.hpp"

namespace tarn_dictation {

// The switch has no default, so a compiler can warn when Auth gains a value. Denied, Other and
// anything unlisted leave the switch and report "denied".
std::string_view auth_name(Auth status) {
  switch (status) {
    case Auth::NotDetermined:
      return "not_determined";
    case Auth::Restricted:
      return "restricted";
    case Auth::Authorized:
      return "authorized";
    case Auth::Denied:
    case Auth::Other:
      break;
  }
  return "denied";
}

// ICU normalizes the spelling, so "en-US" becomes "en_US"; without an option the process's default
// locale is used.
std::string requested_locale(const Options& options) {
  if (options.locale) return icu::Locale(options.locale->c_str()).getName();
  return icu::Locale::getDefault().getName();
}

// Names are given in English whatever the user's own locale, so the sorted list does not change
// with it.
std::string display_name(const std::string& identifier) {
  icu::UnicodeString name;
  icu::Locale(identifier.c_str()).getDisplayName(icu::Locale("en_US"), name);
  std::string out;
  name.toUTF8String(out);
  return out;
}

void run_status(PlatformSet& p, const Options& options) {
  std::string requested = requested_locale(options);
  // May be null when no recognizer fits the locale. The report then carries the requested locale,
  // and the && tests below turn both flags false without touching the pointer.
  auto recognizer = p.speech.recognizer(requested);
  auto audio = p.make_audio();
  emit({{"speech", std::string(auth_name(p.permissions.speech_status()))},
        {"microphone", std::string(auth_name(p.permissions.mic_status()))},
        {"input_device", audio->has_default_device()},
        {"locale", locale_id(recognizer ? recognizer->locale() : requested)},
        {"recognizer", recognizer && recognizer->available()},
        {"on_device", recognizer && recognizer->supports_on_device()}});
  exit_now(kExitOk);
}

void run_locales(PlatformSet& p) {
  struct Entry {
    std::string id, name;
    bool on_device;
  };
  std::vector<Entry> entries;
  for (const std::string& identifier : p.speech.supported_locales()) {
    auto recognizer = p.speech.recognizer(identifier);
    std::string id = locale_id(identifier);
    std::string name = display_name(identifier);
    // ICU may give no name; the id then stands in, so an entry always has text to show and to sort
    // by.
    entries.push_back({id, name.empty() ? id : name, recognizer && recognizer->supports_on_device()});
  }
  // UTF-8 byte order is the order of Unicode scalar values.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return std::tie(a.name, a.id) < std::tie(b.name, b.id);
  });
  Json::Array list;
  for (auto& e : entries)
    list.push_back(Json::Object{{"id", e.id}, {"name", e.name}, {"on_device", e.on_device}});
  emit({{"locales", std::move(list)}});
  exit_now(kExitOk);
}

// Only an undecided status leads to a request, and the wait runs until the callback delivers the
// answer. The exit code is kExitOk even for a refusal, so the caller has to read the "speech"
// field.
void run_authorize(PlatformSet& p) {
  Auth status = p.permissions.speech_status();
  if (status == Auth::NotDetermined)
    status =
        p.loop.wait_for<Auth>([&](std::function<void(Auth)> done) { p.permissions.request_speech(done); });
  emit({{"speech", std::string(auth_name(status))}});
  exit_now(kExitOk);
}

}  // namespace tarn_dictation
