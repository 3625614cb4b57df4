// Loading and unloading the module: load errors, the one exported symbol,
// an unload before any open, and an unload that takes open sessions with it.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/interface_record.h"
#include "host/module_loader.h"
#include "tests/support/module_exports.h"
#include "tests/support/process_census.h"
#include "tools/sim/loopback.h"

namespace {

using zt::host::LoadError;
using zt::host::ModuleLoader;

constexpr auto kEventualWait = std::chrono::seconds(10);

using zt::testing::descriptorCount;
using zt::testing::threadCount;

// Some sanitizer runtimes start a helper thread of their own with the first
// thread the process creates; one short thread first keeps that helper out
// of the counts a test compares.
void settleThreadCount() {
  std::thread([] {}).join();
}
// A module that does not exist, one that does not export the entry, and
// what the system's loader says about the first.
#ifdef _WIN32
constexpr const char *kMissingModule = "C:\\nonexistent\\ztsock32.dll";
constexpr const char *kLoaderSaysMissing = "not found";
constexpr const char *kLibraryWithoutTheExport = "kernel32.dll";
#else
constexpr const char *kMissingModule = "/nonexistent/ztsock32.so";
constexpr const char *kLoaderSaysMissing = "No such file";
constexpr const char *kLibraryWithoutTheExport = "libm.so.6";
#endif

TEST(ModuleLoad, MissingModuleGivesTheLoadersMessage) {
  const std::string path = kMissingModule;
  try {
    ModuleLoader module(path);
    FAIL() << "loaded a module that does not exist";
  } catch (const LoadError &e) {
    const std::string message = e.what();
    EXPECT_NE(message.find(path), std::string::npos) << message;
    EXPECT_NE(message.find(kLoaderSaysMissing), std::string::npos) << message;
  }
}

TEST(ModuleLoad, LibraryWithoutTheExportIsRefused) {
  try {
    ModuleLoader module(kLibraryWithoutTheExport);
    FAIL() << "accepted a library without ztsock_getentry";
  } catch (const LoadError &e) {
    EXPECT_NE(std::string(e.what()).find("does not export ztsock_getentry"),
              std::string::npos)
        << e.what();
  }
}

TEST(ModuleLoad, ExportsExactlyOneSymbol) {
  EXPECT_EQ(zt::testing::exportedSymbols(ZT_MODULE_PATH),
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
    if (zt::sim::pollUntil(listener_.get(), zt::sim::net::kReadable,
                           deadline) <= 0) {
      return false;
    }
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
        if (zt::sim::pollUntil(fd.get(), zt::sim::net::kReadable, deadline) <=
            0) {
          return false;
        }
        char byte;
        const long n = zt::sim::net::receiveSome(fd.get(), &byte, 1);
        if (n == 0) break;  // closed
        if (n < 0 && !zt::sim::net::wouldBlock(zt::sim::net::lastError())) {
          break;  // reset
        }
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
