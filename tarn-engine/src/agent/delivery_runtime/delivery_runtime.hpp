// Holding a run to its delivery contract while it works and when it
// finishes: strengthening the contract from the task's files, the browser
// part of the verification, and the run's efficiency evidence rows.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine {
class Engine;
}

namespace tarn_engine::agent {

struct RunCtx;
struct RunFacts;
struct Work;

struct BrowserDelivery {
  enum Kind : std::uint8_t { Passed, RepairStarted, NotVerified, Failed };
  Kind kind = Passed;
  std::string message;
};

// Sets the contract's browser, persistence and multitouch flags the task's
// files or objective now call for (never clearing one), and stores it.
boost::asio::awaitable<Result<void>> freeze_delivery(Engine& engine, const RunFacts& ctx, Work& work);
boost::asio::awaitable<Result<BrowserDelivery>> verify_browser_delivery(Engine& engine, const RunCtx& ctx,
                                                                        Work& work);
// The problem is a confirmed defect of the page, not missing or stale evidence.
bool browser_defect(std::string_view problem);

// The games subsystem's answer on the recorded browser evidence: none when it
// satisfies the contract, else the problem sentence.
struct BrowserEvidence {
  std::optional<std::string> problem;
};
boost::asio::awaitable<BrowserEvidence> verify_browser_contract(Engine& engine, std::string task_id,
                                                                std::string source_digest, bool persistence,
                                                                bool multitouch);

}  // namespace tarn_engine::agent
