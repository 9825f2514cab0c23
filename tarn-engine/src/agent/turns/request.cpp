#include "tarn-engine/src/agent/turns/request.hpp"

#include <utility>
#include <variant>

#include "tarn-engine/src/agent/attachments/attachments.hpp"
#include "tarn-engine/src/agent/lifecycle/runs.hpp"
#include "tarn-engine/src/agent/turns/compaction.hpp"
#include "tarn-engine/src/agent/turns/efficiency.hpp"
#include "tarn-engine/src/provider/messages.hpp"
#include "tarn-engine/src/runtime/lend.hpp"
#include "tarn-engine/src/util/ids.hpp"

namespace tarn_engine::agent::request {

namespace asio = boost::asio;
using nlohmann::json;
using tarn_domain::api::AssistantItem;
using tarn_domain::api::ConversationItem;
using tarn_domain::api::ToolItem;
using tarn_domain::api::UserItem;

namespace {

using Items = std::vector<ConversationItem>;

// Runs `fn(items, job)` on the blocking pool with the run's items lent to it
// when `large`, in place otherwise. `fn` is captureless; `job` carries its
// other inputs and its results.
template <class F, class Job>
asio::awaitable<void> over_items(bool large, Items& items, Job& job, F fn) {
  if (!large) {
    fn(items, job);
    co_return;
  }
  auto run = [](Items& items, Job& job) {
    F{}(items, job);
    return true;
  };
  // Named: GCC 12 destroys a temporary inside co_await twice.
  auto lent = runtime::lend_blocking(run, items, job);
  (void)co_await std::move(lent);
}

// The same with nothing lent: `job` alone, moved in and back.
template <class F, class Job>
asio::awaitable<void> on_pool_if(bool large, Job& job, F fn) {
  if (!large) {
    fn(job);
    co_return;
  }
  auto run = [](Job& job) {
    F{}(job);
    return true;
  };
  auto lent = runtime::lend_blocking(run, job);
  (void)co_await std::move(lent);
}

// The messages as one compact JSON array, each written once. Strict, as the
// digest of the request's messages always was: with valid UTF-8 these are
// the bytes the request carries.
std::string array_text(const std::vector<json>& messages) {
  std::string out = "[";
  // Straight into the one text, not a text per message copied in.
  nlohmann::detail::serializer<json> writer(nlohmann::detail::output_adapter<char, std::string>(out), ' ');
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i != 0) out += ',';
    writer.dump(messages[i], false, false, 0);
  }
  out += ']';
  return out;
}

std::size_t item_bytes(const ConversationItem& item) {
  if (const auto* user = std::get_if<UserItem>(&item)) return user->text.size();
  if (const auto* tool = std::get_if<ToolItem>(&item)) return tool->content.size();
  const auto& answer = std::get<AssistantItem>(item);
  std::size_t n = answer.text.size();
  for (const auto& call : answer.tool_calls) n += call.arguments.size();
  if (answer.reasoning) n += answer.reasoning->text.size();
  return n;
}

}  // namespace

std::size_t conversation_bytes(const Items& items) {
  std::size_t n = 0;
  for (const auto& item : items) n += item_bytes(item);
  return n;
}

asio::awaitable<Folded> fold(const RunFacts& ctx, Work& work) {
  struct Job {
    std::optional<CompactionState> compaction;
    std::string system_prompt;
    bool cache = false;
    Folded out;
  } job{work.compaction, ctx.system_prompt, ctx.prompt_cache, {}};
  job.out.large = conversation_bytes(work.items) >= POOL_FROM;
  co_await over_items(job.out.large, work.items, job, [](Items& items, Job& job) {
    auto [folded, removed] = efficiency::dedupe_reads(compact::wire_items(items, job.compaction));
    job.out.messages = provider::wire_messages_cached(job.system_prompt, folded, job.cache);
    job.out.items = std::move(folded);
    job.out.removed = removed;
  });
  co_return std::move(job.out);
}

asio::awaitable<std::size_t> sent_size(const RunFacts& ctx, Work& work,
                                       std::optional<CompactionState> compaction) {
  struct Job {
    std::optional<CompactionState> compaction;
    std::string system_prompt;
    std::size_t size = 0;
  } job{std::move(compaction), ctx.system_prompt};
  co_await over_items(
      conversation_bytes(work.items) >= POOL_FROM, work.items, job, [](Items& items, Job& job) {
        auto [folded, removed] = efficiency::dedupe_reads(compact::wire_items(items, job.compaction));
        (void)removed;
        job.size = array_text(provider::wire_messages(job.system_prompt, folded)).size();
      });
  co_return job.size;
}

asio::awaitable<Written> write(Folded folded, Work& work, std::vector<json> evidence, json tools) {
  std::vector<json> none;
  std::vector<json>& images = work.attachment_images ? *work.attachment_images : none;
  struct Job {
    Folded folded;
    std::vector<json> images;
    std::vector<json> evidence;
    json tools;
    Written out;
  } job{std::move(folded), std::move(images), std::move(evidence), std::move(tools), {}};
  // Images and screenshots are large whatever the conversation.
  job.out.large = job.folded.large || !job.images.empty() || !job.evidence.empty();
  co_await on_pool_if(job.out.large, job, [](Job& job) {
    std::vector<json> messages = attachments::with_images(std::move(job.folded.messages), job.images);
    for (auto& m : job.evidence) messages.push_back(std::move(m));
    job.out.messages_text = array_text(messages);
    job.out.policy = efficiency::request_cache_policy(messages, job.out.messages_text);
    job.out.tools_text = job.tools.dump();
    job.out.tools_digest = util::digest_hex(std::string_view(job.out.tools_text));
    // What the request no longer needs goes here, off the engine thread.
    messages = {};
    job.folded = {};
    job.evidence = {};
    job.tools = json();
  });
  images = std::move(job.images);
  co_return std::move(job.out);
}

asio::awaitable<std::shared_ptr<const std::string>> body(Written& written, std::string model,
                                                         provider::ChatOptions options) {
  struct Job {
    std::string messages_text;
    std::string tools_text;
    std::string model;
    provider::ChatOptions options;
    std::shared_ptr<const std::string> body;
  } job{
      std::exchange(written.messages_text, {}), written.tools_text, std::move(model), std::move(options), {}};
  co_await on_pool_if(written.large, job, [](Job& job) {
    job.body = std::make_shared<const std::string>(
        provider::chat_body(job.messages_text, job.model, job.tools_text, job.options));
    job.messages_text = {};
  });
  co_return std::move(job.body);
}

}  // namespace tarn_engine::agent::request
