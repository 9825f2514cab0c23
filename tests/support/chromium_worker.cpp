/*
 * Plays a claimed playtest job in a real headless Chromium and builds the receipt and screenshots
 * for it. PlaytestWorker claims the job, reads the build's files chunk by chunk and passes them
 * with the script to play_in_chromium; stage() then uploads the shots and fills payload_. The
 * browser runs in a network namespace of its own, which LoopbackServer joins to serve the files.
 * Commands go out on the calling thread, while a reader thread sorts what comes back into replies,
 * matched by id, and events, which Diagnostics sifts for errors. The browser has to answer one
 * command before its namespace may be opened.
 */
#include "tests/support/chromium_worker.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "tarn-engine/src/util/base64.hpp"
#include "tarn-engine/src/util/sha256.hpp"
#include "tests/support/temp_dir.hpp"

extern char** environ;

namespace tarn_test {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Per kind, so a flooded console cannot hide an exception or a blocked request.
constexpr std::size_t MAX_ERRORS_PER_KIND = 10;
// Bounds a single wait, not the whole playtest: await_event starts it anew each time it has
// emptied the queue.
constexpr auto REPLY_WAIT = std::chrono::seconds(30);

// Serves a fixed set of files on 127.0.0.1 of the network namespace `netns`
// (a /proc/PID/ns/net descriptor); one request per connection.
class LoopbackServer {
 public:
  // Returns once the thread has reported its port, or -1 when the setup failed. The files are held
  // by reference, so they must outlive the server.
  LoopbackServer(const BuildFiles& files, int netns) : files_(files) {
    std::promise<int> bound;
    auto port = bound.get_future();
    thread_ = std::thread([this, netns, bound = std::move(bound)]() mutable {
      // The namespace is joined by this thread alone; the socket keeps it.
      if (setns(netns, CLONE_NEWNET) != 0) {
        // Each way out before serve() has to set the promise, because the constructor is waiting
        // on its future.
        bound.set_value(-1);
        return;
      }
      listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof addr;
      // The port is left at 0, so the kernel picks a free one and getsockname reads it back.
      if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
          listen(listener_, 16) != 0 ||
          getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        bound.set_value(-1);
        return;
      }
      bound.set_value(ntohs(addr.sin_port));
      serve();
    });
    // Besides the port, this hands over listener_: the thread wrote it before setting the promise,
    // so the destructor may read it without a lock.
    port_ = port.get();
  }
  // The flag is set before the shutdown, so that the accept it wakes finds stopping_ true and
  // leaves the loop. The descriptor is closed only after the join; closed earlier, its number
  // could be reused while the thread still accepts on it.
  ~LoopbackServer() {
    stopping_ = true;
    if (listener_ >= 0) shutdown(listener_, SHUT_RDWR);
    thread_.join();
    if (listener_ >= 0) close(listener_);
  }
  int port() const { return port_; }

 private:
  void serve() {
    while (!stopping_) {
      const int conn = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) {
        if (stopping_) return;
        continue;
      }
      answer(conn);
      close(conn);
    }
  }
  // Reads up to the blank line that ends the headers and ignores any body. A client that hangs up
  // before that gets no reply.
  void answer(int conn) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      const ssize_t n = read(conn, buf, sizeof buf);
      if (n <= 0) return;
      head.append(buf, static_cast<std::size_t>(n));
    }
    std::string path;
    // "GET /game.js?v=2 HTTP/1.1" has its next space at 16, so 11 characters from 5 give
    // "game.js?v=2", and the query is then cut off. "GET / " leaves an empty path, which becomes
    // index.html.
    if (head.starts_with("GET /")) path = head.substr(5, head.find(' ', 5) - 5);
    if (auto q = path.find('?'); q != std::string::npos) path.resize(q);
    if (path.empty()) path = "index.html";
    auto it = files_.find(path);
    std::string reply;
    if (it == files_.end()) {
      reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    } else {
      // "Connection: close" tells the browser that one request is all this connection takes, and
      // "no-store" makes a reload fetch the files again.
      reply = "HTTP/1.1 200 OK\r\nContent-Type: " + it->second.media_type +
              "\r\nCache-Control: no-store\r\nContent-Length: " + std::to_string(it->second.bytes.size()) +
              "\r\nConnection: close\r\n\r\n" + it->second.bytes;
    }
    // A write may take only part of a large file, so the rest is sent from where it stopped.
    std::size_t off = 0;
    while (off < reply.size()) {
      const ssize_t n = write(conn, reply.data() + off, reply.size() - off);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }

  const BuildFiles& files_;
  std::thread thread_;
  int listener_ = -1;
  int port_ = -1;
  std::atomic<bool> stopping_ = false;
};

// One browser process and its DevTools pipe: commands go to its fd 3, NUL
// separated JSON; replies and events come back on its fd 4.
class Browser {
 public:
  // On failure pid_ stays or becomes -1, which started() reports; nothing is thrown.
  Browser() {
    int to[2], from[2];
    if (pipe2(to, O_CLOEXEC) != 0 || pipe2(from, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The pipes are close-on-exec, but the copies made by dup2 are not, so the browser gets just
    // descriptors 3 and 4 and not this process's own ends.
    posix_spawn_file_actions_adddup2(&actions, to[0], 3);
    posix_spawn_file_actions_adddup2(&actions, from[1], 4);
    // The browser's own chatter stays beside its profile.
    const std::string log = (profile_.path() / "browser.log").string();
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own group, so the renderers go with it.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group numbered like the child's pid, which is what lets the destructor
    // kill the whole group with -pid_.
    posix_spawnattr_setpgroup(&attr, 0);
    const std::string profile = "--user-data-dir=" + (profile_.path() / "profile").string();
    // Only loopback exists in the new namespace, and it is brought up first.
    std::vector<std::string> args = {"unshare",
                                     "-n",
                                     "--",
                                     "sh",
                                     "-c",
                                     "ip link set lo up && exec \"$0\" \"$@\"",
                                     "chromium-headless-shell",
                                     "--no-sandbox",
                                     "--remote-debugging-pipe",
                                     profile,
                                     "--no-first-run",
                                     "--disable-gpu",
                                     "--disable-extensions",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--mute-audio",
                                     "--hide-scrollbars",
                                     "about:blank"};
    // These pointers reach into the strings of args, so args must not change or go away before the
    // spawn.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // unshare and sh each replace themselves with the next program, so pid_ stays the same from
    // one to the next; the namespace lookup in /proc depends on that. In the sh line "$0" is the
    // browser's name and "$@" its flags.
    const int spawned = posix_spawnp(&pid_, "unshare", &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The child's ends are closed here whether or not the spawn worked. If this process kept
    // from[1] open, read_loop would never see the end of the pipe.
    close(to[0]);
    close(from[1]);
    if (spawned != 0) {
      pid_ = -1;
      close(to[1]);
      close(from[0]);
      return;
    }
    out_ = to[1];
    in_ = from[0];
    reader_ = std::thread([this] { read_loop(); });
  }
  // The group is killed before the join because the reader leaves its loop only when the pipe's
  // writing end is gone. in_ is closed last, as the reader uses it until then. The profile folder
  // is a member, so it outlasts this body.
  ~Browser() {
    if (out_ >= 0) close(out_);
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
    if (in_ >= 0) close(in_);
  }
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // The command's "result", or nullopt with the failure recorded.
  std::optional<json> send(const std::string& method, json params = json::object(),
                           const std::string& session = "") {
    // Ids start at 1 and are counted without a lock, so commands must come from one thread.
    const int id = ++next_id_;
    json msg = {{"id", id}, {"method", method}, {"params", std::move(params)}};
    if (!session.empty()) msg["sessionId"] = session;
    std::string text = msg.dump();
    // The NUL marks the end of the message. It cannot occur earlier, since dump() writes a NUL
    // inside a string as an escape.
    text.push_back('\0');
    std::size_t off = 0;
    while (off < text.size()) {
      const ssize_t n = write(out_, text.data() + off, text.size() - off);
      if (n <= 0) {
        ADD_FAILURE() << "DevTools pipe closed sending " << method;
        return std::nullopt;
      }
      off += static_cast<std::size_t>(n);
    }
    std::unique_lock lock(mutex_);
    // The wait ends on this command's own reply or on a closed pipe; events and other replies only
    // wake it to look again.
    const bool got = cv_.wait_for(lock, REPLY_WAIT, [&] { return replies_.contains(id) || closed_; });
    // A reply that came in just before the pipe closed still counts, so the map is asked again
    // rather than closed_.
    if (!got || !replies_.contains(id)) {
      ADD_FAILURE() << "no DevTools reply to " << method;
      return std::nullopt;
    }
    json reply = std::move(replies_[id]);
    replies_.erase(id);
    // A command the browser refuses does not fail the test here: its error is kept in last_error_
    // and the caller decides, whereas a closed pipe or a missing reply is recorded as a failure
    // above.
    if (reply.contains("error")) {
      last_error_ = reply["error"].dump();
      return std::nullopt;
    }
    return reply.value("result", json::object());
  }
  const std::string& last_error() const { return last_error_; }

  // Events in arrival order, taken by the caller.
  std::vector<json> take_events() {
    std::lock_guard lock(mutex_);
    std::vector<json> out(events_.begin(), events_.end());
    events_.clear();
    return out;
  }
  // Waits for an event of this method (consuming events up to and including
  // it into `seen`).
  bool await_event(const std::string& method, std::vector<json>& seen) {
    // With A, load and B queued and load awaited, A and load move into `seen` and B stays for the
    // next taker.
    std::unique_lock lock(mutex_);
    for (;;) {
      while (!events_.empty()) {
        json e = std::move(events_.front());
        events_.pop_front();
        const bool match = e.value("method", "") == method;
        seen.push_back(std::move(e));
        if (match) return true;
      }
      // Looked at only once the queue is empty, so events that arrived before the pipe closed are
      // still considered.
      if (closed_) return false;
      if (!cv_.wait_for(lock, REPLY_WAIT, [&] { return !events_.empty() || closed_; })) return false;
    }
  }

 private:
  // A read may end in mid-message or hold several, so bytes gather in the buffer and are cut at
  // each NUL: {"id":1}, a NUL and {"me give one message and leave {"me for the next read.
  void read_loop() {
    std::string buffer;
    char chunk[65536];
    for (;;) {
      const ssize_t n = read(in_, chunk, sizeof chunk);
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
      std::size_t nul;
      while ((nul = buffer.find('\0')) != std::string::npos) {
        // Parsing without exceptions turns bad text into a discarded value, which is no object and
        // is skipped below; a throw here would end the whole test process.
        json msg = json::parse(buffer.substr(0, nul), nullptr, false);
        buffer.erase(0, nul + 1);
        std::lock_guard lock(mutex_);
        if (!msg.is_object()) continue;
        // Replies carry an id and events only a method, so the id is tested first.
        if (msg.contains("id") && msg["id"].is_number_integer()) {
          const int id = msg["id"].get<int>();
          replies_[id] = std::move(msg);
        } else if (msg.contains("method"))
          events_.push_back(std::move(msg));
        cv_.notify_all();
      }
    }
    // Wakes whoever still waits, so a browser that died is noticed at once instead of after
    // REPLY_WAIT.
    std::lock_guard lock(mutex_);
    closed_ = true;
    cv_.notify_all();
  }

  TempDir profile_{"tarn-chromium"};
  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
  int next_id_ = 0;
  std::thread reader_;
  // Guards replies_, events_ and closed_, which the reader thread writes. next_id_ and last_error_
  // belong to the calling thread and are used without it.
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<int, json> replies_;
  std::deque<json> events_;
  bool closed_ = false;
  std::string last_error_;
};

// The fields of a DevTools key event. An empty text means the key types no character.
struct KeyInfo {
  std::string key, code, text;
  int vk = 0;
};

// "d" gives code KeyD, text "d" and key code 68, the code of the capital letter; "7" gives Digit7
// and 55. A name not in the table is passed on as both key and code, with no text and key code 0.
KeyInfo key_info(const std::string& k) {
  if (k.size() == 1 && k[0] >= 'a' && k[0] <= 'z')
    return {k, "Key" + std::string(1, static_cast<char>(k[0] - 'a' + 'A')), k, k[0] - 'a' + 'A'};
  if (k.size() == 1 && k[0] >= '0' && k[0] <= '9') return {k, "Digit" + k, k, k[0]};
  static const std::map<std::string, KeyInfo> NAMED = {
      {"Tab", {"Tab", "Tab", "", 9}},
      {"Enter", {"Enter", "Enter", "\r", 13}},
      {"Space", {" ", "Space", " ", 32}},
      {"Shift", {"Shift", "ShiftLeft", "", 16}},
      {"Escape", {"Escape", "Escape", "", 27}},
      {"Delete", {"Delete", "Delete", "", 46}},
      {"ArrowUp", {"ArrowUp", "ArrowUp", "", 38}},
      {"ArrowDown", {"ArrowDown", "ArrowDown", "", 40}},
      {"ArrowLeft", {"ArrowLeft", "ArrowLeft", "", 37}},
      {"ArrowRight", {"ArrowRight", "ArrowRight", "", 39}},
      {"Backspace", {"Backspace", "Backspace", "", 8}},
  };
  auto it = NAMED.find(k);
  return it == NAMED.end() ? KeyInfo{k, k, "", 0} : it->second;
}

// The page's runtime, load and network errors among the events.
class Diagnostics {
 public:
  // May be called with one batch after another: urls_ and the counts carry over, so a request sent
  // in one batch can fail in a later one.
  void take(const std::vector<json>& events) {
    for (const auto& e : events) {
      const std::string m = e.value("method", "");
      const json& p = e.contains("params") ? e["params"] : json::object();
      if (m == "Runtime.exceptionThrown") {
        const json& d = p["exceptionDetails"];
        std::string text = d.contains("exception") ? d["exception"].value("description", "") : "";
        if (text.empty()) text = d.value("text", "");
        add("exception", text);
      } else if (m == "Runtime.consoleAPICalled" && p.value("type", "") == "error") {
        // Strings are added without quotes and other values as JSON, each followed by a blank:
        // console.error('flood', 3) is kept as "flood 3 ".
        std::string text;
        for (const auto& a : p.value("args", json::array()))
          text += (a.contains("value")
                       ? (a["value"].is_string() ? a["value"].get<std::string>() : a["value"].dump())
                       : a.value("description", "")) +
                  " ";
        add("console", text);
      } else if (m == "Network.requestWillBeSent") {
        urls_[p.value("requestId", "")] = p["request"].value("url", "");
      } else if (m == "Network.loadingFailed") {
        // A failed load names only its request id, so the URL comes from the requestWillBeSent
        // event noted earlier.
        add("network", p.value("errorText", "") + " " + urls_[p.value("requestId", "")]);
      } else if (m == "Network.responseReceived" && p["response"].value("status", 200) >= 400) {
        add("load", std::to_string(p["response"].value("status", 0)) + " " + p["response"].value("url", ""));
      }
    }
  }
  json errors() const { return errors_; }
  bool truncated() const { return truncated_; }

 private:
  void add(const std::string& kind, std::string message) {
    // The count keeps rising past the limit: of 200 console errors the first 10 are kept and the
    // others only set truncated_, while an exception has a count of its own.
    if (++counts_[kind] > MAX_ERRORS_PER_KIND) {
      truncated_ = true;
      return;
    }
    if (message.size() > 300) message.resize(300);
    errors_.push_back({{"kind", kind}, {"message", message}});
  }
  json errors_ = json::array();
  bool truncated_ = false;
  std::map<std::string, std::string> urls_;
  std::map<std::string, std::size_t> counts_;
};

// Gives "" when the command fails or the expression yields anything but a string. returnByValue
// asks for the value itself instead of a handle to it.
std::string eval_text(Browser& b, const std::string& session, const std::string& expr) {
  auto r = b.send("Runtime.evaluate", {{"expression", expr}, {"returnByValue", true}}, session);
  if (!r || !(*r)["result"].contains("value") || !(*r)["result"]["value"].is_string()) return {};
  return (*r)["result"]["value"].get<std::string>();
}

}  // namespace

// Setup that fails returns early with an empty Played. Once the page is open, a failing step does
// not stop the ones after it.
Played play_in_chromium(const BuildFiles& files, const json& playtest) {
  Played out;
  Browser b;
  if (!b.started()) {
    ADD_FAILURE() << "chromium-headless-shell did not start";
    return out;
  }
  // An answer proves that unshare and sh have given way to the browser. Before that, the namespace
  // behind pid() could still be the one this test runs in.
  if (!b.send("Browser.getVersion")) return out;
  // The browser now runs inside its namespace: the server joins it.
  const int netns = open(("/proc/" + std::to_string(b.pid()) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
  if (netns < 0) {
    ADD_FAILURE() << "no network namespace of the browser";
    return out;
  }
  LoopbackServer server(files, netns);
  // The constructor has returned, so its thread has already joined the namespace or failed, and
  // the descriptor is no longer needed.
  close(netns);
  if (server.port() < 0) {
    ADD_FAILURE() << "no loopback server in the browser's namespace";
    return out;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/index.html";
  // Taken after the browser and server are up, so elapsed_ms covers opening the page and the
  // actions but not the launch.
  const auto started = Clock::now();

  auto target = b.send("Target.createTarget", {{"url", "about:blank"}});
  if (!target) return out;
  // With flatten, the page's messages share the browser's pipe and are told apart by the session
  // id, which the page's commands below therefore pass.
  auto attached = b.send("Target.attachToTarget", {{"targetId", (*target)["targetId"]}, {"flatten", true}});
  if (!attached) return out;
  const std::string s = (*attached)["sessionId"];
  // A positional script holds its fields in order.
  const json& view = playtest.is_array() ? playtest[1] : playtest["viewport"];
  // The positional form has the build id at 0, [width, height] at 1 and the actions at 3; the
  // object form has names for them.
  const int width = view.is_array() ? view[0].get<int>() : view["width"].get<int>();
  const int height = view.is_array() ? view[1].get<int>() : view["height"].get<int>();
  // Events are sent only for enabled domains, so this comes before the page is opened; otherwise
  // errors raised during loading would be lost.
  for (const char* domain : {"Page.enable", "Runtime.enable", "Network.enable"})
    b.send(domain, json::object(), s);
  // A width of 390 is laid out as a mobile page and 1280 as a desktop one. A scale factor of 1
  // keeps one screenshot pixel to one CSS pixel.
  b.send("Emulation.setDeviceMetricsOverride",
         {{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", width < 720}}, s);
  b.send("Emulation.setTouchEmulationEnabled", {{"enabled", true}, {"maxTouchPoints", 5}}, s);

  Diagnostics diag;
  std::vector<json> seen;
  // Old events are dropped first, so that an earlier load event cannot pass for this one. They do
  // not reach diag, which is why the action loop drains its events after each step.
  const auto load = [&](const std::string& method, json params) {
    b.take_events();
    seen.clear();
    b.send(method, std::move(params), s);
    b.await_event("Page.loadEventFired", seen);
    diag.take(seen);
  };
  load("Page.navigate", {{"url", url}});

  const json& actions = playtest.is_array() ? playtest[3] : playtest["actions"];
  for (std::size_t i = 0; i < actions.size(); ++i) {
    const json& a = actions[i];
    const std::string type = a.is_array() ? a[0].get<std::string>() : a["type"].get<std::string>();
    // Reads a field by name from an object or by position from an array, where position 0 is the
    // type.
    const auto field = [&](const char* name, std::size_t pos) -> const json& {
      return a.is_array() ? a[pos] : a[name];
    };
    json detail = json::object();
    if (type == "key") {
      const auto keys = field("keys", 1).get<std::vector<std::string>>();
      const auto duration = field("duration_ms", 2).get<int>();
      // Keys go down in order, are held together for the duration and come up in reverse: Shift
      // and a give Shift down, a down, a up, Shift up.
      for (const auto& k : keys) {
        json ev;
        // SelectAll is no real key: it is pressed as an "a" carrying the selectAll editing command
        // and released below as a plain "a".
        if (k == "SelectAll") {
          ev = {{"type", "keyDown"},
                {"key", "a"},
                {"code", "KeyA"},
                {"modifiers", 2},
                {"windowsVirtualKeyCode", 65},
                {"commands", {"selectAll"}}};
        } else {
          const KeyInfo info = key_info(k);
          // A key with text is sent as keyDown so that it types its character, as Space does;
          // ArrowRight has none and goes as rawKeyDown.
          ev = {{"type", info.text.empty() ? "rawKeyDown" : "keyDown"},
                {"key", info.key},
                {"code", info.code},
                {"windowsVirtualKeyCode", info.vk}};
          if (!info.text.empty()) ev["text"] = info.text;
        }
        b.send("Input.dispatchKeyEvent", ev, s);
      }
      if (duration > 0) std::this_thread::sleep_for(std::chrono::milliseconds(duration));
      for (auto k = keys.rbegin(); k != keys.rend(); ++k) {
        const KeyInfo info = key_info(*k == "SelectAll" ? "a" : *k);
        b.send(
            "Input.dispatchKeyEvent",
            {{"type", "keyUp"}, {"key", info.key}, {"code", info.code}, {"windowsVirtualKeyCode", info.vk}},
            s);
      }
      detail = {{"keys", keys}, {"duration_ms", duration}};
    } else if (type == "pointer") {
      const std::string phase = field("phase", 1);
      const int x = field("x", 2), y = field("y", 3);
      const auto mouse = [&](const char* kind) {
        b.send("Input.dispatchMouseEvent",
               {{"type", kind}, {"x", x}, {"y", y}, {"button", "left"}, {"clickCount", 1}}, s);
      };
      if (phase == "down") mouse("mousePressed");
      if (phase == "up") mouse("mouseReleased");
      if (phase == "move") mouse("mouseMoved");
      if (phase == "click") {
        mouse("mousePressed");
        mouse("mouseReleased");
      }
      detail = {{"phase", phase}, {"x", x}, {"y", y}};
    } else if (type == "touch") {
      const std::string phase = field("phase", 1);
      json points = json::array();
      // The positional point [1, 100, 400] becomes id 1, x 100, y 400, so the detail has the same
      // shape for both forms of script.
      for (const auto& p : field("points", 2))
        points.push_back(p.is_array() ? json{{"id", p[0]}, {"x", p[1]}, {"y", p[2]}} : p);
      json touch_points = json::array();
      for (const auto& p : points) touch_points.push_back({{"x", p["x"]}, {"y", p["y"]}, {"id", p["id"]}});
      // A phase other than down or move ends the touch.
      const char* kind = phase == "down" ? "touchStart" : phase == "move" ? "touchMove" : "touchEnd";
      b.send("Input.dispatchTouchEvent", {{"type", kind}, {"touchPoints", touch_points}}, s);
      detail = {{"phase", phase}, {"points", points}};
    } else if (type == "wait") {
      const int duration = field("duration_ms", 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(duration));
      detail = {{"duration_ms", duration}};
    } else if (type == "screenshot") {
      const std::string label = field("label", 1);
      auto shot = b.send("Page.captureScreenshot", {{"format", "png"}}, s);
      std::string png;
      // A failed capture or bad base64 leaves png empty, which fails the expectation below, yet
      // the shot is still recorded under its action.
      if (shot) png = tarn_engine::util::decode_base64((*shot)["data"].get<std::string>()).value_or("");
      EXPECT_FALSE(png.empty()) << "no screenshot " << label << " " << b.last_error();
      // The size is read before the next line moves the bytes away.
      detail = {{"label", label}, {"bytes", png.size()}};
      out.shots.push_back({i, label, std::move(png)});
    } else if (type == "observe") {
      const std::string text = eval_text(b, s, "document.body ? document.body.innerText : ''");
      detail = {{"title", eval_text(b, s, "document.title")}, {"text", text.substr(0, 400)}};
    } else if (type == "text") {
      // The text is inserted into the focused element as a whole, without key events, so a page
      // counting keydowns does not see it.
      b.send("Input.insertText", {{"text", field("text", 1)}}, s);
      detail = {{"length", field("text", 1).get<std::string>().size()}};
    } else if (type == "reload") {
      load("Page.reload", json::object());
    } else if (type == "assert_text") {
      // dump() turns the wanted text into a quoted JavaScript string, so quotes and backslashes in
      // it stay text. A text that is not found only gives passed false; the remaining actions
      // still run.
      const std::string want = field("text", 1);
      auto r = b.send("Runtime.evaluate",
                      {{"expression",
                        "(document.body ? document.body.innerText : '').includes(" + json(want).dump() + ")"},
                       {"returnByValue", true}},
                      s);
      detail = {{"passed", r && (*r)["result"].value("value", false) == true}};
    }
    // Collected after each action, so that the events are with diag before a reload empties the
    // queue.
    diag.take(b.take_events());
    out.actions.push_back({{"index", i}, {"type", type}, {"detail", std::move(detail)}});
  }
  // Errors raised by the last input have had the round trip of this call to arrive.
  b.send("Runtime.evaluate", {{"expression", "1"}}, s);
  diag.take(b.take_events());
  out.errors = diag.errors();
  out.truncated = diag.truncated();
  out.elapsed_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
  return out;
}

// Hashes one entry per file, made of path, NUL, the content's SHA-256 and a newline. The order in
// which files were added and their media types do not change the result.
std::string build_digest(const BuildFiles& files) {
  // std::map orders by bytes already.
  std::string text;
  for (const auto& [path, file] : files)
    text += path + '\0' + tarn_engine::util::sha256_hex(file.bytes) + '\n';
  return tarn_engine::util::sha256_hex(text);
}

// A reply without a value gives null, because operator[] on this non-const json adds missing
// members; fetch_build relies on that to stop reading.
json PlaytestWorker::value(std::string_view method, json fields, json payload) {
  json r = call_(method, game_params(std::move(fields), std::move(payload)));
  EXPECT_EQ(r["ok"], true) << method << ": " << r.dump().substr(0, 400);
  return r["body"]["value"];
}

BuildFiles PlaytestWorker::fetch_build(const std::string& project_id, const std::string& build_id) {
  BuildFiles files;
  json build = value("game.build", {{"project_id", project_id}}, {{"build_id", build_id}});
  for (const auto& entry : build.value("manifest", json::array())) {
    BuildFile file;
    file.media_type = entry.value("media_type", "");
    const std::string path = entry.value("path", "");
    // "app.js" gives "js". A path without a dot is compared whole, since rfind's npos plus 1 is 0,
    // so "LICENSE" ends up as application/octet-stream.
    if (file.media_type.empty()) {
      const std::string ext = path.substr(path.rfind('.') + 1);
      file.media_type = ext == "html"  ? "text/html"
                        : ext == "js"  ? "text/javascript"
                        : ext == "png" ? "image/png"
                                       : "application/octet-stream";
    }
    std::uint64_t offset = 0;
    // Each read returns one piece and the offset of the next. A piece that does not say whether it
    // is done counts as the last.
    for (;;) {
      json chunk = value("game.asset.read", {{"project_id", project_id}},
                         {{"digest", entry.value("digest", "")}, {"offset", offset}});
      if (!chunk.is_object()) break;
      file.bytes += tarn_engine::util::decode_base64(chunk.value("data_base64", "")).value_or("");
      if (chunk.value("done", true)) break;
      offset = chunk.value("next_offset", offset);
    }
    files[path] = std::move(file);
  }
  return files;
}

// Sets job_, playtest_, build_id_ and files_, which stage() reads, so it must succeed first. When
// the job is no playtest, job_ still holds what was claimed and the callers return it.
bool PlaytestWorker::claim_playtest() {
  job_ = worker_.claim();
  if (!job_.is_object() || job_.value("kind", "") != "playtest") {
    ADD_FAILURE() << "no playtest job to claim: " << job_.dump();
    return false;
  }
  playtest_ = job_["request"]["playtest"];
  build_id_ =
      playtest_.is_array() ? playtest_[0].get<std::string>() : playtest_["build_id"].get<std::string>();
  files_ = fetch_build(worker_.project_id(), build_id_);
  return true;
}

json PlaytestWorker::claim_and_play() {
  if (claim_playtest()) {
    played_ = play_in_chromium(files_, playtest_);
    stage();
  }
  return job_;
}

// Starts no browser: the earlier play is put under the newly claimed job, whose own build id,
// revision and file digest go into the receipt.
json PlaytestWorker::claim_and_replay(Played earlier) {
  if (claim_playtest()) {
    played_ = std::move(earlier);
    stage();
  }
  return job_;
}

// Needs the claim and played_ in place, and leaves its result in payload_.
void PlaytestWorker::stage() {
  json receipt = {{"version", 1},
                  {"status", "completed"},
                  {"build_id", build_id_},
                  {"project_id", worker_.project_id()},
                  {"revision", std::to_string(job_["base_revision"].get<std::int64_t>())},
                  {"viewport", playtest_.is_array() ? playtest_[1] : playtest_["viewport"]},
                  {"elapsed_ms", played_.elapsed_ms},
                  {"build_sha256", build_digest(files_)},
                  {"actions", played_.actions},
                  {"errors", played_.errors},
                  {"truncated", played_.truncated},
                  {"screenshots", json::array()}};
  json stored = json::array();
  for (const auto& shot : played_.shots) {
    // Action 1 labelled "start" becomes "evidence/1-start.png"; the index keeps names apart when
    // labels repeat.
    const std::string path = "evidence/" + std::to_string(shot.index) + "-" + shot.label + ".png";
    // Uploaded before the entry is written, because the entry holds the digest from the upload's
    // reply.
    json put = worker_.upload(path, shot.png, "image/png");
    const std::string sha = tarn_engine::util::sha256_hex(shot.png);
    receipt["screenshots"].push_back(
        {{"index", shot.index}, {"label", shot.label}, {"sha256", sha}, {"bytes", shot.png.size()}});
    // The receipt says what was shown, with label and size, and this list says where it is stored;
    // index and sha256 tie the two together.
    stored.push_back({{"index", shot.index},
                      {"sha256", sha},
                      {"path", "builds/" + worker_.job_id() + "/" + worker_.lease() + "/" + path},
                      {"digest", put["body"]["value"].value("digest", "")}});
  }
  payload_ = {{"ok", true}, {"receipt", std::move(receipt)}, {"screenshots", std::move(stored)}};
}

}  // namespace tarn_test
