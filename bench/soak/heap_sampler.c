// Loaded into the server by bench/soak/soak.py --heap (LD_PRELOAD): every SOAK_HEAP_EVERY
// seconds (default 10) it appends one line to SOAK_HEAP_FILE with what the allocator holds:
// the bytes in use, the bytes free in its arenas (held from the system but not in use), the
// bytes of large blocks mapped apart, and the number of arenas. Memory in use that grows is a
// leak or a growing structure; free memory that grows while the memory in use does not is the
// allocator's fragmentation. Under jemalloc (found by its `mallctl`) the figures are its own:
// in use is `stats.allocated`, free is `stats.resident` less that (pages not yet given back and
// the allocator's own metadata), nothing is mapped apart, arenas is `arenas.narenas`. The
// variables are removed at load, so that the server's child processes do not load it too.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static char path[4096];
static unsigned every = 10;

static int CountArenas(void) {
  char* xml = NULL;
  size_t len = 0;
  FILE* out = open_memstream(&xml, &len);
  if (!out) return -1;
  malloc_info(0, out);
  fclose(out);
  int arenas = 0;
  for (const char* p = xml; (p = strstr(p, "<heap nr=")) != NULL; ++p) ++arenas;
  free(xml);
  return arenas;
}

typedef int (*MallctlFn)(const char*, void*, size_t*, void*, size_t);

// jemalloc's statistics are a snapshot taken when the epoch advances.
static void JemallocSample(MallctlFn mallctl, size_t* in_use, size_t* free_kb, int* arenas) {
  uint64_t epoch = 1;
  size_t len = sizeof epoch;
  mallctl("epoch", &epoch, &len, &epoch, len);
  size_t allocated = 0, resident = 0;
  unsigned narenas = 0;
  len = sizeof allocated;
  mallctl("stats.allocated", &allocated, &len, NULL, 0);
  len = sizeof resident;
  mallctl("stats.resident", &resident, &len, NULL, 0);
  len = sizeof narenas;
  mallctl("arenas.narenas", &narenas, &len, NULL, 0);
  *in_use = allocated / 1024;
  *free_kb = resident > allocated ? (resident - allocated) / 1024 : 0;
  *arenas = (int)narenas;
}

static void* Run(void* unused) {
  (void)unused;
  MallctlFn mallctl = (MallctlFn)dlsym(RTLD_DEFAULT, "mallctl");
  for (;;) {
    sleep(every);
    size_t in_use, free_kb, mapped = 0;
    int arenas;
    if (mallctl) {
      JemallocSample(mallctl, &in_use, &free_kb, &arenas);
    } else {
      struct mallinfo2 m = mallinfo2();
      in_use = m.uordblks / 1024;
      free_kb = m.fordblks / 1024;
      mapped = m.hblkhd / 1024;
      arenas = CountArenas();
    }
    FILE* f = fopen(path, "a");
    if (!f) continue;
    fprintf(f, "%zu %zu %zu %d\n", in_use, free_kb, mapped, arenas);
    fclose(f);
  }
  return NULL;
}

__attribute__((constructor)) static void Start(void) {
  const char* file = getenv("SOAK_HEAP_FILE");
  if (!file) return;
  snprintf(path, sizeof path, "%s", file);
  const char* seconds = getenv("SOAK_HEAP_EVERY");
  if (seconds && atoi(seconds) > 0) every = (unsigned)atoi(seconds);
  unsetenv("SOAK_HEAP_FILE");
  unsetenv("SOAK_HEAP_EVERY");
  unsetenv("LD_PRELOAD");
  // The thread starts before the server's main blocks the signals it waits for: with every
  // signal blocked here, a SIGTERM still goes to the server's own handling.
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  pthread_t thread;
  if (pthread_create(&thread, NULL, Run, NULL) == 0) pthread_detach(thread);
  pthread_sigmask(SIG_SETMASK, &before, NULL);
}
