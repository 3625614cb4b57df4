// The DLL's entry notification. It only records why the module is going
// away; the driver's teardown itself runs from the module's static
// destructors, which the C runtime calls right after this function on the
// same notification (so they already see the flag).
//
// Unload and the loader lock: both notifications run with the system's
// loader lock held, and a thread that ends needs that lock for its own exit.
// The teardown therefore never waits for a thread to end: plat::joinThread
// waits only until the thread has left every instruction of this module (see
// thread.cc), which it does without the lock, and the thread finishes its
// exit inside the system once the loader lets go. At process exit nothing is
// torn down at all (processIsEnding), because the system has already stopped
// every other thread.
#include "platform/module_life.h"

#include <atomic>

#include "platform/win32/windows_headers.h"

namespace {

std::atomic<bool> gProcessEnding{false};

}  // namespace

namespace plat {

bool processIsEnding() {
  return gProcessEnding.load(std::memory_order_acquire);
}

}  // namespace plat

// Answered with success for every reason. reserved is non-null on the
// detach that the end of the process causes, null on FreeLibrary.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_DETACH && reserved != nullptr) {
    gProcessEnding.store(true, std::memory_order_release);
  }
  return TRUE;
}
