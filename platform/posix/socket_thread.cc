// Threads that serve a socket, on POSIX: started at once, since a thread
// costs little address space here (no watcher, no change in system calls).
#include "platform/socket_thread.h"

namespace plat {

ThreadHandle startThreadOnReadable(Socket, ThreadFn fn, ThreadFn, void *arg) {
  return startThread(fn, arg);
}

void stopLateStarts() {}

void endSocketWatches() {}

}  // namespace plat
