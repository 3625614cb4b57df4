#include "u_sockets/diag/socket_error_map.h"

#include <gtest/gtest.h>

#include <climits>
#include <ostream>
#include <string>

#include "platform/socket_errors.h"
#include "tests/support/log_capture.h"

namespace {

struct Translation {
  std::int32_t code;
  zt::StatusCode status;
};

std::ostream &operator<<(std::ostream &os, const Translation &row) {
  return os << "socket error " << row.code << " -> status " << row.status;
}

const Translation kTranslations[] = {
    {10022, ZT_BAD_PARAMETER},
    {10036, ZT_IN_PROGRESS},
    {10050, ZT_NO_CONNECTION},
    {10051, ZT_BAD_ADDRESS},
    {10053, ZT_NO_CONNECTION},
    {10054, ZT_NO_CONNECTION},
    {10055, ZT_NO_RESOURCES},
    {10057, ZT_NO_CONNECTION},
    {10058, ZT_NO_CONNECTION},
    {10060, ZT_TIMEOUT},
    {10061, ZT_NO_CONNECTION},
    {10064, ZT_NO_CONNECTION},
    {10067, ZT_NO_RESOURCES},
    {11001, ZT_BAD_ADDRESS},
    // Everything else is an I/O error: would-block, codes between and
    // around the listed ones, resolver codes other than "not found", 0,
    // negative numbers and the extremes.
    {10035, ZT_IO_ERROR},
    {10021, ZT_IO_ERROR},
    {10023, ZT_IO_ERROR},
    {10052, ZT_IO_ERROR},
    {10056, ZT_IO_ERROR},
    {10059, ZT_IO_ERROR},
    {10065, ZT_IO_ERROR},
    {11002, ZT_IO_ERROR},
    {11004, ZT_IO_ERROR},
    {0, ZT_IO_ERROR},
    {-1, ZT_IO_ERROR},
    {INT_MIN, ZT_IO_ERROR},
    {INT_MAX, ZT_IO_ERROR},
};

class SocketErrorMapTest : public ::testing::TestWithParam<Translation> {};

TEST_P(SocketErrorMapTest, TableAloneGivesTheStatusWithoutAReport) {
  zt::testing::LogCapture capture;
  EXPECT_EQ(zt::statusForSocketError(GetParam().code), GetParam().status);
  EXPECT_TRUE(capture.texts().empty());
}

TEST_P(SocketErrorMapTest, ReportsTheCodeWithItsTextThenTranslates) {
  const Translation row = GetParam();
  const std::string expected = "ztsocket: Error #" + std::to_string(row.code) +
                               ": " + plat::socketErrorText(row.code);
  for (bool traceFlag : {false, true}) {
    SCOPED_TRACE(traceFlag ? "with trace" : "without trace");
    zt::testing::LogCapture capture;
    EXPECT_EQ(zt::mapSocketError(row.code, traceFlag), row.status);
    EXPECT_EQ(capture.texts(), std::vector<std::string>{expected});
  }
}

TEST_P(SocketErrorMapTest, TranslatesAlsoWithoutACallback) {
  EXPECT_EQ(zt::mapSocketError(GetParam().code, true), GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(AllCodes, SocketErrorMapTest,
                         ::testing::ValuesIn(kTranslations));

TEST(SocketErrorMapReport, TimeoutReportCarriesThePlatformText) {
  zt::testing::LogCapture capture;
  ASSERT_EQ(zt::mapSocketError(10060, false), ZT_TIMEOUT);
  const std::vector<std::string> texts = capture.texts();
  ASSERT_EQ(texts.size(), 1u);
  const std::string prefix = "ztsocket: Error #10060: ";
  ASSERT_EQ(texts[0].compare(0, prefix.size(), prefix), 0) << texts[0];
  // The platform's texts end in CR LF, passed on as they come.
  EXPECT_GT(texts[0].size(), prefix.size() + 2);
  EXPECT_EQ(texts[0].substr(texts[0].size() - 2), "\r\n");
}

}  // namespace
