#include "tarn-engine/src/http/client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <boost/url/parse.hpp>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <unordered_map>

#include "tarn-engine/src/http/socket_waits.hpp"
#include "tarn-engine/src/runtime/request_root.hpp"
#include "tarn-engine/src/runtime/runtime.hpp"
#include "tarn-engine/src/util/pause.hpp"
#include "tarn-engine/src/util/text.hpp"

namespace tarn_engine::http {
namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace detail {
namespace {

// Above this many queued body bytes the transfer is paused until the reader
// catches up, so a slow reader never makes the client buffer a whole body.
constexpr std::size_t pause_above = 1 << 20;
constexpr std::size_t resume_below = 256 << 10;

enum class WaitStatus { Ready, Deadline, Cancelled };

// Without the optional white space before and the line's end after.
std::string_view trim_header(std::string_view s) {
  return util::trim_end(util::trim_start(s, util::HTTP_SPACE), " \t\r\n");
}

Error error_of(CURLcode code, const char* buffer) {
  std::string text = buffer != nullptr && buffer[0] != '\0' ? std::string(buffer) : curl_easy_strerror(code);
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return {ErrorKind::Timeout, std::move(text)};
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return {ErrorKind::Connect, std::move(text)};
    default:
      return {ErrorKind::Other, std::move(text)};
  }
}

// "addr:port" or "[v6]:port" of the address curl is about to open a socket
// to; none for other families. `addr` is the head of a storage of `addrlen`
// bytes, not a bare sockaddr.
std::optional<std::string> endpoint_text(const curl_sockaddr& address) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(&address) + offsetof(curl_sockaddr, addr);
  char text[INET6_ADDRSTRLEN] = {0};
  if (address.family == AF_INET && address.addrlen >= sizeof(sockaddr_in)) {
    sockaddr_in v4;
    std::memcpy(&v4, bytes, sizeof v4);
    if (::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text) == nullptr) return std::nullopt;
    return std::string(text) + ":" + std::to_string(ntohs(v4.sin_port));
  }
  if (address.family == AF_INET6 && address.addrlen >= sizeof(sockaddr_in6)) {
    sockaddr_in6 v6;
    std::memcpy(&v6, bytes, sizeof v6);
    if (::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text) == nullptr) return std::nullopt;
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(v6.sin6_port));
  }
  return std::nullopt;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The certificates TLS connections verify against: the files curl was built
// to read (the system's bundle and folder), with a client's extra CA file
// beside them, read once for the process on the blocking pool. Left to curl,
// each new client reads the whole bundle at its first handshake, tens of
// milliseconds on the engine thread. The stores live as long as the process.
class CaStores {
 public:
  static CaStores& get() {
    static CaStores* stores = new CaStores();
    return *stores;
  }
  // None while the store for `extra` ("" for none) is not read; a null store
  // when it could not be, and curl reads the files itself as before.
  std::optional<X509_STORE*> find(const std::string& extra) {
    std::lock_guard lock(mu_);
    auto it = stores_.find(extra);
    if (it == stores_.end()) return std::nullopt;
    return it->second;
  }
  // Blocking: reads the store for `extra` unless it was read.
  void load(const std::string& extra) {
    if (find(extra)) return;
    X509_STORE* store = read(extra);
    std::lock_guard lock(mu_);
    auto [it, added] = stores_.emplace(extra, store);
    if (!added) X509_STORE_free(store);
  }

 private:
  // The store as curl builds it from the same files, with the flags it sets.
  static X509_STORE* read(const std::string& extra) {
    util::pause_point("http.ca_store.reading");
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    X509_STORE* store = X509_STORE_new();
    bool ok = store != nullptr;
    if (ok && info->cainfo != nullptr) ok = X509_STORE_load_file(store, info->cainfo) == 1;
    if (ok && info->capath != nullptr) ok = X509_STORE_load_path(store, info->capath) == 1;
    if (ok && !extra.empty()) ok = X509_STORE_load_file(store, extra.c_str()) == 1;
    if (ok) ok = X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN) == 1;
    if (ok) return store;
    X509_STORE_free(store);
    return nullptr;
  }
  std::mutex mu_;
  std::map<std::string, X509_STORE*> stores_;
};

bool load_ca_store(std::string& extra) {
  CaStores::get().load(extra);
  return true;
}

}  // namespace

class Multi : public std::enable_shared_from_this<Multi> {
 public:
  Multi(asio::any_io_executor ex, Settings settings)
      : executor(std::move(ex)), settings(std::move(settings)), timer_(executor) {}

  ~Multi() {
    closing_ = true;
    if (handle_ != nullptr) curl_multi_cleanup(handle_);
    for (auto& [fd, sock] : socks_) forget_sock(*sock);
  }

  bool init(std::string& error) {
    handle_ = curl_multi_init();
    if (handle_ == nullptr) {
      error = "could not create a transfer pool";
      return false;
    }
    curl_multi_setopt(handle_, CURLMOPT_SOCKETFUNCTION, &Multi::socket_cb);
    curl_multi_setopt(handle_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(handle_, CURLMOPT_TIMERFUNCTION, &Multi::timer_cb);
    curl_multi_setopt(handle_, CURLMOPT_TIMERDATA, this);
    return true;
  }

  CURLM* handle() const { return handle_; }

  // Lets curl act on a socket event or its timer, then hands finished
  // transfers their result.
  void action(curl_socket_t fd, int events);

  static int close_socket_cb(void* clientp, curl_socket_t fd) {
    auto* self = static_cast<Multi*>(clientp);
    if (auto it = self->socks_.find(fd); it != self->socks_.end()) {
      forget_sock(*it->second);
      self->socks_.erase(it);
    }
    return ::close(fd);
  }

  asio::any_io_executor executor;
  Settings settings;

 private:
  struct Sock {
    explicit Sock(asio::any_io_executor ex, curl_socket_t f) : desc(ex), fd(f) {}
    asio::posix::stream_descriptor desc;
    curl_socket_t fd;
    SocketWaits waits;
    bool gone = false;
  };

  static void forget_sock(Sock& s) {
    s.gone = true;
    boost::system::error_code ignored;
    s.desc.cancel(ignored);
    // curl owns the descriptor: deregister it without closing.
    if (s.desc.is_open()) s.desc.release();
  }

  static int socket_cb(CURL*, curl_socket_t fd, int what, void* userp, void*) {
    auto* self = static_cast<Multi*>(userp);
    if (self->closing_) return 0;
    auto it = self->socks_.find(fd);
    if (what == CURL_POLL_REMOVE) {
      if (it != self->socks_.end()) {
        forget_sock(*it->second);
        self->socks_.erase(it);
      }
      return 0;
    }
    if (it == self->socks_.end()) {
      auto sock = std::make_shared<Sock>(self->executor, fd);
      boost::system::error_code ec;
      sock->desc.assign(fd, ec);
      if (ec) return -1;
      it = self->socks_.emplace(fd, std::move(sock)).first;
    }
    it->second->waits.want(what);
    self->arm(it->second);
    return 0;
  }

  static int timer_cb(CURLM*, long timeout_ms, void* userp) {
    auto* self = static_cast<Multi*>(userp);
    if (self->closing_) return 0;
    if (timeout_ms < 0) {
      self->timer_.cancel();
      return 0;
    }
    self->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    self->timer_.async_wait([weak = self->weak_from_this()](boost::system::error_code ec) {
      if (ec) return;
      if (auto me = weak.lock()) me->action(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  // Waits for what curl wants of the socket. Asio's reactor is edge-triggered
  // while curl may leave bytes unread, so readiness is polled first and acted
  // on at once (through a posted action) when present.
  void arm(const std::shared_ptr<Sock>& s) {
    const int dirs = s->waits.to_poll();
    if (dirs == 0) return;
    const bool in = (dirs & SocketWaits::In) != 0;
    const bool out = (dirs & SocketWaits::Out) != 0;
    pollfd p{s->fd, static_cast<short>((in ? POLLIN : 0) | (out ? POLLOUT : 0)), 0};
    int ev = 0;
    if (::poll(&p, 1, 0) > 0) {
      if (p.revents & (POLLIN | POLLHUP | POLLERR)) ev |= CURL_CSELECT_IN;
      if (p.revents & POLLOUT) ev |= CURL_CSELECT_OUT;
      if (p.revents & POLLERR) ev |= CURL_CSELECT_ERR;
    }
    const SocketWaits::Plan plan = s->waits.armed(dirs, ev != 0);
    if (plan.posted != 0) {
      asio::post(executor, [weak = weak_from_this(), s, ev, posted = plan.posted] {
        s->waits.posted_ran(posted);
        auto me = weak.lock();
        if (!me || s->gone) return;
        me->action(s->fd, ev);
        if (!s->gone) me->arm(s);
      });
    }
    if ((plan.awaited & SocketWaits::In) != 0) await(s, SocketWaits::In);
    if ((plan.awaited & SocketWaits::Out) != 0) await(s, SocketWaits::Out);
  }

  void await(const std::shared_ptr<Sock>& s, int dir) {
    const bool in = dir == SocketWaits::In;
    s->desc.async_wait(
        in ? asio::posix::descriptor_base::wait_read : asio::posix::descriptor_base::wait_write,
        [weak = weak_from_this(), s, dir, in](boost::system::error_code ec) {
          const bool act = s->waits.wait_ended(dir, ec.failed());
          auto me = weak.lock();
          if (!me || s->gone) return;
          if (act) me->action(s->fd, in ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
          if (!s->gone) me->arm(s);
        });
  }

  CURLM* handle_ = nullptr;
  asio::steady_timer timer_;
  std::unordered_map<curl_socket_t, std::shared_ptr<Sock>> socks_;
  bool closing_ = false;
};

class Transfer : public std::enable_shared_from_this<Transfer> {
 public:
  explicit Transfer(std::shared_ptr<Multi> m) : multi(std::move(m)), timer_(multi->executor) {}
  ~Transfer() { close(); }

  bool start(Request& request, Error& error) {
    easy_ = curl_easy_init();
    if (easy_ == nullptr) {
      error = {ErrorKind::Other, "could not create a transfer"};
      return false;
    }
    errbuf_[0] = '\0';
    const Settings& s = multi->settings;
    curl_easy_setopt(easy_, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy_, CURLOPT_PRIVATE, this);
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_USERAGENT, s.user_agent.c_str());
    curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connect_timeout.count()));
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    if (s.unix_socket.empty()) {
      curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    } else {
      curl_easy_setopt(easy_, CURLOPT_UNIX_SOCKET_PATH, s.unix_socket.c_str());
      curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    }
    curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (s.no_proxy) curl_easy_setopt(easy_, CURLOPT_PROXY, "");
    if (!list_option(CURLOPT_RESOLVE, s.resolve, resolve_) ||
        !list_option(CURLOPT_CONNECT_TO, s.connect_to, connect_to_)) {
      error = {ErrorKind::Other, "could not build the address pins"};
      return false;
    }
    if (!s.connect_only.empty()) {
      curl_easy_setopt(easy_, CURLOPT_OPENSOCKETFUNCTION, &Transfer::open_socket_cb);
      curl_easy_setopt(easy_, CURLOPT_OPENSOCKETDATA, &s.connect_only);
    }
    if (const auto store = CaStores::get().find(s.extra_ca_file); store && *store != nullptr) {
      // The store read once, instead of curl reading the files again.
      curl_easy_setopt(easy_, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(easy_, CURLOPT_CAPATH, nullptr);
      curl_easy_setopt(easy_, CURLOPT_SSL_CTX_FUNCTION, &Transfer::use_store_cb);
      curl_easy_setopt(easy_, CURLOPT_SSL_CTX_DATA, *store);
    } else if (!s.extra_ca_file.empty()) {
      curl_easy_setopt(easy_, CURLOPT_SSL_CTX_FUNCTION, &Transfer::add_ca_cb);
      curl_easy_setopt(easy_, CURLOPT_SSL_CTX_DATA, &s.extra_ca_file);
    }
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::header_cb);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::write_cb);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy_, CURLOPT_CLOSESOCKETFUNCTION, &Multi::close_socket_cb);
    curl_easy_setopt(easy_, CURLOPT_CLOSESOCKETDATA, multi.get());
    if (request.timeout)
      curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout->count()));

    for (const Header& h : request.headers) {
      std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
      curl_slist* next = curl_slist_append(headers_, line.c_str());
      if (h.sensitive) OPENSSL_cleanse(line.data(), line.size());
      if (next == nullptr) {
        error = {ErrorKind::Other, "could not build the request headers"};
        return false;
      }
      headers_ = next;
      if (h.sensitive) has_sensitive_ = true;
    }
    // A large body must not wait for "100 Continue".
    headers_ = curl_slist_append(headers_, "Expect:");
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);

    body_ = std::move(request.body);
    shared_body_ = std::move(request.shared_body);
    const std::string& body = shared_body_ ? *shared_body_ : body_;
    if (request.method == "GET") {
      curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
      curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
    } else {
      if (request.method == "POST") {
        curl_easy_setopt(easy_, CURLOPT_POST, 1L);
      } else {
        curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, request.method.c_str());
      }
      if (request.method == "POST" || !body.empty()) {
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body.data());
      }
    }
    method_ = request.method;
    if (curl_multi_add_handle(multi->handle(), easy_) != CURLM_OK) {
      error = {ErrorKind::Other, "could not start the transfer"};
      return false;
    }
    in_multi_ = true;
    return true;
  }

  // Removes the transfer from the pool and releases it; a wait in progress ends
  // as cancelled.
  void close() {
    if (easy_ != nullptr) {
      if (in_multi_) curl_multi_remove_handle(multi->handle(), easy_);
      in_multi_ = false;
      curl_easy_cleanup(easy_);
      easy_ = nullptr;
    }
    curl_slist_free_all(resolve_);
    resolve_ = nullptr;
    curl_slist_free_all(connect_to_);
    connect_to_ = nullptr;
    if (headers_ != nullptr) {
      if (has_sensitive_) {
        for (curl_slist* l = headers_; l != nullptr; l = l->next)
          OPENSSL_cleanse(l->data, std::strlen(l->data));
      }
      curl_slist_free_all(headers_);
      headers_ = nullptr;
    }
    closed_ = true;
    complete(WaitStatus::Cancelled, false);
  }

  // Ends the wait in progress as a cancellation of the awaiting coroutine does.
  void cancel_wait() { complete(WaitStatus::Cancelled, false); }

  void on_done(CURLcode code) {
    finished_ = true;
    result_ = code;
    if (code == CURLE_OK && !headers_done_) mark_headers_done();
    if (in_multi_) curl_multi_remove_handle(multi->handle(), easy_);
    in_multi_ = false;
    // A finished drain ends its grace: its handler drops the last reference.
    if (unread_left_) timer_.cancel();
    wake();
  }

  // See Response::finish_unread. The grace timer's handler holds the transfer
  // until the body ends or the grace is over.
  void finish_unread(std::chrono::milliseconds grace, std::size_t bytes) {
    if (finished_ || closed_ || easy_ == nullptr) return;
    unread_left_ = bytes;
    chunks.clear();
    queued = 0;
    timer_.expires_after(grace);
    timer_.async_wait([self = shared_from_this()](boost::system::error_code) { self->close(); });
    // Held bytes arrive now, counted against the allowance.
    resume_if_drained();
  }

  // Completes at the next event of the transfer, at `deadline`, or when the
  // awaiting coroutine is cancelled. Not a coroutine itself: the initiation
  // runs in the caller's frame. A caller cancelled before it waits gets
  // operation_aborted thrown, as for any Asio wait.
  asio::awaitable<WaitStatus> wait(std::optional<Clock::time_point> deadline) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(WaitStatus)>(
        [weak = weak_from_this(), deadline](auto handler) {
          auto self = weak.lock();
          auto ex = asio::get_associated_executor(handler, self->multi->executor);
          auto slot = asio::get_associated_cancellation_slot(handler);
          self->waiter_ = [h = std::move(handler), ex](WaitStatus s) mutable {
            asio::post(ex, [h = std::move(h), s]() mutable { std::move(h)(s); });
          };
          const std::uint64_t gen = ++self->gen_;
          if (slot.is_connected()) {
            self->slot_ = slot;
            slot.assign([weak](asio::cancellation_type) {
              if (auto t = weak.lock()) t->complete(WaitStatus::Cancelled, true);
            });
          }
          if (deadline) {
            self->timer_.expires_at(*deadline);
            self->timer_.async_wait([weak, gen](boost::system::error_code ec) {
              auto t = weak.lock();
              if (!t || ec || t->gen_ != gen) return;
              t->complete(WaitStatus::Deadline, false);
            });
          }
        },
        asio::use_awaitable);
  }

  std::shared_ptr<Multi> multi;
  bool headers_done_ = false;
  bool finished_ = false;
  bool closed_ = false;
  CURLcode result_ = CURLE_OK;
  std::uint16_t status_ = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::deque<std::string> chunks;
  std::size_t queued = 0;
  bool paused = false;
  char errbuf_[CURL_ERROR_SIZE];
  CURL* easy_ = nullptr;

  Error failure() const { return error_of(result_, errbuf_); }

  void resume_if_drained() {
    if (paused && queued < resume_below && easy_ != nullptr) {
      paused = false;
      // May deliver held data at once, into the queue.
      curl_easy_pause(easy_, CURLPAUSE_CONT);
    }
  }

 private:
  void mark_headers_done() {
    long code = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
    status_ = static_cast<std::uint16_t>(code);
    headers_done_ = true;
  }

  void wake() { complete(WaitStatus::Ready, false); }

  void complete(WaitStatus status, bool from_slot) {
    if (!waiter_) return;
    auto w = std::move(waiter_);
    waiter_ = nullptr;
    // From the slot's own handler the slot must not be cleared: that would
    // destroy the handler that is running.
    if (!from_slot && slot_.is_connected()) slot_.clear();
    slot_ = {};
    ++gen_;
    timer_.cancel();
    w(status);
  }

  static std::size_t header_cb(char* data, std::size_t size, std::size_t n, void* userdata) {
    auto* t = static_cast<Transfer*>(userdata);
    const std::size_t len = size * n;
    if (t->headers_done_) return len;  // trailers
    std::string_view line(data, len);
    if (line.starts_with("HTTP/")) {
      t->headers.clear();
      return len;
    }
    if (trim_header(line).empty()) {
      long code = 0;
      curl_easy_getinfo(t->easy_, CURLINFO_RESPONSE_CODE, &code);
      if (code >= 100 && code < 200) {
        t->headers.clear();  // an interim answer; the real one follows
        return len;
      }
      t->mark_headers_done();
      t->wake();
      return len;
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      t->headers.emplace_back(util::ascii_lower(trim_header(line.substr(0, colon))),
                              std::string(trim_header(line.substr(colon + 1))));
    }
    return len;
  }

  static std::size_t write_cb(char* data, std::size_t size, std::size_t n, void* userdata) {
    auto* t = static_cast<Transfer*>(userdata);
    const std::size_t len = size * n;
    if (!t->headers_done_) t->mark_headers_done();
    if (t->unread_left_) {
      // Past the allowance the transfer fails, and its connection is closed.
      if (len > *t->unread_left_) return 0;
      *t->unread_left_ -= len;
      return len;
    }
    if (t->queued >= pause_above) {
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    t->chunks.emplace_back(data, len);
    t->queued += len;
    t->wake();
    return len;
  }

  asio::steady_timer timer_;
  // While the rest of a body is let in unread: how many more bytes may come.
  std::optional<std::size_t> unread_left_;
  std::move_only_function<void(WaitStatus)> waiter_;
  asio::cancellation_slot slot_;
  std::uint64_t gen_ = 0;
  curl_slist* headers_ = nullptr;
  curl_slist* resolve_ = nullptr;
  curl_slist* connect_to_ = nullptr;

  bool list_option(CURLoption option, const std::vector<std::string>& entries, curl_slist*& list) {
    if (entries.empty()) return true;
    for (const auto& e : entries) {
      curl_slist* next = curl_slist_append(list, e.c_str());
      if (next == nullptr) return false;
      list = next;
    }
    return curl_easy_setopt(easy_, option, list) == CURLE_OK;
  }

  // Opens a socket only to an address of the settings' list; anything else
  // fails as a connection that could not be made.
  static curl_socket_t open_socket_cb(void* data, curlsocktype purpose, curl_sockaddr* address) {
    const auto* allowed = static_cast<const std::vector<std::string>*>(data);
    if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
    const auto text = endpoint_text(*address);
    if (!text || std::find(allowed->begin(), allowed->end(), *text) == allowed->end()) return CURL_SOCKET_BAD;
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  }

  // Puts the shared store in the TLS context in place of its own.
  static CURLcode use_store_cb(CURL*, void* ssl_ctx, void* data) {
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(data));
    return CURLE_OK;
  }
  // Adds the settings' CA file to the TLS context's store, beside the system's.
  static CURLcode add_ca_cb(CURL*, void* ssl_ctx, void* data) {
    const auto* file = static_cast<const std::string*>(data);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    if (store == nullptr || X509_STORE_load_file(store, file->c_str()) != 1) return CURLE_SSL_CACERT_BADFILE;
    return CURLE_OK;
  }
  bool has_sensitive_ = false;
  bool in_multi_ = false;
  std::string body_;
  std::shared_ptr<const std::string> shared_body_;
  std::string method_;
};

void Multi::action(curl_socket_t fd, int events) {
  int running = 0;
  curl_multi_socket_action(handle_, fd, events, &running);
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(handle_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    Transfer* t = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
    const CURLcode code = msg->data.result;
    if (t != nullptr) t->on_done(code);
  }
}

}  // namespace detail

// ------------------------------------------------------------------ Response

Response::Response(std::shared_ptr<detail::Transfer> t) : t_(std::move(t)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&& other) noexcept {
  if (this != &other) {
    if (t_) t_->close();
    t_ = std::move(other.t_);
  }
  return *this;
}
Response::~Response() {
  if (t_) t_->close();
}

std::uint16_t Response::status() const { return t_->status_; }

const std::vector<std::pair<std::string, std::string>>& Response::headers() const { return t_->headers; }

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& [k, v] : t_->headers) {
    if (k == name) return std::string_view(v);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> Response::content_length() const {
  auto v = header("content-length");
  if (!v) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, err] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (err != std::errc() || end != v->data() + v->size()) return std::nullopt;
  return n;
}

asio::awaitable<std::expected<std::optional<std::string>, Error>> Response::next_chunk(
    std::optional<Clock::time_point> deadline) {
  auto t = t_;
  while (true) {
    if (!t->chunks.empty()) {
      std::string chunk = std::move(t->chunks.front());
      t->chunks.pop_front();
      t->queued -= chunk.size();
      t->resume_if_drained();
      co_return std::optional<std::string>(std::move(chunk));
    }
    if (t->finished_) {
      if (t->result_ == CURLE_OK) co_return std::optional<std::string>();
      co_return std::unexpected(t->failure());
    }
    if (t->closed_) co_return std::unexpected(Error{ErrorKind::Cancelled, "the transfer was stopped"});
    const auto s = co_await t->wait(deadline);
    if (s == detail::WaitStatus::Deadline) {
      co_return std::unexpected(Error{ErrorKind::Deadline, "no data before the deadline"});
    }
    if (s == detail::WaitStatus::Cancelled) {
      t->close();
      co_return std::unexpected(Error{ErrorKind::Cancelled, "cancelled"});
    }
  }
}

std::optional<std::string> Response::take_ready() {
  auto& t = *t_;
  if (t.chunks.empty()) return std::nullopt;
  std::string out = std::move(t.chunks.front());
  t.chunks.pop_front();
  // Once, for all queued: many appends would grow it by copying.
  if (!t.chunks.empty()) out.reserve(t.queued);
  for (const auto& c : t.chunks) out.append(c);
  t.chunks.clear();
  t.queued = 0;
  t.resume_if_drained();
  return out;
}

void Response::stop() {
  if (t_) t_->close();
}

void Response::finish_unread(std::chrono::milliseconds grace, std::size_t bytes) && {
  auto t = std::move(t_);
  if (t) t->finish_unread(grace, bytes);
}

// -------------------------------------------------------------------- Client

bool is_loopback_host(std::string_view host) {
  if (host == "127.0.0.1" || host == "[::1]") return true;
  if (host.size() != 9) return false;
  for (std::size_t i = 0; i < 9; ++i) {
    if (util::ascii_lower(host[i]) != "localhost"[i]) return false;
  }
  return true;
}

namespace {
std::string& test_ca() {
  static std::string* file = new std::string();
  return *file;
}
}  // namespace

void trust_test_ca(std::string ca_file) { test_ca() = std::move(ca_file); }

std::expected<Client, std::string> Client::create(asio::any_io_executor executor, Settings settings) {
  if (settings.extra_ca_file.empty()) settings.extra_ca_file = test_ca();
  detail::global_init();
  auto multi = std::make_shared<detail::Multi>(std::move(executor), std::move(settings));
  std::string error;
  if (!multi->init(error)) return std::unexpected(error);
  return Client(std::move(multi));
}

const Settings& Client::settings() const { return multi_->settings; }

asio::awaitable<std::expected<Response, Error>> Client::send(
    Request request, std::optional<Clock::time_point> deadline) const {
  // Named: GCC 12 destroys a temporary inside co_await twice.
  auto sent = send(std::move(request), deadline, CancellationToken());
  co_return co_await std::move(sent);
}

asio::awaitable<std::expected<Response, Error>> Client::send(Request request,
                                                             std::optional<Clock::time_point> deadline,
                                                             CancellationToken cancel) const {
  auto stopping = runtime::stop_point();
  co_await std::move(stopping);
  const auto url = boost::urls::parse_absolute_uri(request.url);
  if (!url) co_return std::unexpected(Error{ErrorKind::Refused, "invalid url"});
  // After a host the path is empty or starts with "/". Boost.URL ends an IPv4
  // host at its fourth number and takes the rest of the name for a path
  // ("127.0.0.1.example.net/"), while curl connects to the whole name.
  if (url->has_authority() && !url->encoded_path().empty() && !url->encoded_path().starts_with('/'))
    co_return std::unexpected(Error{ErrorKind::Refused, "invalid url"});
  const std::string scheme = util::ascii_lower(url->scheme());
  if (scheme == "http") {
    if (multi_->settings.unix_socket.empty() &&
        (!multi_->settings.allow_loopback_http || !is_loopback_host(url->encoded_host()))) {
      co_return std::unexpected(Error{ErrorKind::Refused, "plain http is refused; use https"});
    }
  } else if (!multi_->settings.unix_socket.empty()) {
    co_return std::unexpected(Error{ErrorKind::Refused, "only http goes over a Unix socket"});
  } else if (scheme != "https") {
    co_return std::unexpected(Error{ErrorKind::Refused, "only http and https are supported"});
  }

  if (scheme == "https" && !detail::CaStores::get().find(multi_->settings.extra_ca_file)) {
    try {
      // Once a process: the token is raced here as it is nowhere else.
      auto load =
          runtime::run_blocking(&detail::load_ca_store, std::string(multi_->settings.extra_ca_file)) ||
          cancel.cancelled();
      if ((co_await std::move(load)).index() == 1)
        co_return std::unexpected(Error{ErrorKind::Cancelled, "cancelled"});
    } catch (const boost::system::system_error&) {
      co_return std::unexpected(Error{ErrorKind::Cancelled, "cancelled"});
    }
  }
  if (cancel.is_cancelled()) co_return std::unexpected(Error{ErrorKind::Cancelled, "cancelled"});
  auto t = std::make_shared<detail::Transfer>(multi_);
  Error error;
  if (!t->start(request, error)) co_return std::unexpected(std::move(error));
  // Fires only while the loop below waits: it ends that wait as cancelled.
  auto stop_on_cancel = cancel.on_cancel([weak = std::weak_ptr<detail::Transfer>(t)] {
    if (auto x = weak.lock()) x->cancel_wait();
  });
  while (true) {
    if (t->headers_done_) co_return Response(std::move(t));
    if (t->finished_) co_return std::unexpected(t->failure());
    // A token cancelled after the last wait ended, before this coroutine
    // resumed, found no wait to end.
    if (cancel.is_cancelled()) {
      t->close();
      co_return std::unexpected(Error{ErrorKind::Cancelled, "cancelled"});
    }
    const auto s = co_await t->wait(deadline);
    if (s == detail::WaitStatus::Deadline) {
      t->close();
      co_return std::unexpected(Error{ErrorKind::Deadline, "no answer before the deadline"});
    }
    if (s == detail::WaitStatus::Cancelled) {
      t->close();
      co_return std::unexpected(Error{ErrorKind::Cancelled, "cancelled"});
    }
  }
}

}  // namespace tarn_engine::http
