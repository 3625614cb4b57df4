#include "tools/ztsock/driver/block_reader.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <vector>

#include "tools/ztsock/driver/reply_reader.h"

namespace zt::tool {
namespace {

// One driver read of the payload: large enough that the per-call cost
// vanishes beside the copy, small enough to keep memory and a progress
// bar's steps modest.
constexpr std::uint32_t kPiece = 1u << 20;

// Reads exactly size bytes into out (appended); the status of the read
// that failed, with what it delivered appended as well.
std::int32_t readExactly(DriverSession &session, std::size_t size,
                         std::uint32_t timeoutMs, std::string &out) {
  const std::size_t start = out.size();
  out.resize(start + size);
  std::size_t got = 0;
  while (got < size) {
    const ReadResult r = session.read(out.data() + start + got,
                                      static_cast<std::uint32_t>(size - got),
                                      timeoutMs, std::nullopt);
    got += r.count;
    if (r.status != ZT_OK) {
      out.resize(start + got);
      return r.status;
    }
  }
  return ZT_OK;
}

// One byte, ending early at the termination byte: how a reply's first
// bytes are looked at without waiting for bytes a short reply lacks.
std::int32_t readOne(DriverSession &session, const TermSetting &term,
                     std::uint32_t timeoutMs, std::string &out) {
  char byte = 0;
  const ReadResult r = session.read(
      &byte, 1, timeoutMs,
      term.enabled ? std::optional<std::uint8_t>(term.byte) : std::nullopt);
  if (r.count == 1) out += byte;
  return r.status;
}

// The rest of a reply that turned out not to be a block.
void finishAsReply(DriverSession &session, const TermSetting &term,
                   std::uint32_t timeoutMs, const BlockCallbacks &callbacks,
                   Block &block) {
  const std::string already = std::move(block.header);
  block.header.clear();
  const ReplyEnd end = streamReply(
      session, term, timeoutMs,
      [&](std::string_view piece) {
        const std::size_t room =
            kNotBlockKept - std::min(kNotBlockKept, block.notBlock.size());
        block.notBlock.append(piece.substr(0, std::min(room, piece.size())));
        if (callbacks.reply) callbacks.reply(piece);
      },
      already);
  block.notBlockCount = end.count;
  block.status = end.status;
}

void readIndefinite(DriverSession &session, const TermSetting &term,
                    std::uint32_t timeoutMs, const BlockCallbacks &callbacks,
                    Block &block) {
  block.form = BlockForm::kIndefinite;
  if (callbacks.header) callbacks.header(block.header);
  const ReplyEnd end =
      streamReply(session, term, timeoutMs, [&](std::string_view piece) {
        block.delivered += piece.size();
        callbacks.payload(piece);
      });
  block.status = end.status;
  block.terminated = end.status == ZT_OK && term.enabled;
}

void readDefinite(DriverSession &session, const TermSetting &term,
                  std::uint32_t timeoutMs, const BlockCallbacks &callbacks,
                  std::size_t digits, Block &block) {
  block.form = BlockForm::kDefinite;
  block.status = readExactly(session, digits, timeoutMs, block.header);
  if (block.status != ZT_OK) return;
  std::uint64_t length = 0;
  for (std::size_t i = 2; i < block.header.size(); ++i) {
    const char c = block.header[i];
    if (!std::isdigit(static_cast<unsigned char>(c))) {
      block.badHeader = true;
      return;
    }
    length = length * 10 + static_cast<std::uint64_t>(c - '0');
  }
  block.length = length;
  if (callbacks.header) callbacks.header(block.header);

  // Kept from block to block: a fresh megabyte would cost its page faults
  // on every block, which a bulk reader reusing its area does not pay.
  thread_local std::vector<char> piece;
  if (piece.size() < std::min<std::uint64_t>(kPiece, length)) {
    piece.resize(std::min<std::uint64_t>(kPiece, length));
  }
  while (block.delivered < length) {
    const auto want = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(kPiece, length - block.delivered));
    const ReadResult r =
        session.read(piece.data(), want, timeoutMs, std::nullopt);
    if (r.count > 0) {
      callbacks.payload(std::string_view(piece.data(), r.count));
      block.delivered += r.count;
      if (callbacks.progress) callbacks.progress(block.delivered, length);
    }
    if (r.status != ZT_OK) {
      block.status = r.status;
      return;
    }
  }

  // The terminator that normally follows: taken when it is there, and the
  // block is complete without it too.
  if (!term.enabled) return;
  const std::uint32_t wait = timeoutMs == 0
                                 ? kBlockTerminatorWaitMs
                                 : std::min(timeoutMs, kBlockTerminatorWaitMs);
  std::uint64_t stray = 0;
  const ReplyEnd after =
      streamReply(session, term, wait,
                  [&stray](std::string_view piece) { stray += piece.size(); });
  block.terminated = after.status == ZT_OK;
  block.strayBytes = static_cast<std::size_t>(stray);
}

}  // namespace

Block readBlock(DriverSession &session, const TermSetting &term,
                std::uint32_t timeoutMs, const BlockCallbacks &callbacks,
                std::string already) {
  Block block;
  block.header = std::move(already);
  while (block.header.size() < 2) {
    block.status = readOne(session, term, timeoutMs, block.header);
    if (block.status != ZT_OK) {
      // What came is all of a reply that is no block.
      block.notBlock = std::move(block.header);
      block.header.clear();
      block.notBlockCount = block.notBlock.size();
      if (callbacks.reply && !block.notBlock.empty()) {
        callbacks.reply(block.notBlock);
      }
      return block;
    }
    // Not a block, or a reply that ended before its second byte ("#\n").
    if (block.header[0] != '#' || term.terminatorLength(block.header) != 0) {
      break;
    }
  }
  if (block.header.size() < 2 || block.header[0] != '#' ||
      !std::isdigit(static_cast<unsigned char>(block.header[1]))) {
    finishAsReply(session, term, timeoutMs, callbacks, block);
    return block;
  }
  const std::size_t digits = static_cast<std::size_t>(block.header[1] - '0');
  if (digits == 0) {
    readIndefinite(session, term, timeoutMs, callbacks, block);
  } else {
    readDefinite(session, term, timeoutMs, callbacks, digits, block);
  }
  return block;
}

}  // namespace zt::tool
