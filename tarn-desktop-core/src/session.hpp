// The session server: the one session of the process over standard input and
// output. It opens the engine, reads frames, performs the hello handshake,
// runs each request as its own cancellable task through the dispatcher, writes
// every outgoing envelope through one writer task, and at the end stops the
// engine's long-lived parts in order.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarn-desktop-core/src/config.hpp"
#include "tarn-desktop-core/src/dispatcher.hpp"
#include "tarn-desktop-core/src/exit.hpp"

namespace tarn_desktop_core {

inline constexpr std::size_t MAX_IN_FLIGHT = 64;
inline constexpr std::size_t OUT_QUEUE_CAPACITY = 256;
inline constexpr std::size_t READ_BUFFER_CAPACITY = 8192;
// Frames longer than this are read on the blocking pool.
inline constexpr std::size_t POOL_PARSE_ABOVE = 64 * 1024;
inline constexpr std::chrono::milliseconds SEMANTICS_SHUTDOWN_BOUND{1500};
inline constexpr std::chrono::milliseconds EGRESS_SHUTDOWN_BOUND{1200};
// A tick under way (its page reads take at most five seconds) ends before the
// process does, so the runs it starts are recorded.
inline constexpr std::chrono::milliseconds PRODUCT_SHUTDOWN_BOUND{10'000};
// After the stop sequence, how long requests still running may take to
// answer before the session answers them itself.
inline constexpr std::chrono::milliseconds REQUESTS_END_BOUND{2000};

using DispatchFn = std::function<boost::asio::awaitable<Result<nlohmann::json>>(
    nlohmann::json params, const EngineState& state, std::string_view method, CancellationToken token)>;

// One step of the ordered shutdown; a bounded step is abandoned at its bound.
struct ShutdownStep {
  std::string_view name;
  std::function<boost::asio::awaitable<void>()> run;
  std::optional<std::chrono::milliseconds> bound;
};

// The engine's shutdown steps in their order.
std::vector<ShutdownStep> engine_shutdown_steps(std::shared_ptr<tarn_engine::Engine> engine);
// Runs the steps strictly one after another; a failing step does not stop the next.
boost::asio::awaitable<void> run_shutdown_steps(std::vector<ShutdownStep> steps);

using Stream = boost::asio::posix::stream_descriptor;

// Opens the engine as the configuration says, then runs the session.
boost::asio::awaitable<Exit> serve(Stream& input, Stream& output, CoreConfig config);

// The session proper, with the engine state already decided.
boost::asio::awaitable<Exit> run_session(Stream& input, Stream& output, EngineState state,
                                         DispatchFn dispatch, std::vector<ShutdownStep> shutdown_steps);

// "[1, 2]": the debug text of a list of protocol versions.
std::string versions_debug(const std::vector<std::uint32_t>& versions);

}  // namespace tarn_desktop_core
