#pragma once
// Safe folder and file names of an export: folder tokens, the patient's
// folder name, the patient part of file names, the cleaning of one name
// component and the next free name when a target exists.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::exporting {

// {{date}} (dd-mm-YYYY), {{year}}, {{month}}, {{recipe}}, {{patient_name}},
// {{session}}; substituted values never add or climb a folder level.
std::string resolve_subfolder_variables(std::string_view folder, std::string_view recipe_name,
                                        std::string_view photo_id, const std::filesystem::path& db_path);

// "Prénom Nom", one of them, or "inconnu".
std::string patient_export_folder_name(const std::optional<std::string>& first_name,
                                       const std::optional<std::string>& last_name);

// Separators (space " * / : < > ? \ _ |) become single underscores, trimmed;
// "inconnu" when nothing is left.
std::string sanitize_filename_component(std::string_view text);

// "NOM_Prénom" of the photo's patient, cleaned; "inconnu" on any failure.
std::string resolve_patient_name_for_file(std::string_view photo_id, const std::filesystem::path& db_path);

// The path itself when free, else "stem (n).ext" for the first free n.
std::filesystem::path unique_output_path(const std::filesystem::path& path);

// A value put inside a folder text: slashes become "_", "." and ".." become "_".
std::string folder_safe(std::string_view value);

// A whole file name (no folder part): slashes become "_", and a name that
// is empty, "." or ".." becomes "_".
std::string file_name_safe(std::string_view name);

}  // namespace ostrel::exporting
