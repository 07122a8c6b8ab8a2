// LD_PRELOAD library that counts heap allocations per thread name, for the pipeline's
// "no per-packet allocation" figures:
//
//   ALLOC_COUNT_OUT=/tmp/counts.txt LD_PRELOAD=build/release/bench/alloc/liballoc_count.so
//       SLIPGATE_SOURCE=pcap:/tmp/c10k.pcap QOR_DUDI_SOCKET=/tmp/d.sock qor-dudi
//
// At exit (exit or _exit) it writes, into ALLOC_COUNT_OUT.<pid>, one "thread-name count
// threads" line per name, threads of one name summed. It allocates nothing itself: glibc's own
// entry points do the work. ALLOC_COUNT_TRACE=PREFIX (with ALLOC_COUNT_OUT) also writes the call
// stack of every ALLOC_COUNT_EVERY-th (default 1) allocation of threads whose name starts with
// PREFIX into ALLOC_COUNT_OUT.<pid>.stacks (symbolise with addr2line or read the names).
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
}

namespace {

constexpr int kSlots = 1024;
struct Slot {
  std::atomic<uint64_t> count{0};
  char name[16] = {};
};
Slot slots[kSlots];
std::atomic<int> used{0};
thread_local int mine = -1;
std::atomic<bool> dumped{false};

Slot* slot() {
  if (mine < 0) {
    const int claimed = used.fetch_add(1);
    mine = claimed < kSlots ? claimed : kSlots - 1;
    std::strcpy(slots[mine].name, mine == 0 ? "main" : "unnamed");
  }
  return &slots[mine];
}

thread_local bool tracing = false;
std::atomic<int> traceFd{-2};
const char* tracePrefix = nullptr;
uint64_t traceEvery = 1;

void openTrace() {
  int expected = -2;
  if (!traceFd.compare_exchange_strong(expected, -1)) return;
  const char* prefix = getenv("ALLOC_COUNT_TRACE");
  const char* path = getenv("ALLOC_COUNT_OUT");
  if (prefix == nullptr || path == nullptr) return;
  if (const char* every = getenv("ALLOC_COUNT_EVERY")) traceEvery = strtoull(every, nullptr, 10);
  if (traceEvery == 0) traceEvery = 1;
  char name[4096];
  std::snprintf(name, sizeof name, "%s.%d.stacks", path, static_cast<int>(getpid()));
  tracePrefix = prefix;
  traceFd.store(open(name, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644));
}

void count() {
  Slot* s = slot();
  const uint64_t n = s->count.fetch_add(1, std::memory_order_relaxed);
  if (tracing) return;
  tracing = true;
  openTrace();
  const int fd = traceFd.load();
  if (fd >= 0 && std::strncmp(s->name, tracePrefix, std::strlen(tracePrefix)) == 0 &&
      n % traceEvery == 0) {
    void* frames[24];
    const int depth = backtrace(frames, 24);
    char head[64];
    const int len = std::snprintf(head, sizeof head, "-- %s\n", s->name);
    if (write(fd, head, static_cast<size_t>(len)) >= 0) backtrace_symbols_fd(frames, depth, fd);
  }
  tracing = false;
}

void dump() {
  if (dumped.exchange(true)) return;
  const char* path = getenv("ALLOC_COUNT_OUT");
  if (path == nullptr) return;
  // One file per process: a child that ends first must not hide its parent's counts.
  char name[4096];
  std::snprintf(name, sizeof name, "%s.%d", path, static_cast<int>(getpid()));
  const int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  const int n = used.load() < kSlots ? used.load() : kSlots;
  bool done[kSlots] = {};
  for (int i = 0; i < n; ++i) {
    if (done[i]) continue;
    uint64_t total = 0;
    int threads = 0;
    for (int j = i; j < n; ++j) {
      if (!done[j] && std::strcmp(slots[i].name, slots[j].name) == 0) {
        total += slots[j].count.load();
        ++threads;
        done[j] = true;
      }
    }
    char line[96];
    const int len = std::snprintf(line, sizeof line, "%s %llu %d\n", slots[i].name,
                                  static_cast<unsigned long long>(total), threads);
    if (write(fd, line, static_cast<size_t>(len)) < 0) break;
  }
  close(fd);
}

__attribute__((destructor)) void atExit() { dump(); }

}  // namespace

extern "C" {

void* malloc(size_t n) {
  count();
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) {
  count();
  return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) {
  count();
  return __libc_realloc(p, n);
}
void* memalign(size_t alignment, size_t n) {
  count();
  return __libc_memalign(alignment, n);
}
void* aligned_alloc(size_t alignment, size_t n) {
  count();
  return __libc_memalign(alignment, n);
}
int posix_memalign(void** out, size_t alignment, size_t n) {
  count();
  void* p = __libc_memalign(alignment, n);
  if (p == nullptr) return 12;  // ENOMEM
  *out = p;
  return 0;
}

int pthread_setname_np(pthread_t thread, const char* name) {
  using Real = int (*)(pthread_t, const char*);
  static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "pthread_setname_np"));
  if (pthread_equal(thread, pthread_self()) != 0) {
    Slot* s = slot();
    std::strncpy(s->name, name, sizeof s->name - 1);
  }
  return real ? real(thread, name) : 0;
}

void _exit(int status) {
  dump();
  syscall(SYS_exit_group, status);
  __builtin_unreachable();
}

}  // extern "C"
