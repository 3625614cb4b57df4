#define _GNU_SOURCE
#include "tests/session/race_host.h"

#include <pthread.h>
#include <stdio.h>
#include <string.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/syscall.h>
#include <unistd.h>
#endif

void ztRaceFormat(char *out, uint32_t n, int end) {
  char text[ZT_RACE_RECORD_SIZE + 1];
  snprintf(text, sizeof text, "%c%07u\n", end ? 'E' : 'R', n % 10000000u);
  memcpy(out, text, ZT_RACE_RECORD_SIZE);
}

/* ---- many readers of one stream */

typedef struct Shared {
  ZtRaceReaders *r;
  pthread_mutex_t lock; /* guards r's results and seen */
} Shared;

/* The number of a whole record, -1 for an end marker, -2 for anything else. */
static long parsePiece(const char *p, uint32_t count, int termCharMode) {
  const uint32_t whole =
      termCharMode ? ZT_RACE_RECORD_SIZE - 1 : ZT_RACE_RECORD_SIZE;
  const char last = termCharMode ? '\0' : '\n';
  if (count != whole || p[ZT_RACE_RECORD_SIZE - 1] != last) return -2;
  if (p[0] != 'R' && p[0] != 'E') return -2;
  long n = 0;
  for (int i = 1; i < ZT_RACE_RECORD_SIZE - 1; ++i) {
    if (p[i] < '0' || p[i] > '9') return -2;
    n = n * 10 + (p[i] - '0');
  }
  return p[0] == 'E' ? -1 : n;
}

static void *readerMain(void *arg) {
  Shared *shared = (Shared *)arg;
  ZtRaceReaders *r = shared->r;
  static __thread char buffer[8192];
  uint32_t size = r->readSize < sizeof buffer ? r->readSize : sizeof buffer;
  for (;;) {
    uint32_t count = 0, reason = 0;
    int32_t status = r->table->read(r->session, r->flags, r->timeoutMs,
                                    r->termByte, buffer, size, &count, &reason);
    pthread_mutex_lock(&shared->lock);
    int stop = 0;
    if (status != ZT_OK) {
      ++r->failures;
      r->lastFailure = status;
      stop = 1;
    } else {
      long n = parsePiece(buffer, count, r->termCharMode);
      if (n == -1) {
        ++r->ends;
        stop = 1;
      } else if (n < 0 || (uint32_t)n >= r->records) {
        ++r->torn;
      } else if (r->seen[n] < 255) {
        ++r->seen[n];
      }
    }
    pthread_mutex_unlock(&shared->lock);
    if (stop) return NULL;
  }
}

int ztRaceRead(ZtRaceReaders *r) {
  Shared shared;
  shared.r = r;
  pthread_mutex_init(&shared.lock, NULL);
  r->torn = r->ends = r->failures = 0;
  r->lastFailure = ZT_OK;
  pthread_t threads[ZT_RACE_MAX_THREADS];
  int started = 0;
  int n = r->threads < ZT_RACE_MAX_THREADS ? r->threads : ZT_RACE_MAX_THREADS;
  for (; started < n; ++started) {
    if (pthread_create(&threads[started], NULL, readerMain, &shared) != 0) {
      break;
    }
  }
  for (int i = 0; i < started; ++i) pthread_join(threads[i], NULL);
  pthread_mutex_destroy(&shared.lock);
  return started == r->threads ? 0 : -1;
}

/* ---- many writers on one session */

typedef struct Writer {
  const ZtDriverEntryTable *table;
  void *session;
  int index;
  int blocks;
  uint32_t blockSize;
  uint32_t timeoutMs;
  int failures;
} Writer;

static void *writerMain(void *arg) {
  Writer *w = (Writer *)arg;
  static __thread char block[1 << 20];
  uint32_t size = w->blockSize < sizeof block ? w->blockSize : sizeof block;
  memset(block, 'A' + w->index, size);
  for (int i = 0; i < w->blocks; ++i) {
    uint32_t count = 0;
    int32_t status = w->table->write(w->session, 0, w->timeoutMs, block,
                                     (int32_t)size, &count);
    if (status != ZT_OK || count != size) ++w->failures;
  }
  return NULL;
}

int ztRaceWrite(const ZtDriverEntryTable *table, void *session, int threads,
                int blocks, uint32_t blockSize, uint32_t timeoutMs) {
  Writer writers[ZT_RACE_MAX_THREADS];
  pthread_t ids[ZT_RACE_MAX_THREADS];
  int n = threads < ZT_RACE_MAX_THREADS ? threads : ZT_RACE_MAX_THREADS;
  int started = 0;
  for (; started < n; ++started) {
    Writer *w = &writers[started];
    w->table = table;
    w->session = session;
    w->index = started;
    w->blocks = blocks;
    w->blockSize = blockSize;
    w->timeoutMs = timeoutMs;
    w->failures = 0;
    if (pthread_create(&ids[started], NULL, writerMain, w) != 0) break;
  }
  int failures = (n - started) * blocks;
  for (int i = 0; i < started; ++i) {
    pthread_join(ids[i], NULL);
    failures += writers[i].failures;
  }
  return failures;
}

/* ---- readers blocked until something ends their reads */

/* The calling thread's id, as the test's process census lists threads. */
static int currentThreadId(void) {
#ifdef _WIN32
  return (int)GetCurrentThreadId();
#else
  return (int)syscall(SYS_gettid);
#endif
}

static void *blockedMain(void *arg) {
  ZtBlockedReader *b = (ZtBlockedReader *)arg;
  /* Copied before the id is published: once the test sees the id it may
   * unload the module, and the table belongs to the test's loader. */
  ZtReadFn read = b->table->read;
  char buffer[64];
  uint32_t count = 0, reason = 0;
  __atomic_store_n(&b->tid, currentThreadId(), __ATOMIC_RELEASE);
  b->status = read(b->session, ZT_READ_FLAG_TERM_BYTE, 0, '\n', buffer,
                   sizeof buffer, &count, &reason);
  b->count = count;
  return NULL;
}

int ztStartBlockedReaders(ZtBlockedReader *readers, int n) {
  for (int i = 0; i < n; ++i) readers[i].thread = 0;
  for (int i = 0; i < n; ++i) {
    readers[i].tid = 0;
    readers[i].status = -1;
    readers[i].count = 0;
    pthread_t t;
    if (pthread_create(&t, NULL, blockedMain, &readers[i]) != 0) return -1;
    readers[i].thread = (uintptr_t)t;
  }
  return 0;
}

void ztJoinBlockedReaders(ZtBlockedReader *readers, int n) {
  for (int i = 0; i < n; ++i) {
    if (readers[i].thread != 0) {
      pthread_join((pthread_t)readers[i].thread, NULL);
    }
  }
}
