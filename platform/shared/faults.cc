// Fault switches for tests, kept as atomics so that a test thread may set
// them while driver threads consult them.
#include "platform/testing/faults.h"

#include <atomic>

#include "platform/shared/fault_state.h"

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

void resetFaults() {
  gEventCountdown.store(-1, std::memory_order_relaxed);
  gThreadCountdown.store(-1, std::memory_order_relaxed);
  gSocketCountdown.store(-1, std::memory_order_relaxed);
  gStartupError.store(0, std::memory_order_relaxed);
  gListenError.store(0, std::memory_order_relaxed);
  gTickOffset.store(0, std::memory_order_relaxed);
  gVersionWord.store(0, std::memory_order_relaxed);
}

}  // namespace testing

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
