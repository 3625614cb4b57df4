#include "tools/ztsock/support/output_escape.h"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace zt::tool {
namespace {

void escapeByte(std::string &out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\x";
  out += kHex[c >> 4];
  out += kHex[c & 0xf];
}

// The length of the UTF-8 sequence that lead starts, 0 for a byte that
// starts none (a continuation byte, or 0xc0, 0xc1, 0xf5 and above).
std::size_t sequenceLength(unsigned char lead) {
  if (lead >= 0xc2 && lead <= 0xdf) return 2;
  if (lead >= 0xe0 && lead <= 0xef) return 3;
  if (lead >= 0xf0 && lead <= 0xf4) return 4;
  return 0;
}

// Whether the second byte fits the lead: ruling out overlong forms,
// surrogates and code points above U+10FFFF, as well as the C1 controls
// (U+0080..U+009F), which some terminals obey like ESC sequences.
bool secondFits(unsigned char lead, unsigned char second) {
  if ((second & 0xc0) != 0x80) return false;
  switch (lead) {
    case 0xc2:
      return second >= 0xa0;
    case 0xe0:
      return second >= 0xa0;
    case 0xed:
      return second < 0xa0;
    case 0xf0:
      return second >= 0x90;
    case 0xf4:
      return second < 0x90;
    default:
      return true;
  }
}

}  // namespace

void TerminalEscaper::feed(std::string &out, char byte) {
  const auto c = static_cast<unsigned char>(byte);
  if (!held_.empty()) {
    held_ += byte;
    settle(out, false);
  } else if (c == '\n' || c == '\t' || (c >= 0x20 && c < 0x7f)) {
    out += byte;
  } else if (c == '\r' || sequenceLength(c) != 0) {
    held_ += byte;
  } else {
    escapeByte(out, c);
  }
}

void TerminalEscaper::dropFirstHeld(std::string &out) {
  escapeByte(out, static_cast<unsigned char>(held_[0]));
  // What followed it is decided afresh, byte by byte.
  std::string rest = held_.substr(1);
  held_.clear();
  for (char byte : rest) feed(out, byte);
}

void TerminalEscaper::settle(std::string &out, bool atEnd) {
  // held_ starts with a CR or a UTF-8 lead byte and holds at most four
  // bytes; this settles what can be settled now.
  while (!held_.empty()) {
    const auto lead = static_cast<unsigned char>(held_[0]);
    if (lead == '\r') {
      if (held_.size() == 1) {
        if (!atEnd) return;
        dropFirstHeld(out);
      } else if (held_[1] == '\n') {
        out += "\r\n";
        held_.erase(0, 2);
      } else {
        dropFirstHeld(out);
      }
      continue;
    }
    const std::size_t length = sequenceLength(lead);
    std::size_t good = 1;  // bytes of held_ that fit the sequence so far
    while (good < held_.size() && good < length) {
      const auto c = static_cast<unsigned char>(held_[good]);
      if (!(good == 1 ? secondFits(lead, c) : (c & 0xc0) == 0x80)) break;
      ++good;
    }
    if (good == length) {
      out.append(held_, 0, length);
      held_.erase(0, length);
    } else if (good == held_.size() && !atEnd) {
      return;  // may still be completed by the next piece
    } else {
      dropFirstHeld(out);
    }
  }
}

std::string TerminalEscaper::add(std::string_view piece) {
  std::string out;
  out.reserve(piece.size() + piece.size() / 8);
  for (char byte : piece) feed(out, byte);
  return out;
}

std::string TerminalEscaper::finish() {
  std::string out;
  settle(out, true);
  return out;
}

bool escapesFor(std::FILE *out, bool raw) {
#ifdef _WIN32
  return !raw && _isatty(_fileno(out)) != 0;
#else
  return !raw && isatty(fileno(out)) == 1;
#endif
}

void PeerOutput::put(std::string_view shown) {
  if (shown.empty()) return;
  std::fwrite(shown.data(), 1, shown.size(), out_);
  atLineStart_ = shown.back() == '\n';
}

void PeerOutput::write(std::string_view bytes) {
  if (escape_) {
    put(escaper_.add(bytes));
  } else {
    put(bytes);
  }
}

void PeerOutput::finish() {
  if (escape_) put(escaper_.finish());
}

void PeerOutput::endLine() {
  finish();
  if (!atLineStart_) put("\n");
}

}  // namespace zt::tool
