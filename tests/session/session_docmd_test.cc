// The driver commands of a device session through the loaded module: what
// each one stores (and nothing beyond it), its status and its report, and
// the connection options set and read back.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/driver_fixture.h"
#include "tools/sim/loopback.h"

namespace zt::testing {
namespace {

constexpr std::uint8_t kFill = 0xAA;  // the value area before the command
constexpr std::size_t kAreaSize = 300;
constexpr std::int32_t kSecondary = 5;
constexpr std::int32_t kLogicalUnit = 7;

std::string word(std::uint32_t value) {
  return std::string(reinterpret_cast<const char *>(&value), sizeof value);
}
std::string half(std::uint16_t value) {
  return std::string(reinterpret_cast<const char *>(&value), sizeof value);
}

std::string unsupportedReport(std::uint32_t command) {
  char text[300];
  std::snprintf(text, sizeof text,
                "ERROR, Session::docmd, unsupported DOCMD 0x%x.  Make sure the "
                "command you are calling is supported on this session type "
                "(device or commander) and on this interface type (SOCKET).",
                command);
  return text;
}

// What the session's commands answer with.
struct Expected {
  std::int32_t primary;
  std::string peerName;
};

enum class SizeFrom { kGiven, kNameLength, kNameLengthPlusOne };

struct DocmdCase {
  const char *name;
  std::uint32_t command;
  std::int32_t size;
  SizeFrom sizeFrom;
  std::int32_t status;
  // The bytes the command stores at the start of the area; the rest of the
  // area must keep kFill.
  std::string (*stored)(const Expected &);
  bool unsupportedReport;  // else: nothing reported
  friend std::ostream &operator<<(std::ostream &out, const DocmdCase &c) {
    return out << c.name << " (command 0x" << std::hex << c.command << ")";
  }
};

class DeviceDocmdTest : public DriverFixture,
                        public ::testing::WithParamInterface<DocmdCase> {
 protected:
  void SetUp() override {
    DriverFixture::SetUp();
    info().setLogicalUnit(kLogicalUnit);
    ASSERT_EQ(
        open(instrument().port(), kSecondary, "127.0.0.1", nullptr, &session_),
        ZT_OK);
    expected_ = {instrument().port(), sim::loopbackName()};
  }

  void *session_ = nullptr;
  Expected expected_;
};

TEST_P(DeviceDocmdTest, StoresExactlyItsValue) {
  const DocmdCase &row = GetParam();
  std::int32_t size = row.size;
  const auto nameLength = static_cast<std::int32_t>(expected_.peerName.size());
  if (row.sizeFrom == SizeFrom::kNameLength) size = nameLength;
  if (row.sizeFrom == SizeFrom::kNameLengthPlusOne) size = nameLength + 1;
  std::vector<std::uint8_t> area(kAreaSize, kFill);
  EXPECT_EQ(module().docmd(session_, 1000, row.command, size, area.data()),
            row.status);
  const std::string stored = row.stored(expected_);
  ASSERT_LE(stored.size(), area.size());
  EXPECT_EQ(std::string(area.begin(), area.begin() + stored.size()), stored);
  for (std::size_t i = stored.size(); i < area.size(); ++i) {
    ASSERT_EQ(area[i], kFill) << "byte " << i << " was written";
  }
  if (row.unsupportedReport) {
    EXPECT_EQ(logs(), std::vector<std::string>{
                          reportText(unsupportedReport(row.command))});
  } else {
    EXPECT_TRUE(logs().empty()) << ::testing::PrintToString(logs());
  }
}

std::string nothing(const Expected &) { return ""; }

INSTANTIATE_TEST_SUITE_P(
    Commands, DeviceDocmdTest,
    ::testing::Values(
        DocmdCase{"device 0", 0, 4, SizeFrom::kGiven, ZT_NOT_IMPLEMENTED,
                  nothing, false},
        DocmdCase{"device 1", 1, 4, SizeFrom::kGiven, ZT_NOT_IMPLEMENTED,
                  nothing, false},
        DocmdCase{"device 3 stores one zero byte", 3, 4, SizeFrom::kGiven,
                  ZT_NOT_IMPLEMENTED,
                  [](const Expected &) { return std::string(1, '\0'); }, false},
        DocmdCase{"session kind", ZT_CMD_SESSION_KIND, 4, SizeFrom::kGiven,
                  ZT_OK, [](const Expected &) { return word(2); }, false},
        DocmdCase{"addresses, primary first", ZT_CMD_ADDRESSES, 8,
                  SizeFrom::kGiven, ZT_OK,
                  [](const Expected &e) {
                    return word(static_cast<std::uint32_t>(e.primary)) +
                           word(kSecondary);
                  },
                  false},
        DocmdCase{"device 10", 10, 4, SizeFrom::kGiven, ZT_NOT_SUPPORTED,
                  nothing, false},
        DocmdCase{"device 11", 11, 4, SizeFrom::kGiven, ZT_NOT_SUPPORTED,
                  nothing, false},
        DocmdCase{
            "interface type", ZT_CMD_INTERFACE_TYPE, 4, SizeFrom::kGiven, ZT_OK,
            [](const Expected &) { return word(ZT_INTERFACE_TYPE); }, false},
        DocmdCase{"logical unit", ZT_CMD_LOGICAL_UNIT, 4, SizeFrom::kGiven,
                  ZT_OK, [](const Expected &) { return word(kLogicalUnit); },
                  false},
        DocmdCase{"no-op stores nothing", ZT_CMD_NOOP, 4, SizeFrom::kGiven,
                  ZT_OK, nothing, false},
        DocmdCase{"zero", ZT_CMD_ZERO, 4, SizeFrom::kGiven, ZT_OK,
                  [](const Expected &) { return word(0); }, false},
        DocmdCase{"identification, two halves", ZT_CMD_IDENTIFICATION, 4,
                  SizeFrom::kGiven, ZT_OK,
                  [](const Expected &) { return half(14) + half(0x0580); },
                  false},
        DocmdCase{"peer address in too small an area", ZT_CMD_PEER_ADDRESS, 3,
                  SizeFrom::kGiven, ZT_BAD_PARAMETER, nothing, false},
        DocmdCase{
            "peer address", ZT_CMD_PEER_ADDRESS, 4, SizeFrom::kGiven, ZT_OK,
            [](const Expected &) { return std::string("\x7F\x00\x00\x01", 4); },
            false},
        DocmdCase{"peer name without room for its NUL", ZT_CMD_PEER_HOST_NAME,
                  0, SizeFrom::kNameLength, ZT_BAD_PARAMETER, nothing, false},
        DocmdCase{"peer name with a negative size", ZT_CMD_PEER_HOST_NAME, -1,
                  SizeFrom::kGiven, ZT_BAD_PARAMETER, nothing, false},
        DocmdCase{
            "peer name", ZT_CMD_PEER_HOST_NAME, 0, SizeFrom::kNameLengthPlusOne,
            ZT_OK,
            [](const Expected &e) { return e.peerName + std::string(1, '\0'); },
            false},
        DocmdCase{"unsupported 2", 2, 4, SizeFrom::kGiven, ZT_NOT_SUPPORTED,
                  nothing, true},
        DocmdCase{"unsupported 4", 4, 4, SizeFrom::kGiven, ZT_NOT_SUPPORTED,
                  nothing, true},
        DocmdCase{"unsupported 5", 5, 4, SizeFrom::kGiven, ZT_NOT_SUPPORTED,
                  nothing, true},
        DocmdCase{"unsupported 14", 14, 4, SizeFrom::kGiven, ZT_NOT_SUPPORTED,
                  nothing, true},
        DocmdCase{"unsupported 0x40000 on a device", ZT_CMD_SET_ATTRIBUTE, 8,
                  SizeFrom::kGiven, ZT_NOT_SUPPORTED, nothing, true},
        DocmdCase{"unsupported negative", 0xFFFFFFFFu, 4, SizeFrom::kGiven,
                  ZT_NOT_SUPPORTED, nothing, true}));

// ---- Keep-alive and no-delay: set from one byte, read back as one byte.

struct OptionCase {
  const char *name;
  std::uint32_t set;
  std::uint32_t get;
  std::uint8_t byte;  // what the set command is given
  std::uint8_t expected;
  friend std::ostream &operator<<(std::ostream &out, const OptionCase &c) {
    return out << c.name;
  }
};

class DeviceOptionTest : public DriverFixture,
                         public ::testing::WithParamInterface<OptionCase> {
 protected:
  void SetUp() override {
    DriverFixture::SetUp();
    session_ = openDevice();
    ASSERT_NE(session_, nullptr);
  }
  void *session_ = nullptr;
};

TEST_P(DeviceOptionTest, SetThenReadBackOneByte) {
  const OptionCase &row = GetParam();
  // From the opposite state, so that the set is seen to change it.
  std::uint8_t opposite = row.expected ? 0 : 1;
  ASSERT_EQ(module().docmd(session_, 0, row.set, 1, &opposite), ZT_OK);
  std::uint8_t byte = row.byte;
  EXPECT_EQ(module().docmd(session_, 0, row.set, 1, &byte), ZT_OK);
  std::uint8_t area[4] = {kFill, kFill, kFill, kFill};
  EXPECT_EQ(module().docmd(session_, 0, row.get, 4, area), ZT_OK);
  EXPECT_EQ(area[0], row.expected);
  EXPECT_EQ(area[1], kFill);
  EXPECT_EQ(area[2], kFill);
  EXPECT_EQ(area[3], kFill);
  EXPECT_TRUE(logs().empty()) << ::testing::PrintToString(logs());
}

INSTANTIATE_TEST_SUITE_P(
    Options, DeviceOptionTest,
    ::testing::Values(OptionCase{"keep-alive on from 0x80",
                                 ZT_CMD_SET_KEEPALIVE, ZT_CMD_GET_KEEPALIVE,
                                 0x80, 1},
                      OptionCase{"keep-alive on from 1", ZT_CMD_SET_KEEPALIVE,
                                 ZT_CMD_GET_KEEPALIVE, 0x01, 1},
                      OptionCase{"keep-alive off", ZT_CMD_SET_KEEPALIVE,
                                 ZT_CMD_GET_KEEPALIVE, 0, 0},
                      OptionCase{"no-delay on from 0x80", ZT_CMD_SET_NODELAY,
                                 ZT_CMD_GET_NODELAY, 0x80, 1},
                      OptionCase{"no-delay off", ZT_CMD_SET_NODELAY,
                                 ZT_CMD_GET_NODELAY, 0, 0}));

// After the instrument has closed the connection the session has no data
// socket, and every option command fails with a reported socket error.
TEST_F(DeviceOptionTest, OptionCommandsFailAfterTheConnectionIsLost) {
  instrument().closeData();
  ASSERT_EQ(read(session_, 1, 0).status, ZT_NO_CONNECTION);
  for (std::uint32_t command : {ZT_CMD_SET_KEEPALIVE, ZT_CMD_GET_KEEPALIVE,
                                ZT_CMD_SET_NODELAY, ZT_CMD_GET_NODELAY}) {
    clearLogs();
    std::uint8_t area[4] = {1, kFill, kFill, kFill};
    EXPECT_NE(module().docmd(session_, 0, command, 4, area), ZT_OK)
        << "command 0x" << std::hex << command;
    EXPECT_EQ(area[1], kFill);
    const auto texts = logs();
    ASSERT_EQ(texts.size(), 1u) << ::testing::PrintToString(texts);
    EXPECT_EQ(texts[0].rfind("ztsocket: Error #", 0), 0u) << texts[0];
  }
}

}  // namespace
}  // namespace zt::testing
