// Storage::start_model_call: the write transaction around the opening
// statements of spend accounting. It lives beside those statements, so that
// storage, below the provider, includes none of its headers.
#include "tarn-engine/src/provider/spend_store.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/util/ids.hpp"

namespace tarn_engine::storage {

boost::asio::awaitable<Result<void>> Storage::start_model_call(
    std::string task_id, std::string call_id, std::uint32_t turn, std::string model_requested,
    std::optional<std::int64_t> maximum_micros) const {
  auto tx_r = co_await write_tx();
  auto tx = CO_TRY(std::move(tx_r));
  const std::int64_t now = util::now_ms();
  // By value: a cancelled wait leaves the job running on the pool after this frame is gone.
  auto statements = [](Connection& c, auto& task_id, auto& call_id, auto& turn, auto& model_requested,
                       auto& maximum_micros, auto& now) {
    return spend::open_call(c, task_id, call_id, turn, model_requested, maximum_micros, now);
  };
  auto done = co_await tx.run(statements, task_id, call_id, turn, model_requested, maximum_micros, now);
  CO_TRY(std::move(done));
  auto committed = co_await tx.commit();
  CO_TRY(std::move(committed));
  co_return ok();
}

}  // namespace tarn_engine::storage
