#include "tools/ztsock/discovery/dns_message.h"

#include <cctype>

namespace zt::tool::discovery {
namespace {

constexpr std::size_t kHeaderSize = 12;
constexpr std::size_t kMaxName = 255;
constexpr std::uint16_t kClassIn = 1;
// The top bit of a question's class asks for a unicast answer.
constexpr std::uint16_t kUnicastResponse = 0x8000;

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  bool has(std::size_t n) const { return bytes_.size() - at_ >= n; }
  std::size_t at() const { return at_; }
  void skip(std::size_t n) { at_ += n; }
  std::uint8_t u8() { return bytes_[at_++]; }
  std::uint16_t u16() {
    const auto hi = static_cast<std::uint16_t>(bytes_[at_] << 8);
    const std::uint16_t v = hi | bytes_[at_ + 1];
    at_ += 2;
    return v;
  }
  std::uint32_t u32() {
    const std::uint32_t hi = u16();
    return hi << 16 | u16();
  }

  // A name at the reader's position, following compression pointers; the
  // reader moves past the name as written here.
  std::optional<std::string> name() { return nameAt(at_, &at_); }

  // The same for a name that starts at offset (inside RDATA); end, when
  // given, is set past it.
  std::optional<std::string> nameAt(std::size_t offset, std::size_t *end) {
    std::string out;
    std::size_t length = 0;  // of the name in wire form, as limited by DNS
    std::size_t p = offset;
    bool jumped = false;
    // Each pointer must go strictly backwards: no loops, at most as many
    // jumps as there are bytes before.
    std::size_t lowest = offset;
    for (;;) {
      if (p >= bytes_.size()) return std::nullopt;
      const std::uint8_t len = bytes_[p];
      if ((len & 0xC0) == 0xC0) {
        if (p + 1 >= bytes_.size()) return std::nullopt;
        const std::size_t to =
            static_cast<std::size_t>(len & 0x3F) << 8 | bytes_[p + 1];
        if (to >= lowest) return std::nullopt;
        if (!jumped && end != nullptr) *end = p + 2;
        jumped = true;
        lowest = to;
        p = to;
        continue;
      }
      if ((len & 0xC0) != 0) return std::nullopt;  // reserved label types
      if (len == 0) {
        if (!jumped && end != nullptr) *end = p + 1;
        return out;
      }
      length += 1u + len;
      if (length + 1 > kMaxName || p + 1 + len > bytes_.size()) {
        return std::nullopt;
      }
      if (!out.empty()) out += '.';
      out.append(reinterpret_cast<const char *>(bytes_.data() + p + 1), len);
      p += 1u + len;
    }
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

void putName(std::vector<std::uint8_t> &out, const std::string &name) {
  std::size_t from = 0;
  while (from < name.size()) {
    std::size_t dot = name.find('.', from);
    if (dot == std::string::npos) dot = name.size();
    out.push_back(static_cast<std::uint8_t>(dot - from));
    out.insert(out.end(), name.begin() + static_cast<std::ptrdiff_t>(from),
               name.begin() + static_cast<std::ptrdiff_t>(dot));
    from = dot + 1;
  }
  out.push_back(0);
}

void put16(std::vector<std::uint8_t> &out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

}  // namespace

std::vector<std::uint8_t> buildServiceQuery(
    const std::vector<std::string> &serviceTypes, std::uint16_t id) {
  std::vector<std::uint8_t> out;
  put16(out, id);
  put16(out, 0);  // a standard query
  put16(out, static_cast<std::uint16_t>(serviceTypes.size()));
  put16(out, 0);
  put16(out, 0);
  put16(out, 0);
  for (const std::string &type : serviceTypes) {
    putName(out, type);
    put16(out, static_cast<std::uint16_t>(DnsType::kPtr));
    put16(out, kClassIn | kUnicastResponse);
  }
  return out;
}

std::optional<DnsMessage> parseDnsMessage(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  if (!r.has(kHeaderSize)) return std::nullopt;
  DnsMessage message;
  message.id = r.u16();
  const std::uint16_t flags = r.u16();
  message.response = (flags & 0x8000) != 0;
  const std::uint16_t questions = r.u16();
  const std::uint32_t records = std::uint32_t{r.u16()} + r.u16() + r.u16();
  for (std::uint16_t i = 0; i < questions; ++i) {
    if (!r.name() || !r.has(4)) return std::nullopt;
    r.skip(4);
  }
  for (std::uint32_t i = 0; i < records; ++i) {
    DnsRecord record;
    std::optional<std::string> name = r.name();
    if (!name || !r.has(10)) return std::nullopt;
    record.name = std::move(*name);
    record.type = r.u16();
    r.skip(2 + 4);  // class (with the cache-flush bit) and TTL
    const std::uint16_t length = r.u16();
    if (!r.has(length)) return std::nullopt;
    const std::size_t start = r.at();
    bool keep = true;
    switch (static_cast<DnsType>(record.type)) {
      case DnsType::kA: {
        if (length != 4) return std::nullopt;
        const std::span<const std::uint8_t> a = bytes.subspan(start, 4);
        std::uint32_t value = 0;
        auto *out = reinterpret_cast<std::uint8_t *>(&value);
        for (int k = 0; k < 4; ++k) out[k] = a[static_cast<std::size_t>(k)];
        record.address = value;
        break;
      }
      case DnsType::kPtr: {
        std::size_t end = 0;
        std::optional<std::string> target = r.nameAt(start, &end);
        if (!target || end != start + length) return std::nullopt;
        record.target = std::move(*target);
        break;
      }
      case DnsType::kSrv: {
        if (length < 7) return std::nullopt;
        Reader fields(bytes);
        fields.skip(start + 4);  // priority and weight
        record.port = fields.u16();
        std::size_t end = 0;
        std::optional<std::string> target = r.nameAt(start + 6, &end);
        if (!target || end != start + length) return std::nullopt;
        record.target = std::move(*target);
        break;
      }
      default:
        keep = false;
        break;
    }
    r.skip(length);
    if (keep) message.records.push_back(std::move(record));
  }
  return message;
}

bool sameName(const std::string &a, const std::string &b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace zt::tool::discovery
