// Preloaded into tarn-core by a test (LD_PRELOAD): tells on standard error
// which thread, the main thread (the engine's) or another (the blocking
// pool's), opens the time-zone folder, looks up a program named
// "tarn-probe-server" on PATH, and starts it, once for each, then does as
// asked.
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <sched.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <string.h>
#include <unistd.h>

#define PROBE "tarn-probe-server"

static DIR* (*real_opendir)(const char*);
static int (*real_access)(const char*, int);
static int (*real_execve)(const char*, char* const[], char* const[]);
static int (*real_clone)(int (*)(void*), void*, int, void*, ...);

// Resolved before any thread starts, since the started child runs in the
// parent's memory (CLONE_VM) until it execs, where a lookup could take a lock
// another thread holds; and again at a first call that comes sooner, from
// another library's initialisation.
__attribute__((constructor)) static void resolve(void) {
  real_opendir = (DIR * (*)(const char*)) dlsym(RTLD_NEXT, "opendir");
  real_access = (int (*)(const char*, int))dlsym(RTLD_NEXT, "access");
  real_execve = (int (*)(const char*, char* const[], char* const[]))dlsym(RTLD_NEXT, "execve");
  real_clone = (int (*)(int (*)(void*), void*, int, void*, ...))dlsym(RTLD_NEXT, "clone");
}

static void tell_once(atomic_int* told, const char* line) {
  if (atomic_exchange(told, 1)) return;
  ssize_t n = write(2, line, strlen(line));
  (void)n;
}

static int on_main(void) { return gettid() == getpid(); }

static atomic_int told[6];

DIR* opendir(const char* name) {
  if (!real_opendir) resolve();
  if (name && strstr(name, "zoneinfo")) {
    if (on_main())
      tell_once(&told[0], "zone folder opened on the main thread\n");
    else
      tell_once(&told[1], "zone folder opened on another thread\n");
  }
  return real_opendir(name);
}

int access(const char* path, int mode) {
  if (!real_access) resolve();
  if (path && strstr(path, PROBE)) {
    if (on_main())
      tell_once(&told[2], "program looked up on the main thread\n");
    else
      tell_once(&told[3], "program looked up on another thread\n");
  }
  return real_access(path, mode);
}

// The child of clone() without CLONE_SETTLS runs with its parent thread's
// thread-local storage, so its exec can tell which thread started it.
static __thread int cloned_on_main;

int clone(int (*fn)(void*), void* stack, int flags, void* arg, ...) {
  va_list ap;
  va_start(ap, arg);
  pid_t* parent_tid = va_arg(ap, pid_t*);
  void* tls = va_arg(ap, void*);
  pid_t* child_tid = va_arg(ap, pid_t*);
  va_end(ap);
  if (!real_clone) resolve();
  cloned_on_main = on_main();
  return real_clone(fn, stack, flags, arg, parent_tid, tls, child_tid);
}

int execve(const char* path, char* const argv[], char* const envp[]) {
  if (!real_execve) resolve();
  if (path && strstr(path, PROBE)) {
    if (cloned_on_main)
      tell_once(&told[4], "program started on the main thread\n");
    else
      tell_once(&told[5], "program started on another thread\n");
  }
  return real_execve(path, argv, envp);
}
