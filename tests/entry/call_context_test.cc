// The deadline rule that every write, read and docmd entry applies to the
// host's timeout, as a function of the timeout and the tick count at entry.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>

#include "u_sockets/session/call_deadline.h"

namespace zt {
namespace {

struct DeadlineCase {
  const char *name;
  std::uint32_t timeout;
  std::uint32_t now;
  std::uint32_t deadline;  // what deadlineFor must give
  bool passedAtStart;      // whether that deadline has passed at `now`
  friend std::ostream &operator<<(std::ostream &out, const DeadlineCase &c) {
    return out << c.name << " (timeout 0x" << std::hex << c.timeout
               << ", now 0x" << c.now << ")";
  }
};

class DeadlineRuleTest : public ::testing::TestWithParam<DeadlineCase> {};

TEST_P(DeadlineRuleTest, GivesTheDeadlineAndItsStateAtTheStart) {
  const DeadlineCase &row = GetParam();
  const std::uint32_t deadline = deadlineFor(row.timeout, row.now);
  EXPECT_EQ(deadline, row.deadline);
  EXPECT_EQ(deadlinePassedAt(deadline, row.now), row.passedAtStart);
}

INSTANTIATE_TEST_SUITE_P(
    Rule, DeadlineRuleTest,
    ::testing::Values(
        DeadlineCase{"zero means no limit", 0, 1234, 0, false},
        DeadlineCase{"zero stays no limit near the wrap", 0, 0xFFFFFFFFu, 0,
                     false},
        DeadlineCase{"one ms is sixteen ticks", 1, 1000, 1016, false},
        DeadlineCase{"an ordinary timeout", 2000, 5000, 7015, false},
        DeadlineCase{"the sum wraps past zero", 100, 0xFFFFFFF0u, 99, false},
        DeadlineCase{"the sum wraps to exactly zero", 1, 0xFFFFFFF0u, 1, false},
        DeadlineCase{"exactly zero from a larger timeout", 0x10, 0xFFFFFFE1u, 1,
                     false},
        DeadlineCase{"the longest duration", 0x7FFFFFF0u, 0, 0x7FFFFFFFu,
                     false},
        DeadlineCase{"one more is already passed", 0x7FFFFFF1u, 0, 0x80000000u,
                     true},
        DeadlineCase{"0x80000000 has passed at once", 0x80000000u, 500,
                     500u + 0x8000000Fu, true},
        DeadlineCase{"0xFFFFFFFF is fourteen ticks", 0xFFFFFFFFu, 500, 514,
                     false},
        DeadlineCase{"0xFFFFFFFF across the wrap", 0xFFFFFFFFu, 0xFFFFFFFAu, 8,
                     false}));

// The rule is a constant expression: entries build it with no state.
static_assert(deadlineFor(0, 77) == 0);
static_assert(deadlineFor(1, 0xFFFFFFF0u) == 1);

}  // namespace
}  // namespace zt
