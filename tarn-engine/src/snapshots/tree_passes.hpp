// Passes over every byte of a FileTree (its files' digests, its digest, a
// comparison with another tree) for callers on the engine thread, whose
// trees may hold hundreds of megabytes: each runs on the blocking pool over
// the trees lent to it (runtime/lend.hpp), and a large tree's files are
// hashed by several pool threads at once. The blocking forms are for code
// already on the pool.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tarn-engine/src/snapshots/file_tree.hpp"

namespace tarn_engine::snapshots {

// (path, contents or none when removed), in path order: FileTree::changes_from.
using Changes = std::vector<std::pair<std::string, std::optional<std::string>>>;

// digest_hex of each file's contents, in path order. Blocking, on a pool
// thread: the files of a large tree are shared with other pool threads, which
// this one waits for.
std::vector<std::string> content_digests(const FileTree& tree);
// The tree's digest, kept in it as FileTree::digest keeps it; blocking, as
// content_digests.
std::string digest_now(const FileTree& tree);

// The tree's digest: the kept one, else made on the pool.
boost::asio::awaitable<std::string> digest(FileTree& tree);
// tree.changed_paths(base) and tree.changes_from(base), made on the pool;
// nothing when both trees keep the same digest.
boost::asio::awaitable<std::vector<std::string>> changed_paths(FileTree& tree, FileTree& base);
boost::asio::awaitable<Changes> changes_from(FileTree& tree, FileTree& base);

}  // namespace tarn_engine::snapshots
