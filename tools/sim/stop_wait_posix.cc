#include <pthread.h>
#include <signal.h>

#include <csignal>

#include "tools/sim/stop_wait.h"

namespace zt::sim {
namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void catchStopRequests() {
  // A shell without job control starts background commands with SIGINT
  // ignored; scripts that run the instrument in the background still stop
  // it with SIGINT, and an ignored signal would never reach sigwait.
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  // Blocked before the service thread exists, so that it inherits the mask
  // and the signals reach sigwait below.
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void waitForStop() {
  sigset_t set = stopSignals();
  int signal = 0;
  sigwait(&set, &signal);
}

}  // namespace zt::sim
