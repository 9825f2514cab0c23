// "semantics.definition" and "semantics.references" through the real
// tarn-core on a TypeScript project of 20,000 files (a chain of modules, each
// importing and calling the one before), beside typescript-language-server
// asked the same questions over stdio directly, in a container of the same
// image over a volume holding the same files. Reported: the first call (for
// the core that includes starting the view: copying the files, starting the
// server, its warm-up and loading the project) and the warm p50/p95 over
// repeated calls, and the ratio of core to server.
//
//   bench_semantics_queries [ROUNDS [core]]   ("core": the core's figures only)
// Runs against the socket in TARN_DOCKER_SOCKET or the test suite's daemon
// (tests/support/docker/dockerd.sh start STATE); "semantics.install" builds
// the server's image there first when it is missing (offline, from the npm
// cache the test images carry).
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tarn-engine/src/semantics/server.hpp"
#include "tarn-engine/src/semantics/session/session.hpp"
#include "tests/support/docker/fake_docker.hpp"
#include "tests/support/frame_client.hpp"
#include "tests/support/lsp/pipe_io.hpp"
#include "tests/support/run_async.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using tarn_engine::semantics::Server;
using tarn_engine::semantics::session::Session;
using namespace std::chrono_literals;

constexpr int FILES = 20'000;
// The questions: the call of f{DEF-1} in module DEF, and the references of f{REF}.
constexpr int DEF = 10'000;
// Both picks need a neighbour in the chain: DEF a module before it to jump to, REF one after it
// that uses its function. Here f5000 is imported and called by m05001.
constexpr int REF = 5'000;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Takes a copy because it sorts. With 40 samples p50 is element 20 and p95 element 38; the cap
// keeps p = 1 inside the vector, and an empty vector gives 0.
double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// A hundred modules share a folder: 10,000 gives src/d100/m10000.ts.
std::string module_path(int i) { return fmt::format("src/d{:03}/m{:05}.ts", i / 100, i); }

// The layout is fixed because the questions are asked by position. Counting from 0, row 2 declares
// the module's own function with its name at column 16, and row 3 calls the previous one with the
// name starting at column 9. Module 0 ends the chain and imports nothing.
std::string module_text(int i) {
  if (i == 0) return "export function f0(x: number): number {\n  return x;\n}\n";
  // The first module of a folder imports from the folder before it: module 10,000 uses
  // "../d099/m09999", while 10,001 uses "./m10000".
  const std::string from = i / 100 == (i - 1) / 100 ? fmt::format("./m{:05}", i - 1)
                                                    : fmt::format("../d{:03}/m{:05}", (i - 1) / 100, i - 1);
  return fmt::format(
      "import {{ f{0} }} from \"{1}\";\n\nexport function f{2}(x: number): number {{\n"
      "  return f{0}(x) + 1;\n}}\n",
      i - 1, from, i);
}

void write_project(const fs::path& root) {
  fs::create_directories(root);
  std::ofstream(root / "package.json") << "{\"name\": \"chain\", \"private\": true}\n";
  std::ofstream(root / "tsconfig.json")
      << "{\"compilerOptions\": {\"strict\": true, \"target\": \"es2020\", \"module\": \"es2020\", "
         "\"moduleResolution\": \"node\"}, \"include\": [\"src\"]}\n";
  for (int i = 0; i < FILES; ++i) {
    const fs::path p = root / module_path(i);
    // The modules are written in ascending order, so the first of each hundred makes the folder
    // for the rest.
    if (i % 100 == 0) fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of the statement, so no more than one module is open
    // at a time.
    std::ofstream(p, std::ios::binary) << module_text(i);
  }
}

int shell(const std::string& cmd) { return std::system(cmd.c_str()); }

// Filled in by both ways of asking. The first calls are kept apart from the warm samples, and the
// answers are kept as text so that the two printed results can be compared by eye.
struct Figures {
  double first_def = 0, first_refs = 0;
  std::vector<double> defs, refs;
  std::string def_answer, refs_answer;
};

void print(const char* who, const Figures& f) {
  std::printf(
      "%-30s definition first %9.1f ms, warm p50 %7.2f p95 %7.2f ms | references first %9.1f ms, "
      "warm p50 %7.2f p95 %7.2f ms\n",
      who, f.first_def, pct(f.defs, 0.5), pct(f.defs, 0.95), f.first_refs, pct(f.refs, 0.5),
      pct(f.refs, 0.95));
  std::printf("%-30s   answers: %s | %s\n", "", f.def_answer.c_str(), f.refs_answer.c_str());
}

// --- the core

Figures through_core(const std::string& socket, const fs::path& root, const fs::path& data, int rounds) {
  // The order of the steps matters: the server has to be installed before a question, and the
  // index complete before the symbol can be looked up.
  Figures f;
  tarn_test::FrameClient core(tarn_test::core_binary(),
                              tarn_test::FrameClient::Options{.args = {"--data-dir", data.string()},
                                                              .env = {{"DOCKER_HOST", "unix://" + socket}},
                                                              .unset_env = {"TARN_TEST_PAUSE_AT"}});
  core.handshake();
  int n = 0;
  // Gives every request its own id, b1, b2 and so on. The limit of 1,200 seconds leaves room for
  // building an image or loading the project. A failed call is reported on stderr, and its body is
  // still returned.
  auto call = [&](std::string_view method, json body) {
    json r = core.call("b" + std::to_string(++n), method, std::move(body), 1200s);
    if (r["ok"] != true)
      std::fprintf(stderr, "%s failed: %s\n", std::string(method).c_str(), r.dump().c_str());
    return r["body"];
  };
  const std::string ws = call("workspace.open", {{"root_path", root.string()}})["workspace_id"];
  // The server is found by its place in the list, the second entry, so this depends on the order
  // in which the core reports its servers.
  if (call("semantics.status", {{"workspace_id", ws}})["servers"][1]["installed"] != true) {
    std::printf("building tarn-lsp-ts:1 ...\n");
    // Shows the message before the long build starts, even when the output goes to a file or a
    // pipe.
    std::fflush(stdout);
    if (call("semantics.install", {{"server", "typescript-language-server"}})["installed"] != true)
      std::exit(1);
  }
  // Searching earlier could miss the symbol, since its file may still be waiting to be indexed.
  for (;;) {
    json s = call("index.status", {{"workspace_id", ws}});
    if (s["pending"] == false) break;
    std::this_thread::sleep_for(50ms);
  }
  const json found = call("index.search", {{"workspace_id", ws}, {"query", fmt::format("f{}", REF)}});
  std::string symbol;
  // The search may return other names as well, so the exact name and the kind are compared before
  // the id is taken.
  for (const auto& s : found["symbols"])
    if (s["name"] == fmt::format("f{}", REF) && s["kind"] == "function") symbol = s["symbol_id"];
  if (symbol.empty()) {
    std::fprintf(stderr, "no symbol f%d in the index: %s\n", REF, found.dump().c_str());
    std::exit(1);
  }
  // Counting from 0, row 3 of module 10,000 is "  return f9999(x) + 1;". The name starts at column
  // 9, so column 10 lies inside it.
  const json def_body = {{"workspace_id", ws}, {"path", module_path(DEF)}, {"row", 3}, {"col_utf16", 10}};
  const json refs_body = {{"workspace_id", ws}, {"symbol_id", symbol}};
  // The result's class and the path of its first location; "-" stands for no location and
  // "external" for one without a path.
  auto def_text = [](const json& d) {
    return fmt::format("{} {}", d["class"].get<std::string>(),
                       d["locations"].empty() ? "-" : d["locations"][0].value("path", "external"));
  };
  auto t0 = Clock::now();
  json d = call("semantics.definition", def_body);
  // Taken after the first reply, whatever it says. The retries that follow are left out of this
  // figure.
  f.first_def = ms_since(t0);
  // The server may answer from the open file alone while its project loads.
  while (d["locations"].empty() || d["locations"][0].value("path", "") != module_path(DEF - 1)) {
    std::this_thread::sleep_for(100ms);
    d = call("semantics.definition", def_body);
  }
  // Taken from the last reply, which by now points into module 9,999.
  f.def_answer = def_text(d);
  // The project has been loaded by the definition calls, so this first figure does not include the
  // start of the server.
  t0 = Clock::now();
  json r = call("semantics.references", refs_body);
  f.first_refs = ms_since(t0);
  f.refs_answer = fmt::format("{} {} edges", r["class"].get<std::string>(), r["edges"].size());
  // The two questions take turns, and each is timed on its own. The replies are dropped, because
  // the answers were recorded above.
  for (int i = 0; i < rounds; ++i) {
    t0 = Clock::now();
    (void)call("semantics.definition", def_body);
    f.defs.push_back(ms_since(t0));
    t0 = Clock::now();
    (void)call("semantics.references", refs_body);
    f.refs.push_back(ms_since(t0));
  }
  // The closed input tells the core to end, and the wait lets it finish before main goes on to the
  // next measurement.
  core.close_stdin();
  core.wait_exit(60s);
  return f;
}

// --- the server over stdio

class Child {
 public:
  // Starts a program with its standard input and output on two pipes and its errors discarded. The
  // parent's ends go to asio descriptors, which own and close them.
  Child(asio::io_context& io, std::vector<std::string> argv) : out_(io), in_(io) {
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) std::exit(1);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(to_child[0], 0);
      dup2(from_child[1], 1);
      const int devnull = ::open("/dev/null", O_WRONLY);
      dup2(devnull, 2);
      // The child gives up the parent's ends. If it kept the write end of its own input, it would
      // not see end of file when the parent closes its side.
      close(to_child[1]);
      close(from_child[0]);
      // execvp wants writable char pointers with a null at the end. They point into the child's
      // own copy of argv, which lasts until the program is replaced.
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execvp(args[0], args.data());
      // Reached only if execvp failed. _exit skips the exit handlers and does not flush output
      // buffers copied from the parent, which would otherwise print twice.
      _exit(127);
    }
    // The parent drops the child's ends; with its own copy of the write end open, it would not see
    // end of file when the child exits.
    close(to_child[0]);
    close(from_child[1]);
    in_.assign(to_child[1]);
    out_.assign(from_child[0]);
  }
  // Closing the pipes first lets the program see the end of its input; the signal ends it if it
  // runs on, and waitpid then collects it so that no zombie is left.
  ~Child() {
    in_.close();
    out_.close();
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  tarn_engine::semantics::session::ReadFn reader() { return tarn_test::pipe_reader(out_); }
  tarn_engine::semantics::session::WriteFn writer() { return tarn_test::pipe_writer(in_); }

 private:
  pid_t pid_ = -1;
  asio::posix::stream_descriptor out_, in_;
};

// The protocol counts rows and columns from 0, and columns in UTF-16 units. The modules are plain
// ASCII, so these equal byte offsets.
json position_params(const std::string& path, int row, int col) {
  return {{"textDocument", {{"uri", tarn_engine::semantics::session::uri_of(path)}}},
          {"position", {{"line", row}, {"character", col}}}};
}

// Asks the questions of through_core in the same order, with the same retry rule and number of
// rounds, so that the two sets of figures can be compared.
Figures over_stdio(const std::string& socket, const fs::path& root, int rounds) {
  Figures f;
  const std::string docker = fmt::format("/usr/bin/docker -H unix://{}", socket);
  // The process id in the name keeps two runs on one daemon from sharing a volume.
  const std::string volume = fmt::format("tarn-bench-semantics-{}", ::getpid());
  // The files go in through the daemon's archive upload (`docker cp`), as the
  // engine's own copy does; then they belong to the sandbox user.
  const std::string holder = volume + "-fill";
  // The holder container is created but not started, which is enough for docker cp. "/." copies
  // the contents of the folder, not the folder itself. The named volume outlasts the holder, and a
  // second container hands the files to uid 1000, the user the server runs as.
  if (shell(fmt::format("{0} create --name {1} -v {2}:/w alpine:3 true >/dev/null && {0} cp {3}/. {1}:/w && "
                        "{0} rm {1} >/dev/null && {0} run --rm -v {2}:/w alpine:3 chown -R 1000:1000 /w",
                        docker, holder, volume, root.string())) != 0)
    std::exit(1);
  asio::io_context io;
  {
    // The image is the one through_core installs if it is missing, so that has to run first. The
    // scope around this ends the child before the volume is removed, since Docker does not remove
    // a volume that a container is using.
    Child child(io, {"/usr/bin/docker", "-H", "unix://" + socket, "run", "-i", "--rm", "--network", "none",
                     "--user", "1000:1000", "-e", "HOME=/tmp", "-v", volume + ":/workspace", "tarn-lsp-ts:1",
                     "typescript-language-server", "--stdio"});
    // The coroutine uses the lambda's captures, so the lambda is a named local that lives until
    // run_async returns.
    auto body = [&]() -> asio::awaitable<void> {
      const Server ts = Server::TypeScriptLanguageServer;
      // Started before the connection is made, so the first definition includes the server's
      // handshake, opening the document and loading the project.
      auto t0 = Clock::now();
      auto connected = co_await Session::connect(child.reader(), child.writer(), ts.init_options());
      if (!connected) {
        std::fprintf(stderr, "connect: %s\n", connected.error().c_str());
        std::exit(1);
      }
      auto& session = **connected;
      auto open = [&](int i) -> asio::awaitable<void> {
        auto v = co_await session.sync_document(module_path(i), "typescript", module_text(i));
        if (!v) std::exit(1);
      };
      // The language server works on documents the client has opened, so the module is sent before
      // a question about it.
      co_await open(DEF);
      // A failed request becomes a null value. first_uri turns that into an empty string, so the
      // loop below simply asks again.
      auto ask = [&](std::string method, json params) -> asio::awaitable<json> {
        auto a = co_await session.request(std::move(method), std::move(params), Clock::now() + 600s);
        co_return a ? *a : json();
      };
      json d = co_await ask("textDocument/definition", position_params(module_path(DEF), 3, 10));
      f.first_def = ms_since(t0);
      const std::string want = tarn_engine::semantics::session::uri_of(module_path(DEF - 1));
      // A definition may come back as locations with "uri" or as links with "targetUri"; both are
      // accepted. Anything but a non-empty array gives an empty string.
      auto first_uri = [](const json& a) {
        return a.is_array() && !a.empty() ? a[0].value("uri", a[0].value("targetUri", "")) : std::string();
      };
      while (first_uri(d) != want) {
        // Waits on the timer and not by sleeping, so the single thread stays free to run the
        // session's reads and writes meanwhile.
        asio::steady_timer t(io, 100ms);
        co_await t.async_wait(asio::use_awaitable);
        d = co_await ask("textDocument/definition", position_params(module_path(DEF), 3, 10));
      }
      // Keeps only the file name: a URI ending in src/d099/m09999.ts prints as m09999.ts.
      f.def_answer = first_uri(d).substr(first_uri(d).rfind('/') + 1);
      co_await open(REF);
      t0 = Clock::now();
      // Row 2 of module 5,000 is "export function f5000(...", where the name starts at column 16.
      // The document was opened before the clock started.
      json refs_params = position_params(module_path(REF), 2, 16);
      refs_params["context"] = {{"includeDeclaration", false}};
      json r = co_await ask("textDocument/references", refs_params);
      f.first_refs = ms_since(t0);
      f.refs_answer = fmt::format("{} locations", r.is_array() ? r.size() : 0);
      for (int i = 0; i < rounds; ++i) {
        t0 = Clock::now();
        (void)co_await ask("textDocument/definition", position_params(module_path(DEF), 3, 10));
        f.defs.push_back(ms_since(t0));
        t0 = Clock::now();
        (void)co_await ask("textDocument/references", refs_params);
        f.refs.push_back(ms_since(t0));
      }
      // The session is ended while the child still runs; the child's destructor comes only after
      // run_async has returned.
      co_await session.shutdown();
    };
    tarn_test::run_async(io, body(), std::chrono::seconds(1800));
  }
  (void)shell(fmt::format("{} volume rm -f {} >/dev/null", docker, volume));
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string socket = tarn_test::bench_docker_socket();
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 40;
  // Holds the project and the core's data folder, so it has to stay until both measurements are
  // over.
  tarn_test::TempDir tmp{"tarn-bench-semantics"};
  const fs::path root = tmp.path() / "ws";
  write_project(root);
  std::printf(
      "TypeScript project of %d modules; definition of f%d's call in m%05d, references of f%d; "
      "%d warm rounds\n",
      FILES, DEF - 1, DEF, REF, rounds);
  std::fflush(stdout);
  const Figures core = through_core(socket, root, tmp.path() / "data", rounds);
  print("tarn-core (semantics.*)", core);
  std::fflush(stdout);
  // "core" counts only as the second argument, so the number of rounds has to be given before it.
  if (argc > 2 && std::string_view(argv[2]) == "core") return 0;
  const Figures server = over_stdio(socket, root, rounds);
  print("typescript-language-server", server);
  // A ratio above 1 means the core took longer: 12 ms against 10 ms prints as 1.20.
  std::printf(
      "ratio core/server: definition first %.2f, warm p50 %.2f p95 %.2f; references first %.2f, warm "
      "p50 %.2f p95 %.2f\n",
      core.first_def / server.first_def, pct(core.defs, 0.5) / pct(server.defs, 0.5),
      pct(core.defs, 0.95) / pct(server.defs, 0.95), core.first_refs / server.first_refs,
      pct(core.refs, 0.5) / pct(server.refs, 0.5), pct(core.refs, 0.95) / pct(server.refs, 0.95));
  return 0;
}
