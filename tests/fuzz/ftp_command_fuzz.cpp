// libFuzzer target: the FTP control-connection grammar (line splitting,
// command parsing, REST offsets, path resolution, passive replies) on
// arbitrary bytes, checking what must always hold: bounded lines and
// buffers, verbs of upper-case letters, and resolved paths that stay inside
// the root. Built and run by fuzz_ftp_command.sh; not part of the test run.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "capture/ftp_command.h"

namespace {

using namespace ostrel::capture::ftp;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "property broken: %s\n", what);
    std::abort();
  }
}

void check_path(const VirtualPath& p) {
  for (const auto& part : p) {
    check(!part.empty(), "no empty component");
    check(part != "." && part != "..", "no dot component");
    check(part.find('/') == std::string::npos, "no slash in a component");
    check(part.find('\0') == std::string::npos, "no NUL in a component");
  }
  std::string text = path_text(p);
  check(!text.empty() && text.front() == '/', "path text starts at the root");
  std::string quoted = quote_path(p);
  check(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"', "quoted path");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte chooses how the stream is cut into reads.
  std::size_t chunk = 1 + data[0] % 64;
  std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
  LineBuffer buffer;
  VirtualPath cwd;
  for (std::size_t at = 0; at < stream.size(); at += chunk) {
    buffer.feed(stream.substr(at, chunk));
    check(buffer.pending_bytes() <= kMaxLineBytes + 1, "pending bytes bounded");
    while (auto line = buffer.next()) {
      check(line->text.size() <= kMaxLineBytes, "line bounded");
      check(!line->overlong || line->text.empty(), "overlong lines carry nothing");
      auto cmd = parse_command(line->text);
      if (!cmd) continue;
      check(!cmd->verb.empty() && cmd->verb.size() <= 8, "verb length");
      for (char c : cmd->verb) check(c >= 'A' && c <= 'Z', "verb letters");
      auto resolved = resolve_path(cwd, cmd->arg);
      if (resolved) {
        check_path(*resolved);
        if (cmd->verb == "CWD") cwd = *resolved;
        // Resolving the text form again from anywhere gives the same path.
        auto again = resolve_path(VirtualPath{"x", "y"}, path_text(*resolved));
        check(again && *again == *resolved, "path text round trip");
      }
      if (auto off = parse_offset(cmd->arg)) check(std::to_string(*off).size() <= cmd->arg.size(), "offset digits");
      std::string_view listed = strip_list_options(cmd->arg);
      check(std::string_view(cmd->arg).ends_with(listed), "list argument is a suffix");
      if (auto pasv = pasv_address(cmd->arg, static_cast<std::uint16_t>(size))) {
        int commas = 0;
        for (char c : *pasv) commas += c == ',';
        check(commas == 5, "PASV reply has six numbers");
      }
    }
  }
  return 0;
}
