#include "u_sockets/diag/log_sink.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "u_sockets/diag/report.h"

namespace {

std::vector<std::string> &firstTexts() {
  static std::vector<std::string> texts;
  return texts;
}
std::vector<std::string> &secondTexts() {
  static std::vector<std::string> texts;
  return texts;
}
void firstCallback(const char *text) { firstTexts().emplace_back(text); }
void secondCallback(const char *text) { secondTexts().emplace_back(text); }

class LogSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    firstTexts().clear();
    secondTexts().clear();
  }
  void TearDown() override { registerCallback(nullptr); }

  static ZtLogCallback registerCallback(ZtLogCallback callback) {
    const ZtLogSink sink{0x11111111u, 0x22222222u, callback};
    return zt::setLogSink(&sink);
  }
};

TEST_F(LogSinkTest, RegistrationReturnsTheCallbackNowRegistered) {
  EXPECT_EQ(registerCallback(firstCallback), &firstCallback);
  EXPECT_EQ(zt::logCallback(), &firstCallback);
  EXPECT_EQ(registerCallback(nullptr), nullptr);
  EXPECT_EQ(zt::logCallback(), nullptr);
}

TEST_F(LogSinkTest, NullSinkPointerRegistersNothing) {
  registerCallback(firstCallback);
  EXPECT_EQ(zt::setLogSink(nullptr), &firstCallback);
  EXPECT_EQ(zt::logCallback(), &firstCallback);
}

TEST_F(LogSinkTest, NullCallbackStopsDeliveryAndANewOneResumesIt) {
  registerCallback(firstCallback);
  zt::reportError("one");
  registerCallback(nullptr);
  zt::reportError("two");
  registerCallback(secondCallback);
  zt::reportError("three");

  EXPECT_EQ(firstTexts(), std::vector<std::string>{"ztsocket: one"});
  EXPECT_EQ(secondTexts(), std::vector<std::string>{"ztsocket: three"});
}

TEST_F(LogSinkTest, ALaterRegistrationReplacesTheEarlierOne) {
  registerCallback(firstCallback);
  registerCallback(secondCallback);
  zt::reportError("only the second");
  EXPECT_TRUE(firstTexts().empty());
  EXPECT_EQ(secondTexts().size(), 1u);
}

TEST_F(LogSinkTest, TheHostRecordIsCopiedNotKept) {
  ZtLogSink sink{1, 2, firstCallback};
  zt::setLogSink(&sink);
  sink.callback = secondCallback;  // the host reuses its record
  zt::reportError("after the change");
  EXPECT_EQ(firstTexts().size(), 1u);
  EXPECT_TRUE(secondTexts().empty());
}

}  // namespace
