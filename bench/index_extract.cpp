// Extraction alone, on one thread: for each source file under the given
// folders (the language by file name, as the indexer takes them), the time of
// `extract` and of `syntax_errors` (a parse with almost no walk), so the
// parse's share of an extraction shows beside the symbol walk's.
//
//   bench_index_extract FOLDER...
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tarn-engine/src/index/cst.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tarn_engine::index::cst::Lang;

int main(int argc, char** argv) {
  struct File {
    Lang lang;
    std::string bytes;
  };
  std::vector<File> files;
  std::size_t total_bytes = 0;
  for (int i = 1; i < argc; ++i) {
    for (const auto& e :
         fs::recursive_directory_iterator(argv[i], fs::directory_options::skip_permission_denied)) {
      if (!e.is_regular_file()) continue;
      const auto lang = Lang::from_path(e.path().string());
      if (!lang) continue;
      std::ifstream in(e.path(), std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      total_bytes += bytes.size();
      files.push_back({*lang, std::move(bytes)});
    }
  }
  if (files.empty()) {
    fmt::print(stderr, "usage: bench_index_extract FOLDER...  (no source files found)\n");
    return 2;
  }
  auto time = [&](auto&& f) {
    const auto t0 = Clock::now();
    for (const File& file : files) f(file);
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  };
  std::size_t symbols = 0;
  const double extract_ms = time([&](const File& f) {
    symbols += tarn_engine::index::cst::extract(f.lang, std::string_view(f.bytes), std::chrono::seconds(2))
                   .symbols.size();
  });
  const double parse_ms = time([&](const File& f) {
    (void)tarn_engine::index::cst::syntax_errors(f.lang, f.bytes, std::chrono::seconds(2), 0);
  });
  fmt::print("{} files, {:.1f} MB, {} symbols\n", files.size(), total_bytes / 1e6, symbols);
  fmt::print("extract:       {:8.0f} ms  {:7.0f} files/s  {:6.1f} MB/s\n", extract_ms,
             files.size() / extract_ms * 1e3, total_bytes / extract_ms / 1e3);
  fmt::print("parse only:    {:8.0f} ms  ({:.0f}% of extract)\n", parse_ms, 100 * parse_ms / extract_ms);
}
