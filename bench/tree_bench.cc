// The resource lookup and the session list at scale, on the core library:
// what open's walk to its resource and close's unlinking cost with N
// resources under one interface and N sessions in one list. Both should
// not depend on N.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "host/interface_record.h"
#include "u_sockets/session/dev_session.h"
#include "u_sockets/tree/base.h"
#include "u_sockets/tree/dev_resource.h"
#include "u_sockets/tree/intf_resource.h"

namespace {

constexpr std::int32_t kPort = 5025;

// Finds the resource of the oldest address pair (the last in the child
// list) and of the newest, in a tree of N device resources.
void BM_FindResource(benchmark::State &state) {
  const auto n = static_cast<std::int32_t>(state.range(0));
  zt::host::InterfaceRecord record;
  zt::Base root;
  root.initObject(nullptr);
  zt::IntfResource *intf = nullptr;
  root.findIntfRsrc(record.get(), &intf);
  zt::Resource *res = nullptr;
  for (std::int32_t i = 0; i < n; ++i) intf->findRsrc(kPort, i, &res);
  std::int32_t which = 0;
  for (auto _ : state) {
    zt::IntfResource *found = nullptr;
    root.findIntfRsrc(record.get(), &found);
    found->findRsrc(kPort, which, &res);
    benchmark::DoNotOptimize(res);
    which = which == 0 ? n - 1 : 0;
  }
}
BENCHMARK(BM_FindResource)->Arg(1)->Arg(1000)->Arg(10000);

// Unlinks the oldest session of a list of N (the last one) and lists it
// again, as a close and an open on a busy resource do.
void BM_SessionLeavesAndReturns(benchmark::State &state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  zt::DevResource resource(kPort, 0);
  std::vector<std::unique_ptr<zt::DevSession>> sessions;
  for (std::size_t i = 0; i < n; ++i) {
    sessions.push_back(std::make_unique<zt::DevSession>());
    resource.addSession(sessions.back().get());
  }
  std::size_t k = 0;
  for (auto _ : state) {
    zt::Session *oldest = sessions[k % n].get();
    resource.delSession(oldest);
    resource.addSession(oldest);
    ++k;
  }
  resource.sessionList = nullptr;  // the sessions are this function's
}
BENCHMARK(BM_SessionLeavesAndReturns)->Arg(1)->Arg(1000)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
