#include "tools/ztsock/driver/reply_reader.h"

#include <algorithm>
#include <chrono>
#include <vector>

namespace zt::tool {
namespace {

// Reads one reply and hands every byte to sink as it came, the
// terminator included.
ReplyEnd streamWhole(DriverSession &session, const TermSetting &term,
                     std::uint32_t timeoutMs, const ByteSink &sink) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(timeoutMs);
  // Kept from reply to reply, as a bulk reader reuses its area.
  thread_local std::vector<char> chunk;
  chunk.resize(kReplyPiece);
  const std::optional<std::uint8_t> termByte =
      term.enabled ? std::optional<std::uint8_t>(term.byte) : std::nullopt;
  ReplyEnd end;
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
    const ReadResult r =
        session.read(chunk.data(), kReplyPiece, slice, termByte);
    end.count += r.count;
    end.reason = r.reason;
    if (r.count != 0) sink(std::string_view(chunk.data(), r.count));
    if (r.status != ZT_OK) {
      // Without a termination byte the end of a reply is the silence after
      // it: a timeout that has delivered something completes the reply.
      end.status = (!term.enabled && r.status == ZT_TIMEOUT && end.count != 0)
                       ? ZT_OK
                       : r.status;
      return end;
    }
    if ((r.reason & ZT_REASON_TERM_BYTE) != 0) {
      end.terminated = true;
      return end;
    }
  }
}

}  // namespace

ReplyEnd streamReply(DriverSession &session, const TermSetting &term,
                     std::uint32_t timeoutMs, const ByteSink &sink,
                     std::string_view already) {
  // The terminator is known only at the end, so the last bytes that could
  // be part of it (one, or with crlf two) are always held back.
  const std::size_t holdBack = term.enabled ? (term.crlf ? 2 : 1) : 0;
  std::string held;
  const auto pass = [&](std::string_view piece) {
    held.append(piece);
    if (held.size() > holdBack) {
      sink(std::string_view(held).substr(0, held.size() - holdBack));
      held.erase(0, held.size() - holdBack);
    }
  };
  const auto finish = [&](ReplyEnd end) {
    const std::size_t cut = end.terminated ? term.terminatorLength(held) : 0;
    if (held.size() > cut) {
      sink(std::string_view(held).substr(0, held.size() - cut));
    }
    return end;
  };
  pass(already);
  if (term.enabled && !already.empty() &&
      static_cast<std::uint8_t>(already.back()) == term.byte) {
    ReplyEnd end;
    end.count = already.size();
    end.terminated = true;
    end.reason = ZT_REASON_TERM_BYTE;
    return finish(end);
  }
  ReplyEnd end = streamWhole(session, term, timeoutMs, pass);
  end.count += already.size();
  if (end.status == ZT_TIMEOUT && !term.enabled && end.count != 0) {
    end.status = ZT_OK;
  }
  return finish(end);
}

Reply readReply(DriverSession &session, const TermSetting &term,
                std::uint32_t timeoutMs, std::size_t keep) {
  Reply reply;
  const ReplyEnd end =
      streamWhole(session, term, timeoutMs, [&](std::string_view piece) {
        const std::size_t room = keep - std::min(keep, reply.bytes.size());
        reply.bytes.append(piece.substr(0, std::min(room, piece.size())));
      });
  reply.status = end.status;
  reply.count = end.count;
  reply.reason = end.reason;
  return reply;
}

std::string describeReadFailure(std::int32_t status, std::uint64_t bytesCame,
                                const TermSetting &term) {
  const std::string came = std::to_string(bytesCame) + " byte(s)";
  if (status == ZT_TIMEOUT) {
    if (bytesCame == 0) return "nothing came";
    if (!term.enabled) return came + " came";
    return came + " came without the termination byte " + describeTerm(term) +
           "; if the instrument ends its replies otherwise, give --term";
  }
  if (status == ZT_NO_CONNECTION) {
    return bytesCame == 0 ? "the instrument closed the connection"
                          : "the instrument closed the connection after " +
                                came + " without the termination byte";
  }
  return "";
}

bool looksLikeBlock(std::string_view bytes) {
  return bytes.size() >= 2 && bytes[0] == '#' && bytes[1] >= '0' &&
         bytes[1] <= '9';
}

}  // namespace zt::tool
