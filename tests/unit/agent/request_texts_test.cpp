// A run's model requests keep each message's text between calls: every body
// it sends is byte for byte the one written whole from the conversation of
// that call, whatever changed since the call before.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tarn-engine/src/agent/attachments/attachments.hpp"
#include "tarn-engine/src/agent/lifecycle/runs.hpp"
#include "tarn-engine/src/agent/turns/compaction.hpp"
#include "tarn-engine/src/agent/turns/efficiency.hpp"
#include "tarn-engine/src/agent/turns/request.hpp"
#include "tarn-engine/src/provider/client.hpp"
#include "tarn-engine/src/provider/messages.hpp"
#include "tests/support/run_async.hpp"

namespace request_texts_test {
namespace {

using nlohmann::json;
using tarn_domain::api::AgentReasoning;
using tarn_domain::api::AgentToolCallItem;
using tarn_domain::api::AssistantItem;
using tarn_domain::api::ConversationItem;
using tarn_domain::api::ToolItem;
using tarn_domain::api::UserItem;
using tarn_engine::agent::CompactionState;
using tarn_engine::agent::RunFacts;
using tarn_engine::agent::Work;
namespace agent = tarn_engine::agent;
namespace request = tarn_engine::agent::request;
namespace provider = tarn_engine::provider;

// An assistant turn with no text and a single read_file call. The arguments are JSON text, not an
// object, so a test can swap them as a string.
ConversationItem reads(const std::string& id, const std::string& path) {
  return AssistantItem{"", {AgentToolCallItem{id, "read_file", json{{"path", path}}.dump()}}, std::nullopt};
}
// The answer to a call made by reads; both must be given the same id, which is what pairs them.
ConversationItem result(const std::string& id, const std::string& content) {
  return ToolItem{id, "read_file", true, content};
}

// What the two ways of building a request are compared by.
struct Sent {
  std::string body;
  // Length of the plain messages alone: no cache markers, images or evidence are counted.
  std::size_t size = 0;
  json policy;
};

// The request as it was written before any text was kept: the conversation
// folded, its messages built as JSON and the whole written at once.
Sent whole(const RunFacts& ctx, const Work& work, const std::vector<json>& evidence, const json& tools) {
  // The compaction is applied first and repeated reads are folded in what is left, so a read that
  // the summary replaced takes no part in the folding.
  auto [items, removed] =
      agent::efficiency::dedupe_reads(agent::compact::wire_items(work.items, work.compaction));
  (void)removed;
  auto messages = provider::wire_messages_cached(ctx.system_prompt, items, ctx.prompt_cache);
  // Images go into the conversation's messages before the evidence is added. The other way round,
  // the evidence would be among the messages that with_images is given.
  if (work.attachment_images)
    messages = agent::attachments::with_images(std::move(messages), *work.attachment_images);
  for (const auto& m : evidence) messages.push_back(m);
  provider::ChatOptions options;
  options.max_tokens = 100;
  Sent out;
  out.body = provider::chat_body(provider::request_text(json(messages)), "m/x", provider::request_text(tools),
                                 options);
  // Built again from the items, because the messages above may already carry markers, images and
  // evidence.
  out.size = json(provider::wire_messages(ctx.system_prompt, items)).dump().size();
  out.policy = agent::efficiency::request_cache_policy(messages);
  return out;
}

// The request through the run's kept texts.
Sent kept(boost::asio::io_context& io, const RunFacts& ctx, Work& work, const std::vector<json>& evidence,
          const json& tools) {
  // The lambda captures nothing, so the coroutine depends on its parameters alone. ctx and work
  // are references because the kept texts live in the run's own work; evidence and tools are
  // copies because they are handed on.
  auto wrapped = [](const RunFacts& ctx, Work& work, std::vector<json> evidence,
                    json tools) -> boost::asio::awaitable<Sent> {
    Sent out;
    out.size = co_await request::sent_size(ctx, work, work.compaction);
    auto folded = co_await request::fold(work);
    // Takes over the folded conversation and the evidence, so neither can be used after this call.
    auto written =
        co_await request::write(ctx, std::move(folded), work, std::move(evidence),
                                std::make_shared<const request::ToolList>(request::list_tools(tools)));
    out.policy = written.policy;
    provider::ChatOptions options;
    options.max_tokens = 100;
    out.body = *co_await request::body(written, "m/x", options);
    co_return out;
  };
  return tarn_test::run_async(io, wrapped(ctx, work, evidence, tools));
}

// One Work goes through all the steps, so texts kept from one request are there for the next, and
// a stale one would show as a difference from the body written whole. The steps build on each
// other: they use fixed positions in the conversation, so adding, removing or moving one means
// checking the indices after it.
TEST(RequestTexts, EachBodyIsTheOneWrittenWhole) {
  boost::asio::io_context io;
  RunFacts ctx;
  ctx.system_prompt = "You are the agent. \"Quoted\" caf\u00e9";
  ctx.prompt_cache = true;
  Work work;
  const json tools = json::parse(R"([{"type":"function","function":{"name":"read_file","parameters":{}}}])");
  std::vector<json> evidence;
  const std::string big(80'000, 'x');
  // Each step changes the run's state, then a request is made from it.
  struct Step {
    const char* name;
    std::function<void()> change;
  };
  const std::vector<Step> steps = {
      {"the first request",
       [&] {
         // Positions 0 to 2: the user's message, the call c1 and its result.
         work.items = {UserItem{"read a.txt"}, reads("c1", "a.txt"), result("c1", "alpha\n")};
       }},
      {"a repeated read, folded",
       [&] {
         work.items.push_back(reads("c2", "a.txt"));
         // Calls c2 and c3 read the same path and get the same text, unlike c1's shorter one. They
         // take positions 3 to 6.
         work.items.push_back(result("c2", "alpha\n" + std::string(400, 'a')));
         work.items.push_back(reads("c3", "a.txt"));
         work.items.push_back(result("c3", "alpha\n" + std::string(400, 'a')));
       }},
      {"an answer last, no breakpoint",
       [&] {
         // Lands at position 7, where a later step gives it its reasoning.
         work.items.push_back(AssistantItem{"thinking", {}, std::nullopt});
       }},
      {"an earlier result edited in place, same length",
       [&] { std::get<ToolItem>(work.items[2]).content = "alphA\n"; }},
      {"a call's arguments edited under the same id",
       [&] { std::get<AssistantItem>(work.items[5]).tool_calls[0].arguments = R"({"path":"b.txt"})"; }},
      {"a reasoning's details changed",
       [&] {
         std::get<AssistantItem>(work.items[7]).reasoning = AgentReasoning{"r", 1, json{{"k", 1}}};
       }},
      {"an item removed from the middle",
       [&] { work.items.erase(work.items.begin() + 3, work.items.begin() + 5); }},
      {"compacted",
       [&] {
         work.compaction = CompactionState{"summary one", 3, 1};
       }},
      {"the compaction's summary changed",
       [&] {
         // Only the summary and the last number differ from the step before; the 3 stays, so a
         // kept summary must not be told apart by that alone.
         work.compaction = CompactionState{"summary two", 3, 2};
       }},
      {"the compaction covers more",
       [&] {
         work.compaction = CompactionState{"summary two", 5, 3};
       }},
      {"no compaction again", [&] { work.compaction.reset(); }},
      {"the system prompt changed", [&] { ctx.system_prompt = "Another prompt."; }},
      {"no cache markers", [&] { ctx.prompt_cache = false; }},
      {"cache markers again, a user message last",
       [&] {
         ctx.prompt_cache = true;
         work.items.push_back(UserItem{"go on"});
       }},
      {"attachment images",
       [&] {
         work.attachment_images =
             std::vector<json>{{{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,AA"}}}}};
       }},
      {"evidence after the messages",
       [&] {
         evidence = {{{"role", "user"}, {"content", json::array({{{"type", "text"}, {"text", "seen"}}})}}};
       }},
      {"a large result, on the pool",
       [&] {
         // Clears what the two steps before added, so the large result is the only new thing in
         // the request.
         work.attachment_images.reset();
         evidence.clear();
         work.items.push_back(reads("c9", "big.txt"));
         work.items.push_back(result("c9", big));
       }},
      {"the large result edited", [&] { std::get<ToolItem>(work.items.back()).content[40'000] = 'y'; }},
      {"the large result removed", [&] { work.items.resize(work.items.size() - 2); }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    // Built first and from a const Work, so the expected body comes from the state as the step
    // left it, before the kept texts are brought up to date.
    const Sent expected = whole(ctx, work, evidence, tools);
    const Sent got = kept(io, ctx, work, evidence, tools);
    EXPECT_EQ(got.body, expected.body);
    EXPECT_EQ(got.size, expected.size);
    EXPECT_EQ(got.policy, expected.policy);
    // The conversation is the run's own still.
    EXPECT_FALSE(work.items.empty());
  }
}

}  // namespace
}  // namespace request_texts_test
