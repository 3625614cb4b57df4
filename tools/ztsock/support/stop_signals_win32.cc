// StopSignals on Windows: Ctrl+C, Ctrl+Break and the console closing
// (SIGINT, and SIGTERM for the others) reach wait() through the console's
// handler thread and one event.
// clang-format off
#include <windows.h>
// clang-format on

#include <atomic>

#include "tools/ztsock/support/stop_signals.h"

namespace zt::tool {
namespace {

// One per process, as the console's handlers are: set by the handler
// thread or interrupt(), waited on by wait().
HANDLE stopEvent() {
  static HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event;
}
std::atomic<int> stopSignal{0};

BOOL WINAPI onConsoleEvent(DWORD kind) {
  stopSignal = kind == CTRL_C_EVENT ? SIGINT : SIGTERM;
  SetEvent(stopEvent());
  // Handled: the tool stops its servers and returns from main itself.
  return TRUE;
}

}  // namespace

StopSignals::StopSignals() {
  ResetEvent(stopEvent());
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

StopSignals::~StopSignals() { SetConsoleCtrlHandler(onConsoleEvent, FALSE); }

int StopSignals::wait() const {
  WaitForSingleObject(stopEvent(), INFINITE);
  return stopSignal.load();
}

void StopSignals::interrupt(pthread_t) {
  stopSignal = SIGTERM;
  SetEvent(stopEvent());
}

}  // namespace zt::tool
