// A scripted provider served on a thread of its own, so that its user may
// block on frames while the provider answers.
#pragma once
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "tests/support/scripted_provider.hpp"

namespace tarn_test {

struct ProviderThread {
  ProviderThread() : guard(io.get_executor()), server(io.get_executor()), thread([this] { io.run(); }) {}
  ~ProviderThread() {
    guard.reset();
    io.stop();
    thread.join();
  }
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
  ScriptedProvider server;
  std::thread thread;
};

}  // namespace tarn_test
