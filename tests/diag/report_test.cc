#include "u_sockets/diag/report.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/faults.h"
#include "tests/support/log_capture.h"
#include "u_sockets/diag/log_sink.h"

namespace {

constexpr std::size_t kReportBytes = 1024;
constexpr char kPrefix[] = "ztsocket: ";

// Every case starts and ends with no sink and the platform's version word.
class ReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::testing::resetFaults();
    noCallback();
  }
  void TearDown() override {
    plat::testing::resetFaults();
    noCallback();
  }
  static void noCallback() {
    const ZtLogSink sink{0, 0, nullptr};
    zt::setLogSink(&sink);
  }
};

TEST_F(ReportTest, WithoutACallbackNothingIsFormattedAndTheResultIsZero) {
  // Formatting this would read through a bad pointer.
  const char *unreadable = reinterpret_cast<const char *>(std::uintptr_t{8});
  EXPECT_EQ(zt::reportError("Error creating socket\n"), 0);
  EXPECT_EQ(zt::reportError("%s", unreadable), 0);
}

struct Message {
  const char *name;
  std::string format;
  std::string delivered;  // what the callback receives; "" = nothing
  std::int32_t result;
};

std::ostream &operator<<(std::ostream &os, const Message &row) {
  return os << row.name;
}

const Message kMessages[] = {
    {"PlainSentenceWithLineFeed", "Error creating socket\n",
     "ztsocket: Error creating socket\n", 22},
    {"NoLineFeedAdded", "ERROR, Object::delChild, child not found!",
     "ztsocket: ERROR, Object::delChild, child not found!", 41},
    {"EmptyMessageIsThePrefixAlone", "", "ztsocket: ", 0},
    {"FilterWordSuppressesDelivery", "please ignorethis one\n", "", 22},
    {"FilterWordAnywhereInTheMessage", "ignorethis", "", 10},
    {"FilterWordIsCaseSensitive", "IgnoreThis\n", "ztsocket: IgnoreThis\n", 11},
    {"PartOfTheWordIsNotTheWord", "ignorethi", "ztsocket: ignorethi", 9},
};

class ReportMessageTest : public ReportTest,
                          public ::testing::WithParamInterface<Message> {};

TEST_P(ReportMessageTest, DeliversPrefixAndMessageOrFiltersIt) {
  const Message &row = GetParam();
  zt::testing::LogCapture capture;
  // The format is data of the row: pass it through "%s" to keep it literal.
  EXPECT_EQ(zt::reportError("%s", row.format.c_str()), row.result);
  if (row.delivered.empty()) {
    EXPECT_TRUE(capture.texts().empty());
  } else {
    EXPECT_EQ(capture.texts(), std::vector<std::string>{row.delivered});
  }
}

INSTANTIATE_TEST_SUITE_P(Messages, ReportMessageTest,
                         ::testing::ValuesIn(kMessages),
                         [](const ::testing::TestParamInfo<Message> &info) {
                           return std::string(info.param.name);
                         });

TEST_F(ReportTest, FormatsItsArgumentsByPrintfRules) {
  zt::testing::LogCapture capture;
  const std::string message = "Error #10060: text|2a|   ab|";
  EXPECT_EQ(zt::reportError("Error #%d: %s|%x|%5s|", 10060, "text", 0x2a, "ab"),
            static_cast<std::int32_t>(message.size()));
  EXPECT_EQ(capture.texts(), std::vector<std::string>{kPrefix + message});
}

TEST_F(ReportTest, FilterWordInAnArgumentSuppressesDelivery) {
  zt::testing::LogCapture capture;
  EXPECT_EQ(zt::reportError("value: %s\n", "ignorethis"), 18);
  EXPECT_TRUE(capture.texts().empty());
}

TEST_F(ReportTest, EachReportCallsTheCallbackOnce) {
  zt::testing::LogCapture capture;
  zt::reportError("one\n");
  zt::reportError("two\n");
  EXPECT_EQ(capture.texts(),
            (std::vector<std::string>{"ztsocket: one\n", "ztsocket: two\n"}));
}

// A report longer than its buffer is cut, terminated inside the buffer and
// still delivered; the result counts the whole message.
TEST_F(ReportTest, LongMessageIsCutToTheBufferAndTerminated) {
  zt::testing::LogCapture capture;
  const std::string longText(3000, 'x');
  EXPECT_EQ(zt::reportError("%s", longText.c_str()), 3000);
  const std::vector<std::string> texts = capture.texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].size(), kReportBytes - 1);
  EXPECT_EQ(texts[0], kPrefix + longText.substr(0, kReportBytes - 1 -
                                                       std::strlen(kPrefix)));
}

TEST_F(ReportTest, MessageThatExactlyFillsTheBufferIsNotCut) {
  zt::testing::LogCapture capture;
  const std::string text(kReportBytes - 1 - std::strlen(kPrefix), 'y');
  EXPECT_EQ(zt::reportError("%s", text.c_str()),
            static_cast<std::int32_t>(text.size()));
  EXPECT_EQ(capture.texts(), std::vector<std::string>{kPrefix + text});
}

// The cut must not hide the filter word from the filter.
TEST_F(ReportTest, FilterWordBeyondTheCutStillSuppressesDelivery) {
  zt::testing::LogCapture capture;
  const std::string text = std::string(2000, 'z') + "ignorethis";
  EXPECT_EQ(zt::reportError("%s", text.c_str()), 2010);
  EXPECT_TRUE(capture.texts().empty());
}

struct VersionWordCase {
  std::uint32_t word;
  bool dated;
};

std::ostream &operator<<(std::ostream &os, const VersionWordCase &row) {
  return os << "version word 0x" << std::hex << row.word
            << (row.dated ? " dates reports" : " leaves the date out");
}

const VersionWordCase kVersionWords[] = {
    {0x00000000u, false}, {0x3FFFFFFFu, false}, {0x0A280105u, false},
    {0x40000000u, true},  {0x80000000u, true},  {0xC0000000u, true},
    {0xC0000A04u, true},  {0x7FFFFFFFu, true},
};

class ReportDateTest : public ReportTest,
                       public ::testing::WithParamInterface<VersionWordCase> {};

TEST_P(ReportDateTest, DatePartOnlyWhenEitherTopBitIsSet) {
  plat::testing::setVersionWord(GetParam().word);
  zt::testing::LogCapture capture;
  EXPECT_EQ(zt::reportError("Error creating socket\n"), 22);
  const std::vector<std::string> texts = capture.texts();
  ASSERT_EQ(texts.size(), 1u);
  if (!GetParam().dated) {
    EXPECT_EQ(texts[0], "ztsocket: Error creating socket\n");
    return;
  }
  // The 24-character local time (day of the month padded with a blank),
  // a blank where its line feed would be, a colon, a blank, the message.
  static const std::regex kDated(
      "ztsocket: "
      "(Sun|Mon|Tue|Wed|Thu|Fri|Sat) "
      "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
      "[ 123][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] [0-9]{4}"
      " : Error creating socket\n");
  EXPECT_TRUE(std::regex_match(texts[0], kDated)) << texts[0];
  EXPECT_EQ(texts[0].size(), std::strlen(kPrefix) + 24 + 3 +
                                 std::strlen("Error creating "
                                             "socket\n"));
}

INSTANTIATE_TEST_SUITE_P(VersionWords, ReportDateTest,
                         ::testing::ValuesIn(kVersionWords));

TEST_F(ReportTest, DatedLongMessageIsCutToTheBufferToo) {
  plat::testing::setVersionWord(0x80000000u);
  zt::testing::LogCapture capture;
  const std::string longText(2000, 'x');
  EXPECT_EQ(zt::reportError("%s", longText.c_str()), 2000);
  const std::vector<std::string> texts = capture.texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].size(), kReportBytes - 1);
}

// Reports on several threads while the sink is replaced: every delivered
// text is whole, and nothing races (this case is for the thread sanitizer).
TEST_F(ReportTest, ReportsRaceWithRegistrationsSafely) {
  zt::testing::LogCapture capture;
  constexpr int kThreads = 4;
  constexpr int kReportsPerThread = 200;
  // The capture's callback, put back by the registrar after each pause.
  const ZtLogCallback collecting = zt::logCallback();
  ASSERT_NE(collecting, nullptr);
  std::atomic<bool> stop{false};
  std::thread registrar([&] {
    // Bounded: stops when the reporters are done, or after this many swaps.
    for (int i = 0; i < 100000 && !stop.load(); ++i) {
      const ZtLogSink off{0, 0, nullptr};
      zt::setLogSink(&off);
      const ZtLogSink on{1, 2, collecting};
      zt::setLogSink(&on);
    }
  });
  std::vector<std::thread> reporters;
  for (int t = 0; t < kThreads; ++t) {
    reporters.emplace_back([t] {
      for (int i = 0; i < kReportsPerThread; ++i) {
        zt::reportError("thread %d report %d\n", t, i);
      }
    });
  }
  for (std::thread &r : reporters) r.join();
  stop.store(true);
  registrar.join();

  static const std::regex kWhole("ztsocket: thread [0-9] report [0-9]+\n");
  for (const std::string &text : capture.texts()) {
    EXPECT_TRUE(std::regex_match(text, kWhole)) << text;
  }
}

}  // namespace
