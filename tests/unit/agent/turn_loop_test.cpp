// Runs driven by the real turn loop against the scripted provider: turns with
// tool calls, receipts and totals, checkpoints, streamed deltas, retries,
// cancellation, limits and settlement faults.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "tarn-engine/src/agent/turns/provider_errors.hpp"
#include "tarn-engine/src/operations/local_sandbox.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tests/unit/agent/turn_fixture.hpp"

namespace turn_test {
namespace turn_loop_test {
namespace {

// The three scripted replies go to three requests in order: two ask for a file write and the last
// has text without a call, which ends the run. The rest of the test reads what that one run left
// in the tables, the blob store, the copy folder, the events and the recorded requests.
TEST_F(TurnTest, ThreeTurnsOfFileTools) {
  provider_.on(
      "/chat/completions",
      std::vector<Reply>{
          answer({say("Writing a."), call("c1", "write_file", {{"path", "a.txt"}, {"content", "A"}}),
                  finish("tool_calls", 100, 10, 0.001)}),
          answer({reasoning("think"), call("c2", "write_file", {{"path", "b/b.txt"}, {"content", "B"}}),
                  finish("tool_calls", 200, 20, 0.002)}),
          answer({say("Done: "), say("two files."), finish("stop", 300, 30, 0.003)})});
  // The run goes on in the background after start returns, so the tables are read once is_running
  // turns false. Reading earlier could catch a half-stored turn.
  auto id = start();
  until([&] { return !engine_->agent_runs().is_running(id); });
  const std::string where = " WHERE task_id = '" + id + "'";
  EXPECT_EQ(text("SELECT state FROM agent_runs" + where), "UNVERIFIED");
  // The files changed and the project has no tests to run.
  EXPECT_EQ(text("SELECT reason FROM agent_runs" + where),
            "no verification ran: no test_*.py or *_test.py files.");
  EXPECT_EQ(executed_, (std::vector<std::string>{"write_file", "write_file"}));

  // Items 0..n-1: the request, then answer and result per tool turn, then the final answer.
  auto items = column("SELECT item FROM conversation_items" + where + " ORDER BY seq");
  // A hard stop, because the lines below index up to items[5] and would read past the end of a
  // shorter vector.
  ASSERT_EQ(items.size(), 6u);
  EXPECT_EQ(count("SELECT max(seq) FROM conversation_items" + where), 5);
  EXPECT_TRUE(items[0].starts_with(R"({"role":"user")")) << items[0];
  for (int i : {1, 3, 5}) EXPECT_TRUE(items[i].starts_with(R"({"role":"assistant")")) << items[i];
  // The number in the text is the content length: "A" is one byte.
  EXPECT_EQ(json::parse(items[2])["content"], "created a.txt (1 bytes)");
  // The last answer arrived as two pieces, "Done: " and "two files.", and is stored as one joined
  // text.
  EXPECT_EQ(json::parse(items[5])["text"], "Done: two files.");
  EXPECT_EQ(json::parse(items[3])["reasoning"]["text"], "think");

  // One receipt per provider call. The two file writes add none.
  EXPECT_EQ(outcomes(), (std::vector<std::string>{"OK", "OK", "OK"}));
  EXPECT_EQ(count("SELECT turns FROM agent_runs" + where), 3);
  // The run row holds sums over the turns: 100 + 200 + 300 = 600 input tokens here, and 10 + 20 +
  // 30 = 60 output tokens below.
  EXPECT_EQ(count("SELECT input_tokens FROM agent_runs" + where), 600);
  EXPECT_EQ(count("SELECT output_tokens FROM agent_runs" + where), 60);
  // The costs 0.001, 0.002 and 0.003 have no exact binary form, so their sum is compared with a
  // tolerance instead of for equality.
  EXPECT_NEAR(std::stod(text("SELECT cost_usd FROM agent_runs" + where)), 0.006, 1e-12);
  // The flag can be 1 here because each of the three replies ended with token counts and a cost.
  EXPECT_EQ(count("SELECT usage_complete FROM agent_runs" + where), 1);

  // The checkpoint names both files, their blobs exist, the copy folder holds them.
  auto changes = json::parse(text("SELECT changes FROM agent_checkpoints" + where));
  ASSERT_EQ(changes.size(), 2u);
  for (const auto& c : changes) {
    const std::string digest = c["digest"];
    // Exactly one row per digest: the digest is the key that links a checkpoint's change to its
    // stored bytes.
    EXPECT_EQ(count("SELECT count(*) FROM blobs WHERE digest = '" + digest + "'"), 1);
    // Two folder layouts are accepted, one with a subfolder named by the first two digest
    // characters and a flat one, so the test does not fix the layout.
    EXPECT_TRUE(fs::exists(data() / "blobs" / digest.substr(0, 2) / digest) ||
                fs::exists(data() / "blobs" / digest));
  }
  const auto volume = text("SELECT volume FROM sandbox_workspaces" + where);
  // The prefix is six characters long. The substr(6) calls below cut it off to get the folder
  // path, so they depend on this check.
  ASSERT_TRUE(volume.starts_with("macos:"));
  EXPECT_EQ(tarn_test::read_file(fs::path(volume.substr(6)) / "b/b.txt"), "B");
  // The run did not write README.md. Finding it here shows that the copy started from the
  // project's files.
  EXPECT_EQ(tarn_test::read_file(fs::path(volume.substr(6)) / "README.md"), "# project\n");

  // Events: merged deltas, the answer texts, one agent_run_changed per settlement.
  auto d = deltas();
  EXPECT_NE(std::find(d.begin(), d.end(), "text:Done: two files."), d.end()) << ::testing::PrintToString(d);
  EXPECT_NE(std::find(d.begin(), d.end(), "reasoning:think"), d.end());
  // Three turns give two text events, since the second answer had reasoning and a call but no
  // text.
  EXPECT_EQ(count("SELECT count(*) FROM events WHERE json_extract(payload, '$.type') = 'agent_text'"), 2);
  // The totals grow with each settlement: 100, then 100 + 200 = 300, then 600. The quotes matter,
  // because the payload holds the counts as strings and SQLite does not match a text value with a
  // number here. At least three is asked for, as further events may repeat a total.
  EXPECT_GE(
      count("SELECT count(*) FROM events WHERE json_extract(payload, '$.type') = 'agent_run_changed' AND "
            "json_extract(payload, '$.run.usage.input_tokens') IN ('100', '300', '600')"),
      3);
  // One policy event is stored per request sent, so three turns without a retry give three.
  EXPECT_EQ(count("SELECT count(*) FROM agent_efficiency_events WHERE kind = 'model_request_policy'"), 3);
  auto policy = json::parse(text(
      "SELECT detail FROM agent_efficiency_events WHERE kind = 'model_request_policy' ORDER BY id LIMIT 1"));
  // Attempts count from 0 within a turn, so 0 means the first try and not a retry.
  EXPECT_EQ(policy["attempt"], 0);
  EXPECT_EQ(policy["model"], MODEL);
  EXPECT_EQ(policy["max_output_tokens"], 32768);
  EXPECT_EQ(policy["cache_ttl"], "1h");

  // The request carried the offered tools and the system prompt first.
  auto requests = provider_.requests();
  std::vector<json> chats;
  for (const auto& r : requests)
    if (r.target == "/chat/completions") chats.push_back(json::parse(r.body));
  // Other targets were filtered out above, so this counts model requests alone and makes the
  // indexes 0 and 2 below valid.
  ASSERT_EQ(chats.size(), 3u);
  EXPECT_EQ(chats[0]["tools"][0]["function"]["name"], "write_file");
  EXPECT_EQ(chats[0]["messages"][0]["role"], "system");
  // The third request carries the whole history: the system prompt, the user's request, and an
  // answer with its tool result for each of the two earlier turns, 1 + 1 + 2 + 2 = 6.
  EXPECT_EQ(chats[2]["messages"].size(), 6u);
}

// The first reply breaks off after some text has already been shown. The loop settles that attempt
// as an error, announces the reconnect, pauses and asks again, and the second reply completes the
// same turn.
TEST_F(TurnTest, ADroppedStreamIsRetriedAfterItsDeltas) {
  Reply dropped = answer({say("partial")});
  dropped.body.pop_back();  // no [DONE]
  // The drop takes the place of the end marker, so the client sees text and then a lost connection
  // instead of a finished stream.
  dropped.body.push_back(Step::drop());
  provider_.on("/chat/completions",
               std::vector<Reply>{dropped, answer({say("whole"), finish("stop", 5, 1, 0)})});
  auto [state, reason] = run_to_end();
  // An answer that changed nothing has nothing to verify.
  EXPECT_EQ(state, "SUCCEEDED") << reason;
  auto o = outcomes();
  ASSERT_EQ(o.size(), 2u);
  // The broken attempt keeps its own receipt, and the retry opens a second one instead of
  // overwriting the first.
  EXPECT_TRUE(o[0].starts_with("ERROR: ")) << o[0];
  EXPECT_EQ(o[1], "OK");
  auto d = deltas();
  auto partial = std::find(d.begin(), d.end(), "text:partial");
  auto status = std::find(d.begin(), d.end(), "status:Reconnecting… 1");
  ASSERT_NE(partial, d.end());
  ASSERT_NE(status, d.end());
  // Both iterators point into the same vector, so comparing them compares the order of
  // publication: the partial text went out before the status.
  EXPECT_LT(partial, status);
  ASSERT_EQ(pauses_.size(), 1u);
  // The first pause is 2 s with up to 10% taken off or added, hence 1800 to 2200 ms.
  EXPECT_GE(pauses_[0], std::chrono::milliseconds(1800));
  EXPECT_LE(pauses_[0], std::chrono::milliseconds(2200));
}

// A 401 is a failure that waiting cannot cure, so the loop ends the run after one attempt, with
// one receipt and no pause.
TEST_F(TurnTest, ARefusedKeyIsNotRetried) {
  provider_.on("/chat/completions", Reply::json(401, R"({"error":{"message":"bad key"}})"));
  auto [state, reason] = run_to_end();
  EXPECT_EQ(state, "FAILED");
  EXPECT_TRUE(reason.starts_with("the provider refused the API key")) << reason;
  auto o = outcomes();
  ASSERT_EQ(o.size(), 1u);
  EXPECT_TRUE(o[0].starts_with("ERROR: the provider refused the API key")) << o[0];
  EXPECT_TRUE(pauses_.empty());
}

// A 503 is worth retrying, but the provider did answer, so the loop stops after five attempts. The
// run ends as INTERRUPTED and not FAILED, which leaves it open to a resume.
TEST_F(TurnTest, FiveTemporaryFailuresGiveFiveReceiptsAndFourStatuses) {
  // A single reply, unlike a list, answers each request to this path, so all five attempts meet
  // the same 503.
  provider_.on("/chat/completions", Reply::json(503, R"({"error":{"message":"busy"}})"));
  auto [state, reason] = run_to_end();
  EXPECT_EQ(state, "INTERRUPTED");
  EXPECT_TRUE(reason.starts_with("provider temporarily unavailable")) << reason;
  // The reason is checked at both ends, which leaves the provider's own message in the middle
  // free.
  EXPECT_TRUE(reason.ends_with(" — the work so far is kept; resume to continue")) << reason;
  EXPECT_EQ(outcomes().size(), 5u);
  std::vector<std::string> statuses;
  for (const auto& d : deltas())
    if (d.starts_with("status:")) statuses.push_back(d);
  // Four statuses for five attempts: a status announces a retry, and none follows the fifth
  // failure.
  EXPECT_EQ(statuses, (std::vector<std::string>{"status:Reconnecting… 1", "status:Reconnecting… 2",
                                                "status:Reconnecting… 3", "status:Reconnecting… 4"}));
  ASSERT_EQ(pauses_.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    // The base doubles per retry: i = 0, 1, 2, 3 gives 2, 4, 8 and 16 seconds. The shift has to
    // stay inside the parentheses, as << binds more loosely than the multiplication.
    const double base = 2.0 * (1 << i);
    const double s = std::chrono::duration<double>(pauses_[i]).count();
    // The jitter is 10% either way, so the 16 s pause may last 14.4 to 17.6 s. The 1e-9 absorbs
    // rounding when the duration is turned into a double.
    EXPECT_GE(s, base * 0.9 - 1e-9);
    EXPECT_LE(s, base * 1.1 + 1e-9);
  }
  auto policy = column(
      "SELECT json_extract(detail, '$.attempt') FROM agent_efficiency_events WHERE kind = "
      "'model_request_policy' ORDER BY id");
  // The retries belong to one turn and number their attempts from 0, and each attempt stores its
  // own policy event.
  EXPECT_EQ(policy, (std::vector<std::string>{"0", "1", "2", "3", "4"}));
}

// A lost connection, unlike a 503 answer, is retried by elapsed time and not by a fixed count. The
// test works out the expected number of attempts itself and compares it with the receipts.
TEST_F(TurnTest, LostConnectionsRetryUntilNineHundredSecondsPassed) {
  // Fixed jitter: 0.9 of every base.
  engine_->agent_turns().use_retry_pause([](std::uint32_t n) {
    // A random value of 0 gives the factor 0.9, so the pauses are exact and the attempt count is
    // the same on each run.
    return tarn_engine::agent::retry_pause(n, [] { return std::optional<std::uint32_t>(0); });
  });
  Reply dropped;
  dropped.headers = {{"content-type", "text/event-stream"}};
  // The headers arrive but the connection drops before any event, so the attempt yields no text
  // and no usage.
  dropped.body = {Step::drop()};
  provider_.on("/chat/completions", dropped);
  auto [state, reason] = run_to_end();
  EXPECT_EQ(state, "INTERRUPTED") << reason;
  // The window opens at the first retry; a retry is taken while less than 900 s have passed.
  std::size_t attempts = 1;
  // Only the pauses count as time in this calculation. The attempts themselves are taken to last
  // no time.
  double elapsed = 0;
  for (std::uint32_t n = 1;; ++n) {
    // Retries one to four are taken whatever the time. From the fifth on, the 900 s window
    // decides.
    const bool retry = n <= 4 || elapsed < 900.0;
    if (!retry) break;
    // The pauses run 1.8, 3.6, 7.2, 14.4, 28.8 and 57.6 s, together 113.4 s. The next would be
    // 115.2 s and is cut to 60, and so are the later ones. The exponent stops at 6, which keeps
    // the shift small.
    elapsed += std::min(2.0 * (1 << std::min<std::uint32_t>(n - 1, 6)) * 0.9, 60.0);
    ++attempts;
  }
  EXPECT_EQ(outcomes().size(), attempts);
  // After six growing pauses and 13 of 60 s, 893.4 s have passed, still under 900, so one more
  // retry is taken: 6 + 14 = 20 retries plus the first attempt.
  EXPECT_EQ(attempts, 21u);
  EXPECT_EQ(pauses_.size(), attempts - 1);
  EXPECT_EQ(pauses_.back(), std::chrono::seconds(60));
}

// The provider sends some text and then goes silent without closing. The run must end on the
// cancel alone, as nothing else would wake the open stream.
TEST_F(TurnTest, CancelInAStalledStream) {
  Reply stalled = answer({say("thinking about it")});
  stalled.body.pop_back();
  stalled.body.push_back(Step::stall());
  provider_.on("/chat/completions", stalled);
  auto id = start();
  // The cancel has to land inside the stream. One request and one published delta prove that the
  // loop is already reading the answer.
  until([&] { return provider_.count("/chat/completions") == 1 && !deltas().empty(); });
  engine_->agent_runs().cancel_agent(id);
  until([&] { return !engine_->agent_runs().is_running(id); });
  EXPECT_EQ(text("SELECT state FROM agent_runs WHERE task_id = '" + id + "'"), "CANCELLED");
  // The receipt is closed as CANCELLED and not as an error, and there is no second one, so the
  // cancel was not taken for a lost connection.
  EXPECT_EQ(outcomes(), (std::vector<std::string>{"CANCELLED"}));
}

TEST_F(TurnTest, CancelInARetryPauseStartsNoAttempt) {
  provider_.on("/chat/completions", Reply::json(503, "{}"));
  // The pause is held open, so the cancel is sure to arrive during it and does not race with the
  // next attempt.
  hold_pauses_ = true;
  auto id = start();
  // The recorded pause shows that the first attempt has failed and the loop is now waiting.
  until([&] { return pauses_.size() == 1; });
  engine_->agent_runs().cancel_agent(id);
  until([&] { return !engine_->agent_runs().is_running(id); });
  EXPECT_EQ(text("SELECT state FROM agent_runs WHERE task_id = '" + id + "'"), "CANCELLED");
  auto o = outcomes();
  ASSERT_EQ(o.size(), 1u);
  // The cancel marks the run and leaves the earlier receipt alone: that attempt had already ended
  // with its own error.
  EXPECT_TRUE(o[0].starts_with("ERROR: provider temporarily unavailable")) << o[0];
  EXPECT_EQ(provider_.count("/chat/completions"), 1u);
}

// The budget is checked at the start of a turn, not during one. After turn 1 the total is
// 1,500,000 and turn 2 may start; after it the total is 3,000,000, above 2,000,000, so turn 3 is
// refused before its request.
TEST_F(TurnTest, TheInputTokenBudgetStopsTheThirdTurn) {
  provider_.on("/chat/completions", answer({call("c", "write_file", {{"path", "x.txt"}, {"content", "x"}}),
                                            finish("tool_calls", 1'500'000, 1, 0)}));
  auto [state, reason] = run_to_end();
  EXPECT_EQ(state, "INTERRUPTED");
  EXPECT_EQ(reason, "input token budget (2000000) used up; resume to continue");
  EXPECT_EQ(provider_.count("/chat/completions"), 2u);
  // The stopped turn is not stored.
  EXPECT_EQ(count("SELECT turns FROM agent_runs"), 2);
}

// A task with a spending cap needs a known upper price before a call. Without one the run fails at
// once, and no receipt exists because nothing was sent.
TEST_F(TurnTest, AnOpenBudgetRefusesTheCallBeforeAnyReceipt) {
  // The task's id is not known before the run is created, so a trigger adds the budget row in the
  // same step that inserts the run.
  sql("CREATE TRIGGER budget AFTER INSERT ON agent_runs BEGIN INSERT INTO task_spend_budgets (task_id, "
      "limit_micros, created_at_ms) VALUES (NEW.task_id, 1000000, 0); END;");
  auto [state, reason] = run_to_end();
  EXPECT_EQ(state, "FAILED");
  EXPECT_EQ(reason, "This capped task requires a trustworthy maximum charge before dispatch");
  // An empty list shows that the budget check comes before the receipt is opened.
  EXPECT_TRUE(outcomes().empty());
  EXPECT_EQ(provider_.count("/chat/completions"), 0u);
  // The turn had begun: its count is stored even so.
  EXPECT_EQ(count("SELECT turns FROM agent_runs"), 1);
}

// The receipt is opened before the policy event is stored, and the request goes out after both.
// When the event is refused, the open receipt must still be closed, here with the database's
// message, and no request is sent.
TEST_F(TurnTest, ARefusedPolicyEventSettlesTheReceiptAsAnError) {
  sql("CREATE TRIGGER no_policy BEFORE INSERT ON agent_efficiency_events WHEN NEW.kind = "
      "'model_request_policy' "
      "BEGIN SELECT RAISE(ABORT, 'policy refused'); END;");
  auto [state, reason] = run_to_end();
  EXPECT_EQ(state, "FAILED");
  EXPECT_EQ(outcomes(), (std::vector<std::string>{"ERROR: database error: policy refused"}));
  EXPECT_EQ(provider_.count("/chat/completions"), 0u);
  EXPECT_EQ(count("SELECT turns FROM agent_runs"), 1);
}

// A turn's tool result and the answer before it are stored when the turn's
// checkpoint is refused: the run fails with what it did on record.
TEST_F(TurnTest, ARefusedCheckpointKeepsTheTurnsResult) {
  // Limited to turn 1, so that the refusal hits the checkpoint made after the first turn's tool
  // call.
  sql("CREATE TRIGGER no_checkpoint BEFORE INSERT ON agent_checkpoints WHEN NEW.turn = 1 "
      "BEGIN SELECT RAISE(ABORT, 'checkpoint refused'); END;");
  provider_.on("/chat/completions",
               answer({say("Writing a."), call("c1", "write_file", {{"path", "a.txt"}, {"content", "A"}}),
                       finish("tool_calls", 100, 10, 0.001)}));
  auto [state, reason] = run_to_end();
  EXPECT_EQ(state, "FAILED");
  // The provider call had succeeded and was settled before the checkpoint, so its receipt stays OK
  // although the run fails.
  EXPECT_EQ(outcomes(), (std::vector<std::string>{"OK"}));
  auto items = column("SELECT item FROM conversation_items ORDER BY seq");
  // The request, the answer with its call, and the tool result.
  ASSERT_EQ(items.size(), 3u);
  EXPECT_TRUE(items[1].starts_with(R"({"role":"assistant")")) << items[1];
  EXPECT_EQ(json::parse(items[2])["content"], "created a.txt (1 bytes)");
  EXPECT_EQ(count("SELECT count(*) FROM agent_checkpoints WHERE turn = 1"), 0);
  EXPECT_EQ(count("SELECT turns FROM agent_runs"), 1);
}

TEST_F(TurnTest, EmptyAnswersAskToContinueThenInterrupt) {
  // A reply with a stop reason but no text, reasoning or call.
  provider_.on("/chat/completions", answer({finish("stop", 1, 0, 0)}));
  auto [state, reason] = run_to_end();
  EXPECT_EQ(state, "INTERRUPTED");
  EXPECT_EQ(reason,
            "The model repeatedly returned an empty or truncated response. Your work is saved; resume to "
            "continue.");
  // Five empty answers with the default limit of 4; the first four each get the continuation request.
  EXPECT_EQ(provider_.count("/chat/completions"), 5u);
  EXPECT_EQ(count("SELECT count(*) FROM conversation_items WHERE item LIKE '%The previous model response was "
                  "empty%'"),
            4);
  // An event is stored for the fifth empty answer too, although that one ends the run instead of
  // asking again: five events, four requests to continue.
  EXPECT_EQ(
      count("SELECT count(*) FROM agent_efficiency_events WHERE kind = 'incomplete_reply_continuation'"), 5);
}

// One answer asks for 17 calls, c0 to c15 within the limit and c16 above it. The last one is
// answered with a refusal instead of being dropped, so that each stored call has a result.
TEST_F(TurnTest, SeventeenCallsCarryOutSixteen) {
  std::vector<std::string> payloads;
  for (int i = 0; i < 17; ++i)
    payloads.push_back(call("c" + std::to_string(i), "write_file",
                            {{"path", "f" + std::to_string(i) + ".txt"}, {"content", "x"}}, i));
  payloads.push_back(finish("tool_calls", 1, 1, 0));
  provider_.on("/chat/completions",
               std::vector<Reply>{answer(payloads), answer({say("ok"), finish("stop", 1, 1, 0)})});
  auto [state, reason] = run_to_end();
  EXPECT_EQ(executed_.size(), 16u);
  auto refused = column("SELECT item FROM conversation_items WHERE item LIKE '%not executed%'");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(json::parse(refused[0])["content"], "not executed: at most 16 tool calls per message");
  EXPECT_EQ(json::parse(refused[0])["call_id"], "c16");
  // The refusal is the one result announced through this event here. The sixteen calls carried out
  // add none.
  EXPECT_EQ(count("SELECT count(*) FROM events WHERE json_extract(payload, '$.type') = 'agent_tool_result'"),
            1);
  auto stored = json::parse(text("SELECT item FROM conversation_items WHERE seq = 1"));
  // The stored answer keeps the refused call as well, so the refusal's call_id still has a call to
  // refer to.
  EXPECT_EQ(stored["tool_calls"].size(), 17u);
}

TEST_F(TurnTest, SteeringMessagesReachTheNextTurn) {
  provider_.on("/chat/completions",
               std::vector<Reply>{answer({call("c", "write_file", {{"path", "x.txt"}, {"content", "x"}}),
                                          finish("tool_calls", 1, 1, 0)}),
                                  answer({say("ok"), finish("stop", 1, 1, 0)})});
  // Builds one INSERT for a pending message. The last argument becomes created_at_ms, the value
  // that decides the order of delivery.
  auto msg = [](const std::string& id, const std::string& qid, const std::string& message, int at) {
    json payload = {{"thread_id", id}, {"client_command_id", qid}, {"message", message}};
    return "INSERT INTO queued_messages (id, thread_id, payload, state, behavior, created_at_ms) VALUES ('" +
           qid + "', '" + id + "', '" + payload.dump() + "', 'pending', 'steer', " + std::to_string(at) +
           ");";
  };
  // Queued together while the first turn's call is carried out, so the run
  // finds them in one pass before its second request, oldest first.
  engine_->agent_turns().use_execute(
      [&](Engine& engine, const RunCtx& ctx, Work& work,
          const tarn_domain::api::AgentToolCallItem& c) -> asio::awaitable<Result<ToolOutcome>> {
        const std::string id = ctx.task_id;
        // The rows go in as q2, q1, q3 with times 2, 1, 3, so delivery by insertion order would
        // fail the test. The transaction makes the three visible together, and q3 holds nothing
        // but spaces.
        const std::string queue = "BEGIN;" + msg(id, "q2", "second", 2) + msg(id, "q1", "first", 1) +
                                  msg(id, "q3", "   ", 3) + "COMMIT;";
        auto exec = [](tarn_engine::storage::Connection& conn, auto& statement) {
          return conn.exec_script(statement);
        };
        auto queued = co_await engine.storage().read(exec, queue);
        EXPECT_TRUE(queued);
        auto args = json::parse(c.arguments);
        auto done = work.tree.write(args["path"].get<std::string>(), args["content"].get<std::string>());
        work.mark_dirty(args["path"].get<std::string>());
        co_return ToolOutcome{*done, true, false};
      });
  auto id = start();
  until([&] { return !engine_->agent_runs().is_running(id); });
  auto steers = column(
      "SELECT json_extract(item, '$.text') FROM conversation_items WHERE item LIKE '%The user adds%' ORDER "
      "BY seq");
  // "first" leads although it was inserted second, which shows that the creation time decides.
  EXPECT_EQ(steers, (std::vector<std::string>{"The user adds, while you work: first",
                                              "The user adds, while you work: second"}));
  // The blank message is passed over: it gives no conversation item and is not marked as sent.
  EXPECT_EQ(text("SELECT state FROM queued_messages WHERE id = 'q3'"), "pending");
  EXPECT_EQ(text("SELECT state FROM queued_messages WHERE id = 'q1'"), "sent");
}

}  // namespace
}  // namespace turn_loop_test
}  // namespace turn_test

namespace turn_test {
namespace turn_loop_test {
namespace {

// A run stopped while the second call of a message was carried out, resumed
// from its checkpoint: the open call is closed, the copy folder is rebuilt
// from the snapshot plus the saved changes, the notice says the stored
// result's file (b.txt, after the checkpoint) was not kept, and the run
// finishes.
TEST_F(TurnTest, AResumeClosesOpenCallsRebuildsTheCopyAndFinishes) {
  // The first two replies serve the run before the stop and the third serves the resumed run, so
  // the script carries on across both.
  provider_.on("/chat/completions",
               std::vector<Reply>{answer({call("c1", "write_file", {{"path", "a.txt"}, {"content", "A"}}),
                                          finish("tool_calls", 1, 1, 0)}),
                                  answer({call("c2", "write_file", {{"path", "b.txt"}, {"content", "B"}}, 0),
                                          call("c3", "write_file", {{"path", "c.txt"}, {"content", "C"}}, 1),
                                          finish("tool_calls", 1, 1, 0)}),
                                  answer({say("resumed and done"), finish("stop", 1, 1, 0)})});
  // Shared by reference with the tool step below and switched off before the resume.
  bool hold = true;
  engine_->agent_turns().use_execute(
      [&](Engine&, const RunCtx& ctx, Work& work,
          const tarn_domain::api::AgentToolCallItem& c) -> asio::awaitable<Result<ToolOutcome>> {
        if (c.id == "c3" && hold) {
          // Call c3 waits here until the run is cancelled and then returns an error, so it is on
          // record as asked for but has no result.
          co_await ctx.cancel.cancelled();
          co_return std::unexpected(tarn_engine::error::EngineError::cancelled());
        }
        auto args = json::parse(c.arguments);
        auto done = work.tree.write(args["path"].get<std::string>(), args["content"].get<std::string>());
        work.mark_dirty(args["path"].get<std::string>());
        co_return ToolOutcome{*done, true, false};
      });
  auto id = start();
  // Once c2's result is stored, turn 2 is past its first call and has c3 open. Cancelling earlier
  // could leave a different set of open calls.
  until([&] {
    return count("SELECT count(*) FROM conversation_items WHERE item LIKE '%\"call_id\":\"c2\"%'") == 1;
  });
  engine_->agent_runs().cancel_agent(id);
  until([&] { return !engine_->agent_runs().is_running(id); });
  const std::string volume = text("SELECT volume FROM sandbox_workspaces WHERE task_id = '" + id + "'");
  const fs::path copy = volume.substr(6);
  // The checkpoint of turn 1 holds a.txt; b.txt was written in turn 2 but never checkpointed.
  auto saved = json::parse(text("SELECT changes FROM agent_checkpoints"));
  ASSERT_EQ(saved.size(), 1u);
  // A file that belongs to neither the snapshot nor the checkpoint. It would survive if the resume
  // wrote over the old folder instead of rebuilding it.
  tarn_test::write_file(copy / "junk.txt", "left over");

  // As a restart leaves it: the task recovering, the run active again.
  hold = false;
  // The cancel left the run in a final state. Both rows are set back, so that the resume finds
  // them as an interrupted process would have left them.
  sql("UPDATE tasks SET state = 'RECOVERING' WHERE id = '" + id +
      "'; UPDATE agent_runs SET state = 'RUNNING' WHERE task_id = '" + id + "'");
  RunCtx inputs;
  inputs.task_id = id;
  inputs.thread_id = id;
  inputs.workspace_id = ws_;
  inputs.binding.model_id = MODEL;
  inputs.access_key = "sk-or-test";
  RunCtx ctx = engine_->agent_runs().run_ctx(std::move(inputs));
  // The last argument, true, asks for a resume instead of a fresh start. The coroutine runs on
  // io_, and the wait below lets it finish.
  asio::co_spawn(io_, tarn_engine::agent::Runs::run_agent(engine_, ctx, true), asio::detached);
  until([&] { return !engine_->agent_runs().is_running(id); });

  EXPECT_EQ(text("SELECT state FROM agent_runs WHERE task_id = '" + id + "'"), "UNVERIFIED");
  auto items = column("SELECT item FROM conversation_items WHERE task_id = '" + id + "' ORDER BY seq");
  ASSERT_GE(items.size(), 3u);
  // The last three items are compared by their place from the end, which must be, in this order,
  // the closing result for c3, the notice and the final answer.
  std::vector<std::string> tail(items.end() - 3, items.end());
  EXPECT_EQ(json::parse(tail[0])["call_id"], "c3");
  EXPECT_EQ(json::parse(tail[0])["content"],
            "not completed: the run stopped before this call finished; its effects, if any, may be lost");
  // Only the start of the notice is fixed. It names one saved file as of turn 1 and warns about
  // turn 2, because c2's stored result still says that b.txt was written.
  EXPECT_TRUE(json::parse(tail[1])["text"].get<std::string>().starts_with(
      "The run was stopped and has now been resumed. The sandbox was rebuilt from the task's snapshot plus "
      "your saved changes (1 file, as of the end of turn 1). The file changes made by the tool calls of turn "
      "2 were not kept, even where their results above report them: read a file again before you rely on "
      "it. Commands that were running"))
      << tail[1];
  EXPECT_EQ(json::parse(tail[2])["text"], "resumed and done");
  // The copy folder was rebuilt: the snapshot, the checkpoint's file, nothing left over.
  EXPECT_EQ(tarn_test::read_file(copy / "a.txt"), "A");
  EXPECT_TRUE(fs::exists(copy / "README.md"));
  EXPECT_FALSE(fs::exists(copy / "junk.txt"));
  // b.txt was written after the last checkpoint, so it is gone even though its tool result is
  // still in the conversation.
  EXPECT_FALSE(fs::exists(copy / "b.txt"));
  // The count goes on across the resume: two turns before the stop and one after it.
  EXPECT_EQ(count("SELECT turns FROM agent_runs WHERE task_id = '" + id + "'"), 3);
}

}  // namespace
}  // namespace turn_loop_test
}  // namespace turn_test
