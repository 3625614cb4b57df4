// What the tool writes of a peer's bytes to its standard output. A terminal
// takes some bytes as orders (ESC starts a sequence that can retitle the
// window or clear the screen, BEL rings, CR moves back over what was
// shown), so bytes headed for a terminal are shown escaped unless the user
// asks for them raw; a file or a pipe gets them exactly.
#ifndef ZTSOCK_TOOLS_ZTSOCK_SUPPORT_OUTPUT_ESCAPE_H
#define ZTSOCK_TOOLS_ZTSOCK_SUPPORT_OUTPUT_ESCAPE_H

#include <cstdio>
#include <string>
#include <string_view>

namespace zt::tool {

// Escapes a stream of bytes for a terminal, piece by piece: line feed, tab,
// printable ASCII and well-formed UTF-8 of printable characters pass; every
// other byte is shown as \xHH (ESC as \x1b). A carriage return passes only
// directly before a line feed, where it moves nothing that was shown. A
// UTF-8 sequence or a CR split between two pieces is held until the next
// piece decides it. Owned and used by one thread.
class TerminalEscaper {
 public:
  // The shown form of piece, after what earlier pieces left held.
  std::string add(std::string_view piece);
  // What is still held, shown as at the end of the stream.
  std::string finish();

 private:
  void feed(std::string &out, char byte);
  void settle(std::string &out, bool atEnd);
  // Shows held_'s first byte escaped and feeds the rest again.
  void dropFirstHeld(std::string &out);

  std::string held_;  // the bytes of an unfinished sequence, or a CR
};

// Whether the tool escapes what it writes to out: out is a terminal and the
// user did not ask for the bytes raw.
bool escapesFor(std::FILE *out, bool raw);

// Writes a peer's bytes to a FILE, escaped or exact as escapesFor decided,
// and remembers whether the last byte written ended a line (for a tool
// line that must not run into the output). Owned and used by one thread.
class PeerOutput {
 public:
  PeerOutput(std::FILE *out, bool escape) : out_(out), escape_(escape) {}

  void write(std::string_view bytes);
  // Writes what the escaper still holds.
  void finish();
  // Ends the current line unless the last byte written ended one.
  void endLine();
  bool atLineStart() const { return atLineStart_; }
  bool escaping() const { return escape_; }
  std::FILE *file() const { return out_; }

 private:
  void put(std::string_view shown);

  std::FILE *out_;
  bool escape_;
  bool atLineStart_ = true;
  TerminalEscaper escaper_;
};

}  // namespace zt::tool

#endif
