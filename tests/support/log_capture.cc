#include "tests/support/log_capture.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "tests/support/alloc_faults.h"
#include "u_sockets/diag/log_sink.h"

namespace zt::testing {
namespace {

std::mutex textsMutex;
std::condition_variable textsChanged;
std::vector<std::string> capturedTexts;
bool capturing = false;

void collect(const char *text) {
  // Storing the report must not take a fault meant for the driver.
  AllocationFaultPause pause;
  {
    std::lock_guard<std::mutex> guard(textsMutex);
    if (!capturing) return;
    capturedTexts.emplace_back(text);
  }
  textsChanged.notify_all();
}

void registerCallback(ZtLogCallback callback) {
  const ZtLogSink sink{0, 0, callback};
  zt::setLogSink(&sink);
}

}  // namespace

LogCapture::LogCapture() {
  {
    std::lock_guard<std::mutex> guard(textsMutex);
    capturedTexts.clear();
    capturing = true;
  }
  registerCallback(collect);
}

LogCapture::~LogCapture() {
  registerCallback(nullptr);
  std::lock_guard<std::mutex> guard(textsMutex);
  capturing = false;
  capturedTexts.clear();
}

std::vector<std::string> LogCapture::texts() const {
  std::lock_guard<std::mutex> guard(textsMutex);
  return capturedTexts;
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> guard(textsMutex);
  capturedTexts.clear();
}

int LogCapture::count(const std::string &text) const {
  std::lock_guard<std::mutex> guard(textsMutex);
  return static_cast<int>(
      std::count(capturedTexts.begin(), capturedTexts.end(), text));
}

bool LogCapture::waitFor(
    const std::function<bool(const std::vector<std::string> &)> &predicate,
    std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(textsMutex);
  return textsChanged.wait_for(lock, timeout,
                               [&] { return predicate(capturedTexts); });
}

}  // namespace zt::testing
