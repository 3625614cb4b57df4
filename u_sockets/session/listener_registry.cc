#include "u_sockets/session/listener_registry.h"

#include <condition_variable>
#include <mutex>
#include <new>
#include <vector>

namespace zt {

namespace {

// Threads started and not yet joined, and the handles of those that have
// finished and wait to be joined. Guarded by mutex.
//
// A finishing thread must not need memory: it has no one to answer a
// failure to. So toJoin's capacity covers every thread counted in running
// (listenerStarted takes it, where a failure still has a status), and the
// joiners take handles out one at a time instead of swapping the vector,
// which would give that capacity away. Every handle in toJoin is counted in
// running, so size <= running <= capacity holds and push_back never
// reallocates.
struct Registry {
  std::mutex mutex;
  std::condition_variable finished;
  int running = 0;
  std::vector<plat::ThreadHandle> toJoin;
};

Registry &registry() {
  // Constructed by the module state's constructor, so it outlives the
  // module's unloader, which joins the last threads through it.
  static Registry r;
  return r;
}

// Takes one finished thread's handle out, 0 when none waits. Called with
// the registry's mutex held.
plat::ThreadHandle takeFinished(Registry &r) {
  if (r.toJoin.empty()) return 0;
  const plat::ThreadHandle h = r.toJoin.back();
  r.toJoin.pop_back();
  --r.running;
  return h;
}

}  // namespace

bool listenerStarted() {
  auto &r = registry();
  std::lock_guard<std::mutex> hold(r.mutex);
  try {
    r.toJoin.reserve(static_cast<std::size_t>(r.running) + 1);
  } catch (const std::bad_alloc &) {
    return false;
  }
  ++r.running;
  return true;
}

void listenerFinished(plat::ThreadHandle self) {
  auto &r = registry();
  std::lock_guard<std::mutex> hold(r.mutex);
  r.toJoin.push_back(self);  // within the capacity listenerStarted took
  r.finished.notify_all();
}

void listenerJoined() {
  std::lock_guard<std::mutex> hold(registry().mutex);
  --registry().running;
}

void joinFinishedListeners() {
  auto &r = registry();
  for (;;) {
    plat::ThreadHandle h;
    {
      std::lock_guard<std::mutex> hold(r.mutex);
      h = takeFinished(r);
    }
    if (h == 0) return;
    plat::joinThread(h);
  }
}

void joinAllListeners() {
  auto &r = registry();
  std::unique_lock<std::mutex> hold(r.mutex);
  while (r.running > 0) {
    r.finished.wait(hold, [&] { return !r.toJoin.empty(); });
    const plat::ThreadHandle h = takeFinished(r);
    hold.unlock();
    plat::joinThread(h);
    hold.lock();
  }
}

}  // namespace zt
