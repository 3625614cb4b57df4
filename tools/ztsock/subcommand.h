// Subcommand: one verb of the ztsock tool, registered on the main parser.
// Each verb lives in its own commands/<verb>_command.cc (bench in bench/) and
// keeps its parsed options alive in the run function it hands back.
#ifndef ZTSOCK_TOOLS_ZTSOCK_SUBCOMMAND_H
#define ZTSOCK_TOOLS_ZTSOCK_SUBCOMMAND_H

#include <CLI/CLI.hpp>
#include <functional>
#include <string>
#include <vector>

namespace zt::tool {

struct Subcommand {
  CLI::App *app = nullptr;
  std::function<int()> run;  // runs after a successful parse; an ExitCode
};

Subcommand addDemoCommand(CLI::App &parent);
Subcommand addQueryCommand(CLI::App &parent);
Subcommand addWriteCommand(CLI::App &parent);
Subcommand addShellCommand(CLI::App &parent);
Subcommand addListenCommand(CLI::App &parent);
Subcommand addSimCommand(CLI::App &parent);
Subcommand addInfoCommand(CLI::App &parent);
Subcommand addBenchCommand(CLI::App &parent);
Subcommand addDiscoverCommand(CLI::App &parent);

// Every subcommand, registered on app in the order --help lists them.
std::vector<Subcommand> buildSubcommands(CLI::App &app);

// The text --version prints: the tool's version and the driver module it
// finds, with the name the module gives itself. Returns the exit code.
int printVersion();

// The manual page of app and its subcommands, in roff, made from the same
// texts as --help.
std::string manPage(const CLI::App &app);

}  // namespace zt::tool

#endif
