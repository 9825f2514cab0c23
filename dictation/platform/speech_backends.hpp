// The two recognizers behind make_speech.
#pragma once
#include <memory>
#include <string>

#include "dictation/platform/speech.hpp"

namespace tarn_dictation {

std::unique_ptr<Speech> pocketsphinx_speech(MainLoop& loop, std::string model_root);
std::unique_ptr<Speech> scripted_speech(MainLoop& loop, std::string script_file);

// Whether two locale identifiers name the same language and region.
bool same_language_and_region(const std::string& a, const std::string& b);

}  // namespace tarn_dictation
