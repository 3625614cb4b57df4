// Points in the driver at which a test may hold the thread that reaches
// them (platform/testing/faults.h), to widen a window that is otherwise a
// few instructions wide: a woken call about to leave its session, an open
// or close about to end. Without a test holding the point, passing it costs
// one relaxed atomic load.
#ifndef ZTSOCK_PLATFORM_TEST_POINTS_H
#define ZTSOCK_PLATFORM_TEST_POINTS_H

namespace plat {

enum class TestPoint {
  kCallLeaving,  // a per-call entry, its work done, before it leaves
  kEntryEnding,  // an open or a close, its work done, before it ends
};

// Returns at once, unless a test holds point: then returns once the test
// lets it go.
void passTestPoint(TestPoint point);

}  // namespace plat

#endif
