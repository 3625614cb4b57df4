// SeamFixture: the built module loaded afresh, the seam instrument on
// 127.0.0.1 and an interface record. Sessions opened through open() are
// closed in TearDown, and the module is unloaded before the instrument
// stops, so the driver never sees its peer vanish during its own teardown.
#ifndef ZTSOCK_TESTS_SEAM_SEAM_FIXTURE_H
#define ZTSOCK_TESTS_SEAM_SEAM_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/interface_record.h"
#include "host/module_loader.h"
#include "tests/seam/seam_instrument.h"
#include "ztsock/ztsock.h"

namespace zt::seam {

// Bounds waits for things that do happen.
inline constexpr int kEventualWaitMs = 10000;
inline constexpr std::uint32_t kTransferTimeoutMs = 10000;

struct ReadResult {
  std::int32_t status = -1;
  std::string bytes;
  std::uint32_t reason = 0;
};

class SeamFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(instrument_.start()) << "no loopback ports for the instrument";
    module_.emplace(ZT_MODULE_PATH);
  }

  void TearDown() override {
    for (void *s : sessions_) module_->close(s);
    sessions_.clear();
    module_.reset();
    instrument_.stop();
  }

  host::ModuleLoader &module() { return *module_; }
  SeamInstrument &instrument() { return instrument_; }

  std::int32_t open(std::int32_t primary, std::int32_t secondary,
                    const char *hostText, const char *controlQuery,
                    void **session) {
    const std::int32_t status = module_->open(
        primary, secondary, hostText, controlQuery, info_.get(), session);
    if (status == ZT_OK) sessions_.push_back(*session);
    return status;
  }

  void *openDevice(const char *hostText = "127.0.0.1",
                   const char *controlQuery = nullptr) {
    void *s = nullptr;
    EXPECT_EQ(open(instrument_.port(), 0, hostText, controlQuery, &s), ZT_OK)
        << ::testing::PrintToString(module_->logs());
    return s;
  }

  // Closes a session opened here and forgets it.
  std::int32_t close(void *session) {
    std::erase(sessions_, session);
    return module_->close(session);
  }
  // Forgets the sessions without closing them (the module's unload will).
  void abandonSessions() { sessions_.clear(); }

  std::int32_t write(void *session, const std::string &bytes) {
    std::uint32_t count = 0;
    return module_->write(session, kTransferTimeoutMs, bytes.data(),
                          static_cast<std::int32_t>(bytes.size()), &count);
  }

  ReadResult read(void *session, std::uint32_t size,
                  std::uint32_t timeoutMs = kTransferTimeoutMs,
                  std::optional<char> termByte = std::nullopt) {
    std::vector<char> buffer(size);
    std::uint32_t count = 0;
    ReadResult r;
    r.status = module_->read(
        session, termByte ? ZT_READ_FLAG_TERM_BYTE : 0u, timeoutMs,
        termByte ? static_cast<std::uint8_t>(*termByte) : 0u, buffer.data(),
        size, &count, &r.reason);
    r.bytes.assign(buffer.data(), count);
    return r;
  }

  host::InterfaceRecord info_;

 private:
  SeamInstrument instrument_;
  std::optional<host::ModuleLoader> module_;
  std::vector<void *> sessions_;
};

inline std::ostream &operator<<(std::ostream &out, const ReadResult &r) {
  return out << "status " << r.status << ", " << r.bytes.size()
             << " bytes, reason " << r.reason;
}

}  // namespace zt::seam

#endif
