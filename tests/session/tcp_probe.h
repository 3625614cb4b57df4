// What the kernel knows about a TCP socket of this process, for tests that
// must tell facts the byte stream hides: whose socket is connected where,
// how much of what arrived its owner has read, and how many segments it
// took. Only looks; never reads from or writes to the socket.
#ifndef ZTSOCK_TESTS_SESSION_TCP_PROBE_H
#define ZTSOCK_TESTS_SESSION_TCP_PROBE_H

#include <cstdint>

namespace zt::testing {

// The descriptor of the one socket of this process that is connected to
// 127.0.0.1:port; -1 when there is none or more than one.
int findSocketWithPeerPort(std::uint16_t port);

// How many bytes fd has received and its owner has read by now; -1 when the
// socket cannot be asked.
std::int64_t bytesReadByOwner(int fd);

// How many segments fd has received so far (acknowledgements included);
// -1 when the socket cannot be asked.
std::int64_t segmentsReceived(int fd);

// Whether everything fd has sent was acknowledged by its peer (so that no
// acknowledgement of it can still arrive).
bool allSentAcknowledged(int fd);

}  // namespace zt::testing

#endif
