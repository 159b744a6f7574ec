#pragma once
// What a board cell, a preview or a clipboard copy renders: the stored
// media paths of a photo resolved against the catalog root, and the choice
// between the original and the proxy.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "render/render.h"

namespace ostrel {
struct CatalogState;
class OpenCatalog;
}  // namespace ostrel

namespace ostrel::catalog {
class Database;
struct CatalogConfig;
}  // namespace ostrel::catalog

namespace ostrel::boards {

// The open catalog, locked; a poisoned lock answers "Lock error: {}", no
// catalog "Catalogue non ouvert".
Result<OpenCatalog> lock_catalog(CatalogState& state);

// NULL or empty: no file; "/…", "\…" or "X:…" as is; else under the root.
std::optional<std::filesystem::path> resolve_stored(const catalog::CatalogConfig& config,
                                                    const std::optional<std::string>& stored);

// True when the proxy settings let the original be rendered ("auto"); an
// unreadable settings file means the proxy.
bool original_allowed(const std::filesystem::path& config_dir);

// The file to render: the original when resolve_export_source picks it
// (else the proxy), the proxy otherwise (else the original); none without
// either. May rewrite the transforms for a render of the original.
std::optional<std::string> choose_source(catalog::Database& db, std::string_view photo_id,
                                         const std::optional<std::filesystem::path>& proxy,
                                         const std::optional<std::filesystem::path>& original,
                                         render::PhotoTransforms& transforms, bool allow_original);

}  // namespace ostrel::boards
