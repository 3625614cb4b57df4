// The table of a session's end: every move it allows goes forward and every
// stage is reached from "made"; a close walks it. A move outside the table
// stops a debug build (SessionEnd::moveTo); these rows keep the table itself
// one-way.
#include "u_sockets/session/session_end.h"

#include <gtest/gtest.h>

#include <vector>

#include "u_sockets/session/call_gate.h"
#include "u_sockets/session/session_sockets.h"

namespace zt {
namespace {

using Stage = SessionEnd::Stage;

constexpr Stage kAll[] = {
    Stage::kMade,     Stage::kListed,   Stage::kConnected,
    Stage::kLive,     Stage::kClosing,  Stage::kUnloading,
    Stage::kDisposed, Stage::kShutDown, Stage::kRetired,
};

int rank(Stage s) { return static_cast<int>(s); }

TEST(SessionEndTable, EveryAllowedMoveGoesForward) {
  for (Stage from : kAll) {
    for (Stage next : kAll) {
      if (SessionEnd::allowed(from, next)) {
        EXPECT_LT(rank(from), rank(next))
            << "from " << rank(from) << " to " << rank(next);
      }
    }
  }
}

TEST(SessionEndTable, EveryStageIsReachedFromMade) {
  std::vector<bool> reached(std::size(kAll), false);
  reached[rank(Stage::kMade)] = true;
  // Forward moves only, so one pass in rank order reaches everything.
  for (Stage from : kAll) {
    if (!reached[rank(from)]) continue;
    for (Stage next : kAll) {
      if (SessionEnd::allowed(from, next)) reached[rank(next)] = true;
    }
  }
  for (Stage s : kAll) EXPECT_TRUE(reached[rank(s)]) << "stage " << rank(s);
}

TEST(SessionEndTable, MovesAlongAClose) {
  SessionEnd end;
  for (Stage next : {Stage::kListed, Stage::kConnected, Stage::kLive,
                     Stage::kClosing, Stage::kDisposed}) {
    end.moveTo(next);
    EXPECT_EQ(end.stage(), next);
    EXPECT_FALSE(end.threadToEnd());
  }
  end.moveTo(Stage::kShutDown);
  EXPECT_TRUE(end.threadToEnd());
}

// A move out of order stops a debug build at once (the sanitizer presets
// are debug builds); a release build goes on, as it did before the checks.
TEST(OneWayMovesDeathTest, AMoveOutOfOrderStopsADebugBuild) {
  EXPECT_DEBUG_DEATH(
      {
        SessionEnd end;
        end.moveTo(Stage::kListed);
        end.moveTo(Stage::kMade);
      },
      "out of order");
  EXPECT_DEBUG_DEATH(
      {
        SessionSockets sockets;
        CallGate gate(sockets);
        gate.beginUnload();
        gate.closeAndDrain();
      },
      "left the open state twice");
}

}  // namespace
}  // namespace zt
