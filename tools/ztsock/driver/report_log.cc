#include "tools/ztsock/driver/report_log.h"

#include <atomic>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string_view>

namespace zt::tool::reports {
namespace {

// Enough for the longest chain the driver makes for one failure (its own
// text and the socket error's), with room to spare.
constexpr std::size_t kKept = 8;
constexpr std::string_view kDriverPrefix = "ztsocket: ";

// Never destroyed: a listener thread may still report while the process
// runs its exit handlers.
std::mutex &lock() {
  static auto *m = new std::mutex;
  return *m;
}
std::deque<std::string> &kept() {
  static auto *d = new std::deque<std::string>;
  return *d;
}
std::atomic<bool> gVerbose{false};
// Whether anything is kept, so that clearing an empty log (before every
// call into the driver, benchmark loops included) takes no lock.
std::atomic<bool> gAny{false};

std::string_view trimmed(const char *text) {
  std::string_view report = text ? text : "";
  while (!report.empty() && (report.back() == '\n' || report.back() == '\r' ||
                             report.back() == ' ')) {
    report.remove_suffix(1);
  }
  return report;
}

void onReport(const char *text) {
  std::string_view report = trimmed(text);
  if (gVerbose.load(std::memory_order_relaxed)) {
    // One whole line per report, written in one call.
    std::string line = "[driver] ";
    line.append(report);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  if (report.starts_with(kDriverPrefix))
    report.remove_prefix(kDriverPrefix.size());
  std::lock_guard<std::mutex> hold(lock());
  kept().emplace_back(report);
  if (kept().size() > kKept) kept().pop_front();
  gAny.store(true, std::memory_order_release);
}

}  // namespace

ZtLogCallback callback() { return onReport; }

void setVerbose(bool on) { gVerbose.store(on, std::memory_order_relaxed); }

bool verbose() { return gVerbose.load(std::memory_order_relaxed); }

void clear() {
  if (!gAny.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> hold(lock());
  kept().clear();
  gAny.store(false, std::memory_order_release);
}

std::vector<std::string> take() {
  std::lock_guard<std::mutex> hold(lock());
  std::vector<std::string> out(kept().begin(), kept().end());
  kept().clear();
  gAny.store(false, std::memory_order_release);
  return out;
}

std::string joined(const std::vector<std::string> &texts) {
  std::string out;
  for (const std::string &t : texts) {
    if (!out.empty()) out += "; ";
    out += t;
  }
  return out;
}

}  // namespace zt::tool::reports
