#include "tools/ztsock/support/stop_signals.h"

namespace zt::tool {

StopSignals::StopSignals() {
  sigemptyset(&signals_);
  sigaddset(&signals_, SIGINT);
  sigaddset(&signals_, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals_, &previous_);
}

StopSignals::~StopSignals() {
  // A signal that came after the last wait() would be delivered (and kill
  // the process) once unblocked; the tool is ending anyway, so take it.
  sigset_t pending;
  sigpending(&pending);
  while (sigismember(&pending, SIGINT) || sigismember(&pending, SIGTERM)) {
    int taken = 0;
    sigwait(&signals_, &taken);
    sigpending(&pending);
  }
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

int StopSignals::wait() const {
  int taken = 0;
  sigwait(&signals_, &taken);
  return taken;
}

void StopSignals::interrupt(pthread_t thread) { pthread_kill(thread, SIGTERM); }

}  // namespace zt::tool
