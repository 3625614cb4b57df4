// A connect that does not complete at once, with and without the bound of
// ZTSOCK_CONNECT_TIMEOUT_MS: on loopback every connect completes at once,
// unless the listener's queue of connections is full, in which case the
// system drops the connection request and the client sends it again about
// a second later. The open must wait for that later answer and then work,
// bounded or not.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/driver_fixture.h"
#include "tools/sim/fd.h"

namespace zt::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char *kVariable = "ZTSOCK_CONNECT_TIMEOUT_MS";

// A listener on 127.0.0.1 with a queue of one connection, filled by a
// connection of its own: the next connection request waits until
// makeRoom() accepts that one.
class LateListener {
 public:
  LateListener() {
    listener_ = sim::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (!listener_.valid() ||
        ::bind(listener_.get(), reinterpret_cast<sockaddr *>(&address),
               sizeof address) != 0 ||
        ::listen(listener_.get(), 0) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr *>(&address),
                      &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    filler_ = sim::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(filler_.get(), reinterpret_cast<sockaddr *>(&address),
                  sizeof address) != 0) {
      port_ = 0;
    }
  }

  std::uint16_t port() const { return port_; }

  // Whether a connection request to the port waits unanswered (SYN_SENT in
  // the system's table of TCP sockets).
  bool requestWaiting() const {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    char remote[16];
    std::snprintf(remote, sizeof remote, "0100007F:%04X", port_);
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, peer, state;
      fields >> slot >> local >> peer >> state;
      if (peer == remote && state == "02") return true;
    }
    return false;
  }

  // Accepts the filling connection, so that the next request gets in.
  void makeRoom() { accepted_ = acceptOne(); }

  // The next connection in the queue, within 10 s.
  sim::Fd acceptOne() {
    pollfd p{listener_.get(), POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return sim::Fd();
    return sim::Fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }

 private:
  sim::Fd listener_;
  sim::Fd filler_;
  sim::Fd accepted_;
  std::uint16_t port_ = 0;
};

struct LateCase {
  const char *name;
  std::optional<std::string> bound;  // nullopt: the variable is not set
  friend std::ostream &operator<<(std::ostream &out, const LateCase &c) {
    return out << c.name;
  }
};

class LateConnectTest : public DriverFixture,
                        public ::testing::WithParamInterface<LateCase> {
 protected:
  void SetUp() override {
    DriverFixture::SetUp();
    if (const char *old = ::getenv(kVariable)) old_ = old;
    if (GetParam().bound) {
      ::setenv(kVariable, GetParam().bound->c_str(), 1);
    } else {
      ::unsetenv(kVariable);
    }
  }
  void TearDown() override {
    if (old_) {
      ::setenv(kVariable, old_->c_str(), 1);
    } else {
      ::unsetenv(kVariable);
    }
    DriverFixture::TearDown();
  }

 private:
  std::optional<std::string> old_;
};

TEST_P(LateConnectTest, OpenWaitsForTheLateAnswerAndWorks) {
  LateListener late;
  ASSERT_NE(late.port(), 0);
  std::int32_t status = -1;
  void *session = nullptr;
  std::thread opener(
      [&] { status = open(late.port(), 0, "127.0.0.1", nullptr, &session); });
  // Room is made only once the open's request was turned away, so that
  // its connect cannot have completed at once.
  const auto end = std::chrono::steady_clock::now() + 10s;
  bool waiting = false;
  while (!(waiting = late.requestWaiting()) &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(waiting) << "the open's connection request was never seen";
  late.makeRoom();
  opener.join();
  ASSERT_EQ(status, ZT_OK) << ::testing::PrintToString(logs());
  sim::Fd peer = late.acceptOne();
  ASSERT_TRUE(peer.valid());
  ASSERT_EQ(write(session, "late\n"), ZT_OK);
  char got[5] = {};
  pollfd p{peer.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  ASSERT_EQ(::recv(peer.get(), got, sizeof got, MSG_WAITALL), 5);
  EXPECT_EQ(std::string(got, 5), "late\n");
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, LateConnectTest,
    ::testing::Values(LateCase{"system_limit", std::nullopt},
                      // Far beyond the second or so the answer takes.
                      LateCase{"bounded", "20000"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zt::testing
