// What the system knows about a TCP socket of this process, for tests that
// must tell facts the byte stream hides: whose socket is connected where,
// how much of what arrived its owner has not read yet, and how many
// segments it took. Only looks; never reads from or writes to the socket.
// One implementation per system: /proc and TCP_INFO on Linux
// (tcp_probe_posix.cc), the process's socket handles and FIONREAD on
// Windows (tcp_probe_win32.cc), where segments are not counted.
#ifndef ZTSOCK_TESTS_SESSION_TCP_PROBE_H
#define ZTSOCK_TESTS_SESSION_TCP_PROBE_H

#include <cstdint>

#include "tools/sim/fd.h"

namespace zt::testing {

using sim::NativeSocket;

// Whether the system counts a socket's segments (segmentsReceived).
#ifdef _WIN32
inline constexpr bool kSegmentsCounted = false;
#else
inline constexpr bool kSegmentsCounted = true;
#endif

// The one socket of this process that is connected to 127.0.0.1:port;
// kNoSocket when there is none or more than one.
NativeSocket findSocketWithPeerPort(std::uint16_t port);

// How many bytes have arrived at fd that its owner has not read yet; -1
// when the socket cannot be asked.
std::int64_t unreadBytes(NativeSocket fd);

// How many bytes of what arrived at fd its owner has read so far; -1 when
// the socket cannot be asked or the system does not count received bytes.
std::int64_t bytesReadByOwner(NativeSocket fd);

// How many segments fd has received so far (acknowledgements included);
// -1 when the socket cannot be asked or the system does not count them.
std::int64_t segmentsReceived(NativeSocket fd);

// Whether everything fd has sent was acknowledged by its peer (so that no
// acknowledgement of it can still arrive); true where the system does not
// tell.
bool allSentAcknowledged(NativeSocket fd);

}  // namespace zt::testing

#endif
