// GCC 12 misreads Asio's coroutine-frame allocator as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// The files a view copies, selected and read in-process: at most 20,000 of a
// larger project, the first the walk meets, the same set on every call; an
// excluded folder never entered; an unsaved editor buffer over the disk.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <set>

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

}  // namespace
