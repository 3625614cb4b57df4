// Reads one reply from a device session: up to and including the
// termination byte, in as many driver reads as it takes, or, without a
// termination byte, whatever arrives until the timeout. The reply is
// handed on in pieces as it comes, so that memory stays bounded by one
// piece however long a peer goes on.
#ifndef ZTSOCK_TOOLS_ZTSOCK_DRIVER_REPLY_READER_H
#define ZTSOCK_TOOLS_ZTSOCK_DRIVER_REPLY_READER_H

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "tools/ztsock/driver/driver_session.h"
#include "tools/ztsock/support/term_setting.h"

namespace zt::tool {

// Receives bytes in order, in pieces.
using ByteSink = std::function<void(std::string_view)>;

// The largest piece a reply is read and handed on in.
inline constexpr std::uint32_t kReplyPiece = 64 * 1024;

struct ReplyEnd {
  // ZT_OK when the reply is complete: it ended at the termination byte, or
  // (without one) something arrived before the timeout ended it. Otherwise
  // the status of the read that failed.
  std::int32_t status = ZT_OK;
  std::uint64_t count = 0;   // bytes that came, the terminator included
  bool terminated = false;   // it ended at the termination byte
  std::uint32_t reason = 0;  // reason bits of the last read
};

// Streams one reply to sink, without its terminator: the last bytes of
// each piece that could begin the terminator (one byte, with crlf a CR) are
// held back until the next piece shows what they are. already holds bytes
// of the reply read before (a look at its first bytes); they count and go
// to the sink first. timeoutMs bounds the whole reply (0: no limit, only
// with a termination byte).
ReplyEnd streamReply(DriverSession &session, const TermSetting &term,
                     std::uint32_t timeoutMs, const ByteSink &sink,
                     std::string_view already = {});

// A short reply whole (the demo's, and the first bytes of one for a
// message): the bytes, terminator included, are kept up to keep bytes and
// counted beyond.
struct Reply {
  std::int32_t status = ZT_OK;
  std::string bytes;         // the first keep bytes, terminator included
  std::uint64_t count = 0;   // every byte that came
  std::uint32_t reason = 0;  // reason bits of the last read
};
Reply readReply(DriverSession &session, const TermSetting &term,
                std::uint32_t timeoutMs, std::size_t keep = 4096);

// Why a read that delivered bytesCame bytes failed, in the user's terms:
// what came before a timeout (with a hint at --term), or that the
// instrument closed the connection. "" when the status says it all.
std::string describeReadFailure(std::int32_t status, std::uint64_t bytesCame,
                                const TermSetting &term);

// Whether bytes begin like a binary block: '#' and a digit.
bool looksLikeBlock(std::string_view bytes);

}  // namespace zt::tool

#endif
