#include "tools/ztsock/commands/exchange.h"

#include <memory>
#include <optional>

#include "tools/ztsock/driver/reply_reader.h"
#include "tools/ztsock/support/block_output.h"
#include "tools/ztsock/support/escapes.h"
#include "tools/ztsock/support/messages.h"

namespace zt::tool {
namespace {

// How much of a reply that is no block an error message quotes.
constexpr std::size_t kQuoted = 40;

std::string quoted(const std::string &bytes) {
  std::string shown = escapeForDisplay(bytes.substr(0, kQuoted));
  if (bytes.size() > kQuoted) shown += "...";
  return "\"" + shown + "\"";
}

}  // namespace

bool writeText(DriverSession &session, const std::string &text,
               const TalkOptions &talk) {
  const std::string bytes = text + talk.writeTerm;
  std::uint32_t sent = 0;
  const std::int32_t status = session.write(bytes, talk.timeoutMs, &sent);
  if (status == ZT_OK) return true;
  std::string detail;
  if (status == ZT_TIMEOUT) {
    detail = std::to_string(sent) + " of " + std::to_string(bytes.size()) +
             " byte(s) sent; the instrument is not reading";
  } else if (status == ZT_NO_CONNECTION) {
    detail = "the instrument closed the connection";
  }
  printStatusError("write " + escapeForDisplay(bytes), status, detail);
  return false;
}

namespace {

// How a reply ends on the output: with a termination byte a line feed
// follows it; without one only a terminal gets one, after a reply that did
// not end a line itself.
void endReply(PeerOutput &out, const TermSetting &term, bool terminal) {
  out.finish();
  if (term.enabled) {
    std::fputc('\n', out.file());
  } else if (terminal) {
    out.endLine();
  }
  std::fflush(out.file());
}

}  // namespace

bool readAndPrintReply(DriverSession &session, const std::string &text,
                       const TalkOptions &talk, PeerOutput &out,
                       bool terminal) {
  const TermSetting term = talk.termSetting();
  std::string start;  // enough of the reply to tell a block's header
  const ReplyEnd end =
      streamReply(session, term, talk.timeoutMs, [&](std::string_view piece) {
        if (start.size() < 2) start.append(piece.substr(0, 2));
        out.write(piece);
      });
  // A reply of which nothing came leaves no empty line behind.
  if (end.status == ZT_OK || end.count != 0) endReply(out, term, terminal);
  if (end.status != ZT_OK) {
    printStatusError("read the reply to " + escapeForDisplay(text), end.status,
                     describeReadFailure(end.status, end.count, term));
    return false;
  }
  if (looksLikeBlock(start)) {
    printWarning("the reply to " + escapeForDisplay(text) +
                 " starts like a binary block, which may hold the "
                 "termination byte; read it without --text");
  }
  return true;
}

bool readAndWriteBlock(DriverSession &session, const std::string &text,
                       const TalkOptions &talk, const BlockOutput &output) {
  const TermSetting term = talk.termSetting();
  std::unique_ptr<HexDump> dump;
  if (output.hex) dump = std::make_unique<HexDump>(output.out, output.hexLimit);
  ProgressBar bar(output.progress);
  const auto emit = [&](std::string_view bytes) {
    if (dump) {
      dump->add(bytes);
    } else {
      std::fwrite(bytes.data(), 1, bytes.size(), output.out);
    }
  };
  BlockCallbacks callbacks;
  callbacks.header = [&](std::string_view header) {
    if (dump) {
      // A person reading the dump learns what the header said first.
      const std::string_view length = header.substr(2);
      std::fprintf(output.out, "block %.*s: %s\n",
                   static_cast<int>(header.size()), header.data(),
                   length.empty() ? "up to the termination byte"
                                  : (std::string(length) + " byte(s)").c_str());
    }
    if (output.keepHeader) emit(header);
  };
  callbacks.payload = emit;
  if (!output.required) {
    callbacks.reply = [&](std::string_view piece) {
      output.replies->write(piece);
    };
  }
  callbacks.progress = [&](std::uint64_t done, std::uint64_t total) {
    bar.update(done, total);
  };
  const Block block = readBlock(session, term, talk.timeoutMs, callbacks);
  bar.finish();
  const std::string what = "read the block reply to " + escapeForDisplay(text);

  if (block.form == BlockForm::kNone && block.status == ZT_OK) {
    if (!output.required) {
      endReply(*output.replies, term, output.terminal);
      return true;
    }
    printError("the reply to " + escapeForDisplay(text) +
               " is not a binary block (#<digits><length>... or #0...): " +
               quoted(block.notBlock));
    return false;
  }
  if (block.form == BlockForm::kNone && !output.required) {
    if (block.notBlockCount != 0) {
      endReply(*output.replies, term, output.terminal);
    }
    printStatusError(
        "read the reply to " + escapeForDisplay(text), block.status,
        describeReadFailure(block.status, block.notBlockCount, term));
    return false;
  }
  if (block.badHeader) {
    printError("the reply to " + escapeForDisplay(text) +
               " has a bad block header " + quoted(block.header));
    return false;
  }
  if (dump) dump->finish();
  std::fflush(output.out);
  if (block.status != ZT_OK) {
    std::string detail;
    if (block.form == BlockForm::kDefinite && block.header.size() > 2 &&
        !block.badHeader) {
      detail = std::to_string(block.delivered) + " of " +
               std::to_string(block.length) + " byte(s) of the block came";
      if (block.status == ZT_NO_CONNECTION) {
        detail += "; the instrument closed the connection";
      }
    } else {
      detail = describeReadFailure(block.status,
                                   block.form == BlockForm::kNone
                                       ? block.notBlockCount
                                       : block.header.size(),
                                   term);
    }
    printStatusError(what, block.status, detail);
    return false;
  }
  if (block.form == BlockForm::kDefinite && term.enabled) {
    if (block.strayBytes != 0) {
      printWarning(std::to_string(block.strayBytes) +
                   " byte(s) after the block of " + escapeForDisplay(text) +
                   " before its termination byte were dropped");
    } else if (!block.terminated) {
      printWarning("no termination byte followed the block of " +
                   escapeForDisplay(text) + " within " +
                   std::to_string(kBlockTerminatorWaitMs) +
                   " ms; for an instrument that sends none, give --term "
                   "none");
    }
  }
  return true;
}

}  // namespace zt::tool
