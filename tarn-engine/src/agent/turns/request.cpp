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

// One message as compact JSON. Strict, as the digest of the request's
// messages always was: with valid UTF-8 these are the bytes the request
// carries.
std::string message_text(const json& message) {
  std::string out;
  nlohmann::detail::serializer<json> writer(nlohmann::detail::output_adapter<char, std::string>(out), ' ');
  writer.dump(message, false, false, 0);
  return out;
}

// Brings the memo's message texts to `items`: an entry whose item differs
// is written anew (the item moved in), entries past the end go.
void refresh(Memo& memo, Items& items) {
  memo.messages.resize(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto& kept = memo.messages[i];
    if (!kept.text.empty() && kept.item == items[i]) continue;
    kept.text = message_text(provider::wire_message(items[i]));
    kept.item = std::move(items[i]);
  }
}

// The system message's text, with or without its breakpoint.
const std::string& system_text(Memo& memo, const std::string& prompt, bool cache) {
  if (memo.system_prompt != prompt) {
    memo.system_prompt = prompt;
    memo.system_texts[0].clear();
    memo.system_texts[1].clear();
  }
  std::string& text = memo.system_texts[cache ? 1 : 0];
  if (text.empty()) text = message_text(provider::system_message(prompt, cache));
  return text;
}

// The conversation after `compaction`, folded, with the memo's folding.
std::pair<Items, std::uint64_t> folded_items(const Items& items,
                                             const std::optional<CompactionState>& compaction, Memo& memo) {
  return efficiency::dedupe_reads(compact::wire_items(items, compaction), &memo.fold);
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

ToolList list_tools(const json& tools) {
  ToolList out;
  if (tools.is_array())
    for (const auto& t : tools)
      if (t.is_object() && t.contains("function") && t["function"].contains("name") &&
          t["function"]["name"].is_string())
        out.names.push_back(t["function"]["name"].get<std::string>());
  out.text = tools.dump();
  out.digest = util::digest_hex(std::string_view(out.text));
  return out;
}

Memo& memo_of(Work& work) {
  if (!work.request_memo) work.request_memo = std::make_shared<Memo>();
  return *work.request_memo;
}

asio::awaitable<Folded> fold(Work& work) {
  struct Job {
    std::optional<CompactionState> compaction;
    Memo* memo = nullptr;
    Folded out;
  } job{work.compaction, &memo_of(work), {}};
  job.out.large = conversation_bytes(work.items) >= POOL_FROM;
  co_await over_items(job.out.large, work.items, job, [](Items& items, Job& job) {
    auto [folded, removed] = folded_items(items, job.compaction, *job.memo);
    job.out.items = std::move(folded);
    job.out.removed = removed;
  });
  co_return std::move(job.out);
}

asio::awaitable<std::size_t> sent_size(const RunFacts& ctx, Work& work,
                                       std::optional<CompactionState> compaction) {
  struct Job {
    std::optional<CompactionState> compaction;
    const std::string* system_prompt = nullptr;
    Memo* memo = nullptr;
    std::size_t size = 0;
  } job{std::move(compaction), &ctx.system_prompt, &memo_of(work)};
  co_await over_items(conversation_bytes(work.items) >= POOL_FROM, work.items, job,
                      [](Items& items, Job& job) {
                        auto [folded, removed] = folded_items(items, job.compaction, *job.memo);
                        (void)removed;
                        refresh(*job.memo, folded);
                        // "[" system ("," message)* "]"
                        std::size_t size = 2 + system_text(*job.memo, *job.system_prompt, false).size();
                        for (const auto& kept : job.memo->messages) size += 1 + kept.text.size();
                        job.size = size;
                      });
  co_return job.size;
}

asio::awaitable<Written> write(const RunFacts& ctx, Folded folded, Work& work, std::vector<json> evidence,
                               std::shared_ptr<const ToolList> tools) {
  std::vector<json> none;
  std::vector<json>& images = work.attachment_images ? *work.attachment_images : none;
  struct Job {
    const std::string* system_prompt = nullptr;
    bool cache = false;
    Memo* memo = nullptr;
    Folded folded;
    std::vector<json> images;
    std::vector<json> evidence;
    Written out;
  } job{&ctx.system_prompt,
        ctx.prompt_cache,
        &memo_of(work),
        std::move(folded),
        std::move(images),
        std::move(evidence),
        {}};
  job.out.tools = std::move(tools);
  // Images and screenshots are large whatever the conversation.
  job.out.large = job.folded.large || !job.images.empty() || !job.evidence.empty();
  co_await on_pool_if(job.out.large, job, [](Job& job) {
    Items& items = job.folded.items;
    const std::size_t n = items.size();
    // Messages written whole here, where the kept text is not what is sent:
    // the breakpoints' and the one the images join. The others stay null and
    // take their kept text.
    std::vector<json> messages(n + 1);
    if (job.cache) messages[0] = provider::system_message(*job.system_prompt, true);
    if (job.cache && n > 0 && provider::takes_breakpoint(items.back()))
      messages[n] = provider::with_breakpoint(provider::wire_message(items.back()));
    if (!job.images.empty() && n > 0) {
      if (messages[1].is_null()) messages[1] = provider::wire_message(items[0]);
      messages = attachments::with_images(std::move(messages), job.images);
    }
    for (auto& m : job.evidence) messages.push_back(std::move(m));
    refresh(*job.memo, items);
    const std::string& system = system_text(*job.memo, *job.system_prompt, job.cache);
    std::vector<std::string> whole(messages.size());
    std::size_t size = 2 + system.size();
    for (std::size_t i = 1; i < messages.size(); ++i) {
      if (!messages[i].is_null()) whole[i] = message_text(messages[i]);
      size += 1 + (messages[i].is_null() ? job.memo->messages[i - 1].text.size() : whole[i].size());
    }
    std::string& text = job.out.messages_text;
    text.reserve(size);
    text += '[';
    text += system;
    for (std::size_t i = 1; i < messages.size(); ++i) {
      text += ',';
      text += messages[i].is_null() ? job.memo->messages[i - 1].text : whole[i];
    }
    text += ']';
    job.out.policy = efficiency::request_cache_policy(messages, text);
    // What the request no longer needs goes here, off the engine thread.
    messages = {};
    whole = {};
    job.folded = {};
    job.evidence = {};
  });
  images = std::move(job.images);
  co_return std::move(job.out);
}

asio::awaitable<std::shared_ptr<const std::string>> body(Written& written, std::string model,
                                                         provider::ChatOptions options) {
  struct Job {
    std::string messages_text;
    std::shared_ptr<const ToolList> tools;
    std::string model;
    provider::ChatOptions options;
    std::shared_ptr<const std::string> body;
  } job{std::exchange(written.messages_text, {}), written.tools, std::move(model), std::move(options), {}};
  co_await on_pool_if(written.large, job, [](Job& job) {
    job.body =
        runtime::shared_text(provider::chat_body(job.messages_text, job.model, job.tools->text, job.options));
    job.messages_text = {};
  });
  co_return std::move(job.body);
}

}  // namespace tarn_engine::agent::request
