// SessionSockets: the one owner of a session's three sockets (data,
// control, listening). Nothing else stores, drops, adopts or closes them;
// everyone else only reads the socket numbers it needs for a call.
//
// Who moves each socket:
//   data       handed in by open (a device's connection), adopted by a
//              commander read (an accepted client), taken away by the gate
//              when the connection is over (CallGate::dropDataSocket), and
//              closed by the session's end (session_end.h) if still held.
//   control    handed in by open after the control handshake; released by
//              the listener thread on its way out when one runs (it alone
//              waits on it), otherwise by the session's end.
//   listening  handed in by open (commander sessions); closed by the end.
//
// 0 (plat::kNoSocket) = none. The fields are atomic because close and
// unload may stop a socket that a call on another thread is waiting on.
#ifndef ZTSOCK_SESSION_SESSION_SOCKETS_H
#define ZTSOCK_SESSION_SESSION_SOCKETS_H

#include <atomic>

#include "platform/socket.h"

namespace zt {

class SessionSockets {
 public:
  SessionSockets() = default;
  // Closes nothing: the session's end has released every socket by then.
  ~SessionSockets() = default;
  SessionSockets(const SessionSockets &) = delete;
  SessionSockets &operator=(const SessionSockets &) = delete;

  plat::Socket data() const { return data_.load(std::memory_order_acquire); }
  plat::Socket control() const {
    return control_.load(std::memory_order_acquire);
  }
  plat::Socket listening() const {
    return listening_.load(std::memory_order_acquire);
  }

  // ---- open hands its sockets in (and the commander read its client)
  void handData(plat::Socket s) { data_.store(s, std::memory_order_release); }
  void handControl(plat::Socket s) {
    control_.store(s, std::memory_order_release);
  }
  void handListening(plat::Socket s) {
    listening_.store(s, std::memory_order_release);
  }

  // ---- taking a socket away: the caller owns what it gets (0: none)
  plat::Socket takeData() { return take(data_); }
  plat::Socket takeControl() { return take(control_); }

  // ---- the end: closes what is still held (each at most once)
  void closeData() { plat::sockClose(take(data_)); }
  void closeControl() { plat::sockClose(take(control_)); }
  void closeListening() { plat::sockClose(take(listening_)); }

 private:
  static plat::Socket take(std::atomic<plat::Socket> &field) {
    return field.exchange(plat::kNoSocket, std::memory_order_acq_rel);
  }

  std::atomic<plat::Socket> data_{plat::kNoSocket};
  std::atomic<plat::Socket> control_{plat::kNoSocket};
  std::atomic<plat::Socket> listening_{plat::kNoSocket};
};

}  // namespace zt

#endif
