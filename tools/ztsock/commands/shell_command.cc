// ztsock shell RESOURCE: an interactive session with an instrument. A line
// ending in '?' is a query (written, then its reply printed); any other line
// is written. Works on a terminal (with line editing) and from a pipe.
#include <cstdio>
#include <memory>
#include <string>

#include "tools/ztsock/driver/device_connection.h"
#include "tools/ztsock/driver/reply_reader.h"
#include "tools/ztsock/exit_code.h"
#include "tools/ztsock/subcommand.h"
#include "tools/ztsock/support/cli_options.h"
#include "tools/ztsock/support/escapes.h"
#include "tools/ztsock/support/line_reader.h"

namespace zt::tool {
namespace {

struct ShellOptions {
  ModuleOptions module;
  TalkOptions talk;
  std::string resource;
};

// Leaves the shell; chosen so that no instrument command looks like it.
constexpr std::string_view kQuitCommand = "\\q";

std::string trimmed(const std::string &line) {
  const std::size_t first = line.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  const std::size_t last = line.find_last_not_of(" \t");
  return line.substr(first, last - first + 1);
}

int runShell(const ShellOptions &options) {
  if (!options.talk.replyCanEnd()) return kExitUsage;
  auto connection = DeviceConnection::open(options.module, options.talk,
                                           options.resource, stdout);
  if (!connection) return kExitFailure;
  DriverSession &session = connection->session();
  LineReader input("ztsock> ");
  if (input.interactive()) {
    std::printf(
        "connected to %s. A line ending in ? is a query, any other "
        "is written; %s or end of input leaves.\n",
        connection->address().display().c_str(),
        std::string(kQuitCommand).c_str());
  }

  bool failed = false;
  while (std::optional<std::string> read = input.next()) {
    const std::string line = trimmed(*read);
    if (line.empty()) continue;
    if (line == kQuitCommand) break;
    const std::int32_t wrote =
        session.write(line + "\n", options.talk.timeoutMs);
    if (wrote != ZT_OK) {
      printStatusError("write " + escapeForDisplay(line), wrote);
      failed = true;
      continue;
    }
    if (line.back() != '?') continue;
    const Reply reply =
        readReply(session, options.talk.termSetting(), options.talk.timeoutMs);
    std::fwrite(reply.bytes.data(), 1, reply.bytes.size(), stdout);
    if (!reply.bytes.empty() && reply.bytes.back() != '\n') {
      std::fputc('\n', stdout);
    }
    std::fflush(stdout);
    if (reply.status != ZT_OK) {
      printStatusError("read the reply to " + escapeForDisplay(line),
                       reply.status);
      failed = true;
    }
  }
  const std::int32_t closed = session.close();
  if (closed != ZT_OK) {
    printStatusError("close", closed);
    failed = true;
  }
  return failed ? kExitFailure : kExitOk;
}

}  // namespace

Subcommand addShellCommand(CLI::App &parent) {
  auto options = std::make_shared<ShellOptions>();
  CLI::App *app = parent.add_subcommand(
      "shell",
      "talk to the instrument line by line: a line ending in ? is a query, "
      "any other is written (\\q or end of input leaves)");
  addResourceArgument(*app, options->resource,
                      "host:port or TCPIP[board]::host::port::SOCKET");
  addTimeoutOption(*app, options->talk);
  addTermOption(*app, options->talk);
  addControlQueryOption(*app, options->talk);
  addModuleOptions(*app, options->module);
  return {app, [options] { return runShell(*options); }};
}

}  // namespace zt::tool
