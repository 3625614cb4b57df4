// clang-format off
#include <windows.h>
// clang-format on

#include "tools/sim/stop_wait.h"

namespace zt::sim {
namespace {

// Set by the console's handler thread, waited on by main.
HANDLE stopEvent = nullptr;

BOOL WINAPI onConsoleEvent(DWORD) {
  SetEvent(stopEvent);
  // Handled: the process ends by returning from main, after the
  // instrument has stopped.
  return TRUE;
}

}  // namespace

void catchStopRequests() {
  stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

void waitForStop() { WaitForSingleObject(stopEvent, INFINITE); }

}  // namespace zt::sim
