// The peer's host name of a device session (driver command 0x60004), looked
// up when it is first asked for instead of at open: most sessions never ask,
// and a reverse lookup reads the hosts file and may wait for a name server.
// The answer is the one open would have stored: the name the system gives
// for the peer's address, cut to 255 characters, or "" when it has none.
//
// Where the state lives: SocketDriverData::peerHostNameState. A device open
// sets it to kPending; commander sessions stay kStored with "". The first
// thread to ask moves it to kLooking, looks the name up, writes it and
// moves it to kStored (release); after that the name never changes and is
// read without a lock. Threads that ask meanwhile wait (on a condition) for
// that one lookup and answer what it stored, so a session looks its name
// up once.
#ifndef ZTSOCK_SESSION_PEER_HOST_NAME_H
#define ZTSOCK_SESSION_PEER_HOST_NAME_H

#include <cstdint>

#include "u_sockets/diag/status.h"
#include "u_sockets/session/session.h"

namespace zt {

// Marks d's peer host name as still to be looked up from d.peerAddress.
// Open calls it once it has connected, before the session is handed out.
void deferPeerHostName(SocketDriverData &d);

// The name with its terminating zero into data (size bytes), looking it up
// first if need be: 0, or 5 when size is below the name's length plus one
// (data then unchanged).
StatusCode copyPeerHostName(SocketDriverData &d, std::int32_t size, void *data);

}  // namespace zt

#endif
