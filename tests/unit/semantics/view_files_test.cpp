// The files a view copies, selected and read in-process: at most 20,000 of a
// larger project, the first the walk meets, the same set on every call; an
// excluded folder never entered; an unsaved editor buffer over the disk; a
// large file whole; a file we may not read, or a link, left out.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <set>
#include <system_error>

#include "domain/api/documents.hpp"
#include "tarn-engine/src/credentials/backend.hpp"
#include "tarn-engine/src/documents/documents.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/semantics/semantics.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tarn-engine/src/workspace/registry.hpp"
#include "tarn-engine/src/workspace/workspace.hpp"
#include "tests/support/run_async.hpp"
#include "tests/support/temp_dir.hpp"

namespace view_files_test {
namespace {

namespace fs = std::filesystem;
namespace api = tarn_domain::api;
using tarn_engine::Engine;
using tarn_engine::semantics::Server;
using tarn_engine::semantics::ViewCopy;

class ViewFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root());
    auto e = run(Engine::open(tmp_.path() / "data", "0.4.0",
                              tarn_engine::credentials::CredentialBackend::in_memory(), std::nullopt,
                              std::nullopt));
    ASSERT_TRUE(e) << e.error().message;
    engine_ = *e;
  }
  fs::path root() const { return tmp_.path() / "ws"; }
  void file(const std::string& path, const std::string& text) {
    fs::create_directories((root() / path).parent_path());
    std::ofstream(root() / path, std::ios::binary) << text;
  }
  std::string open() {
    auto info = run(engine_->workspaces().open_workspace(root().string()));
    EXPECT_TRUE(info) << info.error().message;
    return info ? info->workspace_id : "";
  }
  ViewCopy view_files(const std::string& workspace_id, Server server) {
    auto ws = run(engine_->workspaces().workspace(workspace_id));
    EXPECT_TRUE(ws) << ws.error().message;
    auto copy = run(engine_->semantics().view_files(workspace_id, *ws, server));
    EXPECT_TRUE(copy) << copy.error().message;
    return copy ? std::move(*copy) : ViewCopy{};
  }
  template <class T>
  T run(boost::asio::awaitable<T> work) {
    return tarn_test::run_async(io_, std::move(work), std::chrono::seconds(120));
  }

  boost::asio::io_context io_;
  tarn_test::TempDir tmp_{"tarn-view-files"};
  std::shared_ptr<Engine> engine_;
};

// 20,001 files of the TypeScript view: the root's own file, all of the last
// folder (taken first from the stack) and all but the last of the first.
// Data files, so the index has nothing to parse.
TEST_F(ViewFiles, AProjectOfMoreThanTwentyThousandFilesGetsTheFirstTwentyThousandTheWalkMeets) {
  file("package.json", "{}\n");
  for (const char* folder : {"a", "b"}) {
    fs::create_directories(root() / folder);
    for (int i = 0; i < 10'000; ++i)
      std::ofstream(root() / folder / fmt::format("f{:05}.json", i)) << i << "\n";
  }
  file("node_modules/dep/index.json", "{}\n");
  const std::string ws = open();

  const ViewCopy copy = view_files(ws, Server::TypeScriptLanguageServer);
  ASSERT_EQ(copy.files.size(), 20'000u);
  ASSERT_EQ(copy.digests.size(), 20'000u);
  std::set<std::string> paths;
  for (const auto& f : copy.files) paths.insert(f.path);
  EXPECT_EQ(paths.size(), 20'000u);
  EXPECT_TRUE(paths.contains("package.json"));
  EXPECT_TRUE(paths.contains("b/f09999.json"));
  EXPECT_TRUE(paths.contains("a/f09998.json"));
  EXPECT_FALSE(paths.contains("a/f09999.json"));
  EXPECT_FALSE(paths.contains("node_modules/dep/index.json"));
  EXPECT_EQ(copy.files.front().path, "package.json");
  EXPECT_EQ(copy.files[1].path, "b/f00000.json");
  EXPECT_EQ(copy.files[1].contents, "0\n");
  EXPECT_EQ(copy.files[1].mode, 0644u);

  // Unchanged project, same selection.
  const ViewCopy again = view_files(ws, Server::TypeScriptLanguageServer);
  EXPECT_EQ(again.digests, copy.digests);
  // The Rust view of the same folders holds none of them.
  EXPECT_TRUE(view_files(ws, Server::RustAnalyzer).files.empty());
}

// A document edited in the editor and not saved reaches the view with the
// editor's text, and with its digest; the others come from the disk.
TEST_F(ViewFiles, AnUnsavedBufferComesBeforeTheDisk) {
  file("src/lib.rs", "fn a() {}\n");
  file("src/main.rs", "fn main() {}\n");
  const std::string ws = open();
  auto doc = run(engine_->documents().open_document(api::DocumentOpenRequest{ws, "src/lib.rs"}));
  ASSERT_TRUE(doc) << doc.error().message;
  auto edited = run(engine_->documents().edit_document(
      api::DocumentEditRequest{doc->document_id, doc->revision, "e1", {api::TextEdit{0, 0, "// edited\n"}}}));
  ASSERT_TRUE(edited) << edited.error().message;

  const ViewCopy copy = view_files(ws, Server::RustAnalyzer);
  ASSERT_EQ(copy.files.size(), 2u);
  std::map<std::string, std::string> got;
  for (const auto& f : copy.files) got[f.path] = f.contents;
  EXPECT_EQ(got["src/lib.rs"], "// edited\nfn a() {}\n");
  EXPECT_EQ(got["src/main.rs"], "fn main() {}\n");
  EXPECT_EQ(copy.digests.at("src/lib.rs"),
            tarn_engine::util::digest_hex(std::string("// edited\nfn a() {}\n")));
}

// Files around and well over the 1 MiB a read takes at once, each copied
// whole: patterned bytes, so a cut or a repeated chunk shows.
TEST_F(ViewFiles, AFileIsCopiedWholeWhateverItsSize) {
  constexpr std::size_t MIB = 1024 * 1024;
  const struct {
    const char* path;
    std::size_t size;
  } cases[] = {
      {"src/empty.rs", 0},      {"src/under.rs", MIB - 1},     {"src/exact.rs", MIB},
      {"src/over.rs", MIB + 1}, {"src/large.rs", 5 * MIB + 3},
  };
  std::map<std::string, std::string> want;
  for (const auto& c : cases) {
    std::string text(c.size, '\0');
    for (std::size_t i = 0; i < c.size; ++i)
      text[i] = i % 64 == 63 ? '\n' : static_cast<char>('a' + (i / 64) % 26);
    file(c.path, text);
    want[c.path] = std::move(text);
  }
  const std::string ws = open();

  const ViewCopy copy = view_files(ws, Server::RustAnalyzer);
  ASSERT_EQ(copy.files.size(), std::size(cases));
  for (const auto& f : copy.files) {
    SCOPED_TRACE(f.path);
    ASSERT_TRUE(want.contains(f.path));
    EXPECT_EQ(f.contents.size(), want[f.path].size());
    EXPECT_TRUE(std::string(f.contents.begin(), f.contents.end()) == want[f.path]);
    EXPECT_EQ(copy.digests.at(f.path), tarn_engine::util::digest_hex(want[f.path]));
  }
}

// While alive, the whole process (every thread, the blocking pool's too)
// runs with another effective user, so root's read-anything is gone.
class AsNobody {
 public:
  AsNobody() {
    if (::geteuid() == 0 && ::seteuid(65534) != 0) throw std::system_error(errno, std::generic_category());
    dropped_ = ::geteuid() != getuid();
  }
  ~AsNobody() {
    if (dropped_) (void)::seteuid(0);
  }

 private:
  bool dropped_ = false;
};

// Only readable plain files reach the view; the others are left out, not
// copied empty, and do not fail the call.
TEST_F(ViewFiles, LinksAreLeftOutAndAFileThatMayNotBeReadFailsTheView) {
  file("src/main.rs", "fn main() {}\n");
  const struct {
    const char* link;
    fs::path target;
  } links[] = {
      {"src/escaping.rs", tmp_.path() / "outside-ws.rs"},
      {"src/dangling.rs", "gone.rs"},
      {"src/inner.rs", "main.rs"},
  };
  std::ofstream(tmp_.path() / "outside-ws.rs") << "fn out() {}\n";
  for (const auto& l : links) fs::create_symlink(l.target, root() / l.link);
  const std::string ws = open();
  const ViewCopy copy = view_files(ws, Server::RustAnalyzer);
  std::map<std::string, std::string> got;
  for (const auto& f : copy.files) got[f.path] = std::string(f.contents.begin(), f.contents.end());
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"src/main.rs", "fn main() {}\n"}}));
  EXPECT_EQ(copy.digests.size(), 1u);

  // Never an empty copy of it: the view fails with the read's error.
  file("src/closed.rs", "fn closed() {}\n");
  fs::permissions(root() / "src/closed.rs", fs::perms::none);
  auto handle = run(engine_->workspaces().workspace(ws));
  ASSERT_TRUE(handle);
  tarn_engine::Result<ViewCopy> denied = std::unexpected(tarn_engine::error::EngineError::invalid("not run"));
  {
    AsNobody nobody;
    denied = run(engine_->semantics().view_files(ws, *handle, Server::RustAnalyzer));
  }
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().code, tarn_engine::error::ErrorCode::IoError);
  EXPECT_EQ(denied.error().message, "src/closed.rs: permission denied");
}

}  // namespace
}  // namespace view_files_test
