#pragma once
// The front end's files, compiled into the program (Brotli-compressed), and
// how a request path is served from them.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace ostrel::shell {

struct EmbeddedEntry {
  const char* key;             // absolute URL path, "/index.html"
  const unsigned char* data;   // Brotli-compressed bytes
  std::size_t size;            // compressed size
  std::size_t original_size;   // size once decompressed
};

// The entry of exactly this path, or nullptr.
const EmbeddedEntry* find_embedded(std::string_view key);
std::vector<std::string> embedded_keys();
// Decompresses an entry's bytes.
Result<std::string> decompress(const EmbeddedEntry& entry);

// The media type of a served file: by extension, else sniffed from the bytes.
std::string media_type_for(std::string_view path, std::string_view content);

struct ServedFile {
  std::string path;       // the table key that served the request
  std::string mime;
  std::string body;
};

// Serves a request path: "/" is "/index.html"; a path not in the table is
// tried as path + ".html", then path + "/index.html", then "/index.html".
// Fails only when even the index page is missing.
Result<ServedFile> serve_embedded(std::string_view request_path);

// The SHA-256 hashes ('sha256-…', quoted) of the scripts the shell injects
// into every page, and the scripts themselves.
std::span<const char* const> injected_script_hashes();
std::string_view bridge_script();

}  // namespace ostrel::shell
