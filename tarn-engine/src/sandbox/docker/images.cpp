// Sandbox images: present, pulled or built from a Dockerfile the engine holds.
#include <fmt/format.h>

#include "tarn-engine/src/sandbox/docker/sandbox.hpp"
#include "tarn-engine/src/sandbox/docker/wire.hpp"

namespace tarn_engine::sandbox::docker {
namespace asio = boost::asio;
using json = nlohmann::json;

namespace {

// An image reference keeps its "/" and ":" in the path, as the daemon's own client sends it.
std::string encode_reference(std::string_view ref) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    const auto at = ref.find_first_of("/:@", start);
    out += encode(ref.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    out.push_back(ref[at]);
    start = at + 1;
  }
  return out;
}

std::string image_id(const std::string& body) {
  auto v = parse_body(body);
  if (v && v->is_object() && v->contains("Id") && (*v)["Id"].is_string())
    return (*v)["Id"].get<std::string>();
  return {};
}

// The longest progress message (one line) a stream may send.
constexpr std::size_t MESSAGE_LIMIT = 16u << 20;

// Reads a progress stream of JSON messages to its end. The first message
// carrying an error ends it: `detail` tells whether that was an error detail
// (with its message) or a plain error.
struct StreamEnd {
  std::optional<std::string> transport;  // the stream itself failed
  std::optional<std::string> error;      // a message reported an error
  bool from_detail = false;
  std::optional<std::string> plain;  // that message's own "error" text
};

asio::awaitable<StreamEnd> drain(http::Response& response) {
  StreamEnd end;
  std::string pending;
  const auto look = [&](std::string_view line) {
    if (line.find_first_not_of(" \r\t") == std::string_view::npos || end.error) return;
    auto v = parse_body(line);
    if (!v || !v->is_object()) return;
    if (auto d = v->find("errorDetail"); d != v->end() && d->is_object()) {
      end.from_detail = true;
      const auto m = d->find("message");
      end.error = m != d->end() && m->is_string() ? m->get<std::string>() : std::string();
      if (auto e = v->find("error"); e != v->end() && e->is_string()) end.plain = e->get<std::string>();
    } else if (auto e = v->find("error"); e != v->end() && e->is_string()) {
      end.error = e->get<std::string>();
    }
  };
  while (true) {
    auto chunk = co_await response.next_chunk();
    if (!chunk) {
      end.transport = chunk.error().text;
      co_return end;
    }
    if (!*chunk) break;
    pending += **chunk;
    std::size_t start = 0;
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', start)) {
      look(std::string_view(pending).substr(start, nl - start));
      start = nl + 1;
    }
    pending.erase(0, start);
    // Each message is one line; one that never ends is not a daemon's.
    if (pending.size() > MESSAGE_LIMIT) {
      end.transport = fmt::format("a progress message is longer than {} bytes", MESSAGE_LIMIT);
      co_return end;
    }
  }
  look(pending);
  co_return end;
}

}  // namespace

asio::awaitable<DockerResult<std::string>> DockerSandbox::ensure_image(std::string reference) {
  auto present = co_await api_.call("GET", fmt::format("/images/{}/json", encode_reference(reference)));
  if (present) co_return image_id(present->body);
  // Only an image the daemon does not have is pulled: any other failure of
  // the look-up (a dropped connection) is that failure, not a pull's.
  if (present.error().status != 404) co_return std::unexpected(err("inspecting image", present.error()));
  // No credentials: only what the daemon can fetch on its own.
  auto pull = co_await api_.stream("POST", "/images/create?fromImage=" + encode(reference));
  if (!pull) co_return std::unexpected(err(fmt::format("pulling {}", reference), pull.error()));
  auto end = co_await drain(*pull);
  if (end.transport) co_return std::unexpected(err(fmt::format("pulling {}", reference), *end.transport));
  if (end.error) {
    const std::string& cause = end.error->empty() && end.plain ? *end.plain : *end.error;
    co_return std::unexpected(err(fmt::format("pulling {}", reference), cause));
  }
  auto after = co_await api_.call("GET", fmt::format("/images/{}/json", encode_reference(reference)));
  if (!after) co_return std::unexpected(err("inspecting image", after.error()));
  co_return image_id(after->body);
}

asio::awaitable<std::optional<std::string>> DockerSandbox::local_image(std::string reference) {
  auto present = co_await api_.call("GET", fmt::format("/images/{}/json", encode_reference(reference)));
  if (!present) co_return std::nullopt;
  auto id = image_id(present->body);
  if (id.empty()) co_return std::nullopt;
  co_return id;
}

asio::awaitable<DockerResult<std::string>> DockerSandbox::build_image(std::string tag,
                                                                      std::string dockerfile) {
  auto context = build_tar({FileEntry{"Dockerfile", std::move(dockerfile), 0644}});
  if (!context) co_return std::unexpected(err("packing build context", context.error()));
  const std::string labels = encode(json{{"tarn.kind", "lsp-image"}}.dump());
  auto build = co_await api_.stream(
      "POST", fmt::format("/build?dockerfile=Dockerfile&t={}&rm=1&forcerm=1&labels={}", encode(tag), labels),
      std::move(*context), "application/x-tar");
  if (!build) co_return std::unexpected(err(fmt::format("building {}", tag), build.error()));
  auto end = co_await drain(*build);
  if (end.transport) co_return std::unexpected(err(fmt::format("building {}", tag), *end.transport));
  if (end.error) {
    if (end.from_detail) co_return std::unexpected(fmt::format("building {} failed: {}", tag, *end.error));
    co_return std::unexpected(err(fmt::format("building {}", tag), *end.error));
  }
  auto built = co_await api_.call("GET", fmt::format("/images/{}/json", encode_reference(tag)));
  if (!built) co_return std::unexpected(err("inspecting built image", built.error()));
  co_return image_id(built->body);
}

}  // namespace tarn_engine::sandbox::docker
