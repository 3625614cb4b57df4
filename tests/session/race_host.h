/* race_host: host threads written in C, as a host's worst threads would
 * use the driver: several pthreads calling the entry table on one session
 * at once, with nothing in between that could hide a race (no locks of a
 * host library, no interpreter).
 *
 * The records a stream carries are ZT_RACE_RECORD_SIZE bytes each: 'R',
 * seven decimal digits (the record's number) and a line feed. An end
 * marker has the same shape with 'E' in place of 'R'; a reader stops at the
 * first one it reads, so a stream for n readers ends with n markers. */
#ifndef ZTSOCK_TESTS_SESSION_RACE_HOST_H
#define ZTSOCK_TESTS_SESSION_RACE_HOST_H

#include <stdint.h>

#include "ztsock/ztsock.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZT_RACE_RECORD_SIZE 9
#define ZT_RACE_MAX_THREADS 32

/* Writes record (or, with end set, an end marker) numbered n into out,
 * ZT_RACE_RECORD_SIZE bytes. */
void ztRaceFormat(char *out, uint32_t n, int end);

typedef struct ZtRaceReaders {
  /* ---- set by the caller */
  const ZtDriverEntryTable *table;
  void *session;
  int threads;        /* at most ZT_RACE_MAX_THREADS */
  uint32_t flags;     /* read flags: ZT_READ_FLAG_TERM_BYTE or 0 */
  uint32_t termByte;  /* with the flag */
  uint32_t readSize;  /* the size of every read */
  uint32_t timeoutMs; /* of every read */
  /* Non-zero when the line feed is the commander's termination character:
   * a piece then arrives without it (a zero byte in its place). */
  int termCharMode;
  uint32_t records;    /* the stream's records are numbered 0 .. records-1 */
  unsigned char *seen; /* records counters, zeroed by the caller */
  /* ---- results */
  int torn;     /* successful reads that were not one whole record or marker */
  int ends;     /* end markers read */
  int failures; /* reads that returned a failure status (the reader stops) */
  int32_t lastFailure; /* the status of the last of them */
} ZtRaceReaders;

/* Runs r->threads readers on r->session until each has read an end marker
 * or failed, and counts what they delivered into r. 0 when every thread
 * was started and joined. */
int ztRaceRead(ZtRaceReaders *r);

/* Runs threads writers on session at once; writer i makes blocks writes of
 * blockSize bytes (at most 1 MiB), each filled with the letter 'A' + i.
 * The number of writes that failed or sent less than the whole block. */
int ztRaceWrite(const ZtDriverEntryTable *table, void *session, int threads,
                int blocks, uint32_t blockSize, uint32_t timeoutMs);

/* Readers that each make one read without a deadline, ending at a line
 * feed, for a test that ends the reads from outside (data, close, unload). */
typedef struct ZtBlockedReader {
  const ZtDriverEntryTable *table; /* set by the caller */
  void *session;                   /* set by the caller */
  volatile int tid; /* the thread's id once it is about to read */
  int32_t status;   /* the read's status, once joined */
  uint32_t count;   /* the bytes it delivered */
  uintptr_t thread; /* internal */
} ZtBlockedReader;

/* Starts one thread per reader; 0 when all started. */
int ztStartBlockedReaders(ZtBlockedReader *readers, int n);
/* Joins them; afterwards status and count hold each read's result. */
void ztJoinBlockedReaders(ZtBlockedReader *readers, int n);

#ifdef __cplusplus
}
#endif

#endif
