// The sockets of discovery on Windows: Winsock datagram and stream
// sockets in non-blocking mode, the interfaces from GetAdaptersAddresses,
// and WSAPoll for the one wait.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
// clang-format on

#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

#include "tools/ztsock/discovery/discovery_net.h"

namespace zt::tool::discovery {
namespace {

// The largest datagram taken; DNS answers over multicast stay far below.
constexpr std::size_t kMaxDatagram = 9000;
// Multicast DNS is sent with a TTL of 255, which receivers check.
constexpr DWORD kMdnsTtl = 255;
// Asks Winsock not to end a datagram socket's reads with WSAECONNRESET
// when an earlier send drew an ICMP "port unreachable" (mstcpip.h's
// SIO_UDP_CONNRESET).
constexpr DWORD kUdpConnReset = IOC_IN | IOC_VENDOR | 12;

void startSockets() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

sockaddr_in socketAddress(std::uint32_t addr, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = addr;
  a.sin_port = htons(port);
  return a;
}

// A non-blocking socket that child processes do not inherit, or
// kNoSocket.
sim::NativeSocket openSocket(int type, int protocol) {
  startSockets();
  SOCKET s = ::WSASocketW(AF_INET, type, protocol, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return sim::kNoSocket;
  u_long on = 1;
  if (::ioctlsocket(s, FIONBIO, &on) != 0) {
    ::closesocket(s);
    return sim::kNoSocket;
  }
  return s;
}

}  // namespace

void closeSocket(sim::NativeSocket socket) {
  if (socket != sim::kNoSocket) ::closesocket(socket);
}

std::vector<LocalInterface> localInterfaces() {
  std::vector<LocalInterface> out;
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST |
                      GAA_FLAG_SKIP_DNS_SERVER;
  // The size the system asks for may grow between two calls; a few tries.
  std::vector<unsigned char> buffer(16 * 1024);
  ULONG size = static_cast<ULONG>(buffer.size());
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int tries = 0; tries < 4 && rc == ERROR_BUFFER_OVERFLOW; ++tries) {
    buffer.resize(size);
    rc = ::GetAdaptersAddresses(
        AF_INET, flags, nullptr,
        reinterpret_cast<IP_ADAPTER_ADDRESSES *>(buffer.data()), &size);
  }
  if (rc != NO_ERROR) return out;
  for (const IP_ADAPTER_ADDRESSES *a =
           reinterpret_cast<const IP_ADAPTER_ADDRESSES *>(buffer.data());
       a != nullptr; a = a->Next) {
    if (a->OperStatus != IfOperStatusUp ||
        a->IfType == IF_TYPE_SOFTWARE_LOOPBACK) {
      continue;
    }
    for (const IP_ADAPTER_UNICAST_ADDRESS *u = a->FirstUnicastAddress;
         u != nullptr; u = u->Next) {
      const sockaddr *sa = u->Address.lpSockaddr;
      if (sa == nullptr || sa->sa_family != AF_INET) continue;
      LocalInterface li;
      li.name = a->AdapterName != nullptr ? a->AdapterName : "";
      li.address = reinterpret_cast<const sockaddr_in *>(sa)->sin_addr.s_addr;
      // A loopback address on an adapter not typed as loopback (as some
      // systems list it) is no interface to look out of either.
      if ((ntohl(li.address) >> 24) == 127) continue;
      // Windows gives the prefix length; the broadcast address is the
      // address with every host bit set (none for a /31 or /32).
      const unsigned prefix = u->OnLinkPrefixLength;
      if (prefix < 31) {
        const std::uint32_t hostBits = 0xffffffffu >> prefix;
        li.broadcast = li.address | htonl(hostBits);
      }
      li.multicast = (a->Flags & IP_ADAPTER_NO_MULTICAST) == 0;
      out.push_back(std::move(li));
    }
  }
  return out;
}

std::optional<UdpSocket> UdpSocket::open() {
  const sim::NativeSocket s = openSocket(SOCK_DGRAM, IPPROTO_UDP);
  if (s == sim::kNoSocket) return std::nullopt;
  const BOOL on = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char *>(&on),
               sizeof on);
  ::setsockopt(s, IPPROTO_IP, IP_MULTICAST_TTL,
               reinterpret_cast<const char *>(&kMdnsTtl), sizeof kMdnsTtl);
  BOOL report = FALSE;
  DWORD returned = 0;
  ::WSAIoctl(s, kUdpConnReset, &report, sizeof report, nullptr, 0, &returned,
             nullptr, nullptr);
  return UdpSocket(s);
}

bool UdpSocket::sendTo(std::span<const std::uint8_t> bytes, std::uint32_t addr,
                       std::uint16_t port, std::uint32_t via) {
  if (via != 0) {
    in_addr out{};
    out.s_addr = via;
    ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF,
                 reinterpret_cast<const char *>(&out), sizeof out);
  }
  const sockaddr_in to = socketAddress(addr, port);
  const int n = ::sendto(fd_, reinterpret_cast<const char *>(bytes.data()),
                         static_cast<int>(bytes.size()), 0,
                         reinterpret_cast<const sockaddr *>(&to), sizeof to);
  return n == static_cast<int>(bytes.size());
}

std::optional<Datagram> UdpSocket::receive() {
  Datagram d;
  d.bytes.resize(kMaxDatagram);
  sockaddr_in from{};
  int length = sizeof from;
  const int n = ::recvfrom(fd_, reinterpret_cast<char *>(d.bytes.data()),
                           static_cast<int>(d.bytes.size()), 0,
                           reinterpret_cast<sockaddr *>(&from), &length);
  if (n < 0) return std::nullopt;
  d.bytes.resize(static_cast<std::size_t>(n));
  d.from = from.sin_addr.s_addr;
  d.fromPort = ntohs(from.sin_port);
  return d;
}

std::optional<TcpProbe> TcpProbe::start(std::uint32_t addr,
                                        std::uint16_t port) {
  sim::NativeSocket s = openSocket(SOCK_STREAM, IPPROTO_TCP);
  if (s == sim::kNoSocket) return std::nullopt;
  const sockaddr_in to = socketAddress(addr, port);
  if (::connect(s, reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0) {
    // A non-blocking connect on Windows says "would block" where POSIX
    // says "in progress".
    const int error = ::WSAGetLastError();
    if (error != WSAEWOULDBLOCK && error != WSAEINPROGRESS &&
        error != WSAEALREADY) {
      closeSocket(s);
      return std::nullopt;
    }
  }
  return TcpProbe(s);
}

bool TcpProbe::connected() const {
  int error = 0;
  int length = sizeof error;
  return ::getsockopt(fd_, SOL_SOCKET, SO_ERROR,
                      reinterpret_cast<char *>(&error), &length) == 0 &&
         error == 0;
}

void waitForAny(std::vector<Watch> &watches, int timeoutMs) {
  std::vector<WSAPOLLFD> fds;
  for (const Watch &w : watches) {
    WSAPOLLFD f{};
    f.fd = w.fd;
    f.events = static_cast<short>(w.forWrite ? POLLWRNORM : POLLRDNORM);
    fds.push_back(f);
  }
  const int wait = timeoutMs < 0 ? 0 : timeoutMs;
  if (fds.empty()) {
    // WSAPoll refuses an empty set, where poll waits out the time.
    std::this_thread::sleep_for(std::chrono::milliseconds(wait));
    return;
  }
  const int rc = ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), wait);
  for (std::size_t i = 0; i < watches.size(); ++i) {
    watches[i].ready = rc > 0 && fds[i].revents != 0;
  }
}

}  // namespace zt::tool::discovery
