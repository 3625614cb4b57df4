// Thousands of device sessions in one loaded module: each answers with the
// addresses and the interface it was opened on, they close in any order,
// new ones join the resources left behind, and unload ends those still open.
// Also the peer host name, looked up by whichever call first asks for it.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/driver_fixture.h"
#include "tests/support/process_census.h"
#include "tools/sim/loopback.h"

namespace zt::testing {
namespace {

#if defined(__SANITIZE_THREAD__)
constexpr int kWantedSessions = 600;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr int kWantedSessions = 600;
#else
constexpr int kWantedSessions = 2500;
#endif
#else
constexpr int kWantedSessions = 2500;
#endif
constexpr int kInterfaces = 3;
constexpr int kSecondaries = 500;

#ifdef _WIN32
// Windows sets no per-process limit on sockets; the driver's own socket
// table holds all of these.
int sessionsWithinLimit() { return kWantedSessions; }
#else
// Per session, driver and instrument together, with room to spare; and what
// the rest of the process keeps.
constexpr rlim_t kDescriptorsPerSession = 6;
constexpr rlim_t kReserve = 256;

// As many sessions as the descriptor limit allows, raised to its hard value.
int sessionsWithinLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur != limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur == RLIM_INFINITY) return kWantedSessions;
  if (limit.rlim_cur <= kReserve) return 0;
  return static_cast<int>(std::min<rlim_t>(
      kWantedSessions, (limit.rlim_cur - kReserve) / kDescriptorsPerSession));
}
#endif

struct Opened {
  void *handle = nullptr;
  int interface = 0;
  std::int32_t secondary = 0;
};

class ManySessionsTest : public DriverFixture {
 protected:
  sim::InstrumentOptions instrumentOptions() const override {
    sim::InstrumentOptions o;
    o.record = false;
    o.maxConnections = 2 * kWantedSessions + 64;
    return o;
  }
  void SetUp() override {
    DriverFixture::SetUp();
    for (int i = 0; i < kInterfaces; ++i) {
      records_[i].setLogicalUnit(10 + i);
    }
  }

  Opened openOn(int interface, std::int32_t secondary) {
    Opened o{nullptr, interface, secondary};
    const std::int32_t status =
        module().open(instrument().port(), secondary, "127.0.0.1", nullptr,
                      records_[interface].get(), &o.handle);
    EXPECT_EQ(status, ZT_OK)
        << "interface " << interface << ", secondary " << secondary;
    return o;
  }

  // The session answers with its own resource's addresses and interface.
  void expectItsOwn(const Opened &o) {
    std::int32_t words[2] = {-9, -9};
    ASSERT_EQ(module().docmd(o.handle, 0, ZT_CMD_ADDRESSES, 8, words), ZT_OK);
    EXPECT_EQ(words[0], instrument().port());
    EXPECT_EQ(words[1], o.secondary);
    std::int32_t unit = -9;
    ASSERT_EQ(module().docmd(o.handle, 0, ZT_CMD_LOGICAL_UNIT, 4, &unit),
              ZT_OK);
    EXPECT_EQ(unit, 10 + o.interface);
  }

  bool instrumentSees(int open) {
    return instrument().waitFor(
        [open](const sim::Recording &r) {
          return r.openDataConnections == open;
        },
        kEventualWait * 3);
  }

  host::InterfaceRecord records_[kInterfaces];
};

TEST_F(ManySessionsTest, ThousandsShareTheirResourcesCloseInAnyOrderAndUnload) {
  const int count = sessionsWithinLimit();
  ASSERT_GE(count, 200) << "the descriptor limit leaves too little room";
  std::vector<Opened> open;
  for (int i = 0; i < count; ++i) {
    // Each address pair on each interface gets more than one session.
    open.push_back(openOn(i % kInterfaces, (i / kInterfaces) % kSecondaries));
    ASSERT_NE(open.back().handle, nullptr);
  }
  for (const Opened &o : open) expectItsOwn(o);

  std::mt19937 random(12);
  std::shuffle(open.begin(), open.end(), random);
  const std::size_t closing = open.size() * 3 / 5;
  for (std::size_t i = 0; i < closing; ++i) {
    ASSERT_EQ(module().close(open[i].handle), ZT_OK);
  }
  open.erase(open.begin(), open.begin() + static_cast<long>(closing));
  for (const Opened &o : open) expectItsOwn(o);

  // New sessions on the resources that emptied and on those still in use.
  for (int i = 0; i < count / 4; ++i) {
    open.push_back(openOn((i + 1) % kInterfaces, i % kSecondaries));
    ASSERT_NE(open.back().handle, nullptr);
  }
  for (const Opened &o : open) expectItsOwn(o);
  ASSERT_TRUE(instrumentSees(static_cast<int>(open.size())));
  EXPECT_TRUE(logs().empty()) << ::testing::PrintToString(logs());

  // Unload with all of these open: every connection goes with the tree.
  EXPECT_TRUE(module().unload()) << module().unloadError();
  EXPECT_TRUE(instrumentSees(0));
}

class PeerHostNameTest : public DriverFixture {};

// The first to ask looks the name up; threads asking at the same moment all
// get the same answer, and later calls too.
TEST_F(PeerHostNameTest, ThreadsAskingAtOnceAllGetTheName) {
  const std::string expected = sim::loopbackName();
  constexpr int kThreads = 8;
  for (int round = 0; round < 3; ++round) {
    void *session = openDevice();
    ASSERT_NE(session, nullptr);
    std::atomic<int> ready{0};
    std::vector<std::string> names(kThreads);
    std::vector<std::int32_t> statuses(kThreads, -1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();
        char area[300];
        std::memset(area, 0x55, sizeof area);
        statuses[t] = module().docmd(session, 0, ZT_CMD_PEER_HOST_NAME,
                                     sizeof area, area);
        names[t] = area;
      });
    }
    for (std::thread &t : threads) t.join();
    for (int t = 0; t < kThreads; ++t) {
      EXPECT_EQ(statuses[t], ZT_OK) << "thread " << t;
      EXPECT_EQ(names[t], expected) << "thread " << t;
    }
    // Asked again, with too little room and then enough.
    std::vector<char> tight(expected.size());
    EXPECT_EQ(
        module().docmd(session, 0, ZT_CMD_PEER_HOST_NAME,
                       static_cast<std::int32_t>(tight.size()), tight.data()),
        ZT_BAD_PARAMETER);
    std::vector<char> exact(expected.size() + 1, 'x');
    EXPECT_EQ(
        module().docmd(session, 0, ZT_CMD_PEER_HOST_NAME,
                       static_cast<std::int32_t>(exact.size()), exact.data()),
        ZT_OK);
    EXPECT_EQ(std::string(exact.data()), expected);
    EXPECT_EQ(close(session), ZT_OK);
  }
}

// A first ask with too little room is refused and leaves the area alone;
// the name it looked up is the one the next ask gets.
TEST_F(PeerHostNameTest, TooSmallAnAreaOnTheFirstAskStillLooksItUp) {
  const std::string expected = sim::loopbackName();
  void *session = openDevice();
  ASSERT_NE(session, nullptr);
  char none[1] = {'x'};
  EXPECT_EQ(module().docmd(session, 0, ZT_CMD_PEER_HOST_NAME,
                           expected.empty() ? -1 : 1, none),
            ZT_BAD_PARAMETER);
  EXPECT_EQ(none[0], 'x');
  char area[300];
  EXPECT_EQ(
      module().docmd(session, 0, ZT_CMD_PEER_HOST_NAME, sizeof area, area),
      ZT_OK);
  EXPECT_EQ(std::string(area), expected);
}

}  // namespace
}  // namespace zt::testing
