// The POSIX read wait's short spin: which waits spin, as a socket's waits
// end quickly or slowly; the setting that turns it off; and that a wait
// that spun still keeps to its limit.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>

#include "platform/posix/read_spin.h"
#include "platform/socket.h"
#include "tests/platform/loopback.h"

namespace {

using plat::posix::SpinHint;
using plat::posix::WaitEnd;
using plat_test::Connection;
using plat_test::connectLoopback;
using plat_test::ScopedSocket;

// ------------------------------------------------------------ the policy

// How a peer answers each wait: 'f' fast (caught by a spin, quick when the
// wait slept), 'm' just too late for a spin but quick, 's' slow, 't' never
// (the wait times out).
WaitEnd endOf(char peer, bool spun) {
  switch (peer) {
    case 'f':
      return spun ? WaitEnd::kCaughtSpinning : WaitEnd::kQuick;
    case 'm':
      return WaitEnd::kQuick;
    case 's':
      return WaitEnd::kSlow;
    default:
      return WaitEnd::kNotReady;
  }
}

// Which of the waits spin ('1') and which do not ('.'), for a fresh socket.
std::string spinsFor(const std::string &peers, bool off = false) {
  SpinHint h;
  h.quick = true;
  h.off = off;
  std::string spins;
  for (const char peer : peers) {
    const bool spun = plat::posix::spinDue(h);
    spins += spun ? '1' : '.';
    h = plat::posix::afterWait(h, spun, endOf(peer, spun));
  }
  return spins;
}

struct HistoryCase {
  const char *name;
  std::string peers;
  std::string spins;
};

std::ostream &operator<<(std::ostream &os, const HistoryCase &c) {
  return os << c.name << " (" << c.peers << ")";
}

class ReadSpinPolicyTest : public ::testing::TestWithParam<HistoryCase> {};

TEST_P(ReadSpinPolicyTest, SpinsOnlyWhileItPays) {
  EXPECT_EQ(spinsFor(GetParam().peers), GetParam().spins);
}

// A spin that keeps missing is tried after 1, 3, 7, ..., 63 waits, then
// every 64th.
std::string backOff(int spins) {
  std::string out;
  for (int i = 1; i <= spins; ++i) {
    out += '1';
    out += std::string((1u << (i < 6 ? i : 6)) - 1, '.');
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Histories, ReadSpinPolicyTest,
    ::testing::Values(
        HistoryCase{"QuickPeerSpinsEveryWait", "ffffffff", "11111111"},
        HistoryCase{"SlowPeerSpinsOnlyTheFirstWait", "ssssssss", "1......."},
        HistoryCase{"IdleSocketSpinsOnlyTheFirstWait", "tttttttt", "1......."},
        HistoryCase{"SlowWaitStopsTheSpinUntilAQuickOne", "fffsssmff",
                    "1111....1"},
        HistoryCase{"TimeoutStopsTheSpin", "fftsfff", "111...1"},
        HistoryCase{"MissesBackOff", std::string(backOff(8).size(), 'm'),
                    backOff(8)},
        HistoryCase{"ACatchEndsTheBackOff", "mmmmffffffff", "1.1...111111"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ReadSpinPolicy, OffNeverSpins) {
  EXPECT_EQ(spinsFor("ffffmmss", true), "........");
}

// ------------------------------------------------------------ the setting

// Sets or clears the variable for a scope and restores it afterwards.
class ScopedVariable {
 public:
  explicit ScopedVariable(const std::optional<std::string> &value) {
    if (const char *old = ::getenv(plat::posix::kReadSpinVariable)) old_ = old;
    set(value);
  }
  ~ScopedVariable() { set(old_); }
  ScopedVariable(const ScopedVariable &) = delete;
  ScopedVariable &operator=(const ScopedVariable &) = delete;

 private:
  static void set(const std::optional<std::string> &value) {
    if (value) {
      ::setenv(plat::posix::kReadSpinVariable, value->c_str(), 1);
    } else {
      ::unsetenv(plat::posix::kReadSpinVariable);
    }
  }
  std::optional<std::string> old_;
};

struct SettingCase {
  const char *name;
  std::optional<std::string> value;
  bool off;
};

std::ostream &operator<<(std::ostream &os, const SettingCase &c) {
  return os << c.name;
}

class ReadSpinSettingTest : public ::testing::TestWithParam<SettingCase> {};

TEST_P(ReadSpinSettingTest, IsTakenWhenTheSocketIsMade) {
  std::optional<Connection> c;
  {
    ScopedVariable v(GetParam().value);
    c = connectLoopback();
  }
  ASSERT_TRUE(c->client.valid() && c->server.valid());
  for (const plat::Socket s : {c->client.get(), c->server.get()}) {
    const SpinHint h = plat::posix::readSpinHintOf(static_cast<int>(s));
    EXPECT_EQ(h.off, GetParam().off);
    EXPECT_TRUE(h.quick);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Values, ReadSpinSettingTest,
    ::testing::Values(SettingCase{"Unset", std::nullopt, false},
                      SettingCase{"Zero", std::string("0"), true},
                      SettingCase{"One", std::string("1"), false},
                      SettingCase{"Empty", std::string(), false}),
    [](const auto &info) { return std::string(info.param.name); });

// ------------------------------------------------------------ through waits

// Quick waits keep the socket spinning; a wait that times out, however much
// of it was spun, lasts its whole limit and stops the spinning.
TEST(ReadSpinWait, SpunWaitKeepsToItsLimit) {
  Connection c = connectLoopback();
  ASSERT_TRUE(c.client.valid() && c.server.valid());
  const int fd = static_cast<int>(c.client.get());
  for (const std::int32_t limitMs : {1, 20}) {
    for (int round = 0; round < 5; ++round) {
      ASSERT_EQ(plat::sockSend(c.server.get(), "q", 1), 1);
      ASSERT_EQ(plat::sockWait(c.client.get(), plat::WaitFor::kRead, 10000), 1);
      char got;
      ASSERT_TRUE(plat_test::recvAll(c.client.get(), &got, 1));
    }
    ASSERT_TRUE(plat::posix::readSpinHintOf(fd).quick);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(plat::sockWait(c.client.get(), plat::WaitFor::kRead, limitMs), 0);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(limitMs));
    EXPECT_FALSE(plat::posix::readSpinHintOf(fd).quick);
  }
}

// A socket's hint goes with it: the next socket on the same descriptor
// starts afresh.
TEST(ReadSpinWait, NewSocketStartsAfresh) {
  ScopedSocket s(plat::sockStream());
  ASSERT_TRUE(s.valid());
  const int fd = static_cast<int>(s.get());
  s.reset();
  EXPECT_FALSE(plat::posix::readSpinHintOf(fd).quick);
  ScopedSocket again(plat::sockStream());
  ASSERT_TRUE(again.valid());
  if (static_cast<int>(again.get()) == fd) {
    EXPECT_TRUE(plat::posix::readSpinHintOf(fd).quick);
  }
}

}  // namespace
