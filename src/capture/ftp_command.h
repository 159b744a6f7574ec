#pragma once
// The FTP control-connection grammar: splitting the byte stream into bounded
// command lines, reading one line as a verb and its argument, and resolving
// a client path against the current folder without ever leaving the root.
//
// Pure functions over bytes (no I/O, no Boost): the server engine calls
// them, and the fuzz target drives them with arbitrary input.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::capture::ftp {

// Longest command line accepted, line end excluded. Paths of cameras are a
// few dozen bytes; a longer line is refused whole.
inline constexpr std::size_t kMaxLineBytes = 4096;

// Cuts the control stream into lines ended by LF (a CR before it is
// dropped). A line longer than kMaxLineBytes is not kept: its bytes are
// dropped up to its LF and it comes out as one overlong line.
class LineBuffer {
 public:
  struct Line {
    std::string text;       // without CR LF; empty when overlong
    bool overlong = false;  // the line went past kMaxLineBytes
  };

  // Appends received bytes.
  void feed(std::string_view bytes);
  // The next complete line, or nothing until more bytes arrive.
  std::optional<Line> next();
  // Bytes held for the line still incomplete (bounded by kMaxLineBytes).
  std::size_t pending_bytes() const { return partial_.size(); }

 private:
  std::string partial_;
  bool discarding_ = false;
  std::deque<Line> ready_;
};

// One command: the verb in upper case (ASCII) and the raw argument bytes
// (file names are kept byte for byte: Latin-1 names stay Latin-1).
struct Command {
  std::string verb;
  std::string arg;
  bool has_arg = false;
};

// Splits at the first space. Verbs are 1 to 8 ASCII letters; anything else
// answers nothing (the server replies 500). Telnet IAC sequences in front
// of the verb (sent by some clients before ABOR) are skipped.
std::optional<Command> parse_command(std::string_view line);

// REST argument: decimal digits only, no sign, fitting in 64 bits.
std::optional<std::uint64_t> parse_offset(std::string_view text);

// A path inside the root: its components, none empty, ".", ".." or holding
// "/" or NUL. The root itself is the empty list.
using VirtualPath = std::vector<std::string>;

// Resolves a client path against the current folder: "/" starts from the
// root, "." and empty components are dropped, ".." goes up. Nothing when the
// path climbs above the root or holds a NUL byte.
std::optional<VirtualPath> resolve_path(const VirtualPath& cwd, std::string_view client_path);

// "/a/b" ("/" for the root).
std::string path_text(const VirtualPath& path);

// The PWD and MKD reply form: the path in double quotes, inner double
// quotes doubled.
std::string quote_path(const VirtualPath& path);

// "h1,h2,h3,h4,p1,p2" of a PASV reply, from an IPv4 address in dotted form.
// Nothing when the address is not dotted IPv4.
std::optional<std::string> pasv_address(std::string_view ipv4, std::uint16_t port);

// Arguments of LIST and NLST: leading option words ("-la", "-a") dropped.
std::string_view strip_list_options(std::string_view arg);

}  // namespace ostrel::capture::ftp
