// POSIX-only guarantees of the socket and event layer: descriptor 0 is never
// handed out, descriptors are close-on-exec, no SIGPIPE, and the bookkeeping
// of blocking modes agrees with the descriptors' own flags.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <ostream>
#include <string>

#include "platform/event.h"
#include "platform/socket.h"
#include "platform/socket_errors.h"
#include "tests/platform/loopback.h"

namespace {

using plat_test::Connection;
using plat_test::connectLoopback;
using plat_test::listenOnLoopback;
using plat_test::loopbackAddr;
using plat_test::ScopedSocket;

// Closes standard input for a scope and puts it back afterwards.
class StdinClosed {
 public:
  StdinClosed() : saved_(::fcntl(0, F_DUPFD_CLOEXEC, 3)) { ::close(0); }
  ~StdinClosed() {
    if (saved_ >= 0) {
      ::dup2(saved_, 0);
      ::close(saved_);
    }
  }
  StdinClosed(const StdinClosed &) = delete;
  StdinClosed &operator=(const StdinClosed &) = delete;

 private:
  int saved_;
};

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) >= 0; }

int fdOf(std::uintptr_t handle) { return static_cast<int>(handle); }

TEST(PosixDescriptors, NothingLiveIsEverZeroWhenStdinIsClosed) {
  StdinClosed closed;
  ASSERT_FALSE(isOpen(0));
  ScopedSocket listener(plat::sockStream());
  ASSERT_TRUE(listener.valid());
  EXPECT_NE(listener.get(), plat::kNoSocket);
  EXPECT_FALSE(isOpen(0)) << "0 must be released again after the move";
  ASSERT_EQ(plat::sockBind(listener.get(), loopbackAddr(), 0), 0);
  ASSERT_EQ(plat::sockListen(listener.get(), 1), 0);
  ScopedSocket client(plat::sockStream());
  ASSERT_TRUE(client.valid());
  EXPECT_NE(client.get(), plat::kNoSocket);
  ASSERT_EQ(plat::sockConnect(client.get(), loopbackAddr(),
                              plat::localPort(listener.get())),
            0);
  ASSERT_FALSE(isOpen(0));
  ScopedSocket accepted(plat::sockAccept(listener.get()));
  ASSERT_TRUE(accepted.valid());
  EXPECT_NE(accepted.get(), plat::kNoSocket);
  const plat::EventHandle e = plat::createEvent();
  EXPECT_NE(e, plat::kEventFailed);
  EXPECT_NE(e, plat::kEventNotCreated);
  EXPECT_FALSE(isOpen(0));
  // The moved descriptors still work.
  ASSERT_EQ(plat::sockSend(client.get(), "0", 1), 1);
  char b = 0;
  EXPECT_EQ(plat::sockRecv(accepted.get(), &b, 1), 1);
  EXPECT_TRUE(plat::setEvent(e));
  EXPECT_TRUE(plat::isEventSet(e));
  plat::closeEvent(e);
}

TEST(PosixDescriptors, NoSocketNeverTouchesStdin) {
  const int before = ::fcntl(0, F_GETFL);
  EXPECT_EQ(plat::sockSetNonBlocking(plat::kNoSocket, true),
            plat::kSocketError);
  EXPECT_EQ(::fcntl(0, F_GETFL), before);
}

// Events hold no descriptor of their own until waited on together with a
// socket (and then one made close-on-exec like these).
TEST(PosixDescriptors, AllAreCloseOnExec) {
  Connection c = connectLoopback();
  ASSERT_TRUE(c.server.valid());
  for (int fd : {fdOf(c.client.get()), fdOf(c.server.get())}) {
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
  }
}

// --------------------------------------------------------------- SIGPIPE

// SIGPIPE at its default disposition, which kills the process, for a scope.
class SigpipeDefault {
 public:
  SigpipeDefault() : old_(::signal(SIGPIPE, SIG_DFL)) {}
  ~SigpipeDefault() { ::signal(SIGPIPE, old_); }
  SigpipeDefault(const SigpipeDefault &) = delete;
  SigpipeDefault &operator=(const SigpipeDefault &) = delete;

 private:
  sighandler_t old_;
};

enum class Gone { kPeerReset, kOwnShutdown };

struct PipeCase {
  const char *name;
  Gone gone;
  std::function<int(plat::Socket)> send;
};

std::ostream &operator<<(std::ostream &os, const PipeCase &c) {
  return os << c.name;
}

class NoSigpipeTest : public ::testing::TestWithParam<PipeCase> {};

TEST_P(NoSigpipeTest, SendFailsAndTheProcessLives) {
  SigpipeDefault dfl;
  Connection c = connectLoopback();
  ASSERT_TRUE(c.server.valid());
  if (GetParam().gone == Gone::kPeerReset) {
    const linger abort = {1, 0};  // close with a reset, not a FIN
    ASSERT_EQ(::setsockopt(fdOf(c.server.get()), SOL_SOCKET, SO_LINGER, &abort,
                           sizeof abort),
              0);
    c.server.reset();
    ASSERT_EQ(plat::sockWait(c.client.get(), plat::WaitFor::kRead, 10000), 1);
  } else {
    ASSERT_EQ(plat::sockShutdown(c.client.get()), 0);
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(GetParam().send(c.client.get()), plat::kSocketError);
    const int err = plat::lastSocketError();
    EXPECT_TRUE(err == plat::kSockConnReset || err == plat::kSockShutdown)
        << "try " << i << " gave " << err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sends, NoSigpipeTest,
    ::testing::Values(
        PipeCase{"SendAfterReset", Gone::kPeerReset,
                 [](plat::Socket s) { return plat::sockSend(s, "x", 1); }},
        PipeCase{"HeldSendAfterReset", Gone::kPeerReset,
                 [](plat::Socket s) {
                   return plat::sockSend(s, "x", 1, plat::kSendMore);
                 }},
        PipeCase{
            "GatheredSendAfterReset", Gone::kPeerReset,
            [](plat::Socket s) { return plat::sockSend2(s, "x", 1, "y", 1); }},
        PipeCase{"SendAfterShutdown", Gone::kOwnShutdown,
                 [](plat::Socket s) { return plat::sockSend(s, "x", 1); }},
        PipeCase{
            "GatheredSendAfterShutdown", Gone::kOwnShutdown,
            [](plat::Socket s) { return plat::sockSend2(s, "x", 1, "y", 1); }}),
    [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------- blocking modes

bool nonBlocking(plat::Socket s) {
  return ::fcntl(fdOf(s), F_GETFL) & O_NONBLOCK;
}

void setFlagBehindTheLayer(int fd, bool on) {
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
}

TEST(PosixBlockingMode, NewAndAcceptedSocketsStartBlocking) {
  std::uint16_t port = 0;
  ScopedSocket listener = listenOnLoopback(&port);
  ASSERT_TRUE(listener.valid());
  EXPECT_FALSE(nonBlocking(listener.get()));
  // Even from a non-blocking listener the accepted socket is blocking.
  ASSERT_EQ(plat::sockSetNonBlocking(listener.get(), true), 0);
  ScopedSocket client(plat::sockStream());
  ASSERT_EQ(plat::sockConnect(client.get(), loopbackAddr(), port), 0);
  ASSERT_EQ(plat::sockWait(listener.get(), plat::WaitFor::kRead, 10000), 1);
  ScopedSocket accepted(plat::sockAccept(listener.get()));
  ASSERT_TRUE(accepted.valid());
  EXPECT_FALSE(nonBlocking(accepted.get()));
  // And the layer knows it: switching it on must really switch.
  ASSERT_EQ(plat::sockSetNonBlocking(accepted.get(), true), 0);
  EXPECT_TRUE(nonBlocking(accepted.get()));
}

TEST(PosixBlockingMode, SwitchFollowsTheFlag) {
  ScopedSocket s(plat::sockStream());
  for (bool on : {true, true, false, false, true, false}) {
    ASSERT_EQ(plat::sockSetNonBlocking(s.get(), on), 0);
    EXPECT_EQ(nonBlocking(s.get()), on) << "after switching to " << on;
  }
}

// The remembered mode spares the system call: a flag changed behind the
// layer's back shows that none was made.
TEST(PosixBlockingMode, SwitchToModeInForceMakesNoSystemCall) {
  ScopedSocket s(plat::sockStream());
  setFlagBehindTheLayer(fdOf(s.get()), true);
  ASSERT_EQ(plat::sockSetNonBlocking(s.get(), false), 0);
  EXPECT_TRUE(nonBlocking(s.get()));
}

// A descriptor created outside the layer is never trusted to the table.
TEST(PosixBlockingMode, UnknownDescriptorAlwaysAsksTheSystem) {
  const int raw = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GT(raw, 0);
  const auto s = static_cast<plat::Socket>(raw);
  ASSERT_EQ(plat::sockSetNonBlocking(s, true), 0);
  EXPECT_TRUE(nonBlocking(s));
  setFlagBehindTheLayer(raw, false);
  ASSERT_EQ(plat::sockSetNonBlocking(s, true), 0);
  EXPECT_TRUE(nonBlocking(s));
  ::close(raw);
}

// Close forgets the mode, since the next descriptor gets the same number.
TEST(PosixBlockingMode, CloseForgetsTheMode) {
  ScopedSocket s(plat::sockStream());
  const int fd = fdOf(s.get());
  s.reset();
  const int raw = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GT(raw, 0);
  if (raw != fd) {
    ::close(raw);
    GTEST_SKIP() << "the system did not reuse descriptor " << fd;
  }
  setFlagBehindTheLayer(raw, true);
  ASSERT_EQ(plat::sockSetNonBlocking(static_cast<plat::Socket>(raw), false), 0);
  EXPECT_FALSE(nonBlocking(static_cast<plat::Socket>(raw)));
  ::close(raw);
}

}  // namespace
