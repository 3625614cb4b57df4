// What only the Win32 implementation needs proving: its table of socket
// records has no fixed size. Thousands of connections (more sockets than
// the 4,096 a fixed table once held) are recorded, every one of them
// carries data, and records found after many removals are still the right
// ones. And a record outlives a close by another thread: the close ends
// that thread's receive, which then reports the socket as gone.
#include <gtest/gtest.h>

#include <vector>

#include "platform/event.h"
#include "platform/socket.h"
#include "platform/socket_errors.h"
#include "platform/thread.h"
#include "tests/platform/loopback.h"

namespace {

using plat_test::connectLoopback;
using plat_test::listenOnLoopback;
using plat_test::loopbackAddr;
using plat_test::ScopedSocket;

constexpr int kConnections = 2200;  // 4,400 sockets and the listener

bool carriesAByte(plat::Socket from, plat::Socket to, char byte) {
  char got = 0;
  return plat::sockSend(from, &byte, 1) == 1 &&
         plat_test::recvAll(to, &got, 1) && got == byte;
}

TEST(SocketTable, GrowsBeyondFourThousandSockets) {
  std::uint16_t port = 0;
  ScopedSocket listener = listenOnLoopback(&port);
  ASSERT_TRUE(listener.valid());
  std::vector<ScopedSocket> clients, servers;
  for (int i = 0; i < kConnections; ++i) {
    ScopedSocket client(plat::sockStream());
    ASSERT_TRUE(client.valid())
        << "socket " << 2 * i << ", socket error " << plat::lastSocketError();
    ASSERT_EQ(plat::sockConnect(client.get(), loopbackAddr(), port), 0)
        << "connection " << i << ", socket error " << plat::lastSocketError();
    ScopedSocket server(plat::sockAccept(listener.get()));
    ASSERT_TRUE(server.valid())
        << "connection " << i << ", socket error " << plat::lastSocketError();
    clients.push_back(std::move(client));
    servers.push_back(std::move(server));
  }
  // Every other connection closed: the records left behind the removed ones
  // must still be found, and every socket still carries data both ways.
  std::vector<plat::Socket> closed;
  for (int i = 0; i < kConnections; i += 2) {
    closed.push_back(clients[i].get());
    clients[i].reset();
    servers[i].reset();
  }
  for (int i = 1; i < kConnections; i += 2) {
    ASSERT_TRUE(carriesAByte(clients[i].get(), servers[i].get(), 'a'))
        << "connection " << i;
    ASSERT_TRUE(carriesAByte(servers[i].get(), clients[i].get(), 'b'))
        << "connection " << i;
  }
  // Closed sockets are no longer known to the layer (no socket was made
  // since, so none of their handle values has been given out again).
  for (const plat::Socket s : closed) {
    ASSERT_EQ(plat::sockSetNonBlocking(s, true), plat::kSocketError);
    ASSERT_EQ(plat::lastSocketError(), plat::kSockNotSocket);
  }
}

// A close alone, with no shutdown before it, while another thread's
// receive waits without limit: the close aborts the pending receive and
// wakes the wait, and the receive says "not a socket", as any call on the
// closed socket does.
TEST(SocketRecord, CloseEndsAReceiveThatWaits) {
  plat_test::Connection c = connectLoopback();
  ASSERT_TRUE(c.server.valid());
  struct Receiver {
    explicit Receiver(plat::Socket on) : s(on) {}
    plat::Socket s;
    plat_test::ScopedEvent started, done;
    int result = 99;
    std::int32_t error = 0;
    static void run(void *p) {
      auto *self = static_cast<Receiver *>(p);
      plat::setEvent(self->started.get());
      char b;
      self->result = plat::sockRecvWithin(self->s, &b, 1, -1);
      self->error = plat::lastSocketError();
      plat::setEvent(self->done.get());
    }
  } receiver(c.server.get());
  const plat::ThreadHandle t = plat::startThread(&Receiver::run, &receiver);
  ASSERT_NE(t, 0u);
  ASSERT_EQ(plat::waitEvent(receiver.started.get(), 10000),
            plat::WaitResult::kSignalled);
  EXPECT_EQ(plat::sockClose(c.server.release()), 0);
  // Not joined if it still waits: the process ends it.
  ASSERT_EQ(plat::waitEvent(receiver.done.get(), 10000),
            plat::WaitResult::kSignalled)
      << "the receive still waits after the close";
  plat::joinThread(t);
  EXPECT_TRUE(receiver.result == 0 || (receiver.result == plat::kSocketError &&
                                       receiver.error == plat::kSockNotSocket))
      << "result " << receiver.result << ", socket error " << receiver.error;
}

}  // namespace
