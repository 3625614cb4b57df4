// ChildProcess on Windows: CreateProcess with its standard streams on
// anonymous pipes, one reader thread per output pipe (Windows cannot wait
// on a pipe as on a socket), TerminateProcess at the deadline. Windows has
// no signals to send: sendSignal() only ends the child (as SIGKILL would).
// clang-format off
#include <windows.h>
// clang-format on

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <ostream>
#include <system_error>
#include <thread>

#include "tests/tools/ztsock_test_child_process.h"

namespace zt::test {
namespace {

// Owns one kernel handle.
struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE handle) : h(handle) {}
  ~Handle() { reset(); }
  Handle(const Handle &) = delete;
  Handle &operator=(const Handle &) = delete;
  void reset() {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    h = nullptr;
  }
};

[[noreturn]] void throwLast(const char *what) {
  throw std::system_error(static_cast<int>(GetLastError()),
                          std::system_category(), what);
}

// A pipe whose child end is inherited and whose own end is not.
void makePipe(Handle &parentEnd, Handle &childEnd, bool childReads) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE read = nullptr, write = nullptr;
  if (!CreatePipe(&read, &write, &inherit, 0)) throwLast("CreatePipe");
  parentEnd.h = childReads ? write : read;
  childEnd.h = childReads ? read : write;
  SetHandleInformation(parentEnd.h, HANDLE_FLAG_INHERIT, 0);
}

// One argument as the C runtime's parser reads it back: quoted, with the
// backslashes before a quote doubled.
std::string quoted(const std::string &arg) {
  std::string out = "\"";
  std::size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    if (c == '"')
      out.append(2 * slashes + 1, '\\');
    else
      out.append(slashes, '\\');
    slashes = 0;
    out += c;
  }
  out.append(2 * slashes, '\\');
  return out + "\"";
}

// The test's environment with env's entries added or replaced (an empty
// value removes the variable), as the block CreateProcess takes.
std::string environmentBlock(const std::map<std::string, std::string> &env) {
  std::map<std::string, std::string> merged;
  if (char *block = GetEnvironmentStringsA()) {
    for (const char *e = block; *e != '\0'; e += std::strlen(e) + 1) {
      const std::string entry = e;
      // Entries such as "=C:=C:\\" name per-drive folders: kept as they are.
      const std::size_t eq = entry.find('=', 1);
      if (eq == std::string::npos) continue;
      merged[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    FreeEnvironmentStringsA(block);
  }
  for (const auto &[name, value] : env) {
    if (value.empty()) {
      merged.erase(name);
    } else {
      merged[name] = value;
    }
  }
  std::string out;
  for (const auto &[name, value] : merged) {
    out += name + "=" + value;
    out += '\0';
  }
  out += '\0';
  return out;
}

}  // namespace

struct ChildProcess::Windows {
  Handle process;
  Handle in;
  std::mutex lock;
  std::condition_variable changed;  // output came or a pipe closed
  int open = 2;                     // output pipes not yet at their end
  bool outOpen = true;
  std::thread readers[2];
  bool ended = false;  // the process has been waited for
  DWORD code = 0;
};

ChildProcess::ChildProcess(const std::string &program,
                           const std::vector<std::string> &args,
                           const std::map<std::string, std::string> &env)
    : win_(std::make_unique<Windows>()) {
  Handle inChild, outParent, outChild, errParent, errChild;
  makePipe(win_->in, inChild, true);
  makePipe(outParent, outChild, false);
  makePipe(errParent, errChild, false);

  std::string command = quoted(program);
  for (const std::string &arg : args) command += " " + quoted(arg);
  std::string block = environmentBlock(env);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = inChild.h;
  startup.hStdOutput = outChild.h;
  startup.hStdError = errChild.h;
  PROCESS_INFORMATION info{};
  if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0,
                      block.data(), nullptr, &startup, &info)) {
    throwLast(("CreateProcess " + program).c_str());
  }
  CloseHandle(info.hThread);
  win_->process.h = info.hProcess;

  // The child's ends are its own now: closed here, so that the pipes end
  // when the child does.
  auto read = [this](HANDLE pipe, std::string *sink, bool isOut) {
    char buffer[4096];
    DWORD n = 0;
    while (ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) && n > 0) {
      std::lock_guard<std::mutex> hold(win_->lock);
      sink->append(buffer, n);
      win_->changed.notify_all();
    }
    CloseHandle(pipe);
    std::lock_guard<std::mutex> hold(win_->lock);
    --win_->open;
    if (isOut) win_->outOpen = false;
    win_->changed.notify_all();
  };
  HANDLE out = outParent.h, err = errParent.h;
  outParent.h = errParent.h = nullptr;
  win_->readers[0] = std::thread(read, out, &out_, true);
  win_->readers[1] = std::thread(read, err, &err_, false);
}

ChildProcess::~ChildProcess() {
  if (!win_->ended) TerminateProcess(win_->process.h, 1);
  for (std::thread &reader : win_->readers) {
    if (reader.joinable()) reader.join();
  }
}

bool ChildProcess::writeInput(const std::string &bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    DWORD n = 0;
    if (!WriteFile(win_->in.h, bytes.data() + done,
                   static_cast<DWORD>(bytes.size() - done), &n, nullptr) ||
        n == 0) {
      return false;
    }
    done += n;
  }
  return true;
}

void ChildProcess::closeInput() { win_->in.reset(); }

bool ChildProcess::waitForOutput(
    const std::function<bool(const std::string &)> &pred,
    Clock::duration timeout) {
  std::unique_lock<std::mutex> hold(win_->lock);
  win_->changed.wait_for(hold, timeout,
                         [&] { return pred(out_) || !win_->outOpen; });
  return pred(out_);
}

void ChildProcess::sendSignal(int) {
  if (!win_->ended) TerminateProcess(win_->process.h, 1);
}

ChildExit ChildProcess::finish(Clock::duration timeout) {
  closeInput();
  const Clock::time_point deadline = Clock::now() + timeout;
  ChildExit result;
  {
    std::unique_lock<std::mutex> hold(win_->lock);
    win_->changed.wait_until(hold, deadline, [&] { return win_->open == 0; });
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - Clock::now());
  const DWORD wait =
      left.count() > 0 ? static_cast<DWORD>(left.count()) : DWORD{0};
  if (WaitForSingleObject(win_->process.h, wait) != WAIT_OBJECT_0) {
    TerminateProcess(win_->process.h, 1);
    WaitForSingleObject(win_->process.h, INFINITE);
    result.killed = true;
  }
  win_->ended = true;
  for (std::thread &reader : win_->readers) {
    if (reader.joinable()) reader.join();
  }
  GetExitCodeProcess(win_->process.h, &win_->code);
  result.exited = !result.killed;
  result.code = result.exited ? static_cast<int>(win_->code) : -1;
  std::lock_guard<std::mutex> hold(win_->lock);
  result.out = out_;
  result.err = err_;
  return result;
}

}  // namespace zt::test
