// Loading and unloading the module: load errors, the one exported symbol,
// an unload before any open, and an unload that takes open sessions with it.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/interface_record.h"
#include "host/module_loader.h"
#include "tools/sim/loopback.h"

namespace {

using zt::host::LoadError;
using zt::host::ModuleLoader;

constexpr auto kEventualWait = std::chrono::seconds(10);

// Entries of a /proc directory (threads, descriptors) of this process.
int countEntries(const char *path) {
  std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir(path), closedir);
  if (!dir) return -1;
  int n = 0;
  while (dirent *e = readdir(dir.get())) {
    if (e->d_name[0] != '.') ++n;
  }
  return n;
}
int threadCount() { return countEntries("/proc/self/task"); }

// Some sanitizer runtimes start a helper thread of their own with the first
// thread the process creates; one short thread first keeps that helper out
// of the counts a test compares.
void settleThreadCount() {
  std::thread([] {}).join();
}
// Less the one the directory listing itself holds open.
int descriptorCount() { return countEntries("/proc/self/fd") - 1; }

// The defined dynamic symbols of a shared object, as nm lists them.
std::set<std::string> definedDynamicSymbols(const std::string &path) {
  const std::string command = "nm -D --defined-only '" + path + "' 2>&1";
  std::unique_ptr<FILE, int (*)(FILE *)> pipe(popen(command.c_str(), "r"),
                                              pclose);
  std::set<std::string> names;
  if (!pipe) return names;
  char line[512];
  while (std::fgets(line, sizeof line, pipe.get()) != nullptr) {
    char address[64];
    char type[8];
    char name[400];
    if (std::sscanf(line, "%63s %7s %399s", address, type, name) == 3) {
      names.insert(name);
    }
  }
  return names;
}

TEST(ModuleLoad, MissingModuleGivesTheLoadersMessage) {
  const std::string path = "/nonexistent/ztsock32.so";
  try {
    ModuleLoader module(path);
    FAIL() << "loaded a module that does not exist";
  } catch (const LoadError &e) {
    const std::string message = e.what();
    EXPECT_NE(message.find(path), std::string::npos) << message;
    EXPECT_NE(message.find("No such file"), std::string::npos) << message;
  }
}

TEST(ModuleLoad, LibraryWithoutTheExportIsRefused) {
  try {
    ModuleLoader module("libm.so.6");
    FAIL() << "accepted a library without ztsock_getentry";
  } catch (const LoadError &e) {
    EXPECT_NE(std::string(e.what()).find("does not export ztsock_getentry"),
              std::string::npos)
        << e.what();
  }
}

TEST(ModuleLoad, ExportsExactlyOneSymbol) {
  EXPECT_EQ(definedDynamicSymbols(ZT_MODULE_PATH),
            std::set<std::string>{"ztsock_getentry"});
}

TEST(ModuleLoad, LoaderIsMoveOnlyAndTheMovedFromOneHasNoModule) {
  ModuleLoader first(ZT_MODULE_PATH);
  ModuleLoader second(std::move(first));
  EXPECT_FALSE(first.loaded());  // NOLINT(bugprone-use-after-move)
  EXPECT_THROW(first.getEntry(), LoadError);
  ASSERT_TRUE(second.loaded());
  EXPECT_EQ(second.getEntry(), 11);
  EXPECT_EQ(second.callStub(7), ZT_NOT_SUPPORTED);
}

TEST(ModuleUnload, UnloadBeforeAnyOpenDoesNothing) {
  const int threadsBefore = threadCount();
  ModuleLoader module(ZT_MODULE_PATH);
  EXPECT_TRUE(module.unload()) << module.unloadError();
  EXPECT_FALSE(module.loaded());
  EXPECT_TRUE(module.logs().empty());
  EXPECT_THROW(module.callStub(7), LoadError);
  EXPECT_TRUE(module.unload());  // a second unload does nothing
  EXPECT_EQ(threadCount(), threadsBefore);
}

// A peer on 127.0.0.1 that accepts the driver's connections and can tell
// when the driver has released them.
class LoopbackPeer {
 public:
  LoopbackPeer() : listener_(zt::sim::listenLoopback(0)) {}
  std::uint16_t port() const { return zt::sim::localPort(listener_.get()); }
  // Accepts one pending connection (the open's connect completed already).
  bool acceptOne() {
    const auto deadline = zt::sim::Clock::now() + kEventualWait;
    pollfd p{listener_.get(), POLLIN, 0};
    if (zt::sim::pollUntil(&p, 1, deadline) <= 0) return false;
    zt::sim::Fd fd = zt::sim::acceptNonBlocking(listener_.get());
    if (!fd) return false;
    accepted_.push_back(std::move(fd));
    return true;
  }
  // Whether every accepted connection reads end-of-file (or a reset)
  // within the deadline: the driver closed its side.
  bool allClosedByTheDriver() {
    const auto deadline = zt::sim::Clock::now() + kEventualWait;
    for (zt::sim::Fd &fd : accepted_) {
      for (;;) {
        pollfd p{fd.get(), POLLIN, 0};
        if (zt::sim::pollUntil(&p, 1, deadline) <= 0) return false;
        char byte;
        const ssize_t n = ::recv(fd.get(), &byte, 1, 0);
        if (n <= 0) break;  // closed (0) or reset (-1)
      }
    }
    return true;
  }

 private:
  zt::sim::Fd listener_;
  std::vector<zt::sim::Fd> accepted_;
};

TEST(ModuleUnload, UnloadWithOpenSessionsDeletesThemAndReleasesEverything) {
  LoopbackPeer peer;
  settleThreadCount();
  const int threadsBefore = threadCount();
  const int descriptorsBefore = descriptorCount();
  {
    ModuleLoader module(ZT_MODULE_PATH);
    zt::host::InterfaceRecord record;
    void *sessions[2] = {};
    for (void *&session : sessions) {
      ASSERT_EQ(module.open(peer.port(), 0, "127.0.0.1", nullptr, record.get(),
                            &session),
                ZT_OK)
          << ::testing::PrintToString(module.logs());
      ASSERT_NE(session, nullptr);
      ASSERT_TRUE(peer.acceptOne());
    }
    // Never closed: the unload takes them with the tree.
    EXPECT_TRUE(module.unload()) << module.unloadError();
    EXPECT_TRUE(module.logs().empty())
        << ::testing::PrintToString(module.logs());
  }
  EXPECT_TRUE(peer.allClosedByTheDriver());
  // The listener threads were ended and joined, the sockets released.
  EXPECT_EQ(threadCount(), threadsBefore);
  EXPECT_EQ(descriptorCount(), descriptorsBefore + 2);  // the accepted two
}

TEST(ModuleUnload, AReloadedModuleStartsAfresh) {
  LoopbackPeer peer;
  zt::host::InterfaceRecord record;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("load " + std::to_string(round + 1));
    ModuleLoader module(ZT_MODULE_PATH);
    void *session = nullptr;
    ASSERT_EQ(module.open(peer.port(), 0, "127.0.0.1", nullptr, record.get(),
                          &session),
              ZT_OK);
    ASSERT_TRUE(peer.acceptOne());
    EXPECT_EQ(module.close(session), ZT_OK);
  }
  EXPECT_TRUE(peer.allClosedByTheDriver());
}

}  // namespace
