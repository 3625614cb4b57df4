// Contract suite for platform/socket.h: written against the header alone,
// so that every implementation of the layer passes the same cases.
#include "platform/socket.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/event.h"
#include "platform/socket_errors.h"
#include "platform/thread.h"
#include "tests/platform/loopback.h"

namespace {

using plat_test::Connection;
using plat_test::connectLoopback;
using plat_test::listenOnLoopback;
using plat_test::loopbackAddr;
using plat_test::recvAll;
using plat_test::ScopedEvent;
using plat_test::ScopedSocket;

std::vector<std::uint8_t> bytesOf(std::uint32_t addr) {
  std::uint8_t b[4];
  std::memcpy(b, &addr, 4);
  return {b[0], b[1], b[2], b[3]};
}

TEST(SocketStartup, AcceptsVersionOnePointOneRepeatedly) {
  EXPECT_EQ(plat::sockStartup(0x0101), 0);
  EXPECT_EQ(plat::sockStartup(0x0101), 0);
}

// ---------------------------------------------------------------- no socket

struct NoSocketCase {
  const char *call;
  std::function<int()> run;
};

std::ostream &operator<<(std::ostream &os, const NoSocketCase &c) {
  return os << c.call;
}

class NoSocketTest : public ::testing::TestWithParam<NoSocketCase> {};

// 0 is the driver's "no socket": every call refuses it as not a socket and
// touches nothing (on POSIX it would otherwise be standard input).
TEST_P(NoSocketTest, IsRefusedAsNotASocket) {
  plat::setLastSocketError(0);
  EXPECT_EQ(GetParam().run(), plat::kSocketError);
  EXPECT_EQ(plat::lastSocketError(), plat::kSockNotSocket);
}

char gByte = 'x';
int gLen = 1;

INSTANTIATE_TEST_SUITE_P(
    AllCalls, NoSocketTest,
    ::testing::Values(
        NoSocketCase{"connect",
                     [] {
                       return plat::sockConnect(plat::kNoSocket, loopbackAddr(),
                                                1);
                     }},
        NoSocketCase{"bind",
                     [] { return plat::sockBind(plat::kNoSocket, 0, 0); }},
        NoSocketCase{"listen",
                     [] { return plat::sockListen(plat::kNoSocket, 1); }},
        NoSocketCase{"accept",
                     [] {
                       return plat::sockAccept(plat::kNoSocket) ==
                                      plat::kInvalidSocket
                                  ? plat::kSocketError
                                  : 0;
                     }},
        NoSocketCase{"send",
                     [] { return plat::sockSend(plat::kNoSocket, &gByte, 1); }},
        NoSocketCase{"send2",
                     [] {
                       return plat::sockSend2(plat::kNoSocket, &gByte, 1,
                                              &gByte, 1);
                     }},
        NoSocketCase{"recv",
                     [] { return plat::sockRecv(plat::kNoSocket, &gByte, 1); }},
        NoSocketCase{"wait",
                     [] {
                       return plat::sockWait(plat::kNoSocket,
                                             plat::WaitFor::kRead, 0);
                     }},
        NoSocketCase{
            "non-blocking on",
            [] { return plat::sockSetNonBlocking(plat::kNoSocket, true); }},
        NoSocketCase{
            "non-blocking off",
            [] { return plat::sockSetNonBlocking(plat::kNoSocket, false); }},
        NoSocketCase{"set option",
                     [] {
                       return plat::sockSetOption(plat::kNoSocket,
                                                  plat::SockOpt::kKeepAlive,
                                                  &gByte, 1);
                     }},
        NoSocketCase{"get option",
                     [] {
                       return plat::sockGetOption(plat::kNoSocket,
                                                  plat::SockOpt::kKeepAlive,
                                                  &gByte, &gLen);
                     }},
        NoSocketCase{"shutdown",
                     [] { return plat::sockShutdown(plat::kNoSocket); }}));

TEST(SocketClose, IgnoresNoSocket) {
  EXPECT_EQ(plat::sockClose(plat::kNoSocket), 0);
}

TEST(SocketCreate, GivesLiveBoundSocket) {
  ScopedSocket s(plat::sockStream());
  ASSERT_TRUE(s.valid());
  ASSERT_EQ(plat::sockBind(s.get(), loopbackAddr(), 0), 0);
  EXPECT_NE(plat::localPort(s.get()), 0);
}

TEST(SocketCreate, LocalPortOfNoSocketIsZero) {
  EXPECT_EQ(plat::localPort(plat::kNoSocket), 0);
}

TEST(SocketBind, SecondListenerOnSamePortIsRefusedAsInUse) {
  std::uint16_t port = 0;
  ScopedSocket first = listenOnLoopback(&port);
  ASSERT_TRUE(first.valid());
  ScopedSocket second(plat::sockStream());
  EXPECT_EQ(plat::sockBind(second.get(), loopbackAddr(), port),
            plat::kSocketError);
  EXPECT_EQ(plat::lastSocketError(), plat::kSockAddrInUse);
}

// ------------------------------------------------------------------ connect

TEST(SocketConnect, PortWithoutListenerIsRefused) {
  // Bound but not listening: the port stays ours, so nothing else can take
  // it between the bind and the connect.
  ScopedSocket bound(plat::sockStream());
  ASSERT_EQ(plat::sockBind(bound.get(), loopbackAddr(), 0), 0);
  const std::uint16_t port = plat::localPort(bound.get());
  ScopedSocket s(plat::sockStream());
  EXPECT_EQ(plat::sockConnect(s.get(), loopbackAddr(), port),
            plat::kSocketError);
  EXPECT_EQ(plat::lastSocketError(), plat::kSockConnRefused);
}

// A bounded connect behaves as the unbounded one where the connect ends
// within the bound: refused at once, or connected and blocking afterwards.
TEST(SocketConnect, BoundedConnectToPortWithoutListenerIsRefused) {
  ScopedSocket bound(plat::sockStream());
  ASSERT_EQ(plat::sockBind(bound.get(), loopbackAddr(), 0), 0);
  const std::uint16_t port = plat::localPort(bound.get());
  ScopedSocket s(plat::sockStream());
  EXPECT_EQ(plat::sockConnect(s.get(), loopbackAddr(), port, 10000),
            plat::kSocketError);
  EXPECT_EQ(plat::lastSocketError(), plat::kSockConnRefused);
}

TEST(SocketConnect, BoundedConnectLeavesABlockingConnectedSocket) {
  std::uint16_t port = 0;
  ScopedSocket listener = listenOnLoopback(&port);
  ASSERT_TRUE(listener.valid());
  ScopedSocket client(plat::sockStream());
  ASSERT_EQ(plat::sockConnect(client.get(), loopbackAddr(), port, 10000), 0);
  ScopedSocket server(plat::sockAccept(listener.get()));
  ASSERT_TRUE(server.valid());
  // Blocking again: a receive with nothing there yet waits for the bytes
  // instead of failing with would-block.
  ASSERT_EQ(plat::sockSend(server.get(), "ok", 2), 2);
  char got[3] = {};
  int n = 0;
  while (n < 2) {
    const int r = plat::sockRecv(client.get(), got + n, 2 - n);
    ASSERT_GT(r, 0) << "socket error " << plat::lastSocketError();
    n += r;
  }
  EXPECT_STREQ(got, "ok");
}

// --------------------------------------------------------------- data path

TEST(SocketSend, HeldAndGatheredPiecesArriveInOrder) {
  Connection c = connectLoopback();
  ASSERT_TRUE(c.server.valid());
  EXPECT_EQ(plat::sockSend(c.client.get(), "ab", 2, plat::kSendMore), 2);
  EXPECT_EQ(plat::sockSend(c.client.get(), "cd", 2), 2);
  EXPECT_EQ(plat::sockSend2(c.client.get(), "efg", 3, "h", 1), 4);
  EXPECT_EQ(plat::sockSend2(c.client.get(), "", 0, "ij", 2), 2);
  char got[11] = {};
  ASSERT_TRUE(recvAll(c.server.get(), got, 10));
  EXPECT_STREQ(got, "abcdefghij");
}

TEST(SocketSend, NegativeLengthIsInvalid) {
  Connection c = connectLoopback();
  ASSERT_TRUE(c.client.valid());
  EXPECT_EQ(plat::sockSend(c.client.get(), "a", -1), plat::kSocketError);
  EXPECT_EQ(plat::lastSocketError(), plat::kSockInvalid);
}

TEST(SocketRecv, PeerCloseReadsAsZero) {
  Connection c = connectLoopback();
  ASSERT_TRUE(c.server.valid());
  c.client.reset();
  char b;
  EXPECT_EQ(plat::sockRecv(c.server.get(), &b, 1), 0);
}

// The peer closes with data it never read: its system answers with a reset.
TEST(SocketSend, AfterPeerResetFailsAsConnectionLost) {
  Connection c = connectLoopback();
  ASSERT_TRUE(c.server.valid());
  ASSERT_EQ(plat::sockSend(c.client.get(), "unread", 6), 6);
  ASSERT_EQ(plat::sockWait(c.server.get(), plat::WaitFor::kRead, 10000), 1);
  c.server.reset();
  // The reset makes the client readable once it has arrived.
  ASSERT_EQ(plat::sockWait(c.client.get(), plat::WaitFor::kRead, 10000), 1);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(plat::sockSend(c.client.get(), "x", 1), plat::kSocketError);
    const int err = plat::lastSocketError();
    EXPECT_TRUE(err == plat::kSockConnReset || err == plat::kSockShutdown ||
                err == plat::kSockConnAborted)
        << "send " << i << " gave " << err;
  }
}

TEST(SocketSend, AfterOwnShutdownFailsAsShutDown) {
  Connection c = connectLoopback();
  ASSERT_TRUE(c.client.valid());
  ASSERT_EQ(plat::sockShutdown(c.client.get()), 0);
  EXPECT_EQ(plat::sockSend(c.client.get(), "x", 1), plat::kSocketError);
  EXPECT_EQ(plat::lastSocketError(), plat::kSockShutdown);
}

// ----------------------------------------------------------- blocking mode

struct ModeSequence {
  const char *name;
  std::vector<bool> switches;  // each a sockSetNonBlocking argument
  bool endsNonBlocking;
};

std::ostream &operator<<(std::ostream &os, const ModeSequence &m) {
  return os << m.name;
}

class BlockingModeTest : public ::testing::TestWithParam<ModeSequence> {};

// The layer remembers the modes it set; whatever the history, an empty
// non-blocking socket must answer would-block, and a blocking one must
// receive what arrives.
TEST_P(BlockingModeTest, LastSwitchDecides) {
  Connection c = connectLoopback();
  ASSERT_TRUE(c.server.valid());
  for (bool on : GetParam().switches) {
    ASSERT_EQ(plat::sockSetNonBlocking(c.server.get(), on), 0);
  }
  char b = 0;
  if (GetParam().endsNonBlocking) {
    EXPECT_EQ(plat::sockRecv(c.server.get(), &b, 1), plat::kSocketError);
    EXPECT_EQ(plat::lastSocketError(), plat::kSockWouldBlock);
  }
  ASSERT_EQ(plat::sockSend(c.client.get(), "k", 1), 1);
  if (!GetParam().endsNonBlocking) {
    EXPECT_EQ(plat::sockRecv(c.server.get(), &b, 1), 1);  // blocks for it
  } else {
    ASSERT_EQ(plat::sockWait(c.server.get(), plat::WaitFor::kRead, 10000), 1);
    EXPECT_EQ(plat::sockRecv(c.server.get(), &b, 1), 1);
  }
  EXPECT_EQ(b, 'k');
}

INSTANTIATE_TEST_SUITE_P(
    Histories, BlockingModeTest,
    ::testing::Values(ModeSequence{"none", {}, false},
                      ModeSequence{"on", {true}, true},
                      ModeSequence{"on twice", {true, true}, true},
                      ModeSequence{"on off", {true, false}, false},
                      ModeSequence{"on off on", {true, false, true}, true},
                      ModeSequence{"off twice on", {false, false, true}, true},
                      ModeSequence{
                          "on on off off", {true, true, false, false}, false}),
    [](const auto &info) {
      std::string name = info.param.name;
      for (char &ch : name) {
        if (ch == ' ') ch = '_';
      }
      return name;
    });

// ------------------------------------------------------------ readiness wait

enum class Peer { kQuiet, kSent, kClosed };

struct WaitCase {
  const char *name;
  plat::WaitFor what;
  Peer peer;
  std::int32_t timeoutMs;
  int expected;
};

std::ostream &operator<<(std::ostream &os, const WaitCase &c) {
  return os << c.name;
}

class SocketWaitTest : public ::testing::TestWithParam<WaitCase> {};

TEST_P(SocketWaitTest, Answers) {
  const WaitCase &w = GetParam();
  Connection c = connectLoopback();
  ASSERT_TRUE(c.server.valid());
  if (w.peer == Peer::kSent) {
    ASSERT_EQ(plat::sockSend(c.client.get(), "z", 1), 1);
  } else if (w.peer == Peer::kClosed) {
    c.client.reset();
  }
  EXPECT_EQ(plat::sockWait(c.server.get(), w.what, w.timeoutMs), w.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SocketWaitTest,
    ::testing::Values(
        WaitCase{"WritableAtOnce", plat::WaitFor::kWrite, Peer::kQuiet, 0, 1},
        WaitCase{"QuietPolledIsNotReady", plat::WaitFor::kRead, Peer::kQuiet, 0,
                 0},
        WaitCase{"QuietTimesOut", plat::WaitFor::kRead, Peer::kQuiet, 20, 0},
        WaitCase{"DataIsReady", plat::WaitFor::kRead, Peer::kSent, 10000, 1},
        WaitCase{"DataIsReadyWithoutLimit", plat::WaitFor::kRead, Peer::kSent,
                 -1, 1},
        WaitCase{"HangUpIsReady", plat::WaitFor::kRead, Peer::kClosed, 10000,
                 1}),
    [](const auto &info) { return std::string(info.param.name); });

// A connected socket whose peer reads nothing: once the send buffers are
// full, a write wait must wait (and time out), not answer at once, or a
// send bounded by a deadline would spin past it.
TEST(SocketWait, FullConnectionIsNotWritable) {
  Connection c = connectLoopback();
  ASSERT_TRUE(c.server.valid());
  ASSERT_EQ(plat::sockSetNonBlocking(c.client.get(), true), 0);
  static char chunk[64 * 1024];
  bool full = false;
  for (int i = 0; i < 4096 && !full; ++i) {
    if (plat::sockSend(c.client.get(), chunk, sizeof chunk) < 0) {
      ASSERT_EQ(plat::lastSocketError(), plat::kSockWouldBlock);
      full = true;
    }
  }
  ASSERT_TRUE(full) << "256 MiB went out without the peer reading";
  EXPECT_EQ(plat::sockWait(c.client.get(), plat::WaitFor::kWrite, 50), 0);
}

TEST(SocketWait, ClosedHandleFails) {
  ScopedSocket s(plat::sockStream());
  ASSERT_TRUE(s.valid());
  const plat::Socket gone = s.get();
  s.reset();
  EXPECT_EQ(plat::sockWait(gone, plat::WaitFor::kRead, 0), plat::kSocketError);
  const int err = plat::lastSocketError();
  EXPECT_TRUE(err == plat::kSockBadHandle || err == plat::kSockNotSocket)
      << err;
}

// ------------------------------------------------------------------ options

struct OptionCase {
  const char *name;
  plat::SockOpt opt;
};

std::ostream &operator<<(std::ostream &os, const OptionCase &c) {
  return os << c.name;
}

class SocketOptionTest : public ::testing::TestWithParam<OptionCase> {};

TEST_P(SocketOptionTest, RoundTripsAndReadsAsOneByte) {
  Connection c = connectLoopback();
  ASSERT_TRUE(c.client.valid());
  const plat::SockOpt opt = GetParam().opt;
  const int on = 1, off = 0;
  ASSERT_EQ(plat::sockSetOption(c.client.get(), opt, &on, sizeof on), 0);
  int value = 0, len = sizeof value;
  ASSERT_EQ(plat::sockGetOption(c.client.get(), opt, &value, &len), 0);
  EXPECT_NE(value, 0);
  EXPECT_EQ(len, static_cast<int>(sizeof value));
  // The driver asks for one byte: exactly one is written, the next keeps
  // its canary.
  unsigned char bytes[2] = {0xAA, 0xAA};
  len = 1;
  ASSERT_EQ(plat::sockGetOption(c.client.get(), opt, bytes, &len), 0);
  EXPECT_EQ(len, 1);
  EXPECT_EQ(bytes[0], 1);
  EXPECT_EQ(bytes[1], 0xAA);
  ASSERT_EQ(plat::sockSetOption(c.client.get(), opt, &off, sizeof off), 0);
  len = sizeof value;
  ASSERT_EQ(plat::sockGetOption(c.client.get(), opt, &value, &len), 0);
  EXPECT_EQ(value, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Options, SocketOptionTest,
    ::testing::Values(OptionCase{"ReuseAddr", plat::SockOpt::kReuseAddr},
                      OptionCase{"KeepAlive", plat::SockOpt::kKeepAlive},
                      OptionCase{"NoDelay", plat::SockOpt::kNoDelay}),
    [](const auto &info) { return std::string(info.param.name); });

// ----------------------------------------------------------------- shutdown

// A thread blocked in accept or receive, and an event it signals once it is
// back.
struct Blocked {
  enum Call { kAccept, kRecv };
  Blocked(Call c, plat::Socket on) : call(c), s(on) {}
  const Call call;
  const plat::Socket s;
  ScopedEvent started, done;
  plat::Socket accepted = plat::kInvalidSocket;
  int received = 99;
};

void runBlocked(void *arg) {
  auto *b = static_cast<Blocked *>(arg);
  plat::setEvent(b->started.get());
  if (b->call == Blocked::kAccept) {
    b->accepted = plat::sockAccept(b->s);
  } else {
    char c;
    b->received = plat::sockRecv(b->s, &c, 1);
  }
  plat::setEvent(b->done.get());
}

TEST(SocketShutdown, WakesThreadBlockedInAccept) {
  std::uint16_t port = 0;
  ScopedSocket listener = listenOnLoopback(&port);
  ASSERT_TRUE(listener.valid());
  Blocked b(Blocked::kAccept, listener.get());
  const plat::ThreadHandle t = plat::startThread(runBlocked, &b);
  ASSERT_NE(t, 0u);
  ASSERT_EQ(plat::waitEvent(b.started.get(), 10000),
            plat::WaitResult::kSignalled);
  EXPECT_EQ(plat::sockShutdown(listener.get()), 0);
  const bool woke =
      plat::waitEvent(b.done.get(), 10000) == plat::WaitResult::kSignalled;
  EXPECT_TRUE(woke) << "accept still blocked after shutdown";
  if (!woke) {
    // Free the thread so that the join below ends.
    ScopedSocket client(plat::sockStream());
    plat::sockConnect(client.get(), loopbackAddr(), port);
  }
  plat::joinThread(t);
  if (woke) {
    EXPECT_EQ(b.accepted, plat::kInvalidSocket);
  }
  if (b.accepted != plat::kInvalidSocket) plat::sockClose(b.accepted);
}

TEST(SocketShutdown, WakesThreadBlockedInRecvWithEndOfFile) {
  Connection c = connectLoopback();
  ASSERT_TRUE(c.server.valid());
  Blocked b(Blocked::kRecv, c.server.get());
  const plat::ThreadHandle t = plat::startThread(runBlocked, &b);
  ASSERT_NE(t, 0u);
  ASSERT_EQ(plat::waitEvent(b.started.get(), 10000),
            plat::WaitResult::kSignalled);
  EXPECT_EQ(plat::sockShutdown(c.server.get()), 0);
  const bool woke =
      plat::waitEvent(b.done.get(), 10000) == plat::WaitResult::kSignalled;
  EXPECT_TRUE(woke) << "recv still blocked after shutdown";
  if (!woke) plat::sockSend(c.client.get(), "w", 1);
  plat::joinThread(t);
  if (woke) {
    EXPECT_EQ(b.received, 0);
  }
}

// ------------------------------------------------------------------ names

struct DottedCase {
  const char *text;
  bool valid;
  std::vector<std::uint8_t> bytes;  // in network order, when valid
};

std::ostream &operator<<(std::ostream &os, const DottedCase &c) {
  return os << '"' << (c.text ? c.text : "(null)") << '"';
}

class ParseDottedTest : public ::testing::TestWithParam<DottedCase> {};

TEST_P(ParseDottedTest, ParsesLikeTheClassicParser) {
  const std::uint32_t addr = plat::parseDotted(GetParam().text);
  if (GetParam().valid) {
    EXPECT_EQ(bytesOf(addr), GetParam().bytes);
  } else {
    EXPECT_EQ(addr, plat::kAddrNone);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ParseDottedTest,
    ::testing::Values(
        DottedCase{"1.2.3.4", true, {1, 2, 3, 4}},
        DottedCase{"127.0.0.1", true, {127, 0, 0, 1}},
        DottedCase{"127.1", true, {127, 0, 0, 1}},
        DottedCase{"10.1.2", true, {10, 1, 0, 2}},
        DottedCase{"0x7f.1", true, {127, 0, 0, 1}},
        DottedCase{"010.0.0.1", true, {8, 0, 0, 1}},
        DottedCase{"0.0.0.0", true, {0, 0, 0, 0}},
        DottedCase{"255.255.255.254", true, {255, 255, 255, 254}},
        DottedCase{"255.255.255.255", false, {}}, DottedCase{"junk", false, {}},
        DottedCase{"1.2.3.4.5", false, {}}, DottedCase{"256.1.1.1", false, {}},
        DottedCase{"1.2.3.x", false, {}}, DottedCase{"", false, {}},
        DottedCase{nullptr, false, {}}));

TEST(ResolveHost, LocalhostIsOnLoopback) {
  std::uint32_t addr = 0;
  ASSERT_TRUE(plat::resolveHost("localhost", &addr)) << plat::lastSocketError();
  EXPECT_EQ(bytesOf(addr)[0], 127);
}

TEST(ResolveHost, DottedTextResolvesToItself) {
  std::uint32_t addr = 0;
  ASSERT_TRUE(plat::resolveHost("127.0.0.1", &addr));
  EXPECT_EQ(addr, loopbackAddr());
}

// The reserved .invalid domain never exists. Without a reachable name
// server the failure may come as "try again" instead.
TEST(ResolveHost, UnknownNameIsNotFound) {
  std::uint32_t addr = 0;
  EXPECT_FALSE(plat::resolveHost("no-such-host.invalid", &addr));
  const int err = plat::lastSocketError();
  EXPECT_TRUE(err == plat::kSockHostNotFound || err == plat::kSockTryAgain)
      << err;
}

TEST(ResolveHost, NoNameIsNotFound) {
  std::uint32_t addr = 0;
  EXPECT_FALSE(plat::resolveHost(nullptr, &addr));
  EXPECT_EQ(plat::lastSocketError(), plat::kSockHostNotFound);
  plat::setLastSocketError(0);
  EXPECT_FALSE(plat::resolveHost("", &addr));
  EXPECT_EQ(plat::lastSocketError(), plat::kSockHostNotFound);
}

TEST(ReverseLookup, LoopbackHasAName) {
  char name[256];
  ASSERT_TRUE(plat::reverseLookup(loopbackAddr(), name, sizeof name));
  EXPECT_GT(std::strlen(name), 0u);
}

TEST(ReverseLookup, NameIsCutToFit) {
  char full[256];
  ASSERT_TRUE(plat::reverseLookup(loopbackAddr(), full, sizeof full));
  char small[4] = {'?', '?', '?', '?'};
  ASSERT_TRUE(plat::reverseLookup(loopbackAddr(), small, sizeof small));
  EXPECT_EQ(std::string(small), std::string(full).substr(0, 3));
}

}  // namespace
