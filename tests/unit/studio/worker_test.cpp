// The studio worker in process, its clock and durations set by the test: the
// job deadline, the exchange's time limit, a lost lease, a shutdown in the
// middle of an exchange, a submit while the worker waits, the catalog's ten
// minutes, and the answer size limit.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "domain/api/credentials.hpp"
#include "tarn-engine/src/credentials/credentials.hpp"
#include "tarn-engine/src/http/client.hpp"
#include "tarn-engine/src/studio/http_reads.hpp"
#include "tarn-engine/src/studio/studio.hpp"
#include "tarn-engine/src/util/base64.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tests/support/engine_fixture.hpp"
#include "tests/support/scripted_provider.hpp"

namespace worker_test {
namespace {

namespace asio = boost::asio;
namespace api = tarn_domain::api;
namespace studio = tarn_engine::studio;
using nlohmann::json;
using tarn_test::Reply;
using tarn_test::Step;
using namespace std::chrono_literals;

// Must agree with the live list and the endpoints path scripted in SetUp, as a job for a model
// that is not offered would not get as far as "/images".
constexpr const char* MODEL = "google/gemini-3-pro-image";
const std::string PNG = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";

// Turns a small number into an id of UUID shape: image(1) gets
// "00000001-1c2d-4e5f-8a9b-0c1d2e3f4a5b". That is 36 characters, and the buffer has one more for
// the closing NUL.
api::StudioRequest image(int n) {
  char id[37];
  std::snprintf(id, sizeof id, "%08x-1c2d-4e5f-8a9b-0c1d2e3f4a5b", n);
  return {id, api::StudioKind::image, MODEL, "a fox"};
}

// Opens a whole engine on a temporary directory, with the scripted provider on the same
// io_context. No worker is started here: most tests call studio_pass themselves and so decide when
// a job moves.
class StudioWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    // The scripted server keeps the context busy: the open runs beside it.
    auto e = run(tarn_engine::Engine::open(tmp_ / "data", "0.4.0",
                                           tarn_engine::credentials::CredentialBackend::in_memory(),
                                           std::nullopt, server_.base_url()));
    ASSERT_TRUE(e) << e.error().message;
    engine_ = *e;
    ASSERT_TRUE(run(engine_->credentials().set_credential("openrouter", "sk-unit")));
    // The default script lets an image job run through to completion: the live lists offer MODEL,
    // it has one tagged endpoint, and "/images" answers with a PNG. A test that wants trouble
    // replaces the reply for "/images" alone.
    server_.on("/images/models", Reply::json(200, json({{"data", {{{"id", MODEL}}}}}).dump()));
    server_.on("/videos/models", Reply::json(200, "{\"data\":[]}"));
    server_.on(std::string("/images/models/") + MODEL + "/endpoints",
               Reply::json(200, json({{"endpoints", {{{"provider_tag", "p"}}}}}).dump()));
    server_.on(
        "/images",
        Reply::json(200, json({{"data", {{{"b64_json", tarn_engine::util::encode_base64(PNG)}}}}}).dump()));
    // The clocks read the members at each call, so a test moves time by adding to them. Job
    // deadlines and leases follow wall_, the age of the catalog follows mono_.
    studio().use_clock([this] { return wall_; }, [this] { return mono_; });
  }
  void TearDown() override {
    studio().studio_shutdown();
    engine_.reset();
  }
  // Drives io_ until the awaitable is done. The provider lives on the same context, so it gets to
  // answer only while something runs here.
  template <class T>
  T run(asio::awaitable<T> aw) {
    return tarn_test::run_async(io_, std::move(aw));
  }
  studio::Studio& studio() { return engine_->studio(); }
  std::string submit(api::StudioRequest request) {
    auto r = run(studio().studio_submit(request));
    EXPECT_TRUE(r) << r.error().message;
    return request.id;
  }
  // A failed query comes back as text beginning "error: ", so it shows up in the comparison that
  // uses it instead of ending the test elsewhere.
  std::string column(const std::string& query) {
    auto select = [](tarn_engine::storage::Connection& c, const std::string& q) {
      return c.query_one<std::string>(q);
    };
    auto r = run(engine_->storage().read(select, query));
    return r ? *r : "error: " + r.error().message;
  }
  // State and notice in one string: a finished job without a notice reads "completed|".
  std::string row(const std::string& id) {
    return column("SELECT state || '|' || notice FROM studio_jobs WHERE id = '" + id + "'");
  }
  // The states a job's events went through, oldest first. The inner query sorts by seq before
  // group_concat joins the rows; a job without events gives an empty string.
  std::string events(const std::string& id) {
    return column(
        "SELECT group_concat(json_extract(payload, '$.state'), ',') FROM (SELECT payload FROM events "
        "WHERE json_extract(payload, '$.job_id') = '" +
        id + "' ORDER BY seq)");
  }

  // Declared first because server_ takes its executor; members are destroyed in reverse, so the
  // context also outlives the server and the engine.
  asio::io_context io_;
  tarn_test::TempDir tmp_{"tarn-studio-worker"};
  tarn_test::ScriptedProvider server_{io_.get_executor()};
  std::shared_ptr<tarn_engine::Engine> engine_;
  std::int64_t wall_ = 1'800'000'000'000;
  // The starting point does not matter, as tests look at differences only.
  studio::MonoClock::time_point mono_ = studio::MonoClock::now();
};

TEST_F(StudioWorker, AJobPastItsDeadlineTimesOutWithoutARequest) {
  const std::string late = submit(image(1));
  // One millisecond more than the hour a job may take. The second half of the test uses exactly
  // 3,600,000 and the job is still sent, so the limit itself belongs to the allowed time.
  wall_ += 3'600'001;
  ASSERT_EQ(run(studio().studio_pass("studio_t")), true);
  EXPECT_EQ(row(late),
            "timed_out|Generation reached its time limit. The provider may still be processing it.");
  // The job passes through "submitting" although nothing is sent: it is claimed first and its
  // deadline is looked at afterwards.
  EXPECT_EQ(events(late), "queued,submitting,timed_out");
  EXPECT_EQ(server_.count("/images"), 0u);
  // At exactly the deadline the job is still sent.
  const std::string due = submit(image(2));
  wall_ += 3'600'000;
  ASSERT_EQ(run(studio().studio_pass("studio_t")), true);
  EXPECT_EQ(row(due), "completed|");
  EXPECT_EQ(server_.count("/images"), 1u);
}

TEST_F(StudioWorker, TheExchangeTimeLimitReconcilesASendAndReschedulesAPoll) {
  studio::StudioTiming timing;
  // This limit runs in real time. The test's clocks stand still during the pass, and the exchange
  // must end all the same.
  timing.process = 200ms;
  studio().use_timing(timing);
  // The server holds the reply back while this is false. It is shared so that the copies of the
  // reply see the change when the test lets go at its end.
  auto held = std::make_shared<std::atomic<bool>>(false);
  Reply slow = Reply::json(200, "{}");
  slow.held = held;
  server_.on("/images", slow);
  const std::string sent = submit(image(1));
  ASSERT_EQ(run(studio().studio_pass("studio_t")), true);
  EXPECT_EQ(
      row(sent),
      "reconcile|Generation could not be confirmed. The request was not retried to prevent duplicates.");
  // The provider may have accepted the request before the time ran out, so sending it again could
  // produce a second image. The job goes to reconcile with one request on record.
  EXPECT_EQ(server_.count("/images"), 1u);
  // A poll that runs over: still generating, polled again 15 s later.
  tarn_test::sql(
      tmp_ / "data",
      "INSERT INTO studio_jobs (id, request, kind, state, created_at_ms, updated_at_ms, remote_id) VALUES "
      "('v', '" +
          tarn_domain::json::to_text(api::StudioRequest{"v", api::StudioKind::video, "google/veo-3.1", "x"}) +
          "', 'video', 'generating', " + std::to_string(wall_) + ", 0, 'vid_1')");
  server_.on("/videos/vid_1", slow);
  ASSERT_EQ(run(studio().studio_pass("studio_t")), true);
  // Unlike a send, a poll can be repeated without harm, so running over costs the job nothing but
  // a wait.
  EXPECT_EQ(row("v"), "generating|Video status will be checked again.");
  // wall_ has not moved since the pass, so the difference is exactly the 15 seconds until the next
  // poll.
  EXPECT_EQ(column("SELECT lease_until_ms - " + std::to_string(wall_) + " FROM studio_jobs WHERE id = 'v'"),
            "15000");
  // The row was put in by SQL and so has no "queued" event; a poll put off adds none either.
  EXPECT_EQ(events("v"), "");
  held->store(true);
}

TEST_F(StudioWorker, AnOutcomeAfterTheLeaseEndedChangesNothing) {
  const std::string id = submit(image(1));
  // Claims directly instead of running a pass, so the test holds the lease itself and can let it
  // run out before the outcome is written.
  auto lease = run(studio().studio_claim("studio_a", wall_));
  // Two layers: the claim may fail, or it may succeed and find no job.
  ASSERT_TRUE(lease && *lease);
  // A lease ends at exactly 300,000 ms, whereas a job at exactly its deadline is still sent.
  wall_ += 300'000;  // the lease has run out
  auto finished = run(studio().studio_finish(**lease, studio::outcome::Failed{"late"}));
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().code, tarn_domain::protocol::ErrorCode::ObsoleteAttempt);
  EXPECT_EQ(finished.error().message, "Studio worker lease expired");
  EXPECT_EQ(row(id), "submitting|");
  // Another claim took the job meanwhile: the first owner's write loses too.
  wall_ += 1;
  // This claim returns no job and yet has an effect: it finds the expired lease and moves the job
  // to reconcile.
  auto other = run(studio().studio_claim("studio_b", wall_));
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);  // it was submitting: reconciled, never sent again
  EXPECT_EQ(
      row(id),
      "reconcile|Generation response was not received. The same request was not automatically retried.");
  EXPECT_FALSE(run(studio().studio_finish(**lease, studio::outcome::Failed{"late"})));
}

TEST_F(StudioWorker, AShutdownDuringTheExchangeWritesNothing) {
  auto held = std::make_shared<std::atomic<bool>>(false);
  Reply slow = Reply::json(200, "{}");
  slow.held = held;
  server_.on("/images", slow);
  const std::string id = submit(image(1));
  // Waits until the request has reached the server, so the shutdown falls inside the exchange and
  // not before it. It needs to run beside the pass, which does not return while the reply is held.
  asio::co_spawn(
      io_,
      [this]() -> asio::awaitable<void> {
        co_await server_.wait_until([this] { return server_.count("/images") == 1; });
        studio().studio_shutdown();
      },
      asio::detached);
  ASSERT_EQ(run(studio().studio_pass("studio_t")), true);
  // The row stays just as the claim left it, with owner and epoch. Once its lease ends, a later
  // claim can move it to reconcile, as the test above shows.
  EXPECT_EQ(column("SELECT state || '|' || owner || '|' || epoch FROM studio_jobs"), "submitting|studio_t|1");
  EXPECT_EQ(events(id), "queued,submitting");
  held->store(true);
}

TEST_F(StudioWorker, ASubmitWakesTheWaitingWorker) {
  studio::StudioTiming timing;
  timing.idle = 1h;  // only a wake-up can start the next pass
  studio().use_timing(timing);
  // The worker runs on its own here, so it gets real clocks in place of the members, which nothing
  // would advance.
  studio().use_clock([] { return tarn_engine::util::now_ms(); }, [] { return studio::MonoClock::now(); });
  studio::start_studio_worker(engine_);
  // Started a second time on purpose: the count at the end must still be two requests for two
  // jobs.
  studio::start_studio_worker(engine_);
  // Let the first pass find nothing and start its wait.
  run([]() -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, 100ms);
    co_await t.async_wait(asio::use_awaitable);
  }());
  const std::string first = submit(image(1));
  // This submit may arrive while the worker is busy with the first job. If its wake-up were lost,
  // the job would lie there for the idle hour.
  const std::string second = submit(image(2));
  // The closure is a temporary, but run blocks until the coroutine is done, so its captures stay
  // alive throughout.
  run([this, second]() -> asio::awaitable<void> {
    co_await server_.wait_until([this] { return server_.count("/images") == 2; });
    asio::steady_timer t(co_await asio::this_coro::executor);
    // The server counts a request before the worker has stored the answer, so the row has to be
    // waited for separately.
    while (row(second) != "completed|") {
      t.expires_after(5ms);
      co_await t.async_wait(asio::use_awaitable);
    }
  }());
  EXPECT_EQ(row(first), "completed|");
  EXPECT_EQ(server_.count("/images"), 2u);
}

TEST_F(StudioWorker, TheLiveCatalogIsKeptForTenMinutes) {
  ASSERT_EQ(run(studio().studio_catalog())->live, true);
  mono_ += 599s;
  ASSERT_EQ(run(studio().studio_catalog())->live, true);
  EXPECT_EQ(server_.count("/images/models"), 1u);
  // 599 + 1 makes 600 seconds: at exactly ten minutes the catalog is already too old and both
  // lists are fetched again.
  mono_ += 1s;
  ASSERT_EQ(run(studio().studio_catalog())->live, true);
  EXPECT_EQ(server_.count("/images/models"), 2u);
  EXPECT_EQ(server_.count("/videos/models"), 2u);
}

TEST_F(StudioWorker, AnAnswerMayReachItsLimitButNotPassIt) {
  auto client =
      tarn_engine::http::Client::create(io_.get_executor(), {.user_agent = "t", .allow_loopback_http = true});
  ASSERT_TRUE(client);
  const std::size_t limit = studio::IMAGE_LIMIT;
  const std::string piece(1 << 20, 'x');
  auto body_of = [&](std::size_t n, bool declared) {
    Reply r;
    r.status = 200;
    if (declared) r.headers = {{"content-length", std::to_string(n)}};
    // The last piece is cut to what is left, so the body has exactly n bytes.
    for (std::size_t sent = 0; sent < n; sent += piece.size())
      r.body.push_back(Step::send(piece.substr(0, std::min(piece.size(), n - sent))));
    return r;
  };
  server_.on("/exact", body_of(limit, false));
  // No length is declared, so the reader can notice the excess only by counting while it reads.
  server_.on("/over", body_of(limit + 1, false));
  // The body is five bytes, far below the limit. The declared length alone must get it refused.
  Reply declared_over = Reply::text(200, "small");
  declared_over.headers.push_back({"content-length", std::to_string(limit + 1)});
  server_.on("/declared-over", declared_over);
  struct Case {
    std::string path;
    std::optional<std::size_t> size;  // none: refused
  };
  for (const Case& c :
       {Case{"/exact", limit}, Case{"/over", std::nullopt}, Case{"/declared-over", std::nullopt}}) {
    auto got = run([&]() -> asio::awaitable<std::expected<std::string, studio::PassError>> {
      // Named first: GCC 12 destroys an aggregate temporary inside co_await twice.
      tarn_engine::http::Request request;
      request.url = server_.base_url() + c.path;
      auto sending = client->send(std::move(request));
      auto response = co_await std::move(sending);
      // A failure to connect is turned into the same error type, so the text compared below also
      // tells it apart from a refusal for size.
      if (!response) co_return std::unexpected(studio::PassError{response.error().text});
      auto reading = studio::read_body(*response, limit);
      co_return co_await std::move(reading);
    }());
    if (c.size) {
      ASSERT_TRUE(got) << c.path << ": " << got.error().text;
      EXPECT_EQ(got->size(), *c.size);
    } else {
      ASSERT_FALSE(got) << c.path;
      EXPECT_EQ(got.error().text, "media exceeds the size limit") << c.path;
    }
  }
}

}  // namespace
}  // namespace worker_test
