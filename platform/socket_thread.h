// A thread that serves one socket, started only once the socket first has
// something for it: what lets thousands of idle sockets be watched without a
// thread each where threads are dear (a 32-bit Windows process holds about
// 2,000 under wine, see platform/win32/socket_thread.cc).
//
// On POSIX the thread is started at once (threads are cheap there, and the
// module's behaviour and system calls stay as they were). On Windows a few
// watcher threads of the layer wait on the network and wake events of many
// sockets together; the first time the socket can be read (data, the peer's
// close) the watcher starts the thread. A socket shut down (sockShutdown) or
// closed before that never gets a thread of its own: fn then runs on the
// watcher itself, so it must return promptly once it finds the socket shut
// (a listener whose session is ending does).
#ifndef ZTSOCK_PLATFORM_SOCKET_THREAD_H
#define ZTSOCK_PLATFORM_SOCKET_THREAD_H

#include "platform/socket.h"
#include "platform/thread.h"

namespace plat {

#if defined(_WIN32)
// The thread waits for its socket to be readable; each watcher thread
// watches up to this many sockets (two handles each, and its own, in one
// WaitForMultipleObjects).
inline constexpr bool kThreadWaitsForReadable = true;
inline constexpr int kSocketsPerWatcher = 31;
#else
inline constexpr bool kThreadWaitsForReadable = false;
inline constexpr int kSocketsPerWatcher = 1;  // no watchers: a thread each
#endif

// Arranges fn(arg) to run on a thread of its own once s can be read, as
// above. The handle is joinable like startThread's: joinThread waits until
// fn has returned, wherever it ran, or, when fn has not begun, makes sure
// it never will (the socket is then no longer watched). 0 when nothing
// could be arranged (lastSystemError() tells why; no thread, no watch).
//
// When the thread cannot be started at the moment the socket becomes
// readable (Windows only; on POSIX that is the 0 above), startFailed(arg)
// runs on the watcher instead, and from then on the socket is watched only
// for its shutdown or close, at which fn runs on the watcher as above.
// startFailed must return promptly and must not join the handle.
ThreadHandle startThreadOnReadable(Socket s, ThreadFn fn, ThreadFn startFailed,
                                   void *arg);

// Makes the watchers start no more threads: a socket that becomes readable
// from now on is watched for its shutdown only, and a start under way that
// its new thread has not yet taken up is withdrawn. The module's unload
// calls it first, since a thread started while the unload holds the loader
// lock could not get past its start. endSocketWatches lifts it. Nothing to
// do on POSIX.
void stopLateStarts();

// Waits until every watcher thread has ended (they end by themselves once
// they watch nothing). The module's unload calls it once every handle of
// startThreadOnReadable has been joined. Nothing to do on POSIX.
void endSocketWatches();

}  // namespace plat

#endif
