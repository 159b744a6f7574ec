// Build step: turns the front end's static files into a table compiled into
// the program. Every file is Brotli-compressed into one blob (included with
// .incbin), and a perfect-hash table finds an entry by its URL path with one
// hash computation and one probe. The page scripts injected by the shell are
// written as string constants, with their SHA-256 hashes for the content
// security policy.
//
// The splash page has one source, frontend/splashscreen.html, whichever
// front end is embedded (the built application or the placeholder): it is
// made here, with the version and the logo as an inline data URI, and served
// as "/splashscreen.html".
//
// usage: ostrel_embed_frontend OUT_DIR VERSION FRONTEND_DIR SCRIPTS_DIR SPLASH_PAGE LOGO_PNG
#include <brotli/encode.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/hash.h"
#include "shell/embedded_hash.h"

namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void replace_all(std::string& text, std::string_view from, const std::string& to) {
  for (std::size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size())
    text.replace(pos, from.size(), to);
}

std::string compress(const std::string& data) {
  std::size_t out_size = BrotliEncoderMaxCompressedSize(data.size());
  if (out_size == 0) out_size = data.size() + 1024;
  std::string out(out_size, '\0');
  int quality = data.size() > (4u << 20) ? 9 : 11;
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &out_size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    std::fprintf(stderr, "brotli compression failed\n");
    std::exit(1);
  }
  out.resize(out_size);
  return out;
}

std::string cpp_string(const std::string& s) {
  // A raw string literal cannot hold everything; write an escaped one.
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n\"\n\""; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '?': out += "\\?"; break;  // no trigraphs
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\%03o", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

void write_file(const fs::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary);
  out << content;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s OUT_DIR VERSION FRONTEND_DIR SCRIPTS_DIR SPLASH_PAGE LOGO_PNG\n", argv[0]);
    return 2;
  }
  fs::path out_dir = argv[1];
  std::string version = argv[2];
  fs::path front = argv[3];
  fs::path scripts = argv[4];
  fs::path splash_page = argv[5];
  fs::path logo = argv[6];
  if (!fs::is_regular_file(splash_page) || !fs::is_regular_file(logo)) {
    std::fprintf(stderr, "splash page or logo missing: %s, %s\n", splash_page.c_str(), logo.c_str());
    return 1;
  }
  fs::create_directories(out_dir);

  struct Entry {
    std::string key;
    std::size_t offset = 0;
    std::size_t size = 0;
    std::size_t original = 0;
  };
  std::vector<Entry> entries;
  std::string blob;

  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(front))
    if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());

  auto add = [&](std::string key, const std::string& data) {
    std::string packed = compress(data);
    entries.push_back({std::move(key), blob.size(), packed.size(), data.size()});
    blob += packed;
  };

  const std::string kSplashKey = "/splashscreen.html";
  std::string splash = read_all(splash_page);
  replace_all(splash, "__OSTREL_VERSION__", version);
  replace_all(splash, "__OSTREL_LOGO_DATA_URI__", "data:image/png;base64," + ostrel::base64_encode(read_all(logo)));
  add(kSplashKey, splash);

  for (const auto& f : files) {
    std::string key = "/" + fs::relative(f, front).generic_string();
    if (key == kSplashKey) continue;  // an older build's copy
    add(key, read_all(f));
  }

  // Perfect hash: the first seed that puts every key in a slot of its own.
  std::size_t slots = 8;
  while (slots < entries.size() * 2) slots *= 2;
  std::uint64_t seed = 0;
  std::vector<int> table;
  for (;; ++seed) {
    table.assign(slots, -1);
    bool ok = true;
    for (std::size_t i = 0; i < entries.size() && ok; ++i) {
      auto slot = ostrel::shell::embedded_hash(seed, entries[i].key) & (slots - 1);
      if (table[slot] >= 0) ok = false;
      else table[slot] = static_cast<int>(i);
    }
    if (ok) break;
  }

  std::map<std::string, std::string> injected;
  if (fs::is_directory(scripts))
    for (const auto& e : fs::directory_iterator(scripts))
      if (e.is_regular_file() && e.path().extension() == ".js") injected[e.path().stem().string()] = read_all(e.path());

  std::ostringstream cpp;
  cpp << "// Generated by ostrel_embed_frontend; do not edit.\n"
         "#include \"shell/embedded_files.h\"\n\n"
         "extern \"C\" const unsigned char ostrel_frontend_blob[];\n\n"
         "namespace ostrel::shell::generated {\n\n";
  cpp << "extern const std::uint64_t kSeed = " << seed << "u;\n";
  cpp << "extern const std::size_t kSlots = " << slots << ";\n";
  cpp << "extern const EmbeddedEntry kEntries[] = {\n";
  for (const auto& e : entries)
    cpp << "  {" << cpp_string(e.key) << ", ostrel_frontend_blob + " << e.offset << ", " << e.size << ", " << e.original
        << "},\n";
  if (entries.empty()) cpp << "  {\"\", nullptr, 0, 0},\n";
  cpp << "};\n";
  cpp << "extern const std::size_t kEntryCount = " << entries.size() << ";\n";
  cpp << "extern const int kTable[] = {";
  for (std::size_t i = 0; i < table.size(); ++i) cpp << (i ? ", " : "") << table[i];
  cpp << "};\n\n";
  for (const auto& [name, text] : injected) cpp << "extern const char* const kScript_" << name << " = " << cpp_string(text) << ";\n";
  cpp << "\nextern const char* const kScriptHashes[] = {";
  bool first = true;
  for (const auto& [name, text] : injected) {
    auto digest = ostrel::sha256(text);
    cpp << (first ? "" : ", ") << "\"'sha256-" << ostrel::base64_encode(std::span<const std::byte>(digest)) << "'\"";
    first = false;
  }
  if (injected.empty()) cpp << "nullptr";
  cpp << "};\nextern const std::size_t kScriptHashCount = " << injected.size() << ";\n\n}  // namespace ostrel::shell::generated\n";

  write_file(out_dir / "frontend_files.cpp", cpp.str());
  write_file(out_dir / "frontend_blob.bin", blob);
  write_file(out_dir / "frontend_blob.S",
                   "  .section .rodata\n  .global ostrel_frontend_blob\n  .type ostrel_frontend_blob, @object\n"
                   "  .balign 16\nostrel_frontend_blob:\n  .incbin \"" +
                       (out_dir / "frontend_blob.bin").string() +
                       "\"\n  .byte 0\n  .section .note.GNU-stack,\"\",@progbits\n");
  return 0;
}
