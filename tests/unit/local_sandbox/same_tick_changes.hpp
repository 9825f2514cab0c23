// Ways a file of "aaaa" becomes "bbbb" that a stamp kept from before may not
// show: in the same tick, at the same size, with its mtime put back, replaced
// by rename, or written through a hard link elsewhere; and "unchanged".
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace tarn_test {

struct SameTickChange {
  const char* name;
  std::function<void(const std::filesystem::path& file, const std::filesystem::path& other_link)> change;
};

inline std::vector<SameTickChange> same_tick_changes() {
  namespace fs = std::filesystem;
  auto mtime_of = [](const fs::path& file) {
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0);
    return st.st_mtim;
  };
  auto keep_mtime = [](const fs::path& file, const struct timespec& mtime) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, mtime};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  };
  return {
      {"unchanged", [](const fs::path&, const fs::path&) {}},
      {"same size", [](const fs::path& f, const fs::path&) { write_file(f, "bbbb"); }},
      {"same size and mtime",
       [=](const fs::path& f, const fs::path&) {
         const auto before = mtime_of(f);
         write_file(f, "bbbb");
         keep_mtime(f, before);
       }},
      {"replaced by rename",
       [=](const fs::path& f, const fs::path&) {
         const auto before = mtime_of(f);
         write_file(f.string() + ".new", "bbbb");
         keep_mtime(f.string() + ".new", before);
         fs::rename(f.string() + ".new", f);
       }},
      {"written through a hard link outside",
       [=](const fs::path& f, const fs::path& other) {
         const auto before = mtime_of(f);
         write_file(other, "bbbb");
         keep_mtime(f, before);
       }},
  };
}

}  // namespace tarn_test
