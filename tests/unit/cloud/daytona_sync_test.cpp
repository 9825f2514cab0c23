// The pure parts of the cloud sandbox's file sync, checked against the real
// tools they meet in the sandbox: the listing command run by `sh` with
// `find`, `xargs` and `sha256sum` on awkward names, `quote` read back by `sh`,
// archives read and written by GNU tar; and the planners and parsers on
// tables of cases.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "tarn-engine/src/sandbox/daytona/sync.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/temp_dir.hpp"

namespace daytona_sync_test {
namespace {

namespace fs = std::filesystem;
namespace dt = tarn_engine::sandbox::daytona;
using dt::FileMap;

// Creates the parent folders first, so callers can pass a nested name such as "sub/deep/x.js"
// directly. The stream is a temporary that closes at the end of its statement, so the bytes are on
// disk before a later shell command reads them. An existing file is replaced.
void put(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Reads in binary so that NULs and line ends compare exactly. A file that cannot be opened reads
// as an empty string, not as an error.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Two well-formed digests, 64 hexadecimal characters each, that differ from one another. The
// parser and planner cases need only the shape and the difference, not real file contents.
const std::string HEX_A(64, 'a');
const std::string HEX_B(64, 'b');

// Each text is quoted twice, once for the inner `sh -c` and once for the shell that starts it, so
// it must survive two readings. The "end" argument exposes a bad split: "a b" read as two words
// would print "a|bend|" instead of "a b|end", and an empty text that vanished would print "end|".
TEST(DaytonaQuote, ShReadsEveryTextBackWhole) {
  const std::vector<std::string> texts = {"",          "plain", "a b",        "it's",      "'",
                                          "''",        "a\\b",  "$HOME `id`", "new\nline", "\"q\" ; rm -rf x",
                                          "tab\there", "-n"};
  tarn_test::TempDir tmp;
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    // One word: printf sees exactly one argument, the text itself.
    const std::string got = tarn_test::shell_output(
        fmt::format("sh -c {} > {} && echo done", dt::quote("printf '%s|%s' " + dt::quote(text) + " end"),
                    (tmp / "out").string()));
    // The printf output goes to a file, so the captured text holds just the marker, which `&&`
    // prints on success alone. Comparing four characters leaves out the line feed that echo adds.
    EXPECT_EQ(got.substr(0, 4), "done");
    EXPECT_EQ(slurp(tmp / "out"), text + "|end");
  }
}

// Pins sha256_hex to fixed values, because the listing tests use it to build the digests they
// expect. The empty text is valid input with a digest of its own.
TEST(DaytonaSha256, KnownDigests) {
  EXPECT_EQ(dt::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(dt::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// The listing run by `sh` in a real folder: regular files only, the pruned
// names left out at any depth, names that the digest tool escapes skipped.
TEST(DaytonaListing, RealFindAndSha256sumOnAwkwardNames) {
  tarn_test::TempDir tmp;
  // The space and the quote in the folder name make the command's `cd` depend on correct quoting
  // of the root.
  const fs::path root = tmp / "it's a root";
  // "-dash" must not be taken for an option by the digest tool; find prints it as "./-dash". The
  // files under dist and build show that the listing itself keeps build output, which plan_up then
  // treats specially.
  const std::map<std::string, std::string> kept = {
      {"a b.txt", "spaces"}, {"it's", "quote"}, {"sub/deep/x.js", "deep"}, {"dist/app.js", "built"},
      {"-dash", "dash"},     {"\"dq\"", "dq"},  {"build/out.o", "obj"}};
  for (const auto& [rel, bytes] : kept) put(root / rel, bytes);
  // The first two names hold a backslash and a line feed, so sha256sum escapes them and starts
  // their lines with a backslash, which parse_listing drops. "deep/.gIt" is a plain file, not a
  // folder, and must be left out all the same.
  for (const char* rel :
       {"back\\slash", "new\nline", ".git/config", ".GIT/hooks/pre-commit", "sub/.Git/config", "deep/.gIt",
        ".env", "cfg/credentials.json", "node_modules/m/i.js", "deep/target/t.rs", "x/.venv/lib.py",
        "coverage/c.json", ".yarn/y"})
    put(root / rel, "left out");
  // Neither the link nor the fifo passes `-type f`. A fifo handed to the digest tool would block
  // the test, since opening it for reading waits for a writer.
  fs::create_symlink("a b.txt", root / "link");
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
  const std::string out =
      tarn_test::shell_output(fmt::format("sh -c {}", dt::quote(dt::listing_command(root.string()))));
  FileMap want;
  for (const auto& [rel, bytes] : kept) want[rel] = dt::sha256_hex(bytes);
  EXPECT_EQ(dt::parse_listing(out), want) << out;
  EXPECT_EQ(dt::listing_gap(out), std::nullopt) << out;
}

// The end line proves a listing whole: find's failure on a folder it could
// not read (a stand-in `find` that fails after listing, since root reads any
// folder) and a cut output both show.
TEST(DaytonaListing, AFailedFindOrACutOutputIsNoWholeListing) {
  tarn_test::TempDir tmp;
  put(tmp / "root/a.txt", "a");
  // The script sets PATH for its inner call so that the real find runs; with the test's own PATH
  // it would find itself again and never finish. It then exits 1 whatever the real find returned.
  put(tmp / "bin/find", "#!/bin/sh\nPATH=/usr/bin:/bin find \"$@\"\nexit 1\n");
  fs::permissions(tmp / "bin/find", fs::perms::owner_all);
  const std::string cmd = dt::quote(dt::listing_command((tmp / "root").string()));
  const std::string failed = tarn_test::shell_output(
      fmt::format("PATH={}:\"$PATH\" sh -c {}", dt::quote((tmp / "bin").string()), cmd));
  // The file listed before the failure still parses, so parse_listing alone cannot tell a partial
  // listing from a full one. A caller that treats absent files as deleted has to ask listing_gap
  // too.
  EXPECT_EQ(dt::parse_listing(failed), (FileMap{{"a.txt", dt::sha256_hex("a")}})) << failed;
  EXPECT_EQ(dt::listing_gap(failed).value_or("whole"), "some folders could not be read, find exit 1")
      << failed;

  struct Case {
    std::string text, want;
  };
  const std::string line = HEX_A + "  ./a\n";
  // The end line carries two numbers, find's status and then the status of xargs, and it must be
  // the last line. Two spaces before a single number is what the command's echo prints when find's
  // status is empty. In "0 123" find succeeded, and 123 is how xargs reports that a command it ran
  // failed.
  const std::vector<Case> cases = {
      {line + "tarn-listing-end 0 0\n", "whole"},
      {line + "tarn-listing-end 0 0", "whole"},
      {"tarn-listing-end 0 0\r\n", "whole"},
      {line, "it ended early"},
      {"", "it ended early"},
      {"tarn-listing-end 0 0\n" + line, "it ended early"},
      {line + "tarn-listing-end 0\n", "it ended early"},
      {line + "tarn-listing-end  0\n", "it ended early"},
      {line + "tarn-listing-endx 0 0\n", "it ended early"},
      {line + "tarn-listing-end 0 123\n", "some files could not be read, exit 123"},
      {line + "tarn-listing-end 2 0\n", "some folders could not be read, find exit 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(dt::listing_gap(c.text).value_or("whole"), c.want) << c.text;
}

TEST(DaytonaListing, CommandText) {
  const std::string cmd = dt::listing_command("/home/u/it's");
  // A failed `cd` exits before the end line is echoed, so a missing root shows up as a listing
  // that ended early. The bracket pairs match .git in any letter case using plain `-name`.
  EXPECT_TRUE(
      cmd.starts_with("cd '/home/u/it'\\''s' || exit 1; { s=$( { { find . \\( -name '.[gG][iI][tT]' -o "
                      "-name 'node_modules' -o "))
      << cmd;
  // A pipeline's status is that of its last command, so find's status travels separately: `echo
  // $?` writes it to descriptor 3, which the substitution captures in s. The digest lines bypass
  // the capture through descriptor 4, the real output, and h receives the status of xargs.
  // `-print0` with `-0` keeps names with spaces or line feeds whole.
  EXPECT_TRUE(
      cmd.ends_with("-name '.yarn' \\) -prune -o -type f -print0; echo $? >&3; } | xargs -0 sh -c 'if "
                    "command -v sha256sum >/dev/null 2>&1; then sha256sum \"$@\"; else shasum -a 256 "
                    "\"$@\"; fi' _ >&4; } 3>&1 ); h=$?; } 4>&1 2>/dev/null; echo \"tarn-listing-end $s "
                    "$h\""))
      << cmd;
  // Pins the number of pruned names, so a change to the list must also be made here on purpose.
  EXPECT_EQ(std::size(dt::PRUNED), 23u);
}

TEST(DaytonaListing, ParsedLineByLine) {
  struct Case {
    std::string what, text;
    FileMap want;
  };
  // Digests are compared as text by the planners, so an upper-case digest left as it is would make
  // an unchanged file look changed.
  const std::string upper(64, 'A');
  // A line counts only as 64 hexadecimal digits, two spaces, "./" and a project path; a bad line
  // is dropped alone and the others stand. The "g" case keeps the length at 64, so the digit alone
  // is at fault. ".//etc/passwd" leaves an absolute path once "./" is removed. The NUL is built as
  // a string of length 1, because a literal would end at it.
  const std::vector<Case> cases = {
      {"spaces kept", HEX_A + "  ./a b/c d\n", {{"a b/c d", HEX_A}}},
      {"upper-case digits lowered", upper + "  ./x", {{"x", std::string(64, 'a')}}},
      {"CRLF and no final line feed", HEX_A + "  ./x\r\n" + HEX_B + "  ./y", {{"x", HEX_A}, {"y", HEX_B}}},
      {"a later line wins", HEX_A + "  ./x\n" + HEX_B + "  ./x\n", {{"x", HEX_B}}},
      {"escaped name", "\\" + HEX_A + "  ./a\\\\b\n", {}},
      {"non-hex digit", std::string(63, 'a') + "g  ./x\n", {}},
      {"short digest", std::string(63, 'a') + "  ./x\n", {}},
      {"no ./", HEX_A + "  x\n", {}},
      {"./ alone", HEX_A + "  ./\n", {}},
      {"one space", HEX_A + " ./x\n", {}},
      {"outside the project",
       HEX_A + "  ./../x\n" + HEX_A + "  /etc/passwd\n" + HEX_A + "  .//etc/passwd\n",
       {}},
      {"a NUL", HEX_A + "  ./a" + std::string(1, '\0') + "b\n", {}},
      {"dot segment", HEX_A + "  ./a/./b\n", {}},
      {"blank and junk", "\n\nfind: './x': Permission denied\n", {}},
      {"git's folder in any case",
       HEX_A + "  ./.git/config\n" + HEX_A + "  ./.GIT/hooks/pre-commit\n" + HEX_A + "  ./a/.Git/x\n" +
           HEX_A + "  ./.gIt\n",
       {}},
      {"secrets", HEX_A + "  ./.env\n" + HEX_A + "  ./cfg/credentials.json\n" + HEX_A + "  ./k/id_rsa\n", {}},
      {"names like git's kept",
       HEX_A + "  ./.github/x\n" + HEX_A + "  ./a.git\n",
       {{".github/x", HEX_A}, {"a.git", HEX_A}}},
  };
  for (const auto& c : cases) EXPECT_EQ(dt::parse_listing(c.text), c.want) << c.what;
}

TEST(DaytonaPlans, UpKeepsTopLevelBuildOutputDownHasNoExemption) {
  const FileMap local = {{"same", HEX_A}, {"changed", HEX_A}, {"new", HEX_A}};
  // The three names "out", "dist/app.js" and "build/x/y.o" exist only remotely, yet plan_up spares
  // them. The match is on the whole first path segment: "outer/file" and "distx" merely share a
  // prefix, and in "src/build/z" the folder is not at the top, so these are removed.
  const FileMap remote = {{"same", HEX_A},        {"changed", HEX_B},     {"gone", HEX_A},
                          {"out", HEX_A},         {"dist/app.js", HEX_A}, {"build/x/y.o", HEX_A},
                          {"src/build/z", HEX_A}, {"outer/file", HEX_A},  {"distx", HEX_A}};
  const auto up = dt::plan_up(local, remote);
  EXPECT_EQ(up.upload, (std::vector<std::string>{"changed", "new"}));
  EXPECT_EQ(up.remove, (std::vector<std::string>{"distx", "gone", "outer/file", "src/build/z"}));
  const auto equal = dt::plan_up(local, local);
  EXPECT_TRUE(equal.upload.empty() && equal.remove.empty());

  // The first map is the state before and the second the state after, so swapping them would turn
  // deletions into changes. "made" is in the second map alone and counts as changed, just like a
  // file with a new digest.
  const auto down = dt::plan_down(remote, {{"same", HEX_A}, {"changed", HEX_A}, {"made", HEX_B}});
  EXPECT_EQ(down.changed, (std::vector<std::string>{"changed", "made"}));
  EXPECT_EQ(down.deleted, (std::vector<std::string>{"build/x/y.o", "dist/app.js", "distx", "gone", "out",
                                                    "outer/file", "src/build/z"}));
}

// What tar_of writes, GNU tar reads: names (a long one too), bytes, modes.
TEST(DaytonaTar, WrittenForGnuTar) {
  tarn_test::TempDir tmp;
  // The last segment has 120 characters, more than the 100 a plain tar header has for the name, so
  // this path needs a long-name form that GNU tar understands.
  const std::string long_name = std::string(150, 'n') + "/" + std::string(120, 'f');
  // The first mode includes the regular-file type bits, which the later comparison masks off. The
  // 5000 bytes end inside a block: nine blocks hold 4608, the remaining 392 need 120 bytes of
  // padding.
  const std::vector<dt::FileEntry> files = {
      {.path = "a b.txt", .contents = "hello", .mode = 0100644},
      {.path = "bin/run", .contents = std::string(5000, 'x'), .mode = 0755},
      {.path = long_name, .contents = "", .mode = 0600},
  };
  auto archive = dt::tar_of(files);
  ASSERT_TRUE(archive) << archive.error();
  EXPECT_EQ(archive->size() % 512, 0u);
  // A tar archive ends with two blocks of zeros, 2 × 512 = 1024 bytes.
  EXPECT_EQ(archive->substr(archive->size() - 1024), std::string(1024, '\0'));
  put(tmp / "a.tar", *archive);
  fs::create_directories(tmp / "x");
  const std::string out = tarn_test::shell_output(fmt::format(
      "tar --no-same-owner -xf {} -C {} && echo ok", (tmp / "a.tar").string(), (tmp / "x").string()));
  ASSERT_EQ(out.substr(0, 2), "ok") << out;
  for (const auto& f : files) {
    SCOPED_TRACE(f.path);
    EXPECT_EQ(slurp(tmp / "x" / f.path), f.contents);
    EXPECT_EQ(static_cast<unsigned>(fs::status(tmp / "x" / f.path).permissions()), f.mode & 0777);
  }
  // The explicit length 3 keeps the NUL inside the path; without it the string would be just "a"
  // and pack normally.
  auto nul = dt::tar_of({{.path = std::string("a\0b", 3), .contents = "x"}});
  ASSERT_FALSE(nul);
  EXPECT_TRUE(nul.error().starts_with("Daytona: packing files: ")) << nul.error();
}

// What GNU tar packs, untar takes, but only regular files with project paths.
TEST(DaytonaTar, UntarTakesOnlyRegularFilesInsideTheProject) {
  tarn_test::TempDir tmp;
  const fs::path src = tmp / "src";
  // The files made by put get their mode from the process umask, so the 0644 expected below relies
  // on a umask of 022. The script's 0750 is set explicitly.
  put(src / "keep.txt", "kept");
  put(src / "sub/deep.txt", "deep");
  put(src / "x.sh", "#!/bin/sh\n");
  fs::permissions(src / "x.sh", fs::perms(0750));
  fs::create_symlink("/etc/passwd", src / "link");
  fs::create_hard_link(src / "keep.txt", src / "hard");
  ASSERT_EQ(::mkfifo((src / "fifo").c_str(), 0600), 0);
  put(tmp / "outside.txt", "outside");
  // "./"-prefixed names, a ".." path, an absolute one (-P keeps it).
  const std::string made = tarn_test::shell_output(
      fmt::format("cd {} && tar -cf ../a.tar ./keep.txt ./sub/deep.txt ./x.sh link hard fifo && "
                  "tar -rPf ../a.tar ../outside.txt && tar -rPf ../a.tar {} && tar -tPf ../a.tar && echo ok",
                  src.string(), (tmp / "outside.txt").string()));
  // Proves that the archive really holds the ".." and absolute names. Had tar shortened them while
  // packing, untar would have nothing to refuse and the test would pass for the wrong reason.
  ASSERT_NE(made.find("\n../outside.txt\n/"), std::string::npos) << made;
  ASSERT_TRUE(made.ends_with("ok\n")) << made;
  auto got = dt::untar(slurp(tmp / "a.tar"));
  ASSERT_TRUE(got) << got.error();
  std::map<std::string, std::pair<std::string, unsigned>> files;
  for (const auto& f : got->files) files[f.path] = {f.contents, f.mode & 0777};
  EXPECT_EQ(
      files,
      (std::map<std::string, std::pair<std::string, unsigned>>{
          {"keep.txt", {"kept", 0644}}, {"sub/deep.txt", {"deep", 0644}}, {"x.sh", {"#!/bin/sh\n", 0750}}}));
  // Entries refused for their type or path are dropped silently; too_large names files over the
  // size limit and not these.
  EXPECT_TRUE(got->too_large.empty());
}

TEST(DaytonaTar, UntarLimitsAndBrokenArchives) {
  // The sizes are 5, 11, 10 and 1 bytes. With a file limit of 10, "more" is taken because the
  // limit is inclusive, and "big" is one byte over.
  auto archive = dt::tar_of({{.path = "small", .contents = "12345"},
                             {.path = "big", .contents = std::string(11, 'b')},
                             {.path = "more", .contents = "1234567890"},
                             {.path = "zero", .contents = "z", .mode = 0}});
  ASSERT_TRUE(archive);
  // Over the file limit: named, unread; the rest is taken.
  auto taken = dt::untar(*archive, {.file = 10, .total = 100});
  ASSERT_TRUE(taken) << taken.error();
  // The three taken files keep archive order, small, more, zero, so index 2 below is the entry
  // packed with mode 0.
  ASSERT_EQ(taken->files.size(), 3u);
  EXPECT_EQ(taken->too_large, std::vector<std::string>{"big"});
  // A mode the header does not give is written as 0644.
  EXPECT_EQ(taken->files[2].mode, 0644u);
  // Past the total: the whole archive fails.
  auto over = dt::untar(*archive, {.file = 10, .total = 14});
  // "small" and "more" together are 15 bytes, one past the total of 14. The error names 256 MB
  // even with this small limit, since its text is fixed.
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "Daytona: copying back: the command's output files are larger than 256 MB");
  EXPECT_EQ(dt::MAX_FILE_BYTES, 10u * 1024 * 1024);
  EXPECT_EQ(dt::MAX_ARCHIVE_BYTES, 256u * 1024 * 1024);
  // Cut short inside an entry.
  auto cut = dt::untar(archive->substr(0, 512 + 3));
  // The 515 bytes hold the 512-byte header of "small" and 3 of its 5 content bytes.
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().starts_with("Daytona: reading files: ")) << cut.error();
  // 2048 is four whole blocks, so the contents and not the length must give the archive away.
  auto junk = dt::untar(std::string(2048, 'j'));
  ASSERT_FALSE(junk);
  EXPECT_TRUE(junk.error().starts_with("Daytona: reading files: ")) << junk.error();
}

}  // namespace
}  // namespace daytona_sync_test
