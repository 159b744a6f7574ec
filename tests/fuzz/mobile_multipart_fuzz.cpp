// libFuzzer target: the phone upload's multipart reader and stored-name rule
// (src/mobile/multipart.cpp). Input: one byte n, then a boundary of n % 71
// bytes, then the body; the multipart's file name goes through the name rule.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/log.h"
#include "mobile/upload.h"

// The log lines are formatted (to exercise their arguments) and dropped.
namespace ostrel::log {
bool enabled(Level, std::string_view) { return true; }
void write(Level, std::string_view, std::string_view) {}
}  // namespace ostrel::log

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::size_t n = static_cast<unsigned char>(in[0]) % 71;
  in.remove_prefix(1);
  if (n > in.size()) n = in.size();
  std::string_view boundary = in.substr(0, n);
  std::string_view body = in.substr(n);
  auto file = ostrel::mobile::parse_multipart_binary(body, boundary);
  if (file.data.size() > body.size()) std::abort();  // never more than was sent
  std::string safe = ostrel::mobile::upload_safe_name(file.name);
  // The stored name is one plain file name: no separator, no leading dot,
  // at most 64 bytes, an image extension.
  if (safe.empty() || safe.size() > 64 || safe.front() == '.') std::abort();
  for (char c : safe)
    if (c == '/' || c == '\\' || c == '\0' || static_cast<unsigned char>(c) >= 0x80) std::abort();
  if (safe.rfind('.') == std::string::npos) std::abort();
  return 0;
}
