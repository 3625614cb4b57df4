// win32_bench: what the Windows DLL costs, measured the way the Linux module
// is measured: each figure once through the loaded DLL and once through a
// plain blocking Winsock client in the same process and run, printed as
// driver / plain ratios beside the goal each should meet. Run under wine
// against the scripted instrument and an accepting peer (acceptor.py, for
// the figures that hold thousands of sessions) running natively
// (bench/win32/run.sh starts all three):
//   win32_bench.exe --port N --peer-port N [--module PATH] [--sessions N]
//                   [--idle N] [--idle-seconds N] [--rounds N]
//                   [--only query|bulk|srq|idle|opens]
// The figures:
//   idle CPU         processor share and thread switches of the host
//                    process, of wineserver and of wine's other processes
//                    (where /proc can be seen), over --idle-seconds (20),
//                    first with no session, then with N idle sessions, each
//                    with a control connection; the figure is the difference
//   opens            time of the first and of the last thousand opens of
//                    --sessions sessions, every other with a control
//                    connection (--controls 0: none), each thousand in turn,
//                    and the threads and address space the process then uses
//   query p50        "*IDN?" round trip
//   bulk term        (medians of 5) 64 MiB ending in a line feed, one read
//                    with the termination byte, against a plain client
//                    reading large pieces and scanning them
//   bulk 1 MiB       64 MiB in 1 MiB reads
//   SRQ p99          raise to handler, against a thread blocked in recv on a
//                    raw control connection
#include <windows.h>
#include <winsock2.h>
// After windows.h.
#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "host/interface_record.h"
#include "host/module_loader.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

struct Options {
  std::string module = ZT_MODULE_PATH;
  std::uint16_t port = 0;      // the scripted instrument
  std::uint16_t peerPort = 0;  // the accepting peer (acceptor.py)
  int sessions = 10000;
  int idle = 1000;
  int idleSeconds = 20;  // each of the two idle windows
  std::uint32_t bulkBytes = 64u << 20;
  int rounds = 2000;
  std::string only;      // one figure's name, or empty for all
  bool controls = true;  // every other open of the opens figure with one
};

[[noreturn]] void fail(const std::string &what) {
  throw std::runtime_error(what);
}

// ------------------------------------------------------------ plain client

// A plain blocking Winsock client, as a careful application writes one.
class Plain {
 public:
  explicit Plain(std::uint16_t port) {
    s_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s_ == INVALID_SOCKET ||
        connect(s_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
      fail("plain connect failed");
    }
    BOOL on = TRUE;
    setsockopt(s_, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char *>(&on),
               sizeof on);
  }
  ~Plain() {
    if (s_ != INVALID_SOCKET) closesocket(s_);
  }
  Plain(const Plain &) = delete;
  Plain &operator=(const Plain &) = delete;
  Plain(Plain &&o) noexcept : s_(o.s_) { o.s_ = INVALID_SOCKET; }

  void sendAll(const std::string &text) {
    std::size_t done = 0;
    while (done < text.size()) {
      const int n =
          send(s_, text.data() + done, static_cast<int>(text.size() - done), 0);
      if (n <= 0) fail("plain send failed");
      done += static_cast<std::size_t>(n);
    }
  }
  // Large pieces, each scanned for term; the byte count up to and with it.
  std::size_t readUntil(char term, char *to, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
      const int want =
          static_cast<int>(std::min<std::size_t>(size - got, 1 << 20));
      const int n = recv(s_, to + got, want, 0);
      if (n <= 0) fail("plain recv failed");
      if (std::memchr(to + got, term, static_cast<std::size_t>(n)) != nullptr) {
        return got + static_cast<std::size_t>(n);
      }
      got += static_cast<std::size_t>(n);
    }
    return got;
  }
  void readExactly(char *to, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
      const int n = recv(s_, to + got, static_cast<int>(size - got), 0);
      if (n <= 0) fail("plain recv failed");
      got += static_cast<std::size_t>(n);
    }
  }
  // The control connection, asked for as a host does.
  Plain openControl(std::uint16_t /*dataPort*/) {
    sendAll("*CTRL?\n");
    char reply[64];
    const std::size_t n = readUntil('\n', reply, sizeof reply - 1);
    reply[n] = '\0';
    Plain control(static_cast<std::uint16_t>(std::atoi(reply)));
    control.sendAll("\n");
    char echo;
    control.readExactly(&echo, 1);
    return control;
  }
  SOCKET get() const { return s_; }

 private:
  SOCKET s_ = INVALID_SOCKET;
};

// ------------------------------------------------------------------ driver

struct Driver {
  explicit Driver(const Options &o) : Driver(o, o.port) {}
  Driver(const Options &o, std::uint16_t peer) : loader(o.module), port(peer) {}
  void *open(bool control) {
    void *session = nullptr;
    const std::int32_t status =
        loader.open(port, 0, "127.0.0.1", control ? "*CTRL?\n" : nullptr,
                    info.get(), &session);
    if (status != ZT_OK) {
      const std::vector<std::string> logs = loader.logs();
      fail("open " + std::to_string(opened + 1) + " failed with status " +
           std::to_string(status) + (logs.empty() ? "" : ": " + logs.back()));
    }
    ++opened;
    return session;
  }
  void write(void *s, const std::string &text) {
    std::uint32_t count = 0;
    if (loader.write(s, 10000, text.data(),
                     static_cast<std::int32_t>(text.size()), &count) != ZT_OK ||
        count != text.size()) {
      fail("driver write failed");
    }
  }
  std::uint32_t read(void *s, bool term, char *to, std::uint32_t size) {
    std::uint32_t count = 0, reason = 0;
    const std::int32_t status =
        loader.read(s, term ? ZT_READ_FLAG_TERM_BYTE : 0, 20000, '\n', to, size,
                    &count, &reason);
    if (status != ZT_OK)
      fail("driver read failed with status " + std::to_string(status));
    return count;
  }
  zt::host::ModuleLoader loader;
  zt::host::InterfaceRecord info;
  std::uint16_t port;
  int opened = 0;
};

// --------------------------------------------------------------- measures

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const std::size_t i =
      static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  return v[i];
}

std::int64_t processCpuMicros() {
  FILETIME c, e, k, u;
  GetProcessTimes(GetCurrentProcess(), &c, &e, &k, &u);
  auto t = [](const FILETIME &f) {
    return (static_cast<std::int64_t>(f.dwHighDateTime) << 32) |
           f.dwLowDateTime;
  };
  return (t(k) + t(u)) / 10;
}

// ------------------------------------------- Linux processes, under wine
// Under wine the host process, wineserver and wine's own services are Linux
// processes, whose /proc this program reads through wine's Z: drive. Only
// the processes of this run's wine prefix count (other wine prefixes may be
// busy on the same machine): those with its WINEPREFIX in their
// environment. None of this exists on Windows, where the figures fall back
// to the host process alone.

std::string readWhole(const std::string &path) {
  std::string text;
  if (FILE *f = std::fopen(path.c_str(), "rb")) {
    char piece[4096];
    std::size_t n;
    while ((n = std::fread(piece, 1, sizeof piece, f)) > 0)
      text.append(piece, n);
    std::fclose(f);
  }
  return text;
}

std::string procDir(const std::string &pid) { return "Z:\\proc\\" + pid; }

// The processor time (user + system) of a Linux process in microseconds;
// -1 when it cannot be read. /proc counts it in ticks of 10 ms.
std::int64_t linuxCpuMicros(const std::string &pid) {
  const std::string stat = readWhole(procDir(pid) + "\\stat");
  const std::size_t close = stat.rfind(')');
  unsigned long long utime = 0, stime = 0;
  if (close == std::string::npos ||
      std::sscanf(stat.c_str() + close + 2,
                  "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu",
                  &utime, &stime) != 2) {
    return -1;
  }
  return static_cast<std::int64_t>(utime + stime) * 10000;
}

// How often the threads of a Linux process were switched out (each sleep
// that ended, each wake-up, counts one): the sum over its threads but the
// one given (-1: none left out); -1 when it cannot be read.
std::int64_t linuxSwitches(const std::string &pid,
                           const std::string &leftOut = "") {
  WIN32_FIND_DATAA found;
  const std::string tasks = procDir(pid) + "\\task";
  HANDLE h = FindFirstFileA((tasks + "\\*").c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) return -1;
  std::int64_t sum = 0;
  do {
    if (found.cFileName[0] < '0' || found.cFileName[0] > '9' ||
        leftOut == found.cFileName) {
      continue;
    }
    const std::string status =
        readWhole(tasks + "\\" + found.cFileName + "\\status");
    for (const char *key :
         {"\nvoluntary_ctxt_switches:", "\nnonvoluntary_ctxt_switches:"}) {
      const std::size_t at = status.find(key);
      if (at != std::string::npos) {
        sum += std::atoll(status.c_str() + at + std::strlen(key));
      }
    }
  } while (FindNextFileA(h, &found));
  FindClose(h);
  return sum;
}

// The Linux processes of this wine prefix: this one, wineserver and the
// others. Wine's server opens files for its clients, so /proc/self names
// wineserver here; this process is the one whose command name is this
// program's file name (as wine sets it, cut to 15 characters) and whose
// arguments hold this run's two ports (another bench may run beside it).
struct PrefixProcesses {
  std::string self;                 // this process's pid, or empty
  std::string server;               // wineserver's pid, or empty
  std::vector<std::string> others;  // wine's services and helpers
};

std::vector<std::string> linuxPids() {
  std::vector<std::string> pids;
  WIN32_FIND_DATAA entry;
  HANDLE h = FindFirstFileA("Z:\\proc\\*", &entry);
  if (h == INVALID_HANDLE_VALUE) return pids;
  do {
    if (entry.cFileName[0] >= '0' && entry.cFileName[0] <= '9') {
      pids.emplace_back(entry.cFileName);
    }
  } while (FindNextFileA(h, &entry));
  FindClose(h);
  return pids;
}

std::string commOf(const std::string &pid) {
  std::string comm = readWhole(procDir(pid) + "\\comm");
  while (!comm.empty() && (comm.back() == '\n' || comm.back() == '\0')) {
    comm.pop_back();
  }
  return comm;
}

// Whether the NUL-separated arguments hold every one of words.
bool holdsWords(const std::string &args,
                const std::vector<std::string> &words) {
  const std::string nul(1, '\0');
  const std::string all = nul + args + nul;
  for (const std::string &word : words) {
    if (all.find(nul + word + nul) == std::string::npos) return false;
  }
  return true;
}

PrefixProcesses findPrefixProcesses(const Options &o) {
  PrefixProcesses found;
  char path[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, path, sizeof path);
  std::string name = path;
  name = name.substr(name.find_last_of("\\/") + 1).substr(0, 15);
  const std::vector<std::string> pids = linuxPids();
  for (const std::string &pid : pids) {
    if (commOf(pid) == name &&
        holdsWords(readWhole(procDir(pid) + "\\cmdline"),
                   {std::to_string(o.port), std::to_string(o.peerPort)})) {
      found.self = pid;
      break;
    }
  }
  if (found.self.empty()) return found;
  const std::string mine = readWhole(procDir(found.self) + "\\environ");
  const std::size_t at = mine.find("WINEPREFIX=");
  if (at == std::string::npos) return found;
  const std::string prefix =
      mine.substr(at, mine.find('\0', at) - at) + std::string(1, '\0');
  for (const std::string &pid : pids) {
    if (pid == found.self) continue;
    if (readWhole(procDir(pid) + "\\environ").find(prefix) ==
        std::string::npos) {
      continue;
    }
    if (commOf(pid).compare(0, 10, "wineserver") == 0) {
      found.server = pid;
    } else {
      found.others.push_back(pid);
    }
  }
  return found;
}

// Processor time and thread switches of the host, wineserver and wine's
// other processes (each -1 where it cannot be read).
struct IdleSample {
  std::int64_t host = -1, server = -1, others = -1;  // processor time, us
  std::int64_t hostWakes = -1, serverWakes = -1, otherWakes = -1;
};

// Everything but the host's thread switches: a few files, read the same way
// in every window.
void sampleCheap(const PrefixProcesses &p, IdleSample *s) {
  s->host = p.self.empty() ? -1 : linuxCpuMicros(p.self);
  if (s->host < 0) s->host = processCpuMicros();
  if (p.server.empty()) return;
  s->server = linuxCpuMicros(p.server);
  s->serverWakes = linuxSwitches(p.server);
  s->others = 0;
  s->otherWakes = 0;
  for (const std::string &pid : p.others) {
    const std::int64_t t = linuxCpuMicros(pid);
    const std::int64_t n = linuxSwitches(pid);
    if (t >= 0) s->others += t;
    if (n >= 0) s->otherWakes += n;
  }
}

// The host's thread switches, but the main thread's: it is the one that
// measures, and each file it reads under wine is a request to wineserver.
// Reading every thread's record (thousands with the sessions) is itself
// work for wineserver, so it is done outside the window of the others.
std::int64_t hostSwitches(const PrefixProcesses &p) {
  return p.self.empty() ? -1 : linuxSwitches(p.self, p.self);
}

// Processor shares in % of a core, and thread switches, over one window.
struct IdleFigure {
  double host = 0, server = -1, others = -1;
  std::int64_t hostWakes = -1, serverWakes = -1, otherWakes = -1;
};

// Idles for seconds and says what it cost.
IdleFigure measureIdle(const PrefixProcesses &p, int seconds) {
  IdleSample a, b;
  a.hostWakes = hostSwitches(p);
  const auto wall = Clock::now();
  sampleCheap(p, &a);
  Sleep(static_cast<DWORD>(seconds) * 1000);
  sampleCheap(p, &b);
  const double elapsed = secondsSince(wall);
  b.hostWakes = hostSwitches(p);
  auto share = [&](std::int64_t x, std::int64_t y) {
    return x < 0 || y < 0 ? -1.0 : static_cast<double>(y - x) / 1e4 / elapsed;
  };
  auto wakes = [](std::int64_t x, std::int64_t y) {
    return x < 0 || y < 0 ? std::int64_t{-1} : y - x;
  };
  IdleFigure f;
  f.host = share(a.host, b.host);
  f.server = share(a.server, b.server);
  f.others = share(a.others, b.others);
  f.hostWakes = wakes(a.hostWakes, b.hostWakes);
  f.serverWakes = wakes(a.serverWakes, b.serverWakes);
  f.otherWakes = wakes(a.otherWakes, b.otherWakes);
  return f;
}

void printIdle(const char *what, int seconds, const IdleFigure &f) {
  std::printf("idle CPU over %d s, %s: host %.2f %% of a core", seconds, what,
              f.host);
  if (f.server >= 0) {
    std::printf(", wineserver %.2f %%, wine's other processes %.2f %%",
                f.server, f.others);
  }
  if (f.hostWakes >= 0) {
    std::printf(
        "; thread switches: host (but the measuring thread) %lld, wineserver "
        "%lld, others %lld",
        static_cast<long long>(f.hostWakes),
        static_cast<long long>(f.serverWakes),
        static_cast<long long>(f.otherWakes));
  }
  std::printf("\n");
}

// The same host process idles twice: with the DLL loaded and no session
// (what wine, the process and the measuring itself cost), then with the
// sessions; the figure is what the sessions add.
void idleCpu(const Options &o) {
  Driver d(o, o.peerPort);
  const PrefixProcesses p = findPrefixProcesses(o);
  if (p.server.empty()) {
    std::printf("idle CPU: wineserver of this prefix not found, host only\n");
  } else {
    std::printf("idle CPU: wine's other processes:");
    for (const std::string &pid : p.others) {
      std::printf(" %s", commOf(pid).c_str());
    }
    std::printf("\n");
  }
  Sleep(1000);  // let the load's own work settle
  const IdleFigure empty = measureIdle(p, o.idleSeconds);
  printIdle("no session (the baseline)", o.idleSeconds, empty);
  std::vector<void *> sessions;
  for (int i = 0; i < o.idle; ++i) sessions.push_back(d.open(true));
  Sleep(1000);  // let the opens' own work settle
  const IdleFigure busy = measureIdle(p, o.idleSeconds);
  const std::string what = std::to_string(o.idle) + " sessions with control";
  printIdle(what.c_str(), o.idleSeconds, busy);
  const double added =
      busy.host - empty.host +
      (busy.server >= 0 && empty.server >= 0 ? busy.server - empty.server
                                             : 0.0);
  std::printf(
      "idle CPU the %d sessions add: host + wineserver %.2f %% of a core (goal "
      "<= 0.5 %%; processor times move in steps of 10 ms, %.2f %% over %d s)\n",
      o.idle, added, 1.0 / o.idleSeconds, o.idleSeconds);
  for (void *s : sessions) d.loader.close(s);
}

// The threads of this process, -1 when the system would not say.
int processThreads() {
  const HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return -1;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  int count = 0;
  const DWORD self = GetCurrentProcessId();
  for (BOOL more = Thread32First(snap, &entry); more;
       more = Thread32Next(snap, &entry)) {
    if (entry.th32OwnerProcessID == self) ++count;
  }
  CloseHandle(snap);
  return count;
}

// The address space of this process in use (reserved or committed), and
// the whole of it the process may use, both in MiB: walked region by
// region, since wine's memory status does not follow what threads take.
struct AddressSpace {
  double usedMiB = 0;
  double totalMiB = 0;
};

AddressSpace addressSpace() {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  const auto low =
      reinterpret_cast<std::uintptr_t>(info.lpMinimumApplicationAddress);
  const auto high =
      reinterpret_cast<std::uintptr_t>(info.lpMaximumApplicationAddress);
  AddressSpace a;
  a.totalMiB = static_cast<double>(high - low + 1) / (1 << 20);
  std::uintptr_t at = low;
  MEMORY_BASIC_INFORMATION m;
  while (at < high &&
         VirtualQuery(reinterpret_cast<void *>(at), &m, sizeof m) == sizeof m) {
    if (m.State != MEM_FREE)
      a.usedMiB += static_cast<double>(m.RegionSize) / (1 << 20);
    const std::uintptr_t next = at + m.RegionSize;
    if (next <= at) break;
    at = next;
  }
  return a;
}

void opens(const Options &o) {
  Driver d(o, o.peerPort);
  std::vector<void *> sessions;
  sessions.reserve(static_cast<std::size_t>(o.sessions));
  // The time of each thousand opens in turn; where the process runs out of
  // something, the figure says where and compares the last full thousand.
  std::vector<double> blocks;
  std::string stop;
  const int threadsBefore = processThreads();
  const AddressSpace spaceBefore = addressSpace();
  auto t = Clock::now();
  try {
    for (int i = 0; i < o.sessions; ++i) {
      sessions.push_back(d.open(o.controls && i % 2 == 1));
      if ((i + 1) % 1000 == 0) {
        blocks.push_back(secondsSince(t));
        t = Clock::now();
      }
    }
  } catch (const std::exception &e) {
    stop = e.what();
  }
  if (blocks.empty()) fail("opens: not even a thousand: " + stop);
  std::printf(
      "opens: first 1000 %.0f ms, last 1000 of %zu %.0f ms, last/first %.2f "
      "(goal <= 2)\n",
      blocks.front() * 1e3, blocks.size() * 1000, blocks.back() * 1e3,
      blocks.back() / blocks.front());
  // Each thousand in turn, so that a spell of load on the machine can be told
  // from a growth with the number of sessions.
  std::printf("opens: each 1000 (ms):");
  for (double b : blocks) std::printf(" %.0f", b * 1e3);
  std::printf("\n");
  if (!stop.empty()) {
    std::printf("opens: stopped after %zu sessions (%s)\n", sessions.size(),
                stop.c_str());
  }
  const AddressSpace space = addressSpace();
  const int controls = o.controls ? static_cast<int>(sessions.size() / 2) : 0;
  std::printf(
      "opens: %zu sessions, %d with control: %d threads (%d before), address "
      "space %.0f of %.0f MiB in use (%.0f before)\n",
      sessions.size(), controls, processThreads(), threadsBefore, space.usedMiB,
      space.totalMiB, spaceBefore.usedMiB);
  for (void *s : sessions) d.loader.close(s);
}

void query(const Options &o) {
  Driver d(o);
  void *s = d.open(false);
  Plain plain(o.port);
  char reply[256];
  std::vector<double> driverUs, plainUs;
  for (int i = 0; i < o.rounds; ++i) {
    auto t = Clock::now();
    d.write(s, "*IDN?\n");
    d.read(s, true, reply, sizeof reply);
    driverUs.push_back(secondsSince(t) * 1e6);
    t = Clock::now();
    plain.sendAll("*IDN?\n");
    plain.readUntil('\n', reply, sizeof reply);
    plainUs.push_back(secondsSince(t) * 1e6);
  }
  const double dp = percentile(driverUs, 0.5), pp = percentile(plainUs, 0.5);
  std::printf(
      "query p50: driver %.1f us, plain %.1f us, ratio %.2f (goal <= 1.2)\n",
      dp, pp, dp / pp);
  d.loader.close(s);
}

void bulk(const Options &o, bool term) {
  Driver d(o);
  void *s = d.open(false);
  Plain plain(o.port);
  std::vector<char> buffer(o.bulkBytes + 1);
  const std::string ask = std::string(term ? "DATA?T " : "DATA? ") +
                          std::to_string(o.bulkBytes) + "\n";
  const std::uint32_t total = o.bulkBytes + (term ? 1 : 0);
  constexpr std::uint32_t kPiece = 1u << 20;

  // Five transfers each way, taken in turn, so that both see the same
  // moments of a shared machine; the medians are compared.
  std::vector<double> driverRates, plainRates;
  for (int round = 0; round < 5; ++round) {
    auto t = Clock::now();
    d.write(s, ask);
    if (term) {
      if (d.read(s, true, buffer.data(), total) != total)
        fail("short driver read");
    } else {
      for (std::uint32_t got = 0; got < total;)
        got += d.read(s, false, buffer.data(), kPiece);
    }
    driverRates.push_back(total / secondsSince(t) / 1e6);

    t = Clock::now();
    plain.sendAll(ask);
    if (term) {
      if (plain.readUntil('\n', buffer.data(), total) != total)
        fail("short plain read");
    } else {
      for (std::uint32_t got = 0; got < total; got += kPiece) {
        plain.readExactly(buffer.data(), std::min(kPiece, total - got));
      }
    }
    plainRates.push_back(total / secondsSince(t) / 1e6);
  }
  const double driverMBs = percentile(driverRates, 0.5);
  const double plainMBs = percentile(plainRates, 0.5);
  std::printf(
      "bulk %s: driver %.0f MB/s, plain %.0f MB/s, ratio %.2f (goal >= %s)\n",
      term ? "64 MiB, termination byte" : "64 MiB in 1 MiB reads", driverMBs,
      plainMBs, driverMBs / plainMBs, term ? "0.8" : "0.95");
  d.loader.close(s);
}

HANDLE gSrqEvent;
void ZT_CALL onSrq(std::uintptr_t) { SetEvent(gSrqEvent); }

void srq(const Options &o) {
  Driver d(o);
  void *s = d.open(true);
  gSrqEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (d.loader.installSrq(s, onSrq, 0) != ZT_OK) fail("installSrq failed");
  Plain plain(o.port);
  Plain control = plain.openControl(o.port);
  HANDLE plainEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  std::atomic<bool> stop{false};
  std::thread listener([&] {
    char notice[16];
    while (!stop && recv(control.get(), notice, sizeof notice, 0) > 0)
      SetEvent(plainEvent);
  });
  std::vector<double> driverUs, plainUs;
  const int rounds = std::max(200, o.rounds / 4);
  for (int i = 0; i < rounds; ++i) {
    auto t = Clock::now();
    d.write(s, "SRQ:RAISE\n");
    if (WaitForSingleObject(gSrqEvent, 10000) != WAIT_OBJECT_0) fail("no SRQ");
    driverUs.push_back(secondsSince(t) * 1e6);
    t = Clock::now();
    plain.sendAll("SRQ:RAISE\n");
    if (WaitForSingleObject(plainEvent, 10000) != WAIT_OBJECT_0)
      fail("no plain SRQ");
    plainUs.push_back(secondsSince(t) * 1e6);
  }
  stop = true;
  shutdown(control.get(), SD_BOTH);
  listener.join();
  const double dp = percentile(driverUs, 0.99), pp = percentile(plainUs, 0.99);
  std::printf(
      "SRQ p99: driver %.1f us, plain %.1f us, ratio %.2f (goal <= 1.2)\n", dp,
      pp, dp / pp);
  d.loader.close(s);
}

Options parse(int argc, char **argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    const char *value = argv[i + 1];
    if (arg == "--port") {
      o.port = static_cast<std::uint16_t>(std::atoi(value));
    } else if (arg == "--peer-port") {
      o.peerPort = static_cast<std::uint16_t>(std::atoi(value));
    } else if (arg == "--module") {
      o.module = value;
    } else if (arg == "--sessions") {
      o.sessions = std::max(2000, std::atoi(value));
    } else if (arg == "--idle") {
      o.idle = std::atoi(value);
    } else if (arg == "--idle-seconds") {
      o.idleSeconds = std::max(1, std::atoi(value));
    } else if (arg == "--controls") {
      o.controls = std::atoi(value) != 0;
    } else if (arg == "--only") {
      o.only = value;
    } else if (arg == "--rounds") {
      o.rounds = std::max(10, std::atoi(value));
    } else {
      fail("unknown option " + arg);
    }
  }
  if (o.port == 0 || o.peerPort == 0)
    fail(
        "usage: win32_bench --port N --peer-port N [--module PATH] [--sessions "
        "N] [--idle N] [--idle-seconds N] [--rounds N]");
  return o;
}

}  // namespace

int main(int argc, char **argv) {
  try {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    const Options o = parse(argc, argv);
    auto wanted = [&](const char *name) {
      return o.only.empty() || o.only == name;
    };
    if (wanted("query")) query(o);
    if (wanted("bulk")) {
      bulk(o, true);
      bulk(o, false);
    }
    if (wanted("srq")) srq(o);
    if (wanted("idle")) idleCpu(o);
    if (wanted("opens")) opens(o);
    return 0;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "win32_bench: %s\n", e.what());
    return 1;
  }
}
