// "run_engine": one desktop engine the person selected for the task, run as
// a child on their Mac in the run's live project folder, outside any
// sandbox, bounded in time and output and stopped with its whole process
// group when the run is cancelled. What it changed in the project becomes
// the run's changes; one generated file may be registered as an output.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string>

#include "domain/json/record.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine {
class Engine;
}

namespace tarn_engine::agent {
struct RunCtx;
struct Work;
}  // namespace tarn_engine::agent

namespace tarn_engine::agent::native {

struct NativeArgs {
  std::string engine;
  std::string action;
  std::string path;
  std::string script;
  std::string scheme;
  std::string destination;
  std::string output;

  bool operator==(const NativeArgs&) const = default;
};
TARN_JSON_RECORD(NativeArgs, TARN_FIELD(engine), TARN_FIELD(action), TARN_FIELD(path).defaulted(),
                 TARN_FIELD(script).defaulted(), TARN_FIELD(scheme).defaulted(),
                 TARN_FIELD(destination).defaulted(), TARN_FIELD(output).defaulted());

inline constexpr std::chrono::seconds ENGINE_LIMIT{300};
inline constexpr std::size_t OUTPUT_TAIL = 65'536;
inline constexpr std::uint64_t LARGEST_OUTPUT = 67'108'864;

struct NativeResult {
  std::string text;
  bool ok = false;
};

boost::asio::awaitable<Result<NativeResult>> run_native(Engine& engine, const RunCtx& ctx, Work& work,
                                                        NativeArgs args);

// Tests shorten the time limit (TARN_TEST_NATIVE_LIMIT_MS, read with the test root).
std::chrono::milliseconds engine_limit();

}  // namespace tarn_engine::agent::native
