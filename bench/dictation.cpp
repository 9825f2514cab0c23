// The real-time factor of `tarn-dictation listen`: about 60 s of espeak-ng
// speech fed through a PulseAudio daemon of its own (a pipe source, at real
// time or faster), the program's CPU time over the audio's length, beside
// pocketsphinx_continuous -infile on the same samples. Both texts are printed.
//   build/bin/bench_dictation [feed speed, default 1 (real time)]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "bench/figures.hpp"
#include "tests/dictation/harness.hpp"

namespace {

namespace dt = tarn_dictation_test;

// Turns one text into a single block of samples and has two recognizers process it. The samples go
// live into a private audio daemon that the listen process records from, and into a WAV file that
// the peer reads at full speed. Listen must report ready before feeding starts, gets its stop
// command only after the feed has ended, and is waited for before the peer runs. CPU time over
// audio length is the figure to compare, since listen's elapsed time is set by the feed speed.
const char* kText =
    "The weather was clear this morning, so we walked along the river to the old market. "
    "Many people were buying fresh bread, apples and cheese for the weekend. "
    "After lunch we went back home and started to work on the new project. "
    "The first task was to read the plan and write a short list of questions. "
    "Later in the afternoon the team met to talk about the design and the budget. "
    "Everyone agreed that the program should be simple, fast and easy to test. "
    "We will meet again next week to look at the results and decide what to do next. "
    "In the evening I called my sister and we talked about her trip to the mountains. "
    "She said the hotel was small but the food was very good and the people were kind. "
    "Tomorrow I want to get up early, go for a run and then finish the report. "
    "The report must be ready on Friday, because the meeting starts at nine in the morning. "
    "Please remember to send me the numbers from last month before Thursday. ";

// CPU time is user plus system time; both durations are in seconds.
struct Peer {
  std::string text;
  double cpu_seconds = 0;
  double wall_seconds = 0;
};

// Starts the program with fork and exec instead of a shell, so the usage collected belongs to the
// recognizer alone.
Peer run_peer(const std::string& wav) {
  Peer peer;
  std::string out_file = wav + ".txt";
  auto t0 = tarn_bench::Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    // Redirects standard output before exec, which keeps the open descriptor, so the recognized
    // text lands in the file.
    FILE* out = std::freopen(out_file.c_str(), "w", stdout);
    (void)out;
    execlp("pocketsphinx_continuous", "pocketsphinx_continuous", "-infile", wav.c_str(), "-logfn",
           "/dev/null", nullptr);
    // Reached only if exec failed. _exit skips the exit handlers and buffered output inherited
    // from the parent, and 127 makes the status check below fail.
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  // wait4 returns the usage of this one child. Totals over all waited-for children could include
  // the listen process that ran earlier.
  wait4(pid, &status, 0, &usage);
  peer.wall_seconds = tarn_bench::ms_since(t0) / 1000;
  // Microseconds are scaled to seconds: 1 s and 500,000 µs of user time plus 250,000 µs of system
  // time give 1.75.
  peer.cpu_seconds = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
                     usage.ru_stime.tv_usec / 1e6;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) tarn_bench::fail("pocketsphinx_continuous failed");
  // One line per utterance; joined with spaces as listen joins its segments.
  std::string lines = dt::read_file(out_file);
  for (char& c : lines)
    if (c == '\n') c = ' ';
  while (!lines.empty() && lines.back() == ' ') lines.pop_back();
  peer.text = lines;
  return peer;
}

}  // namespace

int main(int argc, char** argv) {
  double speed = argc > 1 ? std::atof(argv[1]) : 1.0;
  // Written as a negation so that NaN is refused as well. Text that is not a number becomes 0 and
  // is refused too.
  if (!(speed > 0)) tarn_bench::fail("usage: bench_dictation [feed speed > 0]");
  std::string audio = dt::speech_audio(kText, 0.3, 1.0);
  // Two bytes per sample at 16,000 samples a second: 1,920,000 bytes are 60 seconds.
  double audio_seconds = static_cast<double>(audio.size()) / 2 / 16000;

  dt::TempDir dir;
  std::string raw = (dir.path() / "speech.raw").string();
  std::string wav = (dir.path() / "speech.wav").string();
  {
    FILE* f = std::fopen(raw.c_str(), "wb");
    std::fwrite(audio.data(), 1, audio.size(), f);
    std::fclose(f);
  }
  // Raw audio has no header, so the flags must state the rate, width and channel count assumed in
  // the length above.
  if (dt::sh("sox -r 16000 -c 1 -b 16 -e signed -t raw " + raw + " " + wav) != 0)
    tarn_bench::fail("sox failed");

  dt::Pulse pulse;
  // The limit of an hour is far above the clip's length, so at ordinary speeds the stop command
  // ends the recording.
  dt::Child child({"listen", "--locale", "en_US", "--max-seconds", "3600"}, pulse.env());
  auto ready = child.out_line(std::chrono::seconds(30));
  if (!ready || ready->find("\"ready\"") == std::string::npos) tarn_bench::fail("no ready line");
  auto t0 = tarn_bench::Clock::now();
  std::string final_text;
  size_t partials = 0, levels = 0;
  double final_ms = 0, fed_seconds = 0;
  tarn_bench::Clock::time_point t_stop;
  // Tallies one output line and returns true only for the final one. A line without an event
  // counts as nothing. t_stop is captured by reference because it is set only after the feed.
  auto count = [&](const std::string& line) {
    auto j = nlohmann::json::parse(line);
    std::string event = j.value("event", "");
    if (event == "partial") ++partials;
    if (event == "level") ++levels;
    if (event == "final") {
      final_text = j["text"];
      final_ms = tarn_bench::ms_since(t_stop);
      return true;
    }
    return false;
  };
  {
    // The lines are read while the audio goes in, as the desktop application
    // does: a reader that falls behind would hold up the program's audio thread.
    dt::Feeder feed(pulse.fifo("mic"), audio, speed);
    // The planned end of the feed: 60 seconds of audio at speed 2 end 30 seconds after t0. The
    // cast is needed because a floating-point duration does not convert to clock ticks by itself.
    auto fed = t0 + std::chrono::duration_cast<tarn_bench::Clock::duration>(
                        std::chrono::duration<double>(audio_seconds / speed));
    while (tarn_bench::Clock::now() < fed)
      if (auto line = child.out_line(std::chrono::milliseconds(100))) count(*line);
    // The deadline above is only an estimate; joining waits for the feeder itself before the fed
    // time is taken.
    feed.join();
    fed_seconds = tarn_bench::ms_since(t0) / 1000;
  }
  // Taken before the command is written, so the delay to the final text includes its delivery.
  t_stop = tarn_bench::Clock::now();
  child.write_stdin("{\"cmd\":\"stop\"}\n");
  // Partial and level lines may still be queued ahead of the final one, so reading goes on until
  // it appears or no line comes for 120 seconds.
  while (auto line = child.out_line(std::chrono::seconds(120)))
    if (count(*line)) break;
  child.wait(std::chrono::seconds(30));
  Peer peer = run_peer(wav);

  std::printf("audio: %.1f s of speech, fed through PulseAudio at %.2fx real time (%.1f s)\n", audio_seconds,
              speed, fed_seconds);
  // The factor is CPU seconds per second of audio: 6 seconds for a 60-second clip print 0.100.
  std::printf(
      "tarn-dictation listen: %.2f s CPU, real-time factor %.3f; final %.0f ms after stop; %zu partial, "
      "%zu level lines\n",
      child.cpu_seconds(), child.cpu_seconds() / audio_seconds, final_ms, partials, levels);
  std::printf(
      "pocketsphinx_continuous -infile: %.2f s CPU, %.2f s wall, real-time factor %.3f (CPU), %.3f (wall)\n",
      peer.cpu_seconds, peer.wall_seconds, peer.cpu_seconds / audio_seconds,
      peer.wall_seconds / audio_seconds);
  std::printf("listen text: %s\n", final_text.c_str());
  std::printf("peer text:   %s\n", peer.text.c_str());
  return 0;
}
