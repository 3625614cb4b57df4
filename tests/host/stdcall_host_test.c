/* A Windows host built with stdcall as its default calling convention
 * (-mrtd), as some hosts are. It reaches the module only through the public
 * header's types, so what keeps its calls right is the convention the
 * header spells on each of them: the stack pointer must be the same after
 * every call as before it (a caller and a callee that disagree on who
 * removes the arguments leave it off by their size), and the callback the
 * driver calls, declared with the header's convention, must be reached.
 * Plain C with no test framework: the framework's own code is built with
 * the usual default convention and must not be mixed into this one. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include "ztsock/ztsock.h"

static int gFailures;
static int gReports;

static void ZT_CALL onReport(const char *text) {
  (void)text;
  ++gReports;
}

static void ZT_CALL onSrq(uintptr_t data) { (void)data; }

static void expect(int ok, const char *what) {
  if (!ok) {
    ++gFailures;
    printf("FAILED: %s\n", what);
  } else {
    printf("ok: %s\n", what);
  }
}

/* Runs one call with the stack pointer read right before and right after
 * it; the call's result goes to *result. */
#define CALL_KEEPS_STACK(result, call)                  \
  do {                                                  \
    uintptr_t before_, after_;                          \
    __asm__ volatile("movl %%esp, %0" : "=r"(before_)); \
    (result) = (call);                                  \
    __asm__ volatile("movl %%esp, %0" : "=r"(after_));  \
    expect(before_ == after_, "stack kept by " #call);  \
  } while (0)

int main(void) {
  HMODULE module = LoadLibraryA(ZT_MODULE_PATH);
  expect(module != NULL, "module loaded");
  if (module == NULL) return 1;
  ZtGetEntryFn getEntry;
  FARPROC symbol = GetProcAddress(module, "ztsock_getentry");
  expect(symbol != NULL, "export found undecorated");
  if (symbol == NULL) return 1;
  memcpy(&getEntry, &symbol, sizeof getEntry);

  static ZtDriverEntryTable table;
  static ZtDriverIdentity identity;
  int32_t status;
  CALL_KEEPS_STACK(status, getEntry(&table, &identity));
  expect(status == 11, "the export answers the name's length");

  ZtLogSink sink = {0, 0, onReport};
  ZtLogCallback registered;
  CALL_KEEPS_STACK(registered, table.setLogSink(&sink));
  expect(registered == onReport, "the log sink answers its callback");

  /* Every entry, with arguments it refuses without touching the network. */
  void *const notASession = (void *)(uintptr_t)0x5a5a5a50u;
  void *session = NULL;
  uint32_t count = 0, reason = 0;
  char buffer[8];
  CALL_KEEPS_STACK(
      status, table.open(0, 5025, 0, 0, "127.0.0.1", NULL, NULL, &session));
  expect(status == ZT_BAD_PARAMETER, "open without interface info");
  expect(gReports > 0, "the driver called the host's log callback");
  CALL_KEEPS_STACK(status, table.close(notASession));
  expect(status == ZT_BAD_SESSION, "close of no session");
  CALL_KEEPS_STACK(status, table.write(notASession, 0, 100, "x", 1, &count));
  expect(status == ZT_BAD_SESSION, "write to no session");
  CALL_KEEPS_STACK(status, table.read(notASession, 0, 100, '\n', buffer,
                                      sizeof buffer, &count, &reason));
  expect(status == ZT_BAD_SESSION, "read from no session");
  CALL_KEEPS_STACK(status, table.docmd(notASession, 0, 100, 9, 4, 0, buffer));
  expect(status == ZT_BAD_SESSION, "command to no session");
  CALL_KEEPS_STACK(status, table.installSrq(notASession, onSrq, 7));
  expect(status == ZT_BAD_SESSION, "SRQ handler for no session");
  CALL_KEEPS_STACK(status, table.stub7());
  expect(status == ZT_NOT_SUPPORTED, "stub slot");

  FreeLibrary(module);
  printf("%d failure(s)\n", gFailures);
  return gFailures == 0 ? 0 : 1;
}
