// ProcessCensus: the threads and open handles of this process as the system
// lists them, so that tests can tell whether the driver left a thread or a
// socket behind and what its threads are doing. One implementation per
// system: /proc on POSIX (process_census_posix.cc), Toolhelp and the
// process's handle count on Windows (process_census_win32.cc). Every figure
// is a snapshot; a thread that has just been joined may linger in the
// system's list for a moment, hence the bounded waits.
#ifndef ZTSOCK_TESTS_SUPPORT_PROCESS_CENSUS_H
#define ZTSOCK_TESTS_SUPPORT_PROCESS_CENSUS_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zt::testing {

// The threads of this process; -1 when the system would not say.
int threadCount();
// Their thread ids (kernel ids on Linux, Windows thread ids), ascending.
std::vector<int> threadIds();
// The calling thread's id, as threadIds() lists it.
int currentThreadId();
// Open descriptors (POSIX: /proc/self/fd without the listing's own) or
// sockets (Windows: the sockets among the process's handles). Only
// differences of two counts mean something.
int descriptorCount();

// One thread as the system reports it.
struct ThreadSample {
  char state = '?';         // 'R' running, 'S' sleeping, ...; '?' unknown
  int nice = 0;             // its nice value (lower runs first)
  std::uint64_t cpuNs = 0;  // time it has spent on a processor
};
// nullopt when the thread has gone. On Windows the state is always '?'
// (the system has no cheap way to tell), the nice value is the negated
// priority, and the time has the system's clock granularity.
std::optional<ThreadSample> sampleThread(int tid);

// Whether the thread sleeps in the system now (waiting for a socket, an
// event, a lock) rather than running: its state is 'S' on POSIX; on Windows
// its processor time stays the same across a short look. False once it
// has gone. A thread that spins in a busy wait never sleeps.
bool threadSleeps(int tid);

// The ids in after that are not in before.
std::vector<int> newThreads(const std::vector<int> &before,
                            const std::vector<int> &after);

// Checks condition until it holds or timeout passes (there is nothing to
// block on for these figures); returns whether it held.
bool holdsWithin(const std::function<bool()> &condition,
                 std::chrono::milliseconds timeout);

// Sets the variable in this process's environment, where the module's
// getenv sees it, or with nullopt removes it.
void setEnvironment(const char *name, const std::optional<std::string> &value);

// Whether the module at path is mapped into this process: /proc/self/maps
// on POSIX, the loader's list of modules on Windows.
bool moduleMapped(const char *path);

// How a child process run by runInChild ended.
struct ChildEnd {
  bool started = false;   // the child could be made at all
  bool finished = false;  // it ended within the bound (else it was killed)
  bool exited = false;    // by returning an exit code (not by a signal)
  int code = 0;           // its exit code, when exited
  int signal = 0;         // the signal that ended it (POSIX)
};
// Runs body in a child process and waits for it at most bound; the child's
// exit code is what body returned. POSIX forks; Windows starts this test
// program again for the current test alone, and in that child the same
// call runs body and exits (the test before it runs again there, so the
// body must not depend on what the parent did before the call). exit, not
// _exit: the leak checker of the sanitizer builds runs at exit.
ChildEnd runInChild(int (*body)(), std::chrono::milliseconds bound);

// Whether this Windows program runs under wine, whose sockets and threads
// differ from Windows' own in ways some tests must allow for; false on
// POSIX.
bool underWine();

}  // namespace zt::testing

#endif
