#include "tools/ztsock/driver/reply_reader.h"

#include <algorithm>
#include <chrono>
#include <vector>

namespace zt::tool {
namespace {

constexpr std::uint32_t kChunk = 64 * 1024;

}  // namespace

Reply readReply(DriverSession &session, const TermSetting &term,
                std::uint32_t timeoutMs, std::size_t maxBytes) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::vector<char> chunk(kChunk);
  Reply reply;
  const std::optional<std::uint8_t> termByte =
      term.enabled ? std::optional<std::uint8_t>(term.byte) : std::nullopt;
  for (;;) {
    std::uint32_t slice = 0;  // 0 = no limit, as the driver has it
    if (timeoutMs != 0) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now())
              .count();
      // The driver's own deadline decides; 1 ms still lets a reply that is
      // already buffered be delivered.
      slice = static_cast<std::uint32_t>(std::max<long long>(left, 1));
    }
    const std::size_t room = maxBytes - reply.bytes.size();
    const auto size =
        static_cast<std::uint32_t>(std::min<std::size_t>(kChunk, room));
    const ReadResult r = session.read(chunk.data(), size, slice, termByte);
    reply.bytes.append(chunk.data(), r.count);
    reply.reason = r.reason;
    if (r.status != ZT_OK) {
      // Without a termination byte the end of a reply is the silence after
      // it: a timeout that has delivered something completes the reply.
      reply.status =
          (!term.enabled && r.status == ZT_TIMEOUT && !reply.bytes.empty())
              ? ZT_OK
              : r.status;
      return reply;
    }
    if ((r.reason & ZT_REASON_TERM_BYTE) != 0) return reply;
    if (reply.bytes.size() >= maxBytes) {
      reply.status = ZT_OVERFLOW;
      return reply;
    }
  }
}

std::string describeReadFailure(std::int32_t status, std::size_t bytesCame,
                                const TermSetting &term) {
  const std::string came = std::to_string(bytesCame) + " byte(s)";
  if (status == ZT_TIMEOUT) {
    if (bytesCame == 0) return "nothing came";
    if (!term.enabled) return came + " came";
    return came + " came without the termination byte " + describeTerm(term) +
           "; if the instrument ends its replies otherwise, give --term";
  }
  if (status == ZT_NO_CONNECTION) {
    return bytesCame == 0
               ? "the instrument closed the connection"
               : "the instrument closed the connection after " + came;
  }
  if (status == ZT_OVERFLOW) return "the reply is longer than " + came;
  return "";
}

void printReply(std::FILE *out, const std::string &bytes,
                const TermSetting &term, bool terminal) {
  if (!term.enabled) {
    std::fwrite(bytes.data(), 1, bytes.size(), out);
    if (terminal && !bytes.empty() && bytes.back() != '\n') {
      std::fputc('\n', out);
    }
  } else {
    const std::size_t shown = bytes.size() - term.terminatorLength(bytes);
    std::fwrite(bytes.data(), 1, shown, out);
    std::fputc('\n', out);
  }
  std::fflush(out);
}

bool looksLikeBlock(std::string_view bytes) {
  return bytes.size() >= 2 && bytes[0] == '#' && bytes[1] >= '0' &&
         bytes[1] <= '9';
}

}  // namespace zt::tool
