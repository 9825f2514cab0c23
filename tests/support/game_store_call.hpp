// A game request answered by the engine's game store in process, as the
// envelope a frame client would read: {"ok", "body": {"value"}} or
// {"ok": false, "error": {"message"}} ("bad params" when the params are no
// GameRequest). For tests and benches that drive the store without a core.
#pragma once
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "domain/api/games.hpp"
#include "domain/json/record.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/games/games.hpp"
#include "tests/support/run_async.hpp"

namespace tarn_test {

inline nlohmann::json game_store_call(boost::asio::io_context& io, tarn_engine::Engine& engine,
                                      std::string_view method, const nlohmann::json& params) {
  auto request = tarn_domain::json::from_value<tarn_domain::api::GameRequest>(params);
  if (!request) return {{"ok", false}, {"error", {{"message", "bad params"}}}};
  auto r = run_async(io, engine.games().game_request(std::string(method), std::move(*request)));
  if (!r) return {{"ok", false}, {"error", {{"message", r.error().message}}}};
  return {{"ok", true}, {"body", {{"value", std::move(*r)}}}};
}

}  // namespace tarn_test
