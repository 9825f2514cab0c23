// Confined file access of a workspace, for both resolvers (the kernel's and
// the own walk): reads, atomic writes, removal, listings, and hostile paths
// that must never reach outside the root.
#include "tarn-engine/src/workspace/workspace.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

#include "tests/support/temp_dir.hpp"

namespace workspace_test {
namespace {

namespace fs = std::filesystem;
using tarn_domain::api::EntryKind;
using tarn_domain::protocol::ErrorCode;
using tarn_domain::protocol::RetryClass;
using tarn_engine::workspace::Workspace;
using tarn_engine::workspace::beneath::Resolver;
using tarn_test::read_file;
using tarn_test::TempDir;
using tarn_test::write_file;

// Each test runs once per resolver on a fresh temporary folder holding two siblings: "project",
// the workspace root, and "outside", which the workspace must not touch. Tests arrange and check
// files directly through std::filesystem and act through ws(), so a wrong answer from the
// workspace cannot hide itself.
class WorkspaceFiles : public ::testing::TestWithParam<Resolver> {
 protected:
  // The resolver is chosen through a free function, not through the workspace, so it must be set
  // before the workspace is opened and put back in TearDown. Otherwise the choice would carry over
  // into tests that do not use this fixture.
  void SetUp() override {
    tarn_engine::workspace::beneath::use_resolver(GetParam());
    fs::create_directories(root());
    // These two files are the whole of "outside" at the start. The first is bait for reads and
    // writes, known by its text; the second is bait for listings, known by a name that exists
    // nowhere under the root.
    write_file(outside() / "secret.txt", "outside secret");
    write_file(outside() / "only-outside.txt", "");
    // A fatal assertion here makes gtest skip the test body, so ws() may dereference ws_ without a
    // check.
    auto ws = Workspace::open("ws_0000000000000001", "project", root());
    ASSERT_TRUE(ws) << ws.error().message;
    ws_ = std::move(*ws);
  }
  void TearDown() override { tarn_engine::workspace::beneath::use_resolver(Resolver::Automatic); }

  fs::path root() const { return tmp_ / "project"; }
  fs::path outside() const { return tmp_ / "outside"; }
  const Workspace& ws() const { return *ws_; }

  // The error message of a failed result, or "<ok>".
  template <class R>
  static std::string failure(const R& r) {
    return r ? "<ok>" : r.error().message;
  }
  // Folds three outcomes into one string so that a test can compare them directly: a failure, a
  // success without a file, and the bytes. The outer result has to be tested first, because the
  // inner optional exists only when the call succeeded.
  std::string read_text(std::string_view rel) const {
    auto r = ws().read(rel);
    if (!r) return "error: " + r.error().message;
    if (!*r) return "<none>";
    return std::string((*r)->begin(), (*r)->end());
  }
  // Uses lstat so that a link would be measured itself and not its target. The mask drops the file
  // type but keeps setuid, setgid and sticky along with the permissions: 0104755 becomes 04755.
  static std::uint32_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }

  // Declared before ws_ on purpose: members are destroyed in reverse order, so this fixture lets
  // go of the workspace before the folder under it.
  TempDir tmp_{"tarn-ws"};
  std::shared_ptr<Workspace> ws_;
};

TEST_P(WorkspaceFiles, StatReadAndDigest) {
  write_file(root() / "a.txt", "hello");
  fs::create_directories(root() / "dir");
  fs::create_symlink("a.txt", root() / "link");

  auto st = ws().stat("a.txt");
  // Two layers again: the first test is for an error, the second for a missing file. Both must
  // hold before the size is read.
  ASSERT_TRUE(st && *st);
  EXPECT_EQ((*st)->size, 5u);
  EXPECT_TRUE((*st)->modified.has_value());
  // A missing file is a successful answer with no value, unlike a folder or a link under that
  // name, which is an error. Callers can thus tell "not there" from "there but refused". A missing
  // parent folder counts as "not there" too.
  EXPECT_EQ(ws().stat("missing.txt").value(), std::nullopt);
  EXPECT_EQ(failure(ws().stat("dir")), "dir is not a regular file");
  EXPECT_EQ(failure(ws().stat("link")), "link is a symlink");
  EXPECT_EQ(read_text("a.txt"), "hello");
  EXPECT_EQ(read_text("nope/a.txt"), "<none>");
  EXPECT_EQ(read_text("link"), "error: link is a symlink");
  // BLAKE3 of "hello".
  EXPECT_EQ(ws().digest("a.txt").value().value(),
            "ea8f163db38682925e4491c5e58d4bb3506ef8c14eb78a86e908c5624a67200f");
  EXPECT_EQ(ws().digest("missing").value(), std::nullopt);

  auto stable = ws().read_stable("a.txt");
  ASSERT_TRUE(stable && *stable);
  // read_stable pairs the bytes with the file's stat. It can be compared with the stat taken
  // earlier because nothing has written to the file in between.
  EXPECT_EQ((*stable)->second, **st);
  EXPECT_EQ(ws().read_stable("gone.txt").value(), std::nullopt);

  const auto info = ws().info();
  EXPECT_EQ(info.workspace_id, "ws_0000000000000001");
  EXPECT_EQ(info.root_path, root().string());
}

// Only the engine's own leftovers go: the exact name write_atomic gives, a
// regular file, older than the cut-off; links, folders, look-alikes, newer
// files and anything in an excluded folder stay.
TEST_P(WorkspaceFiles, StaleTemporariesAreRemovedAndNothingElse) {
  // The suffix is sixteen lower-case hex digits. The look-alikes below each break one part of
  // that: upper-case letters, fifteen digits, seventeen digits, or a word instead of the prefix
  // and digits.
  const std::string own = ".tarn-tmp-w_0123456789abcdef";
  write_file(outside() / "target.txt", "outside");
  struct Case {
    std::string path;
    enum { file, folder, link } kind;
    bool stale;  // written before the cut-off
    bool removed;
  } cases[] = {
      {own, Case::file, true, true},
      {"deep/er/" + own, Case::file, true, true},
      {"src/" + own, Case::file, false, false},
      {"a/.tarn-tmp-w_0123456789ABCDEF", Case::file, true, false},
      {"b/.tarn-tmp-w_0123456789abcde", Case::file, true, false},
      {"c/.tarn-tmp-w_0123456789abcdef0", Case::file, true, false},
      {"d/.tarn-tmp-notes", Case::file, true, false},
      {"e/" + own, Case::link, true, false},
      {"f/" + own, Case::folder, true, false},
      {"node_modules/" + own, Case::file, true, false},
  };
  // The cut-off lies an hour back, which leaves room on both sides: stale entries are dated two
  // hours ago and the fresh one thirty minutes ago, so a slow test run cannot move either across
  // it.
  const auto cut = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  for (const auto& c : cases) {
    const fs::path at = root() / c.path;
    fs::create_directories(at.parent_path());
    if (c.kind == Case::link) {
      fs::create_symlink(outside() / "target.txt", at);
      continue;
    }
    if (c.kind == Case::folder) {
      fs::create_directories(at);
      // Inside a look-alike folder the walk goes on.
      write_file(at / own, "x");
      fs::last_write_time(at / own, cut - std::chrono::hours(1));
    } else {
      write_file(at, "x");
    }
    // The time is set last because creating a file inside a folder refreshes that folder's own
    // modification time. Done earlier, the look-alike folder would seem new.
    fs::last_write_time(at, c.stale ? cut - std::chrono::hours(1) : cut + std::chrono::minutes(30));
  }
  // A folder link is not walked through either.
  fs::create_directories(outside() / "far");
  write_file(outside() / "far" / own, "x");
  fs::last_write_time(outside() / "far" / own, cut - std::chrono::hours(1));
  fs::create_directory_symlink(outside() / "far", root() / "far");

  // file_clock may count from another epoch than the system clock, so the time is converted first.
  // It is then split into whole seconds and the nanoseconds left over; for a time after 1970 the
  // rest lies between 0 and 999,999,999 and fits the 32-bit field.
  const auto since_epoch = std::chrono::file_clock::to_sys(cut).time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  const tarn_engine::workspace::FileTime before{
      seconds.count(), static_cast<std::uint32_t>(std::chrono::nanoseconds(since_epoch - seconds).count())};
  // Three is the two table rows marked as removed plus the file inside the look-alike folder "f",
  // which has no row of its own and is checked separately below.
  EXPECT_EQ(ws().remove_stale_temporaries(before), 3u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // symlink_status looks at the entry itself, so the link in "e" is judged by its own presence
    // and not by that of its target.
    EXPECT_EQ(!fs::exists(fs::symlink_status(root() / c.path)), c.removed);
  }
  EXPECT_FALSE(fs::exists(root() / "f" / own / own));
  EXPECT_TRUE(fs::exists(outside() / "far" / own));
  EXPECT_EQ(read_file(outside() / "target.txt"), "outside");
}

TEST_P(WorkspaceFiles, FolderLinksInsideTheRootAreWalkedThrough) {
  write_file(root() / "real/file.txt", "inside");
  fs::create_directory_symlink("real", root() / "linked");
  fs::create_directories(root() / "deep/er");
  // The target is resolved from the folder holding the link: from deep/er, two steps up is the
  // root, then "real". A ".." inside a link is therefore fine as long as the walk stays beneath
  // the root, although a ".." in the path given to write_atomic is refused.
  fs::create_directory_symlink("../../real", root() / "deep/er/up");
  EXPECT_EQ(read_text("linked/file.txt"), "inside");
  EXPECT_EQ(read_text("deep/er/up/file.txt"), "inside");
  ASSERT_TRUE(ws().write_atomic("linked/new.txt", "via link"));
  EXPECT_EQ(read_file(root() / "real/new.txt"), "via link");
}

TEST_P(WorkspaceFiles, AtomicWritesAndModes) {
  // Neither "new" nor "new/dir" exists yet: write_atomic creates missing parents itself. Without a
  // mode argument a new file gets 0644.
  ASSERT_TRUE(ws().write_atomic("new/dir/f.txt", "one"));
  EXPECT_EQ(read_file(root() / "new/dir/f.txt"), "one");
  EXPECT_EQ(mode_of(root() / "new/dir/f.txt"), 0644u);
  // A finished write must leave no temporary file beside its target.
  for (const auto& e : fs::directory_iterator(root() / "new/dir"))
    EXPECT_FALSE(e.path().filename().string().starts_with(".tarn-tmp-")) << e.path();

  write_file(root() / "run.sh", "#!/bin/sh");
  fs::permissions(root() / "run.sh", static_cast<fs::perms>(0755));
  // An atomic write puts a new file in place of the old one, so the mode has to be carried over
  // deliberately. Without that a script would lose its execute bits on every edit. A mode passed
  // explicitly wins over the old one, as the next write shows.
  ASSERT_TRUE(ws().write_atomic("run.sh", "#!/bin/sh\necho"));
  EXPECT_EQ(mode_of(root() / "run.sh"), 0755u);
  ASSERT_TRUE(ws().write_atomic("run.sh", "x", 0600));
  EXPECT_EQ(mode_of(root() / "run.sh"), 0600u);
  // The mode is given as st_mode holds it, with the regular-file type bits on top. Those are
  // dropped and the setuid bit is kept, which leaves 04755.
  ASSERT_TRUE(ws().write_atomic("suid", "x", 0104755));
  EXPECT_EQ(mode_of(root() / "suid"), 04755u);

  fs::create_directories(root() / "folder");
  EXPECT_EQ(failure(ws().write_atomic("folder", "x")), "folder is not a regular file");
  EXPECT_EQ(failure(ws().write_atomic("a/../b", "x")), "path may not contain '.' or '..'");
}

TEST_P(WorkspaceFiles, Remove) {
  write_file(root() / "f.txt", "x");
  fs::create_directories(root() / "d");
  write_file(root() / "target.txt", "kept");
  fs::create_symlink("target.txt", root() / "l");
  // Removing something that is already gone succeeds, even when its parent folder is missing, so a
  // removal can be repeated without harm.
  EXPECT_TRUE(ws().remove("missing"));
  EXPECT_TRUE(ws().remove("no/such/parent"));
  EXPECT_EQ(failure(ws().remove("d")), "d is a directory");
  // Unlike reading, removal accepts a link, and it takes away the link alone. The target's
  // contents are checked afterwards to prove that it was not followed.
  ASSERT_TRUE(ws().remove("l"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root() / "l")));
  EXPECT_EQ(read_file(root() / "target.txt"), "kept");
  ASSERT_TRUE(ws().remove("f.txt"));
  EXPECT_FALSE(fs::exists(root() / "f.txt"));
}

TEST_P(WorkspaceFiles, ListDirOrderHidingAndKinds) {
  for (auto d : {"Zdir", "alpha", ".git"}) fs::create_directories(root() / d);
  write_file(root() / "b.txt", "bb");
  write_file(root() / "A.txt", "a");
  write_file(root() / ".DS_Store", "");
  write_file(root() / "Ébc", "");
  write_file(root() / "ecc", "");
  fs::create_symlink("b.txt", root() / "c-link");
  // A named pipe is neither file, folder nor link, so it exercises the kind "other". It also shows
  // that listing does not open entries for reading, which would block on a pipe without a writer.
  ASSERT_EQ(mkfifo((root() / "pipe").c_str(), 0600), 0);

  auto listing = ws().list_dir("");
  ASSERT_TRUE(listing) << listing.error().message;
  std::vector<std::string> names;
  for (const auto& e : listing->entries) names.push_back(e.name);
  // Folders first; then by lower-cased name ("ébc" sorts after "ecc" by bytes).
  EXPECT_EQ(names,
            (std::vector<std::string>{"alpha", "Zdir", "A.txt", "b.txt", "c-link", "ecc", "pipe", "Ébc"}));
  EXPECT_FALSE(listing->truncated);
  // The indexes follow the order asserted above: 0 is the folder "alpha", 3 is "b.txt", 4 is the
  // link and 6 the pipe. Sizes are strings, and only the regular file reports its bytes; the
  // folder and the link give "0".
  EXPECT_EQ(listing->entries[0].path, "alpha");
  EXPECT_EQ(listing->entries[0].size, "0");
  EXPECT_EQ(listing->entries[3].size, "2");
  EXPECT_EQ(listing->entries[3].kind, EntryKind::file);
  EXPECT_EQ(listing->entries[4].kind, EntryKind::symlink);
  EXPECT_EQ(listing->entries[4].size, "0");
  EXPECT_EQ(listing->entries[6].kind, EntryKind::other);

  write_file(root() / "src/main.rs", "");
  auto sub = ws().list_dir("src");
  ASSERT_TRUE(sub);
  ASSERT_EQ(sub->entries.size(), 1u);
  // Entry paths are relative to the workspace root, not to the listed folder, so they can be
  // passed straight back to the workspace.
  EXPECT_EQ(sub->entries[0].path, "src/main.rs");

  fs::create_directory_symlink("src", root() / "src-link");
  // A link as the last part of a listed path is refused even when it stays inside the root, while
  // links in the middle of a path are walked through.
  EXPECT_EQ(failure(ws().list_dir("src-link")), "will not follow a symlinked directory");
  EXPECT_EQ(failure(ws().list_dir("b.txt")), "listing: Not a directory (os error 20)");
  auto missing = ws().list_dir("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ErrorCode::NotFound);
  EXPECT_EQ(missing.error().message, "listing: not found");
  EXPECT_EQ(failure(ws().list_dir("a/../b")), "path may not contain '.' or '..'");

  auto all = ws().entries("");
  ASSERT_TRUE(all);
  // entries() is the raw view: it keeps the names that list_dir hides and sorts by plain bytes,
  // without folders first or lower-casing. ".DS_Store" leads because "." sorts before letters and
  // "D" before "g" of ".git".
  EXPECT_EQ(all->front().first, ".DS_Store");
  EXPECT_TRUE(std::any_of(all->begin(), all->end(), [](const auto& e) { return e.first == ".git"; }));
  // Bytes order: "Zdir" before "alpha".
  auto z = std::find_if(all->begin(), all->end(), [](const auto& e) { return e.first == "Zdir"; });
  auto a = std::find_if(all->begin(), all->end(), [](const auto& e) { return e.first == "alpha"; });
  EXPECT_LT(z, a);
}

TEST_P(WorkspaceFiles, ListDirLimit) {
  // An ASSERT inside the lambda only leaves the lambda, not the test. Files are made with bare
  // open calls because thousands are needed and their contents do not matter.
  auto fill = [&](const fs::path& dir, int n) {
    fs::create_directories(dir);
    for (int i = 0; i < n; ++i) {
      const int fd = ::open((dir / std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      ::close(fd);
    }
  };
  fill(root() / "many", 6000);
  fill(root() / "exact", 5000);
  // The folder now holds 5001 entries, one of them hidden. The listing must still count as
  // complete, so hidden names may not use up the limit of 5000 or set the truncated flag.
  fs::create_directories(root() / "exact/.git");
  auto many = ws().list_dir("many");
  ASSERT_TRUE(many);
  EXPECT_EQ(many->entries.size(), 5000u);
  EXPECT_TRUE(many->truncated);
  auto exact = ws().list_dir("exact");
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->entries.size(), 5000u);
  EXPECT_FALSE(exact->truncated);
}

// Every way out of the root that a hostile or careless path might take. None
// may read, write or list anything outside.
TEST_P(WorkspaceFiles, HostilePathsNeverLeaveTheRoot) {
  fs::create_directory_symlink("/etc", root() / "etc-link");
  fs::create_directory_symlink(outside(), root() / "abs-out");
  // An escape in two hops: hop1 leads to hop2, whose target enters "sub", climbs back to the root,
  // climbs once more and enters "outside". No single name looks absolute or foreign, so the check
  // has to follow the whole chain.
  fs::create_directory_symlink("hop2", root() / "hop1");
  fs::create_directory_symlink("sub/../../outside", root() / "hop2");
  fs::create_directories(root() / "sub");
  fs::create_symlink(outside() / "secret.txt", root() / "file-link");
  fs::create_symlink("loop-b", root() / "loop-a");
  fs::create_symlink("loop-a", root() / "loop-b");
  // Longer than the 255 bytes Linux file systems commonly allow for one name, so the system itself
  // refuses it.
  const std::string long_name(300, 'n');

  struct Case {
    std::string path;
    // An empty string means that the exact answer is not compared; the secret's text must still be
    // absent from it.
    std::string read;   // read_text's answer
    std::string write;  // write_atomic's message
  };
  // Reads and writes can refuse the same path for different reasons: write_atomic rejects "..",
  // absolute paths and NUL by the path's form, before any lookup. The NUL row passes its length,
  // 29, because a string built from the bare literal would stop at "sub" and lose the part that
  // climbs out.
  const Case cases[] = {
      {"etc-link/passwd", "error: etc-link/passwd: path leaves the workspace",
       "etc-link/passwd: path leaves the workspace"},
      {"abs-out/secret.txt", "error: abs-out/secret.txt: path leaves the workspace",
       "abs-out/secret.txt: path leaves the workspace"},
      {"hop1/secret.txt", "error: hop1/secret.txt: path leaves the workspace",
       "hop1/secret.txt: path leaves the workspace"},
      {"../outside/secret.txt", "error: ../outside/secret.txt: path leaves the workspace",
       "path may not contain '.' or '..'"},
      {"sub/../../outside/secret.txt", "error: sub/../../outside/secret.txt: path leaves the workspace",
       "path may not contain '.' or '..'"},
      {(outside() / "secret.txt").string(),
       "error: " + (outside() / "secret.txt").string() + ": path leaves the workspace",
       "path must be relative to the workspace"},
      {"file-link", "error: file-link is a symlink", "file-link is a symlink"},
      {std::string("sub\0/../../outside/secret.txt", 29), "", "path contains NUL"},
      {long_name, "error: " + long_name + ": File name too long (os error 36)",
       long_name + ": File name too long (os error 36)"},
      {"loop-a/x", "error: loop-a/x: Too many levels of symbolic links (os error 40)",
       "loop-a/x: Too many levels of symbolic links (os error 40)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.substr(0, 60));
    const std::string read = read_text(c.path);
    if (!c.read.empty()) {
      EXPECT_EQ(read, c.read);
    }
    EXPECT_EQ(read.find("outside secret"), std::string::npos);
    auto written = ws().write_atomic(c.path, "pwned");
    EXPECT_EQ(failure(written), c.write);
    if (!written) {
      // Refusals by the workspace carry PathRejected, and errors passed on from the system carry
      // IoError. The "os error" text in the expected message tells which of the two a row should
      // give.
      EXPECT_EQ(written.error().code,
                c.write.find("os error") != std::string::npos ? ErrorCode::IoError : ErrorCode::PathRejected);
    }
    EXPECT_FALSE(ws().list_dir(c.path).has_value());
    // Removal must fail for the other rows. For "file-link" it may succeed, since only the link
    // inside the root goes, and for the overlong name either answer is accepted.
    EXPECT_TRUE(!ws().remove(c.path) || c.path == "file-link" || c.path == long_name);
  }
  // The link itself went, never its target; nothing outside changed.
  EXPECT_EQ(read_file(outside() / "secret.txt"), "outside secret");
  std::size_t outside_entries = 0;
  // Counting entries catches a stray new file outside, such as a leftover temporary, which
  // comparing the secret's contents would miss.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(outside())) ++outside_entries;
  EXPECT_EQ(outside_entries, 2u);
  EXPECT_FALSE(fs::exists(root() / "etc-link" / "passwd.tarn") || fs::exists("/etc/pwned"));
}

TEST_P(WorkspaceFiles, MagicLinksLeaveTheRootAndLoopsAreNotRetried) {
  // /proc/<pid>/root and cwd jump to folders that no name beneath /proc leads to.
  auto proc = Workspace::open("ws_0000000000000002", "proc", "/proc");
  ASSERT_TRUE(proc) << proc.error().message;
  // "self" and "thread-self" are ordinary relative links that stay within /proc, so the walk gets
  // past them. It is the next part, "root" or "cwd", that has to be refused.
  for (const char* path : {"self/root/etc", "self/cwd/x", "thread-self/root/etc"}) {
    SCOPED_TRACE(path);
    auto listed = (*proc)->list_dir(path);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().code, ErrorCode::PathRejected);
    EXPECT_EQ(listed.error().message, "listing: path leaves the workspace");
    EXPECT_EQ(failure((*proc)->entries(path)), "reading directory: path leaves the workspace");
  }
  fs::create_symlink("loop-b", root() / "loop-a");
  fs::create_symlink("loop-a", root() / "loop-b");
  auto looped = ws().list_dir("loop-a/x");
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error().message, "listing: Too many levels of symbolic links (os error 40)");
  // A link loop stays a loop however often it is tried, so the error must not invite the caller to
  // try again.
  EXPECT_EQ(looped.error().retry_class, RetryClass::NEVER);
}

// A folder swapped for a link to the outside while reads and writes run:
// every operation lands inside the root or fails.
TEST_P(WorkspaceFiles, FolderSwappedForALinkBetweenCheckAndUse) {
  write_file(root() / "d/secret.txt", "inside");
  write_file(root() / "real/secret.txt", "inside");
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const auto d = root() / "d", parked = root() / "parked", evil = root() / "evil";
    fs::create_directory_symlink(outside(), evil);
    // With an error code a failed rename is ignored and the cycle goes on. The throwing form would
    // let an exception leave the thread, which ends the whole process.
    std::error_code ec;
    while (!stop.load()) {
      fs::rename(d, parked, ec);
      fs::rename(evil, d, ec);  // d is now a link to the outside
      fs::rename(d, evil, ec);
      fs::rename(parked, d, ec);
    }
  });
  int inside_reads = 0;
  for (int i = 0; i < 3000; ++i) {
    const std::string text = read_text("d/secret.txt");
    EXPECT_EQ(text.find("outside"), std::string::npos) << text;
    if (text == "inside") ++inside_reads;
    // Writes flush to disk; fewer of them keep the test quick.
    if (i % 30 == 0) (void)ws().write_atomic("d/written.txt", "x");
    auto listing = ws().list_dir("d");
    if (listing) {
      for (const auto& e : listing->entries) EXPECT_NE(e.name, "only-outside.txt");
    }
  }
  // The flag must be set before the join, or the swapper would run forever. The loop above uses
  // EXPECT and not ASSERT so that this point is reached after a failure too; destroying a thread
  // that was not joined would end the process.
  stop = true;
  swapper.join();
  EXPECT_EQ(read_file(outside() / "secret.txt"), "outside secret");
  EXPECT_FALSE(fs::exists(outside() / "written.txt"));
  // Lookups racing a rename may fail (the kernel asks for a retry); none may escape.
  (void)inside_reads;
}

// A writer killed at any moment leaves the old contents or the new, whole.
TEST_P(WorkspaceFiles, SigkillDuringAtomicWriteNeverTearsTheFile) {
  // One mebibyte makes each write long enough for a kill to land in the middle of it. Each version
  // repeats a single letter, so any mixture or shortfall shows up.
  const std::size_t size = 1 << 20;
  const std::string a(size, 'a'), b(size, 'b');
  ASSERT_TRUE(ws().write_atomic("big.bin", a));
  for (int round = 0; round < 12; ++round) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      // The child writes without end and reports once, after write number "round" counted from 0:
      // in round 0 after the first write, in round 11 after the twelfth. The kill therefore falls
      // at varying points. It leaves by _exit, so it never runs the test framework it inherited
      // through fork.
      for (int i = 0;; ++i) {
        if (!ws().write_atomic("big.bin", i % 2 ? a : b)) _exit(3);
        if (i == round) (void)!::write(ready[1], "r", 1);
      }
    }
    ::close(ready[1]);
    char c;
    // The parent has closed its own writing end by now. If the child dies early, the read returns
    // 0 and the test fails instead of waiting forever.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Proves that the kill ended the child. A failed write would have made it exit with 3, and the
    // round would then say nothing about interrupted writes.
    ASSERT_TRUE(WIFSIGNALED(status));
    const std::string now = read_file(root() / "big.bin");
    ASSERT_EQ(now.size(), size);
    EXPECT_TRUE(now == a || now == b) << "torn file in round " << round;
  }
}

// The function supplies the suffix of each test's name; gtest needs these to be unique and made of
// letters, digits or underscores. Resolver::Automatic appears as "Kernel".
INSTANTIATE_TEST_SUITE_P(Resolvers, WorkspaceFiles, ::testing::Values(Resolver::Automatic, Resolver::Walk),
                         [](const auto& info) { return info.param == Resolver::Walk ? "Walk" : "Kernel"; });

TEST(WorkspaceOpen, MissingRootAndLossyNames) {
  auto missing = Workspace::open("ws_x", "x", "/nonexistent/tarn/root");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ErrorCode::NotFound);
  EXPECT_EQ(missing.error().message, "opening workspace: not found");
  EXPECT_EQ(tarn_engine::workspace::lossy_utf8("a\xffz"), "a\xEF\xBF\xBDz");
  // A sequence cut short becomes one replacement character for all of its bytes, not one for each
  // byte.
  EXPECT_EQ(tarn_engine::workspace::lossy_utf8("\xE2\x82"), "\xEF\xBF\xBD");
  // The four-byte emoji is valid and stays. ED A0 80 would encode a surrogate, which UTF-8 forbids
  // already at the second byte, so no valid beginning is formed and each of the three bytes is
  // replaced on its own.
  EXPECT_EQ(tarn_engine::workspace::lossy_utf8("\xF0\x9F\x98\x80 \xED\xA0\x80"),
            "\xF0\x9F\x98\x80 \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace workspace_test
