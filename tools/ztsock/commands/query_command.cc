// ztsock query RESOURCE TEXT...: writes each text in order and prints the
// reply to each query among them (a text whose first word ends in '?'); the
// others are only written. A reply that starts with a block header is read
// as a binary block; with --block every reply must be one, with --text
// none is taken for one.
//
// ztsock write RESOURCE TEXT...: writes each text and reads nothing.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tools/ztsock/commands/exchange.h"
#include "tools/ztsock/driver/device_connection.h"
#include "tools/ztsock/exit_code.h"
#include "tools/ztsock/subcommand.h"
#include "tools/ztsock/support/cli_options.h"
#include "tools/ztsock/support/escapes.h"
#include "tools/ztsock/support/messages.h"
#include "tools/ztsock/support/query_text.h"

namespace zt::tool {
namespace {

struct QueryOptions {
  ModuleOptions module;
  TalkOptions talk;
  std::string resource;
  std::vector<std::string> texts;
  // --block and what goes with it.
  bool block = false;
  bool text = false;   // --text: replies are plain replies, blocks or not
  std::string output;  // -o FILE; "" or "-": stdout
  bool keepHeader = false;
  bool hex = false;
  bool noProgress = false;
};

// A file that -o names, closed at the end; stdout is not closed.
struct OutputFile {
  std::FILE *file = stdout;
  ~OutputFile() {
    if (file != stdout) std::fclose(file);
  }
};

int runTexts(const QueryOptions &options, bool reading) {
  if (reading && !options.talk.replyCanEnd()) return kExitUsage;
  std::vector<std::string> texts;
  bool anyQuery = false;
  for (const std::string &text : options.texts) {
    texts.push_back(unescape(text));
    anyQuery = anyQuery || isQuery(texts.back());
  }
  if (reading && !anyQuery) {
    printWarning(
        "none of the texts is a query (a query's first word ends in ?), so "
        "no reply is read");
  }
  OutputFile file;
  if (!options.output.empty() && options.output != "-") {
    // Opened before the instrument is touched, so that a path that cannot
    // be written costs no exchange.
    file.file = std::fopen(options.output.c_str(), "wb");
    if (file.file == nullptr) {
      file.file = stdout;
      printError("cannot write " + options.output);
      return kExitFailure;
    }
  }
  // Service requests go to stderr, so that stdout holds the replies alone.
  auto connection = DeviceConnection::open(options.module, options.talk,
                                           options.resource, stderr);
  if (!connection) return kExitFailure;
  DriverSession &session = connection->session();
  const bool terminal = isatty(STDOUT_FILENO) == 1;
  PeerOutput replies(stdout, escapesFor(stdout, options.talk.raw));
  BlockOutput output;
  output.out = file.file;
  // Binary bytes are no use on a terminal: it gets a hex dump, unless the
  // user asked for the bytes as they are.
  output.hex =
      options.hex || (file.file == stdout && terminal && !options.talk.raw);
  output.keepHeader = options.keepHeader;
  // A bar between the lines of a dump on the same terminal would only
  // garble both.
  output.progress = !options.noProgress && !(file.file == stdout && terminal);
  output.required = options.block;
  output.replies = &replies;
  output.terminal = terminal;
  for (const std::string &text : texts) {
    if (!writeText(session, text, options.talk)) return kExitFailure;
    if (!reading || !isQuery(text)) continue;
    const bool ok =
        options.text
            ? readAndPrintReply(session, text, options.talk, replies, terminal)
            : readAndWriteBlock(session, text, options.talk, output);
    if (!ok) return kExitFailure;
  }
  const std::int32_t closed = session.close();
  if (closed != ZT_OK) {
    printStatusError("close", closed);
    return kExitFailure;
  }
  if (file.file != stdout && std::fflush(file.file) != 0) {
    printError("cannot write " + options.output);
    return kExitFailure;
  }
  return kExitOk;
}

void addTalkOptions(CLI::App &app, QueryOptions &options, bool reading) {
  addResourceArgument(app, options.resource,
                      "host:port or TCPIP[board]::host::port::SOCKET");
  app.add_option("text", options.texts,
                 reading ? "what to write, in order (escapes such as \\r, "
                           "\\n, \\xHH allowed); each query among them (its "
                           "first word ends in ?) gets its reply read"
                         : "what to write, in order (escapes such as \\r, "
                           "\\n, \\xHH allowed)")
      ->required();
  addWriteTermOption(app, options.talk);
  addTimeoutOption(app, options.talk);
  addOpenTimeoutOption(app, options.talk);
  if (reading) addTermOption(app, options.talk);
  addConnectionOptions(app, options.talk);
  if (reading) addRawOption(app, options.talk);
  addControlQueryOption(app, options.talk);
  addModuleOptions(app, options.module);
}

}  // namespace

Subcommand addQueryCommand(CLI::App &parent) {
  auto options = std::make_shared<QueryOptions>();
  CLI::App *app = parent.add_subcommand(
      "query",
      "write each TEXT to the instrument and print the reply to each query");
  addTalkOptions(*app, *options, true);
  CLI::Option *block = app->add_flag(
      "-b,--block", options->block,
      "every reply must be a binary block: #<d><length> and exactly length "
      "bytes (any byte values), or #0 and bytes up to the termination byte "
      "(without it a reply that starts with such a header is read as one)");
  app->add_flag("--text", options->text,
                "read every reply as text up to the termination byte, also "
                "one that starts like a block header")
      ->excludes(block);
  app->add_option("-o,--output", options->output,
                  "write the block's payload to FILE (- for stdout)")
      ->type_name("FILE")
      ->needs(block);
  app->add_flag("--keep-header", options->keepHeader,
                "keep the block's # header in front of the payload")
      ->needs(block);
  app->add_flag("--hex", options->hex,
                "show the block as a hex dump (the default on a terminal)")
      ->needs(block);
  app->add_flag("--no-progress", options->noProgress,
                "no progress bar for long blocks (one is drawn on a "
                "terminal's stderr)")
      ->needs(block);
  return {app, [options] { return runTexts(*options, true); }};
}

Subcommand addWriteCommand(CLI::App &parent) {
  auto options = std::make_shared<QueryOptions>();
  CLI::App *app = parent.add_subcommand(
      "write", "write each TEXT to the instrument and read nothing back");
  addTalkOptions(*app, *options, false);
  return {app, [options] { return runTexts(*options, false); }};
}

}  // namespace zt::tool
