/*
 * Supplies the table of output sizes and opens a path in the desktop's file manager. Opening
 * checks the path, normalises it, encodes it as a file URI and hands that to a detached xdg-open.
 */
#include "export/output_presets.h"

#include <fmt/format.h>

#include "platform/process.h"

namespace ostrel::exporting {
namespace fs = std::filesystem;

// Each row fills OutputPreset by position: id, name, group, width, height. The A4 row is the paper
// size at 300 dpi: 297 mm / 25.4 * 300 is about 3508 and 210 mm gives 2480.
std::vector<OutputPreset> output_preset_list() {
  return {
      {"instagram_square", "Instagram — Post carré", "instagram", 1080, 1080},
      {"instagram_portrait", "Instagram — Post portrait", "instagram", 1080, 1350},
      {"instagram_story", "Instagram — Story / Reel", "instagram", 1080, 1920},
      {"facebook_square", "Facebook — Post carré", "facebook", 1200, 1200},
      {"facebook_post", "Facebook — Post paysage", "facebook", 1200, 630},
      {"x_post", "X — Post", "x", 1600, 900},
      {"print_a4_landscape", "Impression — A4 paysage (300dpi)", "print", 3508, 2480},
      {"print_square_hd", "Carré HD", "print", 2048, 2048},
  };
}

std::string file_uri(const fs::path& absolute_path) {
  std::string out = "file://";
  // Bytes are taken unsigned so that those above 0x7F format as two hex digits: "é" in UTF-8
  // becomes "%C3%A9".
  for (unsigned char c : absolute_path.string()) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) out.push_back(static_cast<char>(c));
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

Status open_in_explorer(std::string_view path) {
  const fs::path p{std::string(path)};
  std::error_code ec;
  // The error_code overload makes a failed lookup return false instead of throwing, so it ends in
  // the same refusal.
  if (path.empty() || !p.is_absolute() || !fs::exists(p, ec))
    return fail(fmt::format("Erreur ouverture dossier: chemin introuvable : {}", path));
  // Purely textual: "/a/./b" becomes "/a/b" without reading the disk.
  const fs::path absolute = p.lexically_normal();
  auto st = platform::spawn_detached("xdg-open", {file_uri(absolute)});
  if (!st) return fail("Erreur ouverture dossier: " + st.error());
  return {};
}

}  // namespace ostrel::exporting
