#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "tarn-engine/src/processes/process_net.hpp"

namespace tarn_engine::processes {

boost::asio::awaitable<std::optional<std::string>> process_net(Engine&, std::string) { co_return std::nullopt; }

}  // namespace tarn_engine::processes
