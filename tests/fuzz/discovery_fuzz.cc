// The parsers of ztsock discover's answers, which come from any machine on
// the network: multicast DNS messages and portmapper replies. The first
// byte chooses the parser, the rest is the datagram. Checked: no input
// crashes or reads outside the datagram (ASan), every name a parse gives
// fits DNS's 255 bytes, records are never more than the datagram could
// hold, and what the instruments list makes of an answer names only ports
// the answer gave.
#include <cstddef>
#include <cstdint>
#include <span>

#include "tests/fuzz/harness.h"
#include "tools/ztsock/discovery/discover.h"
#include "tools/ztsock/discovery/dns_message.h"
#include "tools/ztsock/discovery/portmap_message.h"

namespace zt::fuzz {
namespace {

using namespace zt::tool::discovery;

constexpr std::uint32_t kXid = 0x5a7d2b11;
// The smallest record: a one-byte root name and ten bytes of fixed fields.
constexpr std::size_t kSmallestRecord = 11;

void checkDns(std::span<const std::uint8_t> bytes) {
  const std::optional<DnsMessage> m = parseDnsMessage(bytes);
  if (!m) return;
  FUZZ_CHECK(m->records.size() <= bytes.size() / kSmallestRecord,
             "%zu records from %zu bytes", m->records.size(), bytes.size());
  for (const DnsRecord &r : m->records) {
    FUZZ_CHECK(r.name.size() <= 255 && r.target.size() <= 255,
               "name of %zu, target of %zu bytes", r.name.size(),
               r.target.size());
  }
  AnswerBook book;
  book.add(*m, 0x0100000a);
  for (const FoundInstrument &f : book.announced()) {
    bool given = false;
    for (const DnsRecord &r : m->records) {
      given = given || (r.type == static_cast<std::uint16_t>(DnsType::kSrv) &&
                        r.port == f.port);
    }
    FUZZ_CHECK(given && f.port != 0, "port %u not in the answer", f.port);
  }
}

void checkPortmap(std::span<const std::uint8_t> bytes) {
  const std::optional<std::uint16_t> port = parseGetPortReply(bytes, kXid);
  if (!port) return;
  FUZZ_CHECK(*port != 0, "port 0 taken for a registered service");
  FUZZ_CHECK(bytes.size() >= 24, "a reply of %zu bytes taken", bytes.size());
}

}  // namespace
}  // namespace zt::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> datagram(data + 1, size - 1);
  if ((data[0] & 1) == 0) {
    zt::fuzz::checkDns(datagram);
  } else {
    zt::fuzz::checkPortmap(datagram);
  }
  return 0;
}
