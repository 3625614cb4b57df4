// Session: the object behind a session handle (the handle is its address).
// It carries the sockets of one connection, the receive buffer that reads
// share, the events and the SRQ lock it shares with its listener thread, and
// the driver commands every session kind answers.
//
// Ownership: created by its resource (newSession), listed in the resource's
// session list until close, then owned by its listener thread, which deletes
// it. At unload the resource deletes the sessions still listed, ending their
// listener threads first (retire). A session whose listener thread never
// started is deleted by close itself.
//
// Threads: host threads call write, read, docmd and installSrq, admitted
// and serialised per direction by the session's CallGate (call_gate.h),
// which also lets close and unload wait for them; the listener thread reads
// controlSocket, hDyingEvent, hDCL and, under srqLock, srqHdlr and srqData.
#ifndef ZTSOCK_SESSION_SESSION_H
#define ZTSOCK_SESSION_SESSION_H

#include <atomic>
#include <cstdint>

#include "platform/critical_section.h"
#include "platform/event.h"
#include "platform/socket.h"
#include "platform/socket_errors.h"
#include "platform/thread.h"
#include "u_sockets/session/call_gate.h"
#include "u_sockets/session/receive_buffer.h"
#include "u_sockets/tree/object.h"
#include "ztsock/ztsock.h"

namespace zt {

class CallContext;
class Resource;

constexpr std::uint32_t kPeerHostNameSize = 256;

// The session's socket driver data.
struct SocketDriverData {
  // The host's interface record as a device open copied it; zero in a
  // commander session. Nothing reads it back.
  ZtInterfaceInfo interfaceCopy = {};
  // Device: the connection to the instrument; commander: the accepted
  // client. 0 = none. Atomic because close may wake a call blocked on it.
  std::atomic<plat::Socket> dataSocket{plat::kNoSocket};
  // The control connection, written once by open after the handshake; the
  // listener thread serves it. 0 = none.
  std::atomic<plat::Socket> controlSocket{plat::kNoSocket};
  // Commander sessions: the listening socket. 0 = none.
  std::atomic<plat::Socket> listenSocket{plat::kNoSocket};
  // Bytes received and not yet delivered (the receive buffer, its cursor
  // and count).
  ReceiveBuffer receive;
  // Manual-reset device-clear event; -1 until initObject, 0 if it failed.
  plat::EventHandle hDCL = plat::kEventNotCreated;
  std::uint32_t peerAddress = 0;  // IPv4, network byte order; 0 commander
  char peerHostName[kPeerHostNameSize] = {};  // at most 255 characters
};

class Session : public Object {
 public:
  Session();
  // Closes hDCL and hDyingEvent (each unless -1 or 0). Closes no socket.
  ~Session() override;

  std::int32_t dump() override;
  // Stores parent, creates the events and starts the listener thread.
  // ZT_NO_RESOURCES when the shutdown event cannot be created; ZT_OK otherwise
  // (a missing device-clear event or listener thread leaves installSrq
  // refusing).
  StatusCode initObject(Object *parent) override;
  // Signals hDyingEvent after the children's shutdown.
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
  // with a report when the listener thread never started.
  StatusCode installSrq(ZtSrqHandler handler, std::uintptr_t handlerData);

  // Ends the listener thread without letting it delete the session and
  // closes the sockets still held, so the owner may delete the session.
  // Used when a resource deletes a still-listed session at unload.
  void retire();

  // The listener thread's entry: serves the control connection and, after
  // shutdown, deletes the session (see listener_thread.cc).
  static void staticIntrThread(void *session);

  // Hands the listener thread its control connection (open's last write).
  void setControlSocket(plat::Socket s);

  // The parent resource (the creator passes one to initObject).
  Resource *resource() const;

  // ---- fields written before the session is shared, then only read
  std::uint8_t interruptsReady = 0;  // 1 once the listener thread runs
  plat::EventHandle hDyingEvent = plat::kEventNotCreated;  // -1 / 0 / live
  plat::ThreadHandle listenerThread = 0;                   // 0: never started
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
  CallGate gate{socket_drvrdata.dataSocket};

  // ---- shared with the listener thread
  plat::CriticalSection srqLock;
  ZtSrqHandler srqHdlr ZT_GUARDED_BY(srqLock) = nullptr;
  std::uintptr_t srqData ZT_GUARDED_BY(srqLock) = 0;
  // Set by retire: the listener thread ends without deleting the session.
  std::atomic<bool> retiring{false};
  // Set (release) right after hDyingEvent is signalled, as shutdown's last
  // touch of the session; the listener thread reads it (acquire) after every
  // wake-up and deletes the session only once it is set, which also orders
  // everything the host thread wrote before shutdown ahead of the deletion.
  std::atomic<bool> dying{false};
  // Wakes a listener thread that waits for the control socket to be set, so
  // that a session without a control connection costs no periodic wake-ups.
  // -1 / 0 / live like the other events; without it the thread polls.
  plat::EventHandle hControlEvent = plat::kEventNotCreated;

  // ---- the listener thread's own
 private:
  void serveControl();
  void judgeNotice(const char *text, int length);
};

}  // namespace zt

#endif
