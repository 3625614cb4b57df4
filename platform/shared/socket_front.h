// The shared front of the socket layer: the argument checks, the option map
// and the address helpers that both backends need alike, written once. A
// backend's socket.cc calls these around its own system calls and keeps
// nothing else but those calls; the errors these set are the same numbers
// on both sides (socket_errors.h), so a caller sees one behaviour.
//
// For the backends' implementation files only (it brings in the system's
// socket headers); driver code includes platform/socket.h.
#ifndef ZTSOCK_PLATFORM_SHARED_SOCKET_FRONT_H
#define ZTSOCK_PLATFORM_SHARED_SOCKET_FRONT_H

#include <cstddef>
#include <cstdint>

#ifdef _WIN32
#include "platform/win32/windows_headers.h"
#else
#include <netinet/in.h>
#endif

#include "platform/socket.h"

namespace plat::front {

// resolveHost's arguments: true when they can be looked up; false with the
// last socket error set: no name or an empty one (11001 host not found),
// nowhere to store the answer (10014).
bool resolveArgsOk(const char *name, const std::uint32_t *addr);

// reverseLookup's arguments: true, with name cleared to "", when there is
// room for an answer; false with 10014 when there is none.
bool reverseArgsOk(char *name, std::size_t cap);

// Copies the system's name into name, cut to fit cap bytes with the NUL.
void copyHostName(const char *found, char *name, std::size_t cap);

// The option map and sockSetOption's checks once its socket is known: the
// system's level and name of opt and a length that is not negative. false
// with the last socket error set (10042 unknown option, 10022 length).
bool setOptionArgs(SockOpt opt, int len, int *level, int *name);
// sockGetOption's: as above, and a length to read and update (10014 when
// none, 10022 when negative).
bool getOptionArgs(SockOpt opt, const int *len, int *level, int *name);

// The IPv4 address record of addr (network byte order) and port (host
// byte order).
sockaddr_in ipv4(std::uint32_t addr, std::uint16_t port);

// localPort's answer from the address the system gave for a socket: its
// port, or 0 with 10047 when it is not an IPv4 address.
std::uint16_t portOf(const sockaddr_in &sa);

}  // namespace plat::front

#endif
