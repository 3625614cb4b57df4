// ztsock shell RESOURCE: an interactive session with an instrument. A line
// whose first word ends in '?' is a query (written, then its reply
// printed); any other line is written. A reply that starts with '#' and a
// digit is read as a binary block and shown as a hex dump. Works on a
// terminal (with line editing and a history file), from a pipe, and from a
// file of commands (--file).
#include <cstdio>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "tools/ztsock/commands/exchange.h"
#include "tools/ztsock/driver/device_connection.h"
#include "tools/ztsock/exit_code.h"
#include "tools/ztsock/subcommand.h"
#include "tools/ztsock/support/cli_options.h"
#include "tools/ztsock/support/escapes.h"
#include "tools/ztsock/support/line_reader.h"
#include "tools/ztsock/support/messages.h"
#include "tools/ztsock/support/prompt_notices.h"
#include "tools/ztsock/support/query_text.h"

namespace zt::tool {
namespace {

struct ShellOptions {
  ModuleOptions module;
  TalkOptions talk;
  std::string resource;
  std::string file;  // --file; "" reads standard input
  bool stopOnError = false;
};

// Leaves the shell; chosen so that no instrument command looks like it.
constexpr std::string_view kQuitCommand = "\\q";
// How much of a block the shell shows; the whole payload is for
// `ztsock query --block -o FILE`.
constexpr std::uint64_t kShownBlockBytes = 512;

std::string trimmed(const std::string &line) {
  const std::size_t first = line.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  const std::size_t last = line.find_last_not_of(" \t");
  return line.substr(first, last - first + 1);
}

int runShell(const ShellOptions &options) {
  if (!options.talk.replyCanEnd()) return kExitUsage;
  std::unique_ptr<LineReader> input;
  try {
    input = std::make_unique<LineReader>("ztsock> ", options.file);
  } catch (const std::bad_alloc &) {
    throw;  // main says it
  } catch (const std::exception &e) {
    printError(e.what());
    return kExitFailure;
  }
  // At a terminal's prompt a service request is printed above the prompt
  // by the shell's thread; from a pipe or a file it is printed at once.
  PromptNotices notices;
  auto connection = input->interactive()
                        ? DeviceConnection::open(
                              options.module, options.talk, options.resource,
                              [&notices] {
                                notices.post(
                                    "srq: service request from the "
                                    "instrument");
                              })
                        : DeviceConnection::open(options.module, options.talk,
                                                 options.resource, stdout);
  if (input->interactive()) input->setNotices(&notices);
  if (!connection) return kExitFailure;
  DriverSession &session = connection->session();
  if (input->interactive()) {
    std::printf(
        "connected to %s. A line whose first word ends in ? is a query, any "
        "other is written, # starts a comment; %s or end of input leaves.\n",
        connection->address().display().c_str(),
        std::string(kQuitCommand).c_str());
  }
  PeerOutput replies(stdout, escapesFor(stdout, options.talk.raw));
  BlockOutput blocks;
  blocks.hex = true;
  blocks.hexLimit = kShownBlockBytes;
  blocks.required = false;
  blocks.replies = &replies;
  blocks.terminal = true;

  bool failed = false;
  while (std::optional<std::string> read = input->next()) {
    const std::string line = trimmed(*read);
    if (line.empty() || line.front() == '#') continue;
    if (line == kQuitCommand) break;
    bool ok = writeText(session, line, options.talk);
    if (ok && isQuery(line)) {
      ok = readAndWriteBlock(session, line, options.talk, blocks);
    }
    if (!ok) {
      failed = true;
      if (options.stopOnError) break;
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
      "talk to the instrument line by line: a line whose first word ends in "
      "? is a query, any other is written, # starts a comment (\\q or end of "
      "input leaves); block replies are shown as hex dumps");
  addResourceArgument(*app, options->resource,
                      "host:port or TCPIP[board]::host::port::SOCKET");
  app->add_option("-f,--file", options->file,
                  "read the lines from FILE instead of standard input")
      ->type_name("FILE");
  app->add_flag("--stop-on-error", options->stopOnError,
                "stop at the first line that fails (exit status 1)");
  addWriteTermOption(*app, options->talk);
  addTimeoutOption(*app, options->talk);
  addOpenTimeoutOption(*app, options->talk);
  addTermOption(*app, options->talk);
  addConnectionOptions(*app, options->talk);
  addRawOption(*app, options->talk);
  addControlQueryOption(*app, options->talk);
  addModuleOptions(*app, options->module);
  return {app, [options] { return runShell(*options); }};
}

}  // namespace zt::tool
