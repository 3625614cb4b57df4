#include "platform/shared/socket_front.h"

#include <algorithm>
#include <cstring>

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include "platform/socket_errors.h"

namespace plat::front {

namespace {

bool fail(std::int32_t code) {
  setLastSocketError(code);
  return false;
}

bool optionOf(SockOpt opt, int *level, int *name) {
  switch (opt) {
    case SockOpt::kReuseAddr:
      // SO_REUSEADDR on both sides, not SO_EXCLUSIVEADDRUSE on Windows,
      // although there it also lets another socket bind the same port while
      // the commander listens (on Linux it only allows binding over old
      // connections). The exclusive option keeps a port from being reused
      // until every connection accepted through it is over, TIME_WAIT
      // included, so a host that closes a commander and at once opens one
      // on the same port, as hosts do, would be refused with 10048. Since
      // Windows Server 2003 a socket of another user cannot take the port
      // over without the exclusive option either; the risk left is a
      // process of the same user.
      *level = SOL_SOCKET;
      *name = SO_REUSEADDR;
      return true;
    case SockOpt::kKeepAlive:
      *level = SOL_SOCKET;
      *name = SO_KEEPALIVE;
      return true;
    case SockOpt::kNoDelay:
      *level = IPPROTO_TCP;
      *name = TCP_NODELAY;
      return true;
  }
  return false;
}

}  // namespace

bool resolveArgsOk(const char *name, const std::uint32_t *addr) {
  if (name == nullptr || name[0] == '\0') return fail(kSockHostNotFound);
  if (addr == nullptr) return fail(kSockFault);
  return true;
}

bool reverseArgsOk(char *name, std::size_t cap) {
  if (name == nullptr || cap == 0) return fail(kSockFault);
  name[0] = '\0';
  return true;
}

void copyHostName(const char *found, char *name, std::size_t cap) {
  const std::size_t n = std::min(std::strlen(found), cap - 1);
  std::memcpy(name, found, n);
  name[n] = '\0';
}

bool setOptionArgs(SockOpt opt, int len, int *level, int *name) {
  if (!optionOf(opt, level, name)) return fail(kSockNoProtoOpt);
  if (len < 0) return fail(kSockInvalid);
  return true;
}

bool getOptionArgs(SockOpt opt, const int *len, int *level, int *name) {
  if (!optionOf(opt, level, name)) return fail(kSockNoProtoOpt);
  if (len == nullptr) return fail(kSockFault);
  if (*len < 0) return fail(kSockInvalid);
  return true;
}

sockaddr_in ipv4(std::uint32_t addr, std::uint16_t port) {
  sockaddr_in sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = addr;
  sa.sin_port = htons(port);
  return sa;
}

std::uint16_t portOf(const sockaddr_in &sa) {
  if (sa.sin_family != AF_INET) {
    fail(kSockAfNoSupport);
    return 0;
  }
  return ntohs(sa.sin_port);
}

}  // namespace plat::front
