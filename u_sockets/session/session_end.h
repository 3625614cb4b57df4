// SessionEnd: the life of a session object, from its making to its
// deletion, in one place. call_gate.h tells what host *calls* see; this
// header tells who owns the *object* and its sockets at every moment.
//
// Stages, moved only forward (a debug build stops at any other move):
//
//   made         constructed by its resource (Resource::newSession). Owned
//                by the open that asked for it; no socket yet.
//   listed       in its resource's session list (open, right after
//                Resource::addSession under the module lock). Still owned
//                by that open.
//   connected    open has handed its sockets in (SessionSockets): the data
//                socket, or the listening one, and the control socket after
//                a control handshake, which also arranges the listener
//                thread (platform/socket_thread.h: at once, or on Windows
//                once the control connection is first readable; a session
//                shut down before that runs the listener's body on the
//                platform's watcher, which then owns it as the thread would).
//   live         open listed the handle (HandleRegistry::add) and returned
//                it: the host holds it; calls pass the gate (call_gate.h).
//   closing      close took the handle out of the registry and drains the
//                calls inside (the closing host thread).
//   unloading    unload moved the gate while the handle was still listed
//                (HandleRegistry::beginUnload, the unloading thread).
//   disposed     closed, or a failed open undone (disposeSession): the
//                data and listening sockets are closed, the session is out
//                of its resource's list. With no listener thread the
//                control socket is closed too.
//   shut down    shutdown's last store: from here a listener thread owns
//                the session, closes the control socket and deletes it
//                (endOnListenerThread); without one, disposeSession deletes
//                it at once. Its finished thread is joined by the next open
//                (joinFinishedSessionThreads) or by unload.
//   retired      the unloading thread deletes a session still listed
//                (~Resource): retire ends the listener thread without
//                letting it delete the session, joins it and closes every
//                socket left; the resource then deletes it.
//
//   made -> listed -> connected -> live -> closing -> disposed -> shut down
//                 \___________\________________________^   (a failed open)
//   made, listed, connected, live, closing or unloading -> retired (unload)
//
// An open or a close that unload's bounded drain gave up on leaves its
// session listed ("listed", "connected", "closing"), and unload retires it
// with the rest; "made" is retired where a resource was handed a session
// without an open (the tree's own tests).
//
// Sockets, at every stage owned by the session's SessionSockets
// (session_sockets.h), which alone stores, takes and closes them: open
// hands them in (listed -> connected; a commander read adopts its client
// later); while calls run, the gate takes the data socket away when the
// connection is over; disposed and retired close what is left, except a
// control socket that a listener thread still waits on, which that thread
// closes on its way out.
//
// The stage is one atomic: its moves are exchanges, so the check of a move
// reads nothing of the session after the store (past "shut down" the
// listener thread may delete it at any moment). The listener thread reads
// it (acquire) after every wake-up and ends once it is "shut down" or
// "retired"; the store (release) orders everything the host thread wrote
// before it ahead of the deletion.
//
// Locks: disposeSession takes the module lock (handed in, since the tree's
// lock lives at the boundary) only to unlink the session;
// nothing here is called with a gate's lock or srqLock held. The whole
// order is in call_gate.h.
#ifndef ZTSOCK_SESSION_SESSION_END_H
#define ZTSOCK_SESSION_SESSION_END_H

#include <atomic>
#include <cstdint>

#include "platform/critical_section.h"
#include "platform/thread_annotations.h"

namespace zt {

class Session;

class SessionEnd {
 public:
  enum class Stage : std::uint8_t {
    kMade,
    kListed,
    kConnected,
    kLive,
    kClosing,
    kUnloading,
    kDisposed,
    kShutDown,
    kRetired,
  };

  Stage stage() const { return stage_.load(std::memory_order_acquire); }
  // Whether the listener thread is to end: shut down or retired.
  bool threadToEnd() const {
    const Stage s = stage();
    return s == Stage::kShutDown || s == Stage::kRetired;
  }
  // Moves to next. In a debug build a move the table above does not allow
  // (backwards, or skipping an owner) stops the process at once.
  void moveTo(Stage next);
  // Whether the table allows from -> next.
  static bool allowed(Stage from, Stage next);

 private:
  std::atomic<Stage> stage_{Stage::kMade};
};

// Takes apart a session that is listed in its resource but was never handed
// to the host (a failed open) or whose calls have all left (close): closes
// its sockets, unlinks it and hands it to its listener thread to delete, or
// deletes it when that thread never started. treeLock: the lock that guards
// the resource's session list (the module lock), taken only to unlink.
void disposeSession(Session *session, plat::CriticalSection &treeLock)
    ZT_EXCLUDES(treeLock);

// Joins the listener threads of sessions that have ended by now, waiting
// for none: called by every open, so that finished threads do not pile up.
void joinFinishedSessionThreads();

}  // namespace zt

#endif
