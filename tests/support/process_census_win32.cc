// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <tlhelp32.h>
// clang-format on

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/process_census.h"

namespace zt::testing {
namespace {

// Owns one kernel handle of the census.
class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() {
    if (valid()) CloseHandle(h_);
  }
  Handle(const Handle &) = delete;
  Handle &operator=(const Handle &) = delete;
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE h_;
};

std::uint64_t nanoseconds(const FILETIME &t) {
  const std::uint64_t ticks =
      (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  return ticks * 100;  // FILETIME counts 100 ns steps
}

}  // namespace

std::vector<int> threadIds() {
  std::vector<int> ids;
  Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  if (!snapshot.valid()) return ids;
  const DWORD self = GetCurrentProcessId();
  THREADENTRY32 entry;
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot.get(), &entry); more;
       more = Thread32Next(snapshot.get(), &entry)) {
    if (entry.th32OwnerProcessID == self) {
      ids.push_back(static_cast<int>(entry.th32ThreadID));
    }
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// A process always has a thread: none listed means the listing failed.
int threadCount() {
  const std::size_t n = threadIds().size();
  return n == 0 ? -1 : static_cast<int>(n);
}

int currentThreadId() { return static_cast<int>(GetCurrentThreadId()); }

// The sockets among this process's handles: every value a handle can have
// is asked for its socket type. Sockets, not all handles: the C runtime,
// the threads library and wine make events and semaphores of their own
// as they go, which says nothing about what the driver released. Handles
// are multiples of four; a test process holds far fewer than the bound.
int descriptorCount() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) return -1;
  constexpr SOCKET kHighestHandle = 0x10000;
  int count = 0;
  for (SOCKET value = 4; value <= kHighestHandle; value += 4) {
    int type = 0;
    int length = sizeof type;
    if (getsockopt(value, SOL_SOCKET, SO_TYPE, reinterpret_cast<char *>(&type),
                   &length) == 0) {
      ++count;
    }
  }
  return count;
}

std::optional<ThreadSample> sampleThread(int tid) {
  Handle thread(
      OpenThread(THREAD_QUERY_INFORMATION, FALSE, static_cast<DWORD>(tid)));
  if (!thread.valid()) return std::nullopt;
  DWORD code = 0;
  if (!GetExitCodeThread(thread.get(), &code) || code != STILL_ACTIVE) {
    return std::nullopt;
  }
  FILETIME created, exited, kernel, user;
  if (!GetThreadTimes(thread.get(), &created, &exited, &kernel, &user)) {
    return std::nullopt;
  }
  ThreadSample sample;
  sample.nice = -GetThreadPriority(thread.get());
  sample.cpuNs = nanoseconds(kernel) + nanoseconds(user);
  return sample;
}

bool threadSleeps(int tid) {
  // Long enough for a spinning thread to gather processor time at the
  // clock's granularity, short enough for a bounded poll.
  constexpr DWORD kLookMs = 40;
  const auto before = sampleThread(tid);
  if (!before) return false;
  Sleep(kLookMs);
  const auto after = sampleThread(tid);
  return after && after->cpuNs == before->cpuNs;
}

// The C runtime's copy, which getenv reads (the module shares the runtime
// DLL with the test program); "" removes the variable.
void setEnvironment(const char *name, const std::optional<std::string> &value) {
  _putenv_s(name, value ? value->c_str() : "");
}

bool moduleMapped(const char *path) {
  // By its file name, as the loader lists modules; looked up without
  // taking a reference, so the look changes nothing.
  std::string name = path;
  if (const auto slash = name.find_last_of("/\\"); slash != std::string::npos) {
    name.erase(0, slash + 1);
  }
  HMODULE module = nullptr;
  return GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            name.c_str(), &module) != 0;
}

namespace {

// Set in the child that runInChild starts: the test program runs the same
// test there, and the call that started it runs the body instead.
constexpr const char *kChildVariable = "ZT_TEST_RUN_IN_CHILD";

}  // namespace

ChildEnd runInChild(int (*body)(), std::chrono::milliseconds bound) {
  ChildEnd end;
  if (const char *inChild = std::getenv(kChildVariable);
      inChild != nullptr && *inChild != '\0') {
    std::fflush(nullptr);
    std::exit(body());
  }
  const ::testing::TestInfo *test =
      ::testing::UnitTest::GetInstance()->current_test_info();
  char program[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, program, sizeof program);
  if (test == nullptr || length == 0 || length == sizeof program) return end;
  std::string command = std::string("\"") + program +
                        "\" --gtest_filter=" + test->test_suite_name() + "." +
                        test->name();
  std::fflush(nullptr);
  _putenv_s(kChildVariable, "1");
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child{};
  const BOOL made =
      CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0,
                     nullptr, nullptr, &startup, &child);
  _putenv_s(kChildVariable, "");
  if (!made) return end;
  end.started = true;
  Handle process(child.hProcess);
  Handle thread(child.hThread);
  end.finished =
      WaitForSingleObject(process.get(), static_cast<DWORD>(bound.count())) ==
      WAIT_OBJECT_0;
  if (!end.finished) {
    TerminateProcess(process.get(), 1);
    WaitForSingleObject(process.get(), INFINITE);
    return end;
  }
  DWORD code = 0;
  GetExitCodeProcess(process.get(), &code);
  end.exited = true;
  end.code = static_cast<int>(code);
  return end;
}

bool underWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr &&
         GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace zt::testing
