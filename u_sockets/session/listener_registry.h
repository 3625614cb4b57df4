// Keeps the handles of listener threads whose sessions were closed, so that
// each is joined once it has ended: no thread of the module outlives the
// module's unload.
#ifndef ZTSOCK_SESSION_LISTENER_REGISTRY_H
#define ZTSOCK_SESSION_LISTENER_REGISTRY_H

#include "platform/thread.h"

namespace zt {

// A listener thread is about to be started: counts it until it is joined
// and keeps room for its handle, so that listenerFinished needs no memory.
// false (nothing counted) when there is no memory for that room; the
// thread must then not be started.
bool listenerStarted();
// Called by a closed session's listener thread as its last act: its handle
// is to be joined by someone else.
void listenerFinished(plat::ThreadHandle self);
// A listener thread was joined directly by its session's owner (retire).
void listenerJoined();
// Joins the finished threads now, without waiting for others.
void joinFinishedListeners();
// Waits until every started listener thread has finished and joins them.
void joinAllListeners();

}  // namespace zt

#endif
