// DriverFixture: what most boundary tests of the driver start from: the
// built module loaded afresh (so every test begins without a tree), the
// scripted instrument running on 127.0.0.1, and a plausible interface
// description. Sessions opened through the helpers are closed in TearDown,
// so a failing test leaves nothing behind for the next one.
//
// Ownership: the fixture owns the loader, the instrument and the record.
// The loader is destroyed (the module unloaded) before the instrument stops,
// so the driver never sees its peer vanish during its own teardown.
//
// Threads: the helpers are for the test's thread; the loader's collected
// reports and the instrument's recording may be waited on from any thread.
#ifndef ZTSOCK_TESTS_SUPPORT_DRIVER_FIXTURE_H
#define ZTSOCK_TESTS_SUPPORT_DRIVER_FIXTURE_H

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/interface_record.h"
#include "host/module_loader.h"
#include "tools/sim/instrument.h"

namespace zt::testing {

// Bounds waits for things that do happen; generous, so that a slow
// sanitizer build never turns a wait into a failure.
inline constexpr std::chrono::milliseconds kEventualWait{10000};

// A call timeout for transfers that are expected to complete (ms).
inline constexpr std::uint32_t kTransferTimeoutMs = 10000;

// The text a report of message reaches the host with (the POSIX platform's
// version word carries no date part).
std::string reportText(std::string_view message);

// A TCP port on which nothing listens right now (bound once, then closed),
// outside the range the system picks ephemeral ports from.
std::uint16_t unusedLoopbackPort();

// What a read returned, for comparing with expectations in one go.
struct ReadOutcome {
  std::int32_t status = -1;
  std::string bytes;  // the first count bytes of the buffer
  std::uint32_t count = 0;
  std::uint32_t reason = 0;
};
std::ostream &operator<<(std::ostream &out, const ReadOutcome &outcome);

class DriverFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The instrument's settings; a fixture that needs others overrides this.
  virtual sim::InstrumentOptions instrumentOptions() const { return {}; }

  host::ModuleLoader &module() { return *module_; }
  sim::Instrument &instrument() { return *instrument_; }
  host::InterfaceRecord &info() { return info_; }

  // ---- opening; every session opened here is closed in TearDown
  // The raw open entry with the fixture's record; a session it returns is
  // remembered for TearDown.
  std::int32_t open(std::int32_t primary, std::int32_t secondary,
                    const char *hostText, const char *controlQuery,
                    void **outSession);
  // A device session on the instrument (port 0: its data port). Adds a
  // test failure and returns null when the open does not return 0.
  void *openDevice(const char *controlQuery = nullptr, std::uint16_t port = 0);
  // A commander session listening on port.
  void *openCommander(std::uint16_t port);
  // Closes a session opened here (and forgets it); returns close's status.
  std::int32_t close(void *session);

  // ---- transfers
  // Writes all of bytes; the status, with the count in *count if asked.
  std::int32_t write(void *session, std::string_view bytes,
                     std::uint32_t timeoutMs = kTransferTimeoutMs,
                     std::uint32_t *count = nullptr);
  // One read entry call with a buffer of size bytes.
  ReadOutcome read(void *session, std::uint32_t size,
                   std::uint32_t timeoutMs = kTransferTimeoutMs,
                   std::uint32_t flags = 0, std::uint32_t termByte = 0);
  // Reads until count bytes have arrived (several calls if needed) or a
  // call fails; the bytes got so far.
  std::string readExactly(void *session, std::size_t count,
                          std::uint32_t timeoutMs = kTransferTimeoutMs);

  // ---- reports
  std::vector<std::string> logs() const { return module_->logs(); }
  void clearLogs() { module_->clearLogs(); }
  // How many reports equal reportText(message).
  int logCount(std::string_view message) const;
  bool logged(std::string_view message) const { return logCount(message) > 0; }
  // Waits (bounded) until a report equal to reportText(message) arrived.
  bool waitForLog(std::string_view message,
                  std::chrono::milliseconds timeout = kEventualWait) const;

 private:
  std::unique_ptr<sim::Instrument> instrument_;
  std::unique_ptr<host::ModuleLoader> module_;
  host::InterfaceRecord info_;
  std::vector<void *> sessions_;  // opened here, not yet closed
};

}  // namespace zt::testing

#endif
