// The sockets of discovery: the local IPv4 interfaces, UDP datagrams to a
// multicast group or a broadcast address and back, and TCP connects that
// only find out whether a port answers. Everything is non-blocking and
// waited for together with one poll, so that discovery keeps its time
// bound. The only platform piece of discovery (discovery_net_posix.cc,
// discovery_net_win32.cc; what both share in discovery_net.cc).
#ifndef ZTSOCK_TOOLS_ZTSOCK_DISCOVERY_DISCOVERY_NET_H
#define ZTSOCK_TOOLS_ZTSOCK_DISCOVERY_DISCOVERY_NET_H

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tools/sim/fd.h"

namespace zt::tool::discovery {

// Addresses are IPv4 in network byte order throughout.
struct LocalInterface {
  std::string name;
  std::uint32_t address = 0;
  std::uint32_t broadcast = 0;  // 0: the interface has none
  bool multicast = false;
};

// The interfaces that are up, have an IPv4 address and are no loopback.
std::vector<LocalInterface> localInterfaces();

struct Datagram {
  std::vector<std::uint8_t> bytes;
  std::uint32_t from = 0;
  std::uint16_t fromPort = 0;
};

// A non-blocking UDP socket on an ephemeral port. Move-only; used by one
// thread.
class UdpSocket {
 public:
  // nullopt when the system gives no socket.
  static std::optional<UdpSocket> open();
  UdpSocket(UdpSocket &&other) noexcept;
  UdpSocket &operator=(UdpSocket &&other) noexcept;
  ~UdpSocket();
  UdpSocket(const UdpSocket &) = delete;
  UdpSocket &operator=(const UdpSocket &) = delete;

  sim::NativeSocket fd() const { return fd_; }
  // Sends to addr:port; a multicast group goes out through the interface
  // with address via (as a broadcast address needs no choice). false when
  // the send failed.
  bool sendTo(std::span<const std::uint8_t> bytes, std::uint32_t addr,
              std::uint16_t port, std::uint32_t via = 0);
  // One waiting datagram, nullopt when none waits.
  std::optional<Datagram> receive();

 private:
  explicit UdpSocket(sim::NativeSocket fd) : fd_(fd) {}
  sim::NativeSocket fd_ = sim::kNoSocket;
};

// A TCP connect begun without waiting. Move-only; used by one thread.
class TcpProbe {
 public:
  // nullopt when the connect failed at once.
  static std::optional<TcpProbe> start(std::uint32_t addr, std::uint16_t port);
  TcpProbe(TcpProbe &&other) noexcept;
  TcpProbe &operator=(TcpProbe &&other) noexcept;
  ~TcpProbe();
  TcpProbe(const TcpProbe &) = delete;
  TcpProbe &operator=(const TcpProbe &) = delete;

  sim::NativeSocket fd() const { return fd_; }
  // Once the socket is ready for writing: whether the connect succeeded.
  bool connected() const;

 private:
  explicit TcpProbe(sim::NativeSocket fd) : fd_(fd) {}
  sim::NativeSocket fd_ = sim::kNoSocket;
};

// What one wait watches, and what it found.
struct Watch {
  sim::NativeSocket fd = sim::kNoSocket;
  bool forWrite = false;
  bool ready = false;
};

// Waits until one of the watched descriptors is ready, at most timeoutMs
// (signals retried). Sets ready on each that is.
void waitForAny(std::vector<Watch> &watches, int timeoutMs);

// A host-order IPv4 address in network order.
std::uint32_t toNetworkOrder(std::uint32_t hostOrder);

// The dotted form of addr.
std::string dottedAddress(std::uint32_t addr);

// Closes a socket of discovery's (kNoSocket: nothing); one per system.
void closeSocket(sim::NativeSocket socket);

}  // namespace zt::tool::discovery

#endif
