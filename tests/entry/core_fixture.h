// CoreFixture: the entries called on the core library linked into the test,
// with the scripted instrument as the peer and the reports captured. Each
// test starts without a tree and ends by unloading it again, with every
// injected fault undone, so tests do not see each other's state even when
// they share a process.
//
// Owned by the test; used from the test's thread.
#ifndef ZTSOCK_TESTS_ENTRY_CORE_FIXTURE_H
#define ZTSOCK_TESTS_ENTRY_CORE_FIXTURE_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/interface_record.h"
#include "platform/testing/faults.h"
#include "tests/support/alloc_faults.h"
#include "tests/support/log_capture.h"
#include "tools/sim/instrument.h"
#include "tools/sim/loopback.h"
#include "u_sockets/entry/entries.h"
#include "u_sockets/entry/module_state.h"

namespace zt::testing {

// A TCP port on which nothing listens right now.
inline std::uint16_t unusedPort() { return sim::unusedLoopbackPort(); }

class CoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    unloadTree();
    instrument_.start();
  }
  void TearDown() override {
    resetAllocationFaults();
    plat::testing::resetFaults();
    for (void *session : sessions_) ztsocketsocket_close(session);
    sessions_.clear();
    unloadTree();
  }

  // The open entry with the fixture's record; a session it hands back is
  // closed in TearDown unless the test closes it through close().
  std::int32_t open(std::int32_t primary, std::int32_t secondary,
                    const char *hostText, const char *controlQuery,
                    void **out) {
    const std::int32_t status = ztsocketsocket_open(
        0, primary, secondary, 0, hostText, controlQuery, info_.get(), out);
    if (*out != nullptr) sessions_.push_back(*out);
    return status;
  }
  std::int32_t openDevice(void **out) {
    return open(instrument_.port(), 0, "127.0.0.1", nullptr, out);
  }
  std::int32_t close(void *session) {
    sessions_.erase(std::remove(sessions_.begin(), sessions_.end(), session),
                    sessions_.end());
    return ztsocketsocket_close(session);
  }

  // Sends ECHO text and reads the echo back: the session's data path works.
  std::string echo(void *session, const std::string &text) {
    const std::string line = "ECHO " + text + "\n";
    std::uint32_t count = 0;
    if (ztsocketsocket_write(session, 0, 10000, line.data(),
                             static_cast<std::int32_t>(line.size()),
                             &count) != ZT_OK) {
      return "(write failed)";
    }
    char buffer[256];
    std::uint32_t reason = 0;
    const std::int32_t status =
        ztsocketsocket_read(session, ZT_READ_FLAG_TERM_BYTE, 10000, '\n',
                            buffer, sizeof buffer, &count, &reason);
    if (status != ZT_OK) return "(read failed: " + std::to_string(status) + ")";
    return std::string(buffer, count);
  }

  int logCount(std::string_view message) const {
    return logs_.count("ztsocket: " + std::string(message));
  }
  // Reports that begin with message (for texts with a system number).
  int logCountStartingWith(std::string_view message) const {
    const std::string prefix = "ztsocket: " + std::string(message);
    const auto texts = logs_.texts();
    return static_cast<int>(std::count_if(
        texts.begin(), texts.end(),
        [&](const std::string &t) { return t.rfind(prefix, 0) == 0; }));
  }

  sim::Instrument instrument_;
  host::InterfaceRecord info_;
  LogCapture logs_;
  std::vector<void *> sessions_;
};

}  // namespace zt::testing

#endif
