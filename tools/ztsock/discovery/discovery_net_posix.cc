#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>

#include "tools/ztsock/discovery/discovery_net.h"

namespace zt::tool::discovery {
namespace {

// The largest datagram taken; DNS answers over multicast stay far below.
constexpr std::size_t kMaxDatagram = 9000;
// Multicast DNS is sent with a TTL of 255, which receivers check.
constexpr int kMdnsTtl = 255;

sockaddr_in socketAddress(std::uint32_t addr, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = addr;
  a.sin_port = htons(port);
  return a;
}

}  // namespace

void closeSocket(sim::NativeSocket socket) {
  if (socket >= 0) ::close(socket);
}

std::vector<LocalInterface> localInterfaces() {
  std::vector<LocalInterface> out;
  ifaddrs *list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs *i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_LOOPBACK) != 0) {
      continue;
    }
    LocalInterface li;
    li.name = i->ifa_name;
    li.address =
        reinterpret_cast<const sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr;
    if ((i->ifa_flags & IFF_BROADCAST) != 0 && i->ifa_broadaddr != nullptr) {
      li.broadcast = reinterpret_cast<const sockaddr_in *>(i->ifa_broadaddr)
                         ->sin_addr.s_addr;
    }
    li.multicast = (i->ifa_flags & IFF_MULTICAST) != 0;
    out.push_back(std::move(li));
  }
  ::freeifaddrs(list);
  return out;
}

std::optional<UdpSocket> UdpSocket::open() {
  const int fd =
      ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &kMdnsTtl, sizeof kMdnsTtl);
  return UdpSocket(fd);
}

bool UdpSocket::sendTo(std::span<const std::uint8_t> bytes, std::uint32_t addr,
                       std::uint16_t port, std::uint32_t via) {
  if (via != 0) {
    in_addr out{};
    out.s_addr = via;
    ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out);
  }
  const sockaddr_in to = socketAddress(addr, port);
  ssize_t n;
  do {
    n = ::sendto(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr *>(&to), sizeof to);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(bytes.size());
}

std::optional<Datagram> UdpSocket::receive() {
  Datagram d;
  d.bytes.resize(kMaxDatagram);
  sockaddr_in from{};
  socklen_t length = sizeof from;
  ssize_t n;
  do {
    n = ::recvfrom(fd_, d.bytes.data(), d.bytes.size(), 0,
                   reinterpret_cast<sockaddr *>(&from), &length);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::nullopt;
  d.bytes.resize(static_cast<std::size_t>(n));
  d.from = from.sin_addr.s_addr;
  d.fromPort = ntohs(from.sin_port);
  return d;
}

std::optional<TcpProbe> TcpProbe::start(std::uint32_t addr,
                                        std::uint16_t port) {
  const int fd =
      ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  const sockaddr_in to = socketAddress(addr, port);
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 && errno != EINPROGRESS && errno != EALREADY) {
    ::close(fd);
    return std::nullopt;
  }
  return TcpProbe(fd);
}

bool TcpProbe::connected() const {
  int error = 0;
  socklen_t length = sizeof error;
  return ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) == 0 &&
         error == 0;
}

void waitForAny(std::vector<Watch> &watches, int timeoutMs) {
  std::vector<pollfd> fds;
  for (const Watch &w : watches) {
    fds.push_back({w.fd, static_cast<short>(w.forWrite ? POLLOUT : POLLIN), 0});
  }
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(timeoutMs);
  int rc;
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now())
            .count();
    rc = ::poll(fds.data(), fds.size(), left < 0 ? 0 : static_cast<int>(left));
    if (rc >= 0 || errno != EINTR) break;
  }
  for (std::size_t i = 0; i < watches.size(); ++i) {
    watches[i].ready = rc > 0 && fds[i].revents != 0;
  }
}

}  // namespace zt::tool::discovery
