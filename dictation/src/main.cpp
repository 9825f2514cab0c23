// tarn-dictation: speech and microphone permission, recognition locales and
// streamed dictation, as JSON lines on standard output.
#include <csignal>
#include <set>
#include <string>
#include <vector>

#include "dictation/src/output.hpp"
#include "dictation/src/platform_set.hpp"
#include "dictation/src/self_test.hpp"

using namespace tarn_dictation;

int main(int argc, char** argv) {
  fill_standard_descriptors();
  // A reader that went away shows as a failed write, which listen handles;
  // the signal would end the process mid-line.
  std::signal(SIGPIPE, SIG_IGN);
  if (argc < 2) usage();
  std::string cmd = argv[1];
  std::vector<std::string> words(argv + 2, argv + argc);

  std::set<std::string> allowed;
  if (cmd == "status") {
    allowed = {"--locale"};
  } else if (cmd == "listen") {
    allowed = {"--locale", "--on-device-only", "--max-seconds"};
  } else if (cmd != "locales" && cmd != "authorize" && cmd != "self-test") {
    usage();
  }
  auto options = parse_options(words, allowed);
  if (!options) usage();

  if (cmd == "self-test") {
    auto result = self_test(Writer{});
    emit(self_test_line(result));
    exit_now(result.failed.empty() ? kExitOk : kExitFailure);
  }

  MainLoop loop;
  auto permissions = environment_permissions(loop);
  auto speech = make_speech(loop);
  PlatformSet p{loop, *permissions, *speech, &pulse_audio_input};
  if (cmd == "status") run_status(p, *options);
  if (cmd == "locales") run_locales(p);
  if (cmd == "authorize") run_authorize(p);
  run_listen(p, *options);
}
