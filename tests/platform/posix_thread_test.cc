// POSIX-only guarantees of the thread layer: host signals never land on the
// driver's threads, and a priority raise moves the calling thread alone.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include "platform/thread.h"

namespace {

// Carries the mask out of the new thread. It needs no lock, because the test reads it after the
// join.
struct MaskSeen {
  sigset_t mask;
};

void readMask(void *arg) {
  // With a null new set the SIG_BLOCK argument has no effect: the call just reports the current
  // mask.
  pthread_sigmask(SIG_BLOCK, nullptr, &static_cast<MaskSeen *>(arg)->mask);
}

TEST(PosixThread, NewThreadBlocksSignalsAndStarterKeepsItsMask) {
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, nullptr, &before);
  MaskSeen seen;
  sigemptyset(&seen.mask);
  const plat::ThreadHandle t = plat::startThread(readMask, &seen);
  ASSERT_NE(t, 0u);
  plat::joinThread(t);
  for (int sig :
       {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, SIGPIPE, SIGCHLD, SIGALRM}) {
    EXPECT_TRUE(sigismember(&seen.mask, sig)) << "signal " << sig;
  }
  sigset_t after;
  pthread_sigmask(SIG_BLOCK, nullptr, &after);
  for (int sig = 1; sig < 32; ++sig) {
    EXPECT_EQ(sigismember(&after, sig), sigismember(&before, sig))
        << "signal " << sig;
  }
}

struct Raise {
  int before = 0, after = 0;
  bool raised = false;
};

int niceOfThisThread() {
  // Linux keeps a nice value for each thread and accepts a thread id with PRIO_PROCESS. The
  // process id would name the main thread instead.
  return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
}

void raiseAndLook(void *arg) {
  auto *r = static_cast<Raise *>(arg);
  r->before = niceOfThisThread();
  r->raised = plat::raiseThreadPriority();
  r->after = niceOfThisThread();
}

TEST(PosixThread, PriorityRaiseMovesOnlyTheCallingThread) {
  const int mine = niceOfThisThread();
  Raise r;
  const plat::ThreadHandle t = plat::startThread(raiseAndLook, &r);
  ASSERT_NE(t, 0u);
  plat::joinThread(t);
  if (r.raised) {
    // A lower nice value is a higher priority. From 0 the result must be below 0; from -20, the
    // lowest value, it cannot fall further, so the bound becomes -19 and staying at -20 passes.
    EXPECT_LT(r.after, r.before == -20 ? -19 : r.before);
  } else {
    // The system may refuse a raise for lack of privilege; a refused one must leave the value
    // alone.
    EXPECT_EQ(r.after, r.before);
  }
  EXPECT_EQ(niceOfThisThread(), mine);
  RecordProperty("raised", r.raised ? "yes" : "no");
}

}  // namespace
