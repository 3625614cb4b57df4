// Session: the object behind a session handle (the handle is its address).
// It carries the sockets of one connection, the receive buffer that reads
// share, the events and the SRQ lock it shares with its listener thread, and
// the driver commands every session kind answers.
//
// What a session costs. Many thousands of sessions may be open in one host
// process, so a session holds a descriptor only where a socket is waited
// on: its data socket, and its control socket when it has one. Its two
// events (hDyingEvent, hDCL) are descriptor-less (platform/event.h): nobody
// waits on them together with a socket. A listener thread exists only for a
// session with a control connection: open arranges it once the control
// handshake has succeeded (setControlSocket), with the platform layer's
// small thread stack. On Windows, where a 32-bit process holds only a few
// thousand threads, the thread starts when the control connection first has
// something to read (a notice, the instrument's close) or when the session
// ends, whichever comes first (platform/socket_thread.h); until then a
// watcher of the platform layer waits on the socket among many others. A
// session without one has no thread and no listener at all; a service request
// can only arrive on a control connection, so installSrq still stores its
// handler and answers ZT_OK there. installSrq answers ZT_NO_RESOURCES (with its
// report) only where a listener can never run: the device-clear event was not
// created, or the thread could not be started.
//
// Waking the listener at shutdown: the end's stage is an atomic, and the
// thread is woken through the control socket itself (stopped with
// sockShutdown, which makes its wait return), so no event descriptor is
// needed for it. The thread alone releases the control socket, after it
// has stopped waiting on it, so no wait ever sees a descriptor number the
// system has handed out again. Once the instrument has ended the control
// connection, the thread waits on hDyingEvent alone (no descriptor, no
// periodic wake-up).
//
// Ownership: who owns a session and its sockets at each stage of its life,
// and who moves it on, is written in session_end.h; its sockets have one
// owner, SessionSockets (session_sockets.h).
//
// Threads: host threads call write, read, docmd and installSrq, admitted
// and serialised per direction by the session's CallGate (call_gate.h),
// which also lets close and unload wait for them; the listener thread reads
// the control socket, the end's stage, hDyingEvent, hDCL and, under
// srqLock, srqHdlr and srqData.
#ifndef ZTSOCK_SESSION_SESSION_H
#define ZTSOCK_SESSION_SESSION_H

#include <atomic>
#include <cstdint>
#include <cstring>

#include "platform/critical_section.h"
#include "platform/event.h"
#include "platform/socket.h"
#include "platform/socket_errors.h"
#include "platform/thread.h"
#include "u_sockets/session/call_gate.h"
#include "u_sockets/session/receive_buffer.h"
#include "u_sockets/session/session_end.h"
#include "u_sockets/session/session_sockets.h"
#include "u_sockets/tree/object.h"
#include "ztsock/ztsock.h"

namespace zt {

class CallContext;
class Resource;

constexpr std::uint32_t kPeerHostNameSize = 256;

// The listener thread's stack is the platform layer's (plat::kThreadStackBytes,
// 256 KiB). The thread itself needs little (a 128-byte notice buffer and a
// few frames), but it runs the host's SRQ handler, which typically calls
// back into the driver (a status read), formats a log line or signals the
// host's own waiters; 256 KiB is ample for that and lets 5,000 listener
// threads take 1.25 GiB of address space, which a 32-bit process can give.

// The session's socket driver data.
struct SocketDriverData {
  // The host's interface record as a device open copied it; zero in a
  // commander session. Nothing reads it back.
  ZtInterfaceInfo interfaceCopy = {};
  // The data, control and listening sockets, and their one owner.
  SessionSockets sockets;
  // Bytes received and not yet delivered (the receive buffer, its cursor
  // and count).
  ReceiveBuffer receive;
  // Manual-reset device-clear event; -1 until initObject, 0 if it failed.
  // Descriptor-less: only ever signalled.
  plat::EventHandle hDCL = plat::kEventNotCreated;
  std::uint32_t peerAddress = 0;  // IPv4, network byte order; 0 commander
  // At most 255 characters; meaningful once peerHostNameState is kStored
  // (see peer_host_name.h).
  char peerHostName[kPeerHostNameSize] = {};
  enum class NameState : std::uint8_t { kStored, kPending, kLooking };
  // kStored from the start: a commander session's name is "".
  std::atomic<NameState> peerHostNameState{NameState::kStored};
};

class Session : public Object {
 public:
  Session();
  // Closes hDCL and hDyingEvent (each unless -1 or 0). Closes no socket.
  ~Session() override;

  std::int32_t dump() override;
  // Stores parent and creates the events; starts no thread.
  // ZT_NO_RESOURCES when the shutdown event cannot be created; ZT_OK otherwise
  // (a missing device-clear event leaves installSrq refusing).
  StatusCode initObject(Object *parent) override;
  // After the children's shutdown: signals hDyingEvent, wakes the listener
  // thread (if any) through its control socket and moves the end to "shut
  // down" (session_end.h), its last touch of the session.
  StatusCode shutdown() override;
  // Turns a socket failure of this session into the status to return; the
  // connection-fatal codes drop (and close) the data socket for good.
  virtual StatusCode handleSocketError(std::int32_t code);
  virtual StatusCode docmd(std::uintptr_t passThrough, CallContext *context,
                           std::uint32_t command, std::int32_t size,
                           std::uintptr_t spare, void *data);
  // Refused (ZT_NOT_SUPPORTED) with its report: only message-based kinds
  // transfer data.
  virtual StatusCode write(std::uintptr_t passThrough, CallContext *context,
                           const void *data, std::int32_t length,
                           std::uint32_t *countOut);
  virtual StatusCode read(std::uint32_t flags, CallContext *context,
                          std::uint32_t termByte, void *buffer,
                          std::uint32_t size, std::uint32_t *countOut,
                          std::uint32_t *reasonOut);
  // An operation nothing in the driver calls; the session kinds answer 8.
  virtual StatusCode reservedOperation(std::uint32_t a, std::uint32_t b,
                                       std::uint32_t c) = 0;

  // Stores (or with a null handler removes) the SRQ handler. ZT_NO_RESOURCES
  // with a report when no listener can run (see the top of this file).
  StatusCode installSrq(ZtSrqHandler handler, std::uintptr_t handlerData);

  // Ends the listener thread without letting it delete the session and
  // closes the sockets still held, so the owner may delete the session.
  // Used when a resource deletes a still-listed session at unload.
  void retire();

  // The listener thread's entry: serves the control connection and, after
  // shutdown, deletes the session (listener_thread.cc, session_end.h).
  static void staticIntrThread(void *session);
  // Where the thread starts late (platform/socket_thread.h) and its start
  // fails then: reports it and leaves installSrq refusing, as a failed start
  // in open does.
  static void staticIntrStartFailed(void *session);

  // Stores the control connection (open's last write, after the handshake)
  // and arranges the listener thread that serves it (at once, or where
  // threads are dear once the connection is first readable). When the
  // thread cannot be started, reports so and leaves installSrq refusing;
  // the socket stays stored, and close releases it.
  void setControlSocket(plat::Socket s);

  // The parent resource (the creator passes one to initObject).
  Resource *resource() const;

  // ---- fields written by initObject and open before open returns, then
  // only read
  // 1 once initObject has created both events: a listener runs or will be
  // started with a control connection; 0 again if its start failed.
  std::atomic<std::uint8_t> interruptsReady{0};
  // Descriptor-less: signalled by shutdown, waited on alone by a listener
  // whose control connection the instrument has ended.
  plat::EventHandle hDyingEvent = plat::kEventNotCreated;  // -1 / 0 / live
  plat::ThreadHandle listenerThread = 0;                   // 0: none
  std::uintptr_t intrData = 0;                             // shown by dump only
  void *intrHdlr = nullptr;                                // shown by dump only
  std::uint32_t intrEvents[33] = {};                       // shown by dump only

  // ---- resource list link: changed under the module lock
  Session *next = nullptr;

  // ---- the data path: the receive buffer is used by one read at a time
  // (the gate's read turn); these few fields are shared between a read, a
  // write and a driver command that may run at once.
  // The last connection-fatal socket error; 0 none.
  std::atomic<std::int32_t> stickyError{0};
  // Commander: termination character on, and the character (meaningful
  // while on). A command stores the character before it turns the
  // termination on, so a call that sees it on sees its character.
  std::atomic<std::uint8_t> termEnabled{0};
  std::atomic<std::uint8_t> termChar{0};
  SocketDriverData socket_drvrdata;

  // ---- admission, turns, the wake and the drain of host calls
  CallGate gate{socket_drvrdata.sockets};

  // ---- the object's end (session_end.h)
  SessionEnd end;

  // ---- shared with the listener thread
  plat::CriticalSection srqLock;
  ZtSrqHandler srqHdlr ZT_GUARDED_BY(srqLock) = nullptr;
  std::uintptr_t srqData ZT_GUARDED_BY(srqLock) = 0;

 protected:
  // Stores a command's 32-bit value at the host's area, which may be
  // unaligned.
  static void storeWord(void *data, std::uint32_t value) {
    std::memcpy(data, &value, sizeof value);
  }

  // ---- the listener thread's own
 private:
  // Wakes the listener thread (shutdown, retire): signals hDyingEvent and
  // stops the control socket, which only the thread ever releases.
  void wakeListener();
  // The listener thread's last act: releases the control socket and, unless
  // the session was retired, deletes it (session_end.cc).
  void endOnListenerThread();
  void serveControl();
  void judgeNotice(const char *text, int length);
};

}  // namespace zt

#endif
