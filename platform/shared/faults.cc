// Fault switches for tests, kept as atomics so that a test thread may set
// them while driver threads consult them.
#include "platform/testing/faults.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/shared/fault_state.h"
#include "platform/test_points.h"

namespace plat {

namespace {

// Countdowns: -1 off; n > 0 lets n more calls pass; 0 fails the next call,
// which turns the switch off again.
std::atomic<int> gEventCountdown{-1};
std::atomic<int> gThreadCountdown{-1};
std::atomic<int> gSocketCountdown{-1};
std::atomic<std::int32_t> gStartupError{0};
std::atomic<std::int32_t> gListenError{0};
std::atomic<std::uint32_t> gTickOffset{0};
// The replaced version word in the low half; bit 32 says one is set.
constexpr std::uint64_t kWordSet = std::uint64_t{1} << 32;
std::atomic<std::uint64_t> gVersionWord{0};

// Test points: a bit per held point; the threads held at each, and the
// condition they and the test wait on, under gHoldMutex.
constexpr int kTestPoints = 2;
std::atomic<unsigned> gHeldPoints{0};
std::mutex gHoldMutex;
std::condition_variable gHoldChanged;
int gHeldAt[kTestPoints] = {};

unsigned bitOf(TestPoint point) { return 1u << static_cast<unsigned>(point); }

bool consume(std::atomic<int> &countdown) {
  int left = countdown.load(std::memory_order_relaxed);
  for (;;) {
    if (left < 0) return false;
    const int next = left == 0 ? -1 : left - 1;
    if (countdown.compare_exchange_weak(left, next,
                                        std::memory_order_relaxed)) {
      return left == 0;
    }
  }
}

}  // namespace

namespace testing {

void failEventCreationAfter(int n) {
  gEventCountdown.store(n < 0 ? -1 : n, std::memory_order_relaxed);
}

void failThreadStartAfter(int n) {
  gThreadCountdown.store(n < 0 ? -1 : n, std::memory_order_relaxed);
}

void failSocketCreationAfter(int n) {
  gSocketCountdown.store(n < 0 ? -1 : n, std::memory_order_relaxed);
}

void setStartupError(std::int32_t code) {
  gStartupError.store(code, std::memory_order_relaxed);
}

void setListenError(std::int32_t code) {
  gListenError.store(code, std::memory_order_relaxed);
}

void setTickOffset(std::uint32_t offset) {
  gTickOffset.store(offset, std::memory_order_relaxed);
}

void setVersionWord(std::uint32_t word) {
  gVersionWord.store(kWordSet | word, std::memory_order_relaxed);
}

void holdAt(TestPoint point) {
  std::lock_guard<std::mutex> hold(gHoldMutex);
  gHeldPoints.fetch_or(bitOf(point), std::memory_order_relaxed);
}

void releaseHeld() {
  std::lock_guard<std::mutex> hold(gHoldMutex);
  gHeldPoints.store(0, std::memory_order_relaxed);
  gHoldChanged.notify_all();
}

bool waitUntilHeld(TestPoint point, int count, int timeoutMs) {
  std::unique_lock<std::mutex> hold(gHoldMutex);
  return gHoldChanged.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] {
    return gHeldAt[static_cast<int>(point)] >= count;
  });
}

void resetFaults() {
  releaseHeld();
  gEventCountdown.store(-1, std::memory_order_relaxed);
  gThreadCountdown.store(-1, std::memory_order_relaxed);
  gSocketCountdown.store(-1, std::memory_order_relaxed);
  gStartupError.store(0, std::memory_order_relaxed);
  gListenError.store(0, std::memory_order_relaxed);
  gTickOffset.store(0, std::memory_order_relaxed);
  gVersionWord.store(0, std::memory_order_relaxed);
}

}  // namespace testing

void passTestPoint(TestPoint point) {
  if ((gHeldPoints.load(std::memory_order_relaxed) & bitOf(point)) == 0) {
    return;
  }
  std::unique_lock<std::mutex> hold(gHoldMutex);
  int &held = gHeldAt[static_cast<int>(point)];
  ++held;
  gHoldChanged.notify_all();
  gHoldChanged.wait(hold, [&] {
    return (gHeldPoints.load(std::memory_order_relaxed) & bitOf(point)) == 0;
  });
  --held;
}

namespace fault {

bool eventCreationShallFail() { return consume(gEventCountdown); }

bool threadStartShallFail() { return consume(gThreadCountdown); }

bool socketCreationShallFail() { return consume(gSocketCountdown); }

std::int32_t startupError() {
  return gStartupError.load(std::memory_order_relaxed);
}

std::int32_t listenError() {
  return gListenError.load(std::memory_order_relaxed);
}

std::uint32_t tickOffset() {
  return gTickOffset.load(std::memory_order_relaxed);
}

bool versionWordOverride(std::uint32_t *word) {
  const std::uint64_t v = gVersionWord.load(std::memory_order_relaxed);
  if ((v & kWordSet) == 0) return false;
  *word = static_cast<std::uint32_t>(v);
  return true;
}

}  // namespace fault

}  // namespace plat
