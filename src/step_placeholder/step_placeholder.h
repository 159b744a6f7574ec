#pragma once
// The image that stands for a missing view of a shooting scenario: a dark
// grey JPEG with "Vue manquante" and the step's name.
//
// Files live in the folder "scenario-placeholders" of the given per-user
// cache folder, made private to the user (mode 0700). A file's name holds
// the step id (made safe), a hash of the step name and the size, so a
// renamed step gets a new image and an existing file is reused only for the
// same name and size.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace ostrel::step_placeholder {

inline constexpr std::string_view kFolderName = "scenario-placeholders";

// The file name for a step: the id with every character that is not an
// ASCII letter or digit replaced by "_", "_", the first 16 hex digits of the
// SHA-256 of the name, "_", width "x" height, ".jpg".
std::string file_name(std::string_view step_id, std::string_view step_name, std::uint32_t width,
                      std::uint32_t height);

// The path of the placeholder JPEG, drawn when missing. Errors: "dossier
// {folder} : {system error}" when the private folder cannot be made or is
// not ours, or the drawing or writing error.
Result<std::filesystem::path> placeholder_file(const std::filesystem::path& cache_folder, std::string_view step_id,
                                               std::string_view step_name, std::uint32_t width,
                                               std::uint32_t height);

}  // namespace ostrel::step_placeholder
