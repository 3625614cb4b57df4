// Reads one binary block reply, as instruments send waveforms: the definite
// form "#<d><length><bytes>" (d digits of length, then exactly length
// bytes, which may hold any byte value, the termination byte included),
// optionally followed by the termination byte; or the indefinite form
// "#0<bytes>" that ends at the termination byte.
//
// The definite payload is read with the termination byte off, in large
// pieces straight into the caller's sink, so a block costs what a bulk read
// of its size costs and memory stays bounded by one piece.
#ifndef ZTSOCK_TOOLS_ZTSOCK_DRIVER_BLOCK_READER_H
#define ZTSOCK_TOOLS_ZTSOCK_DRIVER_BLOCK_READER_H

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "tools/ztsock/driver/driver_session.h"
#include "tools/ztsock/support/term_setting.h"

namespace zt::tool {

enum class BlockForm {
  kNone,        // the reply is not a block (see Block::notBlock)
  kDefinite,    // #<d><length>
  kIndefinite,  // #0
};

struct Block {
  // ZT_OK when the whole block came; else the status of the read that
  // failed (the bytes before it went to the sink).
  std::int32_t status = ZT_OK;
  BlockForm form = BlockForm::kNone;
  std::string header;           // "#41000", "#0"; what came of it so far
  std::uint64_t length = 0;     // definite: the announced length
  std::uint64_t delivered = 0;  // payload bytes handed to the sink
  bool badHeader = false;       // "#" and a digit, then no valid length
  // With form kNone: the start of the reply (at most kNotBlockKept bytes,
  // without its terminator), which no block header starts; the whole reply
  // went to the reply callback when there is one.
  std::string notBlock;
  std::uint64_t notBlockCount = 0;  // bytes of that reply, all of them
  // Definite blocks: whether the termination byte followed, and how many
  // other bytes came before it (read away, not part of the payload).
  bool terminated = false;
  std::size_t strayBytes = 0;
};

struct BlockCallbacks {
  // Told the whole header once it has come and is valid, before any of the
  // payload. Optional.
  std::function<void(std::string_view)> header;
  // Receives the payload in order, in pieces. Required.
  std::function<void(std::string_view)> payload;
  // Told the progress of a definite payload now and then: bytes so far and
  // the announced length. Optional.
  std::function<void(std::uint64_t, std::uint64_t)> progress;
  // Receives a reply that is no block, in pieces, without its terminator.
  // Optional: without it only the reply's start is kept (Block::notBlock).
  std::function<void(std::string_view)> reply;
};

// How much of a reply that is no block Block::notBlock keeps.
inline constexpr std::size_t kNotBlockKept = 64;

// How long a definite block's termination byte may take after the payload
// before the block counts as ending without one (the payload is complete
// by then; only the next reply could be one byte off).
inline constexpr std::uint32_t kBlockTerminatorWaitMs = 200;

// Reads one block reply. timeoutMs bounds the header and each piece of the
// payload (0: no limit), so a long transfer that keeps moving does not time
// out. already holds bytes of the reply read before (the shell's look at
// its first bytes), at most "#" and one digit.
Block readBlock(DriverSession &session, const TermSetting &term,
                std::uint32_t timeoutMs, const BlockCallbacks &callbacks,
                std::string already = "");

}  // namespace zt::tool

#endif
