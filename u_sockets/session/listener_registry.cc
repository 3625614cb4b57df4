#include "u_sockets/session/listener_registry.h"

#include <condition_variable>
#include <mutex>
#include <vector>

namespace zt {

namespace {

// Threads started and not yet joined, and the handles of those that have
// finished and wait to be joined. Guarded by mutex.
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

void joinAll(std::vector<plat::ThreadHandle> &handles) {
  for (auto h : handles) plat::joinThread(h);
  handles.clear();
}

}  // namespace

void listenerStarted() {
  std::lock_guard<std::mutex> hold(registry().mutex);
  ++registry().running;
}

void listenerFinished(plat::ThreadHandle self) {
  auto &r = registry();
  std::lock_guard<std::mutex> hold(r.mutex);
  r.toJoin.push_back(self);
  r.finished.notify_all();
}

void listenerJoined() {
  std::lock_guard<std::mutex> hold(registry().mutex);
  --registry().running;
}

void joinFinishedListeners() {
  auto &r = registry();
  std::vector<plat::ThreadHandle> handles;
  {
    std::lock_guard<std::mutex> hold(r.mutex);
    handles.swap(r.toJoin);
    r.running -= static_cast<int>(handles.size());
  }
  joinAll(handles);
}

void joinAllListeners() {
  auto &r = registry();
  std::unique_lock<std::mutex> hold(r.mutex);
  while (r.running > 0) {
    r.finished.wait(hold, [&] { return !r.toJoin.empty(); });
    std::vector<plat::ThreadHandle> handles;
    handles.swap(r.toJoin);
    r.running -= static_cast<int>(handles.size());
    hold.unlock();
    joinAll(handles);
    hold.lock();
  }
}

}  // namespace zt
