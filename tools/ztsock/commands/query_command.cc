// ztsock query RESOURCE TEXT...: writes each text and prints the reply to
// it, read up to the termination byte.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tools/ztsock/driver/device_connection.h"
#include "tools/ztsock/driver/reply_reader.h"
#include "tools/ztsock/exit_code.h"
#include "tools/ztsock/subcommand.h"
#include "tools/ztsock/support/cli_options.h"
#include "tools/ztsock/support/escapes.h"

namespace zt::tool {
namespace {

struct QueryOptions {
  ModuleOptions module;
  TalkOptions talk;
  std::string resource;
  std::vector<std::string> texts;
  bool noNewline = false;
};

int runQuery(const QueryOptions &options) {
  if (!options.talk.replyCanEnd()) return kExitUsage;
  // Service requests go to stderr, so that stdout holds the replies alone.
  auto connection = DeviceConnection::open(options.module, options.talk,
                                           options.resource, stderr);
  if (!connection) return kExitFailure;
  DriverSession &session = connection->session();
  const bool terminal = isatty(STDOUT_FILENO) == 1;
  for (const std::string &text : options.texts) {
    std::string bytes = unescape(text);
    if (!options.noNewline) bytes += '\n';
    const std::int32_t wrote = session.write(bytes, options.talk.timeoutMs);
    if (wrote != ZT_OK) {
      printStatusError("write " + escapeForDisplay(bytes), wrote);
      return kExitFailure;
    }
    const Reply reply =
        readReply(session, options.talk.termSetting(), options.talk.timeoutMs);
    std::fwrite(reply.bytes.data(), 1, reply.bytes.size(), stdout);
    // Bytes go out as they came; only a person at a terminal gets the line
    // ended for them.
    if (terminal && !reply.bytes.empty() && reply.bytes.back() != '\n') {
      std::fputc('\n', stdout);
    }
    std::fflush(stdout);
    if (reply.status != ZT_OK) {
      printStatusError("read the reply to " + escapeForDisplay(text),
                       reply.status);
      return kExitFailure;
    }
  }
  const std::int32_t closed = session.close();
  if (closed != ZT_OK) {
    printStatusError("close", closed);
    return kExitFailure;
  }
  return kExitOk;
}

}  // namespace

Subcommand addQueryCommand(CLI::App &parent) {
  auto options = std::make_shared<QueryOptions>();
  CLI::App *app = parent.add_subcommand(
      "query", "write each TEXT to the instrument and print the reply to it");
  addResourceArgument(*app, options->resource,
                      "host:port or TCPIP[board]::host::port::SOCKET");
  app->add_option("text", options->texts,
                  "what to write (escapes such as \\r, \\n, \\xHH allowed); "
                  "each gets a reply")
      ->required();
  app->add_flag("-n,--no-newline", options->noNewline,
                "do not append a line feed to each TEXT");
  addTimeoutOption(*app, options->talk);
  addTermOption(*app, options->talk);
  addControlQueryOption(*app, options->talk);
  addModuleOptions(*app, options->module);
  return {app, [options] { return runQuery(*options); }};
}

}  // namespace zt::tool
