// Threads with one argument. A started thread is joinable: its owner must
// join it exactly once (which waits for it to end and releases it).
#ifndef ZTSOCK_PLATFORM_THREAD_H
#define ZTSOCK_PLATFORM_THREAD_H

#include <cstdint>

namespace plat {

using ThreadHandle = std::uintptr_t;  // 0: none
using ThreadFn = void (*)(void *arg);

// Starts fn(arg) on a new thread with the default stack size. The handle, or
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
