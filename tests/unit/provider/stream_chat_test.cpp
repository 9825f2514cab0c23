// stream_chat against the scripted provider on loopback.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "tarn-engine/src/provider/client.hpp"
#include "tests/support/run_async.hpp"
#include "tests/support/scripted_provider.hpp"

namespace stream_chat_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using json = nlohmann::json;
using tarn_engine::CancellationToken;
using tarn_engine::provider::ChatOptions;
using tarn_engine::provider::Client;
using tarn_engine::provider::Completion;
using tarn_engine::provider::Limits;
using tarn_engine::provider::ProviderError;
using tarn_test::Reply;
using tarn_test::Step;
using Outcome = std::expected<Completion, ProviderError>;
using Kind = ProviderError::Kind;

// Runs Client::stream_chat over real loopback connections and compares the assembled completion,
// or the exact ProviderError, with what the scripted answer should lead to. A test registers a
// Reply for the chat path, runs the call to its end with run_async, and may then look at the
// requests and hang-ups the server recorded. Client and server share the fixture's io_context, so
// neither advances unless something runs it. The replies are built from small JSON chunks such as
// the one made here, which names the model m/x and carries one piece of text.
std::string content(const std::string& t) {
  return json({{"model", "m/x"}, {"choices", json::array({{{"index", 0}, {"delta", {{"content", t}}}}})}})
      .dump();
}
// A stream without a finish reason ends as incomplete, so answers meant to succeed include this
// chunk.
const std::string finish =
    R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}],"usage":{"cost":0.00002}})";

// Records the callback's pieces in order of arrival; the flag in each pair is true for reasoning
// and false for answer text.
struct Deltas {
  std::vector<std::pair<bool, std::string>> seen;
  // Copies of a token share their state: a test passes a copy to the call, and cancelling this one
  // from the callback stops it.
  CancellationToken cancel_on_first;  // cancelled at the first piece when armed
  bool armed = false;
};

// A coroutine that holds `client` by reference and `deltas` by pointer, so both must outlive the
// run. Options, token and model are taken by value and live in its frame.
asio::awaitable<Outcome> chat(const Client& client, ChatOptions options, CancellationToken cancel,
                              Deltas* deltas, std::string model = "m/x") {
  std::vector<json> messages;
  messages.push_back(json::parse(R"({"role":"user","content":"hi"})"));
  const json tools = json::parse(R"([{"type":"function"}])");
  co_return co_await client.stream_chat(std::move(messages), "sk-test", model, tools, options, cancel,
                                        [deltas](bool reasoning, std::string_view piece) {
                                          if (!deltas) return;
                                          // The piece is only a view, so it is copied into a
                                          // string to be kept after the callback returns.
                                          deltas->seen.emplace_back(reasoning, std::string(piece));
                                          if (deltas->armed) deltas->cancel_on_first.cancel();
                                        });
}

class StreamChat : public ::testing::Test {
 protected:
  // Short limits let a stall end within a fraction of a second. The pauses scripted in the tests
  // are chosen against the 400 ms idle limit.
  Limits limits() {
    Limits l;
    l.stream_idle = 400ms;
    l.body_chunk = 300ms;
    return l;
  }
  // The base URL ends in a slash on purpose; requests must still arrive at
  // /api/v1/chat/completions without a doubled one.
  Client client() { return *Client::create(io.get_executor(), server.base_url() + "/api/v1/", limits()); }
  // Makes a new client for each call, so no connection carries over. Tests about reuse hold on to
  // one client instead.
  Outcome call(ChatOptions options = {}, Deltas* deltas = nullptr, std::string model = "m/x") {
    auto c = client();
    return tarn_test::run_async(io,
                                chat(c, std::move(options), CancellationToken(), deltas, std::move(model)));
  }

  // Declared before the server, which is built on its executor. Members are destroyed in reverse
  // order, so the context also outlives the server.
  asio::io_context io;
  tarn_test::ScriptedProvider server{io.get_executor()};
};

TEST_F(StreamChat, StreamsPiecesAndAssembles) {
  server.on(
      "/api/v1/chat/completions",
      Reply::sse(
          {content("Hel"), R"({"choices":[{"delta":{"reasoning":"think","content":"lo"}}]})",
           R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c","function":{"name":"f","arguments":"{}"}}]}}]})",
           finish, "[DONE]"}));
  Deltas d;
  ChatOptions options;
  // Zero is a set value and must reach the request as "max_tokens":0, not be dropped as if it were
  // missing.
  options.max_tokens = 0;
  const auto out = call(options, &d);
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(out->text, "Hello");
  EXPECT_EQ(out->reasoning, "think");
  EXPECT_EQ(out->tool_calls.size(), 1u);
  // The cost is compared as text, exactly as the chunk wrote it, which avoids any rounding through
  // a double.
  EXPECT_EQ(out->cost, "0.00002");
  // The second chunk carries both kinds at once, and its reasoning is handed over before its text.
  const std::vector<std::pair<bool, std::string>> expected = {{false, "Hel"}, {true, "think"}, {false, "lo"}};
  EXPECT_EQ(d.seen, expected);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.headers.at("authorization"), "Bearer sk-test");
  EXPECT_EQ(r.headers.at("x-title"), "Corvane");
  EXPECT_EQ(r.headers.at("content-type"), "application/json");
  EXPECT_EQ(r.headers.at("user-agent"), "Corvane/0.4.0");
  // The whole body can be compared as one string because nlohmann::json keeps object keys sorted.
  // No effort was set, so there is no "reasoning" key.
  EXPECT_EQ(r.body,
            R"({"max_tokens":0,"messages":[{"content":"hi","role":"user"}],"model":"m/x",)"
            R"("provider":{"require_parameters":true},"stream":true,"stream_options":{"include_usage":true},)"
            R"("tool_choice":"auto","tools":[{"type":"function"}]})");
}

TEST_F(StreamChat, ReasoningKey) {
  // One registration answers all three calls below.
  server.on("/api/v1/chat/completions", Reply::sse({finish}));
  // Only the exact lower-case "off" turns reasoning off. Any other text, "OFF" included, is passed
  // on unchanged as the effort.
  for (auto [effort, expected] : std::vector<std::pair<std::string, json>>{
           {"off", {{"enabled", false}}}, {"OFF", {{"effort", "OFF"}}}, {"high", {{"effort", "high"}}}}) {
    ChatOptions o;
    o.effort = effort;
    o.max_tokens = 77;
    ASSERT_TRUE(call(o));
    const auto body = json::parse(server.requests().back().body);
    EXPECT_EQ(body["reasoning"], expected) << effort;
    EXPECT_EQ(body["max_tokens"], 77);
  }
}

TEST_F(StreamChat, FailedStatuses) {
  struct Case {
    Reply reply;
    ProviderError error;
  };
  Reply moved = Reply::text(301, "moved");
  // The target is on the same server, so a followed redirect would show up in its request count.
  moved.headers.emplace_back("location", server.base_url() + "/elsewhere");
  // The status alone does not decide. A 400 that says "unknown model m/x" means the model is
  // unavailable, while "Model is wrong" is a plain refusal. A body that is not the expected JSON
  // error is quoted as it is, and even 204 is a failure, since only a 200 answer is read as a
  // stream here.
  const std::vector<Case> cases = {
      {Reply::json(401, R"({"error":{"message":"bad key"}})"), ProviderError::unauthorized("401: bad key")},
      {Reply::json(402, R"({"error":{"message":"no credit"}})"),
       ProviderError::payment_required("402: no credit")},
      {Reply::json(404, R"({"error":{"message":"gone"}})"), ProviderError::model_unavailable("gone")},
      {Reply::text(404, "whatever"), ProviderError::model_unavailable("whatever")},
      {Reply::json(400, R"({"error":{"message":"unknown model m/x"}})"),
       ProviderError::model_unavailable("unknown model m/x")},
      {Reply::json(400, R"({"error":{"message":"Model is wrong"}})"),
       ProviderError::refused("400: Model is wrong")},
      {Reply::json(429, R"({"error":{"message":"slow"}})"), ProviderError::retryable("429: slow")},
      {Reply::json(503, "busy"), ProviderError::retryable("503: busy")},
      {Reply::text(204, ""), ProviderError::refused("204: ")},
      {moved, ProviderError::refused("301: moved")},
  };
  for (const auto& c : cases) {
    server.on("/api/v1/chat/completions", c.reply);
    const auto out = call();
    ASSERT_FALSE(out) << c.reply.status;
    EXPECT_EQ(out.error(), c.error) << c.reply.status << " " << out.error().display();
  }
  EXPECT_EQ(server.count("/elsewhere"), 0u);  // the redirect was not followed
}

TEST_F(StreamChat, StalledErrorBodyIsClassifiedFromWhatArrived) {
  Reply r = Reply::text(500, "partial");
  // The body never ends, so the call has to give up waiting and use the seven bytes it has. Status
  // 500 still makes the error retryable.
  r.body.push_back(Step::stall());
  server.on("/api/v1/chat/completions", r);
  const auto out = call();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), ProviderError::retryable("500: partial"));
}

TEST_F(StreamChat, IdleLimitBetweenChunks) {
  Reply stalled = Reply::sse({content("a")});
  // The headers and one piece have arrived by now, so the timeout is reported as an incomplete
  // answer and not as a retryable failure.
  stalled.body.push_back(Step::stall());
  server.on("/api/v1/chat/completions", stalled);
  auto out = call();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), ProviderError::incomplete("no data from the provider for too long"));

  // Data lines are progress: each re-arms the limit.
  Reply alive;
  // The four pauses add up to 600 ms, more than the 400 ms limit, but each gap is only 150 ms. The
  // call succeeds only if every data event restarts the wait.
  for (int i = 0; i < 4; ++i) {
    alive.body.push_back(Step::send("data: " + content("a") + "\n\n"));
    alive.body.push_back(Step::sleep(150ms));
  }
  alive.body.push_back(Step::send("data: " + finish + "\n\n"));
  server.on("/api/v1/chat/completions", alive);
  out = call();
  EXPECT_TRUE(out) << out.error().display();

  // Comments and other fields are not: a stream that sends only those ends
  // at the limit, however often they come.
  for (const std::string filler : {": keep-alive\n\n", "event: ping\n\n"}) {
    Reply kept_open = Reply::sse({content("a")});
    // Eight pauses of 100 ms put the finish chunk at about 800 ms. If the fillers restarted the
    // 400 ms wait, that chunk would arrive and the call would succeed.
    for (int i = 0; i < 8; ++i) {
      kept_open.body.push_back(Step::send(filler));
      kept_open.body.push_back(Step::sleep(100ms));
    }
    kept_open.body.push_back(Step::send("data: " + finish + "\n\n"));
    server.on("/api/v1/chat/completions", kept_open);
    out = call();
    ASSERT_FALSE(out) << filler;
    EXPECT_EQ(out.error(), ProviderError::incomplete("no data from the provider for too long")) << filler;
  }
}

TEST_F(StreamChat, AnAnswerPastItsLimitEndsIncomplete) {
  Limits l = limits();
  // The limit is 64 KiB, and the pieces below are 1 KiB each, so the number of pieces gives the
  // size in KiB.
  l.answer_bytes = 64 * 1024;
  auto c = *Client::create(io.get_executor(), server.base_url() + "/api/v1", l);
  const std::string kib(1024, 'x');
  const auto delta = [](const json& d) {
    return json({{"choices", json::array({{{"index", 0}, {"delta", d}}})}}).dump();
  };
  // Spreads the arguments over three tool calls. A hundred pieces leave at most 34 KiB in any one
  // of them, so only their sum can pass the limit.
  const auto args = [&](int i) {
    return delta({{"tool_calls", json::array({{{"index", i % 3}, {"function", {{"arguments", kib}}}}})}});
  };
  struct Case {
    const char* name;
    std::vector<std::string> payloads;  // followed by a stall, so only the limit ends the call
    bool ends = true;
  };
  std::vector<Case> cases = {
      {"text"}, {"reasoning"}, {"call arguments"}, {"all three together"}, {"under the limit", {}, false}};
  // 100 KiB of a single kind, well past the limit.
  for (int i = 0; i < 100; ++i) {
    cases[0].payloads.push_back(content(kib));
    cases[1].payloads.push_back(delta({{"reasoning", kib}}));
    cases[2].payloads.push_back(args(i));
  }
  // Case 3 gets 25 KiB of each of three kinds, 75 KiB together, so it ends only if the kinds are
  // counted as one total. Case 4 gets two kinds, 50 KiB, and must complete.
  for (int i = 0; i < 25; ++i) {
    cases[3].payloads.push_back(content(kib));
    cases[3].payloads.push_back(delta({{"reasoning", kib}}));
    cases[3].payloads.push_back(args(i));
    cases[4].payloads.push_back(content(kib));
    cases[4].payloads.push_back(args(i));
  }
  cases[4].payloads.push_back(finish);
  for (const auto& k : cases) {
    Reply r = Reply::sse(k.payloads);
    // Without the limit the call would wait here and end with the idle error, which the comparison
    // below tells apart.
    if (k.ends) r.body.push_back(Step::stall());
    server.on("/api/v1/chat/completions", r);
    const auto out = tarn_test::run_async(io, chat(c, {}, CancellationToken(), nullptr));
    if (!k.ends) {
      EXPECT_TRUE(out) << k.name << ": " << out.error().display();
      continue;
    }
    ASSERT_FALSE(out) << k.name;
    EXPECT_EQ(out.error(), ProviderError::incomplete("AnswerTooLong"))
        << k.name << ": " << out.error().display();
  }

  // One event whose data lines never end gathers as much.
  Reply endless;
  endless.headers = {{"content-type", "text/event-stream"}};
  // Each line is complete, but no empty line follows, so no event is ever handed over. The data
  // still waiting in the unfinished event has to count towards the limit as well.
  for (int i = 0; i < 100; ++i) endless.body.push_back(Step::send("data: " + kib + "\n"));
  endless.body.push_back(Step::stall());
  server.on("/api/v1/chat/completions", endless);
  const auto out = tarn_test::run_async(io, chat(c, {}, CancellationToken(), nullptr));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), ProviderError::incomplete("AnswerTooLong")) << out.error().display();
}

TEST_F(StreamChat, Cancellation) {
  auto c = client();
  {
    // Already cancelled: nothing is sent.
    CancellationToken t;
    t.cancel();
    const auto out = tarn_test::run_async(io, chat(c, {}, t, nullptr));
    EXPECT_EQ(out.error(), ProviderError::cancelled());
    // A zero count also matters to the next block, which waits for the total to reach 1.
    EXPECT_EQ(server.requests().size(), 0u);
  }
  {
    // Before the headers: the server holds its answer; the transfer stops at once.
    Reply r;
    r.stall_before_headers = true;
    server.on("/api/v1/chat/completions", r);
    CancellationToken t;
    // Runs beside the call on the same context and cancels once the request has arrived. The
    // lambda captures nothing and takes what it needs as parameters: these are kept in the
    // coroutine's frame, whereas the lambda object itself is gone after this statement.
    asio::co_spawn(
        io,
        [](tarn_test::ScriptedProvider& s, CancellationToken token) -> asio::awaitable<void> {
          co_await s.wait_until([&s] { return s.requests().size() == 1; });
          token.cancel();
        }(server, t),
        asio::detached);
    const auto out = tarn_test::run_async(io, chat(c, {}, t, nullptr));
    EXPECT_EQ(out.error(), ProviderError::cancelled());
    // Seeing the hang-up proves that the connection was really closed and not just given up by the
    // caller. The count runs on through the test, hence 2 in the next block.
    tarn_test::run_async(io, server.wait_until([this] { return server.hangups() == 1; }));
  }
  {
    // In mid-stream, from the delta callback.
    Reply r = Reply::sse({content("first")});
    r.body.push_back(Step::stall());
    server.on("/api/v1/chat/completions", r);
    Deltas d;
    d.armed = true;
    const auto out = tarn_test::run_async(io, chat(c, {}, d.cancel_on_first, &d));
    EXPECT_EQ(out.error(), ProviderError::cancelled());
    // The script sends one piece and then stalls, so the cancellation has to interrupt a wait for
    // more data.
    EXPECT_EQ(d.seen.size(), 1u);
    tarn_test::run_async(io, server.wait_until([this] { return server.hangups() == 2; }));
  }
}

TEST_F(StreamChat, StreamEndings) {
  struct Case {
    const char* name;
    Reply reply;
    std::optional<ProviderError> error;
  };
  Reply after_done;
  // The text chunk has no finish reason, so the call succeeds only if the finish chunk behind
  // [DONE] is used. The stall would turn any further read into an idle error.
  after_done.body = {Step::send("data: " + content("x") + "\n\n"),
                     Step::send("data: [DONE]\n\ndata: " + finish + "\n\n"), Step::stall()};
  Reply no_done = Reply::sse({content("x"), finish});
  Reply unterminated;
  // The finish event has its line end but not the empty line that would complete it, so it is
  // dropped when the stream ends.
  unterminated.body = {Step::send("data: " + content("x") + "\n\ndata: " + finish + "\n")};
  Reply dropped = Reply::sse({content("x")});
  dropped.body.push_back(Step::drop());
  Reply not_utf8;
  // The line is a comment that carries no data, yet its invalid byte fails the whole stream.
  not_utf8.body = {Step::send(": \xFF\n")};
  // An empty `error` means the call must succeed. The plain JSON document holds a finish reason,
  // but none of its lines is a "data" field, so no event comes out of it.
  const std::vector<Case> cases = {
      {"payloads after [DONE] in the same chunk count; nothing more is read", after_done, std::nullopt},
      {"no [DONE] but a finish reason", no_done, std::nullopt},
      {"empty body", Reply::text(200, ""),
       ProviderError::incomplete("the stream ended without a finish reason")},
      {"a plain JSON document", Reply::json(200, finish),
       ProviderError::incomplete("the stream ended without a finish reason")},
      {"last event without its empty line", unterminated,
       ProviderError::incomplete("the stream ended without a finish reason")},
      {"connection dropped", dropped, ProviderError::incomplete("connection error")},
      {"invalid UTF-8", not_utf8, ProviderError::incomplete("InvalidUtf8")},
      {"in-stream error", Reply::sse({R"({"error":{"code":502,"message":"upstream"}})"}),
       ProviderError::incomplete("upstream")},
  };
  for (const auto& c : cases) {
    server.on("/api/v1/chat/completions", c.reply);
    const auto out = call();
    if (c.error) {
      ASSERT_FALSE(out) << c.name;
      EXPECT_EQ(out.error(), *c.error) << c.name << ": " << out.error().display();
    } else {
      EXPECT_TRUE(out) << c.name << ": " << out.error().display();
    }
  }
}

// Containers nested `depth` deep, the outermost counting as the first.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST_F(StreamChat, DeeplyNestedChunksAreUnreadable) {
  // 126 arrays inside the chunk's object: the deepest nesting read.
  server.on("/api/v1/chat/completions",
            Reply::sse({R"({"usage":)" + nested(126) + "}", content("x"), finish}));
  // With the object around them, 126 arrays make 127 levels.
  EXPECT_TRUE(call());

  // One event of 200 KB nested 100,000 deep would end the process if it were read.
  for (std::size_t depth : {127u, 100'000u}) {
    server.on("/api/v1/chat/completions",
              Reply::sse({content("x"), R"({"usage":)" + nested(depth) + "}", finish}));
    const auto out = call();
    ASSERT_FALSE(out) << depth;
    EXPECT_EQ(out.error(), ProviderError::incomplete("unreadable stream chunk")) << depth;
  }

  // Arguments nested too deep are arguments that do not read.
  const std::string deep_call =
      json({{"choices",
             json::array(
                 {{{"delta",
                    {{"tool_calls",
                      json::array({{{"index", 0},
                                    {"id", "c"},
                                    {"function", {{"name", "f"}, {"arguments", nested(100'000)}}}}})}}}}})}})
          .dump();
  // The deep nesting sits inside a JSON string, so the chunk itself is shallow and reads normally.
  // Only the later parsing of the arguments fails, and that costs one tool call, not the answer.
  server.on("/api/v1/chat/completions", Reply::sse({deep_call, finish}));
  const auto out = call();
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_TRUE(out->tool_calls.empty());
  // The call is listed with its reason instead of vanishing, so the caller can report why it was
  // not run.
  ASSERT_EQ(out->rejected_calls.size(), 1u);
  EXPECT_EQ(out->rejected_calls[0].second, "arguments are not valid JSON; not executed");
}

TEST_F(StreamChat, AnswerThatNeverBeginsTimesOut) {
  Reply silent;
  silent.stall_before_headers = true;
  server.on("/api/v1/chat/completions", silent);
  Limits l = limits();
  l.connect = 200ms;  // with the 400 ms idle limit: headers are awaited 600 ms
  auto c = *Client::create(io.get_executor(), server.base_url() + "/api/v1", l);
  const auto started = std::chrono::steady_clock::now();
  const auto out = tarn_test::run_async(io, chat(c, {}, CancellationToken(), nullptr));
  ASSERT_FALSE(out);
  // No part of an answer was received, so this timeout is retryable, unlike one in mid-stream.
  EXPECT_EQ(out.error(), ProviderError::retryable("timed out"));
  // Only the lower bound is checked; an upper one would fail on a slow machine.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 600ms);
}

// The call keeps its own copies: arguments built as temporaries for the
// call expression are gone by the time it first waits.
asio::awaitable<Outcome> chat_on_temporaries(const Client& client) {
  std::vector<json> messages;
  messages.push_back(json::parse(R"({"role":"user","content":"hi"})"));
  // Only creates the awaitable: an Asio coroutine does not start until it is awaited. The key of
  // 43 and the model of 32 characters are too long for the usual in-place string buffer, so their
  // text lies in heap memory that is freed when this statement ends.
  auto call = client.stream_chat(std::move(messages), std::string("sk-") + std::string(40, 'k'),
                                 std::string("m/") + std::string(30, 'x'), json::array({json::object()}),
                                 ChatOptions{std::string("high"), 5}, CancellationToken(),
                                 [](bool, std::string_view) {});
  // Reuse the memory the temporaries had.
  const std::string other_key(43, '#'), other_model(32, '#');
  // The body first runs here. Had it kept references, the request would carry freed memory,
  // possibly the '#' text of the same lengths.
  co_return co_await std::move(call);
}

TEST_F(StreamChat, ArgumentsOutliveTheCallExpression) {
  // The reply has to name this model too, or the call would end in a model mismatch.
  const std::string model = "m/" + std::string(30, 'x');
  server.on(
      "/api/v1/chat/completions",
      Reply::sse(
          {json({{"model", model}, {"choices", json::array({{{"delta", {{"content", "ok"}}}}})}}).dump(),
           finish}));
  auto c = client();
  const auto out = tarn_test::run_async(io, chat_on_temporaries(c));
  ASSERT_TRUE(out) << out.error().display();
  const auto requests = server.requests();
  const auto& r = requests.back();
  EXPECT_EQ(r.headers.at("authorization"), "Bearer sk-" + std::string(40, 'k'));
  const auto body = json::parse(r.body);
  EXPECT_EQ(body["model"], model);
  EXPECT_EQ(body["tools"], json::array({json::object()}));
  EXPECT_EQ(body["reasoning"], (json{{"effort", "high"}}));
  EXPECT_EQ(body["max_tokens"], 5);
}

TEST_F(StreamChat, ModelMismatch) {
  // The answer names m/x while m/X was asked for: the comparison is case-sensitive. The finish
  // chunk names no model, which is accepted.
  server.on("/api/v1/chat/completions", Reply::sse({content("x"), finish}));
  const auto out = call({}, nullptr, "m/X");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), ProviderError::model_mismatch("m/X", "m/x"));
  EXPECT_EQ(out.error().display(), "the provider answered with m/x instead of m/X");
}

TEST_F(StreamChat, TransportFailures) {
  {
    tarn_test::ScriptedProvider tls(io.get_executor(), true);
    auto c = *Client::create(io.get_executor(), tls.base_url(), limits());
    const auto out = tarn_test::run_async(io, chat(c, {}, CancellationToken(), nullptr));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), ProviderError::retryable("could not connect"));
  }
  {
    // Declared outside the inner block because it is needed after the server is gone. That server
    // only serves to find a port on which nothing listens any more.
    std::uint16_t port;
    {
      tarn_test::ScriptedProvider gone(io.get_executor());
      port = gone.port();
    }
    io.poll();  // let the closed listener go
    auto c = *Client::create(io.get_executor(), "http://127.0.0.1:" + std::to_string(port), limits());
    const auto out = tarn_test::run_async(io, chat(c, {}, CancellationToken(), nullptr));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), ProviderError::retryable("could not connect"));
  }
}

// Creating a client sends nothing, so the context is never run and the public host names are not
// contacted.
TEST(ProviderClient, CreateAndEndpoint) {
  asio::io_context io;
  struct Case {
    std::string url;
    std::string result;  // the endpoint, or the error text
  };
  const std::vector<Case> cases = {
      {"https://openrouter.ai/api/v1", "https://openrouter.ai/api/v1/chat/completions"},
      {"https://openrouter.ai/api/v1/", "https://openrouter.ai/api/v1/chat/completions"},
      {"https://Example.COM/Api///", "https://Example.COM/Api/chat/completions"},
      {"http://localhost:8080", "http://localhost:8080/chat/completions"},
      {"http://127.0.0.1:1/x", "http://127.0.0.1:1/x/chat/completions"},
      {"http://[::1]:9", "http://[::1]:9/chat/completions"},
      {"http://127.0.0.2", "the provider url must use https"},
      {"http://10.0.0.1", "the provider url must use https"},
      {"http://example.com", "the provider url must use https"},
      {"ftp://example.com", "the provider url must use https"},
      {"127.0.0.1:8080", "invalid provider url"},
      {"not a url", "invalid provider url"},
  };
  for (const auto& c : cases) {
    const auto client = Client::create(io.get_executor(), c.url);
    EXPECT_EQ(client ? client->endpoint() : client.error(), c.result) << c.url;
  }
}

}  // namespace

namespace {

// Sends a bare request through the client's own HTTP layer and returns how many body bytes
// read_limited kept, a number stream_chat does not reveal. A failed request gives 0, which the
// caller's lower bound rejects.
asio::awaitable<std::size_t> read_error_body(const Client& c) {
  tarn_engine::http::Request request;
  request.url = c.endpoint();
  auto response = co_await c.http().send(std::move(request));
  if (!response) co_return 0;
  const std::string body = co_await tarn_engine::provider::read_limited(*response, 300ms);
  co_return body.size();
}

TEST_F(StreamChat, LargeErrorBodyIsReadOnlyPastItsLimit) {
  Reply big = Reply::text(500, "");
  for (int i = 0; i < 128; ++i) big.body.push_back(Step::send(std::string(8192, 'e')));  // 1 MiB
  server.on("/api/v1/chat/completions", big);
  auto c = client();
  const std::size_t read = tarn_test::run_async(io, read_error_body(c));
  // Strictly greater, because reading stops only once the limit has been passed. The upper bound
  // shows that the rest of the 1 MiB was left unread.
  EXPECT_GT(read, tarn_engine::provider::error_body_limit);
  EXPECT_LE(read, tarn_engine::provider::error_body_limit + 64 * 1024);  // the crossing chunk is kept whole
  const auto out = call();
  ASSERT_FALSE(out);
  // The message keeps the first 300 characters of the body and ends in an ellipsis, here written
  // as its UTF-8 bytes.
  EXPECT_EQ(out.error(), ProviderError::retryable("500: " + std::string(300, 'e') + "\xE2\x80\xA6"));
}

// One client's calls in a row, each with the answer it gets and the
// connection the server should see it on (counted from 1). The answers end
// with their body, without "[DONE]", so each call returns only once its
// connection is free again (the server here shares the client's thread).
TEST_F(StreamChat, CallsShareAConnectionUntilOneCannotBeKept) {
  const Reply plain = Reply::sse({content("x"), finish});
  Reply stalled = Reply::sse({content("first")});
  stalled.body.push_back(Step::stall());
  Reply closing = plain;
  // The answer itself is complete; the server then closes the connection, so the following call
  // has to notice this and open another without an error.
  closing.close_after = true;
  Reply done_then_stall = Reply::sse({content("x"), finish, "[DONE]"});
  done_then_stall.body.push_back(Step::stall());
  struct Case {
    const char* name;
    Reply reply;
    bool cancel_on_first_piece;
    std::size_t connection;
  };
  // The order matters, since each row starts from the connection the row before it left behind. A
  // connection is reused only after a body that was read to its end: the cancelled call and the
  // one stalled after [DONE] both leave theirs unusable.
  const std::vector<Case> cases = {
      {"the first call opens a connection", plain, false, 1},
      {"the next reuses it", plain, false, 1},
      {"a call cancelled in mid-stream uses it and closes it", stalled, true, 1},
      {"so the next opens another", plain, false, 2},
      {"the server closes this one after its answer", closing, false, 2},
      {"the next opens another unseen", plain, false, 3},
      {"an answer that stalls after its [DONE] still returns", done_then_stall, false, 3},
      {"the next does not wait for that body's end", plain, false, 4},
      {"and keeps its own connection", plain, false, 4},
  };
  auto c = client();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& k = cases[i];
    server.on("/api/v1/chat/completions", k.reply);
    Deltas d;
    d.armed = k.cancel_on_first_piece;
    const auto out = tarn_test::run_async(
        io, chat(c, {}, k.cancel_on_first_piece ? d.cancel_on_first : CancellationToken(), &d));
    if (k.cancel_on_first_piece) {
      EXPECT_EQ(out.error(), ProviderError::cancelled()) << k.name;
      // Waits until the server has seen the close, so the next call starts from a settled state.
      tarn_test::run_async(io, server.wait_until([this] { return server.hangups() == 1; }));
    } else {
      ASSERT_TRUE(out) << k.name << ": " << out.error().display();
      EXPECT_EQ(out->text, "x") << k.name;
    }
    const auto requests = server.requests();
    // Exactly one request per call, so an extra request sent after a closed connection would show
    // here.
    ASSERT_EQ(requests.size(), i + 1) << k.name;
    EXPECT_EQ(requests.back().connection, k.connection) << k.name;
  }
}

TEST_F(StreamChat, EventsSplitAcrossReadsAreAssembled) {
  // Each piece is its own chunk, sent after a pause, so the client reads them apart.
  const std::string event = "data: " + content("whole") + "\r\n\r\n";
  // The event ends in CR LF CR LF. The second case cuts after the first CR, sends the LF alone and
  // then the last two bytes; taking the lone LF for another line end would complete the event too
  // early or add an empty line. In the third, the two bytes of one character arrive apart, so the
  // encoding can be judged only on the whole line.
  const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
      {"in the middle of the data", {event.substr(0, 20), event.substr(20)}},
      {"between CR and LF",
       {event.substr(0, event.size() - 3), event.substr(event.size() - 3, 1),
        event.substr(event.size() - 2)}},
      {"inside a multi-byte character",
       {R"(data: {"choices":[{"index":0,"delta":{"content":")"
        "\xC3",
        "\xA9\"}}]}\n\n"}},
  };
  for (const auto& [name, pieces] : cases) {
    Reply r;
    r.headers = {{"content-type", "text/event-stream"}};
    for (const auto& p : pieces) {
      r.body.push_back(Step::send(p));
      // The pause keeps neighbouring pieces from reaching the client in one read, which would hide
      // the split.
      r.body.push_back(Step::sleep(20ms));
    }
    r.body.push_back(Step::send("data: " + finish + "\n\ndata: [DONE]\n\n"));
    server.on("/api/v1/chat/completions", r);
    const auto out = call();
    ASSERT_TRUE(out) << name << ": " << out.error().display();
    // The third case carries its own text, so the expected value is chosen by the start of its
    // name.
    EXPECT_EQ(out->text, std::string(name).starts_with("inside") ? "\xC3\xA9" : "whole") << name;
  }
}

}  // namespace
}  // namespace stream_chat_test
