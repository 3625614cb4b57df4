// Contract suite for platform/socket.h: written against the header alone,
// so that every implementation of the layer passes the same cases.
#include "platform/socket.h"

#include <gtest/gtest.h>

#include <atomic>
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

// No cleanup stands between the two calls, so a second startup must succeed while the first is
// still in force.
TEST(SocketStartup, AcceptsVersionOnePointOneRepeatedly) {
  EXPECT_EQ(plat::sockStartup(0x0101), 0);
  EXPECT_EQ(plat::sockStartup(0x0101), 0);
}

// ---------------------------------------------------------------- no socket

struct NoSocketCase {
  // Tells the cases apart in failure output. The suite has no name generator, and texts with
  // spaces such as "set option" could not serve as gtest names.
  const char *call;
  // Hides the differing signatures behind one shape; a refusal must come back as kSocketError.
  std::function<int()> run;
};

std::ostream &operator<<(std::ostream &os, const NoSocketCase &c) {
  return os << c.call;
}

class NoSocketTest : public ::testing::TestWithParam<NoSocketCase> {};

// 0 is the driver's "no socket": every call refuses it as not a socket and
// touches nothing (on POSIX it would otherwise be standard input).
TEST_P(NoSocketTest, IsRefusedAsNotASocket) {
  // Cleared first, so that a number left by an earlier case cannot pass for this one's.
  plat::setLastSocketError(0);
  EXPECT_EQ(GetParam().run(), plat::kSocketError);
  EXPECT_EQ(plat::lastSocketError(), plat::kSockNotSocket);
}

// At namespace scope, so that the lambdas below can use it without a capture.
char gByte = 'x';
// The size passed to "get option", matching the single byte of gByte.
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
                       // Accept reports failure as kInvalidSocket, so the result is mapped to the
                       // kSocketError that the shared check expects. Any other handle maps to 0
                       // and fails the case.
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
        NoSocketCase{
            "recv within",
            [] { return plat::sockRecvWithin(plat::kNoSocket, &gByte, 1, 0); }},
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

// Close differs from the calls above: "no socket" is a success for it, so a caller may close a
// handle that was not opened.
TEST(SocketClose, IgnoresNoSocket) {
  EXPECT_EQ(plat::sockClose(plat::kNoSocket), 0);
}

TEST(SocketCreate, GivesLiveBoundSocket) {
  ScopedSocket s(plat::sockStream());
  ASSERT_TRUE(s.valid());
  // Port 0 lets the system choose a free port, which localPort then reads back. A nonzero answer
  // shows that the bind took effect.
  ASSERT_EQ(plat::sockBind(s.get(), loopbackAddr(), 0), 0);
  EXPECT_NE(plat::localPort(s.get()), 0);
}

TEST(SocketCreate, LocalPortOfNoSocketIsZero) {
  EXPECT_EQ(plat::localPort(plat::kNoSocket), 0);
}

TEST(SocketBind, SecondListenerOnSamePortIsRefusedAsInUse) {
  std::uint16_t port = 0;
  // The first listener stays open to the end of the test, so the port is still held when the
  // second socket asks for it.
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
  // Without a fourth argument this is the unbounded form; the next test repeats the case with a
  // limit.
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
  // The limit of 10000 ms is far longer than a refusal on loopback takes, so the true cause must
  // come through and not a timeout.
  EXPECT_EQ(plat::sockConnect(s.get(), loopbackAddr(), port, 10000),
            plat::kSocketError);
  EXPECT_EQ(plat::lastSocketError(), plat::kSockConnRefused);
}

TEST(SocketConnect, BoundedConnectLeavesABlockingConnectedSocket) {
  std::uint16_t port = 0;
  ScopedSocket listener = listenOnLoopback(&port);
  ASSERT_TRUE(listener.valid());
  ScopedSocket client(plat::sockStream());
  // The system completes the connection from the listener's backlog, before accept is called. That
  // is why one thread can connect first and accept afterwards.
  ASSERT_EQ(plat::sockConnect(client.get(), loopbackAddr(), port, 10000), 0);
  ScopedSocket server(plat::sockAccept(listener.get()));
  ASSERT_TRUE(server.valid());
  // Blocking again: a receive with nothing there yet waits for the bytes
  // instead of failing with would-block.
  ASSERT_EQ(plat::sockSend(server.get(), "ok", 2), 2);
  // One byte more than is received, and zeroed, so that the two characters end in a terminator for
  // the string comparison.
  char got[3] = {};
  int n = 0;
  while (n < 2) {
    // A stream may deliver the two bytes separately, so each pass asks for what is still missing:
    // after one byte it reads one more into got + 1.
    const int r = plat::sockRecv(client.get(), got + n, 2 - n);
    // Fatal for both other outcomes: 0 (end of stream) would repeat the loop without end, and a
    // negative result would move n backwards.
    ASSERT_GT(r, 0) << "socket error " << plat::lastSocketError();
    n += r;
  }
  EXPECT_STREQ(got, "ok");
}

// --------------------------------------------------------------- data path

TEST(SocketSend, HeldAndGatheredPiecesArriveInOrder) {
  Connection c = connectLoopback();
  ASSERT_TRUE(c.server.valid());
  // kSendMore lets the bytes be held back for the next send, yet the call must count them as taken
  // and return 2.
  EXPECT_EQ(plat::sockSend(c.client.get(), "ab", 2, plat::kSendMore), 2);
  EXPECT_EQ(plat::sockSend(c.client.get(), "cd", 2), 2);
  EXPECT_EQ(plat::sockSend2(c.client.get(), "efg", 3, "h", 1), 4);
  // An empty first piece is allowed and adds nothing to the count: 0 + 2 gives 2.
  EXPECT_EQ(plat::sockSend2(c.client.get(), "", 0, "ij", 2), 2);
  // The four sends carry 2 + 2 + 4 + 2 = 10 bytes; the eleventh stays zero and ends the string.
  char got[11] = {};
  ASSERT_TRUE(recvAll(c.server.get(), got, 10));
  EXPECT_STREQ(got, "abcdefghij");
}

TEST(SocketSend, NegativeLengthIsInvalid) {
  Connection c = connectLoopback();
  ASSERT_TRUE(c.client.valid());
  // Converted to an unsigned size, -1 would become an enormous length, so the call must refuse it
  // as an invalid argument.
  EXPECT_EQ(plat::sockSend(c.client.get(), "a", -1), plat::kSocketError);
  EXPECT_EQ(plat::lastSocketError(), plat::kSockInvalid);
}

TEST(SocketRecv, PeerCloseReadsAsZero) {
  Connection c = connectLoopback();
  ASSERT_TRUE(c.server.valid());
  // The client closes with nothing unread, so the server sees an orderly end of stream and not a
  // reset.
  c.client.reset();
  char b;
  EXPECT_EQ(plat::sockRecv(c.server.get(), &b, 1), 0);
}

// The peer closes with data it never read: its system answers with a reset.
TEST(SocketSend, AfterPeerResetFailsAsConnectionLost) {
  Connection c = connectLoopback();
  ASSERT_TRUE(c.server.valid());
  ASSERT_EQ(plat::sockSend(c.client.get(), "unread", 6), 6);
  // The bytes must have reached the server before it closes. Closed too early it would have
  // nothing unread, and the client would see an ordinary end of stream instead of a reset.
  ASSERT_EQ(plat::sockWait(c.server.get(), plat::WaitFor::kRead, 10000), 1);
  c.server.reset();
  // The reset makes the client readable once it has arrived.
  ASSERT_EQ(plat::sockWait(c.client.get(), plat::WaitFor::kRead, 10000), 1);
  // The second try matters because the first failure can use up the pending reset. POSIX systems
  // then report a broken pipe, which is a different number, so the check accepts a small set for
  // both tries.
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
  // Unlike a reset by the peer, a shutdown of the own side is known locally, so exactly one number
  // is accepted.
  EXPECT_EQ(plat::lastSocketError(), plat::kSockShutdown);
}

// ----------------------------------------------------------- blocking mode

struct ModeSequence {
  const char *name;
  std::vector<bool> switches;  // each a sockSetNonBlocking argument
  // Equals the last entry of switches, or false for an empty list, since a new socket starts out
  // blocking.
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
  // This receive comes before anything is sent, so it is limited to sockets that end up
  // non-blocking; a blocking one would wait here without end.
  if (GetParam().endsNonBlocking) {
    EXPECT_EQ(plat::sockRecv(c.server.get(), &b, 1), plat::kSocketError);
    EXPECT_EQ(plat::lastSocketError(), plat::kSockWouldBlock);
  }
  ASSERT_EQ(plat::sockSend(c.client.get(), "k", 1), 1);
  if (!GetParam().endsNonBlocking) {
    EXPECT_EQ(plat::sockRecv(c.server.get(), &b, 1), 1);  // blocks for it
  } else {
    // The send can return before the byte is readable at the other end, and a non-blocking receive
    // would then fail with would-block. The wait closes that gap.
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
      // Gtest does not allow spaces in parameter names, so "on off on" becomes on_off_on.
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
  // In milliseconds: 0 polls and returns at once, -1 waits without limit.
  std::int32_t timeoutMs;
  // 1 when the socket is ready, 0 when the limit passes first.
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
    // The byte may still be under way when the wait begins, which is why the kSent cases use a
    // limit of 10000 or none and not a poll.
    ASSERT_EQ(plat::sockSend(c.client.get(), "z", 1), 1);
  } else if (w.peer == Peer::kClosed) {
    c.client.reset();
  }
  EXPECT_EQ(plat::sockWait(c.server.get(), w.what, w.timeoutMs), w.expected);
}

// Readable means that a receive would not block, so a hang-up counts as ready just as data does:
// the receive would return 0 at once. The write case needs no preparation, since a fresh
// connection has room in its send buffer.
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

// ------------------------------------------------------- receive within

enum class Before { kNothing, kPeerSent, kPeerClosed, kOwnShutdown };

struct RecvWithinCase {
  const char *name;
  Before before;
  // Bytes asked for, at most the 8 that the test's buffer holds. The value -1 tests the refusal of
  // a negative length.
  int len;
  // 0 takes what is there now, a positive value waits that many milliseconds, and -1 waits without
  // limit.
  std::int32_t timeoutMs;
  int expected;        // the call's result
  std::int32_t error;  // lastSocketError when the result is kSocketError
};

std::ostream &operator<<(std::ostream &os, const RecvWithinCase &c) {
  return os << c.name;
}

class RecvWithinTest : public ::testing::TestWithParam<RecvWithinCase> {};

TEST_P(RecvWithinTest, Answers) {
  const RecvWithinCase &w = GetParam();
  Connection c = connectLoopback();
  ASSERT_TRUE(c.server.valid());
  switch (w.before) {
    case Before::kNothing:
      break;
    case Before::kPeerSent:
      ASSERT_EQ(plat::sockSend(c.client.get(), "abc", 3), 3);
      // There already, for the cases that only take what is there.
      ASSERT_EQ(plat::sockWait(c.server.get(), plat::WaitFor::kRead, 10000), 1);
      break;
    case Before::kPeerClosed:
      // No wait for the close to arrive is needed: the one case that uses this has no limit, so
      // its receive lasts until the end of stream is seen.
      c.client.reset();
      break;
    case Before::kOwnShutdown:
      // Shuts down the receiving socket itself, not the peer's. The receive must then report the
      // end of the stream, even though its limit of -1 would let it wait for ever.
      ASSERT_EQ(plat::sockShutdown(c.server.get()), 0);
      break;
  }
  char got[8] = {};
  plat::setLastSocketError(0);
  EXPECT_EQ(plat::sockRecvWithin(c.server.get(), got, w.len, w.timeoutMs),
            w.expected);
  // An expected 0 matches neither branch: end of stream brings no bytes to compare and sets no
  // error that the test relies on.
  if (w.expected == plat::kSocketError) {
    EXPECT_EQ(plat::lastSocketError(), w.error);
  } else if (w.expected > 0) {
    // Both strings are cut to the expected count, so for NoMoreThanAsked, with a result of 2, "ab"
    // is compared with "ab".
    EXPECT_EQ(std::string(got, static_cast<std::size_t>(w.expected)),
              std::string("abc", static_cast<std::size_t>(w.expected)));
  }
}

// A passed limit is reported with the number a non-blocking socket gives, would-block, whether the
// limit was 30 ms or 0. NegativeLengthIsInvalid runs with no limit on a quiet connection, so the
// length must be checked before any waiting, or the case would hang.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecvWithinTest,
    ::testing::Values(
        RecvWithinCase{"NothingInTimeWouldBlock", Before::kNothing, 8, 30,
                       plat::kSocketError, plat::kSockWouldBlock},
        RecvWithinCase{"NothingNowWouldBlock", Before::kNothing, 8, 0,
                       plat::kSocketError, plat::kSockWouldBlock},
        RecvWithinCase{"BytesThereWithoutLimit", Before::kPeerSent, 8, -1, 3,
                       0},
        RecvWithinCase{"BytesThereWithALimit", Before::kPeerSent, 8, 10000, 3,
                       0},
        RecvWithinCase{"BytesThereTakenNow", Before::kPeerSent, 8, 0, 3, 0},
        RecvWithinCase{"NoMoreThanAsked", Before::kPeerSent, 2, -1, 2, 0},
        RecvWithinCase{"PeerClosedReadsAsZero", Before::kPeerClosed, 8, -1, 0,
                       0},
        RecvWithinCase{"AfterOwnShutdownReadsAsZero", Before::kOwnShutdown, 8,
                       -1, 0, 0},
        RecvWithinCase{"NegativeLengthIsInvalid", Before::kNothing, -1, -1,
                       plat::kSocketError, plat::kSockInvalid}),
    [](const auto &info) { return std::string(info.param.name); });

// A receive whose limit passed took nothing with it: what comes later is
// all there, in order.
TEST(SocketRecvWithin, LimitPassedLeavesLaterBytesWhole) {
  Connection c = connectLoopback();
  ASSERT_TRUE(c.server.valid());
  char got[8] = {};
  // Three limits pass in a row, so that state left over from one expired receive would show in the
  // next, or in the bytes read after the loop.
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(plat::sockRecvWithin(c.server.get(), got, 8, 10),
              plat::kSocketError);
    ASSERT_EQ(plat::lastSocketError(), plat::kSockWouldBlock);
  }
  ASSERT_EQ(plat::sockSend(c.client.get(), "late", 4), 4);
  ASSERT_EQ(plat::sockRecvWithin(c.server.get(), got, 8, 10000), 4);
  EXPECT_EQ(std::string(got, 4), "late");
}

// A peer sends numbered bytes in small pieces, paced so that pieces keep
// arriving while receives with a 1 ms limit run out: a piece that lands as
// a limit passes must be delivered by that receive or the next, never
// dropped or doubled.
TEST(SocketRecvWithin, BytesArrivingAsTheLimitPassesAreKept) {
  Connection c = connectLoopback();
  ASSERT_TRUE(c.server.valid());
  constexpr int kPieces = 1000;
  constexpr int kPieceBytes = 3;
  // Shared between the test and the sending thread. The socket is set before the thread starts and
  // used there for sending.
  struct Sender {
    explicit Sender(plat::Socket on) : s(on) {}
    plat::Socket s;
    ScopedEvent never;  // a limit to pace by; nobody signals it
    // Plain bool, because the test reads it after the join; while the thread runs, only the thread
    // touches it.
    bool ok = true;
    // Atomic, because the receive loop reads it while the thread is still sending.
    std::atomic<bool> done{false};
    static void run(void *p) {
      auto *self = static_cast<Sender *>(p);
      for (int i = 0; i < kPieces && self->ok; ++i) {
        char piece[kPieceBytes];
        for (int k = 0; k < kPieceBytes; ++k) {
          // Byte n of the whole stream carries n % 251, so its value depends on its position:
          // piece 83 holds 249, 250, 0. Losing or doubling a piece shifts the pattern by 3, and
          // the final comparison shows it.
          piece[k] = static_cast<char>((i * kPieceBytes + k) % 251);
        }
        self->ok = plat::sockSend(self->s, piece, kPieceBytes) == kPieceBytes;
        // Waits about 1 ms for an event that does not come, which matches the receiver's limit, so
        // arrivals and expiries keep falling close together.
        plat::waitEvent(self->never.get(), 1);
      }
      // Set after the last send, so a reader that sees it true knows that nothing more will be
      // sent.
      self->done = true;
    }
  } sender(c.client.get());
  const plat::ThreadHandle t = plat::startThread(&Sender::run, &sender);
  ASSERT_NE(t, 0u);
  std::string got;
  // Bounded: once the sender is done, every byte it sent is there, and a
  // receive with a long limit that finds none ends the loop.
  while (got.size() < static_cast<std::size_t>(kPieces * kPieceBytes)) {
    // Five bytes against pieces of three: a receive can take parts of two pieces, so piece
    // boundaries do not line up with receives.
    char buffer[5];
    // The flag must be read before the receive. If it is already true, all bytes are sent and
    // 10000 ms leaves ample time for those still under way; if it is false, an expired 1 ms limit
    // just means another round.
    const std::int32_t limit = sender.done ? 10000 : 1;
    const int n = plat::sockRecvWithin(c.server.get(), buffer, 5, limit);
    if (n > 0) {
      got.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    // The client stays open throughout, so an end of stream (0) would be wrong as well. A passed
    // limit is the one result besides data that is accepted.
    ASSERT_EQ(n, plat::kSocketError);
    ASSERT_EQ(plat::lastSocketError(), plat::kSockWouldBlock);
    // The long limit ran out with bytes still missing. Leaving the loop lets the join happen first
    // and the size check below report the loss.
    if (limit != 1) break;
  }
  plat::joinThread(t);
  ASSERT_TRUE(sender.ok);
  // 1000 pieces of 3 bytes make 3000. Order and content are checked afterwards, byte by byte.
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kPieces * kPieceBytes));
  for (std::size_t i = 0; i < got.size(); ++i) {
    // Where char is signed, a value such as 200 would read as -56 without the cast to unsigned
    // char.
    ASSERT_EQ(static_cast<unsigned char>(got[i]), i % 251) << "byte " << i;
  }
}

// A connected socket whose peer reads nothing: once the send buffers are
// full, a write wait must wait (and time out), not answer at once, or a
// send bounded by a deadline would spin past it.
TEST(SocketWait, FullConnectionIsNotWritable) {
  Connection c = connectLoopback();
  ASSERT_TRUE(c.server.valid());
  // Non-blocking mode makes a full buffer visible as would-block. A blocking send would hang in
  // the loop below, because nothing reads on the server side.
  ASSERT_EQ(plat::sockSetNonBlocking(c.client.get(), true), 0);
  // Static keeps 64 KiB off the stack. The contents do not matter, as nobody reads them.
  static char chunk[64 * 1024];
  bool full = false;
  // The cap of 4096 rounds of 64 KiB, 256 MiB in all, ends the loop should the buffers appear
  // never to fill.
  for (int i = 0; i < 4096 && !full; ++i) {
    // A send that takes just part of the chunk returns a positive count and leads to another
    // round; a negative result is what marks the buffers as full.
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
  // Kept as a plain copy, because reset() closes the handle. The test opens nothing before the
  // wait, so the number has no new owner from here.
  const plat::Socket gone = s.get();
  s.reset();
  EXPECT_EQ(plat::sockWait(gone, plat::WaitFor::kRead, 0), plat::kSocketError);
  const int err = plat::lastSocketError();
  // Systems name a closed handle differently: POSIX calls it a bad descriptor, Winsock says it is
  // not a socket.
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
  // len goes in as the size of the buffer and comes back as the number of bytes written.
  int value = 0, len = sizeof value;
  ASSERT_EQ(plat::sockGetOption(c.client.get(), opt, &value, &len), 0);
  // Any nonzero value counts as on, since some systems report an enabled option with a value other
  // than 1.
  EXPECT_NE(value, 0);
  EXPECT_EQ(len, static_cast<int>(sizeof value));
  // The driver asks for one byte: exactly one is written, the next keeps
  // its canary.
  unsigned char bytes[2] = {0xAA, 0xAA};
  len = 1;
  ASSERT_EQ(plat::sockGetOption(c.client.get(), opt, bytes, &len), 0);
  EXPECT_EQ(len, 1);
  // The single byte must hold the 1 itself. Copying the first byte of a four-byte int would give 0
  // on a big-endian machine.
  EXPECT_EQ(bytes[0], 1);
  EXPECT_EQ(bytes[1], 0xAA);
  ASSERT_EQ(plat::sockSetOption(c.client.get(), opt, &off, sizeof off), 0);
  // The one-byte read left len at 1; without restoring it the next call would be offered a single
  // byte of value.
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
  enum Call { kAccept, kRecv, kRecvWithin };
  Blocked(Call c, plat::Socket on) : call(c), s(on) {}
  const Call call;
  const plat::Socket s;
  ScopedEvent started, done;
  // Stays invalid unless accept returns a socket, so the test can tell whether there is a handle
  // to close.
  plat::Socket accepted = plat::kInvalidSocket;
  // A one-byte receive cannot return 99, so finding it means that no receive has stored a result.
  int received = 99;
  std::int32_t error = 0;
};

// Thread body shared by the shutdown and receive tests. The starter must keep the Blocked object
// alive until it has joined the thread.
void runBlocked(void *arg) {
  auto *b = static_cast<Blocked *>(arg);
  // Signalled before the call, since the thread cannot signal once it is blocked. The starter may
  // therefore act a moment before the call begins, and the outcome must be the same in either
  // order.
  plat::setEvent(b->started.get());
  if (b->call == Blocked::kAccept) {
    b->accepted = plat::sockAccept(b->s);
  } else if (b->call == Blocked::kRecv) {
    char c;
    b->received = plat::sockRecv(b->s, &c, 1);
  } else {
    char c;
    b->received = plat::sockRecvWithin(b->s, &c, 1, -1);
    b->error = plat::lastSocketError();
  }
  // Set last, after the results are stored, so a test that sees this event may read them.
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
  // Bounded, so that a thread which stays blocked becomes a failed expectation and not a hung test
  // run.
  const bool woke =
      plat::waitEvent(b.done.get(), 10000) == plat::WaitResult::kSignalled;
  EXPECT_TRUE(woke) << "accept still blocked after shutdown";
  if (!woke) {
    // Free the thread so that the join below ends.
    ScopedSocket client(plat::sockStream());
    // A real connection makes accept return, whatever the shutdown did.
    plat::sockConnect(client.get(), loopbackAddr(), port);
  }
  plat::joinThread(t);
  // Applies only when the shutdown did the waking; after the rescuing connect, accept is expected
  // to return a real socket.
  if (woke) {
    EXPECT_EQ(b.accepted, plat::kInvalidSocket);
  }
  // No ScopedSocket owns this handle, so it is closed by hand.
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
  // A byte from the peer is meant to end the receive, so that the join does not wait for ever.
  if (!woke) plat::sockSend(c.client.get(), "w", 1);
  plat::joinThread(t);
  if (woke) {
    // The socket's own shutdown must read as an orderly end of stream, 0, and not as an error.
    EXPECT_EQ(b.received, 0);
  }
}

// What ends a receive that waits without limit, from another thread: the
// bytes it waits for, or the socket's shutdown (end-of-file). (A close
// while another thread still uses the socket is no part of the contract:
// on POSIX the descriptor is released at once and may be reused.)
enum class Ender { kPeerSends, kShutdown };

struct EnderCase {
  const char *name;
  Ender ender;
};

std::ostream &operator<<(std::ostream &os, const EnderCase &c) {
  return os << c.name;
}

class RecvWithinEndTest : public ::testing::TestWithParam<EnderCase> {};

// The thread waits with a limit of -1, so a wake-up within the 10 s allowed below has to come from
// the ender and not from a limit.
TEST_P(RecvWithinEndTest, EndsTheWait) {
  Connection c = connectLoopback();
  ASSERT_TRUE(c.server.valid());
  Blocked b(Blocked::kRecvWithin, c.server.get());
  const plat::ThreadHandle t = plat::startThread(runBlocked, &b);
  ASSERT_NE(t, 0u);
  ASSERT_EQ(plat::waitEvent(b.started.get(), 10000),
            plat::WaitResult::kSignalled);
  switch (GetParam().ender) {
    case Ender::kPeerSends:
      ASSERT_EQ(plat::sockSend(c.client.get(), "w", 1), 1);
      break;
    case Ender::kShutdown:
      EXPECT_EQ(plat::sockShutdown(c.server.get()), 0);
      break;
  }
  const bool woke =
      plat::waitEvent(b.done.get(), 10000) == plat::WaitResult::kSignalled;
  EXPECT_TRUE(woke) << "the receive still waits";
  if (!woke && c.client.valid()) plat::sockSend(c.client.get(), "w", 1);
  plat::joinThread(t);
  // After the rescuing byte the received count says nothing about the ender, so it is not
  // compared.
  if (!woke) return;
  switch (GetParam().ender) {
    case Ender::kPeerSends:
      EXPECT_EQ(b.received, 1);
      break;
    case Ender::kShutdown:
      EXPECT_EQ(b.received, 0);
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Enders, RecvWithinEndTest,
    ::testing::Values(EnderCase{"PeerSends", Ender::kPeerSends},
                      EnderCase{"Shutdown", Ender::kShutdown}),
    [](const auto &info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ names

struct DottedCase {
  // May be null, which the parser must treat as invalid text.
  const char *text;
  bool valid;
  std::vector<std::uint8_t> bytes;  // in network order, when valid
};

std::ostream &operator<<(std::ostream &os, const DottedCase &c) {
  // Streaming a null char pointer is undefined behaviour, so null is printed as a word.
  return os << '"' << (c.text ? c.text : "(null)") << '"';
}

class ParseDottedTest : public ::testing::TestWithParam<DottedCase> {};

TEST_P(ParseDottedTest, ParsesLikeTheClassicParser) {
  const std::uint32_t addr = plat::parseDotted(GetParam().text);
  if (GetParam().valid) {
    EXPECT_EQ(bytesOf(addr), GetParam().bytes);
  } else {
    // Failure has no separate flag: the result itself must be kAddrNone.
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
  // All of 127.x.x.x is loopback, so the first byte is enough and the rest may vary from machine
  // to machine.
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
  // Both calls expect the same number, so without this reset a leftover from the null name would
  // hide an empty name that sets none.
  plat::setLastSocketError(0);
  EXPECT_FALSE(plat::resolveHost("", &addr));
  EXPECT_EQ(plat::lastSocketError(), plat::kSockHostNotFound);
}

TEST(ReverseLookup, LoopbackHasAName) {
  char name[256];
  ASSERT_TRUE(plat::reverseLookup(loopbackAddr(), name, sizeof name));
  // The name depends on the machine's own configuration, so the test asks merely for a non-empty
  // one.
  EXPECT_GT(std::strlen(name), 0u);
}

TEST(ReverseLookup, NameIsCutToFit) {
  // The uncut name is looked up first as the reference, since its text is not known in advance.
  char full[256];
  ASSERT_TRUE(plat::reverseLookup(loopbackAddr(), full, sizeof full));
  // Filled with '?' and not zeros, so a terminator found later must have been written by the call.
  char small[4] = {'?', '?', '?', '?'};
  ASSERT_TRUE(plat::reverseLookup(loopbackAddr(), small, sizeof small));
  // Four bytes hold three characters and the terminator: "localhost" would be cut to "loc". The
  // call still reports success for a shortened name.
  EXPECT_EQ(std::string(small), std::string(full).substr(0, 3));
}

}  // namespace
