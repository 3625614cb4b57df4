// A read whose deadline passes with only part of its message in: it ends
// with a timeout at the deadline, not before, and hands over the part with
// its count; the part is not delivered again, and the rest of the message
// reaches the next read. For both session kinds, with and without a
// termination byte or character, and with the deadline placed on either
// side of the tick counter's wrap (the tick fault switch reaches only the
// core library, so these run there).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "host/interface_record.h"
#include "platform/clock.h"
#include "platform/testing/faults.h"
#include "tests/support/log_capture.h"
#include "tools/sim/client.h"
#include "tools/sim/instrument.h"
#include "tools/sim/loopback.h"
#include "u_sockets/entry/entries.h"
#include "u_sockets/entry/module_state.h"
#include "ztsock/ztsock.h"

namespace zt {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr std::uint32_t kPartTimeoutMs = 200;
constexpr std::uint32_t kRestTimeoutMs = 10000;

enum class Kind { kDevice, kCommander };

// Where the read's deadline (start + timeout + 15 ticks) falls.
enum class Placement {
  kOrdinary,    // the counter as it is
  kAcrossWrap,  // the counter 100 ticks before 2^32: the deadline is small
};

struct PartialCase {
  const char *name;
  Kind kind;
  Placement placement;
  std::uint32_t flags;           // of both reads
  std::optional<char> termChar;  // commander: enabled termination char
  std::string rest;              // sent after the timeout
  std::string restBytes;         // what the next read delivers
  std::uint32_t restReason;      // and why it ended
  friend std::ostream &operator<<(std::ostream &out, const PartialCase &c) {
    return out << c.name;
  }
};

constexpr char kPart[] = "abc";

class PartialDeadlineTest : public ::testing::TestWithParam<PartialCase> {
 protected:
  void SetUp() override { instrument_.start(); }
  void TearDown() override {
    if (session_ != nullptr) ztsocketsocket_close(session_);
    unloadTree();
    plat::testing::resetFaults();
  }

  // Opens the row's session; for a commander, connects its client.
  void open(const PartialCase &row) {
    if (row.kind == Kind::kDevice) {
      ASSERT_EQ(ztsocketsocket_open(0, instrument_.port(), 0, 0, "127.0.0.1",
                                    nullptr, info_.get(), &session_),
                ZT_OK);
      return;
    }
    const std::uint16_t port = sim::unusedLoopbackPort();
    ASSERT_EQ(ztsocketsocket_open(0, -2, port, 0, nullptr, nullptr, info_.get(),
                                  &session_),
              ZT_OK);
    if (row.termChar) {
      std::uint32_t words[2] = {
          ZT_ATTR_TERM_CHAR,
          ZT_TERM_CHAR_ENABLE | (static_cast<std::uint32_t>(
                                     static_cast<std::uint8_t>(*row.termChar))
                                 << 16)};
      ASSERT_EQ(ztsocketsocket_docmd(session_, 0, 0, ZT_CMD_SET_ATTRIBUTE, 0, 0,
                                     words),
                ZT_OK);
    }
    client_.emplace(port);
  }

  void send(const PartialCase &row, const std::string &bytes) {
    if (row.kind == Kind::kDevice) {
      instrument_.sendRaw(bytes);
    } else {
      ASSERT_TRUE(client_->send(bytes).ok());
    }
  }

  sim::Instrument instrument_;
  std::optional<sim::Client> client_;
  host::InterfaceRecord info_;
  testing::LogCapture logs_;
  void *session_ = nullptr;
};

TEST_P(PartialDeadlineTest, TimesOutWithThePartAndKeepsTheRest) {
  const PartialCase &row = GetParam();
  ASSERT_NO_FATAL_FAILURE(open(row));
  ASSERT_NO_FATAL_FAILURE(send(row, kPart));
  if (row.placement == Placement::kAcrossWrap) {
    plat::testing::setTickOffset(0);
    plat::testing::setTickOffset(0xFFFFFFFFu - 100u - plat::tickCount());
  }

  char buffer[16] = {};
  std::uint32_t count = 99, reason = 99;
  const SteadyClock::time_point begin = SteadyClock::now();
  EXPECT_EQ(ztsocketsocket_read(session_, row.flags, kPartTimeoutMs, '\n',
                                buffer, 10, &count, &reason),
            ZT_TIMEOUT);
  const auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                          SteadyClock::now() - begin)
                          .count();
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(std::string(buffer, count), kPart);
  EXPECT_EQ(reason, 0u);
  EXPECT_GE(tookMs, kPartTimeoutMs) << "the read ended before its deadline";

  // The rest of the message: the next read starts with it, without the part.
  ASSERT_NO_FATAL_FAILURE(send(row, row.rest));
  char next[16] = {};
  count = 99, reason = 99;
  EXPECT_EQ(ztsocketsocket_read(session_, row.flags, kRestTimeoutMs, '\n', next,
                                static_cast<std::uint32_t>(row.rest.size()),
                                &count, &reason),
            ZT_OK);
  EXPECT_EQ(std::string(next, count), row.restBytes);
  EXPECT_EQ(reason, row.restReason);
  EXPECT_TRUE(logs_.texts().empty())
      << "timeouts report nothing: " << ::testing::PrintToString(logs_.texts());
}

constexpr std::uint32_t kByte = ZT_READ_FLAG_TERM_BYTE;

PartialCase row(const char *name, Kind kind, Placement placement,
                std::uint32_t flags, std::optional<char> termChar) {
  PartialCase c{name, kind, placement, flags, termChar, "de\n", "de\n", 0};
  if (termChar) {
    c.restBytes = "de";  // the character is not delivered
    c.restReason = ZT_REASON_TERM_CHAR;
  } else if (flags & kByte) {
    c.restReason = ZT_REASON_TERM_BYTE | ZT_REASON_SIZE;
  } else {
    c.restReason = ZT_REASON_SIZE;
  }
  return c;
}

INSTANTIATE_TEST_SUITE_P(
    Reads, PartialDeadlineTest,
    ::testing::Values(
        row("DevicePlain", Kind::kDevice, Placement::kOrdinary, 0, {}),
        row("DeviceTermByte", Kind::kDevice, Placement::kOrdinary, kByte, {}),
        row("DevicePlainAcrossWrap", Kind::kDevice, Placement::kAcrossWrap, 0,
            {}),
        row("DeviceTermByteAcrossWrap", Kind::kDevice, Placement::kAcrossWrap,
            kByte, {}),
        row("CommanderPlain", Kind::kCommander, Placement::kOrdinary, 0, {}),
        row("CommanderTermByte", Kind::kCommander, Placement::kOrdinary, kByte,
            {}),
        row("CommanderTermChar", Kind::kCommander, Placement::kOrdinary, 0,
            '\n'),
        row("CommanderTermCharAcrossWrap", Kind::kCommander,
            Placement::kAcrossWrap, 0, '\n'),
        row("CommanderTermByteAcrossWrap", Kind::kCommander,
            Placement::kAcrossWrap, kByte, {})),
    [](const ::testing::TestParamInfo<PartialCase> &info) {
      return std::string(info.param.name);
    });

}  // namespace
}  // namespace zt
