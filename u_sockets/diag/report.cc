#include "u_sockets/diag/report.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>

#include "platform/clock.h"
#include "u_sockets/diag/log_sink.h"

namespace zt {
namespace {

// Each report is built in a buffer of its own on the reporting thread's
// stack, so reports from several threads never share one.
constexpr std::size_t kReportSize = 1024;
constexpr char kPrefix[] = "ztsocket: ";
constexpr char kFilterWord[] = "ignorethis";
// Either top bit of the version word asks for the date in every report.
constexpr std::uint32_t kDateBits = 0xC0000000u;

// std::localtime hands out one static record per process; the mutex keeps
// two reporting threads from overwriting it under each other.
std::mutex localTimeMutex;

// Writes the local date and time in the classic fixed 24-character English
// form "Www Mmm dd hh:mm:ss yyyy" (the day padded with a blank, whatever the
// locale says), a blank where that form's line feed would be, then ": ".
// Returns the number of characters written; 0 when the local time is not
// known, so the report goes out without a date.
std::size_t writeDate(char *out, std::size_t cap) {
  static constexpr char kDays[7][4] = {"Sun", "Mon", "Tue", "Wed",
                                       "Thu", "Fri", "Sat"};
  static constexpr char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr",
                                          "May", "Jun", "Jul", "Aug",
                                          "Sep", "Oct", "Nov", "Dec"};
  std::tm local{};
  {
    std::lock_guard<std::mutex> guard(localTimeMutex);
    const std::time_t now = std::time(nullptr);
    const std::tm *shared = std::localtime(&now);
    if (shared == nullptr) return 0;
    local = *shared;
  }
  if (local.tm_wday < 0 || local.tm_wday > 6 || local.tm_mon < 0 ||
      local.tm_mon > 11) {
    return 0;
  }
  const int n = std::snprintf(
      out, cap, "%.3s %.3s%3d %.2d:%.2d:%.2d %d : ", kDays[local.tm_wday],
      kMonths[local.tm_mon], local.tm_mday, local.tm_hour, local.tm_min,
      local.tm_sec, local.tm_year + 1900);
  if (n < 0 || static_cast<std::size_t>(n) >= cap) {
    out[0] = '\0';
    return 0;
  }
  return static_cast<std::size_t>(n);
}

// Whether the whole message contains the filter word, for a message that was
// cut to fit the report: the word may lie beyond the cut. When no room can be
// had for the whole text, the part that fitted decides.
bool cutMessageIsFiltered(const char *format, std::va_list args, int length,
                          const char *fitted) {
  std::unique_ptr<char[]> whole(
      new (std::nothrow) char[static_cast<std::size_t>(length) + 1]);
  if (!whole) return std::strstr(fitted, kFilterWord) != nullptr;
  std::vsnprintf(whole.get(), static_cast<std::size_t>(length) + 1, format,
                 args);
  return std::strstr(whole.get(), kFilterWord) != nullptr;
}

}  // namespace

std::int32_t reportErrorV(const char *format, std::va_list args) {
  // Read once: the host may register another sink while this report runs,
  // and the report goes to the callback that was registered when it began.
  const ZtLogCallback callback = logCallback();
  if (callback == nullptr) return 0;

  char text[kReportSize];
  std::size_t used = sizeof kPrefix - 1;
  std::memcpy(text, kPrefix, used);
  text[used] = '\0';
  if ((plat::versionWord() & kDateBits) != 0) {
    used += writeDate(text + used, sizeof text - used);
  }

  char *message = text + used;
  const std::size_t room = sizeof text - used;
  std::va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(message, room, format, args);
  bool filtered;
  if (length < 0) {
    // The format could not be applied: the report carries no message.
    *message = '\0';
    filtered = false;
  } else if (static_cast<std::size_t>(length) >= room) {
    // vsnprintf cut the message and terminated it inside the buffer.
    filtered = cutMessageIsFiltered(format, again, length, message);
  } else {
    filtered = std::strstr(message, kFilterWord) != nullptr;
  }
  va_end(again);

  if (!filtered) callback(text);
  return length;
}

std::int32_t reportError(const char *format, ...) {
  std::va_list args;
  va_start(args, format);
  const std::int32_t length = reportErrorV(format, args);
  va_end(args);
  return length;
}

}  // namespace zt
