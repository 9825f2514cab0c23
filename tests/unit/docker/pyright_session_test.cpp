// The LSP client session against a second real server, pyright (installed
// offline from the npm cache into the TypeScript server's base image), run as
// an attached container as the engine runs its servers: it asks the client
// for its configuration right after the handshake (and would register
// capabilities, were dynamic registration offered), the session answers, and
// a definition follows.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
#include <vector>

#include "tarn-engine/src/sandbox/docker/api.hpp"
#include "tarn-engine/src/semantics/session/session.hpp"
#include "tests/unit/docker/docker_fixture.hpp"

namespace pyright_session_test {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using tarn_engine::semantics::session::Clock;
using tarn_engine::semantics::session::Session;
using namespace std::chrono_literals;

// The version stands in the tag and in the install line below; change both together. The test
// builds when no local image has this tag, so an old tag would keep the old server in use.
constexpr const char* IMAGE = "tarn-test/pyright:1.1.414";
// Running pyright once during the build makes an install that cannot start fail there and not
// later in the session.
constexpr const char* DOCKERFILE =
    "FROM node:24-alpine\n"
    "RUN npm install --global --no-audit --no-fund pyright@1.1.414 && pyright --version\n";

// The messages of one direction of a Content-Length framed stream.
struct Frames {
  std::string buf;
  std::vector<json> messages;
  // Chunks may end anywhere, so bytes wait in buf until a whole message is there, and one chunk
  // may complete several. For "Content-Length: 2", a blank line and "{}", head_end is 17, the
  // number is cut from offset 15, and the message is taken once 17 + 4 + 2 = 23 bytes have come.
  void feed(const std::string& bytes) {
    buf += bytes;
    while (true) {
      const auto head_end = buf.find("\r\n\r\n");
      if (head_end == std::string::npos) return;
      const auto at = buf.find("Content-Length:");
      if (at == std::string::npos || at > head_end) return;
      const std::size_t length = std::stoul(buf.substr(at + 15, head_end - at - 15));
      if (buf.size() < head_end + 4 + length) return;
      // With exceptions off, a body that is not JSON becomes a discarded value. It stays in the
      // list, and the is_object checks pass over it.
      messages.push_back(json::parse(buf.substr(head_end + 4, length), nullptr, false));
      buf.erase(0, head_end + 4 + length);
    }
  }
  const json* request(const std::string& method) const {
    for (const auto& m : messages)
      if (m.is_object() && m.value("method", "") == method && m.contains("id")) return &m;
    return nullptr;
  }
  // An answer has an id and no method. The second test matters because both sides number their own
  // requests, so a request of the client may carry the same id. The pointer holds until the next
  // feed adds a message.
  const json* answer_to(const json& id) const {
    for (const auto& m : messages)
      if (m.is_object() && !m.contains("method") && m.contains("id") && m["id"] == id) return &m;
    return nullptr;
  }
};

// What the session saw of its conversation with the server.
struct Talk {
  // Empty means that neither the handshake nor the definition request failed.
  std::string error;
  bool capable = false;
  std::int32_t version = 0;
  json found;
  bool alive = false;
};

// Results go into a Talk for the test to check afterwards, since the ASSERT macros use a plain
// return, which a coroutine cannot contain. The arguments are taken by value so that they live as
// long as the coroutine.
asio::awaitable<Talk> converse(tarn_engine::semantics::session::ReadFn reader,
                               tarn_engine::semantics::session::WriteFn writer, std::string text) {
  Talk talk;
  auto connected = co_await Session::connect(std::move(reader), std::move(writer), std::nullopt, 90s);
  if (!connected) {
    talk.error = connected.error();
    co_return talk;
  }
  auto& session = **connected;
  talk.capable = session.definition && session.references;
  auto version = co_await session.sync_document("main.py", "python", text);
  // -1 stands for a failed sync, so the test's comparison with 1 catches it without a separate
  // error.
  talk.version = version ? *version : -1;
  co_await session.settle(400ms, 60s);
  // Pyright may still be reading the project: asked again until it knows.
  const json params = {{"textDocument", {{"uri", "file:///workspace/main.py"}}},
                       {"position", {{"line", 3}, {"character", 9}}}};
  // The limit is checked between rounds, so a request sent after 59 s may still take its own 30 s
  // and end near 89 s.
  for (const auto until = Clock::now() + 60s; Clock::now() < until;) {
    auto answer = co_await session.request("textDocument/definition", params, Clock::now() + 30s);
    if (!answer) {
      talk.error = answer.error();
      break;
    }
    talk.found = *answer;
    // Null or an empty list means the server has no definition yet; the timer below spaces out the
    // next question.
    if (!talk.found.empty() && !talk.found.is_null()) break;
    asio::steady_timer t(co_await asio::this_coro::executor, 200ms);
    co_await t.async_wait(asio::use_awaitable);
  }
  // Read before the shutdown, which ends the session on purpose.
  talk.alive = session.alive();
  co_await session.shutdown();
  co_return talk;
}

class PyrightSession : public tarn_test::DockerTest {};

TEST_F(PyrightSession, AnswersConfigurationAndRegistrationThenADefinition) {
  if (!run(sandbox_->local_image(IMAGE)).has_value()) {
    auto built = run(sandbox_->build_image(IMAGE, DOCKERFILE), 300s);
    ASSERT_TRUE(built.has_value()) << "building pyright offline (is it in third_party/lsp-npm-cache? run "
                                      "scripts/fetch-lsp-cache, then restart the test daemon): "
                                   << built.error();
  }
  const std::string volume = "tarn-" + owner_ + "-pyright";
  const std::string text = "def total(xs):\n    return sum(xs)\n\nvalue = total([1, 2])\n";
  auto prepared = run(sandbox_->prepare_volume(
      volume, IMAGE, {{"main.py", text, 0644}, {"pyproject.toml", "[project]\nname = \"demo\"\n", 0644}},
      sandbox_->labels("lsp-view")));
  ASSERT_TRUE(prepared.has_value()) << prepared.error();
  auto attached = run(sandbox_->start_attached("tarn-" + owner_ + "-pyright", IMAGE, "lsp",
                                               {"pyright-langserver", "--stdio"}, {}, volume, false,
                                               tarn_engine::sandbox::Limits{}));
  ASSERT_TRUE(attached.has_value()) << attached.error();

  // Shared between the lambdas and the test, so the recorded messages can still be read once the
  // session has taken its reader and writer and finished with them.
  auto from_server = std::make_shared<Frames>();
  auto to_server = std::make_shared<Frames>();
  tarn_engine::sandbox::docker::AttachStream streams = attached->streams;
  tarn_engine::semantics::session::ReadFn reader =
      [streams, from_server]() -> asio::awaitable<std::optional<std::string>> {
    // The lambda's captured copy is const, so each call works on a copy of its own kept in the
    // coroutine. The copies have to stand for one connection, or reads would not continue where
    // the last one ended.
    auto s = streams;
    while (true) {
      auto frame = co_await s.next();
      if (!frame || !*frame) co_return std::nullopt;
      // In Docker's attached stream 1 is standard output, which carries the protocol. Error output
      // and empty frames are skipped; an error or the end of the stream is passed on as nullopt.
      if ((*frame)->stream != 1 || (*frame)->bytes.empty()) continue;
      // Recorded before the move on the next line, which leaves the bytes unusable.
      from_server->feed((*frame)->bytes);
      co_return std::move((*frame)->bytes);
    }
  };
  tarn_engine::semantics::session::WriteFn writer =
      [streams, to_server](std::string bytes) -> asio::awaitable<std::expected<void, std::string>> {
    auto s = streams;
    to_server->feed(bytes);
    co_return co_await s.write(std::move(bytes));
  };

  const Talk talk = run(converse(reader, writer, text), 240s);
  ASSERT_TRUE(talk.error.empty()) << talk.error;
  EXPECT_TRUE(talk.capable);
  EXPECT_EQ(talk.version, 1);
  // A server may answer with one location or a list of them; the first is enough here.
  const json first = talk.found.is_array() && !talk.found.empty() ? talk.found[0] : talk.found;
  EXPECT_EQ(first.value("uri", ""), "file:///workspace/main.py") << talk.found.dump();
  EXPECT_EQ(first["range"]["start"], (json{{"line", 0}, {"character", 4}})) << talk.found.dump();
  EXPECT_TRUE(talk.alive);

  // Every request of the server was answered: its configuration questions
  // (one per section) each with one null per item, any registration with null.
  int configurations = 0;
  for (const auto& m : from_server->messages) {
    // Notifications carry no id and answers no method; neither expects a reply.
    if (!m.is_object() || !m.contains("method") || !m.contains("id")) continue;
    const json* answer = to_server->answer_to(m["id"]);
    ASSERT_NE(answer, nullptr) << "unanswered: " << m.dump();
    const std::string method = m["method"];
    if (method == "workspace/configuration") {
      ++configurations;
      EXPECT_EQ((*answer)["result"], json(std::vector<json>(m["params"]["items"].size(), nullptr)))
          << m.dump();
    } else if (method == "client/registerCapability") {
      EXPECT_EQ((*answer)["result"], nullptr) << answer->dump();
      EXPECT_FALSE(answer->contains("error"));
    }
  }
  // Without this the loop above would pass on a server that asked nothing.
  EXPECT_GE(configurations, 1) << "pyright asked no configuration";
}

}  // namespace
}  // namespace pyright_session_test
