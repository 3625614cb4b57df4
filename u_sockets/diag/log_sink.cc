#include "u_sockets/diag/log_sink.h"

#include <atomic>
#include <cstdint>
#include <mutex>

namespace zt {
namespace {

// The host may register a sink while other threads report. Reports read only
// the callback, so it is an atomic of its own and each report sees either the
// old or the new one, never a torn value. The two words that nothing reads
// are kept beside it; the mutex makes two registrations replace all three
// words one after the other instead of interleaving them.
std::atomic<std::uintptr_t> sinkWord1{0};
std::atomic<std::uintptr_t> sinkWord2{0};
std::atomic<ZtLogCallback> sinkCallback{nullptr};
std::mutex registrationMutex;

}  // namespace

ZtLogCallback setLogSink(const ZtLogSink *sink) {
  if (sink == nullptr) return sinkCallback.load(std::memory_order_acquire);
  std::lock_guard<std::mutex> guard(registrationMutex);
  sinkWord1.store(sink->word1, std::memory_order_relaxed);
  sinkWord2.store(sink->word2, std::memory_order_relaxed);
  sinkCallback.store(sink->callback, std::memory_order_release);
  return sink->callback;
}

ZtLogCallback logCallback() {
  return sinkCallback.load(std::memory_order_acquire);
}

}  // namespace zt
