// The open entry: turns the host's request into a live session. Walks the
// tree to the resource of the description and address (creating what is
// missing), has it create the session, connects (device) or listens
// (commander), and for a device with a control query sets up the control
// connection. A failed control handshake does not fail the open.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/socket.h"
#include "platform/test_points.h"
#include "u_sockets/diag/report.h"
#include "u_sockets/diag/socket_error_map.h"
#include "u_sockets/entry/admission.h"
#include "u_sockets/entry/commander_bind.h"
#include "u_sockets/entry/connect_bound.h"
#include "u_sockets/entry/entries.h"
#include "u_sockets/entry/entry_guard.h"
#include "u_sockets/entry/module_state.h"
#include "u_sockets/session/peer_host_name.h"
#include "u_sockets/session/session.h"
#include "u_sockets/session/session_end.h"
#include "u_sockets/tree/base.h"
#include "u_sockets/tree/intf_resource.h"
#include "u_sockets/tree/resource.h"

namespace zt {

namespace {

constexpr std::size_t kHostTextArea = 260;
constexpr int kControlReplySize = 128;
// How long the instrument has for each reply of the control handshake.
constexpr std::int32_t kHandshakeWaitMs = 2000;
constexpr std::uint16_t kSocketVersion = 0x0101;

// Leaves open's sequence of steps with a status.
struct OpenFailure {
  StatusCode status;
};

[[noreturn]] void fail(StatusCode status) { throw OpenFailure{status}; }

// Fails with the translation of the socket error the last call left.
[[noreturn]] void failWithSocketError() {
  fail(mapSocketError(plat::lastSocketError(), true));
}

// A socket that open has made and not yet handed to the session.
class PendingSocket {
 public:
  explicit PendingSocket(plat::Socket s) : s_(s) {}
  ~PendingSocket() {
    if (s_ != plat::kInvalidSocket) plat::sockClose(s_);
  }
  PendingSocket(const PendingSocket &) = delete;
  PendingSocket &operator=(const PendingSocket &) = delete;

  bool valid() const { return s_ != plat::kInvalidSocket; }
  plat::Socket get() const { return s_; }
  plat::Socket release() {
    const plat::Socket s = s_;
    s_ = plat::kInvalidSocket;
    return s;
  }

 private:
  plat::Socket s_;
};

// The session, with the tree root, interface and address resources it needs
// found or created, and listed in its resource: all under the module lock
// (which no network wait is made under).
Session *createSession(const ZtInterfaceInfo *info, std::int32_t primary,
                       std::int32_t secondary) {
  auto &ms = moduleState();
  plat::Lock hold(ms.lock);
  if (ms.treeRoot == nullptr) {
    Base *root = new (std::nothrow) Base;
    if (root == nullptr) {
      reportError(
          "ERROR, ztsocketsocket_open, Not enough memory to create resource "
          "tree!");
      fail(ZT_NO_RESOURCES);
    }
    ms.treeRoot = root;
    const StatusCode status = root->initObject(nullptr);
    if (status != ZT_OK) {
      delete root;
      ms.treeRoot = nullptr;
      fail(status);
    }
  }
  IntfResource *intf = nullptr;
  StatusCode status = ms.treeRoot->findIntfRsrc(info, &intf);
  if (status != ZT_OK) fail(status);
  Resource *resource = nullptr;
  status = intf->findRsrc(primary, secondary, &resource);
  if (status != ZT_OK) fail(status);
  Session *session = resource->newSession();
  if (session == nullptr) fail(ZT_NO_RESOURCES);
  resource->addSession(session);
  session->end.moveTo(SessionEnd::Stage::kListed);
  return session;
}

void listenAsCommander(Session *session, std::int32_t secondary) {
  if (secondary == -1) fail(ZT_BAD_PARAMETER);
  PendingSocket s(plat::sockStream());
  if (!s.valid()) {
    reportError("Error creating socket\n");
    fail(ZT_NO_CONNECTION);
  }
  const std::int32_t on = 1;
  plat::sockSetOption(s.get(), plat::SockOpt::kReuseAddr, &on, sizeof on);
  const auto port = static_cast<std::uint16_t>(secondary & 0xFFFF);
  if (bindCommander(s.get(), port) == plat::kSocketError) {
    failWithSocketError();
  }
  if (plat::sockListen(s.get(), 0) == plat::kSocketError) {
    failWithSocketError();
  }
  session->socket_drvrdata.sockets.handListening(s.release());
}

void connectDevice(Session *session, std::int32_t primary, const char *hostText,
                   const ZtInterfaceInfo *info) {
  auto &d = session->socket_drvrdata;
  std::memcpy(&d.interfaceCopy, info, sizeof d.interfaceCopy);
  if (hostText == nullptr) {
    reportError("NULL bracket value, invalid param.\n");
    fail(ZT_BAD_PARAMETER);
  }
  char host[kHostTextArea];
  const std::size_t length = std::strlen(hostText);
  if (length >= kHostTextArea) {
    reportError(
        "ERROR, ztsocketsocket_open, bracket value longer than %d "
        "characters, invalid param.\n",
        static_cast<int>(kHostTextArea - 1));
    fail(ZT_BAD_PARAMETER);
  }
  std::memcpy(host, hostText, length + 1);

  std::uint32_t peer = plat::parseDotted(host);
  if (peer == plat::kAddrNone && !plat::resolveHost(host, &peer)) {
    failWithSocketError();
  }
  PendingSocket s(plat::sockStream());
  if (!s.valid()) {
    reportError("Error creating data socket\n");
    fail(ZT_NO_CONNECTION);
  }
  const auto port = static_cast<std::uint16_t>(primary & 0xFFFF);
  if (plat::sockConnect(s.get(), peer, port, connectBound()) ==
      plat::kSocketError) {
    const std::int32_t error = plat::lastSocketError();
    reportError("Data Socket Connection Error\n");
    fail(mapSocketError(error, true));
  }
  d.sockets.handData(s.release());
  d.peerAddress = peer;
  // Looked up when first asked for (driver command 0x60004).
  deferPeerHostName(d);
}

// The control port in the instrument's reply: a decimal number at its
// start, as "%d" reads it, 0 when there is none. Out-of-range numbers are
// clamped instead of overflowing.
std::int32_t parseControlPort(const char *reply) {
  errno = 0;
  char *end = nullptr;
  const long value = std::strtol(reply, &end, 10);
  if (end == reply) return 0;
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<std::int32_t>(value);
}

// The last step of a device open: asks the instrument for its control port
// and connects to it.
// Every failure is reported (where it has a text) and leaves the session
// without a control connection; the open succeeds all the same.
void setUpControlConnection(Session *session, const char *controlQuery) {
  auto &d = session->socket_drvrdata;
  const plat::Socket data = d.sockets.data();
  const int queryLength = static_cast<int>(std::strlen(controlQuery));
  if (plat::sockSend(data, controlQuery, queryLength) != queryLength) {
    reportError("Error sending command for Control Connection\n");
    return;
  }
  if (plat::sockWait(data, plat::WaitFor::kRead, kHandshakeWaitMs) == 0) {
    return;
  }
  char reply[kControlReplySize + 1];
  plat::sockSetNonBlocking(data, true);
  const int n = plat::sockRecv(data, reply, kControlReplySize);
  if (n <= 0) {
    reportError("error getting control port\n");
    return;
  }
  plat::sockSetNonBlocking(data, false);
  reply[n] = '\0';
  const std::int32_t port = parseControlPort(reply);
  if (port == 0) {
    reportError("Error getting back control port\n");
    return;
  }
  PendingSocket control(plat::sockStream());
  if (!control.valid() ||
      plat::sockConnect(control.get(), d.peerAddress,
                        static_cast<std::uint16_t>(port & 0xFFFF),
                        connectBound(false)) == plat::kSocketError) {
    reportError("Error connection the control socket \n");
    return;
  }
  const char lineFeed = '\n';
  if (plat::sockSend(control.get(), &lineFeed, 1) != 1) {
    reportError("Error writing to control socket\n");
    return;
  }
  char echo = 0;
  if (plat::sockWait(control.get(), plat::WaitFor::kRead, kHandshakeWaitMs) <=
          0 ||
      plat::sockRecv(control.get(), &echo, 1) != 1 || echo != '\n') {
    reportError("Error reading back new line from control connection\n");
    return;
  }
  session->setControlSocket(control.release());
}

StatusCode openSession(std::int32_t primary, std::int32_t secondary,
                       const char *hostText, const char *controlQuery,
                       const ZtInterfaceInfo *info, void **outSession) {
  if (info == nullptr || outSession == nullptr) {
    reportError("ERROR, ztsocketsocket_open, NULL %s, invalid param.\n",
                info == nullptr ? "interface info" : "session pointer");
    return ZT_BAD_PARAMETER;
  }
  // Threads of sessions closed earlier have ended by now or soon will.
  joinFinishedSessionThreads();
  Session *session = createSession(info, primary, secondary);
  const bool commander = primary == ZT_PRIMARY_COMMANDER;
  try {
    const std::int32_t startup = plat::sockStartup(kSocketVersion);
    if (startup != 0) {
      reportError("Error initializing winsock subsystem\n");
      fail(mapSocketError(startup, true));
    }
    if (commander) {
      listenAsCommander(session, secondary);
    } else {
      connectDevice(session, primary, hostText, info);
    }
    if (controlQuery != nullptr && !commander) {
      setUpControlConnection(session, controlQuery);
    }
    session->end.moveTo(SessionEnd::Stage::kConnected);
  } catch (...) {
    disposeSession(session, moduleState().lock);
    throw;
  }
  const StatusCode registered = moduleState().handles.add(session);
  if (registered != ZT_OK) {
    // The host must not keep a handle that no entry would accept.
    if (registered == ZT_NO_RESOURCES) {
      reportError(
          "ERROR, ztsocketsocket_open, Not enough memory to register the "
          "session!\n");
    }
    disposeSession(session, moduleState().lock);
    return registered;
  }
  session->end.moveTo(SessionEnd::Stage::kLive);
  *outSession = session;
  return ZT_OK;
}

}  // namespace

}  // namespace zt

extern "C" std::int32_t ztsocketsocket_open(
    std::uintptr_t, std::int32_t primary, std::int32_t secondary,
    std::uintptr_t, const char *hostText, const char *controlQuery,
    const ZtInterfaceInfo *info, void **outSession) {
  if (outSession != nullptr) *outSession = nullptr;
  if (primary == ZT_PRIMARY_INTERFACE) return ZT_NOT_SUPPORTED;
  // Counted for the unload's drain; an open that starts while unload runs
  // is refused with ZT_BAD_SESSION.
  if (zt::beginEntry(false) != ZT_OK) return ZT_BAD_SESSION;
  struct EntryEnd {
    ~EntryEnd() {
      // Tests hold an open here to see that unload waits for it.
      plat::passTestPoint(plat::TestPoint::kEntryEnding);
      zt::endEntry();
    }
  } entryEnd;
  return zt::guardEntry("ztsocketsocket_open", [&]() -> zt::StatusCode {
    try {
      return zt::openSession(primary, secondary, hostText, controlQuery, info,
                             outSession);
    } catch (const zt::OpenFailure &failure) {
      return failure.status;
    }
  });
}
