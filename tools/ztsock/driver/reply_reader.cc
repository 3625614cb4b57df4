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

}  // namespace zt::tool
