// What the dictation tests and benchmark drive: the built tarn-dictation as
// a child with its three pipes, a PulseAudio daemon of the test's own (its
// socket in a temporary folder, pipe sources fed by the test) and speech
// made by espeak-ng and sox.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tarn_dictation_test {

using Clock = std::chrono::steady_clock;
using Env = std::map<std::string, std::string>;

std::filesystem::path dictation_bin();

// A fresh folder under the system's temporary folder, removed at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Runs a shell command; gives its exit status (-1 when it did not exit).
int sh(const std::string& command);
// A shell command's standard output.
std::string sh_output(const std::string& command);

// What the program's standard output is: a pipe, one end of a pair of
// stream sockets (as Node's child processes are given), or none: closed
// when it starts (as by `>&-`).
enum class Stdout { Pipe, Socket, Closed };

class Child {
 public:
  // The program with `args`, this process's environment without any
  // TARN_DICTATION_ or PULSE_ variable, then `env`.
  Child(const std::vector<std::string>& args, const Env& env, Stdout out = Stdout::Pipe);
  ~Child();

  void write_stdin(const std::string& bytes);
  void close_stdin();
  void close_stdout();
  // A socket's reading side shut down, its descriptor kept.
  void stop_reading_stdout();
  // Sets the capacity of the standard output pipe; gives the capacity set.
  int resize_stdout_pipe(int bytes);
  // Bytes the program wrote to standard output that this side has not read.
  int unread_stdout() const;
  // Writes one line of spaces into the program's standard output pipe from
  // this side (a stand-in for lines a slow reader has not read yet), so
  // that at most `room` bytes of the pipe stay free; gives the line written
  // (without its line feed), nothing when the pipe had no such room.
  std::optional<std::string> stuff_stdout(int room);
  // The next line of standard output or error (without its line feed);
  // nothing at the end of the stream or after `timeout`.
  std::optional<std::string> out_line(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::optional<std::string> err_line(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Lines up to the stream's end.
  std::vector<std::string> rest_of_out(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::vector<std::string> rest_of_err(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // The raw wait status; kills the child after `timeout`.
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  pid_t pid() const { return pid_; }
  // User and system time the child used, once it was waited for.
  double cpu_seconds() const { return cpu_seconds_; }

 private:
  struct Stream {
    int fd = -1;
    std::string buffer;
    bool eof = false;
  };
  std::optional<std::string> line(Stream& s, std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int in_ = -1;
  Stream out_, err_;
  std::optional<int> status_;
  double cpu_seconds_ = 0;
};

// Exit code of a wait status, or -1000 - signal for a signalled child.
int exit_code(int status);

// A PulseAudio daemon with a native socket and a pipe source "mic" (the
// default source) unless `with_source` is false.
class Pulse {
 public:
  explicit Pulse(bool with_source = true);
  ~Pulse();
  std::string server() const { return "unix:" + (dir_.path() / "native").string(); }
  Env env() const { return {{"PULSE_SERVER", server()}}; }
  // pactl with these arguments against this daemon; gives its output.
  std::string pactl(const std::string& args) const;
  // One command of the daemon's own command language (through its command
  // socket, loaded on first use); gives the daemon's answer, empty when the
  // command did what it said.
  std::string command(const std::string& line) const;
  // Loads a pipe source of this name (s16le mono 16 kHz); gives the module index.
  std::string add_source(const std::string& name) const;
  std::filesystem::path fifo(const std::string& name) const { return dir_.path() / name; }
  // Ends the daemon with SIGKILL, as a crash of the sound server would.
  void kill_now();

 private:
  TempDir dir_;
  pid_t pid_ = -1;
};

// Writes raw s16le mono 16 kHz audio into a pipe source, `speed` times real
// time, in 1024-frame pieces, on its own thread; a piece the source does not
// take at once is dropped.
class Feeder {
 public:
  Feeder(std::filesystem::path fifo, std::string audio, double speed = 1.0);
  ~Feeder();
  void join();
  // Ends the feed early, within one piece; returns once the thread has ended.
  void stop();

 private:
  std::atomic<bool> stopped_{false};
  std::thread thread_;
};

// espeak-ng's en-US voice saying `text`, made 16 kHz s16le mono by sox, with
// `pad_before`/`pad_after` seconds of silence.
std::string speech_audio(const std::string& text, double pad_before = 0.3, double pad_after = 1.0);
// A steady sine tone of this amplitude, and sox's RMS of the same samples.
std::string tone_audio(double seconds, double amplitude, double* sox_rms);
std::string read_file(const std::filesystem::path& p);

}  // namespace tarn_dictation_test
