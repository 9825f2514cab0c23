// Threads: chats as a whole and what their runs leave behind, read back. The
// transcript of one run, deleting a thread's conversation data, listing and
// closing the side chats opened from a chat, the read-thread tool over the
// chats a request links, and dropping side chats when the engine opens.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine {
class Engine;
}
namespace tarn_domain::api {
struct AgentSideChat;
struct AgentTranscript;
}  // namespace tarn_domain::api

namespace tarn_engine::agent {

class Threads {
 public:
  explicit Threads(Engine& engine) : engine_(engine) {}

  // "agent.transcript": everything recorded about one run.
  boost::asio::awaitable<Result<tarn_domain::api::AgentTranscript>> agent_transcript(std::string task_id);
  // "agent.delete_thread": the thread's conversation data goes and its runs are
  // stamped deleted; false when it has no live run.
  boost::asio::awaitable<Result<bool>> delete_thread(std::string thread_id);
  // "agent.side_chats": the side chats opened from a chat, grouped by thread.
  boost::asio::awaitable<Result<std::vector<tarn_domain::api::AgentSideChat>>> side_chats(
      std::string thread_id);
  // "agent.side_close": stops a side chat's runs, then deletes it.
  boost::asio::awaitable<Result<bool>> side_close(std::string thread_id);

  // The read-thread tool: the latest turns of a chat the current chat's
  // requests link to, as one text for the model.
  boost::asio::awaitable<Result<std::string>> read_thread(std::string current_thread_id,
                                                          std::string arguments);
  // Whether a run is offered the read-thread tool: its request links a chat,
  // or a live earlier turn of its chat did.
  boost::asio::awaitable<Result<bool>> references_chats(std::string thread_id, std::string request);

  // Restart recovery: threads whose runs carry run_options.side_of are deleted.
  boost::asio::awaitable<Result<void>> discard_side_chats();

 private:
  Engine& engine_;
  std::chrono::milliseconds side_close_poll_{50};
};

}  // namespace tarn_engine::agent
