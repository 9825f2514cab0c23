/*
 * Puts a thin layer over SQLite's default VFS and makes it the new default, so a test can stop a
 * thread inside a WAL sync or be told just before a main database file closes. Calls go on to the
 * base VFS; only open, close and sync add anything. The test side and the SQLite side meet in one
 * State under a mutex. Connections opened before install keep the old VFS. A test arms the hold,
 * waits until a sync is held, and then has to release it.
 */
#include "tests/support/test_vfs.hpp"

#include <sqlite3.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace tarn_test {
namespace {

// armed means the next WAL sync shall stop; held means a thread is stopped there. The sync turns
// armed into held, and release clears both.
struct State {
  std::mutex mu;
  std::condition_variable cv;
  bool armed = false;
  bool held = false;
  std::function<void(const std::string&)> on_close;
};
// Allocated and never freed, so a database closed during static destruction still finds a live
// mutex.
State& state() {
  static auto* s = new State;
  return *s;
}

// Set by install before the layer is registered, so it is in place whenever SQLite calls the
// functions below.
sqlite3_vfs* base_vfs = nullptr;

// Our file: the base VFS's file lives right behind it.
struct File {
  // Has to stay the first member: SQLite sees only a sqlite3_file pointer, and file_of casts that
  // back to File.
  sqlite3_file head;
  bool wal;
  bool main_db;
  std::string path;
  // If sizeof(File) is 48, the base file begins at byte 48 of the block; install asks SQLite for
  // the room.
  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};
File* file_of(sqlite3_file* f) { return reinterpret_cast<File*>(f); }

int x_close(sqlite3_file* f) {
  File* file = file_of(f);
  if (file->main_db) {
    // The hook is copied under the lock and called without it, so it may itself use TestVfs
    // without deadlock. The base file is still open while it runs.
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard lock(state().mu);
      hook = state().on_close;
    }
    if (hook) hook(file->path);
  }
  const int rc = file->real()->pMethods->xClose(file->real());
  // SQLite frees the block as raw memory, so the string that x_open constructed there must be
  // destroyed by hand.
  file->path.~basic_string();
  return rc;
}
int x_read(sqlite3_file* f, void* p, int n, sqlite3_int64 o) {
  return file_of(f)->real()->pMethods->xRead(file_of(f)->real(), p, n, o);
}
int x_write(sqlite3_file* f, const void* p, int n, sqlite3_int64 o) {
  return file_of(f)->real()->pMethods->xWrite(file_of(f)->real(), p, n, o);
}
int x_truncate(sqlite3_file* f, sqlite3_int64 size) {
  return file_of(f)->real()->pMethods->xTruncate(file_of(f)->real(), size);
}
int x_sync(sqlite3_file* f, int flags) {
  if (file_of(f)->wal) {
    std::unique_lock lock(state().mu);
    if (state().armed) {
      // Cleared at once so that only one sync is caught; later ones pass straight through.
      state().armed = false;
      state().held = true;
      state().cv.notify_all();
      // Waiting gives up the mutex, which lets wait_until_held and release get in. The real sync
      // happens only after the release, so until then the WAL data has not been synced by this
      // call.
      state().cv.wait(lock, [] { return !state().held; });
    }
  }
  return file_of(f)->real()->pMethods->xSync(file_of(f)->real(), flags);
}
int x_file_size(sqlite3_file* f, sqlite3_int64* size) {
  return file_of(f)->real()->pMethods->xFileSize(file_of(f)->real(), size);
}
int x_lock(sqlite3_file* f, int l) { return file_of(f)->real()->pMethods->xLock(file_of(f)->real(), l); }
int x_unlock(sqlite3_file* f, int l) { return file_of(f)->real()->pMethods->xUnlock(file_of(f)->real(), l); }
int x_check_reserved(sqlite3_file* f, int* out) {
  return file_of(f)->real()->pMethods->xCheckReservedLock(file_of(f)->real(), out);
}
int x_file_control(sqlite3_file* f, int op, void* arg) {
  return file_of(f)->real()->pMethods->xFileControl(file_of(f)->real(), op, arg);
}
int x_sector_size(sqlite3_file* f) { return file_of(f)->real()->pMethods->xSectorSize(file_of(f)->real()); }
int x_device(sqlite3_file* f) {
  return file_of(f)->real()->pMethods->xDeviceCharacteristics(file_of(f)->real());
}
int x_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** p) {
  return file_of(f)->real()->pMethods->xShmMap(file_of(f)->real(), region, size, extend, p);
}
int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return file_of(f)->real()->pMethods->xShmLock(file_of(f)->real(), offset, n, flags);
}
void x_shm_barrier(sqlite3_file* f) { file_of(f)->real()->pMethods->xShmBarrier(file_of(f)->real()); }
int x_shm_unmap(sqlite3_file* f, int del) {
  return file_of(f)->real()->pMethods->xShmUnmap(file_of(f)->real(), del);
}
int x_fetch(sqlite3_file* f, sqlite3_int64 o, int n, void** p) {
  return file_of(f)->real()->pMethods->xFetch(file_of(f)->real(), o, n, p);
}
int x_unfetch(sqlite3_file* f, sqlite3_int64 o, void* p) {
  return file_of(f)->real()->pMethods->xUnfetch(file_of(f)->real(), o, p);
}

// Filled by position, so the order must match SQLite's struct. Version 3 tells SQLite that the
// table reaches as far as the shared-memory and fetch entries.
const sqlite3_io_methods io_methods = {
    3,          x_close,       x_read,           x_write,        x_truncate,    x_sync,   x_file_size,
    x_lock,     x_unlock,      x_check_reserved, x_file_control, x_sector_size, x_device, x_shm_map,
    x_shm_lock, x_shm_barrier, x_shm_unmap,      x_fetch,        x_unfetch,
};

int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  File* file = file_of(f);
  // SQLite calls xClose on a file whose pMethods is set, even after a failed open. It stays null
  // until the File is complete, so x_close never meets an unconstructed path.
  file->head.pMethods = nullptr;
  const int rc = base_vfs->xOpen(base_vfs, name, file->real(), flags, out_flags);
  if (rc != SQLITE_OK) return rc;
  file->wal = (flags & SQLITE_OPEN_WAL) != 0;
  file->main_db = (flags & SQLITE_OPEN_MAIN_DB) != 0;
  // The block is raw memory, so the string is constructed in place. SQLite passes a null name for
  // temporary files, which becomes an empty path.
  new (&file->path) std::string(name != nullptr ? name : "");
  file->head.pMethods = &io_methods;
  return SQLITE_OK;
}

// This and the functions below pass base_vfs instead of the pointer they received, because the
// base functions expect their own VFS object.
int x_delete(sqlite3_vfs*, const char* name, int sync_dir) {
  return base_vfs->xDelete(base_vfs, name, sync_dir);
}
int x_access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return base_vfs->xAccess(base_vfs, name, flags, out);
}
int x_full_pathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return base_vfs->xFullPathname(base_vfs, name, n, out);
}
void* x_dl_open(sqlite3_vfs*, const char* name) { return base_vfs->xDlOpen(base_vfs, name); }
void x_dl_error(sqlite3_vfs*, int n, char* out) { base_vfs->xDlError(base_vfs, n, out); }
void (*x_dl_sym(sqlite3_vfs*, void* h, const char* sym))(void) { return base_vfs->xDlSym(base_vfs, h, sym); }
void x_dl_close(sqlite3_vfs*, void* h) { base_vfs->xDlClose(base_vfs, h); }
int x_randomness(sqlite3_vfs*, int n, char* out) { return base_vfs->xRandomness(base_vfs, n, out); }
int x_sleep(sqlite3_vfs*, int us) { return base_vfs->xSleep(base_vfs, us); }
int x_current_time(sqlite3_vfs*, double* out) { return base_vfs->xCurrentTime(base_vfs, out); }
int x_last_error(sqlite3_vfs*, int n, char* out) { return base_vfs->xGetLastError(base_vfs, n, out); }
int x_current_time_int64(sqlite3_vfs*, sqlite3_int64* out) {
  return base_vfs->xCurrentTimeInt64(base_vfs, out);
}

}  // namespace

// The static's initializer runs once even with several threads, and later calls return the same
// object. If it throws, the next call tries again.
TestVfs& TestVfs::install() {
  static TestVfs* vfs = [] {
    // Must come before the registration: afterwards the default is this layer, and forwarding
    // would call itself without end.
    base_vfs = sqlite3_vfs_find(nullptr);
    if (base_vfs == nullptr) throw std::runtime_error("no default sqlite vfs");
    // SQLite keeps the pointer after registration, so the object has to be static.
    static sqlite3_vfs shim{};
    // Version 2 is the one that adds xCurrentTimeInt64; the later system-call entries are not
    // offered.
    shim.iVersion = 2;
    // SQLite allocates this much for each file: with 48 bytes for File and 120 for the base file,
    // 168.
    shim.szOsFile = static_cast<int>(sizeof(File)) + base_vfs->szOsFile;
    shim.mxPathname = base_vfs->mxPathname;
    shim.zName = "tarn-test";
    shim.xOpen = x_open;
    shim.xDelete = x_delete;
    shim.xAccess = x_access;
    shim.xFullPathname = x_full_pathname;
    shim.xDlOpen = x_dl_open;
    shim.xDlError = x_dl_error;
    shim.xDlSym = x_dl_sym;
    shim.xDlClose = x_dl_close;
    shim.xRandomness = x_randomness;
    shim.xSleep = x_sleep;
    shim.xCurrentTime = x_current_time;
    shim.xGetLastError = x_last_error;
    shim.xCurrentTimeInt64 = x_current_time_int64;
    // The 1 makes it the default, so code that names no VFS goes through it.
    if (sqlite3_vfs_register(&shim, 1) != SQLITE_OK) throw std::runtime_error("cannot register the test vfs");
    return new TestVfs;
  }();
  return *vfs;
}

// Only arms and returns at once; the stop happens in whichever thread next syncs a WAL file.
void TestVfs::hold_next_wal_sync() {
  std::lock_guard lock(state().mu);
  state().armed = true;
}

// True as soon as a sync is held, also when that was so before the call; false when the limit
// passes first.
bool TestVfs::wait_until_held(std::chrono::milliseconds limit) {
  std::unique_lock lock(state().mu);
  return state().cv.wait_for(lock, limit, [] { return state().held; });
}

// Also disarms a hold that no sync has met yet, and does nothing when neither flag is set.
// Everyone is woken because waiters for both conditions share one variable.
void TestVfs::release() {
  std::lock_guard lock(state().mu);
  state().armed = false;
  state().held = false;
  state().cv.notify_all();
}

// Replaces the earlier hook, and an empty function turns it off. A close that has already copied
// the old hook may still run it.
void TestVfs::on_main_db_close(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(state().mu);
  state().on_close = std::move(hook);
}

}  // namespace tarn_test
