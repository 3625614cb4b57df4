// ztsock sim: the scripted instrument on its own, to try the tool or a host
// against, until SIGINT or SIGTERM.
#include <cstdio>
#include <memory>

#include "tools/sim/command_set.h"
#include "tools/sim/instrument.h"
#include "tools/ztsock/exit_code.h"
#include "tools/ztsock/subcommand.h"
#include "tools/ztsock/support/cli_options.h"
#include "tools/ztsock/support/escapes.h"
#include "tools/ztsock/support/messages.h"
#include "tools/ztsock/support/stop_signals.h"

namespace zt::tool {
namespace {

struct SimOptions {
  std::uint16_t port = 0;
  std::uint16_t controlPort = 0;
};

int runSim(const SimOptions &options) {
  // Before the instrument's thread exists, so that it inherits the mask.
  StopSignals signals;
  sim::InstrumentOptions instrumentOptions;
  instrumentOptions.port = options.port;
  instrumentOptions.controlPort = options.controlPort;
  // Nobody inspects what a standalone instrument received.
  instrumentOptions.record = false;
  sim::Instrument instrument(instrumentOptions);
  try {
    instrument.start();
  } catch (const std::exception &e) {
    printError(std::string("cannot start the instrument: ") + e.what());
    return kExitFailure;
  }
  std::printf("listening on 127.0.0.1:%u (control %u)\n",
              static_cast<unsigned>(instrument.port()),
              static_cast<unsigned>(instrument.controlPort()));
  std::printf("resource TCPIP0::127.0.0.1::%u::SOCKET, control query '%s'\n",
              static_cast<unsigned>(instrument.port()),
              escapeForDisplay(sim::kDefaultControlQuery).c_str());
  std::printf(
      "commands: *IDN?, ECHO? text, DATA? N, DATA:TEXT? N, CURV? N, "
      "CURV:INDEF? N, SRQ:RAISE, "
      "DCL:RAISE\n");
  std::fflush(stdout);
  const int signal = signals.wait();
  instrument.stop();
  std::printf("stopped by signal %d\n", signal);
  return kExitOk;
}

}  // namespace

Subcommand addSimCommand(CLI::App &parent) {
  auto options = std::make_shared<SimOptions>();
  CLI::App *app = parent.add_subcommand(
      "sim",
      "serve the scripted instrument on 127.0.0.1 until SIGINT or SIGTERM");
  app->add_option("-p,--port", options->port,
                  "data port (default 0: an ephemeral one)")
      ->check(portValidator(true));
  app->add_option("--control-port", options->controlPort,
                  "control port (default 0: an ephemeral one)")
      ->check(portValidator(true));
  return {app, [options] { return runSim(*options); }};
}

}  // namespace zt::tool
