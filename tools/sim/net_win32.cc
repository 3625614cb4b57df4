// The scripted instrument's socket calls on Windows: WSAPoll for the
// service thread and for one socket, a loopback datagram socket that sends
// to itself to wake it, Winsock errors turned into errno values.
#include <algorithm>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include "tools/sim/loopback.h"
#include "tools/sim/net_bsd.h"

namespace zt::sim {

void closeSocket(NativeSocket socket) { ::closesocket(socket); }

namespace net {
namespace {

int errnoOf(int wsaError) {
  switch (wsaError) {
    case WSAEWOULDBLOCK:
      return EWOULDBLOCK;
    case WSAEINPROGRESS:
    case WSAEALREADY:
      return EINPROGRESS;
    case WSAEINTR:
      return EINTR;
    case WSAECONNREFUSED:
      return ECONNREFUSED;
    case WSAECONNRESET:
      return ECONNRESET;
    case WSAECONNABORTED:
      return ECONNABORTED;
    case WSAENOTCONN:
      return ENOTCONN;
    case WSAESHUTDOWN:
      return EPIPE;
    case WSAETIMEDOUT:
      return ETIMEDOUT;
    case WSAEADDRINUSE:
      return EADDRINUSE;
    case WSAEADDRNOTAVAIL:
      return EADDRNOTAVAIL;
    case WSAEISCONN:
      return EISCONN;
    case WSAEMFILE:
      return EMFILE;
    case WSAENOBUFS:
      return ENOBUFS;
    case WSAEINVAL:
      return EINVAL;
    case WSAENOTSOCK:
    case WSAEBADF:
      return EBADF;
    case WSAEACCES:
      return EACCES;
    case WSAENETUNREACH:
      return ENETUNREACH;
    case WSAEHOSTUNREACH:
      return EHOSTUNREACH;
    default:
      return EIO;
  }
}

short pollEvents(unsigned what) {
  short events = 0;
  if (what & kReadable) events |= POLLRDNORM;
  if (what & kWritable) events |= POLLWRNORM;
  return events;
}

unsigned readinessOf(short revents) {
  unsigned ready = 0;
  if (revents & (POLLRDNORM | POLLRDBAND)) ready |= kReadable;
  if (revents & POLLWRNORM) ready |= kWritable;
  if (revents & (POLLHUP | POLLERR | POLLNVAL)) ready |= kHangup;
  return ready;
}

}  // namespace

// Winsock is started once per process, on first use, and left running:
// the instrument may be made and stopped many times in one test program.
void startSockets() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

int lastError() { return errnoOf(::WSAGetLastError()); }

bool wouldBlock(int error) { return error == EWOULDBLOCK || error == EAGAIN; }

NativeSocket openStream(bool nonBlocking) {
  startSockets();
  // Not inherited: a test's child processes must not keep its sockets open.
  SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return kNoSocket;
  if (nonBlocking && !setNonBlocking(s)) {
    const int error = ::WSAGetLastError();
    ::closesocket(s);
    ::WSASetLastError(error);
    return kNoSocket;
  }
  return s;
}

bool setNonBlocking(NativeSocket socket) {
  u_long on = 1;
  return ::ioctlsocket(socket, FIONBIO, &on) == 0;
}

void setReuseAddress(NativeSocket socket) {
  // Winsock's SO_REUSEADDR would let a second listener steal the port; a
  // port in TIME_WAIT is reusable here without it.
  (void)socket;
}

bool shutdownSend(NativeSocket socket) {
  return ::shutdown(socket, SD_SEND) == 0;
}

int connectLoopback(NativeSocket socket, std::uint16_t port) {
  sockaddr_in address = loopbackAddress(port);
  if (::connect(socket, reinterpret_cast<sockaddr *>(&address),
                sizeof address) == 0) {
    return 0;
  }
  const int error = lastError();
  // A non-blocking connect on Windows says "would block" where POSIX says
  // "in progress".
  return wouldBlock(error) ? EINPROGRESS : error;
}

NativeSocket acceptPending(NativeSocket listener) {
  SOCKET s = ::accept(listener, nullptr, nullptr);
  if (s == INVALID_SOCKET) return kNoSocket;
  // Accepted sockets take the listener's mode, but a listener need not be
  // non-blocking.
  setNonBlocking(s);
  return s;
}

long receiveSome(NativeSocket socket, char *to, std::size_t size) {
  const int want = static_cast<int>(std::min<std::size_t>(size, 0x7fffffff));
  return ::recv(socket, to, want, 0);
}

long sendRuns(NativeSocket socket, const ByteRun *runs, std::size_t count) {
  constexpr std::size_t kMaxBuffers = 64;
  WSABUF buffers[kMaxBuffers];
  const std::size_t used = std::min(count, kMaxBuffers);
  for (std::size_t i = 0; i < used; ++i) {
    buffers[i].buf = const_cast<char *>(runs[i].data);
    buffers[i].len = static_cast<ULONG>(runs[i].size);
  }
  DWORD sent = 0;
  if (::WSASend(socket, buffers, static_cast<DWORD>(used), &sent, 0, nullptr,
                nullptr) != 0) {
    return -1;
  }
  return static_cast<long>(sent);
}

int waitReady(NativeSocket socket, unsigned what, Clock::time_point deadline) {
  WSAPOLLFD p{};
  p.fd = socket;
  p.events = pollEvents(what);
  return ::WSAPoll(&p, 1, millisecondsUntil(deadline));
}

std::optional<ListenQueue> listenQueue(NativeSocket) { return std::nullopt; }

// The wake socket comes first in the list; the others follow in the order
// in which they were added, each under its key, so that a pass costs one
// WSAPoll over every watched socket (the instrument holds few).
struct Poller::State {
  Fd wake;  // a datagram socket bound to 127.0.0.1 and connected to itself
  std::vector<WSAPOLLFD> watched;
  std::vector<std::uint64_t> keys;  // beside watched, 0 for the wake socket
  std::unordered_map<NativeSocket, std::size_t> index;  // socket -> slot

  std::size_t slotOf(NativeSocket socket) const {
    auto found = index.find(socket);
    if (found == index.end()) {
      throw std::system_error(EBADF, std::generic_category(), "not watched");
    }
    return found->second;
  }
};

Poller::Poller() : state_(std::make_unique<State>()) {
  startSockets();
  Fd wake(::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0,
                       WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
  std::uint16_t port = 0;
  if (!wake || !bindLoopback(wake.get(), 0) || !localPort(wake.get(), port) ||
      !setNonBlocking(wake.get())) {
    throw std::system_error(lastError(), std::generic_category(), "wake");
  }
  sockaddr_in self = loopbackAddress(port);
  if (::connect(wake.get(), reinterpret_cast<sockaddr *>(&self), sizeof self) !=
      0) {
    throw std::system_error(lastError(), std::generic_category(), "wake");
  }
  WSAPOLLFD p{};
  p.fd = wake.get();
  p.events = POLLRDNORM;
  state_->watched.push_back(p);
  state_->keys.push_back(0);
  state_->wake = std::move(wake);
}

Poller::~Poller() = default;

void Poller::add(NativeSocket socket, std::uint64_t key, unsigned interest) {
  WSAPOLLFD p{};
  p.fd = socket;
  p.events = pollEvents(interest);
  state_->index[socket] = state_->watched.size();
  state_->watched.push_back(p);
  state_->keys.push_back(key);
}

void Poller::change(NativeSocket socket, std::uint64_t key, unsigned interest) {
  const std::size_t slot = state_->slotOf(socket);
  state_->watched[slot].events = pollEvents(interest);
  state_->keys[slot] = key;
}

void Poller::remove(NativeSocket socket) {
  auto found = state_->index.find(socket);
  if (found == state_->index.end()) return;
  const std::size_t slot = found->second;
  state_->index.erase(found);
  const std::size_t last = state_->watched.size() - 1;
  if (slot != last) {
    state_->watched[slot] = state_->watched[last];
    state_->keys[slot] = state_->keys[last];
    state_->index[state_->watched[slot].fd] = slot;
  }
  state_->watched.pop_back();
  state_->keys.pop_back();
}

void Poller::wait(int timeoutMs, std::vector<Event> &events) {
  events.clear();
  const int n =
      ::WSAPoll(state_->watched.data(),
                static_cast<ULONG>(state_->watched.size()), timeoutMs);
  if (n <= 0) return;
  if (state_->watched[0].revents != 0) {
    char drain[64];
    while (::recv(state_->wake.get(), drain, sizeof drain, 0) > 0) {
    }
  }
  for (std::size_t i = 1; i < state_->watched.size(); ++i) {
    const unsigned ready = readinessOf(state_->watched[i].revents);
    if (ready != 0) events.push_back(Event{state_->keys[i], ready});
  }
}

void Poller::wake() {
  // A lost or refused datagram only means that a wake is already pending.
  const char one = 1;
  ::send(state_->wake.get(), &one, 1, 0);
}

}  // namespace net
}  // namespace zt::sim
