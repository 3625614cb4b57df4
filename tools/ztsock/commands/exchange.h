// The exchanges that query, write and shell share: writing one text with
// the chosen line end, and reading the reply to a query as a reply or as a
// binary block, each failure said in the user's terms.
#ifndef ZTSOCK_TOOLS_ZTSOCK_COMMANDS_EXCHANGE_H
#define ZTSOCK_TOOLS_ZTSOCK_COMMANDS_EXCHANGE_H

#include <cstdio>
#include <string>

#include "tools/ztsock/driver/block_reader.h"
#include "tools/ztsock/driver/driver_session.h"
#include "tools/ztsock/support/cli_options.h"
#include "tools/ztsock/support/output_escape.h"

namespace zt::tool {

// Writes text (escapes already decoded) and --write-term. false after
// printing why it failed.
bool writeText(DriverSession &session, const std::string &text,
               const TalkOptions &talk);

// Reads the reply to the query text and prints it to out as it comes,
// without its terminator and ended by a line feed; without a termination
// byte the bytes go out as they came, and only a terminal gets a line feed
// after them. false after printing why it failed (a reply cut short has
// been printed as far as it came).
bool readAndPrintReply(DriverSession &session, const std::string &text,
                       const TalkOptions &talk, PeerOutput &out, bool terminal);

// Where a block's payload goes and how.
struct BlockOutput {
  std::FILE *out = stdout;
  bool hex = false;            // a hex dump instead of the bytes
  std::uint64_t hexLimit = 0;  // bytes a hex dump shows; 0: all
  bool keepHeader = false;     // the "#..." header goes out before the payload
  bool progress = true;        // a progress bar on a terminal
  // The reply must be a block; otherwise one that is not is printed as a
  // reply, to replies.
  bool required = true;
  PeerOutput *replies = nullptr;  // required when required is false
  bool terminal = false;          // replies go to a terminal
};

// Reads the reply to the query text as a block into output. false after
// printing why it failed.
bool readAndWriteBlock(DriverSession &session, const std::string &text,
                       const TalkOptions &talk, const BlockOutput &output);

}  // namespace zt::tool

#endif
