// tarn-core: answers --build-info, or runs one session over stdin/stdout.
#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tarn-desktop-core/src/build_info.hpp"
#include "tarn-desktop-core/src/codec.hpp"
#include "tarn-desktop-core/src/config.hpp"
#include "tarn-desktop-core/src/crash_reports.hpp"
#include "tarn-desktop-core/src/exit.hpp"
#include "tarn-desktop-core/src/log.hpp"
#include "tarn-desktop-core/src/session.hpp"
#include "tarn-engine/src/runtime/child_guard.hpp"
#include "tarn-engine/src/runtime/panic.hpp"
#include "tarn-engine/src/util/test_knobs.hpp"

namespace {

// Writing to an output whose reader has gone must fail with EPIPE, not end the
// process; set before main runs.
[[gnu::constructor]] void ignore_sigpipe() { ::signal(SIGPIPE, SIG_IGN); }

namespace core = tarn_desktop_core;

// A standard descriptor the process was started without is filled with
// /dev/null before anything else is opened: otherwise the next file opened
// takes its number, and answers or log lines reach that file. It is opened so
// that using it fails as using the closed descriptor would: input write-only,
// outputs read-only.
void fill_closed_standard_descriptors() {
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int null_fd = ::open("/dev/null", (fd == STDIN_FILENO ? O_WRONLY : O_RDONLY));
    if (null_fd < 0 || null_fd == fd) continue;  // the lowest free number: normally fd itself
    ::dup2(null_fd, fd);
    ::close(null_fd);
  }
}

void smoke_panic() {
  std::thread t([] {
    tarn_engine::install_alternate_signal_stack();
    pthread_setname_np(pthread_self(), "smoke-panic");
    try {
      throw tarn_engine::Panic("smoke: a deliberate panic to test crash reports");
    } catch (...) {
      tarn_engine::handle_panic(std::current_exception());
    }
  });
  t.join();
}

}  // namespace

int main(int argc, char** argv) {
  fill_closed_standard_descriptors();
  core::take_engine_lines();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "--build-info") {
    namespace bi = core::build_info;
    // Keys in sorted order; every value is plain text without escapes.
    std::string line = fmt::format(R"({{"profile":"{}","source_sha256":"{}","target":"{}","version":"{}"}})"
                                   "\n",
                                   bi::profile, bi::source_sha256, bi::target, bi::version);
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
    return 0;
  }

  // Forked now, while the process is small and has one thread.
  tarn_engine::runtime::start_child_guard();

  std::optional<boost::asio::io_context> io;
  try {
    io.emplace(1);
  } catch (const std::exception& e) {
    core::log(fmt::format("failed to start runtime: {}", e.what()));
    return 1;
  }
  core::log(fmt::format("starting v{}", core::build_info::version));

  auto config = core::CoreConfig::from_args(args);
  if (!config) {
    core::log(config.error());
    return core::EXIT_BAD_COMMAND_LINE;
  }
  // Before anything reads a knob: the pause points and the limits some parts read once.
  if (config->test_profile) tarn_engine::util::enable_test_knobs();
  if (config->data_dir) core::crash_reports::install_panic_hook(*config->data_dir / "crash-reports");
  if (config->smoke_panic) smoke_panic();

  // Close-on-exec from the start: no child process may inherit the protocol's pipes.
  core::Stream input(*io, ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0));
  core::Stream output(*io, ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0));
  core::widen_pipe(input.native_handle());
  core::widen_pipe(output.native_handle());
  std::optional<core::Exit> exit;
  boost::asio::co_spawn(*io, core::serve(input, output, std::move(*config)),
                        [&](std::exception_ptr e, core::Exit result) {
                          if (e) {
                            tarn_engine::handle_panic(e);
                            exit = core::Exit::Io;
                          } else {
                            exit = result;
                          }
                          io->stop();
                        });
  io->run();
  core::Exit result = exit.value_or(core::Exit::Io);
  core::log(fmt::format("exiting: {}", core::exit_name(result)));
  std::fflush(stdout);
  // Tasks still running (workers, requests cut short) get no further time.
  std::_Exit(core::exit_code(result));
}
