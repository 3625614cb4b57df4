// driver_bench: the costs behind `ztsock bench`, one benchmark per path and
// read size, through the loaded module and through a plain blocking client
// on the same embedded instrument. Run it as it is, or with the usual
// --benchmark_filter / --benchmark_repetitions.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/interface_record.h"
#include "host/module_loader.h"
#include "tools/sim/command_set.h"
#include "tools/sim/instrument.h"
#include "tools/ztsock/bench/bench_measurements.h"
#include "tools/ztsock/bench/plain_peer.h"
#include "tools/ztsock/driver/block_reader.h"
#include "tools/ztsock/driver/driver.h"
#include "tools/ztsock/driver/status_name.h"

namespace {

using zt::tool::DriverSession;
using zt::tool::PlainPeer;

// Unloading the module with n idle device sessions open and no call in
// progress: what the unload's wake and drain cost when there is nothing to
// wake. Registered first, so that it runs before the shared environment
// below holds the module loaded (a second load of the same module would
// keep it mapped, and this unload would tear nothing down).
void BM_UnloadIdleSessions(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  zt::sim::InstrumentOptions options;
  options.record = false;
  options.maxConnections = n + 8;
  zt::sim::Instrument instrument(options);
  instrument.start();
  const char *path = std::getenv("ZTSOCK_MODULE");
  const std::string module = path && *path ? path : ZT_MODULE_PATH;
  for (auto _ : state) {
    state.PauseTiming();
    zt::host::ModuleLoader loader(module);
    zt::host::InterfaceRecord info;
    for (int i = 0; i < n; ++i) {
      void *session = nullptr;
      if (loader.open(instrument.port(), 0, "127.0.0.1", nullptr, info.get(),
                      &session) != ZT_OK) {
        state.SkipWithError("open failed");
        break;
      }
    }
    state.ResumeTiming();
    if (!loader.unload()) state.SkipWithError("unload failed");
  }
}
BENCHMARK(BM_UnloadIdleSessions)
    ->Arg(1000)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// What every benchmark shares: one instrument, the module with one device
// session to it, and one plain connection. Made on first use, on the
// benchmark thread, and kept until the program ends.
struct Environment {
  Environment() {
    zt::sim::InstrumentOptions options;
    options.record = false;
    instrument = std::make_unique<zt::sim::Instrument>(options);
    instrument->start();
    const char *path = std::getenv("ZTSOCK_MODULE");
    driver = std::make_unique<zt::tool::Driver>(
        path && *path ? path : ZT_MODULE_PATH, false);
    zt::tool::ResourceAddress address{"127.0.0.1", instrument->port(), 0};
    zt::tool::Opened opened = driver->openDevice(address, nullptr);
    if (opened.status != ZT_OK) {
      std::fprintf(stderr, "open failed: %s\n",
                   zt::tool::describeStatus(opened.status).c_str());
      std::exit(1);
    }
    session = std::move(opened.session);
    session.setOption(ZT_CMD_SET_NODELAY, true);
    plain.emplace("127.0.0.1", instrument->port(), std::chrono::seconds(10));
  }

  // Declared in the order they are made, so that they go in reverse.
  std::unique_ptr<zt::sim::Instrument> instrument;
  std::unique_ptr<zt::tool::Driver> driver;
  DriverSession session;
  std::optional<PlainPeer> plain;
};

Environment &environment() {
  static Environment *e = new Environment;  // lives until exit
  return *e;
}

// A docmd that does nothing: the cost of an entry itself (handle check,
// call context, dispatch).
void BM_EntryCall(benchmark::State &state) {
  DriverSession &s = environment().session;
  for (auto _ : state) {
    const std::int32_t status = s.docmd(ZT_CMD_NOOP, nullptr, 0);
    if (status != ZT_OK) state.SkipWithError("docmd failed");
  }
}
BENCHMARK(BM_EntryCall);

// The same call from 1, 4 and 16 host threads at once, each on a session of
// its own: what admitting a call costs when many threads call the module.
// Only the handle check and the per-session gate stand between the threads,
// so the time per call should stay close to the one-thread figure.
constexpr int kMaxCallThreads = 16;

std::vector<DriverSession> &threadSessions() {
  static std::vector<DriverSession> *sessions = [] {
    Environment &e = environment();
    auto *v = new std::vector<DriverSession>;  // lives until exit
    zt::tool::ResourceAddress address{"127.0.0.1", e.instrument->port(), 0};
    for (int i = 0; i < kMaxCallThreads; ++i) {
      zt::tool::Opened opened = e.driver->openDevice(address, nullptr);
      if (opened.status != ZT_OK) {
        std::fprintf(stderr, "open failed: %s\n",
                     zt::tool::describeStatus(opened.status).c_str());
        std::exit(1);
      }
      v->push_back(std::move(opened.session));
    }
    return v;
  }();
  return *sessions;
}

void BM_EntryCallThreads(benchmark::State &state) {
  DriverSession &s = threadSessions()[static_cast<std::size_t>(
      state.thread_index() % kMaxCallThreads)];
  // Timed from the first call on, so that the wait for the other threads
  // to start is not counted.
  std::chrono::steady_clock::time_point start;
  bool first = true;
  for (auto _ : state) {
    if (first) {
      start = std::chrono::steady_clock::now();
      first = false;
    }
    const std::int32_t status = s.docmd(ZT_CMD_NOOP, nullptr, 0);
    if (status != ZT_OK) state.SkipWithError("docmd failed");
  }
  // Google Benchmark's time column divides the wall time by the calls of all
  // threads together; what one call costs its own thread is this counter.
  const std::chrono::duration<double, std::nano> spent =
      std::chrono::steady_clock::now() - start;
  const auto calls = static_cast<double>(state.iterations());
  state.counters["ns_per_call"] =
      benchmark::Counter(calls > 1 ? spent.count() / (calls - 1) : 0,
                         benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_EntryCallThreads)
    ->Setup([](const benchmark::State &) { threadSessions(); })
    ->Threads(1)
    ->Threads(4)
    ->Threads(kMaxCallThreads)
    ->UseRealTime();

void BM_Query(benchmark::State &state) {
  Environment &e = environment();
  const bool driver = state.range(0) != 0;
  zt::tool::LatencySamples samples;
  std::string error;
  for (auto _ : state) {
    const bool ok = driver
                        ? zt::tool::driverQueries(e.session, 1, samples, &error)
                        : zt::tool::plainQueries(*e.plain, 1, samples, &error);
    if (!ok) state.SkipWithError(error.c_str());
  }
  state.SetLabel(driver ? "driver" : "plain");
}
BENCHMARK(BM_Query)->ArgName("driver")->Arg(1)->Arg(0)->UseRealTime();

// One 16 MiB transfer per iteration, read in pieces of range(1) bytes,
// with (range(2) = 1) or without the termination byte.
void BM_Bulk(benchmark::State &state) {
  Environment &e = environment();
  const bool driver = state.range(0) != 0;
  const auto piece = static_cast<std::size_t>(state.range(1));
  const bool term = state.range(2) != 0;
  constexpr std::uint64_t kTransfer = std::uint64_t{16} << 20;
  std::vector<char> area(piece);
  std::string error;
  for (auto _ : state) {
    double seconds = 0;
    const bool ok = driver ? zt::tool::driverBulk(e.session, kTransfer, term,
                                                  area, &seconds, &error)
                           : zt::tool::plainBulk(*e.plain, kTransfer, term,
                                                 area, &seconds, &error);
    if (!ok) state.SkipWithError(error.c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(kTransfer));
  state.SetLabel(std::string(driver ? "driver" : "plain") +
                 (term ? ", term byte" : ""));
}
BENCHMARK(BM_Bulk)
    ->ArgNames({"driver", "piece", "term"})
    ->ArgsProduct({{1, 0}, {4096, 65536, 1 << 20}, {0, 1}})
    ->UseRealTime();

// `ztsock query --block`'s read of one 16 MiB definite block ("CURV? N":
// header, payload with every byte value, line feed), to set beside
// BM_Bulk's driver run with 1 MiB pieces and no term byte: the block reader
// is meant to cost what that bulk read costs.
void BM_BlockRead(benchmark::State &state) {
  Environment &e = environment();
  constexpr std::uint64_t kPayload = std::uint64_t{16} << 20;
  const std::string query = "CURV? " + std::to_string(kPayload) + "\n";
  std::uint64_t seen = 0;
  zt::tool::BlockCallbacks callbacks;
  callbacks.payload = [&seen](std::string_view bytes) { seen += bytes.size(); };
  for (auto _ : state) {
    seen = 0;
    if (e.session.write(query, 10000) != ZT_OK) {
      state.SkipWithError("write failed");
      break;
    }
    const zt::tool::Block block = zt::tool::readBlock(
        e.session, zt::tool::TermSetting{}, 10000, callbacks);
    if (block.status != ZT_OK || seen != kPayload || !block.terminated) {
      state.SkipWithError("block read failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(kPayload));
}
BENCHMARK(BM_BlockRead)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
