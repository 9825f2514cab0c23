// A recognizer that plays a script instead of listening, for the cases real
// audio cannot force (recognition errors, quick empty segments, a missing
// final). The file is one JSON object:
//   {"locale": "en_US", "on_device": true, "available": true,
//    "segments": [{"events": [{"at": 0.2, "partial": "Hello"},
//                             {"at": 0.5, "final": "Hello there."},
//                             {"at": 0.1, "error": 1110, "message": "..."}],
//                  "final_on_end": true}]}
// Task n plays segment n, each event `at` seconds after the task started;
// when its audio ends, a segment with final_on_end (the default) delivers a
// final holding its last partial. Tasks beyond the script wait for the end
// of their audio.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "dictation/platform/speech_backends.hpp"
#include "dictation/src/json.hpp"
#include "dictation/src/main_loop.hpp"
#include "dictation/src/output.hpp"

namespace tarn_dictation {

namespace {

// Far above any script a test writes.
constexpr size_t kMaxScriptBytes = 1 << 20;

struct Script {
  std::string locale = "en_US";
  bool on_device = true;
  bool available = true;
  std::vector<Value> segments;
  size_t next = 0;
};

struct TaskState {
  bool cancelled = false;  // main loop only
  std::string last;
  bool finished = false;
};

class ScriptedTask final : public RecognitionTask {
 public:
  explicit ScriptedTask(std::shared_ptr<TaskState> state) : state_(std::move(state)) {}
  void cancel() override { state_->cancelled = true; }

 private:
  std::shared_ptr<TaskState> state_;
};

class ScriptedRecognizer final : public Recognizer {
 public:
  ScriptedRecognizer(MainLoop& loop, std::shared_ptr<Script> script)
      : loop_(loop), script_(std::move(script)) {}
  std::string locale() override { return script_->locale; }
  bool available() override { return script_->available; }
  bool supports_on_device() override { return script_->on_device; }

  std::unique_ptr<RecognitionTask> start_task(std::shared_ptr<RecognitionRequest> request,
                                              ResultHandler handler) override {
    auto state = std::make_shared<TaskState>();
    Value segment;
    if (script_->next < script_->segments.size()) segment = script_->segments[script_->next];
    ++script_->next;
    auto live = [state] { return !state->cancelled && !state->finished; };
    if (auto events = segment.get("events"); events && events->kind == Value::Kind::Array) {
      for (const Value& e : events->items) {
        double at = e.get_number("at").value_or(0);
        loop_.after(std::chrono::duration<double>(at), [state, handler, e, live] {
          if (!live()) return;
          if (auto p = e.get_string("partial")) {
            state->last = *p;
            handler(RecognitionResult{*p, false}, std::nullopt);
          } else if (auto f = e.get_string("final")) {
            state->finished = true;
            handler(RecognitionResult{*f, true}, std::nullopt);
          } else if (auto code = e.get_number("error")) {
            state->finished = true;
            auto message = e.get_string("message");
            handler(std::nullopt,
                    RecognitionError{*code == kNoSpeechCode ? kAssistantErrorDomain : "scripted",
                                     static_cast<int>(*code),
                                     message ? *message : "The scripted recognizer failed."});
          }
        });
      }
    }
    auto final_on_end = segment.get("final_on_end");
    if (!final_on_end || final_on_end->kind != Value::Kind::Bool || final_on_end->boolean) {
      // The audio ends on the main loop or the audio thread; the final comes on the loop.
      request->on_end([&loop = loop_, state, handler, live] {
        loop.post([state, handler, live] {
          if (!live()) return;
          state->finished = true;
          handler(RecognitionResult{state->last, true}, std::nullopt);
        });
      });
    }
    return std::make_unique<ScriptedTask>(state);
  }

 private:
  MainLoop& loop_;
  std::shared_ptr<Script> script_;
};

class ScriptedSpeech final : public Speech {
 public:
  ScriptedSpeech(MainLoop& loop, std::shared_ptr<Script> script) : loop_(loop), script_(std::move(script)) {}
  std::vector<std::string> supported_locales() override { return {script_->locale}; }
  std::unique_ptr<Recognizer> recognizer(const std::string& locale) override {
    if (!same_language_and_region(script_->locale, locale)) return nullptr;
    return std::make_unique<ScriptedRecognizer>(loop_, script_);
  }

 private:
  MainLoop& loop_;
  std::shared_ptr<Script> script_;
};

// The script's text: a regular file of at most kMaxScriptBytes. Opened
// without waiting, so a FIFO named here cannot hold the program before it
// could honour "stop"; nothing (and a note) for anything else.
std::optional<std::string> read_script(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    note("recognizer script not read: " + std::string(std::strerror(errno)));
    return std::nullopt;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    note("recognizer script not read: not a regular file");
    return std::nullopt;
  }
  std::string text;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      note("recognizer script not read: " + std::string(std::strerror(errno)));
      return std::nullopt;
    }
    if (n == 0) return text;
    // Checked as it grows: the file may grow while it is read.
    if (text.size() + static_cast<size_t>(n) > kMaxScriptBytes) {
      note("recognizer script not read: larger than " + std::to_string(kMaxScriptBytes) + " bytes");
      return std::nullopt;
    }
    text.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

std::unique_ptr<Speech> scripted_speech(MainLoop& loop, std::string script_file) {
  auto script = std::make_shared<Script>();
  auto text = read_script(script_file);
  if (auto doc = text ? parse(*text) : std::nullopt; doc && doc->kind == Value::Kind::Object) {
    if (auto l = doc->get_string("locale")) script->locale = *l;
    if (auto v = doc->get("on_device"); v && v->kind == Value::Kind::Bool) script->on_device = v->boolean;
    if (auto v = doc->get("available"); v && v->kind == Value::Kind::Bool) script->available = v->boolean;
    if (auto v = doc->get("segments"); v && v->kind == Value::Kind::Array) script->segments = v->items;
  }
  return std::make_unique<ScriptedSpeech>(loop, std::move(script));
}

}  // namespace tarn_dictation
