// The program's bundle information: the texts the system shows when it asks
// for the permissions (a property list embedded in the macOS build).
#pragma once
#include <array>
#include <string_view>
#include <utility>

namespace tarn_dictation {

inline constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kBundleInfo{{
    {"CFBundleIdentifier", "app.vireo.desktop.dictation"},
    {"CFBundleName", "Vireo Dictation"},
    {"CFBundleVersion", "1"},
    {"CFBundleShortVersionString", "1.0"},
    {"NSMicrophoneUsageDescription", "Vireo uses the microphone while you dictate a message."},
    {"NSSpeechRecognitionUsageDescription",
     "Vireo turns what you dictate into text, on this Mac when it can."},
}};

}  // namespace tarn_dictation
