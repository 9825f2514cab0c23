// The opening message's pieces as golden texts: the task context block with
// its network and commands matrices, file listings at 200 and 201 files, the
// mode notes and their conditions, and the attachments block.
#include "tarn-engine/src/agent/context/opening.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace opening_test {
namespace {

namespace api = tarn_domain::api;
namespace op = tarn_engine::agent::opening;
using nlohmann::json;

// Three digits with leading zeros keep the names in the same order as the numbers, so f199.txt is
// the 200th file both by count and by sorting.
std::vector<std::string> paths(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(fmt::format("f{:03}.txt", i));
  return out;
}

// The common starting point: a shell project with two files, no verification command and no
// permissions set. Tests change single fields of their own copy, so altering a value here shifts
// several expected texts at once.
op::ContextInputs base() {
  op::ContextInputs in;
  in.request = "fix the bug";
  in.plan = {std::nullopt, "no test.sh"};
  in.toolchain = api::Toolchain::shell;
  in.image = "debian:12";
  in.paths = {"a.sh", "b/c.sh"};
  return in;
}

TEST(Opening, TaskContextBlockGolden) {
  op::ContextInputs in = base();
  // Compared as a whole, so a change to any line, its order or its line breaks shows up here.
  EXPECT_EQ(op::task_context(in, ""),
            "fix the bug\n\n---\nTask context from the app:\n- Sandbox toolchain: shell (debian:12), no "
            "network. You can "
            "run commands with run_command.\n- Verification the app runs when you finish: none found (no "
            "test.sh)\n- "
            "Files (2 total):\na.sh\nb/c.sh");
  // The first half of the plan is the command and the second the reason why there is none, so just
  // one of them is filled.
  in.plan = {std::string("sh test.sh"), ""};
  in.selected_context = "selected code";
  // The selected context follows the verification line directly, where the golden text above has
  // the file listing: it takes the listing's place. The guidance is appended as it is, so it
  // brings its own line break and dash.
  const std::string with_plan = op::task_context(in, "\n- guidance");
  EXPECT_NE(with_plan.find(
                "- Verification the app runs when you finish: sh test.sh (the app also runs it once before "
                "your first change, to know what already failed)\n- selected code\n- guidance"),
            std::string::npos)
      << with_plan;
  // The request opens the message unchanged, however long.
  in.request = std::string(100'000, 'r');
  EXPECT_TRUE(op::task_context(in, "").starts_with(in.request + "\n\n---\n"));
}

TEST(Opening, FilesListedWholeUpTo200) {
  EXPECT_EQ(op::files_listing({}), "The workspace is empty.");
  const auto two_hundred = op::files_listing(paths(200));
  EXPECT_TRUE(two_hundred.starts_with("Files (200 total):\nf000.txt\n"));
  EXPECT_TRUE(two_hundred.ends_with("\nf199.txt"));
  // With one file too many the heading still gives the true total, while the list stops at
  // f199.txt and leaves f200.txt out.
  const auto more = op::files_listing(paths(201));
  EXPECT_TRUE(more.starts_with("Files (201 total, first 200 shown):\nf000.txt\n"));
  EXPECT_TRUE(more.ends_with("\nf199.txt")) << more.substr(more.size() - 30);
}

TEST(Opening, NetworkNotes) {
  using api::SandboxLevel;
  struct Case {
    std::optional<api::RunPermissions> perms;
    bool packages;
    api::Toolchain toolchain;
    std::string note;
  };
  // Returns an optional because absent permissions are a case of their own, not the same as
  // permissions with default values.
  auto perms = [](SandboxLevel level, bool network) {
    api::RunPermissions p;
    p.sandbox = level;
    p.network = network;
    return std::optional<api::RunPermissions>(p);
  };
  const std::string closed =
      "network: closed, except hosts the user allowed; a connection to another host is refused, and the app "
      "may ask "
      "the user to allow it";
  // Without permissions the packages flag alone decides. Full access opens the network even with
  // network set to false, workspace_write follows the flag, and read_only stays closed even with
  // it set to true. When workspace_write is closed but packages are on, both the registries and
  // the hosts the user allowed are named. The advice on virtual environments belongs to Python.
  const std::vector<Case> cases = {
      {std::nullopt, true, api::Toolchain::python,
       "network: only package registries (PyPI and others) over HTTPS through the app's proxy; install "
       "Python "
       "packages into a virtual environment (python -m venv .venv; .venv/bin/pip install ...): .venv stays "
       "between "
       "commands and is not part of your changes"},
      {std::nullopt, false, api::Toolchain::node, "no network"},
      {perms(SandboxLevel::full_access, false), false, api::Toolchain::node, "network: the internet is open"},
      {perms(SandboxLevel::workspace_write, true), false, api::Toolchain::node,
       "network: the internet is open"},
      {perms(SandboxLevel::workspace_write, false), true, api::Toolchain::node,
       "network: only package registries over HTTPS through the app's proxy, and hosts the user allowed; a "
       "connection to another host is refused, and the app may ask the user to allow it"},
      {perms(SandboxLevel::read_only, true), false, api::Toolchain::node, closed},
  };
  for (const auto& c : cases) {
    op::ContextInputs in = base();
    in.permissions = c.perms;
    in.packages = c.packages;
    in.toolchain = c.toolchain;
    EXPECT_EQ(op::network_note(in), c.note);
  }
  // The shell toolchain of the base gets a registry note of its own wording. Its start and its
  // length in bytes are pinned here, not the full text.
  op::ContextInputs general = base();
  general.packages = true;
  const auto note = op::network_note(general);
  EXPECT_EQ(note.size(), 142u);
  EXPECT_TRUE(note.starts_with("network: only package registries ("));
}

TEST(Opening, CommandsNotes) {
  struct Case {
    bool commands;
    bool empty;
    bool plan;
    bool python_packages;
    std::string note;
  };
  const std::string short_note = " You can run commands with run_command.";
  // Disabled commands outrank everything else. The second row has a plan and Python packages, yet
  // with an empty workspace it gets neither the long note nor the Python one. The last row has
  // files but no plan, and there the Python note is added.
  const std::vector<Case> cases = {
      {false, false, true, true, " Running commands is disabled for this task."},
      {true, true, true, true, short_note},
      {true, false, false, false, short_note},
      {true, false, false, true, short_note + "[py]"},
  };
  for (const auto& c : cases) {
    op::ContextInputs in = base();
    in.commands = c.commands;
    if (c.empty) in.paths.clear();
    if (c.plan) in.plan = {std::string("sh test.sh"), ""};
    if (c.python_packages) {
      in.toolchain = api::Toolchain::python;
      in.packages = true;
    }
    // Set in every row, so a result without "[py]" means the function chose to leave it out.
    in.python_note = "[py]";
    EXPECT_EQ(op::commands_note(in), c.note);
  }
  op::ContextInputs found = base();
  found.plan = {std::string("sh test.sh"), ""};
  const auto long_note = op::commands_note(found);
  // The length covers the part of the note that the prefix check below does not reach; rewording
  // the note means updating both.
  EXPECT_EQ(long_note.size(), 423u);
  EXPECT_TRUE(long_note.starts_with(short_note +
                                    " The app runs the verification below when you finish, so do not "
                                    "set up the project's own test runner and its dependencies: it costs "
                                    "the user and rarely works here."));
}

TEST(Opening, NotesInOrderAndOnlyWhenTheyApply) {
  // Two offered names are enough to switch on two notes: computer_status the one on local computer
  // requests, read_thread the one on referenced chats.
  const json tools = json::array({{{"type", "function"}, {"function", {{"name", "computer_status"}}}},
                                  {{"type", "function"}, {"function", {{"name", "read_thread"}}}}});
  op::ContextInputs in = base();
  in.tools = tools;
  in.plan_mode = true;
  in.side_chat = true;
  in.permissions = api::RunPermissions{};
  in.permissions_line = "[permissions]";
  // The empty workspace, together with packages, brings in the notes for a new app and its design
  // system.
  in.paths.clear();
  in.packages = true;
  in.projects_dir = true;
  const std::string text = op::task_context(in, "[guidance]");
  // Each pair holds how a note starts and its full length in bytes, leading line break included.
  // The loop adds the lengths up, so a note that grows by one byte makes the check of the next
  // head fail, or the final size check if it is the last.
  const std::vector<std::pair<std::string, std::size_t>> notes = {
      {"[guidance]", 10},
      {"\n- Local computer requests: when computer_status is offered", 1402},
      {"\n- Plan mode: this run is read-only.", 306},
      {"\n- The user referenced other chats (thread:// links).", 230},
      {"\n- Side chat: this is a side conversation", 519},
      {"\n- For a new app in an empty folder", 740},
      {"\n\n---\nDesign system for this app:", 2214},
      {"\n- This chat has no project folder yet.", 214},
  };
  // The notes begin right behind the file listing, so the walk starts at the end of that sentence.
  std::size_t at = text.find("The workspace is empty.") + std::string("The workspace is empty.").size();
  for (const auto& [head, size] : notes) {
    // Fatal, because after one wrong position the later ones mean nothing.
    ASSERT_EQ(text.compare(at, head.size(), head), 0) << head << " at " << text.substr(at, 80);
    at += size;
  }
  // Landing exactly on the end proves that no further note follows, the permissions line included.
  EXPECT_EQ(at, text.size());
  EXPECT_EQ(text.find("[permissions]"), std::string::npos);

  // Permissions show outside plan mode and side chats; tools that are not an
  // array give neither tool note; a project with files gets no new-app notes.
  op::ContextInputs plain = base();
  plain.permissions = api::RunPermissions{};
  plain.permissions_line = "[permissions]";
  // An object, not an array, although it contains the name read_thread; the note on referenced
  // chats must still stay out.
  plain.tools = {{"function", {{"name", "read_thread"}}}};
  plain.packages = true;
  // Matching the end of the text checks two things: the permissions line comes right after the
  // last file, and nothing comes after it.
  EXPECT_TRUE(op::task_context(plain, "").ends_with("b/c.sh[permissions]"));
}

TEST(Opening, NeedsBrowser) {
  op::ContextInputs in = base();
  EXPECT_FALSE(op::needs_browser(in, true));  // browser checks unavailable
  // From here on checks are available, and each of three things is enough alone: the second
  // argument, the required flag, or an empty workspace.
  in.browser_checks_available = true;
  EXPECT_TRUE(op::needs_browser(in, true));
  EXPECT_FALSE(op::needs_browser(in, false));
  in.browser_checks_required = true;
  EXPECT_TRUE(op::needs_browser(in, false));
  in.browser_checks_required = false;
  in.paths.clear();
  EXPECT_TRUE(op::needs_browser(in, false));
  // The workspace is still empty and checks are still available, so the false shows that a side
  // chat overrules them.
  in.side_chat = true;
  EXPECT_FALSE(op::needs_browser(in, false));
}

TEST(Opening, AttachmentsBlock) {
  // The sizes sit around the limit of 65,536 bytes. Blob d1 is that many letters plus two line
  // breaks, so 65,538 in all; d2 is one byte over; d3 is not valid UTF-8.
  std::map<std::string, std::string> blobs = {{"d1", std::string(65'536, 'a') + "\n\n"},
                                              {"d2", std::string(65'537, 'b')},
                                              {"d3", "\xff\xfe"},
                                              {"img", "png"},
                                              {"one", "tar1"},
                                              {"many", "tar101"},
                                              {"bad", "tarX"}};
  // An unknown digest makes at() throw, so a read the test did not plan for ends it at once.
  auto read = [&](const std::string& d) -> tarn_engine::Result<std::string> { return blobs.at(d); };
  // Plays the archive reader: it returns path and content pairs, or nothing for an archive it
  // cannot read. The 101 entries of two bytes each account for the 202 bytes in the expected text.
  auto folder =
      [](const std::string& archive) -> std::optional<std::vector<std::pair<std::string, std::string>>> {
    if (archive == "tar1") return std::vector<std::pair<std::string, std::string>>{{"x/only.txt", "12345"}};
    if (archive == "tar101") {
      std::vector<std::pair<std::string, std::string>> out;
      for (int i = 0; i < 101; ++i) out.emplace_back(fmt::format("p{:03}", i), "ab");
      return out;
    }
    return std::nullopt;
  };
  EXPECT_EQ(op::attachments_block({}, read, folder).value(), "");
  const std::string folder_type(op::FOLDER_MEDIA_TYPE);
  // The first two entries share blob d1 but state different sizes. The stated size decides: 65,538
  // is listed without content, 65,536 is quoted, and there the trailing line breaks are cut before
  // the closing fence.
  const std::vector<op::Attachment> list = {
      {"big.txt", "text/plain", 65'538, "d1"},  {"edge.txt", "text/plain", 65'536, "d1"},
      {"over.txt", "text/plain", 65'537, "d2"}, {"bin.dat", "application/octet-stream", 2, "d3"},
      {"shot.png", "image/png", 3, "img"},      {"one", folder_type, 4, "one"},
      {"many", folder_type, 6, "many"},         {"broken", folder_type, 4, "bad"}};
  const auto block = op::attachments_block(list, read, folder).value();
  std::string many;
  // A folder lists its first 100 paths, p000 to p099; the one left over becomes the "and 1 more"
  // line.
  for (int i = 0; i < 100; ++i) many += fmt::format("  - p{:03}\n", i);
  // An unreadable archive does not fail the block: it appears as a folder with 0 files and 0
  // bytes. A single file is counted as "1 file", without the plural.
  EXPECT_EQ(
      block,
      "\n\n---\nFiles the user attached (in `.tarn-attachments/` of the sandbox, outside the project: copy "
      "what "
      "the project needs into it):\n"
      "- .tarn-attachments/big.txt (text/plain, 65538 bytes)\n"
      "- .tarn-attachments/edge.txt (text/plain, 65536 bytes)\n```edge.txt\n" +
          std::string(65'536, 'a') +
          "\n```\n"
          "- .tarn-attachments/over.txt (text/plain, 65537 bytes)\n"
          "- .tarn-attachments/bin.dat (application/octet-stream, 2 bytes)\n"
          "- .tarn-attachments/shot.png (image/png, 3 bytes, shown to you as an image)\n"
          "- .tarn-attachments/one/ (a folder: 1 file, 5 bytes; read its files with your tools)\n  - "
          "x/only.txt\n"
          "- .tarn-attachments/many/ (a folder: 101 files, 202 bytes; read its files with your tools)\n" +
          many +
          "  - \u2026 and 1 more\n"
          "- .tarn-attachments/broken/ (a folder: 0 files, 0 bytes; read its files with your tools)\n");
}

TEST(Opening, LongBuildAndRetryNotes) {
  const auto note = op::long_build_note();
  EXPECT_EQ(note.size(), 998u);
  EXPECT_TRUE(
      note.starts_with("\n\nThis is a long build task. It may take many hours and hundreds of steps, and the "
                       "project may start empty."));
  // The user's words go at the end unchanged, and the note brings its own line break and dash, so
  // it can be appended to a list of notes.
  EXPECT_EQ(op::retry_note("shorter"),
            "\n- The user asked for this answer again, changed like this: shorter");
}

}  // namespace
}  // namespace opening_test
