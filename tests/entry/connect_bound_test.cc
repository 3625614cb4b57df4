// The bound a host puts on open's connects through ZTSOCK_CONNECT_TIMEOUT_MS:
// a peer that never answers fails the open within the bound with the
// timed-out status and the connect's usual reports; a value that is no
// number of milliseconds is reported and the connect takes the system's
// limit, as without the variable.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <string>

#include "tests/support/driver_fixture.h"
#include "tests/support/process_census.h"
#include "tools/sim/unanswered_port.h"

namespace zt::testing {
namespace {

constexpr const char *kVariable = "ZTSOCK_CONNECT_TIMEOUT_MS";

// Sets (or, with nullopt, removes) the variable for one test and puts the
// old value back afterwards. Each test runs in a process of its own, but a
// test must not leak its setting into the ones after it.
class ScopedVariable {
 public:
  explicit ScopedVariable(const std::optional<std::string> &value) {
    if (const char *old = ::getenv(kVariable)) old_ = old;
    setEnvironment(kVariable, value);
  }
  ~ScopedVariable() { setEnvironment(kVariable, old_); }
  ScopedVariable(const ScopedVariable &) = delete;
  ScopedVariable &operator=(const ScopedVariable &) = delete;

 private:
  std::optional<std::string> old_;
};

using ConnectBoundTest = DriverFixture;

TEST_F(ConnectBoundTest, APeerThatNeverAnswersFailsTheOpenAsTimedOut) {
  sim::UnansweredPort silent;
  ScopedVariable bound("200");
  void *session = reinterpret_cast<void *>(std::uintptr_t{1});
  EXPECT_EQ(open(silent.port(), 0, "127.0.0.1", nullptr, &session), ZT_TIMEOUT);
  EXPECT_EQ(session, nullptr);
  const auto texts = logs();
  const auto at = std::find(texts.begin(), texts.end(),
                            reportText("Data Socket Connection Error\n"));
  ASSERT_NE(at, texts.end()) << ::testing::PrintToString(texts);
  ASSERT_NE(at + 1, texts.end()) << ::testing::PrintToString(texts);
  EXPECT_EQ((at + 1)->rfind("ztsocket: Error #10060: ", 0), 0u)
      << ::testing::PrintToString(texts);
}

struct ValueCase {
  const char *name;
  std::optional<std::string> value;
  bool reported;  // a WARNING about the value is among the reports
  friend std::ostream &operator<<(std::ostream &out, const ValueCase &c) {
    return out << c.name;
  }
};

class ConnectBoundValueTest : public DriverFixture,
                              public ::testing::WithParamInterface<ValueCase> {
};

// The instrument answers at once, so every one of these opens succeeds;
// what differs is whether the value was worth a report.
TEST_P(ConnectBoundValueTest, OpensAndReportsOnlyValuesItCannotUse) {
  const ValueCase &row = GetParam();
  ScopedVariable bound(row.value);
  void *session = nullptr;
  ASSERT_EQ(open(instrument().port(), 0, "127.0.0.1", nullptr, &session), ZT_OK)
      << ::testing::PrintToString(logs());
  const auto texts = logs();
  const std::string warning =
      "ztsocket: WARNING, ztsocketsocket_open, ZTSOCK_CONNECT_TIMEOUT_MS=";
  const long warnings = std::count_if(
      texts.begin(), texts.end(),
      [&](const std::string &t) { return t.rfind(warning, 0) == 0; });
  EXPECT_EQ(warnings, row.reported ? 1 : 0) << ::testing::PrintToString(texts);
  EXPECT_EQ(texts.size(), row.reported ? 1u : 0u)
      << ::testing::PrintToString(texts);
  ASSERT_EQ(write(session, "ECHO bound\n"), ZT_OK);
  EXPECT_EQ(readExactly(session, 6), "bound\n");
}

INSTANTIATE_TEST_SUITE_P(
    Values, ConnectBoundValueTest,
    ::testing::Values(ValueCase{"absent", std::nullopt, false},
                      ValueCase{"empty", "", false},
                      ValueCase{"zero is the system limit", "0", false},
                      ValueCase{"a bound that is not reached", "10000", false},
                      ValueCase{"the largest", "2147483647", false},
                      ValueCase{"one above the largest", "2147483648", true},
                      ValueCase{"negative", "-5", true},
                      ValueCase{"with a unit", "500ms", true},
                      ValueCase{"blank before", " 500", true},
                      ValueCase{"a word", "fast", true}),
    [](const auto &info) {
      std::string name = info.param.name;
      std::replace(name.begin(), name.end(), ' ', '_');
      return name;
    });

TEST_F(ConnectBoundTest, TheReportShowsAnOverlongValueCut) {
  ScopedVariable bound(std::string(100, '9') + "\x01");
  void *session = nullptr;
  ASSERT_EQ(open(instrument().port(), 0, "127.0.0.1", nullptr, &session),
            ZT_OK);
  const auto texts = logs();
  ASSERT_EQ(texts.size(), 1u) << ::testing::PrintToString(texts);
  EXPECT_NE(texts[0].find("=\"" + std::string(32, '9') + "...\""),
            std::string::npos)
      << texts[0];
}

}  // namespace
}  // namespace zt::testing
