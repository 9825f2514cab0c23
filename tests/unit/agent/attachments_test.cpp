// Message attachments as pure rules: the check of a message's list with its
// exact texts, strict base64, sniffing of real image files, and folder
// archives made by GNU tar (plain, gzipped, sparse, with links, pipes and
// names that climb out), plus where an attachment's files are placed.
#include "tarn-engine/src/agent/attachments/attachments.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tarn-engine/src/agent/turns/images.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/temp_dir.hpp"

namespace attachments_test {
namespace {

namespace fs = std::filesystem;
namespace attachments = tarn_engine::agent::attachments;
using tarn_domain::api::AgentAttachment;
using tarn_test::read_file;
using tarn_test::write_file;

// Takes its length from the view, so zero bytes inside the data are encoded too. The tests lean on
// this for image files and other binary content.
std::string b64(std::string_view s) {
  return tarn_engine::agent::images::base64(
      std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}
// Builds an attachment whose data is always well-formed base64, so a refusal has to come from its
// name, size, type or content. Cases about bad base64 fill in the struct by hand instead.
AgentAttachment of(std::string name, std::string_view bytes, std::string media_type = "text/plain") {
  return {std::move(name), std::move(media_type), b64(bytes)};
}
std::string image(const char* file) {
  return read_file(tarn_test::source_dir() / "tests/data/attachments" / file);
}

// The check's error text, or "" when it passed.
std::string refusal(const std::vector<AgentAttachment>& list) {
  auto checked = attachments::check(list);
  if (checked) return "";
  // Each refusal in the table must also carry this code and this retry class. These are EXPECTs
  // because an ASSERT can't be used in a function that returns a value, and because the message is
  // still wanted for the comparison.
  EXPECT_EQ(checked.error().code, tarn_domain::protocol::ErrorCode::InvalidRequest);
  EXPECT_EQ(checked.error().retry_class, tarn_domain::protocol::RetryClass::NEVER);
  return checked.error().message;
}

// Runs a shell line in `dir`; the test fails when it does.
void sh(const fs::path& dir, const std::string& line) {
  // The folder is quoted but the line is not, so it may hold pipes, && and redirections. The
  // redirection at the end silences only the last command of the line, and a failed cd fails the
  // whole.
  const std::string command = "cd '" + dir.string() + "' && " + line + " 2>/dev/null";
  // An ASSERT in a helper leaves only the helper: the test is marked failed but goes on. For a
  // pipeline, the status seen is that of its last command.
  ASSERT_EQ(std::system(command.c_str()), 0) << line;
}

TEST(AttachmentCheck, TheTableOfRefusals) {
  // Below the 10 MiB limit for one attachment, so only the total can refuse them: two make 18 MiB
  // and pass, the third makes 27 MiB, over 25.
  const std::string mib9(9 * 1024 * 1024, 'x');
  // `what` only labels a failure. The expected message is the whole text, and where it quotes a
  // name, it is the name after trimming, with quotes, backslashes and unseen characters escaped.
  struct Case {
    const char* what;
    std::vector<AgentAttachment> list;
    std::string message;
  } cases[] = {
      {"eleven, before any name is looked at", std::vector<AgentAttachment>(11, of(".bad", "x")),
       "at most 10 attachments"},
      {"a leading dot", {of(".env", "x")}, "attachment name not allowed: \".env\""},
      {"a slash", {of("a/b.txt", "x")}, "attachment name not allowed: \"a/b.txt\""},
      {"empty after trimming", {of(" \t\u3000", "x")}, "attachment name not allowed: \"\""},
      {"101 bytes",
       {of(std::string(101, 'a'), "x")},
       "attachment name not allowed: \"" + std::string(101, 'a') + "\""},
      // 51 two-byte letters: 51 characters, 102 bytes.
      {"bytes, not characters",
       {of(
           [] {
             std::string s;
             for (int i = 0; i < 51; ++i) s += "\u00e9";
             return s;
           }(),
           "x")},
       "attachment name not allowed: \"" +
           [] {
             // The same 51 letters again: the message shows the name in full, and a letter outside
             // ASCII is not escaped.
             std::string s;
             for (int i = 0; i < 51; ++i) s += "\u00e9";
             return s;
           }() +
           "\""},
      {"quoting",
       {of("a\"b\\c\td\re\nf\x01g\u200bh", "x")},
       "attachment name not allowed: \"a\\\"b\\\\c\\td\\re\\nf\\u{1}g\\u{200b}h\""},
      {"a symbol", {of("a$b.txt", "x")}, "attachment name not allowed: \"a$b.txt\""},
      {"twice, after trimming", {of("a.txt", "x"), of("  a.txt ", "y")}, "a.txt is attached twice"},
      {"no padding",
       {{"n.txt", "text/plain",
         "Zm9v"
         "YQ"}},
       "n.txt: not valid base64"},
      {"white space", {{"n.txt", "text/plain", "Zm9v\nYmFy"}}, "n.txt: not valid base64"},
      {"empty data", {{"n.txt", "text/plain", ""}}, "n.txt: attachments must be 1 byte to 10 MB"},
      {"one byte over 10 MiB",
       {of("big.bin", std::string(10 * 1024 * 1024 + 1, 'x'))},
       "big.bin: attachments must be 1 byte to 10 MB"},
      {"over 25 MiB on the third",
       {of("a", mib9), of("b", mib9), of("c", mib9)},
       "attachments may total at most 25 MB"},
      {"a folder that is not one",
       {of("dir", "plain text", std::string(attachments::FOLDER_MEDIA_TYPE))},
       "dir: not a readable folder"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.list), c.message) << c.what;
}

TEST(AttachmentCheck, WhatPassesAndTheMediaTypeSettled) {
  const std::string png = image("dot.png"), jpg = image("dot.jpg"), gif = image("dot.gif"),
                    webp = image("dot.webp");
  // The length is given because the literal holds zero bytes; without it the string would end
  // after five characters. These twelve bytes have both WebP marks but nothing after them, and row
  // t5 expects them not to count as an image: the declared audio/wav stands.
  const std::string riff12("RIFF\x04\0\0\0WEBP", 12);
  ASSERT_EQ(riff12.size(), 12u);
  // The result's name is trimmed, of a no-break space too. Rows t3 and t4 mark the limit on a
  // declared type: "text/" and 96 letters make 101 characters and fall back to
  // application/octet-stream, 95 make 100 and stay. Row t6 has seven bytes of a PNG signature that
  // is eight long, so it is not taken for a PNG.
  struct Case {
    AgentAttachment in;
    std::string name, media_type;
  } cases[] = {
      {of("  notes.txt \u00a0", "hello"), "notes.txt", "text/plain"},
      {of("Caf\u00e9 r\u00e9sum\u00e9 (2) + \u0663\u00bd_x-y.md", "x"),
       "Caf\u00e9 r\u00e9sum\u00e9 (2) + \u0663\u00bd_x-y.md", "text/plain"},
      {of(std::string(100, 'a'), "x"), std::string(100, 'a'), "text/plain"},
      // Real files of each kind, whatever they were declared as.
      {of("p", png, "text/plain"), "p", "image/png"},
      {of("j", jpg, "application/pdf"), "j", "image/jpeg"},
      {of("g", gif, ""), "g", "image/gif"},
      {of("w", webp, "image/png"), "w", "image/webp"},
      // An image type the bytes do not bear out, and implausible types.
      {of("t1", "plain", "image/png"), "t1", "application/octet-stream"},
      {of("t2", "plain", "textplain"), "t2", "application/octet-stream"},
      {of("t3", "plain", "text/" + std::string(96, 'x')), "t3", "application/octet-stream"},
      {of("t4", "plain", "text/" + std::string(95, 'x')), "t4", "text/" + std::string(95, 'x')},
      {of("t5", riff12, "audio/wav"), "t5", "audio/wav"},
      {of("t6", png.substr(0, 7), "x/y"), "t6", "x/y"},
  };
  for (const auto& c : cases) {
    auto checked = attachments::check({c.in});
    ASSERT_TRUE(checked) << c.name << ": " << checked.error().message;
    // Checked with an ASSERT, since the lines below index the first element.
    ASSERT_EQ(checked->size(), 1u);
    EXPECT_EQ((*checked)[0].name, c.name);
    EXPECT_EQ((*checked)[0].media_type, c.media_type) << c.name;
  }
  // Ten, the largest single size and the largest total pass, in order.
  std::vector<AgentAttachment> ten;
  // Each name gets its number, as the same name twice would be refused before the count of ten
  // could be shown to pass.
  for (int i = 0; i < 10; ++i) ten.push_back(of("f" + std::to_string(i), "x"));
  EXPECT_EQ(attachments::check(ten)->size(), 10u);
  // Two attachments of the largest size and one with what is left land exactly on the total: 10 +
  // 10 + 5 MiB. One byte more is refused, so both limits are inclusive.
  const std::string max(attachments::MAX_BYTES, 'x'),
      rest(attachments::MAX_TOTAL_BYTES - 2 * attachments::MAX_BYTES, 'y');
  auto big = attachments::check({of("a", max), of("b", max), of("c", rest)});
  ASSERT_TRUE(big) << big.error().message;
  // The third attachment's bytes differ from the others', so this shows both that the order is
  // kept and that the data is decoded unchanged.
  EXPECT_EQ((*big)[2].bytes, rest);
}

TEST(AttachmentBase64, Rfc4648VectorsAndWhatIsRefused) {
  // The last pair covers the two symbols of the alphabet: the bits of FB FF split into 62, 63 and
  // 60, which are '+', '/' and '8'. The plain texts are read as C strings, so a vector with a zero
  // byte would be cut short here.
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "+/8="},
  };
  // Empty text decodes to an empty string and is no failure. An empty attachment is refused by the
  // size rule of the check, not by the decoder.
  for (const auto& [plain, text] : vectors)
    EXPECT_EQ(attachments::decode_base64(text), std::string(plain)) << text;
  // Besides bad padding and white space, leftover bits must be zero: "Zg==" is "f", but "Zh==" has
  // a set bit beyond the one byte it encodes, and "Zm9=" likewise beyond its two. '-' and '_' of
  // the URL alphabet are refused.
  for (const char* bad : {"Zg", "Zm8", "Zg=", "Zg===", "Zm9=", "Zh==", "Zm9v\n", " Zm9v", "Zm 9v", "Zm9vY",
                          "Z===", "=Zm9", "Zm=v", "Zm9v====", "Zm-_", "Zm9v\r\n"})
    EXPECT_FALSE(attachments::decode_base64(bad).has_value()) << bad;
}

class FolderArchive : public ::testing::Test {
 protected:
  // A folder made under dir/, packed by GNU tar with `flags`.
  std::string pack(const std::string& flags, const std::string& what = "-C dir .") {
    // out.tar lies beside dir/, not in it, so the archive never packs itself, and each call
    // overwrites the one before. Packing "." gives entries such as "./a.txt", which is where the
    // dot prefix comes from.
    sh(tmp_.path(), "tar " + flags + " -cf out.tar " + what);
    return read_file(tmp_ / "out.tar");
  }
  // Gives "" for an archive that is accepted. The error of folder_files is a bare reason with no
  // attachment name; check and placed put the name in front of it.
  std::string reason(const std::string& archive) {
    auto files = attachments::folder_files(archive);
    return files ? "" : files.error();
  }
  tarn_test::TempDir tmp_{"tarn-folder"};
  // Built from tmp_, so it has to stay declared after it: members are initialised in the order of
  // their declaration. The folder itself exists only once a test writes into it.
  fs::path dir_ = tmp_ / "dir";
};

TEST_F(FolderArchive, GnuTarFilesComeOutWithoutTheirDotPrefix) {
  write_file(dir_ / "a.txt", "alpha\n");
  write_file(dir_ / "sub" / "b.bin", std::string("\0\x01\xff", 3));
  write_file(dir_ / "sub" / "empty", "");
  // Folders without files leave no trace in the result: only the three files are expected below.
  fs::create_directories(dir_ / "only-folders" / "deeper");
  for (const char* format : {"--format=gnu", "--format=ustar", "--format=pax"}) {
    // Sorted by name so that the list can be compared whole; otherwise tar packs in the order the
    // file system returns.
    auto files = attachments::folder_files(pack(std::string(format) + " --sort=name"));
    ASSERT_TRUE(files) << format << ": " << files.error();
    EXPECT_EQ(*files,
              (attachments::Files{
                  {"a.txt", "alpha\n"}, {"sub/b.bin", std::string("\0\x01\xff", 3)}, {"sub/empty", ""}}))
        << format;
  }
  // A long name takes GNU's and pax's extension records.
  const std::string deep = std::string(120, 'd') + "/" + std::string(150, 'f');
  // The last part alone is 150 characters, more than the 100 that a ustar name field holds, and
  // ustar can only split a path at a slash. That is why the loop below leaves that format out.
  write_file(dir_ / deep, "deep");
  for (const char* format : {"--format=gnu", "--format=pax"}) {
    auto files = attachments::folder_files(pack(format));
    ASSERT_TRUE(files) << format;
    // These archives are packed without sorting, so the file is searched for instead of expected
    // at a fixed place.
    bool found = false;
    for (const auto& [path, bytes] : *files) found = found || (path == deep && bytes == "deep");
    EXPECT_TRUE(found) << format;
  }
}

TEST_F(FolderArchive, Refusals) {
  write_file(dir_ / "a.txt", "alpha\n");
  // Packed before any link or pipe is added, so the cut-off case further down starts from an
  // archive that holds only a.txt and its folder.
  const std::string plain = pack("--format=gnu");

  fs::create_directories(tmp_ / "dirs" / "x" / "y");
  EXPECT_EQ(reason(pack("", "-C dirs .")), "the folder has no files");
  // Compressed archives are not plain tar.
  EXPECT_EQ(reason(pack("-z")), "not a readable folder");
  EXPECT_EQ(reason(""), "not a readable folder");
  EXPECT_EQ(reason("just some text that is no archive at all"), "not a readable folder");
  // Cut inside the file's bytes.
  EXPECT_EQ(reason(plain.substr(0, 700)), "not a readable folder");

  // The target is a file of the same folder, and the link is refused all the same. Each odd entry
  // is removed after its check, so the next refusal can only come from its own kind.
  fs::create_symlink("a.txt", dir_ / "link");
  EXPECT_EQ(reason(pack("--format=gnu")), "a folder may hold files and folders only");
  fs::remove(dir_ / "link");
  fs::create_hard_link(dir_ / "a.txt", dir_ / "hard");
  // Sorting puts a.txt first, so tar stores that one with its bytes and `hard` as a link entry
  // pointing to it.
  EXPECT_EQ(reason(pack("--format=gnu --sort=name")), "a folder may hold files and folders only");
  fs::remove(dir_ / "hard");
  sh(dir_, "mkfifo pipe");
  EXPECT_EQ(reason(pack("--format=gnu")), "a folder may hold files and folders only");
  fs::remove(dir_ / "pipe");

  // Names that climb out or hold control characters.
  write_file(tmp_ / "up.txt", "up");
  // With -P tar keeps the name as given; without it GNU tar strips everything through the "..",
  // and the entry would no longer climb out.
  EXPECT_EQ(reason(pack("-P", "dir/../up.txt")), "dir/../up.txt: path may not contain '.' or '..'");
  write_file(tmp_ / "ctl" / "a\x01z", "c");
  EXPECT_EQ(reason(pack("", "-C ctl .")), "a file name holds a control character");
  // C2 85 is the UTF-8 form of U+0085, a control character above ASCII, so looking for single
  // bytes below 0x20 would not find it.
  write_file(tmp_ / "c1" / "a\xc2\x85z", "c");
  EXPECT_EQ(reason(pack("", "-C c1 .")), "a file name holds a control character");
}

TEST_F(FolderArchive, SparseEntriesAndSizesPastTheArchiveAreRefused) {
  // A file of holes that GNU tar stores in a few blocks and that would unpack
  // to 64 MiB: each sparse format is refused, not unpacked.
  write_file(dir_ / "a.txt", "a");
  // The hole takes 64 MiB and the appended byte comes after it, so the file has real data at its
  // far end.
  sh(dir_, "truncate -s 64M holes && printf x >> holes");
  for (const char* flags : {"--format=gnu --sparse", "--format=pax --sparse --sparse-version=1.0",
                            "--format=pax --sparse --sparse-version=0.1"}) {
    const std::string archive = pack(flags);
    // A small archive proves that tar did store the holes as sparse. Had it written them out, the
    // archive would be over 64 MiB and the refusal would say nothing about sparse entries.
    ASSERT_LT(archive.size(), 100'000u) << flags;
    EXPECT_EQ(reason(archive), "not a readable folder") << flags;
  }

  // A header that claims more bytes than the archive holds.
  fs::remove(dir_ / "holes");
  // Only a.txt is packed, without its folder, so the first 512 bytes of the archive are that
  // file's header, and the offsets below count from there.
  std::string archive = pack("--format=ustar", "-C dir a.txt");
  const std::string claimed = "07777777777";  // 1 GiB - 1
  // The size field starts at byte 124 and holds eleven octal digits; the terminator after them is
  // left alone.
  archive.replace(124, 11, claimed);
  // The checksum has to match the new size, or the header would be refused for its sum and the
  // size never looked at. It adds up all 512 bytes as unsigned, with the eight bytes of its own
  // field counted as spaces.
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < 512; ++i)
    sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(archive[i]);
  char field[8];
  // Six octal digits are enough: 512 bytes of at most 255 add up to 130560, which is 377000 in
  // octal. The digits and a zero byte replace seven of the field's eight bytes.
  std::snprintf(field, sizeof field, "%06o", sum);
  archive.replace(148, 7, std::string(field, 6) + '\0');
  EXPECT_EQ(reason(archive), "not a readable folder");
}

TEST_F(FolderArchive, TwoThousandFilesPassAndOneMoreFails) {
  fs::create_directories(dir_);
  // sh changes into the folder first, so it has to exist by now. The files are empty and named 1
  // to 2000, and the folder's own entry in the archive does not count towards the limit.
  sh(dir_, "seq 1 2000 | xargs touch");
  auto files = attachments::folder_files(pack(""));
  ASSERT_TRUE(files) << files.error();
  EXPECT_EQ(files->size(), 2000u);
  write_file(dir_ / "one-more", "");
  EXPECT_EQ(reason(pack("")), "a folder may hold at most 2000 files");
}

TEST(AttachmentPlacing, FilesLandUnderTheAttachmentsFolder) {
  auto one = attachments::placed({"notes.txt", "text/plain", "d", 2}, "hi");
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, (attachments::Files{{".tarn-attachments/notes.txt", "hi"}}));

  tarn_test::TempDir tmp("tarn-placed");
  write_file(tmp / "dir" / "x" / "y.txt", "y");
  sh(tmp.path(), "tar -cf out.tar -C dir .");
  // A folder attachment is unpacked below a folder of its own name, with the space kept:
  // "./x/y.txt" lands as "My Folder/x/y.txt" under the attachments folder.
  auto folder = attachments::placed({"My Folder", std::string(attachments::FOLDER_MEDIA_TYPE), "d", 0},
                                    read_file(tmp / "out.tar"));
  ASSERT_TRUE(folder);
  EXPECT_EQ(*folder, (attachments::Files{{".tarn-attachments/My Folder/x/y.txt", "y"}}));
  // Placing reads the archive again and can fail by itself; the reason then comes back with the
  // attachment's name in front, as in the check.
  auto bad = attachments::placed({"F", std::string(attachments::FOLDER_MEDIA_TYPE), "d", 0}, "no tar");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "F: not a readable folder");
  EXPECT_EQ(bad.error().code, tarn_domain::protocol::ErrorCode::InvalidRequest);
}

}  // namespace
}  // namespace attachments_test
