// Close and unload wait for what is still inside the module, and no longer
// than it takes. The windows involved are a few instructions wide (a woken
// call on its way out, an open or close about to end), so the platform's
// test points hold the thread there while the test looks; under ASan a
// session freed under a call that has not yet left is caught as a
// use-after-free.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <thread>

#include "platform/test_points.h"
#include "tests/entry/core_fixture.h"
#include "u_sockets/session/session.h"

namespace zt {
namespace {

using namespace std::chrono_literals;
using testing::CoreFixture;

constexpr int kHoldWaitMs = 10000;

// Checks condition until it holds or timeout passes; whether it held. For
// states that only polling can see (a call inside the gate, an unload in
// its drain).
template <typename Condition>
bool holdsWithin(Condition condition, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// ---- A call woken by close or unload that is held just before it leaves:
// the closing entry must not return, and must not free the session, until
// it has left.

enum class Ender { kClose, kUnload };

std::ostream &operator<<(std::ostream &out, Ender e) {
  return out << (e == Ender::kClose ? "close" : "unload");
}

class LeavingCallTest : public CoreFixture,
                        public ::testing::WithParamInterface<Ender> {};

TEST_P(LeavingCallTest, EndingWaitsUntilTheWokenCallHasLeft) {
  void *session = nullptr;
  ASSERT_EQ(openDevice(&session), ZT_OK);
  // The fixture must not close it again: this test ends it.
  sessions_.clear();
  plat::testing::holdAt(plat::TestPoint::kCallLeaving);

  std::atomic<std::int32_t> readStatus{-1};
  std::thread reader([&] {
    char buffer[16];
    std::uint32_t count = 0;
    std::uint32_t reason = 0;
    readStatus = ztsocketsocket_read(session, 0, 30000, 0, buffer,
                                     sizeof buffer, &count, &reason);
  });
  // Admitted and waiting for bytes that never come.
  auto *s = static_cast<Session *>(session);
  ASSERT_TRUE(holdsWithin([&] { return s->gate.callsInProgress() > 0; }, 10s));

  std::atomic<bool> ended{false};
  std::thread ender([&] {
    if (GetParam() == Ender::kClose) {
      EXPECT_EQ(ztsocketsocket_close(session), ZT_OK);
    } else {
      unloadTree();
    }
    ended = true;
  });
  EXPECT_TRUE(plat::testing::waitUntilHeld(plat::TestPoint::kCallLeaving, 1,
                                           kHoldWaitMs))
      << "the read was not woken";
  // A bounded look for what must not happen: the ending entry returning
  // while the call is still inside.
  EXPECT_FALSE(holdsWithin([&] { return ended.load(); }, 300ms))
      << GetParam() << " returned before the woken call left";
  plat::testing::releaseHeld();
  reader.join();
  ender.join();
  EXPECT_NE(readStatus.load(), ZT_OK);
}

INSTANTIATE_TEST_SUITE_P(Enders, LeavingCallTest,
                         ::testing::Values(Ender::kClose, Ender::kUnload),
                         [](const auto &info) {
                           return info.param == Ender::kClose ? "close"
                                                              : "unload";
                         });

// ---- An unload that begins while an open or a close is still in progress
// waits for it, and ends as soon as it has ended: well within the drain's
// bound (kUnloadDrainMs), which is for entries that never end.

enum class Entry { kOpen, kClose };

std::ostream &operator<<(std::ostream &out, Entry e) {
  return out << (e == Entry::kOpen ? "open" : "close");
}

class UnloadDuringEntryTest : public CoreFixture,
                              public ::testing::WithParamInterface<Entry> {};

TEST_P(UnloadDuringEntryTest, EndsAsSoonAsTheEntryDoes) {
  void *opened = nullptr;
  if (GetParam() == Entry::kClose) {
    ASSERT_EQ(openDevice(&opened), ZT_OK);
    sessions_.clear();
  } else {
    // A tree to unload exists before the open that the unload meets.
    void *first = nullptr;
    ASSERT_EQ(openDevice(&first), ZT_OK);
  }
  plat::testing::holdAt(plat::TestPoint::kEntryEnding);
  std::atomic<std::int32_t> entryStatus{-1};
  std::thread entry([&] {
    void *session = nullptr;
    entryStatus =
        GetParam() == Entry::kClose
            ? ztsocketsocket_close(opened)
            : ztsocketsocket_open(0, instrument_.port(), 0, 0, "127.0.0.1",
                                  nullptr, info_.get(), &session);
  });
  ASSERT_TRUE(plat::testing::waitUntilHeld(plat::TestPoint::kEntryEnding, 1,
                                           kHoldWaitMs));
  std::atomic<bool> unloaded{false};
  std::thread unloader([&] {
    unloadTree();
    unloaded = true;
  });
  // The unload has begun (it refuses new work) and waits in its drain.
  ASSERT_TRUE(holdsWithin([] { return !treeInService(); }, 10s));
  EXPECT_FALSE(unloaded.load());
  plat::testing::releaseHeld();
  entry.join();
  EXPECT_EQ(entryStatus.load(), ZT_OK);
  EXPECT_TRUE(holdsWithin([&] { return unloaded.load(); },
                          std::chrono::milliseconds(kUnloadDrainMs / 2)))
      << "the unload waited on after the entry had ended";
  unloader.join();
}

INSTANTIATE_TEST_SUITE_P(Entries, UnloadDuringEntryTest,
                         ::testing::Values(Entry::kOpen, Entry::kClose),
                         [](const auto &info) {
                           return info.param == Entry::kOpen ? "open" : "close";
                         });

}  // namespace
}  // namespace zt
