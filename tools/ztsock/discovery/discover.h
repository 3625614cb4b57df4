// Finding the instruments on the local networks within a time bound, with
// nothing but sockets (no daemon): DNS service discovery over multicast DNS
// for _scpi-raw._tcp (whose SRV record gives the raw socket port) and
// _lxi._tcp, and a broadcast of the portmapper's GETPORT for VXI-11, which
// instruments that announce nothing answer. For an LXI announcement or a
// portmapper answer the raw socket port is tried with a TCP connect.
#ifndef ZTSOCK_TOOLS_ZTSOCK_DISCOVERY_DISCOVER_H
#define ZTSOCK_TOOLS_ZTSOCK_DISCOVERY_DISCOVER_H

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "tools/ztsock/discovery/dns_message.h"

namespace zt::tool::discovery {

inline constexpr const char *kScpiRawService = "_scpi-raw._tcp.local";
inline constexpr const char *kLxiService = "_lxi._tcp.local";
// The names of the sources, as listed.
inline constexpr const char *kFromScpiRaw = "mdns:_scpi-raw._tcp";
inline constexpr const char *kFromLxi = "mdns:_lxi._tcp";
inline constexpr const char *kFromPortmapper = "vxi11:portmapper";

struct FoundInstrument {
  std::uint32_t address = 0;  // IPv4, network byte order
  std::uint16_t port = 0;     // the raw socket port
  std::string host;           // the announced host name; "" when none
  std::set<std::string> sources;

  std::string resource() const;  // TCPIP0::<address>::<port>::SOCKET
};

struct DiscoverSettings {
  int timeoutMs = 2000;
  // The raw socket port tried where no announcement names one.
  std::uint16_t probePort = 5025;
};

// Sends the queries on every interface that is up (loopback aside), takes
// the answers and finishes the connects until the timeout, and returns
// what was found in the order of address and port. Holds at most a fixed
// number of answers and instruments, whatever the network sends.
std::vector<FoundInstrument> discover(const DiscoverSettings &settings);

// The instruments the answers name, for the tests of the parsers'
// combination: the records of every answer taken so far, and the source
// of each answer datagram for hosts without an address record.
class AnswerBook {
 public:
  // Adds one multicast DNS answer from the given address.
  void add(const DnsMessage &message, std::uint32_t from);
  // Instruments whose raw port an announcement gives.
  std::vector<FoundInstrument> announced() const;
  // Addresses (and host names) of LXI announcements, whose raw port is
  // to be tried.
  std::vector<FoundInstrument> lxiHosts() const;

 private:
  struct Service {
    std::string instance;
    std::string type;
    std::uint32_t from = 0;
  };
  struct Srv {
    std::string host;
    std::uint16_t port = 0;
  };
  std::uint32_t addressOf(const std::string &host, std::uint32_t from) const;

  std::vector<Service> services_;
  std::vector<std::pair<std::string, Srv>> srv_;
  std::vector<std::pair<std::string, std::uint32_t>> a_;
};

}  // namespace zt::tool::discovery

#endif
