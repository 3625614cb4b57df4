// What open but silent sessions cost: `ztsock bench` opens many device
// sessions on an instrument of their own in this process, half of them with
// a control connection, measures the process's processor time while nothing
// is sent, and then times closing them all.
#ifndef ZTSOCK_TOOLS_ZTSOCK_BENCH_BENCH_IDLE_SESSIONS_H
#define ZTSOCK_TOOLS_ZTSOCK_BENCH_BENCH_IDLE_SESSIONS_H

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/ztsock/driver/driver.h"

namespace zt::tool {

struct IdlePlan {
  int sessions = 0;                  // asked for; fewer when descriptors lack
  std::chrono::milliseconds window;  // without traffic, measured
  // Before the window: the listener threads of the last sessions opened are
  // still on their way from the wait for a control connection to the wait
  // on it, and nothing outside the module tells when they are there.
  std::chrono::milliseconds settle;
  // Opens stop once this much time has gone, with the sessions so far kept.
  std::chrono::milliseconds openBudget;
};

struct IdleResult {
  int sessions = 0;     // open during the window
  int withControl = 0;  // of those, with a control connection
  double windowSeconds = 0;
  // Every thread of the process over the window: the driver's listener
  // threads, the instrument's service thread and the measuring thread.
  double cpuSeconds = 0;
  double cpuPercent = 0;  // of one core
  // Voluntary context switches of every thread but the measuring one, per
  // second: how often a thread woke up and went back to sleep. Expected 0:
  // the instrument and the listener threads wait without a timeout; a
  // listener thread that could not create its wake-up event looks for its
  // control connection every 128 ms instead, and shows here.
  double wakeupsPerSecond = 0;
  double closeSeconds = 0;  // closing all sessions, one after the other
  std::vector<std::string> notes;
};

// Descriptors that sessions idle sessions hold in this process, driver and
// instrument together: each session has three events and a data socket in
// the driver and the accepted data connection in the instrument; every
// other one (the first included) a control connection on both sides too.
std::uint64_t idleDescriptors(int sessions);
// The most sessions, up to requested, whose descriptors fit below a
// descriptor limit with room kept for the rest of the process; 0 when none
// fit.
int idleSessionsWithin(std::uint64_t limit, int requested);

// Raises the descriptor limit if the sessions need it (to the hard limit),
// opens them, measures and closes them. Returns false with *error when the
// instrument cannot start or does not see the sessions; fewer sessions than
// planned, and the reasons, go to out->notes. Sessions 0 after success: none
// could be opened within the limit (also noted).
bool measureIdleSessions(Driver &driver, const IdlePlan &plan, IdleResult *out,
                         std::string *error);

}  // namespace zt::tool

#endif
