// GCC 12 misreads string concatenation of temporaries as out-of-bounds copies.
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#include "tarn-engine/src/sandbox/docker/tar.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tarn-engine/src/sandbox/docker/archive_feed.hpp"
#include "tests/support/temp_dir.hpp"

namespace tar_test {
namespace {

using tarn_engine::sandbox::docker::ArchiveFeed;
using tarn_engine::sandbox::docker::build_tar;
using tarn_engine::sandbox::docker::FileEntry;
using tarn_engine::sandbox::docker::names_only_root;
using tarn_engine::sandbox::docker::read_tar;
using tarn_engine::sandbox::docker::read_tar_feed;
namespace fs = std::filesystem;

// Checks the tar writer and readers against outside tools: GNU tar lists and unpacks what
// build_tar writes, and archives made by GNU tar and Python's tarfile go through read_tar and
// names_only_root. sh runs those tools and returns their standard output; it drops the exit
// status, so a failed tool shows up only as missing output or files in a later check.
// read_tar_feed is held to the entries that went into build_tar, with a writer thread pushing the
// bytes while the test's own thread reads. Where a header is altered by hand, its checksum is
// computed again, so that the false size is what the reader has to judge.
std::string sh(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  // A pipe that cannot be opened gives the same empty string as a command that prints nothing.
  if (p == nullptr) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(BuildTar, EmptyListIsTwoZeroBlocks) {
  auto t = build_tar({});
  ASSERT_TRUE(t.has_value()) << t.error();
  // A tar archive ends with two zero blocks of 512 bytes, and with no entries those 1024 bytes are
  // the whole archive.
  EXPECT_EQ(*t, std::string(1024, '\0'));
}

TEST(BuildTar, GnuTarReadsItBack) {
  tarn_test::TempDir dir;
  // The path is 120 + 1 + 150 + 4 = 275 bytes. Even split at the slash, its last part of 154 bytes
  // is over the 100 bytes of a header's name field, so the writer needs a long-name form.
  const std::string long_name = std::string(120, 'n') + "/" + std::string(150, 'f') + ".txt";
  // 0100755 carries the regular-file type bit and 04755 the setuid bit; both must be listed as
  // plain rwxr-xr-x. The "./" inside the second path must vanish, or a/b would be listed as two
  // folders. Its 70000 bytes fill 136 blocks and 368 bytes of another, so padding is tested as
  // well.
  std::vector<FileEntry> files = {{"a/b/c.txt", "hello", 0100755},
                                  {"a/./b/d.txt", std::string(70000, 'x'), 04755},
                                  {"top", "", 0600},
                                  {long_name, "long", 0644}};
  auto t = build_tar(files);
  ASSERT_TRUE(t.has_value()) << t.error();
  EXPECT_EQ(t->size() % 512, 0u);
  EXPECT_EQ(t->substr(t->size() - 1024), std::string(1024, '\0'));
  tarn_test::write_file(dir / "x.tar", *t);
  const auto listing = sh("tar --numeric-owner -tvf " + (dir / "x.tar").string());
  // Folders first, sorted, each once; then files in order with permission bits only.
  std::vector<std::string> lines;
  for (std::size_t s = 0, e; (e = listing.find('\n', s)) != std::string::npos; s = e + 1) {
    lines.push_back(listing.substr(s, e - s));
  }
  // Three folders that build_tar adds by itself (a, a/b and the long one) plus the four files.
  ASSERT_EQ(lines.size(), 7u) << listing;
  EXPECT_TRUE(lines[0].starts_with("drwxr-xr-x 1000/1000") && lines[0].ends_with(" a/")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" a/b/")) << lines[1];
  EXPECT_TRUE(lines[2].ends_with(" " + std::string(120, 'n') + "/")) << lines[2];
  EXPECT_TRUE(lines[3].starts_with("-rwxr-xr-x 1000/1000") && lines[3].ends_with(" a/b/c.txt")) << lines[3];
  EXPECT_TRUE(lines[4].starts_with("-rwxr-xr-x") && lines[4].ends_with(" a/b/d.txt")) << lines[4];
  EXPECT_TRUE(lines[5].starts_with("-rw-------") && lines[5].ends_with(" top")) << lines[5];
  EXPECT_TRUE(lines[6].ends_with(" " + long_name)) << lines[6];
  // The listing proves only the headers. Unpacking also proves that the contents sit where the
  // headers say, padding included.
  sh("mkdir " + (dir / "out").string() + " && tar -xf " + (dir / "x.tar").string() + " -C " +
     (dir / "out").string());
  EXPECT_EQ(tarn_test::read_file(dir / "out/a/b/d.txt"), std::string(70000, 'x'));
  EXPECT_EQ(tarn_test::read_file(dir / "out" / long_name), "long");
}

TEST(BuildTar, RefusesPathsOutsideTheRoot) {
  // The explicit length of 3 keeps the null byte inside the path; built from the bare literal, the
  // string would end after "a" and be a valid path.
  for (const auto& p : std::vector<std::string>{"", "/etc/x", "../x", "a/../../x", "a/..",
                                                std::string("a\0b", 3), ".", "./"}) {
    EXPECT_FALSE(build_tar({{p, "x", 0644}}).has_value()) << p;
  }
}

// Archives as GNU tar, its pax form and Python's tarfile write them, with
// links, FIFOs and devices, which never become entries.
TEST(ReadTar, KeepsOnlyRegularFilesOfEveryFormat) {
  tarn_test::TempDir dir;
  const auto src = dir / "src";
  fs::create_directories(src / "src");
  tarn_test::write_file(src / "src/main.rs", "fn main() {}");
  tarn_test::write_file(src / (std::string(130, 'l') + ".txt"), "long");
  // 0750 differs from what the usual umask gives a new file, so finding it later shows that the
  // mode came from the header.
  fs::permissions(src / "src/main.rs", fs::perms(0750));
  fs::create_symlink("src/main.rs", src / "link");
  fs::create_hard_link(src / "src/main.rs", src / "hard");
  sh("mkfifo " + (src / "fifo").string());
  // Making a device node needs privileges, so this may fail quietly; the check that "null" is
  // absent holds either way.
  sh("mknod " + (src / "null").string() + " c 1 3 2>/dev/null");
  for (const std::string format : {"gnu", "pax", "ustar"}) {
    const auto archive = dir / (format + ".tar");
    // Archiving "." gives names that begin with "./", while the paths expected below have no such
    // prefix, so read_tar has to strip it.
    sh("cd " + src.string() + " && tar --format=" + format + " -cf " + archive.string() + " . 2>/dev/null");
    auto files = read_tar(tarn_test::read_file(archive));
    ASSERT_TRUE(files.has_value()) << format << ": " << files.error();
    std::map<std::string, FileEntry> by_path;
    for (auto& f : *files) by_path[f.path] = f;
    // The hard link is either the file or a link entry, never a second copy
    // under the link's kind; ustar cannot hold the long name.
    by_path.erase("hard");
    // Two regular files remain once "hard" is erased: src/main.rs and the one with the long name.
    if (format != "ustar") {
      ASSERT_EQ(by_path.size(), 2u) << format;
      EXPECT_EQ(by_path[std::string(130, 'l') + ".txt"].contents, "long");
    }
    EXPECT_EQ(by_path["src/main.rs"].contents, "fn main() {}") << format;
    EXPECT_EQ(by_path["src/main.rs"].mode & 0777, 0750u) << format;
    EXPECT_FALSE(by_path.contains("link"));
    EXPECT_FALSE(by_path.contains("fifo"));
    EXPECT_FALSE(by_path.contains("null"));
  }

  const auto py = dir / "py.tar";
  // tarfile writes headers straight from TarInfo, so the device and FIFO entries need neither
  // privileges nor nodes on disk. It also stores names such as "././a" and "//b" as given.
  const std::string script = R"(
import io, sys, tarfile
t = tarfile.open(sys.argv[1], 'w', format=tarfile.PAX_FORMAT)
def add(name, kind, data=b'', **kw):
    i = tarfile.TarInfo(name); i.type = kind; i.size = len(data)
    for k, v in kw.items(): setattr(i, k, v)
    t.addfile(i, io.BytesIO(data) if data else None)
add('./', tarfile.DIRTYPE)
add('./src/', tarfile.DIRTYPE)
add('./src/main.rs', tarfile.REGTYPE, b'main', mode=0o644)
add('././a', tarfile.REGTYPE, b'a')
add('//b', tarfile.AREGTYPE, b'b')
add('sym', tarfile.SYMTYPE, linkname='src/main.rs')
add('hard', tarfile.LNKTYPE, linkname='src/main.rs')
add('fifo', tarfile.FIFOTYPE)
add('chr', tarfile.CHRTYPE, devmajor=1, devminor=3)
add('blk', tarfile.BLKTYPE, devmajor=7, devminor=0)
add('x' * 200 + '/deep.txt', tarfile.REGTYPE, b'deep')
add('caf\u00e9.txt', tarfile.REGTYPE, b'utf8')
t.close()
)";
  tarn_test::write_file(dir / "mk.py", script);
  sh("python3 " + (dir / "mk.py").string() + " " + py.string());
  auto files = read_tar(tarn_test::read_file(py));
  ASSERT_TRUE(files.has_value()) << files.error();
  std::vector<std::string> paths;
  for (const auto& f : *files) paths.push_back(f.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"src/main.rs", "a", "b", std::string(200, 'x') + "/deep.txt",
                                             "caf\xc3\xa9.txt"}));
  EXPECT_EQ((*files)[0].contents, "main");
  EXPECT_EQ((*files)[0].mode & 0777, 0644u);
}

TEST(ReadTar, RoundTripAndMalformed) {
  std::vector<FileEntry> files = {{"a/b/c.txt", "hello", 0755}, {"d", std::string(1 << 20, 'z'), 0600}};
  auto t = build_tar(files);
  ASSERT_TRUE(t.has_value());
  auto back = read_tar(*t);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, files);
  // 600 bytes are more than one header block, so the reader has a full block to judge, and the
  // letter g is no octal digit for any number field.
  EXPECT_FALSE(read_tar(std::string(600, 'g')).has_value());
  // 700 bytes hold one whole block and 188 bytes of the next, so the archive ends inside a block.
  EXPECT_FALSE(read_tar(t->substr(0, 700)).has_value());

  // A header that claims 8 GiB in an archive of a few blocks: refused as cut
  // short, without taking the memory it claims.
  auto small = build_tar({{"x", "hello", 0644}});
  ASSERT_TRUE(small.has_value());
  // "x" lies in no folder, so the file's own header is the first block and header offsets count
  // from the start of the string.
  std::string lying = *small;
  lying.replace(124, 12, std::string("77777777777") + '\0');  // 8 GiB less one byte
  // The checksum is defined over the header with its own eight bytes taken as spaces, so they are
  // blanked before the sum and filled in after it.
  lying.replace(148, 8, std::string(8, ' '));
  unsigned sum = 0;
  // The cast makes each byte count as 0 to 255; where char is signed, bytes above 127 would
  // otherwise lower the sum.
  for (int i = 0; i < 512; ++i) sum += static_cast<unsigned char>(lying[i]);
  const std::string check = fmt::format("{:06o}", sum);
  // Six octal digits, a null and a space fill the eight bytes exactly, so the archive keeps its
  // length.
  lying.replace(148, 8, check + '\0' + ' ');
  EXPECT_FALSE(read_tar(lying).has_value());
}

// Given to read_tar_feed as the test for what to leave out. The slash matters: vendor/lib.js is
// left out, but vendored.txt stays.
bool under_vendor(std::string_view path) { return path.starts_with("vendor/"); }

// An archive read while it arrives, in pieces of any size, gives what the
// whole archive gives, less what the reader leaves out; a header's claimed
// size is no more trusted than in memory, and a feed given up ends the read.
TEST(ReadTarFeed, ReadsTheArchiveAsItArrives) {
  // The downloader's executor: the feed wakes it there, and no download runs here.
  boost::asio::io_context io;
  constexpr std::uint64_t NO_LIMIT = UINT64_MAX;
  // The largest file is 3 << 19 = 1572864 bytes, 24 times the 65536-byte piece, so its contents
  // have to be put together from many pushes.
  const std::vector<FileEntry> files = {{std::string(150, 'n') + "/long.txt", "long name", 0644},
                                        {"vendor/lib.js", std::string(20'000, 'v'), 0644},
                                        {"a/b.txt", std::string(3 << 19, 'b'), 0755},
                                        {"vendored.txt", "kept", 0600},
                                        {"empty", "", 0644}};
  auto whole = build_tar(files);
  ASSERT_TRUE(whole.has_value());
  std::vector<FileEntry> kept = files;
  std::erase_if(kept, [](const FileEntry& f) { return under_vendor(f.path); });
  // Pieces of 7 bytes split every header many times, 511 shifts the cut by one byte from block to
  // block, 65536 can hold several entries, and the last size sends everything in one push.
  for (const std::size_t piece : {std::size_t{7}, std::size_t{511}, std::size_t{65536}, whole->size()}) {
    SCOPED_TRACE(fmt::format("pieces of {} bytes", piece));
    auto feed = std::make_shared<ArchiveFeed>(io.get_executor());
    // The archive is pushed from a second thread because read_tar_feed waits on this one for bytes
    // until finish() marks the end.
    std::thread writer([&] {
      for (std::size_t at = 0; at < whole->size(); at += piece) feed->push(whole->substr(at, piece));
      feed->finish();
    });
    auto got = read_tar_feed(*feed, under_vendor, NO_LIMIT);
    // Join before any ASSERT: a failing one returns from the test, and destroying a thread that is
    // still joinable ends the whole process.
    writer.join();
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, kept);
  }

  // A feed that finishes without a single byte is an empty list, not an error.
  auto none = std::make_shared<ArchiveFeed>(io.get_executor());
  none->finish();
  EXPECT_EQ(read_tar_feed(*none, nullptr, NO_LIMIT), std::vector<FileEntry>{});

  auto cut = std::make_shared<ArchiveFeed>(io.get_executor());
  cut->push(whole->substr(0, 5000));
  // The abandon may come before the read starts or while it waits for more bytes; the read must
  // end with an error in both orders.
  std::thread writer([&] { cut->abandon(); });
  auto stopped = read_tar_feed(*cut, nullptr, NO_LIMIT);
  writer.join();
  EXPECT_FALSE(stopped.has_value());

  // A header that claims 8 GiB, fed as a stream: cut short, without the memory.
  auto small = build_tar({{"x", "hello", 0644}});
  ASSERT_TRUE(small.has_value());
  std::string lying = *small;
  lying.replace(124, 12, std::string("77777777777") + '\0');
  lying.replace(148, 8, std::string(8, ' '));
  unsigned sum = 0;
  for (int i = 0; i < 512; ++i) sum += static_cast<unsigned char>(lying[i]);
  lying.replace(148, 8, fmt::format("{:06o}", sum) + '\0' + ' ');
  // Everything is pushed and finished before the read begins, so no writer thread is needed, and
  // the stream ends long before the claimed size is reached.
  auto liar = std::make_shared<ArchiveFeed>(io.get_executor());
  liar->push(lying);
  liar->finish();
  EXPECT_FALSE(read_tar_feed(*liar, nullptr, NO_LIMIT).has_value());
}

// What the daemon sends for a folder: the folder itself as "./" (or "."),
// then whatever it holds, of any kind.
TEST(NamesOnlyRoot, OnlyTheFolderItself) {
  tarn_test::TempDir dir;
  // Each argument is kind:name, split at the first colon. Sizes stay 0, so even a "file" entry is
  // a header without contents.
  const std::string script = R"(
import io, sys, tarfile
kinds = {'dir': tarfile.DIRTYPE, 'file': tarfile.REGTYPE, 'link': tarfile.SYMTYPE}
t = tarfile.open(sys.argv[1], 'w', format=tarfile.PAX_FORMAT)
for entry in sys.argv[2:]:
    kind, name = entry.split(':', 1)
    i = tarfile.TarInfo(name); i.type = kinds[kind]
    if kind == 'link': i.linkname = 'elsewhere'
    t.addfile(i)
t.close()
)";
  const auto py = dir / "make.py";
  tarn_test::write_file(py, script);
  // The empty list makes an archive with no entries at all, which still counts as holding only the
  // root.
  const struct {
    std::string entries;
    bool only_root;
  } cases[] = {
      {"dir:./", true},
      {"dir:.", true},
      {"", true},
      {"dir:./ file:./a", false},
      {"dir:./ dir:./sub/", false},
      {"dir:./ link:./l", false},
      {"file:a", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The counter is raised before use, so archives are numbered from 1 and 4.tar below comes from
    // the fourth case, the root folder with one file.
    const auto archive = dir / fmt::format("{}.tar", ++n);
    sh("python3 " + py.string() + " " + archive.string() + " " + c.entries);
    EXPECT_EQ(names_only_root(tarn_test::read_file(archive)), c.only_root) << c.entries;
  }
  // Bytes that are no whole archive.
  const std::string whole = tarn_test::read_file(dir / "4.tar");
  EXPECT_FALSE(names_only_root(""));
  EXPECT_FALSE(names_only_root("not a tar archive"));
  // The cut leaves the header of "./" whole and breaks the next one, so a reader that judged by
  // the entries seen so far would answer true.
  EXPECT_FALSE(names_only_root(whole.substr(0, 700)));
}

}  // namespace
}  // namespace tar_test
