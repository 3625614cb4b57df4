// Contract suite for platform/critical_section.h: one lock under both of its
// names, and a condition variable that waits on it directly.
#include "platform/critical_section.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>
#include <vector>

#include "platform/thread_annotations.h"

namespace {

// A counter that threads raise under the lock, some through enter/leave and
// some through lock/unlock: both pairs must exclude each other, or raises
// get lost (and ThreadSanitizer reports the race).
class SharedCounter {
 public:
  void raiseEntering() {
    cs_.enter();
    ++value_;
    cs_.leave();
  }
  void raiseLocking() {
    cs_.lock();
    ++value_;
    cs_.unlock();
  }
  int value() {
    plat::Lock hold(cs_);
    return value_;
  }

 private:
  plat::CriticalSection cs_;
  int value_ ZT_GUARDED_BY(cs_) = 0;
};

TEST(CriticalSectionTest, EnterAndLockAreOneLock) {
  constexpr int kRaises = 20000;
  SharedCounter counter;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&counter, t] {
      for (int i = 0; i < kRaises; ++i) {
        if (t % 2 == 0) {
          counter.raiseEntering();
        } else {
          counter.raiseLocking();
        }
      }
    });
  }
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(counter.value(), 4 * kRaises);
}

// Two threads take turns through one condition variable that waits on the
// critical section itself: each wait must release the section (or the
// other thread could never take its turn) and hold it again on return (or
// the turns would race).
class TurnTaking {
 public:
  // Waits for `who`'s turn, records it and hands the turn to the other.
  void take(int who) {
    plat::Lock hold(cs_);
    while (turn_ != who) changed_.wait(cs_);
    order_.push_back(who);
    turn_ = 1 - who;
    changed_.notify_all();
  }
  std::vector<int> order() {
    plat::Lock hold(cs_);
    return order_;
  }

 private:
  plat::CriticalSection cs_;
  std::condition_variable_any changed_;
  int turn_ ZT_GUARDED_BY(cs_) = 0;
  std::vector<int> order_ ZT_GUARDED_BY(cs_);
};

TEST(CriticalSectionTest, ConditionVariableWaitsOnItDirectly) {
  constexpr int kRounds = 500;
  TurnTaking turns;
  std::thread other([&turns] {
    for (int i = 0; i < kRounds; ++i) turns.take(1);
  });
  for (int i = 0; i < kRounds; ++i) turns.take(0);
  other.join();
  const std::vector<int> order = turns.order();
  ASSERT_EQ(order.size(), 2u * kRounds);
  for (std::size_t i = 0; i < order.size(); ++i) {
    ASSERT_EQ(order[i], static_cast<int>(i % 2)) << "turn " << i;
  }
}

}  // namespace
