#include "tarn-desktop-core/src/session.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "tarn-desktop-core/src/build_info.hpp"
#include "tarn-desktop-core/src/codec.hpp"
#include "tarn-desktop-core/src/frame_writer.hpp"
#include "tarn-desktop-core/src/log.hpp"
#include "tarn-desktop-core/src/out_queue.hpp"
#include "tarn-desktop-core/src/params.hpp"
#include "tarn-engine/src/connectors/registry.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/http/client.hpp"
#include "tarn-engine/src/index/index.hpp"
#include "tarn-engine/src/mcp/mcp.hpp"
#include "tarn-engine/src/mcp_hosts/mcp_hosts.hpp"
#include "tarn-engine/src/operations/operations.hpp"
#include "tarn-engine/src/product/product.hpp"
#include "tarn-engine/src/runtime/error.hpp"
#include "tarn-engine/src/runtime/lend.hpp"
#include "tarn-engine/src/runtime/panic.hpp"
#include "tarn-engine/src/runtime/request_root.hpp"
#include "tarn-engine/src/runtime/stall_meter.hpp"
#include "tarn-engine/src/semantics/semantics.hpp"
#include "tarn-engine/src/studio/studio.hpp"
#include "tarn-engine/src/terminal/terminals.hpp"
#include "tarn-engine/src/util/pause.hpp"
#include "tarn-engine/src/util/test_knobs.hpp"

namespace tarn_desktop_core {

namespace asio = boost::asio;
namespace proto = tarn_domain::protocol;
using proto::ErrorCode;
using proto::RetryClass;
using tarn_engine::error::EngineError;

std::string versions_debug(const std::vector<std::uint32_t>& versions) {
  return fmt::format("[{}]", fmt::join(versions, ", "));
}

namespace {

proto::Envelope error_response(std::string request_id, proto::ErrorBody body) {
  return proto::Response{proto::ResponseErr{.request_id = std::move(request_id), .error = std::move(body)}};
}

// The answer to a request whose work ended with `value`.
proto::Envelope answer(std::string request_id, Result<nlohmann::json> value) {
  if (!value) return error_response(std::move(request_id), value.error().to_body());
  return proto::Response{proto::ResponseOk{.request_id = std::move(request_id), .body = std::move(*value)}};
}

proto::ErrorBody body_of(ErrorCode code, RetryClass retry, std::string message) {
  return proto::ErrorBody{
      .code = code, .message = std::move(message), .retry_class = retry, .details = std::nullopt};
}

proto::Envelope control(proto::Control c) { return proto::ControlEnvelope{.control = std::move(c)}; }

// The frame of a large answer, encoded on the pool; its value is freed there.
std::string large_answer_frame(std::string& request_id, nlohmann::json& value) {
  tarn_engine::util::pause_point("session.large_answer");
  std::string frame;
  {
    const proto::Envelope response = answer(std::move(request_id), std::move(value));
    add_frame(codec(), frame, response);
  }
  return frame;
}

// A large frame's envelope, read on the pool from the read buffer it is lent.
std::expected<proto::Envelope, std::string> read_large_frame(ReadBuffer&, std::string_view& body) {
  tarn_engine::util::pause_point("session.large_frame");
  return proto::read_envelope(body);
}

// State shared by the reader and the request tasks. Everything runs on the one
// thread of the io_context, so the in-flight map needs no lock.
struct Shared {
  std::unordered_map<std::string, CancellationToken> in_flight;
  // The scope of each request whose work runs, so that the session's end
  // can tell what one it answers itself has kept.
  std::unordered_map<std::string, const tarn_engine::runtime::RequestScope*> scopes;
  // Requests the session's end answered while their work still ran.
  std::unordered_set<std::string> answered_at_end;
  // Set at the session's end: woken when the last request in flight is done.
  std::optional<asio::steady_timer> drained;
  DispatchFn dispatch;
  // Set when SIGTERM or SIGINT asked for the orderly end.
  bool stop_signalled = false;
  // How long the thread was held, and by which requests.
  std::optional<tarn_engine::runtime::StallMeter> meter;
};

// A request is done with: it no longer counts against the in-flight limit.
void request_done(Shared& shared, const std::string& id) {
  shared.in_flight.erase(id);
  if (shared.in_flight.empty() && shared.drained) shared.drained->cancel();
}

// The writer: whole frames in queue order. True when writing failed.
asio::awaitable<bool> write_frames(Stream& output, std::shared_ptr<OutQueue> queue) {
  auto writing = write_frames_from(output, *queue);
  co_return co_await std::move(writing);
}

// How a request's work is cancelled: the request's token drives the
// cancellation slot of the request's task, one hop after the cancel (as a
// racing wait would).
struct WorkCancel : std::enable_shared_from_this<WorkCancel> {
  explicit WorkCancel(asio::any_io_executor e) : ex(std::move(e)) {}
  asio::any_io_executor ex;
  asio::cancellation_signal signal;
  bool ended = false;
};

// Runs in a task whose cancellation slot is `wc->signal`: a cancel stops the
// work at the wait it is in, and at every outside wait after it. The task is
// its request's scope (runtime::RequestRoot), and the answer follows what the
// work kept: CANCELLED only when a cancel reached it and nothing it did is
// kept; otherwise what it returned. A token cancelled before the work starts
// reaches it at its first wait. Nothing is thrown on the way of a request
// that is not cancelled.
asio::awaitable<void> run_request(std::shared_ptr<Shared> shared, std::shared_ptr<WorkCancel> wc,
                                  OutQueue::Producer producer, std::string id, std::string method,
                                  nlohmann::json params, EngineState state, CancellationToken token) {
  auto activity = shared->meter->begin(method);
  std::optional<Result<nlohmann::json>> value;
  std::exception_ptr work_error;
  // Whether something the work did is kept.
  bool kept = false;
  {
    // Called only while the registration lives, which this task outlives.
    auto cancel_work = [w = wc.get()] {
      asio::post(w->ex, [wc = w->shared_from_this()] {
        if (wc->ended) return;
        wc->signal.emit(asio::cancellation_type::all);
      });
    };
    CancellationToken::Registration registration;
    if (token.is_cancelled())
      cancel_work();
    else
      registration = token.on_cancel(cancel_work);
    const auto own_state = co_await asio::this_coro::cancellation_state;
    tarn_engine::runtime::RequestRoot root(own_state);
    struct Listed {
      Shared& shared;
      const std::string& id;
      ~Listed() { shared.scopes.erase(id); }
    } listed{*shared, id};
    shared->scopes[id] = &root.scope();
    try {
      auto work = shared->dispatch(std::move(params), state, method, token);
      Result<nlohmann::json> done = co_await std::move(work);
      value.emplace(std::move(done));
    } catch (...) {
      work_error = std::current_exception();
    }
    kept = root.scope().kept;
    wc->ended = true;
  }
  // Whether a cancel reached the work: its task's cancellation state holds it.
  const bool cancelled =
      (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
  // A cancel that reached the work stops there: queueing the answer is not
  // aborted by it.
  co_await asio::this_coro::reset_cancellation_state();
  const bool stop_came = cancelled || token.is_cancelled();
  bool panicked = false;
  if (!value && work_error && !stop_came) {
    // A fault inside the operation: reported, and only this request fails.
    tarn_engine::handle_panic(work_error);
    panicked = true;
  }
  // Work that returned has its answer, whatever cancel came meanwhile. Work
  // that failed or unwound after a cancel, having kept nothing, was stopped,
  // whatever error it made of that. Work that unwound after keeping
  // something cannot say what it kept: its answer says it was cut short,
  // never CANCELLED.
  const bool stopped = stop_came && !kept && (!value || !*value);
  const bool cut_short = stop_came && kept && !value && !panicked;
  if (cut_short)
    value.emplace(std::unexpected(EngineError(
        ErrorCode::CoreUnavailable, RetryClass::NEVER,
        fmt::format("{} was stopped after part of its work was kept; read its state again", method))));
  const bool answered = !panicked && value && !stopped;
  if (shared->answered_at_end.contains(id)) {
    request_done(*shared, id);
    co_return;
  }
  // The request counts against the in-flight limit until its answer is
  // queued: while the client does not read, the answers the core holds stay
  // within the queue plus that limit, and further requests are refused.
  if (!panicked && answered && *value && large_value(**value)) {
    // Writing a large answer, and freeing it, is left to the pool; it goes
    // out when it is written, as a longer operation's would.
    auto writing = tarn_engine::runtime::run_blocking(&large_answer_frame, id, std::move(**value));
    // Named, not awaited inside the braces: GCC 12 destroys such a temporary twice.
    std::string frame = co_await std::move(writing);
    auto push = producer.push_frame(EncodedFrame{std::move(frame)});
    co_await std::move(push);
    request_done(*shared, id);
    co_return;
  }
  proto::Envelope response =
      panicked    ? error_response(id, body_of(ErrorCode::CoreUnavailable, RetryClass::NEVER,
                                               fmt::format("internal error while serving {}", method)))
      : !answered ? error_response(id, EngineError::cancelled().to_body())
                  : answer(id, std::move(*value));
  if (!producer.try_push(response)) {
    auto push = producer.push(std::move(response));
    co_await std::move(push);
  }
  request_done(*shared, id);
}

class Reader {
 public:
  Reader(asio::any_io_executor ex, Stream& input, Stream& output, std::shared_ptr<Shared> shared,
         OutQueue::Producer& producer, const EngineState& state, const CancellationToken& root)
      : ex_(std::move(ex)),
        input_(input),
        output_(output),
        shared_(std::move(shared)),
        producer_(producer),
        state_(state),
        root_(root) {}

  asio::awaitable<Exit> run() {
    FrameCodec frames = codec();
    for (;;) {
      if (shared_->stop_signalled) {
        send_held();
        co_return Exit::Clean;
      }
      Decoded d = decode(frames, buffer_);
      std::optional<std::expected<proto::Envelope, std::string>> envelope;
      const bool large = d.kind == Decoded::Kind::Frame && d.body.size() > POOL_PARSE_ABOVE;
      if (large) {
        // Read on the pool, the reader waiting: frames are still handled
        // one at a time in their order, while the engine thread goes on with
        // everything else.
        send_held();
        std::string_view body = d.body;
        auto reading = tarn_engine::runtime::lend_blocking(&read_large_frame, buffer_, body);
        envelope = co_await std::move(reading);
        if (*envelope && admitted_now(**envelope, true)) continue;
      } else if (d.kind == Decoded::Kind::Frame) {
        if (pinged_now(d.body)) continue;
        envelope = proto::read_envelope(d.body);
        // The usual frame, a request that is admitted, starts its task here
        // without a coroutine of the reader's own.
        if (*envelope && admitted_now(**envelope, false)) continue;
      }
      // Answers held back for one write go out before the reader waits.
      send_held();
      if (d.kind == Decoded::Kind::TooBig) {
        auto step = protocol_error(ErrorCode::FrameTooLarge, fmt::format("invalid frame: {}", FRAME_TOO_BIG));
        co_return co_await std::move(step);
      }
      if (envelope) {
        auto handle = handle_envelope(std::move(*envelope));
        if (auto end = co_await std::move(handle)) co_return *end;
        continue;
      }
      auto [where, room] = buffer_.prepare_read(d.missing);
      boost::system::error_code ec;
      std::size_t n = co_await input_.async_read_some(asio::buffer(where, room),
                                                      asio::redirect_error(asio::use_awaitable, ec));
      buffer_.commit(n);
      if (ec == asio::error::operation_aborted && shared_->stop_signalled) co_return Exit::Clean;
      if (ec == asio::error::eof || (!ec && n == 0)) {
        if (buffer_.size() > 0)
          log(fmt::format("stdin closed with {} bytes of an incomplete frame", buffer_.size()));
        co_return Exit::Clean;
      }
      if (ec) {
        log(fmt::format("stdin read failed: {}", io_text(ec)));
        co_return Exit::Io;
      }
    }
  }

  void discard_buffer() { buffer_.clear(); }

 private:
  asio::awaitable<Exit> protocol_error(ErrorCode code, std::string message) {
    // The message may quote the client's bytes; the client is told it whole.
    log(client_text(message));
    auto push = producer_.push(control(proto::ProtocolError{.code = code, .message = std::move(message)}));
    co_await std::move(push);
    co_return Exit::ProtocolError;
  }

  asio::awaitable<std::optional<Exit>> handle_envelope(std::expected<proto::Envelope, std::string> envelope) {
    if (!envelope) {
      auto step =
          protocol_error(ErrorCode::MalformedPayload, fmt::format("malformed payload: {}", envelope.error()));
      co_return co_await std::move(step);
    }
    if (auto* request = std::get_if<proto::Request>(&*envelope)) {
      auto step = admit(std::move(*request));
      co_return co_await std::move(step);
    }
    if (std::holds_alternative<proto::Response>(*envelope)) {
      auto step = protocol_error(ErrorCode::MalformedPayload, "unexpected response from client");
      co_return co_await std::move(step);
    }
    auto& ctl = std::get<proto::ControlEnvelope>(*envelope);
    if (auto* hello = std::get_if<proto::Hello>(&ctl.control)) {
      auto step = handshake(ctl.protocol_version, *hello);
      co_return co_await std::move(step);
    }
    if (auto* cancel = std::get_if<proto::Cancel>(&ctl.control)) {
      // The entry stays until the request's task removes it.
      if (auto it = shared_->in_flight.find(cancel->request_id); it != shared_->in_flight.end())
        it->second.cancel();
      co_return std::nullopt;
    }
    if (auto* shutdown = std::get_if<proto::Shutdown>(&ctl.control)) {
      log(fmt::format("shutdown requested: {}", client_text(shutdown->reason)));
      co_return Exit::Clean;
    }
    auto step = protocol_error(
        ErrorCode::MalformedPayload,
        fmt::format("unexpected control message from client: {}", proto::debug_text(ctl.control)));
    co_return co_await std::move(step);
  }

  asio::awaitable<std::optional<Exit>> handshake(std::uint32_t envelope_version, const proto::Hello& hello) {
    if (handshake_done_) {
      auto step = protocol_error(ErrorCode::MalformedPayload, "duplicate hello");
      co_return co_await std::move(step);
    }
    const auto& offered = hello.protocol_versions;
    if (envelope_version == proto::PROTOCOL_VERSION &&
        std::find(offered.begin(), offered.end(), proto::PROTOCOL_VERSION) != offered.end()) {
      handshake_done_ = true;
      log(fmt::format("handshake with {} complete", client_text(hello.client)));
      proto::HelloAck ack{
          .core_version = build_info::version,
          .protocol_version = proto::PROTOCOL_VERSION,
          .capabilities = std::vector<std::string>(METHODS.begin(), METHODS.end()),
          .max_frame_bytes = std::to_string(proto::MAX_FRAME_BYTES),
          .epoch = "unavailable",
          .storage_ready = false,
          .storage_error = std::nullopt,
      };
      if (const auto* engine = std::get_if<std::shared_ptr<tarn_engine::Engine>>(&state_)) {
        ack.epoch = (*engine)->event_epoch();
        ack.storage_ready = true;
      } else {
        ack.storage_error = std::get<std::string>(state_);
      }
      auto push = producer_.push(control(std::move(ack)));
      if (!co_await std::move(push)) co_return Exit::Io;
      co_return std::nullopt;
    }
    // An offer of the right version in an envelope of another would read as
    // agreement: the envelope's version is named then.
    const std::string envelope =
        envelope_version == proto::PROTOCOL_VERSION
            ? std::string()
            : fmt::format(" in an envelope of protocol_version {}", envelope_version);
    std::string message = fmt::format("core speaks protocol {}, client offered {}{}", proto::PROTOCOL_VERSION,
                                      versions_debug(offered), envelope);
    log(fmt::format("core speaks protocol {}, client offered {}{}", proto::PROTOCOL_VERSION,
                    client_text(versions_debug(offered)), envelope));
    auto push = producer_.push(
        control(proto::HelloReject{.code = ErrorCode::ProtocolVersionMismatch, .message = message}));
    co_await std::move(push);
    co_return Exit::VersionMismatch;
  }

  asio::awaitable<std::optional<Exit>> admit(proto::Request request) {
    std::optional<proto::ErrorBody> refusal;
    if (!handshake_done_)
      refusal = body_of(ErrorCode::ProtocolNotReady, RetryClass::AFTER_BACKOFF, "handshake not complete");
    else if (request.protocol_version != proto::PROTOCOL_VERSION)
      refusal =
          body_of(ErrorCode::ProtocolVersionMismatch, RetryClass::NEVER, "unsupported protocol version");
    if (refusal) {
      discard(std::move(request.body));
      auto push = producer_.push(error_response(std::move(request.request_id), std::move(*refusal)));
      if (!co_await std::move(push)) co_return Exit::Io;
      co_return std::nullopt;
    }
    auto& in_flight = shared_->in_flight;
    std::optional<proto::ErrorBody> error;
    if (in_flight.contains(request.request_id))
      error = body_of(ErrorCode::InvalidRequest, RetryClass::NEVER, "request_id is already in flight");
    else if (in_flight.size() >= MAX_IN_FLIGHT)
      error = body_of(ErrorCode::Backpressure, RetryClass::AFTER_BACKOFF,
                      fmt::format("more than {} requests in flight", MAX_IN_FLIGHT));
    if (error) {
      discard(std::move(request.body));
      // Dropped when it cannot be queued; reading goes on.
      auto push = producer_.push(error_response(std::move(request.request_id), std::move(*error)));
      co_await std::move(push);
      co_return std::nullopt;
    }
    start(std::move(request));
    co_return std::nullopt;
  }

  // A ping in its usual shape while the writer has nothing queued: read and
  // answered as text, without building the envelope, and written with the
  // others of this read. Anything else goes the general way, which gives
  // every refusal and error.
  bool pinged_now(std::string_view body) {
    if (!handshake_done_ || !producer_.writer_idle()) return false;
    if (!proto::read_ping_request(body, ping_)) return false;
    const auto& in_flight = shared_->in_flight;
    if (in_flight.size() >= MAX_IN_FLIGHT || in_flight.contains(ping_.request_id)) return false;
    const std::size_t start = direct_.size();
    direct_.append(FRAME_PREFIX_BYTES, '\0');
    write_ping_answer(direct_, ping_, unix_ms_now());
    // Never over the limit: the request's texts are small.
    if (!close_frame(frames_, direct_, start)) return false;
    if (direct_.size() >= WRITE_BATCH_BYTES) write_direct();
    return true;
  }

  // True when the envelope is a request that admit() would start, now started
  // (or, for a ping, answered). A ping with a large body runs as a task, whose
  // dispatch reads and frees the body on the pool.
  bool admitted_now(proto::Envelope& envelope, bool large_frame) {
    auto* request = std::get_if<proto::Request>(&envelope);
    if (!request || !handshake_done_ || request->protocol_version != proto::PROTOCOL_VERSION) return false;
    const auto& in_flight = shared_->in_flight;
    if (in_flight.size() >= MAX_IN_FLIGHT || in_flight.contains(request->request_id)) return false;
    if (request->method == "core.ping" && !(large_frame && large_value(request->body)) &&
        (producer_.writer_idle() || producer_.has_room())) {
      // Nothing to wait for and nothing to cancel: answered here, its answer
      // written with the others of this read. When the queue is full it runs
      // as a task, which waits for room and counts as in flight meanwhile.
      proto::Envelope response =
          answer(std::move(request->request_id), answer_ping(std::move(request->body), unix_ms_now()));
      if (producer_.writer_idle()) {
        // Nothing queued before it: the reader writes it itself, sparing the
        // queue and a resumption of the writer.
        add_frame(frames_, direct_, response);
        if (direct_.size() >= WRITE_BATCH_BYTES) write_direct();
      } else {
        producer_.try_push_held(response);
      }
      return true;
    }
    start(std::move(*request));
    return true;
  }

  // Everything answered since the reader last waited goes out: first what it
  // wrote itself, then what it queued.
  void send_held() {
    write_direct();
    producer_.wake_writer_now();
  }

  // What the output does not take at once is the writer's to finish, ahead
  // of anything queued since.
  void write_direct() {
    if (direct_.empty()) return;
    const std::size_t n = write_now(output_, direct_);
    if (n < direct_.size()) producer_.hand_over(std::string_view(direct_).substr(n));
    direct_.clear();
  }

  void start(proto::Request request) {
    CancellationToken token = root_.child();
    shared_->in_flight.emplace(request.request_id, token);
    auto wc = std::make_shared<WorkCancel>(ex_);
    // The signal holds the task's cancellation state: it is kept until the
    // task has completed, by the completion handler.
    asio::co_spawn(ex_,
                   run_request(shared_, wc, producer_.another(), std::move(request.request_id),
                               std::move(request.method), std::move(request.body), state_, std::move(token)),
                   asio::bind_cancellation_slot(wc->signal.slot(), [wc](std::exception_ptr e) {
                     if (e) tarn_engine::handle_panic(e);
                   }));
  }

  asio::any_io_executor ex_;
  Stream& input_;
  Stream& output_;
  std::shared_ptr<Shared> shared_;
  OutQueue::Producer& producer_;
  const EngineState& state_;
  const CancellationToken& root_;
  ReadBuffer buffer_{READ_BUFFER_CAPACITY};
  FrameCodec frames_ = codec();
  // Frames of answers the reader writes itself, kept between reads.
  std::string direct_;
  proto::PingText ping_;
  bool handshake_done_ = false;
};

}  // namespace

std::vector<ShutdownStep> engine_shutdown_steps(std::shared_ptr<tarn_engine::Engine> engine) {
  // A subsystem puts its `*_shutdown` call into its slot when it is built, as
  //   [engine]() -> asio::awaitable<void> { auto op = engine->terminals().terminals_shutdown(); co_await
  //   std::move(op); }
  return {
      {"studio",
       [engine]() -> asio::awaitable<void> {
         // The worker stops at its next wait; an exchange under way is abandoned.
         engine->studio().studio_shutdown();
         co_return;
       },
       std::nullopt},  // media studio worker
      {"product",
       [engine]() -> asio::awaitable<void> {
         // Stops the worker at its next wait; a tick under way ends first.
         engine->product().product_shutdown();
         auto stopped = engine->product().worker_stopped();
         co_await std::move(stopped);
       },
       PRODUCT_SHUTDOWN_BOUND},  // product worker
      {"semantics",
       [engine]() -> asio::awaitable<void> {
         auto op = engine->semantics().semantics_shutdown();
         co_await std::move(op);
       },
       SEMANTICS_SHUTDOWN_BOUND},  // language servers
      {"terminals",
       [engine]() -> asio::awaitable<void> {
         auto op = engine->terminals().terminals_shutdown();
         co_await std::move(op);
       },
       std::nullopt},  // task terminals and their containers
      {"mcp",
       [engine]() -> asio::awaitable<void> {
         auto op = engine->mcp().mcp_shutdown();
         co_await std::move(op);
       },
       std::nullopt},  // sandbox MCP sessions
      {"mcp_hosts",
       [engine]() -> asio::awaitable<void> {
         auto op = engine->mcp_hosts().mcp_hosts_shutdown();
         co_await std::move(op);
       },
       std::nullopt},  // configured MCP server sessions
      {"connectors",
       [engine]() -> asio::awaitable<void> {
         engine->connectors().connectors_shutdown();
         co_return;
       },
       std::nullopt},  // connector sign-in flows
      {"egress",
       [engine]() -> asio::awaitable<void> {
         auto op = engine->operations().egress_shutdown();
         co_await std::move(op);
       },
       EGRESS_SHUTDOWN_BOUND},  // the egress proxy
  };
}

asio::awaitable<void> run_shutdown_steps(std::vector<ShutdownStep> steps) {
  auto ex = co_await asio::this_coro::executor;
  for (auto& step : steps) {
    try {
      if (!step.bound) {
        auto op = step.run();
        co_await std::move(op);
        continue;
      }
      asio::steady_timer timer(ex, *step.bound);
      // Whichever ends first cancels the other: a step past its bound is abandoned.
      auto group = asio::experimental::make_parallel_group(asio::co_spawn(ex, step.run(), asio::deferred),
                                                           timer.async_wait(asio::deferred))
                       .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      co_await std::move(group);
    } catch (const tarn_engine::Panic&) {
      tarn_engine::handle_panic(std::current_exception());
    } catch (...) {
      // A step's failure stays inside the step.
    }
  }
}

asio::awaitable<Exit> run_session(Stream& input, Stream& output, EngineState state, DispatchFn dispatch,
                                  std::vector<ShutdownStep> shutdown_steps) {
  auto ex = co_await asio::this_coro::executor;
  auto queue = OutQueue::create(ex, OUT_QUEUE_CAPACITY);
  auto producer = queue->producer();

  // The writer's outcome, awaited at the end.
  struct WriterDone {
    bool finished = false;
    bool failed = false;
    asio::steady_timer signal;
  };
  auto done = std::make_shared<WriterDone>(
      WriterDone{false, false, asio::steady_timer(ex, asio::steady_timer::time_point::max())});
  asio::co_spawn(ex, write_frames(output, queue), [done, queue](std::exception_ptr e, bool failed) {
    if (e) tarn_engine::handle_panic(e);
    done->failed = failed || e != nullptr;
    done->finished = true;
    queue->close();
    done->signal.cancel();
  });

  auto shared = std::make_shared<Shared>();
  shared->dispatch = std::move(dispatch);
  shared->meter.emplace(ex);
  shared->meter->start();
  // SIGTERM and SIGINT end the session as the "shutdown" control does: the
  // reader stops, running requests answer, the shutdown steps run. Later
  // signals are absorbed while that happens; only SIGKILL ends it abruptly.
  asio::signal_set stop_signals(ex, SIGTERM, SIGINT);
  stop_signals.async_wait([shared, &input](const boost::system::error_code& ec, int number) {
    if (ec) return;
    log(fmt::format("shutdown requested: {}", number == SIGTERM ? "SIGTERM" : "SIGINT"));
    shared->stop_signalled = true;
    boost::system::error_code ignored;
    input.cancel(ignored);
  });
  CancellationToken root;
  Exit exit = Exit::Clean;
  {
    Reader reader(ex, input, output, shared, producer, state, root);
    auto read = reader.run();
    exit = co_await std::move(read);
    reader.discard_buffer();
  }

  // Every request still running now ends with its CANCELLED answer, which the
  // writer still writes.
  root.cancel();
  auto stop = run_shutdown_steps(std::move(shutdown_steps));
  co_await std::move(stop);
  // A request still running now (local steps that run to their end) is
  // answered here within the bound, as what it has kept stands, and its
  // work is left to the next open's recovery.
  if (!shared->in_flight.empty()) {
    shared->drained.emplace(ex, REQUESTS_END_BOUND);
    boost::system::error_code ec;
    co_await shared->drained->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    std::vector<std::string> left;
    for (const auto& [id, token] : shared->in_flight) left.push_back(id);
    for (auto& id : left) {
      auto it = shared->scopes.find(id);
      const bool kept = it != shared->scopes.end() && it->second->kept;
      shared->answered_at_end.insert(id);
      proto::Envelope response =
          kept ? error_response(id, body_of(ErrorCode::CoreUnavailable, RetryClass::NEVER,
                                            "the core stopped after part of this request's work was kept; "
                                            "read its state again"))
               : error_response(id, EngineError::cancelled().to_body());
      if (!producer.try_push(response)) {
        auto push = producer.push(std::move(response));
        co_await std::move(push);
      }
    }
    if (!left.empty()) queue->end_after_queued();
  }
  producer.release();
  while (!done->finished) {
    boost::system::error_code ec;
    co_await done->signal.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  shared->meter->stop();
  // For tests and benchmarks; a session's stalls are otherwise not reported.
  if (const auto v = tarn_engine::util::test_knob("TARN_TEST_STALL_REPORT"); v && !v->empty())
    log(fmt::format("longest stall: {}", tarn_engine::runtime::describe(shared->meter->longest())));
  co_return done->failed ? Exit::Io : exit;
}

asio::awaitable<Exit> serve(Stream& input, Stream& output, CoreConfig config) {
  EngineState state = std::string("no data directory was given");
  std::shared_ptr<tarn_engine::Engine> engine;
  if (config.data_dir) {
    if (config.scripted_provider)
      log(fmt::format("scripted provider at {}; keys are kept in memory only", *config.scripted_provider));
    std::optional<std::vector<std::string>> docker_sockets;
    if (config.smoke_no_docker) docker_sockets.emplace();
    auto open =
        tarn_engine::Engine::open(*config.data_dir, build_info::version, std::move(config.credentials),
                                  std::move(docker_sockets), config.scripted_provider);
    auto opened = co_await std::move(open);
    if (opened) {
      engine = std::move(*opened);
      // The program's indexers watch their workspaces.
      engine->index().set_watch(true);
      // The engine reads the web itself; a scripted run only where its profile says.
      engine->web_off = false;
      tarn_engine::agent::research_sources::use_profile(config.web);
      // The test profile's CA also stands behind the cloud services it fakes.
      if (!config.web.ca_files.empty()) tarn_engine::http::trust_test_ca(config.web.ca_files.front());
      if (config.smoke_gh) {
        log(fmt::format("stand-in GitHub CLI at {}", config.smoke_gh->string()));
        engine->use_gh(*config.smoke_gh);
      }
      if (config.import_home) {
        log(fmt::format("imports read from {}", config.import_home->string()));
        engine->use_import_home(*config.import_home);
      }
      state = engine;
    } else {
      log(fmt::format("storage unavailable at {}: {}", client_text(config.data_dir->string()),
                      opened.error().message));
      state = opened.error().message;
    }
  }
  std::vector<ShutdownStep> steps;
  if (engine) {
    // The engine's background work, started once it is open, in this order;
    // each subsystem puts its call here when it is built:
    //   remove_orphan_lsp_resources (language servers): a detached task whose
    //     outcome is ignored;
    //   start_studio_worker (media studio), then start_product_worker (product).
    asio::co_spawn(
        engine->executor(),
        [engine]() -> asio::awaitable<void> {
          auto op = engine->semantics().remove_orphan_lsp_resources();
          co_await std::move(op);
        },
        [](std::exception_ptr e) {
          if (e) tarn_engine::handle_panic(e);
        });
    // Runs the database holds unindexed (from an older core, or copied in)
    // go into the search index now, in the background, so that a search
    // later finds little left to do.
    engine->product().index_soon();
    tarn_engine::studio::start_studio_worker(engine);
    tarn_engine::product::start_product_worker(engine);
    steps = engine_shutdown_steps(engine);
  }
  auto session = run_session(input, output, std::move(state), DispatchFn(&dispatch), std::move(steps));
  co_return co_await std::move(session);
}

}  // namespace tarn_desktop_core
