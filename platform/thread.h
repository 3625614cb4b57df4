// Threads with one argument. A started thread is joinable: its owner must
// join it exactly once (which waits for it to end and releases it).
#ifndef ZTSOCK_PLATFORM_THREAD_H
#define ZTSOCK_PLATFORM_THREAD_H

#include <cstddef>
#include <cstdint>

namespace plat {

using ThreadHandle = std::uintptr_t;  // 0: none
using ThreadFn = void (*)(void *arg);

// The stack every thread of the layer gets. The module runs one thread per
// session, thousands of them in a 32-bit process, where the system's default
// (8 MiB on Linux, the program's 1 MiB or more on Windows) would use up the
// address space; the driver's threads need a few KiB, and the host's SRQ
// handler runs within the rest.
constexpr std::size_t kThreadStackBytes = 256 * 1024;

// Starts fn(arg) on a new thread with a stack of kThreadStackBytes (more in
// a sanitizer build, whose instrumented frames are larger). The handle, or
// 0 when the thread could not be started (lastSystemError() tells why).
ThreadHandle startThread(ThreadFn fn, void *arg);
// Waits until the thread has ended and releases its handle. Never call it
// from the thread itself.
void joinThread(ThreadHandle t);

// Raises the calling thread to the highest priority the process may use.
// false when that is refused (the thread keeps its priority).
bool raiseThreadPriority();

// Sleeps for about ms milliseconds.
void sleepMs(std::uint32_t ms);

}  // namespace plat

#endif
