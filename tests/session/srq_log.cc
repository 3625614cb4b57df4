#include "tests/session/srq_log.h"

#include <condition_variable>
#include <mutex>

namespace zt::testing {

namespace {

struct Record {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::uintptr_t> calls;
};

Record &record() {
  // Never destroyed: a listener thread may still call in during exit.
  static auto *r = new Record;
  return *r;
}

void recordCall(std::uintptr_t data) {
  Record &r = record();
  {
    std::lock_guard<std::mutex> hold(r.mutex);
    r.calls.push_back(data);
  }
  r.changed.notify_all();
}

}  // namespace

ZtSrqHandler SrqLog::handler() { return &recordCall; }

void SrqLog::clear() {
  Record &r = record();
  std::lock_guard<std::mutex> hold(r.mutex);
  r.calls.clear();
}

std::vector<std::uintptr_t> SrqLog::calls() {
  Record &r = record();
  std::lock_guard<std::mutex> hold(r.mutex);
  return r.calls;
}

bool SrqLog::waitForCalls(std::size_t count,
                          std::chrono::milliseconds timeout) {
  Record &r = record();
  std::unique_lock<std::mutex> hold(r.mutex);
  return r.changed.wait_for(hold, timeout,
                            [&] { return r.calls.size() >= count; });
}

}  // namespace zt::testing
