// ztsock: talks to instruments through the ztsock32 driver module, the way
// a host I/O library does, and shows the driver at work on a scripted
// instrument when there is no hardware.
#include <CLI/CLI.hpp>
#include <cstdio>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "tools/ztsock/exit_code.h"
#include "tools/ztsock/subcommand.h"
#include "tools/ztsock/support/messages.h"

namespace {

using namespace zt::tool;

// CLI11's own messages, given the tool's prefix like every other error.
std::string failureMessage(const CLI::App *app, const CLI::Error &e) {
  std::string text(kErrorPrefix);
  text += e.what();
  text += "\nRun '";
  text += app->get_name();
  text += " --help' for more information.\n";
  return text;
}

// A first word that names no subcommand is a misspelt one far more often
// than anything else; CLI11 alone would only say that one is required.
bool refuseUnknownSubcommand(const CLI::App &app, int argc, char **argv) {
  if (argc < 2 || argv[1][0] == '-') return false;
  for (const CLI::App *sub : app.get_subcommands({})) {
    if (sub->check_name(argv[1])) return false;
  }
  std::string names;
  for (const CLI::App *sub : app.get_subcommands({})) {
    if (!names.empty()) names += ", ";
    names += sub->get_name();
  }
  printError("unknown subcommand '" + std::string(argv[1]) + "' (one of " +
             names + ")");
  return true;
}

int run(int argc, char **argv) {
  CLI::App app{
      "ztsock: socket instrument I/O through the ztsock32 driver module.\n"
      "Resources are host:port or TCPIP[board]::host::port::SOCKET.",
      "ztsock"};
  app.require_subcommand(1, 1);
  app.failure_message(failureMessage);
  bool version = false;
  app.add_flag("--version", version,
               "print the tool's version and the driver module it finds");
  const std::vector<Subcommand> commands = buildSubcommands(app);

  // Both stand alone: no subcommand is required with them. --man is for
  // the build, which installs the page it prints; it is not in --help.
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    return printVersion();
  }
  if (argc == 2 && std::strcmp(argv[1], "--man") == 0) {
    const std::string page = manPage(app);
    std::fwrite(page.data(), 1, page.size(), stdout);
    return kExitOk;
  }
  if (refuseUnknownSubcommand(app, argc, argv)) return kExitUsage;
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    // Help is a success; every other parse problem is a usage error, with
    // the message on stderr.
    return app.exit(e) == 0 ? kExitOk : kExitUsage;
  }
  try {
    for (const Subcommand &command : commands) {
      if (command.app->parsed()) return command.run();
    }
  } catch (const std::bad_alloc &) {
    throw;
  } catch (const std::exception &e) {
    printError(e.what());
    return kExitFailure;
  }
  return kExitUsage;
}

}  // namespace

int main(int argc, char **argv) {
#ifdef _WIN32
  // Bytes as the instrument sent them and line feeds as on other systems:
  // the C runtime would add a carriage return before every line feed, and
  // a block written to stdout would arrive changed.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  // Out of memory anywhere is the tool's own failure, said in its own
  // words; the line is written without allocating.
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc &) {
    std::fputs("ztsock: error: out of memory\n", stderr);
    return kExitFailure;
  }
}
