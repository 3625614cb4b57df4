#include "tools/ztsock/bench/plain_peer.h"

#include "tools/sim/net.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace zt::tool {
namespace {

// The plain client's few socket calls that differ: Winsock takes its
// timeouts in milliseconds and never raises SIGPIPE; POSIX wants a timeval,
// MSG_NOSIGNAL and a retry after EINTR.
#ifdef _WIN32
constexpr int kNoSignal = 0;
void setTimeouts(sim::NativeSocket s, std::chrono::milliseconds timeout) {
  const DWORD ms = static_cast<DWORD>(timeout.count());
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char *>(&ms),
             sizeof ms);
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char *>(&ms),
             sizeof ms);
}
bool interrupted() { return false; }
#else
constexpr int kNoSignal = MSG_NOSIGNAL;
void setTimeouts(sim::NativeSocket s, std::chrono::milliseconds timeout) {
  timeval limit{};
  limit.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  limit.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}
bool interrupted() { return errno == EINTR; }
#endif

sim::Fd connectTo(const std::string &host, std::uint16_t port,
                  std::chrono::milliseconds timeout) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *found = nullptr;
  const std::string service = std::to_string(port);
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 ||
      found == nullptr) {
    throw std::system_error(EHOSTUNREACH, std::generic_category(),
                            "resolve " + host);
  }
  sim::Fd fd(sim::net::openStream(false));
  if (!fd) {
    freeaddrinfo(found);
    throw std::system_error(sim::net::lastError(), std::generic_category(),
                            "socket");
  }
  setTimeouts(fd.get(), timeout);
  sim::net::setNoDelay(fd.get(), true);
  const int rc =
      ::connect(fd.get(), found->ai_addr, static_cast<int>(found->ai_addrlen));
  const int error = sim::net::lastError();
  freeaddrinfo(found);
  if (rc != 0) {
    throw std::system_error(error, std::generic_category(),
                            "connect " + host + ":" + service);
  }
  return fd;
}

}  // namespace

PlainPeer::PlainPeer(const std::string &host, std::uint16_t port,
                     std::chrono::milliseconds timeout)
    : fd_(connectTo(host, port, timeout)), host_(host), timeout_(timeout) {}

bool PlainPeer::sendAll(std::string_view bytes) {
  while (!bytes.empty()) {
    const long n = ::send(fd_.get(), bytes.data(),
                          static_cast<int>(bytes.size()), kNoSignal);
    if (n < 0 && interrupted()) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

long PlainPeer::receive(void *to, std::size_t size) {
  for (;;) {
    const long n =
        ::recv(fd_.get(), static_cast<char *>(to), static_cast<int>(size), 0);
    if (n < 0 && interrupted()) continue;
    return n;
  }
}

long PlainPeer::readUntil(char term, char *to, std::size_t size) {
  std::size_t have = 0;
  while (have < size) {
    const long n = receive(to + have, size - have);
    if (n <= 0) return -1;
    const bool found =
        std::memchr(to + have, term, static_cast<std::size_t>(n)) != nullptr;
    have += static_cast<std::size_t>(n);
    if (found) return static_cast<long>(have);
  }
  return static_cast<long>(have);
}

bool PlainPeer::readExactly(char *to, std::size_t size) {
  std::size_t have = 0;
  while (have < size) {
    const long n = receive(to + have, size - have);
    if (n <= 0) return false;
    have += static_cast<std::size_t>(n);
  }
  return true;
}

PlainPeer PlainPeer::openControl(std::string_view query) {
  if (!sendAll(query)) throw std::runtime_error("cannot send control query");
  char reply[128];
  const long n = readUntil('\n', reply, sizeof reply - 1);
  if (n <= 0) throw std::runtime_error("no control port in the reply");
  reply[n] = '\0';
  const long port = std::strtol(reply, nullptr, 10);
  if (port <= 0 || port > 65535) {
    throw std::runtime_error("bad control port reply");
  }
  PlainPeer control(
      connectTo(host_, static_cast<std::uint16_t>(port), timeout_), host_,
      timeout_);
  char echo = 0;
  if (!control.sendAll("\n") || control.receive(&echo, 1) != 1 ||
      echo != '\n') {
    throw std::runtime_error("control handshake failed");
  }
  return control;
}

}  // namespace zt::tool
