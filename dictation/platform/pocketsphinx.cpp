// Offline recognition with pocketsphinx. One decoder per recognizer, loaded
// on its first task; a task is one utterance on its own thread: partial
// hypotheses while speech lasts, the final when the voice detector hears it
// end, or the no-speech error when none starts within the silence limit.
#include <pocketsphinx.h>
#include <unicode/locid.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <thread>

#include "dictation/platform/speech_backends.hpp"
#include "dictation/src/main_loop.hpp"

namespace tarn_dictation {

namespace {

constexpr double kSampleRate = 16000;
constexpr double kSilenceLimitSeconds = 5;
constexpr double kMaxSegmentSeconds = 15;
// A partial hypothesis is a search back through the whole utterance so far:
// it is asked for at most every quarter second of audio while the decoder
// keeps up with the microphone, and once a second while it is behind, so a
// long utterance does not fall further behind.
constexpr double kPartialEverySeconds = 0.25;
constexpr double kPartialBehindSeconds = 1.0;

struct Model {
  std::string locale;  // "en_US"
  std::filesystem::path acoustic, language, dictionary;
};

// "en-us" → "en_US".
std::string locale_of_folder(const std::string& name) {
  auto dash = name.find('-');
  if (dash == std::string::npos) return name;
  std::string region = name.substr(dash + 1);
  std::transform(region.begin(), region.end(), region.begin(),
                 [](unsigned char c) { return std::toupper(c); });
  return name.substr(0, dash) + "_" + region;
}

std::vector<Model> installed_models(const std::filesystem::path& root) {
  std::vector<Model> models;
  std::error_code ec;
  for (auto& entry : std::filesystem::directory_iterator(root, ec)) {
    std::string name = entry.path().filename().string();
    Model m{locale_of_folder(name), entry.path() / name, entry.path() / (name + ".lm.bin"),
            entry.path() / ("cmudict-" + name + ".dict")};
    if (std::filesystem::is_directory(m.acoustic, ec) && std::filesystem::is_regular_file(m.language, ec) &&
        std::filesystem::is_regular_file(m.dictionary, ec))
      models.push_back(std::move(m));
  }
  std::sort(models.begin(), models.end(), [](auto& a, auto& b) { return a.locale < b.locale; });
  return models;
}

struct Decoder {
  std::mutex lock;  // one utterance at a time
  ps_decoder_t* ps = nullptr;
};

struct TaskState {
  std::atomic<bool> cancelled{false};
  std::shared_ptr<RecognitionRequest> request;
};

class PocketsphinxTask final : public RecognitionTask {
 public:
  explicit PocketsphinxTask(std::shared_ptr<TaskState> state) : state_(std::move(state)) {}
  void cancel() override {
    state_->cancelled = true;
    state_->request->wake();
  }

 private:
  std::shared_ptr<TaskState> state_;
};

void run_utterance(MainLoop& loop, ps_decoder_t* ps, const std::shared_ptr<TaskState>& state,
                   const ResultHandler& handler) {
  auto deliver = [&](std::optional<RecognitionResult> result, std::optional<RecognitionError> error) {
    loop.post([state, handler, result = std::move(result), error = std::move(error)] {
      if (!state->cancelled) handler(result, error);
    });
  };
  auto hypothesis = [&] {
    int32 score = 0;
    const char* hyp = ps_get_hyp(ps, &score);
    return std::string(hyp ? hyp : "");
  };
  ps_start_utt(ps);
  std::vector<float> buffer;
  std::vector<int16> pcm;
  std::string last;
  bool heard = false;
  double samples = 0;
  double hypothesis_at = -kPartialEverySeconds * kSampleRate;
  while (state->request->take(buffer, state->cancelled)) {
    pcm.resize(buffer.size());
    for (size_t i = 0; i < buffer.size(); ++i)
      pcm[i] = static_cast<int16>(std::lround(std::clamp(buffer[i], -1.0f, 1.0f) * 32767.0f));
    ps_process_raw(ps, pcm.data(), pcm.size(), FALSE, FALSE);
    samples += static_cast<double>(pcm.size());
    bool in_speech = ps_get_in_speech(ps) != 0;
    heard = heard || in_speech;
    double since = samples - hypothesis_at;
    bool caught_up = state->request->pending() == 0;
    if (heard && (since >= kPartialBehindSeconds * kSampleRate ||
                  (caught_up && since >= kPartialEverySeconds * kSampleRate))) {
      hypothesis_at = samples;
      std::string text = hypothesis();
      if (text != last) {
        last = text;
        deliver(RecognitionResult{text, false}, std::nullopt);
      }
    }
    // The decoder's search grows with the utterance: a long stretch of speech
    // without a pause is cut into segments, as a platform recognizer ends its
    // task after a while. Once the audio has ended, everything still queued
    // belongs to the one final that the session waits for.
    if (heard && (!in_speech || samples >= kMaxSegmentSeconds * kSampleRate) &&
        !state->request->audio_ended()) {
      ps_end_utt(ps);
      deliver(RecognitionResult{hypothesis(), true}, std::nullopt);
      return;
    }
    if (!heard && samples >= kSilenceLimitSeconds * kSampleRate) {
      ps_end_utt(ps);
      deliver(std::nullopt, RecognitionError{kAssistantErrorDomain, kNoSpeechCode, "No speech detected"});
      return;
    }
  }
  ps_end_utt(ps);
  if (!state->cancelled) deliver(RecognitionResult{heard ? hypothesis() : "", true}, std::nullopt);
}

class PocketsphinxRecognizer final : public Recognizer {
 public:
  PocketsphinxRecognizer(MainLoop& loop, Model model) : loop_(loop), model_(std::move(model)) {}

  std::string locale() override { return model_.locale; }
  bool available() override { return true; }
  bool supports_on_device() override { return true; }

  std::unique_ptr<RecognitionTask> start_task(std::shared_ptr<RecognitionRequest> request,
                                              ResultHandler handler) override {
    auto state = std::make_shared<TaskState>();
    state->request = std::move(request);
    auto decoder = decoder_;
    auto model = model_;
    std::thread([&loop = loop_, decoder, model, state, handler = std::move(handler)] {
      std::lock_guard g(decoder->lock);
      if (!decoder->ps) {
        cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", model.acoustic.c_str(), "-lm",
                                       model.language.c_str(), "-dict", model.dictionary.c_str(), "-logfn",
                                       "/dev/null", nullptr);
        decoder->ps = config ? ps_init(config) : nullptr;
      }
      if (!decoder->ps) {
        loop.post([state, handler] {
          if (!state->cancelled)
            handler(std::nullopt,
                    RecognitionError{"pocketsphinx", 1, "The speech model couldn't be loaded."});
        });
        return;
      }
      run_utterance(loop, decoder->ps, state, handler);
    }).detach();
    return std::make_unique<PocketsphinxTask>(state);
  }

 private:
  MainLoop& loop_;
  Model model_;
  std::shared_ptr<Decoder> decoder_ = std::make_shared<Decoder>();
};

class PocketsphinxSpeech final : public Speech {
 public:
  PocketsphinxSpeech(MainLoop& loop, std::filesystem::path root)
      : loop_(loop), models_(installed_models(root)) {}

  std::vector<std::string> supported_locales() override {
    std::vector<std::string> out;
    for (auto& m : models_) out.push_back(m.locale);
    return out;
  }
  std::unique_ptr<Recognizer> recognizer(const std::string& locale) override {
    for (auto& m : models_)
      if (same_language_and_region(m.locale, locale))
        return std::make_unique<PocketsphinxRecognizer>(loop_, m);
    return nullptr;
  }

 private:
  MainLoop& loop_;
  std::vector<Model> models_;
};

}  // namespace

bool same_language_and_region(const std::string& a, const std::string& b) {
  icu::Locale la(a.c_str()), lb(b.c_str());
  return std::string_view(la.getLanguage()) == lb.getLanguage() &&
         std::string_view(la.getCountry()) == lb.getCountry();
}

std::unique_ptr<Speech> pocketsphinx_speech(MainLoop& loop, std::string model_root) {
  return std::make_unique<PocketsphinxSpeech>(loop, std::move(model_root));
}

}  // namespace tarn_dictation
