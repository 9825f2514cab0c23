#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "tests/support/temp_dir.hpp"
#include "tests/unit/docker/docker_fixture.hpp"

namespace volumes_test {
namespace {

using tarn_engine::sandbox::docker::FileEntry;
using tarn_engine::sandbox::docker::OperationSpec;
using json = nlohmann::json;
using namespace std::chrono_literals;

class Volumes : public tarn_test::DockerTest {
 protected:
  std::map<std::string, FileEntry> captured(const std::string& volume) {
    auto files = run(sandbox_->capture(volume, "alpine:3"));
    EXPECT_TRUE(files.has_value()) << files.error();
    std::map<std::string, FileEntry> out;
    if (files) {
      for (auto& f : *files) out[f.path] = f;
    }
    return out;
  }

  // What a command in the volume prints.
  std::string in_volume(const std::string& volume, const std::string& command) {
    OperationSpec s;
    s.operation_id = tarn_engine::util::new_id("op");
    s.task_id = "t";
    s.workspace = volume;
    s.image = "alpine:3";
    s.command = command;
    auto started = run(sandbox_->start_operation(s));
    EXPECT_TRUE(started.has_value()) << started.error();
    if (!started) return {};
    (void)run(sandbox_->wait(started->id, 60s));
    auto out = run(sandbox_->read_output(started->id));
    (void)run(sandbox_->remove_container(started->id));
    return out ? out->bytes : std::string();
  }

  std::size_t owned_containers() { return run(sandbox_->owned_resources())->containers.size(); }
};

TEST_F(Volumes, PrepareSyncAndCapture) {
  const std::string volume = "tarn-ws-" + owner_ + "-e1";
  EXPECT_FALSE(*run(sandbox_->volume_exists(volume)));
  const std::vector<FileEntry> files = {{"src/main.rs", "fn main() {}", 0644},
                                        {"bin/run.sh", "#!/bin/sh\n", 0100755},
                                        {"old.txt", "old", 0600}};
  auto labels = sandbox_->labels("workspace", {{"tarn.task", "t1"}, {"tarn.epoch", "1"}});
  ASSERT_TRUE(run(sandbox_->prepare_volume(volume, "alpine:3", files, labels)).has_value());
  EXPECT_TRUE(*run(sandbox_->volume_exists(volume)));
  EXPECT_EQ(raw("GET", "/volumes/" + volume).second["Labels"], json(labels));
  // Everything, folders included, belongs to 1000:1000.
  EXPECT_EQ(in_volume(volume, "find /workspace -exec stat -c '%u:%g' {} + | sort -u"), "1000:1000\n");
  auto got = captured(volume);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got["src/main.rs"].contents, "fn main() {}");
  EXPECT_EQ(got["bin/run.sh"].mode & 0777, 0755u);
  EXPECT_EQ(got["old.txt"].mode & 0777, 0600u);
  // The helper is gone.
  EXPECT_EQ(owned_containers(), 0u);

  // Writes come first, then deletions: a path in both ends up deleted.
  const std::vector<FileEntry> writes = {{"new/deep/n.txt", "n", 0644}, {"both.txt", "b", 0644}};
  const std::vector<std::string> deletions = {"old.txt", "both.txt", "missing.txt"};
  ASSERT_TRUE(run(sandbox_->sync_files(volume, "alpine:3", writes, deletions)).has_value());
  got = captured(volume);
  EXPECT_TRUE(got.contains("new/deep/n.txt"));
  EXPECT_FALSE(got.contains("both.txt"));
  EXPECT_FALSE(got.contains("old.txt"));
  EXPECT_EQ(in_volume(volume, "stat -c '%u:%g' /workspace/new/deep/n.txt"), "1000:1000\n");
  ASSERT_TRUE(run(sandbox_->sync_files(volume, "alpine:3", {}, {})).has_value());

  // A folder is never removed: the helper fails.
  auto folder = run(sandbox_->sync_files(volume, "alpine:3", {}, {"src"}));
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error(), "updating the workspace failed (exit 1)");
  EXPECT_TRUE(captured(volume).contains("src/main.rs"));

  // Refusals before any container is made.
  auto bind = run(sandbox_->sync_files("bind:/tmp", "alpine:3", writes, {}));
  ASSERT_FALSE(bind.has_value());
  EXPECT_EQ(bind.error(), "a bound project folder is written directly, never through a helper container");
  auto outside = run(sandbox_->sync_files(volume, "alpine:3", {{"../x", "x", 0644}}, {}));
  ASSERT_FALSE(outside.has_value());
  EXPECT_TRUE(outside.error().starts_with("packing files: ")) << outside.error();
  EXPECT_EQ(owned_containers(), 0u);

  // The capture limit counts the kept files' contents: their exact size
  // passes, one byte less fails.
  std::uint64_t kept = 0;
  for (const auto& [path, f] : captured(volume)) kept += f.contents.size();
  ASSERT_GT(kept, 0u);
  sandbox_->use_capture_limit(kept);
  EXPECT_EQ(captured(volume).size(), 3u);
  sandbox_->use_capture_limit(kept - 1);
  auto over = run(sandbox_->capture(volume, "alpine:3"));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), "workspace is larger than the capture limit");
  EXPECT_EQ(owned_containers(), 0u);
  sandbox_->use_capture_limit(tarn_engine::sandbox::docker::CAPTURE_LIMIT);

  ASSERT_TRUE(run(sandbox_->remove_volume(volume)).has_value());
  EXPECT_FALSE(*run(sandbox_->volume_exists(volume)));
  EXPECT_TRUE(run(sandbox_->remove_volume(volume)).has_value());
  EXPECT_TRUE(run(sandbox_->remove_volume("bind:/nonexistent")).has_value());
  EXPECT_FALSE(*run(sandbox_->volume_exists("bind:/nonexistent")));
  EXPECT_TRUE(*run(sandbox_->volume_exists("bind:/tmp")));
}

// The file rules' excluded folders are passed over while the archive is read,
// however large; a file that only bears such a name is kept, and a file that
// spans many chunks arrives whole.

// A capture container made ahead of its read sees what changed in between,
// written by a helper or by a command; one let go unread, or one that could
// not be made, leaves nothing.
TEST_F(Volumes, ACaptureMadeAheadReadsTheFilesAsTheyAreAtItsRead) {
  const std::string volume = "tarn-ws-" + owner_ + "-e2";
  auto labels = sandbox_->labels("workspace", {{"tarn.task", "t2"}, {"tarn.epoch", "2"}});
  ASSERT_TRUE(run(sandbox_->prepare_volume(volume, "alpine:3", {{"a.txt", "a", 0644}}, labels)).has_value());

  auto ahead = run(sandbox_->prepare_capture(volume, "alpine:3"));
  ASSERT_FALSE(ahead.target.empty()) << ahead.failure;
  EXPECT_EQ(owned_containers(), 1u);
  ASSERT_TRUE(run(sandbox_->sync_files(volume, "alpine:3", {{"b.txt", "b", 0644}}, {"a.txt"})).has_value());
  EXPECT_EQ(in_volume(volume, "echo c > c.txt"), "");
  auto files = run(sandbox_->read_capture(std::move(ahead)));
  ASSERT_TRUE(files.has_value()) << files.error();
  std::vector<std::string> paths;
  for (const auto& f : *files) paths.push_back(f.path);
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"b.txt", "c.txt"}));
  EXPECT_EQ(owned_containers(), 0u);

  auto unread = run(sandbox_->prepare_capture(volume, "alpine:3"));
  ASSERT_FALSE(unread.target.empty()) << unread.failure;
  run(sandbox_->drop_capture(std::move(unread)));
  EXPECT_EQ(owned_containers(), 0u);

  // The making's failure is the read's answer, in the capture's words.
  auto failed = run(sandbox_->prepare_capture(volume, "tarn-no-such-image:1"));
  EXPECT_TRUE(failed.target.empty());
  auto answer = run(sandbox_->read_capture(std::move(failed)));
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(answer.error().starts_with("creating capture helper: ")) << answer.error();
  EXPECT_EQ(owned_containers(), 0u);
  ASSERT_TRUE(run(sandbox_->remove_volume(volume)).has_value());
}
TEST_F(Volumes, ACaptureLeavesOutExcludedFolders) {
  const std::string volume = "tarn-ws-" + owner_ + "-e3";
  const std::vector<FileEntry> files = {{"node_modules/x/index.js", std::string(1 << 20, 'n'), 0644},
                                        {".git/HEAD", "ref: refs/heads/main\n", 0644},
                                        {"pkg.egg-info/PKG-INFO", "Name: pkg\n", 0644},
                                        {"src/a.py", "print(1)\n", 0644},
                                        {"build", "a file, not a folder", 0644},
                                        {"big.bin", std::string(3 << 20, 'b'), 0644}};
  ASSERT_TRUE(
      run(sandbox_->prepare_volume(volume, "alpine:3", files, sandbox_->labels("workspace"))).has_value());
  auto got = captured(volume);
  std::vector<std::string> paths;
  for (const auto& [path, f] : got) paths.push_back(path);
  EXPECT_EQ(paths, (std::vector<std::string>{"big.bin", "build", "src/a.py"}));
  EXPECT_EQ(got["big.bin"].contents, files[5].contents);
  EXPECT_EQ(got["src/a.py"].contents, "print(1)\n");
  EXPECT_EQ(owned_containers(), 0u);
  ASSERT_TRUE(run(sandbox_->remove_volume(volume)).has_value());
}

// The peak resident size of this process, in bytes, since `reset_peak`.
std::uint64_t peak_rss() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  return 0;
}
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The capture limit counts only the files a capture keeps, not the excluded
// folders it passes over, and a file that would pass it is refused at its
// header: neither read into memory nor downloaded on. The files are sparse,
// so only the archive is large.
TEST_F(Volumes, ACaptureCountsOnlyKeptFilesAndStopsAtItsLimit) {
  struct Case {
    std::string name, script;
    std::uint64_t limit;
    bool captures;
  };
  constexpr std::uint64_t MiB = 1 << 20;
  const std::vector<Case> cases = {
      {"a sparse file past the limit", "truncate -s 900M big.bin",
       tarn_engine::sandbox::docker::CAPTURE_LIMIT, false},
      {"an excluded folder holding more than the limit",
       "mkdir -p node_modules/x .git && "
       "truncate -s 48M node_modules/x/big.bin && truncate -s 48M .git/pack",
       16 * MiB, true},
      // Read on, the archive would take minutes to arrive.
      {"a reader that fails while much is still to come", "truncate -s 64G huge.bin",
       tarn_engine::sandbox::docker::CAPTURE_LIMIT, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string volume = fmt::format("tarn-ws-{}-l{}", owner_, ++n);
    ASSERT_TRUE(run(sandbox_->prepare_volume(volume, "alpine:3", {{"a.txt", "a", 0644}},
                                             sandbox_->labels("workspace")))
                    .has_value());
    EXPECT_EQ(in_volume(volume, c.script + " && echo done"), "done\n");
    sandbox_->use_capture_limit(c.limit);
    reset_peak();
    const std::uint64_t before = peak_rss();
    auto got = run(sandbox_->capture(volume, "alpine:3"), std::chrono::seconds(30));
    // The kernel's counts lag a little behind (per-thread caches), so the peak
    // may read a few pages below `before`: compare without subtracting.
    EXPECT_LT(peak_rss(), before + 200 * MiB);
    if (c.captures) {
      ASSERT_TRUE(got.has_value()) << got.error();
      ASSERT_EQ(got->size(), 1u);
      EXPECT_EQ((*got)[0].path, "a.txt");
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), "workspace is larger than the capture limit");
    }
    // The helper is gone as the answer comes.
    EXPECT_EQ(owned_containers(), 0u);
    sandbox_->use_capture_limit(tarn_engine::sandbox::docker::CAPTURE_LIMIT);
    ASSERT_TRUE(run(sandbox_->remove_volume(volume)).has_value());
  }
}

// A capture whose caller stops waiting mid-download still removes its helper.
TEST_F(Volumes, ACancelledCaptureRemovesItsHelper) {
  const std::string volume = "tarn-ws-" + owner_ + "-c1";
  ASSERT_TRUE(
      run(sandbox_->prepare_volume(volume, "alpine:3", {{"a.txt", "a", 0644}}, sandbox_->labels("workspace")))
          .has_value());
  // Excluded, so the read goes on for as long as the archive arrives.
  EXPECT_EQ(in_volume(volume, "mkdir node_modules && truncate -s 64G node_modules/huge.bin && echo done"),
            "done\n");
  boost::asio::cancellation_signal stop;
  bool ended = false;
  boost::asio::co_spawn(
      io_, sandbox_->capture(volume, "alpine:3"),
      boost::asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr, auto) { ended = true; }));
  // Once the helper is there and the archive is arriving, the caller stops.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (owned_containers() == 0) ASSERT_LT(std::chrono::steady_clock::now(), until);
  ASSERT_FALSE(ended);
  stop.emit(boost::asio::cancellation_type::terminal);
  {
    // The reader on the pool holds no work on the context.
    auto guard = boost::asio::make_work_guard(io_);
    while (!ended) {
      ASSERT_LT(std::chrono::steady_clock::now(), until);
      if (io_.stopped()) io_.restart();
      io_.run_one_for(50ms);
    }
  }
  while (owned_containers() != 0) ASSERT_LT(std::chrono::steady_clock::now(), until);
  ASSERT_TRUE(run(sandbox_->remove_volume(volume)).has_value());
}

// A preparation that tells the volume's files tells exactly what a capture
// then reads back. It tells them only where the image put nothing into the
// volume and each file reads back as it went in, and where the read-back
// stays far below the capture limit.
TEST_F(Volumes, KnownFilesAreWhatACaptureReadsBack) {
  const std::string seeded = "tarn-test/seeded-" + owner_ + ":1";
  ASSERT_TRUE(
      run(sandbox_->build_image(
              seeded, "FROM alpine:3\nRUN mkdir -p /workspace/seed && echo seed > /workspace/seed/a\n"))
          .has_value());
  struct Case {
    std::string name, image;
    std::vector<FileEntry> files;
    bool known;
    std::uint64_t limit = tarn_engine::sandbox::docker::CAPTURE_LIMIT;
  };
  const std::vector<Case> cases = {
      {"nested files of every mode",
       "alpine:3",
       {{"src/main.rs", "fn main() {}", 0644},
        {"bin/run.sh", "#!/bin/sh\n", 0100755},
        {"secret", "s", 0600},
        {"setuid", "x", 04755},
        {"locked", "", 0},
        {"a/b/c/d.txt", std::string(70'000, 'd'), 0644},
        {std::string(120, 'l') + "/" + std::string(120, 'n'), "long", 0644}},
       true},
      {"excluded folders",
       "alpine:3",
       {{"node_modules/x/index.js", "x", 0644}, {"src/node_modules", "kept", 0644}},
       true},
      {"the image's own files", seeded, {{"src/main.rs", "fn main() {}", 0644}}, false},
      {"a name that is not UTF-8", "alpine:3", {{"caf\xe9.txt", "c", 0644}}, false},
      {"paths not in their plain form", "alpine:3", {{"./a.txt", "a", 0644}, {"b//c.txt", "c", 0644}}, false},
      {"one path twice", "alpine:3", {{"a.txt", "first", 0644}, {"a.txt", "second", 0644}}, false},
      {"no file", "alpine:3", {}, false},
      // The one file's archive is 2,048 bytes.
      {"a capture limit near the archive", "alpine:3", {{"a.txt", "a", 0644}}, false, 8'000},
      {"a capture limit far from it", "alpine:3", {{"a.txt", "a", 0644}}, true, 8'192},
  };
  auto by_path = [](std::vector<FileEntry> files) {
    std::ranges::sort(files, {}, &FileEntry::path);
    return files;
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string volume = fmt::format("tarn-ws-{}-k{}", owner_, ++n);
    sandbox_->use_capture_limit(c.limit);
    auto known = run(sandbox_->prepare_volume_known(volume, c.image, c.files, sandbox_->labels("workspace")));
    ASSERT_TRUE(known.has_value()) << known.error();
    EXPECT_EQ(known->has_value(), c.known);
    auto read = run(sandbox_->capture(volume, "alpine:3"));
    ASSERT_TRUE(read.has_value()) << read.error();
    if (*known) {
      EXPECT_EQ(by_path(**known), by_path(*read));
    }
    sandbox_->use_capture_limit(tarn_engine::sandbox::docker::CAPTURE_LIMIT);
    ASSERT_TRUE(run(sandbox_->remove_volume(volume)).has_value());
  }
  EXPECT_EQ(owned_containers(), 0u);
  (void)raw("DELETE", "/images/" + seeded + "?force=1");
}

// Captures read files of any owner, pass over links, and leave the volume as
// it was, also with an image whose /etc leads into the workspace; the large
// file makes them name the owners first.
TEST_F(Volumes, ACaptureReadsEveryOwnerAndChangesNothing) {
  const std::string volume = "tarn-ws-" + owner_ + "-e4";
  const std::string big(1 << 20, 'b');
  ASSERT_TRUE(run(sandbox_->prepare_volume(
                      volume, "alpine:3",
                      {{"a.txt", "a", 0644}, {"big.bin", big, 0644}, {"etc/passwd", "mine\n", 0600}},
                      sandbox_->labels("workspace")))
                  .has_value());
  std::optional<std::string> none;
  auto made = run(sandbox_->run_helper(volume + "-owners", "alpine:3", volume,
                                       {"/bin/sh", "-c",
                                        "cd /workspace && echo r > root.txt && echo o > other.txt && chown "
                                        "4242:4343 other.txt && ln -s a.txt link"},
                                       none));
  ASSERT_EQ(made.value_or(-2), 0);
  // An image of one link, /etc to /workspace/etc.
  const tarn_test::TempDir tmp("tarn-linked-etc");
  std::filesystem::create_symlink("/workspace/etc", tmp / "etc");
  std::string archive;
  if (FILE* p = ::popen(fmt::format("tar -C {} -cf - etc", tmp.path().string()).c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) archive.append(buf, n);
    ::pclose(p);
  }
  const std::string linked = "tarn-test/linked-etc-" + owner_ + ":1";
  ASSERT_EQ(raw("POST", "/images/create?fromSrc=-&repo=tarn-test%2Flinked-etc-" + owner_ + "&tag=1", archive,
                "application/x-tar")
                .first,
            200);
  for (const std::string image : {"alpine:3", linked.c_str()}) {
    auto files = run(sandbox_->capture(volume, image));
    ASSERT_TRUE(files.has_value()) << image << ": " << files.error();
    std::map<std::string, std::string> got;
    for (const auto& f : *files) got[f.path] = f.contents;
    EXPECT_EQ(got, (std::map<std::string, std::string>{{"a.txt", "a"},
                                                       {"big.bin", big},
                                                       {"etc/passwd", "mine\n"},
                                                       {"other.txt", "o\n"},
                                                       {"root.txt", "r\n"}}))
        << image;
  }
  EXPECT_EQ(in_volume(volume, "cd /workspace && stat -c '%n %u:%g %a' etc etc/passwd other.txt root.txt"),
            "etc 1000:1000 755\netc/passwd 1000:1000 600\nother.txt 4242:4343 644\nroot.txt 0:0 644\n");
  EXPECT_EQ(owned_containers(), 0u);
  (void)raw("DELETE", "/images/" + linked + "?force=1");
  ASSERT_TRUE(run(sandbox_->remove_volume(volume)).has_value());
}

TEST_F(Volumes, FailedPreparationKeepsTheVolume) {
  const std::string volume = "tarn-ws-" + owner_ + "-e2";
  // An image without chown's /bin/sh fails the helper's start.
  const auto empty = tarn_engine::sandbox::docker::build_tar({{"etc/empty", "", 0644}});
  ASSERT_EQ(
      raw("POST", "/images/create?fromSrc=-&repo=tarn-test%2Fnoshell&tag=1", *empty, "application/x-tar")
          .first,
      200);
  auto r = run(sandbox_->prepare_volume(volume, "tarn-test/noshell:1", {{"a", "a", 0644}},
                                        sandbox_->labels("workspace")));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("starting helper: ")) << r.error();
  EXPECT_TRUE(*run(sandbox_->volume_exists(volume)));
  EXPECT_EQ(owned_containers(), 0u);
}

// The helper is made while the archive is packed: whichever fails, the
// volume stays, no helper is left behind, and a bad archive is the answer
// even when the helper could not be made either.
TEST_F(Volumes, APackingOrHelperFailureLeavesNoHelper) {
  struct Case {
    std::string image;
    std::string path;
    std::string step;
  };
  const std::vector<Case> cases = {{"alpine:3", "../outside", "packing files: "},
                                   {"tarn-test/absent:1", "a", "creating helper: "},
                                   {"tarn-test/absent:1", "../outside", "packing files: "}};
  int n = 10;
  for (const auto& c : cases) {
    const std::string volume = "tarn-ws-" + owner_ + "-e" + std::to_string(++n);
    auto r = run(sandbox_->prepare_volume(volume, c.image, {{"ok.txt", "ok", 0644}, {c.path, "x", 0644}},
                                          sandbox_->labels("workspace")));
    ASSERT_FALSE(r.has_value()) << c.image << " " << c.path;
    EXPECT_TRUE(r.error().starts_with(c.step)) << r.error();
    EXPECT_TRUE(*run(sandbox_->volume_exists(volume)));
    EXPECT_EQ(owned_containers(), 0u) << c.image << " " << c.path;
    ASSERT_TRUE(run(sandbox_->remove_volume(volume)).has_value());
  }
}

// A helper still running at its limit is removed, and its exit reads -1.
// The limit is lowered here; in the engine it is 120 seconds.
TEST_F(Volumes, PrepareHelperPastItsLimit) {
  const std::string image = "tarn-test/slowsh-" + owner_ + ":1";
  auto built = run(sandbox_->build_image(
      image,
      "FROM alpine:3\nRUN rm /bin/sh && printf '#!/bin/busybox sh\\nexec /bin/busybox sleep 300\\n' "
      "> /bin/sh && /bin/busybox chmod 755 /bin/sh\n"));
  ASSERT_TRUE(built.has_value()) << built.error();
  sandbox_->use_helper_limit(1s);
  const std::string volume = "tarn-ws-" + owner_ + "-e3";
  const auto t0 = std::chrono::steady_clock::now();
  auto r = run(sandbox_->prepare_volume(volume, image, {{"a", "a", 0644}}, sandbox_->labels("workspace")));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "preparing the volume failed (exit -1)");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);
  EXPECT_EQ(owned_containers(), 0u);
  EXPECT_TRUE(*run(sandbox_->volume_exists(volume)));
  (void)raw("DELETE", "/images/" + image + "?force=1");
}

// A sync hands the whole volume to 1000:1000, not only what it wrote: files
// and folders a root process made with other owners too, and a file made in
// the volume and then written over takes the written bytes and mode.
TEST_F(Volumes, ASyncGivesTheWholeVolumeToTheSandboxUser) {
  const std::string volume = "tarn-ws-" + owner_ + "-e5";
  ASSERT_TRUE(
      run(sandbox_->prepare_volume(volume, "alpine:3", {{"a.txt", "a", 0644}}, sandbox_->labels("workspace")))
          .has_value());
  std::optional<std::string> none;
  auto made = run(sandbox_->run_helper(volume + "-owners", "alpine:3", volume,
                                       {"/bin/sh", "-c",
                                        "cd /workspace && echo r > root.txt && mkdir -p deep/er && "
                                        "echo d > deep/er/d.txt && echo m > made.txt && "
                                        "chown -R 4242:4343 deep made.txt"},
                                       none));
  ASSERT_EQ(made.value_or(-2), 0);
  const std::string owners = "find /workspace -exec stat -c '%u:%g' {} + | sort -u";
  ASSERT_EQ(in_volume(volume, owners), "0:0\n1000:1000\n4242:4343\n");

  ASSERT_TRUE(
      run(sandbox_->sync_files(volume, "alpine:3", {{"made.txt", "synced\n", 0600}}, {})).has_value());
  EXPECT_EQ(in_volume(volume, owners), "1000:1000\n");
  EXPECT_EQ(
      in_volume(volume, "cd /workspace && stat -c '%a' made.txt && cat made.txt root.txt deep/er/d.txt"),
      "600\nsynced\nr\nd\n");

  // With nothing to write or delete the helper still runs: ownership again.
  ASSERT_EQ(run(sandbox_->run_helper(volume + "-owners", "alpine:3", volume,
                                     {"/bin/sh", "-c", "chown 4242 /workspace/a.txt"}, none))
                .value_or(-2),
            0);
  ASSERT_TRUE(run(sandbox_->sync_files(volume, "alpine:3", {}, {})).has_value());
  EXPECT_EQ(in_volume(volume, owners), "1000:1000\n");
  EXPECT_EQ(owned_containers(), 0u);
  ASSERT_TRUE(run(sandbox_->remove_volume(volume)).has_value());
}

// Each way a sync can fail is reported in its own words, and no helper is
// left behind.
TEST_F(Volumes, SyncFailuresAreReportedAndLeaveNoHelper) {
  const std::string volume = "tarn-ws-" + owner_ + "-e6";
  ASSERT_TRUE(run(sandbox_->prepare_volume(volume, "alpine:3", {{"src/a.txt", "a", 0644}},
                                           sandbox_->labels("workspace")))
                  .has_value());
  // An image without a shell: the helper is made but cannot start.
  const auto empty = tarn_engine::sandbox::docker::build_tar({{"etc/empty", "", 0644}});
  ASSERT_EQ(
      raw("POST", "/images/create?fromSrc=-&repo=tarn-test%2Fnoshell&tag=1", *empty, "application/x-tar")
          .first,
      200);
  struct Case {
    std::string image;
    std::vector<FileEntry> files;
    std::vector<std::string> deletions;
    std::string error;  // exact, or a prefix when it ends in ": "
  };
  const std::vector<Case> cases = {
      {"alpine:3", {{"b.txt", "b", 0644}}, {"src"}, "updating the workspace failed (exit 1)"},
      {"tarn-test/absent:1", {{"b.txt", "b", 0644}}, {}, "creating helper: "},
      {"tarn-test/noshell:1", {{"b.txt", "b", 0644}}, {}, "starting helper: "},
      {"tarn-test/absent:1", {{"/etc/x", "x", 0644}}, {}, "packing files: "},
  };
  for (const auto& c : cases) {
    auto r = run(sandbox_->sync_files(volume, c.image, c.files, c.deletions));
    ASSERT_FALSE(r.has_value()) << c.image;
    if (c.error.ends_with(": "))
      EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    else
      EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(owned_containers(), 0u) << c.error;
  }
  // The failed script still had its upload: what was written stays.
  EXPECT_TRUE(captured(volume).contains("b.txt"));
  EXPECT_TRUE(captured(volume).contains("src/a.txt"));
  ASSERT_TRUE(run(sandbox_->remove_volume(volume)).has_value());
}

class Images : public tarn_test::DockerTest {};

TEST_F(Images, PresentPulledAndBuilt) {
  // Present: no pull (the daemon could not pull anything).
  auto id = run(sandbox_->ensure_image("alpine:3"));
  ASSERT_TRUE(id.has_value()) << id.error();
  EXPECT_EQ(*id, raw("GET", "/images/alpine:3/json").second["Id"]);
  EXPECT_EQ(*run(sandbox_->local_image("alpine:3")), *id);
  EXPECT_FALSE(run(sandbox_->local_image("tarn-test/absent:1")).has_value());

  // A registry on a dead loopback port.
  auto pulled = run(sandbox_->ensure_image("127.0.0.1:9/tarn/absent:1"));
  ASSERT_FALSE(pulled.has_value());
  EXPECT_TRUE(pulled.error().starts_with("pulling 127.0.0.1:9/tarn/absent:1: ")) << pulled.error();

  const std::string tag = "tarn-test/built-" + owner_ + ":1";
  auto built = run(sandbox_->build_image(tag, "FROM alpine:3\nRUN echo built > /built\n"));
  ASSERT_TRUE(built.has_value()) << built.error();
  const json image = raw("GET", "/images/" + tag + "/json").second;
  EXPECT_EQ(*built, image["Id"]);
  EXPECT_EQ(image["Config"]["Labels"], (json{{"tarn.kind", "lsp-image"}}));

  const std::string failing = "tarn-test/failing-" + owner_ + ":1";
  auto failed = run(sandbox_->build_image(failing, "FROM alpine:3\nRUN echo no; exit 7\n"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().starts_with("building " + failing + " failed: ")) << failed.error();
  EXPECT_NE(failed.error().find("7"), std::string::npos) << failed.error();
  (void)raw("DELETE", "/images/" + tag + "?force=1");
}

}  // namespace
}  // namespace volumes_test
