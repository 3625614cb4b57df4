#include "tools/ztsock/discovery/portmap_message.h"

namespace zt::tool::discovery {
namespace {

constexpr std::uint32_t kCall = 0;
constexpr std::uint32_t kReply = 1;
constexpr std::uint32_t kRpcVersion = 2;
constexpr std::uint32_t kPortmapProgram = 100000;
constexpr std::uint32_t kPortmapVersion = 2;
constexpr std::uint32_t kGetPort = 3;
constexpr std::uint32_t kVxi11Core = 0x0607AF;
constexpr std::uint32_t kVxi11CoreVersion = 1;
constexpr std::uint32_t kTcp = 6;
constexpr std::uint32_t kMsgAccepted = 0;
constexpr std::uint32_t kSuccess = 0;
// Opaque authentication bodies are at most this long.
constexpr std::uint32_t kMaxAuth = 400;

void put32(std::vector<std::uint8_t> &out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(v >> shift));
  }
}

class Words {
 public:
  explicit Words(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::optional<std::uint32_t> next() {
    if (bytes_.size() - at_ < 4) return std::nullopt;
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | bytes_[at_++];
    return v;
  }
  bool skip(std::uint32_t n) {
    // XDR pads opaque data to whole words.
    const std::size_t padded = (std::size_t{n} + 3) / 4 * 4;
    if (bytes_.size() - at_ < padded) return false;
    at_ += padded;
    return true;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

}  // namespace

std::vector<std::uint8_t> buildGetPortCall(std::uint32_t xid) {
  std::vector<std::uint8_t> out;
  for (std::uint32_t word :
       {xid, kCall, kRpcVersion, kPortmapProgram, kPortmapVersion, kGetPort, 0u,
        0u,      // credentials: none, empty
        0u, 0u,  // verifier: none, empty
        kVxi11Core, kVxi11CoreVersion, kTcp, 0u}) {
    put32(out, word);
  }
  return out;
}

std::optional<std::uint16_t> parseGetPortReply(
    std::span<const std::uint8_t> bytes, std::uint32_t xid) {
  Words w(bytes);
  if (w.next() != xid || w.next() != kReply || w.next() != kMsgAccepted) {
    return std::nullopt;
  }
  if (!w.next()) return std::nullopt;  // verifier flavour
  const std::optional<std::uint32_t> length = w.next();
  if (!length || *length > kMaxAuth || !w.skip(*length)) return std::nullopt;
  if (w.next() != kSuccess) return std::nullopt;
  const std::optional<std::uint32_t> port = w.next();
  if (!port || *port == 0 || *port > 0xFFFF) return std::nullopt;
  return static_cast<std::uint16_t>(*port);
}

}  // namespace zt::tool::discovery
