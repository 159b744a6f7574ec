#pragma once
// Fixed output sizes (social-network formats and print sizes) and the
// reveal of a folder in the desktop's file manager.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace ostrel::exporting {

struct OutputPreset {
  std::string id;
  std::string name;
  std::string group;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The eight presets, in display order; built afresh on every call.
std::vector<OutputPreset> output_preset_list();

// "file://" followed by the absolute path, every byte other than an ASCII
// letter, digit, "-", ".", "_", "~" or "/" percent-encoded.
std::string file_uri(const std::filesystem::path& absolute_path);

// Opens an existing local path with xdg-open, given as a file URI so that
// no text is ever read as a URL, an option or a command. Relative paths,
// URLs and paths that do not exist are refused:
// "Erreur ouverture dossier: chemin introuvable : {path}".
Status open_in_explorer(std::string_view path);

}  // namespace ostrel::exporting
