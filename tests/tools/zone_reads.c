// Preloaded into tarn-core by a test (LD_PRELOAD): tells on standard error
// which thread opens the time-zone folder, the main thread (the engine's) or
// another (the blocking pool's), once for each, then opens it as asked.
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <stdatomic.h>
#include <string.h>
#include <unistd.h>

static atomic_int told_main;
static atomic_int told_other;

static void tell_once(atomic_int* told, const char* line) {
  if (atomic_exchange(told, 1)) return;
  ssize_t n = write(2, line, strlen(line));
  (void)n;
}

DIR* opendir(const char* name) {
  DIR* (*real)(const char*) = (DIR * (*)(const char*)) dlsym(RTLD_NEXT, "opendir");
  if (name && strstr(name, "zoneinfo")) {
    if (gettid() == getpid())
      tell_once(&told_main, "zone folder opened on the main thread\n");
    else
      tell_once(&told_other, "zone folder opened on another thread\n");
  }
  return real(name);
}
