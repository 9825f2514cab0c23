// Removal of a folder and everything in it by descriptor: every entry is
// reached from its parent's descriptor and a link is removed as a link, so a
// link a sandboxed command or an agent left (or a folder swapped for one)
// never leads the removal outside. Blocking: call it on the pool.
#pragma once
#include <filesystem>
#include <string_view>

namespace tarn_engine::util {

// Removes the entry `name` (one path component) of the open folder `parent`
// with all it holds; true when nothing is left at the name.
bool remove_tree_at(int parent, std::string_view name);
// The same for a folder given by its path, whose own last step is no link.
bool remove_tree(const std::filesystem::path& folder);

}  // namespace tarn_engine::util
