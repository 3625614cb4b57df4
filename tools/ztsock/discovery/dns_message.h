// The multicast DNS messages of service discovery: the query the tool
// sends for instrument service types, and the parse of the answers that
// come back. Answers come from any machine on the network, so the parser
// takes nothing on trust: every length is checked against the message,
// compressed names may only point backwards, and a name is at most 255
// bytes.
#ifndef ZTSOCK_TOOLS_ZTSOCK_DISCOVERY_DNS_MESSAGE_H
#define ZTSOCK_TOOLS_ZTSOCK_DISCOVERY_DNS_MESSAGE_H

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zt::tool::discovery {

enum class DnsType : std::uint16_t {
  kA = 1,
  kPtr = 12,
  kTxt = 16,
  kSrv = 33,
};

// The multicast DNS group and port.
inline constexpr std::uint32_t kMdnsGroup = 0xE00000FBu;  // 224.0.0.251
inline constexpr std::uint16_t kMdnsPort = 5353;

// One resource record of an answer, with the parts the tool uses decoded.
// Names are the labels joined by '.', without the final dot, the label
// bytes as they came (they may hold any byte; show them escaped).
struct DnsRecord {
  std::string name;
  std::uint16_t type = 0;
  std::string target;         // PTR: the instance; SRV: the host
  std::uint16_t port = 0;     // SRV
  std::uint32_t address = 0;  // A: IPv4, network byte order
};

struct DnsMessage {
  std::uint16_t id = 0;
  bool response = false;
  std::vector<DnsRecord> records;  // answers, authority and additional
};

// A standard query with one PTR question for each service type (such as
// "_scpi-raw._tcp.local"), asking for unicast answers. Types must be
// dot-separated labels of 1..63 bytes.
std::vector<std::uint8_t> buildServiceQuery(
    const std::vector<std::string> &serviceTypes, std::uint16_t id);

// Parses a whole message; nullopt when anything in it is malformed or cut
// short. Records of types the tool does not use are skipped.
std::optional<DnsMessage> parseDnsMessage(std::span<const std::uint8_t> bytes);

// Whether two names are equal as DNS compares them (ASCII case ignored).
bool sameName(const std::string &a, const std::string &b);

}  // namespace zt::tool::discovery

#endif
