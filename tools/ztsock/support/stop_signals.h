// StopSignals: SIGINT and SIGTERM as events a thread waits for, instead of
// asynchronous handlers, for the subcommands that serve until stopped.
#ifndef ZTSOCK_TOOLS_ZTSOCK_SUPPORT_STOP_SIGNALS_H
#define ZTSOCK_TOOLS_ZTSOCK_SUPPORT_STOP_SIGNALS_H

#include <pthread.h>
#include <signal.h>

namespace zt::tool {

// Blocks both signals in the constructing thread, so every thread started
// afterwards (the instrument's, the driver's listener threads) inherits the
// mask and the signals stay pending until wait() takes them. Construct it
// on the main thread before any other thread exists; the destructor
// restores the old mask. Not copyable.
class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals &) = delete;
  StopSignals &operator=(const StopSignals &) = delete;

  // Waits for SIGINT or SIGTERM and returns its number. Any thread.
  int wait() const;
  // Ends a wait() on `thread` from another thread, as if SIGTERM had come.
  static void interrupt(pthread_t thread);

 private:
#ifndef _WIN32  // stop_signals_win32.cc masks nothing
  sigset_t signals_;
  sigset_t previous_;
#endif
};

}  // namespace zt::tool

#endif
