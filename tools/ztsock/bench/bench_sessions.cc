#include "tools/ztsock/bench/bench_sessions.h"

#ifdef _WIN32
#include <cstdio>

#include "tools/ztsock/exit_code.h"

namespace zt::tool {

// The many-sessions bench counts the process's descriptors and threads in
// /proc and runs its instrument in a forked child: Linux only, said so.
int runSessionsBench(const SessionsBenchOptions &) {
  std::fputs(
      "ztsock bench --sessions: not available on Windows (it measures the "
      "process through /proc and a forked instrument)\n",
      stderr);
  return kExitFailure;
}

}  // namespace zt::tool

#else

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "tools/sim/command_set.h"
#include "tools/sim/instrument.h"
#include "tools/sim/loopback.h"
#include "tools/ztsock/bench/bench_report.h"
#include "tools/ztsock/bench/idle_window.h"
#include "tools/ztsock/bench/latency_samples.h"
#include "tools/ztsock/driver/driver.h"
#include "tools/ztsock/driver/status_name.h"
#include "tools/ztsock/exit_code.h"

namespace zt::tool {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The descriptor limit the sessions are measured under.
constexpr rlim_t kDescriptorLimit = 20000;
// The slice at each end of the run whose open times are compared.
constexpr int kSlice = 1000;
// Open + close cycles of each kind for the rate (a tenth with --quick).
constexpr int kMaxCycles = 2000;
constexpr auto kReplyWait = 2000ms;

// ---- The process as /proc shows it.

struct Census {
  long descriptors = 0;
  long residentKiB = 0;
  long threads = 0;
};

// Two descriptors kept back for the census itself (a directory and a
// file), which is taken also when the sessions have used up the limit.
class Spares {
 public:
  Spares() { reopen(); }
  ~Spares() { release(); }
  void release() {
    for (int &fd : fds_) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }
  void reopen() {
    for (int &fd : fds_) {
      if (fd < 0) fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
  }

 private:
  int fds_[2] = {-1, -1};
};

Spares &spares() {
  static Spares s;
  return s;
}

Census takeCensus() {
  spares().release();
  Census c;
  if (DIR *dir = ::opendir("/proc/self/fd")) {
    while (const dirent *entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') ++c.descriptors;
    }
    ::closedir(dir);
    --c.descriptors;  // the directory's own
  }
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0)
      c.residentKiB = std::atol(line.c_str() + 6);
    if (line.rfind("Threads:", 0) == 0) c.threads = std::atol(line.c_str() + 8);
  }
  status.close();
  spares().reopen();
  return c;
}

// The scripted instrument in a child process of its own, so that its ends
// of the connections count against its own descriptor limit, not the
// measured one. Forked before the module is loaded, while this process has
// a single thread.
class ChildInstrument {
 public:
  // Starts it; port() is 0 when it could not start.
  explicit ChildInstrument(int maxConnections) {
    int ready[2];
    int stop[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    if (::pipe2(stop, O_CLOEXEC) != 0) {
      ::close(ready[0]);
      ::close(ready[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(stop[1]);
      serve(ready[1], stop[0], maxConnections);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(stop[0]);
    stop_ = stop[1];
    if (pid_ > 0) {
      std::uint16_t port = 0;
      if (::read(ready[0], &port, sizeof port) == sizeof port) port_ = port;
    }
    ::close(ready[0]);
  }
  ~ChildInstrument() {
    if (stop_ >= 0) ::close(stop_);  // end of file: the child stops
    if (pid_ > 0) {
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  ChildInstrument(const ChildInstrument &) = delete;
  ChildInstrument &operator=(const ChildInstrument &) = delete;

  std::uint16_t port() const { return port_; }

 private:
  static void serve(int ready, int stop, int maxConnections) {
    try {
      sim::InstrumentOptions options;
      options.record = false;
      options.maxConnections = maxConnections;
      sim::Instrument instrument(options);
      instrument.start();
      const std::uint16_t port = instrument.port();
      if (::write(ready, &port, sizeof port) != sizeof port) return;
      char c;
      while (::read(stop, &c, 1) < 0 && errno == EINTR) {
      }
      instrument.stop();
    } catch (const std::exception &) {
    }
  }

  pid_t pid_ = -1;
  int stop_ = -1;
  std::uint16_t port_ = 0;
};

std::string raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
    return "descriptor limit unknown";
  rlimit wanted = limit;
  wanted.rlim_cur = limit.rlim_max == RLIM_INFINITY
                        ? kDescriptorLimit
                        : std::min<rlim_t>(kDescriptorLimit, limit.rlim_max);
  if (wanted.rlim_cur != limit.rlim_cur) ::setrlimit(RLIMIT_NOFILE, &wanted);
  ::getrlimit(RLIMIT_NOFILE, &limit);
  return "descriptor limit " + std::to_string(limit.rlim_cur) +
         (limit.rlim_cur < kDescriptorLimit ? " (below the 20000 asked for)"
                                            : "");
}

// ---- The plain client: what a careful C program does with sockets.

// A blocking socket connected to 127.0.0.1:port, or -1 with errno set.
int plainConnect(std::uint16_t port) {
  try {
    return sim::connectLoopback(port).release();
  } catch (const std::system_error &e) {
    errno = e.code().value();
    return -1;
  }
}

bool sendAll(int fd, const char *data, std::size_t n) {
  while (n > 0) {
    const ssize_t sent = ::send(fd, data, n, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data += sent;
    n -= static_cast<std::size_t>(sent);
  }
  return true;
}

ssize_t receiveWithin(int fd, char *buffer, std::size_t size) {
  pollfd p{fd, POLLIN, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, static_cast<int>(kReplyWait.count()));
  } while (rc < 0 && errno == EINTR);
  if (rc <= 0) return -1;
  ssize_t n;
  do {
    n = ::recv(fd, buffer, size, 0);
  } while (n < 0 && errno == EINTR);
  return n;
}

// The same handshake as the driver's: the query on the data connection, the
// port in the reply, a line feed over the new connection echoed back.
int plainControl(int data, const char *query) {
  if (!sendAll(data, query, std::strlen(query))) return -1;
  char reply[129];
  const ssize_t n = receiveWithin(data, reply, sizeof reply - 1);
  if (n <= 0) return -1;
  reply[n] = '\0';
  const long port = std::strtol(reply, nullptr, 10);
  if (port <= 0 || port > 65535) return -1;
  const int control = plainConnect(static_cast<std::uint16_t>(port));
  if (control < 0) return -1;
  char echo = 0;
  if (!sendAll(control, "\n", 1) || receiveWithin(control, &echo, 1) != 1 ||
      echo != '\n') {
    ::close(control);
    return -1;
  }
  return control;
}

// ---- One side's run.

struct SideResult {
  int opened = 0;
  int withControl = 0;
  double descriptorsPerSession = 0;
  double residentKiBPerSession = 0;
  double threadsPerSession = 0;
  // Median open time (us) of the sessions without (0) and with (1) a
  // control connection among the first and the last kSlice opened.
  double firstOpenUs[2] = {};
  double lastOpenUs[2] = {};
  double idleCpuPercent = 0;
  double wakeupsPerSecond = 0;
  double closeAllMs = 0;
  double openClosePerSecond[2] = {};  // without, with a control connection
};

// What a side opens and closes; a session is whatever close needs.
struct Side {
  // Opens session i (its own secondary address); false when it fails.
  std::function<bool(int i, bool control, std::string *why)> open;
  std::function<void(int i)> close;
  // Open and close one session again, for the rate.
  std::function<bool(bool control)> cycle;
};

bool withControlAt(int i, double share) {
  return static_cast<long>((i + 1) * share) > static_cast<long>(i * share);
}

class Run {
 public:
  Run(const SessionsBenchOptions &o, std::vector<std::string> &notes)
      : o_(o), notes_(notes) {}

  bool measure(const char *name, std::uint16_t port,
               const std::function<Side(std::uint16_t)> &makeSide,
               SideResult *out, std::string *error) {
    if (port == 0) {
      *error = std::string(name) + ": the instrument did not start";
      return false;
    }
    Side side = makeSide(port);
    const Census before = takeCensus();
    std::vector<double> openUs[2];
    std::vector<int> index[2];
    int withControl = 0;
    int opened = 0;
    for (int i = 0; i < o_.sessions; ++i) {
      const bool control = withControlAt(i, o_.controlShare);
      std::string why;
      const auto began = Clock::now();
      const bool ok = side.open(i, control, &why);
      const double us =
          std::chrono::duration<double, std::micro>(Clock::now() - began)
              .count();
      if (!ok) {
        notes_.push_back(std::string(name) + ": " + std::to_string(i) + " of " +
                         std::to_string(o_.sessions) +
                         " opened, the next failed: " + why);
        break;
      }
      openUs[control].push_back(us);
      index[control].push_back(i);
      ++opened;
      if (control) ++withControl;
    }
    const Census after = takeCensus();
    out->opened = opened;
    out->withControl = withControl;
    if (opened > 0) {
      out->descriptorsPerSession =
          static_cast<double>(after.descriptors - before.descriptors) / opened;
      out->residentKiBPerSession =
          static_cast<double>(after.residentKiB - before.residentKiB) / opened;
      out->threadsPerSession =
          static_cast<double>(after.threads - before.threads) / opened;
    }
    for (int k = 0; k < 2; ++k) {
      std::vector<double> first;
      std::vector<double> last;
      for (std::size_t j = 0; j < openUs[k].size(); ++j) {
        if (index[k][j] < kSlice) first.push_back(openUs[k][j]);
        if (index[k][j] >= opened - kSlice) last.push_back(openUs[k][j]);
      }
      out->firstOpenUs[k] = median(first);
      out->lastOpenUs[k] = median(last);
    }

    // Idle: this thread sleeps, so what is counted is everyone else's.
    std::this_thread::sleep_for(o_.quick ? 100ms : 300ms);
    const IdleWindow idle = measureIdleWindow(o_.quick ? 1000ms : 3000ms);
    out->idleCpuPercent = idle.cpuPercent;
    out->wakeupsPerSecond = idle.wakeupsPerSecond;

    const auto closing = Clock::now();
    for (int i = 0; i < opened; ++i) side.close(i);
    out->closeAllMs =
        std::chrono::duration<double, std::milli>(Clock::now() - closing)
            .count();

    const int cycles = o_.quick ? kMaxCycles / 10 : kMaxCycles;
    for (int k = 0; k < 2; ++k) {
      const auto start = Clock::now();
      int done = 0;
      while (done < cycles && side.cycle(k == 1)) ++done;
      const double s =
          std::chrono::duration<double>(Clock::now() - start).count();
      out->openClosePerSecond[k] = s > 0 ? done / s : 0;
      if (done < cycles) {
        notes_.push_back(
            std::string(name) + ": open + close " + (k ? "with" : "without") +
            " a control connection stopped after " + std::to_string(done));
      }
    }
    return true;
  }

 private:
  const SessionsBenchOptions &o_;
  std::vector<std::string> &notes_;
};

}  // namespace

int runSessionsBench(const SessionsBenchOptions &o) {
  const auto began = Clock::now();
  std::vector<std::string> notes;
  notes.push_back(raiseDescriptorLimit());
  // Room for every connection of the sessions and for those of the open +
  // close cycles that the instrument has not yet seen closing: one over its
  // limit is reset, which would fail a cycle.
  const int peerConnections = 2 * o.sessions + 2 * kMaxCycles + 64;
  const ChildInstrument driverPeer(peerConnections);
  const ChildInstrument plainPeer(peerConnections);
  std::unique_ptr<Driver> driver = loadDriver(o.module);
  if (!driver) return kExitFailure;
  const std::string query(sim::kDefaultControlQuery);

  std::vector<DriverSession> sessions;
  auto driverSide = [&](std::uint16_t port) {
    ResourceAddress address;
    address.host = "127.0.0.1";
    address.port = port;
    sessions.clear();
    sessions.resize(static_cast<std::size_t>(o.sessions));
    Side side;
    side.open = [&, address](int i, bool control, std::string *why) {
      Opened opened =
          driver->openDevice(address, control ? query.c_str() : nullptr, i);
      if (opened.status != ZT_OK) {
        *why = describeStatus(opened.status);
        return false;
      }
      sessions[static_cast<std::size_t>(i)] = std::move(opened.session);
      return true;
    };
    side.close = [&](int i) { sessions[static_cast<std::size_t>(i)].close(); };
    side.cycle = [&, address](bool control) {
      Opened opened =
          driver->openDevice(address, control ? query.c_str() : nullptr, 0);
      return opened.status == ZT_OK && opened.session.close() == ZT_OK;
    };
    return side;
  };

  std::vector<int> plainData;
  std::vector<int> plainControlFds;
  auto plainSide = [&](std::uint16_t port) {
    plainData.assign(static_cast<std::size_t>(o.sessions), -1);
    plainControlFds.assign(static_cast<std::size_t>(o.sessions), -1);
    Side side;
    side.open = [&, port](int i, bool control, std::string *why) {
      const int data = plainConnect(port);
      if (data < 0) {
        *why = std::strerror(errno);
        return false;
      }
      plainData[static_cast<std::size_t>(i)] = data;
      if (control) {
        const int c = plainControl(data, query.c_str());
        if (c < 0) {
          *why = "control handshake failed";
          return false;
        }
        plainControlFds[static_cast<std::size_t>(i)] = c;
      }
      return true;
    };
    side.close = [&](int i) {
      for (auto *v : {&plainControlFds, &plainData}) {
        int &fd = (*v)[static_cast<std::size_t>(i)];
        if (fd >= 0) ::close(fd);
        fd = -1;
      }
    };
    side.cycle = [&, port](bool control) {
      const int data = plainConnect(port);
      if (data < 0) return false;
      const int c = control ? plainControl(data, query.c_str()) : -2;
      if (c >= 0) ::close(c);
      ::close(data);
      return c != -1;
    };
    return side;
  };

  Run run(o, notes);
  SideResult d;
  SideResult p;
  std::string error;
  // The plain side first: the driver's listener threads close their
  // sessions' events after close has returned, which would show in the
  // plain side's census if it came second.
  if (!run.measure("plain", plainPeer.port(), plainSide, &p, &error) ||
      !run.measure("driver", driverPeer.port(), driverSide, &d, &error)) {
    std::fprintf(stderr, "error: bench: %s\n", error.c_str());
    return kExitFailure;
  }

  BenchReport report;
  report.bench = "sessions";
  char heading[200];
  std::snprintf(heading, sizeof heading,
                "%d device sessions (%d with a control connection), each on "
                "its own secondary address; plain client: %d",
                d.opened, d.withControl, p.opened);
  report.heading = heading;
  report.facts = {{"sessions", static_cast<double>(d.opened)},
                  {"with_control", static_cast<double>(d.withControl)},
                  {"plain_sessions", static_cast<double>(p.opened)},
                  {"quick", o.quick}};
  report.rows = {
      {"descriptors_per_session", "descriptors per session",
       d.descriptorsPerSession, p.descriptorsPerSession},
      {"resident_kib_per_session", "resident KiB per session",
       d.residentKiBPerSession, p.residentKiBPerSession},
      {"threads_per_session", "threads per session", d.threadsPerSession,
       p.threadsPerSession},
      {"open_first_us", "open, first 1000, no control (median us)",
       d.firstOpenUs[0], p.firstOpenUs[0]},
      {"open_last_us", "open, last 1000, no control (median us)",
       d.lastOpenUs[0], p.lastOpenUs[0]},
      {"open_control_first_us", "open, first 1000, control (median us)",
       d.firstOpenUs[1], p.firstOpenUs[1]},
      {"open_control_last_us", "open, last 1000, control (median us)",
       d.lastOpenUs[1], p.lastOpenUs[1]},
      {"open_close_per_s", "open + close per second, no control",
       d.openClosePerSecond[0], p.openClosePerSecond[0]},
      {"open_close_control_per_s", "open + close per second, control",
       d.openClosePerSecond[1], p.openClosePerSecond[1]},
      {"idle_cpu_percent", "idle CPU, all sessions (% of one core)",
       d.idleCpuPercent, p.idleCpuPercent},
      {"idle_wakeups_per_s", "idle wake-ups per second", d.wakeupsPerSecond,
       p.wakeupsPerSecond},
      {"close_all_ms", "close all (ms)", d.closeAllMs, p.closeAllMs},
  };
  notes.push_back(
      "descriptors, resident memory and threads: the growth of this "
      "process; each side's instrument runs in a child process");
  notes.push_back("plain client: blocking sockets, no thread, no event");
  report.notes = std::move(notes);
  report.seconds = std::chrono::duration<double>(Clock::now() - began).count();
  const std::string text = o.json ? report.json() : report.table();
  std::fputs(text.c_str(), stdout);
  return kExitOk;
}

}  // namespace zt::tool

#endif  // _WIN32
