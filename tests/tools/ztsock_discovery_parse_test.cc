// The parsers of discovery's answers and what the list makes of them: each
// row a datagram as it may come off the network and what must be taken
// from it, hostile ones included (loops, pointers forward, lengths past the
// end).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tools/ztsock/discovery/discover.h"
#include "tools/ztsock/discovery/discovery_net.h"
#include "tools/ztsock/discovery/dns_message.h"
#include "tools/ztsock/discovery/portmap_message.h"

namespace zt::tool::discovery {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes operator+(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes u16(std::uint16_t v) {
  return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}
Bytes u32(std::uint32_t v) { return u16(v >> 16) + u16(v & 0xFFFF); }

Bytes name(const std::string &dotted) {
  Bytes out;
  std::size_t from = 0;
  while (from < dotted.size()) {
    std::size_t dot = dotted.find('.', from);
    if (dot == std::string::npos) dot = dotted.size();
    out.push_back(static_cast<std::uint8_t>(dot - from));
    out.insert(out.end(), dotted.begin() + static_cast<long>(from),
               dotted.begin() + static_cast<long>(dot));
    from = dot + 1;
  }
  out.push_back(0);
  return out;
}

Bytes header(std::uint16_t answers, std::uint16_t questions = 0) {
  return u16(0) + u16(0x8400) + u16(questions) + u16(answers) + u16(0) + u16(0);
}

Bytes record(const Bytes &owner, std::uint16_t type, const Bytes &data) {
  return owner + u16(type) + u16(0x8001) + u32(120) +
         u16(static_cast<std::uint16_t>(data.size())) + data;
}

// An answer for one instrument: PTR, SRV (port) and A; the instance's name
// is written once and pointed at (offset 12 + the PTR's owner and fixed
// fields) by the SRV record.
Bytes announcement(std::uint16_t port, bool withAddress = true) {
  const Bytes type = name("_scpi-raw._tcp.local");
  const Bytes instance = name("scope._scpi-raw._tcp.local");
  const std::uint16_t instanceAt =
      static_cast<std::uint16_t>(12 + type.size() + 10);
  Bytes out = header(withAddress ? 3 : 2);
  out = out + record(type, 12, instance);
  out = out + record(u16(0xC000 | instanceAt), 33,
                     u16(0) + u16(0) + u16(port) + name("scope.local"));
  if (withAddress) out = out + record(name("scope.local"), 1, {192, 0, 2, 7});
  return out;
}

struct DnsCase {
  const char *name;
  Bytes bytes;
  bool parses;
  std::vector<std::string> resources;  // what the list makes of it
  friend std::ostream &operator<<(std::ostream &os, const DnsCase &c) {
    return os << c.name;
  }
};

class DnsParse : public ::testing::TestWithParam<DnsCase> {};

TEST_P(DnsParse, TakesWhatTheAnswerSaysAndNothingElse) {
  const DnsCase &c = GetParam();
  const std::optional<DnsMessage> m = parseDnsMessage(c.bytes);
  ASSERT_EQ(m.has_value(), c.parses);
  if (!m) return;
  AnswerBook book;
  // The answer's sender, for an answer without an address record.
  book.add(*m, 0x0A00000A);
  std::vector<std::string> resources;
  for (const FoundInstrument &f : book.announced()) {
    resources.push_back(f.resource());
  }
  EXPECT_EQ(resources, c.resources);
}

const Bytes kFull = announcement(5025);

INSTANTIATE_TEST_SUITE_P(
    Answers, DnsParse,
    ::testing::Values(
        DnsCase{
            "Announcement", kFull, true, {"TCPIP0::192.0.2.7::5025::SOCKET"}},
        DnsCase{"NoAddressRecordTakesTheSender",
                announcement(5025, false),
                true,
                {"TCPIP0::10.0.0.10::5025::SOCKET"}},
        DnsCase{"PortZeroIsNone", announcement(0), true, {}},
        DnsCase{"CutShort", Bytes(kFull.begin(), kFull.end() - 3), false, {}},
        DnsCase{"HeaderOnly", header(0), true, {}},
        DnsCase{"ShorterThanAHeader", Bytes{0, 1, 2}, false, {}},
        DnsCase{"CountBeyondTheRecords", header(9), false, {}},
        // A name that points at itself, and one that points forward.
        DnsCase{"PointerLoop",
                header(1) + u16(0xC00C) + u16(1) + u16(1) + u32(0) + u16(4) +
                    Bytes{1, 2, 3, 4},
                false,
                {}},
        DnsCase{"PointerForward",
                header(1) + u16(0xC020) + u16(1) + u16(1) + u32(0) + u16(4) +
                    Bytes{1, 2, 3, 4} + name("x"),
                false,
                {}},
        DnsCase{"ReservedLabelType",
                header(1) + Bytes{0x40, 0} + u16(1) + u16(1) + u32(0) + u16(4) +
                    Bytes{1, 2, 3, 4},
                false,
                {}},
        DnsCase{
            "NameLongerThan255",
            header(1) +
                name(std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                     std::string(63, 'c') + "." + std::string(63, 'd')) +
                u16(1) + u16(1) + u32(0) + u16(4) + Bytes{1, 2, 3, 4},
            false,
            {}},
        DnsCase{"AddressOfWrongLength",
                header(1) + record(name("h.local"), 1, {1, 2, 3}),
                false,
                {}},
        DnsCase{"SrvNameRunsPastItsData",
                header(1) + record(name("i._scpi-raw._tcp.local"), 33,
                                   u16(0) + u16(0) + u16(5025) + Bytes{5, 'a'}),
                false,
                {}},
        DnsCase{"UnknownTypesAreSkipped",
                header(1, 0) + record(name("x.local"), 99, {1, 2, 3}),
                true,
                {}},
        DnsCase{"AQueryIsNoAnswer",
                u16(0) + u16(0) + u16(0) + u16(3) + u16(0) + u16(0) +
                    Bytes(kFull.begin() + 12, kFull.end()),
                true,
                {}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(DnsQuery, AsksForEachServiceTypeAndParsesAsAQuestion) {
  const Bytes q = buildServiceQuery({kScpiRawService, kLxiService}, 0x1234);
  EXPECT_EQ(Bytes(q.begin(), q.begin() + 12),
            u16(0x1234) + u16(0) + u16(2) + u16(0) + u16(0) + u16(0));
  EXPECT_EQ(Bytes(q.begin() + 12, q.end()),
            name(kScpiRawService) + u16(12) + u16(0x8001) + name(kLxiService) +
                u16(12) + u16(0x8001));
  const std::optional<DnsMessage> m = parseDnsMessage(q);
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->response);
  EXPECT_TRUE(m->records.empty());
}

constexpr std::uint32_t kXid = 77;

struct PortmapCase {
  const char *name;
  Bytes bytes;
  std::optional<std::uint16_t> port;
  friend std::ostream &operator<<(std::ostream &os, const PortmapCase &c) {
    return os << c.name;
  }
};

class PortmapParse : public ::testing::TestWithParam<PortmapCase> {};

TEST_P(PortmapParse, TakesOnlyASuccessfulReplyToItsCall) {
  EXPECT_EQ(parseGetPortReply(GetParam().bytes, kXid), GetParam().port);
}

const Bytes kReplyHead = u32(kXid) + u32(1) + u32(0);

INSTANTIATE_TEST_SUITE_P(
    Replies, PortmapParse,
    ::testing::Values(
        PortmapCase{"Success",
                    kReplyHead + u32(0) + u32(0) + u32(0) + u32(1024), 1024},
        PortmapCase{
            "WithAVerifierBody",
            kReplyHead + u32(1) + u32(5) + Bytes(8, 0) + u32(0) + u32(1024),
            1024},
        PortmapCase{"OtherCall",
                    u32(kXid + 1) + u32(1) + u32(0) + u32(0) + u32(0) + u32(0) +
                        u32(1024),
                    std::nullopt},
        PortmapCase{"NotRegistered",
                    kReplyHead + u32(0) + u32(0) + u32(0) + u32(0),
                    std::nullopt},
        PortmapCase{"PortBeyond65535",
                    kReplyHead + u32(0) + u32(0) + u32(0) + u32(70000),
                    std::nullopt},
        PortmapCase{"Denied", u32(kXid) + u32(1) + u32(1) + u32(0) + u32(0),
                    std::nullopt},
        PortmapCase{"ProgramUnavailable",
                    kReplyHead + u32(0) + u32(0) + u32(1) + u32(1024),
                    std::nullopt},
        PortmapCase{"VerifierPastTheEnd", kReplyHead + u32(0) + u32(0xFFFFFFF0),
                    std::nullopt},
        PortmapCase{"CutShort", kReplyHead + u32(0) + u32(0) + u32(0),
                    std::nullopt},
        // The call itself, as a broadcast comes back to its own sender.
        PortmapCase{"OurOwnCall", buildGetPortCall(kXid), std::nullopt}),
    [](const auto &info) { return std::string(info.param.name); });

// Addresses are kept in network order: the first part is the first byte in
// memory, whatever the machine's own order.
TEST(NetworkAddress, HostOrderTurnsIntoBytesMostSignificantFirst) {
  struct Row {
    std::uint32_t hostOrder;
    std::uint8_t bytes[4];
    const char *dotted;
  };
  const Row rows[] = {
      {0x0ADC0001u, {10, 220, 0, 1}, "10.220.0.1"},
      {0xE00000FBu, {224, 0, 0, 251}, "224.0.0.251"},
      {0x00000000u, {0, 0, 0, 0}, "0.0.0.0"},
      {0xFFFFFFFFu, {255, 255, 255, 255}, "255.255.255.255"},
      {0x7F000102u, {127, 0, 1, 2}, "127.0.1.2"},
  };
  for (const Row &row : rows) {
    const std::uint32_t wire = toNetworkOrder(row.hostOrder);
    std::uint8_t bytes[4];
    std::memcpy(bytes, &wire, sizeof bytes);
    EXPECT_EQ(0, std::memcmp(bytes, row.bytes, sizeof bytes)) << row.dotted;
    EXPECT_EQ(dottedAddress(wire), row.dotted);
  }
}

}  // namespace
}  // namespace zt::tool::discovery
