#include <arpa/inet.h>
#include <dirent.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstdlib>

#include "tests/session/tcp_probe.h"

namespace zt::testing {

namespace {

bool tcpInfo(int fd, tcp_info *info) {
  socklen_t length = sizeof *info;
  return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, info, &length) == 0;
}

}  // namespace

NativeSocket findSocketWithPeerPort(std::uint16_t port) {
  DIR *dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int found = -1;
  int matches = 0;
  while (const dirent *entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length) != 0 ||
        peer.sin_family != AF_INET) {
      continue;
    }
    if (ntohs(peer.sin_port) == port &&
        peer.sin_addr.s_addr == htonl(INADDR_LOOPBACK)) {
      found = fd;
      ++matches;
    }
  }
  ::closedir(dir);
  return matches == 1 ? found : -1;
}

std::int64_t unreadBytes(int fd) {
  int queued = 0;
  if (::ioctl(fd, SIOCINQ, &queued) != 0) return -1;
  return queued;
}

std::int64_t bytesReadByOwner(int fd) {
  // Received first, still queued second: bytes that arrive in between make
  // the difference smaller, never larger, so a wait on it never ends early.
  tcp_info info{};
  if (!tcpInfo(fd, &info)) return -1;
  int queued = 0;
  if (::ioctl(fd, SIOCINQ, &queued) != 0) return -1;
  return static_cast<std::int64_t>(info.tcpi_bytes_received) - queued;
}

std::int64_t segmentsReceived(int fd) {
  tcp_info info{};
  if (!tcpInfo(fd, &info)) return -1;
  return info.tcpi_segs_in;
}

bool allSentAcknowledged(int fd) {
  int outstanding = 0;
  return ::ioctl(fd, SIOCOUTQ, &outstanding) == 0 && outstanding == 0;
}

}  // namespace zt::testing
