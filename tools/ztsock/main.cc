// ztsock: talks to instruments through the ztsock32 driver module, the way
// a host I/O library does, and shows the driver at work on a scripted
// instrument when there is no hardware.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <exception>
#include <vector>

#include "tools/ztsock/exit_code.h"
#include "tools/ztsock/subcommand.h"

int main(int argc, char **argv) {
  using namespace zt::tool;
  CLI::App app{
      "ztsock: socket instrument I/O through the ztsock32 driver module.\n"
      "Resources are host:port or TCPIP[board]::host::port::SOCKET.",
      "ztsock"};
  app.require_subcommand(1, 1);
  const std::vector<Subcommand> commands = {
      addDemoCommand(app),   addQueryCommand(app), addShellCommand(app),
      addListenCommand(app), addSimCommand(app),   addInfoCommand(app),
      addBenchCommand(app)};

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    // Help is a success; every other parse problem is a usage error, with
    // CLI11's message on stderr.
    return app.exit(e) == 0 ? kExitOk : kExitUsage;
  }
  try {
    for (const Subcommand &command : commands) {
      if (command.app->parsed()) return command.run();
    }
  } catch (const std::exception &e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return kExitFailure;
  }
  return kExitUsage;
}
