// Allocation faults for tests: the global operator new and delete of a test
// binary that links zt_test_support are replaced by forms that can be told to
// fail one chosen allocation. The nothrow forms then return null, the others
// throw std::bad_alloc; the fault fires once and disarms itself.
//
// A fault counts only the allocations of the thread that armed it, so other
// threads (gtest's, the driver's listener threads) cannot take it. gtest
// allocates too: arm right before the call under test and disarm right after.
#ifndef ZTSOCK_TESTS_SUPPORT_ALLOC_FAULTS_H
#define ZTSOCK_TESTS_SUPPORT_ALLOC_FAULTS_H

#include <functional>

namespace zt::testing {

// The next n allocations of the calling thread succeed, the one after fails
// (once). n < 0 disarms.
void failAllocationAfter(int n);
// As failAllocationAfter, but the allocations of every thread count (the
// driver's listener threads too), except those made under an
// AllocationFaultPause. For tests whose process holds no other allocating
// thread while the fault is armed (the instrument in a child process).
void failAnyThreadAllocationAfter(int n);
// Disarms and forgets whether a fault fired.
void resetAllocationFaults();
// Whether an armed fault has fired since it was last armed or reset.
bool allocationFaultFired();
// Allocations made through the replaced operator new so far (any thread).
long allocationCount();
// Blocks from the replaced operator new not yet deleted (any thread).
long liveAllocations();

// Arms a fault for a scope and disarms it at the scope's end.
class AllocationFault {
 public:
  explicit AllocationFault(int n) { failAllocationAfter(n); }
  ~AllocationFault() { disarm(); }
  AllocationFault(const AllocationFault &) = delete;
  AllocationFault &operator=(const AllocationFault &) = delete;
  // Disarms early, keeping fired() as it is.
  void disarm();
  bool fired() const { return allocationFaultFired(); }
};

// While one lives, the calling thread's allocations neither fail nor count
// towards an armed fault: for test helpers that run inside the call under
// test (a log callback that stores the report).
class AllocationFaultPause {
 public:
  AllocationFaultPause();
  ~AllocationFaultPause();
  AllocationFaultPause(const AllocationFaultPause &) = delete;
  AllocationFaultPause &operator=(const AllocationFaultPause &) = delete;
};

// Runs attempt(failAt) for failAt = 0, 1, 2, ...: the attempt arms the fault
// with failAllocationAfter(failAt) (or an AllocationFault) around the call
// under test, checks what it must, and undoes what the call did. The sweep
// stops after the first attempt in which the armed fault did not fire, that
// is, the call needed fewer allocations and succeeded. Returns the number of
// attempts in which the fault fired, or -1 when maxAttempts were used up.
int sweepAllocationFailures(const std::function<void(int failAt)> &attempt,
                            int maxAttempts = 1000);

}  // namespace zt::testing

#endif
