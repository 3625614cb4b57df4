// ztsock discover: lists the instruments that answer on the local networks
// within --timeout, one line each (resource, host name, and with --idn the
// reply to *IDN?), or as JSON for scripts. The finding itself is in
// discovery/; the *IDN? queries go through the driver like every other
// exchange of the tool.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tools/ztsock/discovery/discover.h"
#include "tools/ztsock/discovery/discovery_net.h"
#include "tools/ztsock/driver/reply_reader.h"
#include "tools/ztsock/exit_code.h"
#include "tools/ztsock/subcommand.h"
#include "tools/ztsock/support/cli_options.h"
#include "tools/ztsock/support/escapes.h"
#include "tools/ztsock/support/json_text.h"
#include "tools/ztsock/support/messages.h"

namespace zt::tool {
namespace {

using discovery::FoundInstrument;

struct DiscoverOptions {
  ModuleOptions module;
  std::uint32_t timeoutMs = 2000;
  bool idn = false;
  bool json = false;
  std::uint16_t probePort = 5025;
};

// How long each instrument has for the connect and the reply to *IDN?.
constexpr std::uint32_t kIdnTimeoutMs = 2000;

struct Listed {
  FoundInstrument found;
  bool asked = false;
  std::string idn;     // the reply without its line feed
  std::string failed;  // why there is none
};

// Asks each instrument for its identity through the driver.
void askIdentities(std::vector<Listed> &listed, Driver &driver) {
  const std::string bound = std::to_string(kIdnTimeoutMs);
#ifdef _WIN32
  _putenv_s("ZTSOCK_CONNECT_TIMEOUT_MS", bound.c_str());
#else
  ::setenv("ZTSOCK_CONNECT_TIMEOUT_MS", bound.c_str(), 1);
#endif
  const TermSetting term;
  for (Listed &l : listed) {
    l.asked = true;
    ResourceAddress address;
    address.host = discovery::dottedAddress(l.found.address);
    address.port = l.found.port;
    Opened opened = driver.openDevice(address, nullptr);
    if (opened.status != ZT_OK) {
      l.failed = "open failed: " + std::to_string(opened.status);
      continue;
    }
    const std::int32_t wrote = opened.session.write("*IDN?\n", kIdnTimeoutMs);
    if (wrote != ZT_OK) {
      l.failed = "write failed: " + std::to_string(wrote);
      continue;
    }
    // The identity is one short line; more is not kept.
    const Reply reply = readReply(opened.session, term, kIdnTimeoutMs, 256);
    if (reply.status != ZT_OK) {
      l.failed = "no reply: " + std::to_string(reply.status);
      continue;
    }
    l.idn = reply.bytes;
    l.idn.resize(l.idn.size() - term.terminatorLength(l.idn));
  }
}

std::string asJson(const std::vector<Listed> &listed) {
  std::string out = "[";
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const Listed &l = listed[i];
    out += i == 0 ? "\n  {" : ",\n  {";
    out += "\"resource\": " + jsonString(l.found.resource());
    out += ", \"address\": " +
           jsonString(discovery::dottedAddress(l.found.address));
    out += ", \"port\": " + std::to_string(l.found.port);
    out += ", \"host\": " + jsonString(l.found.host);
    out += ", \"sources\": [";
    bool first = true;
    for (const std::string &s : l.found.sources) {
      out += (first ? "" : ", ") + jsonString(s);
      first = false;
    }
    out += "]";
    if (l.asked) {
      out += ", \"idn\": " + (l.failed.empty() ? jsonString(l.idn) : "null");
    }
    out += "}";
  }
  out += listed.empty() ? "]\n" : "\n]\n";
  return out;
}

int runDiscover(const DiscoverOptions &options) {
  std::unique_ptr<Driver> driver;
  if (options.idn) {
    // Loaded first, so that a missing module costs no waiting.
    driver = loadDriver(options.module);
    if (!driver) return kExitFailure;
  }
  discovery::DiscoverSettings settings;
  settings.timeoutMs = static_cast<int>(options.timeoutMs);
  settings.probePort = options.probePort;
  std::vector<Listed> listed;
  for (FoundInstrument &f : discovery::discover(settings)) {
    listed.push_back(Listed{std::move(f), false, "", ""});
  }
  if (driver) askIdentities(listed, *driver);
  if (options.json) {
    const std::string text = asJson(listed);
    std::fwrite(text.data(), 1, text.size(), stdout);
  } else {
    for (const Listed &l : listed) {
      // Host names and identities come from the network: shown escaped.
      std::string line =
          l.found.resource() + "  " +
          (l.found.host.empty() ? "-" : escapeForDisplay(l.found.host));
      if (l.asked) {
        line += "  " + (l.failed.empty() ? escapeForDisplay(l.idn)
                                         : "(*IDN?: " + l.failed + ")");
      }
      std::printf("%s\n", line.c_str());
    }
  }
  std::fflush(stdout);
  if (listed.empty()) {
    printWarning("no instrument answered within " +
                 std::to_string(options.timeoutMs) + " ms");
  }
  return kExitOk;
}

}  // namespace

Subcommand addDiscoverCommand(CLI::App &parent) {
  auto options = std::make_shared<DiscoverOptions>();
  CLI::App *app = parent.add_subcommand(
      "discover",
      "list the instruments on the local networks: DNS-SD over multicast "
      "DNS (_scpi-raw._tcp, _lxi._tcp) and the VXI-11 portmapper broadcast, "
      "whose answerers' raw socket port is tried; one line each: resource, "
      "host name");
  app->add_option("-t,--timeout", options->timeoutMs,
                  "milliseconds to wait for answers")
      ->capture_default_str()
      ->type_name("MS")
      ->check(CLI::Range(1u, 600000u).description(""));
  app->add_flag("--idn", options->idn,
                "ask each instrument for its identity (*IDN?) through the "
                "driver and show the reply");
  app->add_flag("--json", options->json,
                "print a JSON array for scripts: resource, address, port, "
                "host, sources (and idn)");
  app->add_option("--probe-port", options->probePort,
                  "the raw socket port tried where no announcement names one")
      ->capture_default_str()
      ->type_name("PORT")
      ->check(portValidator(false));
  addModuleOptions(*app, options->module);
  return {app, [options] { return runDiscover(*options); }};
}

}  // namespace zt::tool
