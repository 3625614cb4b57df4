// The log-sink slot through the loaded module: registration, replacement,
// and a null callback that stops delivery.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "host/interface_record.h"
#include "host/module_loader.h"

namespace {

using zt::host::ModuleLoader;

// A report that needs no network: a device open without a host text.
const char kNoHostText[] = "ztsocket: NULL bracket value, invalid param.\n";

class LogSinkEntryTest : public ::testing::Test {
 protected:
  std::int32_t openWithoutHostText() {
    void *session = &session;  // must be overwritten with null
    const std::int32_t status =
        module_.open(5025, 0, nullptr, nullptr, record_.get(), &session);
    EXPECT_EQ(session, nullptr);
    return status;
  }

  ModuleLoader module_{ZT_MODULE_PATH};
  zt::host::InterfaceRecord record_;
};

TEST_F(LogSinkEntryTest, ReturnsTheCallbackWordItRegistered) {
  EXPECT_EQ(module_.collectLogs(), ModuleLoader::collectingCallback());
  EXPECT_EQ(module_.stopLogs(), nullptr);
  const ZtLogSink sink{0x1234, 0x5678, ModuleLoader::collectingCallback()};
  EXPECT_EQ(module_.setLogSink(&sink), ModuleLoader::collectingCallback());
}

TEST_F(LogSinkEntryTest, ReportsReachTheRegisteredCallbackWithThePrefix) {
  EXPECT_EQ(openWithoutHostText(), ZT_BAD_PARAMETER);
  EXPECT_EQ(module_.logs(), std::vector<std::string>{kNoHostText});
}

TEST_F(LogSinkEntryTest, NullCallbackStopsDeliveryAndANewOneResumesIt) {
  module_.stopLogs();
  EXPECT_EQ(openWithoutHostText(), ZT_BAD_PARAMETER);
  EXPECT_TRUE(module_.logs().empty());

  module_.collectLogs();
  EXPECT_EQ(openWithoutHostText(), ZT_BAD_PARAMETER);
  EXPECT_EQ(module_.logs(), std::vector<std::string>{kNoHostText});
}

TEST_F(LogSinkEntryTest, TheFirstTwoWordsAreCopiedButNeverUsed) {
  // Words that would crash anything that followed them.
  const ZtLogSink sink{0x1, 0xdeadbeef, ModuleLoader::collectingCallback()};
  module_.setLogSink(&sink);
  EXPECT_EQ(openWithoutHostText(), ZT_BAD_PARAMETER);
  EXPECT_EQ(module_.logs().size(), 1u);
}

std::atomic<int> otherCallbackCalls{0};
void otherCallback(const char *) { ++otherCallbackCalls; }

TEST_F(LogSinkEntryTest, ALaterRegistrationReplacesTheEarlierOne) {
  otherCallbackCalls = 0;
  const ZtLogSink other{0, 0, otherCallback};
  module_.setLogSink(&other);
  EXPECT_EQ(openWithoutHostText(), ZT_BAD_PARAMETER);
  EXPECT_EQ(otherCallbackCalls.load(), 1);
  EXPECT_TRUE(module_.logs().empty());
}

TEST_F(LogSinkEntryTest, TheHostMayReuseItsRecordAfterRegistering) {
  ZtLogSink sink{0, 0, ModuleLoader::collectingCallback()};
  module_.setLogSink(&sink);
  sink.callback = otherCallback;  // the module kept a copy
  otherCallbackCalls = 0;
  EXPECT_EQ(openWithoutHostText(), ZT_BAD_PARAMETER);
  EXPECT_EQ(otherCallbackCalls.load(), 0);
  EXPECT_EQ(module_.logs().size(), 1u);
}

// One loader at a time collects: a newer loader takes the reports until it
// is gone, and an older one gets them back by registering again.
TEST_F(LogSinkEntryTest, TheNewestLoaderCollects) {
  {
    ModuleLoader newer(ZT_MODULE_PATH);
    EXPECT_EQ(openWithoutHostText(), ZT_BAD_PARAMETER);
    EXPECT_EQ(newer.logs().size(), 1u);
    EXPECT_TRUE(module_.logs().empty());
  }
  module_.collectLogs();
  EXPECT_EQ(openWithoutHostText(), ZT_BAD_PARAMETER);
  EXPECT_EQ(module_.logs().size(), 1u);
}

}  // namespace
