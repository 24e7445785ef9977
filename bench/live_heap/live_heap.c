// A preload library for benchmarks: counts the heap blocks that the service
// (a process whose name starts with "tarnix_service") allocates, by usable
// size, and the connections it accepts. Every process of a bench run may
// load it; all others pass through untouched.
//
//   gcc -O2 -shared -fPIC -o /tmp/live_heap.so bench/live_heap/live_heap.c -ldl -pthread
//   LD_PRELOAD=/tmp/live_heap.so bench/system_mode/run --tests rate ...
//   touch /tmp/live_heap_dump   # at the moment of interest
//
// Within a tenth of a second of the touch (a thread of the library looks for
// the file, so an idle process answers too) each such process writes
// /tmp/live_heap.PID.txt: one line "size live made" per 16-byte size class
// (blocks alive now, blocks allocated so far), then "accepts N", then glibc's
// own account over all arenas (mallinfo2): "arena", "in_use", "free" and
// "mmapped" in bytes; the free bytes kept in the arenas are what a fragmented
// heap holds after the blocks in it are gone. A process answers each touch
// once (the file's change time tells touches apart); remove the file after.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

extern void* __libc_malloc(size_t);
extern void __libc_free(void*);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void* __libc_memalign(size_t, size_t);

#define CLASSES 8192
static _Atomic long live[CLASSES];
static _Atomic long made[CLASSES];
static _Atomic long accepts;
static int active = -1;

static int is_active(void) {
  if (active < 0) {
    char name[64] = {0};
    int fd = open("/proc/self/comm", O_RDONLY);
    if (fd >= 0) {
      if (read(fd, name, sizeof name - 1) < 0) name[0] = 0;
      close(fd);
    }
    active = strncmp(name, "tarnix_service", 14) == 0;
  }
  return active;
}

static void dump(void) {
  char path[64];
  snprintf(path, sizeof path, "/tmp/live_heap.%d.txt", (int)getpid());
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  char line[96];
  for (int i = 0; i < CLASSES; i++) {
    long n = atomic_load(&live[i]), m = atomic_load(&made[i]);
    if (n == 0 && m == 0) continue;
    int len = snprintf(line, sizeof line, "%d %ld %ld\n", i * 16, n, m);
    if (write(fd, line, (size_t)len) < 0) break;
  }
  int len = snprintf(line, sizeof line, "accepts %ld\n", atomic_load(&accepts));
  if (write(fd, line, (size_t)len) < 0) len = 0;
  struct mallinfo2 info = mallinfo2();
  len = snprintf(line, sizeof line, "arena %zu\nin_use %zu\nfree %zu\nmmapped %zu\n", info.arena,
                 info.uordblks, info.fordblks, info.hblkhd);
  if (write(fd, line, (size_t)len) < 0) len = 0;
  close(fd);
}

static void dump_if_asked(void) {
  static _Atomic long answered;
  struct stat st;
  if (stat("/tmp/live_heap_dump", &st) != 0) return;
  long touched = (long)st.st_ctim.tv_sec * 1000000000L + st.st_ctim.tv_nsec;
  long before = atomic_load(&answered);
  if (touched == before || !atomic_compare_exchange_strong(&answered, &before, touched)) return;
  dump();
}

static void* watch(void* unused) {
  (void)unused;
  for (;;) {
    usleep(100000);
    dump_if_asked();
  }
  return NULL;
}

__attribute__((constructor)) static void start_watch(void) {
  if (!is_active()) return;
  pthread_t thread;
  if (pthread_create(&thread, NULL, watch, NULL) == 0) pthread_detach(thread);
}

// The 16-byte size class of a live block; the last class takes every larger one.
static size_t class_of(void* p) {
  size_t c = malloc_usable_size(p) / 16;
  return c < CLASSES ? c : CLASSES - 1;
}

static void count(void* p, int delta) {
  if (!p || !is_active()) return;
  size_t c = class_of(p);
  atomic_fetch_add(&live[c], delta);
  if (delta < 0) return;
  atomic_fetch_add(&made[c], 1);
}

void* malloc(size_t n) {
  void* p = __libc_malloc(n);
  count(p, 1);
  return p;
}
void free(void* p) {
  count(p, -1);
  __libc_free(p);
}
void* calloc(size_t a, size_t b) {
  void* p = __libc_calloc(a, b);
  count(p, 1);
  return p;
}
void* realloc(void* old, size_t n) {
  // The old block is counted out only when it is gone.
  size_t before = old ? class_of(old) : 0;
  void* p = __libc_realloc(old, n);
  if (p && old && is_active()) atomic_fetch_add(&live[before], -1);
  count(p, 1);
  return p;
}
void* aligned_alloc(size_t a, size_t n) {
  void* p = __libc_memalign(a, n);
  count(p, 1);
  return p;
}
void* memalign(size_t a, size_t n) {
  void* p = __libc_memalign(a, n);
  count(p, 1);
  return p;
}
int posix_memalign(void** out, size_t a, size_t n) {
  void* p = __libc_memalign(a, n);
  if (!p) return 12;  // ENOMEM
  count(p, 1);
  *out = p;
  return 0;
}

static int counted(int fd) {
  if (fd >= 0 && is_active()) atomic_fetch_add(&accepts, 1);
  return fd;
}
int accept(int fd, struct sockaddr* a, socklen_t* l) {
  static int (*real)(int, struct sockaddr*, socklen_t*);
  if (!real) real = (int (*)(int, struct sockaddr*, socklen_t*))dlsym(RTLD_NEXT, "accept");
  return counted(real(fd, a, l));
}
int accept4(int fd, struct sockaddr* a, socklen_t* l, int flags) {
  static int (*real)(int, struct sockaddr*, socklen_t*, int);
  if (!real) real = (int (*)(int, struct sockaddr*, socklen_t*, int))dlsym(RTLD_NEXT, "accept4");
  return counted(real(fd, a, l, flags));
}
