#include "tarn-engine/src/platform/secret_store.hpp"

#include <fmt/format.h>
// The object-path calls (one D-Bus round trip each, no item proxies) sit
// behind libsecret's "subject to change" switch, though unchanged since 0.x.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "tarn-engine/src/runtime/panic.hpp"

namespace tarn_engine::platform {

namespace {

class MemorySecretStore final : public SecretStore {
 public:
  SecretResult<std::optional<std::string>> get(std::string_view service, std::string_view account) override {
    std::lock_guard lock(mu_);
    auto it = items_.find(key(service, account));
    if (it == items_.end()) return std::optional<std::string>{};
    return std::optional<std::string>{it->second};
  }
  SecretResult<void> set(std::string_view service, std::string_view account,
                         std::string_view secret) override {
    std::lock_guard lock(mu_);
    items_[key(service, account)] = std::string(secret);
    return {};
  }
  SecretResult<bool> remove(std::string_view service, std::string_view account) override {
    std::lock_guard lock(mu_);
    return items_.erase(key(service, account)) > 0;
  }

 private:
  static std::pair<std::string, std::string> key(std::string_view s, std::string_view a) {
    return {std::string(s), std::string(a)};
  }
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
};

// How long one Secret Service call may take. Generous enough for a busy
// keyring daemon; a hung one must not hold a request forever.
constexpr std::chrono::milliseconds DEFAULT_CALL_TIMEOUT{15000};

// Our own item schema: libsecret adds the schema name as an attribute, so
// lookups never match another program's items with the same two attributes.
const SecretSchema* credential_schema() {
  static const SecretSchema schema = {
      "app.tarn.desktop.Credential",
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
  };
  return &schema;
}

template <class T, void (*Free)(T*)>
struct GFree {
  void operator()(T* p) const {
    if (p) Free(p);
  }
};
void unref_cancellable(GCancellable* c) { g_object_unref(c); }
void unref_service(SecretService* s) { g_object_unref(s); }
void unref_context(GMainContext* c) { g_main_context_unref(c); }
void unref_value(SecretValue* v) { secret_value_unref(v); }
using ErrorPtr = std::unique_ptr<GError, GFree<GError, g_error_free>>;
using CancellablePtr = std::unique_ptr<GCancellable, GFree<GCancellable, unref_cancellable>>;
using ServicePtr = std::unique_ptr<SecretService, GFree<SecretService, unref_service>>;
using ContextPtr = std::unique_ptr<GMainContext, GFree<GMainContext, unref_context>>;
using HashPtr = std::unique_ptr<GHashTable, GFree<GHashTable, g_hash_table_unref>>;
using ValuePtr = std::unique_ptr<SecretValue, GFree<SecretValue, unref_value>>;

// Cancels calls that outlive their deadline. One thread per store, asleep
// unless a call is running; libsecret's sync calls watch the cancellable.
class Watchdog {
 public:
  struct Call {
    GCancellable* cancellable = nullptr;
    bool fired = false;  // under the watchdog's mutex
    std::multimap<std::chrono::steady_clock::time_point, Call*>::iterator at;
  };

  Watchdog()
      : thread_([this] {
          install_alternate_signal_stack();
          run();
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  void arm(Call& call, std::chrono::milliseconds timeout) {
    {
      std::lock_guard lock(mu_);
      call.at = calls_.emplace(std::chrono::steady_clock::now() + timeout, &call);
    }
    cv_.notify_all();
  }
  // True when the deadline passed and the call was cancelled.
  bool disarm(Call& call) {
    std::lock_guard lock(mu_);
    if (!call.fired) calls_.erase(call.at);
    return call.fired;
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (calls_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = calls_.begin();
      // A copy: the entry may be disarmed (erased) while we wait on it.
      const auto deadline = first->first;
      if (deadline > std::chrono::steady_clock::now()) {
        cv_.wait_until(lock, deadline);
        continue;
      }
      Call* call = first->second;
      calls_.erase(first);
      call->fired = true;
      // Cancelling only schedules work on the waiting call's own context, so
      // doing it under the lock keeps the call (and its cancellable) alive.
      g_cancellable_cancel(call->cancellable);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<std::chrono::steady_clock::time_point, Call*> calls_;
  bool stop_ = false;
  std::thread thread_;
};

// One bounded call: a fresh cancellable armed on the watchdog for its life.
class BoundedCall {
 public:
  BoundedCall(Watchdog& dog, std::chrono::milliseconds timeout)
      : dog_(dog), cancellable_(g_cancellable_new()) {
    call_.cancellable = cancellable_.get();
    dog_.arm(call_, timeout);
  }
  ~BoundedCall() { finish(); }
  BoundedCall(const BoundedCall&) = delete;
  BoundedCall& operator=(const BoundedCall&) = delete;

  GCancellable* cancellable() const { return cancellable_.get(); }
  // Ends the bound; true when the call ran out of time.
  bool finish() {
    if (!armed_) return timed_out_;
    armed_ = false;
    timed_out_ = dog_.disarm(call_);
    return timed_out_;
  }

 private:
  Watchdog& dog_;
  CancellablePtr cancellable_;
  Watchdog::Call call_;
  bool armed_ = true;
  bool timed_out_ = false;
};

bool is_no_access(const GError* e) {
  if (e->domain == SECRET_ERROR) return e->code == SECRET_ERROR_IS_LOCKED;
  if (e->domain == G_DBUS_ERROR)
    return e->code == G_DBUS_ERROR_ACCESS_DENIED || e->code == G_DBUS_ERROR_AUTH_FAILED;
  // Only the watchdog cancels our calls; any other cancellation is a prompt
  // the person dismissed.
  if (e->domain == G_IO_ERROR)
    return e->code == G_IO_ERROR_CANCELLED || e->code == G_IO_ERROR_PERMISSION_DENIED;
  return false;
}

std::string error_text(const GError* e) {
  // D-Bus error texts name the remote error and the object, never the secret:
  // it travels in the encrypted session, not in the error.
  return e && e->message ? std::string(e->message) : std::string("unknown failure");
}

class SecretServiceStore final : public SecretStore {
 public:
  SecretServiceStore(ServicePtr service, ContextPtr signals, std::unique_ptr<Watchdog> dog,
                     std::chrono::milliseconds timeout)
      : service_(std::move(service)), signals_(std::move(signals)), dog_(std::move(dog)), timeout_(timeout) {}

  ~SecretServiceStore() override {
    service_.reset();
    drain_signals();
  }

  SecretResult<std::optional<std::string>> get(std::string_view service, std::string_view account) override {
    if (auto bad = invalid(service, account)) return std::unexpected(std::move(*bad));
    Attributes attrs(service, account);
    GError* raw = nullptr;
    BoundedCall call(*dog_, timeout_);
    // No unlocking: a locked keyring is reported, and the person unlocks it.
    Paths found;
    std::optional<std::string> secret;
    secret_service_search_for_dbus_paths_sync(service_.get(), credential_schema(), attrs.table.get(),
                                              call.cancellable(), &found.unlocked, &found.locked, &raw);
    if (!raw && found.any_unlocked()) {
      ValuePtr value(secret_service_get_secret_for_dbus_path_sync(service_.get(), found.unlocked[0],
                                                                  call.cancellable(), &raw));
      if (value) {
        gsize len = 0;
        const gchar* bytes = secret_value_get(value.get(), &len);
        secret.emplace(bytes, len);
      }
    }
    ErrorPtr err(raw);
    bool timed_out = call.finish();
    drain_signals();
    if (err) return std::unexpected(failure(err.get(), timed_out, "reading"));
    if (secret) return secret;
    if (found.any_unlocked())
      return std::unexpected(
          SecretStoreError{SecretStoreError::Kind::Other, "the item's secret could not be read"});
    if (found.any_locked())
      return std::unexpected(SecretStoreError{SecretStoreError::Kind::NoAccess, "the keyring is locked"});
    return std::optional<std::string>{};
  }

  SecretResult<void> set(std::string_view service, std::string_view account,
                         std::string_view secret) override {
    if (auto bad = invalid(service, account)) return std::unexpected(std::move(*bad));
    Attributes attrs(service, account);
    std::string label = fmt::format("{}/{}", service, account);
    // The value keeps its copy in libsecret's non-pageable memory and wipes
    // it when freed.
    ValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
    GError* raw = nullptr;
    BoundedCall call(*dog_, timeout_);
    // Storing with the same attributes replaces the item.
    secret_service_store_sync(service_.get(), credential_schema(), attrs.table.get(),
                              SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(), call.cancellable(),
                              &raw);
    ErrorPtr err(raw);
    bool timed_out = call.finish();
    value.reset();
    drain_signals();
    if (err) return std::unexpected(failure(err.get(), timed_out, "saving"));
    return {};
  }

  SecretResult<bool> remove(std::string_view service, std::string_view account) override {
    if (auto bad = invalid(service, account)) return std::unexpected(std::move(*bad));
    Attributes attrs(service, account);
    GError* raw = nullptr;
    BoundedCall call(*dog_, timeout_);
    // libsecret's clear skips locked items and reports that nothing was
    // there; a key that is still stored must not be reported as deleted, so
    // we look first and delete only when every match can go.
    Paths found;
    secret_service_search_for_dbus_paths_sync(service_.get(), credential_schema(), attrs.table.get(),
                                              call.cancellable(), &found.unlocked, &found.locked, &raw);
    ErrorPtr err(raw);
    bool locked = !err && found.any_locked();
    bool removed = false;
    if (!err && !locked) {
      for (gchar** path = found.unlocked; path && *path; ++path) {
        raw = nullptr;
        if (!secret_service_delete_item_dbus_path_sync(service_.get(), *path, call.cancellable(), &raw)) {
          err.reset(raw);
          break;
        }
        removed = true;
      }
    }
    bool timed_out = call.finish();
    drain_signals();
    if (err) return std::unexpected(failure(err.get(), timed_out, "deleting"));
    if (locked)
      return std::unexpected(SecretStoreError{SecretStoreError::Kind::NoAccess, "the keyring is locked"});
    return removed;
  }

 private:
  // Object paths of the items a search found, split by lock state.
  struct Paths {
    Paths() = default;
    Paths(const Paths&) = delete;
    Paths& operator=(const Paths&) = delete;
    ~Paths() {
      g_strfreev(unlocked);
      g_strfreev(locked);
    }
    bool any_unlocked() const { return unlocked && unlocked[0]; }
    bool any_locked() const { return locked && locked[0]; }
    gchar** unlocked = nullptr;
    gchar** locked = nullptr;
  };

  // The attribute table points into the two strings it owns, so it stays
  // where it was built.
  struct Attributes {
    Attributes(std::string_view s, std::string_view a)
        : service(s), account(a), table(g_hash_table_new(g_str_hash, g_str_equal)) {
      g_hash_table_insert(table.get(), const_cast<char*>("service"), service.data());
      g_hash_table_insert(table.get(), const_cast<char*>("account"), account.data());
    }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
    std::string service;
    std::string account;
    HashPtr table;
  };

  // D-Bus strings are UTF-8 without NUL; anything else would abort in GLib.
  static std::optional<SecretStoreError> invalid(std::string_view service, std::string_view account) {
    auto valid = [](std::string_view s) {
      return s.find('\0') == std::string_view::npos &&
             g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr);
    };
    if (valid(service) && valid(account)) return std::nullopt;
    return SecretStoreError{SecretStoreError::Kind::Other,
                            "service and account must be UTF-8 text without NUL"};
  }

  SecretStoreError failure(const GError* e, bool timed_out, std::string_view doing) const {
    if (timed_out)
      return {SecretStoreError::Kind::Other,
              fmt::format("{} the item: the Secret Service did not answer within {} ms", doing,
                          timeout_.count())};
    return {is_no_access(e) ? SecretStoreError::Kind::NoAccess : SecretStoreError::Kind::Other,
            fmt::format("{} the item: {}", doing, error_text(e))};
  }

  // The service's D-Bus signals (property and collection changes) are queued
  // on the context it was made in; nothing here needs them, but left alone
  // they would pile up for the process's life.
  void drain_signals() {
    if (!g_main_context_acquire(signals_.get())) return;  // another call is draining
    while (g_main_context_iteration(signals_.get(), FALSE)) {
    }
    g_main_context_release(signals_.get());
  }

  ServicePtr service_;
  ContextPtr signals_;
  std::unique_ptr<Watchdog> dog_;
  std::chrono::milliseconds timeout_;
};

}  // namespace

std::expected<std::unique_ptr<SecretStore>, std::string> open_secret_service_store(
    std::chrono::milliseconds call_timeout) {
  // GDBus would otherwise try X11 autolaunch of a bus; only a session bus
  // that already runs is used.
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address || !*address)
    return std::unexpected(std::string("no D-Bus session bus (DBUS_SESSION_BUS_ADDRESS is not set)"));
  if (std::string_view(address).find("autolaunch:") != std::string_view::npos)
    return std::unexpected(
        std::string("the D-Bus session bus address asks for autolaunch, which is not used"));

  auto dog = std::make_unique<Watchdog>();
  ContextPtr signals(g_main_context_new());
  GError* raw = nullptr;
  SecretService* service = nullptr;
  bool timed_out = false;
  {
    BoundedCall call(*dog, call_timeout);
    // A store of our own rather than libsecret's shared instance, made under
    // a context of ours so that its signal subscriptions land where we drain.
    g_main_context_push_thread_default(signals.get());
    service = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION,
                                       call.cancellable(), &raw);
    g_main_context_pop_thread_default(signals.get());
    timed_out = call.finish();
  }
  ErrorPtr err(raw);
  ServicePtr owned(service);
  if (!owned || err) {
    if (timed_out)
      return std::unexpected(
          fmt::format("the Secret Service did not answer within {} ms", call_timeout.count()));
    return std::unexpected(fmt::format("cannot reach the Secret Service: {}", error_text(err.get())));
  }
  // GDBus raises SIGTERM in a process whose session bus connection closes;
  // the engine outlives the desktop session's bus, and later calls just fail.
  g_dbus_connection_set_exit_on_close(g_dbus_proxy_get_connection(G_DBUS_PROXY(owned.get())), FALSE);
  return std::unique_ptr<SecretStore>(std::make_unique<SecretServiceStore>(
      std::move(owned), std::move(signals), std::move(dog), call_timeout));
}

std::expected<std::unique_ptr<SecretStore>, std::string> open_platform_secret_store() {
  return open_secret_service_store(DEFAULT_CALL_TIMEOUT);
}

std::expected<std::unique_ptr<SecretStore>, std::string> open_memory_secret_store() {
  return std::unique_ptr<SecretStore>(std::make_unique<MemorySecretStore>());
}

}  // namespace tarn_engine::platform
