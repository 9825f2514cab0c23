// Message attachments on the suite's Docker daemon: a run on the Docker
// runtime finds a file and an unpacked folder in its volume's
// `.tarn-attachments`, each 0644, and the project folder stays untouched.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "tarn-engine/src/agent/turns/images.hpp"
#include "tests/support/agent_e2e.hpp"
#include "tests/support/docker/fake_docker.hpp"
#include "tests/support/temp_dir.hpp"

namespace attachments_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tarn_test::Reply;
using namespace tarn_test::agent_e2e;

// Views the string's bytes as unsigned without copying them. The length comes from size(), so the
// zero bytes inside a tar archive are encoded like any others.
std::string b64(const std::string& s) {
  return tarn_engine::agent::images::base64(
      std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// Sends one plain file and one folder packed as a tar, then lets a command in the sandbox report
// what it finds, so the check sees the volume as the agent's commands do.
TEST(AttachmentsDockerE2e, TheVolumeHoldsThePlacedFiles) {
  std::string socket;
  ASSERT_NO_THROW(socket = tarn_test::test_docker_socket());
  tarn_test::TempDir tmp("tarn-e2e-attach-docker");
  tarn_test::write_file(tmp / "ws" / "notes.md", "project\n");
  tarn_test::write_file(tmp / "folder" / "x" / "y.txt", "why\n");
  // With -C the member names are relative to the folder, as in ./x/y.txt, so nothing of the
  // temporary path gets into the archive. The single quotes keep a path with spaces in one piece.
  const std::string pack =
      "tar --sort=name -cf '" + (tmp / "f.tar").string() + "' -C '" + (tmp / "folder").string() + "' .";
  // A result of 0 means that both the shell and tar succeeded. Without this stop, a missing
  // archive would show up later as a confusing attachment error.
  ASSERT_EQ(std::system(pack.c_str()), 0);

  Provider provider;
  provider.server.on("/models/" + std::string(MODEL) + "/endpoints", endpoints());
  // Prints name, octal mode and size of each regular file, leaving folders out. Sorting in the C
  // locale makes the order independent of the image's language settings and of the order find
  // walks in.
  provider.server.on("/chat/completions",
                     std::vector<Reply>{answer({call("c1", "run_command",
                                                     {{"command",
                                                       "cd .tarn-attachments && find . -type f -exec stat -c "
                                                       "'%n %a %s' {} + | LC_ALL=C sort"}}),
                                                finish("tool_calls", 10, 1, 0)}),
                                        answer({say("Done."), finish("stop", 10, 1, 0)})});
  Core core(tmp / "data", provider.server.base_url(), socket);
  core.ok("credentials.set", {{"provider_id", "openrouter"}, {"secret", "sk-or-e2e"}});
  core.ok("sandbox.configure", {{"local_runtime", "docker"}});
  const std::string ws = core.ok("workspace.open", {{"root_path", (tmp / "ws").string()}})["workspace_id"];
  // The first name has a space in it, to show that it survives placement. The second is the
  // folder's name: the archive's members are expected below docs, not beside it.
  json attachments =
      json::array({{{"name", "todo list.txt"}, {"media_type", "text/plain"}, {"data_base64", b64("a\nb\n")}},
                   {{"name", "docs"},
                    {"media_type", "application/vnd.vireo.folder+tar"},
                    {"data_base64", b64(tarn_test::read_file(tmp / "f.tar"))}}});
  const std::string task = core.ok("agent.start", {{"workspace_id", ws},
                                                   {"user_request", "read them"},
                                                   {"client_command_id", "att-docker"},
                                                   {"allow_exec", true},
                                                   {"attachments", attachments}})["task_id"];
  json run = core.settled_run(task);
  EXPECT_NE(run["state"], "FAILED") << run.dump() << core.client.stderr_text();
  EXPECT_EQ(core.column("SELECT json_extract(item, '$.content') FROM conversation_items WHERE "
                        "json_extract(item, '$.call_id') = 'c1'"),
            "exit code 0\n./docs/x/y.txt 644 4\n./todo list.txt 644 4\n");
  // The files belong to the run's volume only; a folder here would mean that they had been written
  // into the user's project.
  EXPECT_FALSE(fs::exists(tmp / "ws" / ".tarn-attachments"));
}

}  // namespace
}  // namespace attachments_test
