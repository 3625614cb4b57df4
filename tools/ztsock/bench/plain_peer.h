// PlainPeer: the benchmark's baseline, a plain blocking TCP client with no
// driver in between, written the way a careful application would: blocking
// send and recv, TCP_NODELAY, no extra copies.
#ifndef ZTSOCK_TOOLS_ZTSOCK_BENCH_PLAIN_PEER_H
#define ZTSOCK_TOOLS_ZTSOCK_BENCH_PLAIN_PEER_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tools/sim/fd.h"

namespace zt::tool {

// One connection; every call is bounded by the timeout given at connect
// (SO_RCVTIMEO / SO_SNDTIMEO), so a silent peer cannot hang the bench.
// Owned and used by one thread at a time; move-only through its Fd.
class PlainPeer {
 public:
  // Connects to host (IPv4 address or name) at port. Throws
  // std::system_error on failure.
  PlainPeer(const std::string &host, std::uint16_t port,
            std::chrono::milliseconds timeout);

  sim::NativeSocket fd() const { return fd_.get(); }

  // Sends all bytes; false on failure or timeout.
  bool sendAll(std::string_view bytes);
  // One blocking recv; > 0 bytes, 0 closed, -1 failed or timed out.
  long receive(void *to, std::size_t size);
  // Reads into to[0..size) until a read brings a byte equal to term (it is
  // included); returns the bytes read or -1. A plain client looks only at
  // the bytes each recv brings.
  long readUntil(char term, char *to, std::size_t size);
  // Fills to[0..size) exactly; false on failure.
  bool readExactly(char *to, std::size_t size);

  // Asks for the control connection as a host does: sends query on this
  // connection, reads the port from the reply line, connects to it and
  // completes the one-byte handshake. Throws std::runtime_error.
  PlainPeer openControl(std::string_view query);

 private:
  PlainPeer(sim::Fd fd, std::string host, std::chrono::milliseconds timeout)
      : fd_(std::move(fd)), host_(std::move(host)), timeout_(timeout) {}

  sim::Fd fd_;
  std::string host_;
  std::chrono::milliseconds timeout_;
};

}  // namespace zt::tool

#endif
