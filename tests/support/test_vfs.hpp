// TestVfs: a SQLite VFS over the platform's default one, registered as the
// new default, that lets a test stop the database at one exact point: the
// sync of a write-ahead log (the durable step of every COMMIT) is held until
// the test releases it, and each close of a main database file can be
// observed. Connections opened before `install` keep the VFS they had.
#pragma once
#include <chrono>
#include <functional>
#include <string>

namespace tarn_test {

class TestVfs {
 public:
  // Registers the VFS as the default once per process and returns it.
  static TestVfs& install();

  // The next sync of a write-ahead log waits in `release`.
  void hold_next_wal_sync();
  // True once a held sync is waiting.
  bool wait_until_held(std::chrono::milliseconds limit);
  void release();

  // Runs on the closing thread before a main database file is closed; empty
  // for none. Set it while no connection is being closed.
  void on_main_db_close(std::function<void(const std::string& path)> hook);
};

}  // namespace tarn_test
