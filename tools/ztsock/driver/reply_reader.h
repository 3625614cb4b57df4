// Reads one reply from a device session: up to and including the
// termination byte, in as many driver reads as it takes, or, without a
// termination byte, whatever arrives until the timeout.
#ifndef ZTSOCK_TOOLS_ZTSOCK_DRIVER_REPLY_READER_H
#define ZTSOCK_TOOLS_ZTSOCK_DRIVER_REPLY_READER_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "tools/ztsock/driver/driver_session.h"
#include "tools/ztsock/support/term_setting.h"

namespace zt::tool {

struct Reply {
  // ZT_OK when the reply is complete: it ended at the termination byte, or
  // (without one) something arrived before the timeout ended it. Otherwise
  // the status of the read that failed.
  std::int32_t status = ZT_OK;
  std::string bytes;         // what was delivered, also on failure
  std::uint32_t reason = 0;  // reason bits of the last read
};

// timeoutMs bounds the whole reply (0: no limit, only with a termination
// byte). The bytes are limited to maxBytes; a longer reply fails with
// ZT_OVERFLOW after maxBytes.
Reply readReply(DriverSession &session, const TermSetting &term,
                std::uint32_t timeoutMs,
                std::size_t maxBytes = std::size_t{256} << 20);

// Why a read that delivered bytesCame bytes failed, in the user's terms:
// what came before a timeout (with a hint at --term), or that the
// instrument closed the connection. "" when the status says it all.
std::string describeReadFailure(std::int32_t status, std::size_t bytesCame,
                                const TermSetting &term);

// Prints a reply to out for reading: without its terminator and ended by a
// line feed. Without a termination byte the bytes go out as they came, and
// only a terminal gets a line feed after them.
void printReply(std::FILE *out, const std::string &bytes,
                const TermSetting &term, bool terminal);

// Whether bytes begin like a binary block: '#' and a digit.
bool looksLikeBlock(std::string_view bytes);

}  // namespace zt::tool

#endif
