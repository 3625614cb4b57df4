// The receive buffer on its own, filled from a loopback connection: what
// take and takeUntil move for each combination of stop bytes and room, and
// what stays for the next read.
#include "u_sockets/session/receive_buffer.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "platform/socket.h"
#include "tests/platform/loopback.h"

namespace zt {
namespace {

using Stop = ReceiveBuffer::Stop;

struct TakeCase {
  const char *name;
  std::string input;
  std::uint32_t room;
  std::optional<std::uint8_t> first;
  std::optional<std::uint8_t> second;
  std::string taken;
  Stop stop;
  std::string left;
  friend std::ostream &operator<<(std::ostream &out, const TakeCase &c) {
    return out << c.name;
  }
};

class TakeUntilTest : public ::testing::TestWithParam<TakeCase> {};

TEST_P(TakeUntilTest, MovesUpToTheFirstStopAndKeepsTheRest) {
  const TakeCase &row = GetParam();
  plat_test::Connection pair = plat_test::connectLoopback();
  ASSERT_EQ(plat::sockSend(pair.client.get(), row.input.data(),
                           static_cast<int>(row.input.size())),
            static_cast<int>(row.input.size()));
  ReceiveBuffer rb;
  ASSERT_EQ(plat::sockWait(pair.server.get(), plat::WaitFor::kRead, 10000), 1);
  ASSERT_EQ(rb.fill(pair.server.get()), static_cast<int>(row.input.size()));
  std::string out(row.room, '\0');
  std::uint32_t moved = 0;
  const Stop stop = rb.takeUntil(reinterpret_cast<std::uint8_t *>(out.data()),
                                 row.room, row.first, row.second, &moved);
  EXPECT_EQ(out.substr(0, moved), row.taken);
  EXPECT_EQ(stop, row.stop);
  std::string rest(rb.count(), '\0');
  EXPECT_EQ(rb.take(reinterpret_cast<std::uint8_t *>(rest.data()), rb.count()),
            row.left.size());
  EXPECT_EQ(rest, row.left);
  EXPECT_TRUE(rb.empty());
  EXPECT_EQ(rb.cursor(), rb.storage()) << "emptied: back at the start";
}

INSTANTIATE_TEST_SUITE_P(
    Stops, TakeUntilTest,
    ::testing::Values(TakeCase{"no stop byte: as much as there is room for",
                               "abcdef", 4, std::nullopt, std::nullopt, "abcd",
                               Stop::kNone, "ef"},
                      TakeCase{"first stop", "ab\ncd", 16, '\n', std::nullopt,
                               "ab\n", Stop::kFirst, "cd"},
                      TakeCase{"second stop before the first", "a;b\nc", 16,
                               '\n', ';', "a;", Stop::kSecond, "b\nc"},
                      TakeCase{"first stop before the second", "a\nb;c", 16,
                               '\n', ';', "a\n", Stop::kFirst, "b;c"},
                      TakeCase{"equal stops: the first wins", "ab\nc", 16, '\n',
                               '\n', "ab\n", Stop::kFirst, "c"},
                      TakeCase{"stop beyond the room is not reached", "abc\n",
                               3, '\n', std::nullopt, "abc", Stop::kNone, "\n"},
                      TakeCase{"stop as the last byte of the room", "abc\nd", 4,
                               '\n', std::nullopt, "abc\n", Stop::kFirst, "d"}),
    [](const ::testing::TestParamInfo<TakeCase> &info) {
      return "Case" + std::to_string(info.index);
    });

TEST(ReceiveBufferTest, DropLeadingAndKeep) {
  plat_test::Connection pair = plat_test::connectLoopback();
  ASSERT_EQ(plat::sockSend(pair.client.get(), "\n\nxy", 4), 4);
  ReceiveBuffer rb;
  ASSERT_EQ(plat::sockWait(pair.server.get(), plat::WaitFor::kRead, 10000), 1);
  ASSERT_EQ(rb.fill(pair.server.get()), 4);
  rb.dropLeading('\n');
  EXPECT_EQ(rb.count(), 2u);
  rb.clear();
  EXPECT_TRUE(rb.empty());
  // What a receive made outside got past its termination byte.
  ASSERT_TRUE(rb.spillReady());
  const std::uint8_t past[] = {'p', 'q'};
  rb.keep(past, 2);
  std::uint8_t out[2] = {};
  EXPECT_EQ(rb.take(out, 2), 2u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(out), 2), "pq");
  EXPECT_EQ(rb.cursor(), rb.storage());
}

}  // namespace
}  // namespace zt
