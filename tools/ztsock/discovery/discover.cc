#include "tools/ztsock/discovery/discover.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <random>

#include "tools/ztsock/discovery/discovery_net.h"
#include "tools/ztsock/discovery/dns_message.h"
#include "tools/ztsock/discovery/portmap_message.h"

namespace zt::tool::discovery {
namespace {

// Bounds on what a busy or hostile network can make discovery keep.
constexpr std::size_t kMaxRecords = 4096;
constexpr std::size_t kMaxProbes = 256;
constexpr std::size_t kMaxInstruments = 1024;

using Clock = std::chrono::steady_clock;

// The service type of an instance name ("sim1._lxi._tcp.local" has
// "_lxi._tcp.local"), when it is one of ours.
std::optional<std::string> typeOf(const std::string &instance) {
  for (const char *type : {kScpiRawService, kLxiService}) {
    const std::string t = type;
    if (instance.size() > t.size() + 1 &&
        instance[instance.size() - t.size() - 1] == '.' &&
        sameName(instance.substr(instance.size() - t.size()), t)) {
      return t;
    }
  }
  return std::nullopt;
}

template <typename T>
void addBounded(std::vector<T> &list, T item) {
  if (list.size() < kMaxRecords) list.push_back(std::move(item));
}

}  // namespace

std::string FoundInstrument::resource() const {
  return "TCPIP0::" + dottedAddress(address) + "::" + std::to_string(port) +
         "::SOCKET";
}

void AnswerBook::add(const DnsMessage &message, std::uint32_t from) {
  if (!message.response) return;
  for (const DnsRecord &r : message.records) {
    switch (static_cast<DnsType>(r.type)) {
      case DnsType::kPtr:
        if (auto type = typeOf(r.target); type && sameName(r.name, *type)) {
          addBounded(services_, Service{r.target, *type, from});
        }
        break;
      case DnsType::kSrv:
        addBounded(srv_, std::pair{r.name, Srv{r.target, r.port}});
        break;
      case DnsType::kA:
        addBounded(a_, std::pair{r.name, r.address});
        break;
      default:
        break;
    }
  }
}

std::uint32_t AnswerBook::addressOf(const std::string &host,
                                    std::uint32_t from) const {
  for (const auto &[name, address] : a_) {
    if (sameName(name, host) && address != 0) return address;
  }
  // A responder that left out the address record answered from it.
  return from;
}

std::vector<FoundInstrument> AnswerBook::announced() const {
  std::vector<FoundInstrument> out;
  for (const Service &s : services_) {
    if (s.type != kScpiRawService) continue;
    for (const auto &[name, srv] : srv_) {
      if (!sameName(name, s.instance) || srv.port == 0) continue;
      FoundInstrument f;
      f.address = addressOf(srv.host, s.from);
      f.port = srv.port;
      f.host = srv.host;
      f.sources.insert(kFromScpiRaw);
      out.push_back(std::move(f));
      break;
    }
  }
  return out;
}

std::vector<FoundInstrument> AnswerBook::lxiHosts() const {
  std::vector<FoundInstrument> out;
  for (const Service &s : services_) {
    if (s.type != kLxiService) continue;
    FoundInstrument f;
    f.address = s.from;
    for (const auto &[name, srv] : srv_) {
      if (sameName(name, s.instance)) {
        f.host = srv.host;
        f.address = addressOf(srv.host, s.from);
        break;
      }
    }
    f.sources.insert(kFromLxi);
    out.push_back(std::move(f));
  }
  return out;
}

std::vector<FoundInstrument> discover(const DiscoverSettings &settings) {
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline =
      start + std::chrono::milliseconds(settings.timeoutMs);
  // UDP may lose a query; it is sent once more halfway.
  const Clock::time_point resend =
      start + std::chrono::milliseconds(settings.timeoutMs / 2);
  std::optional<UdpSocket> mdns = UdpSocket::open();
  std::optional<UdpSocket> portmap = UdpSocket::open();
  std::random_device random;
  const auto id = static_cast<std::uint16_t>(random());
  const std::uint32_t xid = random();
  const std::vector<std::uint8_t> query =
      buildServiceQuery({kScpiRawService, kLxiService}, id);
  const std::vector<std::uint8_t> call = buildGetPortCall(xid);
  const std::vector<LocalInterface> interfaces = localInterfaces();
  const auto sendQueries = [&] {
    for (const LocalInterface &i : interfaces) {
      if (mdns && i.multicast) {
        mdns->sendTo(query, toNetworkOrder(kMdnsGroup), kMdnsPort, i.address);
      }
      if (portmap && i.broadcast != 0) {
        portmap->sendTo(call, i.broadcast, kPortmapPort);
      }
    }
  };
  sendQueries();
  bool resent = false;

  AnswerBook book;
  std::map<std::pair<std::uint32_t, std::uint16_t>, FoundInstrument> found;
  struct Probe {
    TcpProbe socket;
    FoundInstrument instrument;
  };
  std::vector<Probe> probes;
  std::set<std::uint32_t> probed;
  const auto keep = [&](FoundInstrument f) {
    const auto key = std::pair{f.address, f.port};
    auto it = found.find(key);
    if (it == found.end()) {
      if (found.size() < kMaxInstruments) found.emplace(key, std::move(f));
      return;
    }
    it->second.sources.insert(f.sources.begin(), f.sources.end());
    if (it->second.host.empty()) it->second.host = f.host;
  };
  const auto probe = [&](FoundInstrument f) {
    if (f.address == 0 || probed.size() >= kMaxProbes ||
        !probed.insert(f.address).second) {
      // Already tried: what is learned now joins the result if it answered.
      auto it = found.find({f.address, settings.probePort});
      if (it != found.end()) {
        f.port = settings.probePort;
        keep(std::move(f));
      }
      return;
    }
    f.port = settings.probePort;
    if (std::optional<TcpProbe> p = TcpProbe::start(f.address, f.port)) {
      probes.push_back(Probe{std::move(*p), std::move(f)});
    }
  };

  for (;;) {
    const Clock::time_point now = Clock::now();
    if (now >= deadline) break;
    if (!resent && now >= resend) {
      sendQueries();
      resent = true;
    }
    const Clock::time_point until = resent ? deadline : resend;
    std::vector<Watch> watches;
    if (mdns) watches.push_back({mdns->fd(), false, false});
    if (portmap) watches.push_back({portmap->fd(), false, false});
    const std::size_t watchedProbes = probes.size();
    for (const Probe &p : probes)
      watches.push_back({p.socket.fd(), true, false});
    waitForAny(watches,
               static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(
                                    until - Clock::now())
                                    .count()));
    std::size_t w = 0;
    if (mdns && watches[w++].ready) {
      while (std::optional<Datagram> d = mdns->receive()) {
        if (std::optional<DnsMessage> m = parseDnsMessage(d->bytes)) {
          book.add(*m, d->from);
        }
      }
      for (FoundInstrument &f : book.announced()) keep(std::move(f));
      for (FoundInstrument &f : book.lxiHosts()) probe(std::move(f));
    }
    if (portmap && watches[w++].ready) {
      while (std::optional<Datagram> d = portmap->receive()) {
        if (d->fromPort == kPortmapPort && parseGetPortReply(d->bytes, xid)) {
          FoundInstrument f;
          f.address = d->from;
          f.sources.insert(kFromPortmapper);
          probe(std::move(f));
        }
      }
    }
    // The probes begun by this pass's answers come after those watched.
    std::vector<Probe> pending;
    for (std::size_t i = 0; i < probes.size(); ++i) {
      Probe &p = probes[i];
      if (i >= watchedProbes || !watches[w++].ready) {
        pending.push_back(std::move(p));
      } else if (p.socket.connected()) {
        keep(std::move(p.instrument));
      }
    }
    probes = std::move(pending);
  }
  std::vector<FoundInstrument> out;
  for (auto &[key, f] : found) out.push_back(std::move(f));
  return out;
}

}  // namespace zt::tool::discovery
