#pragma once
// A file held under a name of its own: a photo handed over (by the FTP
// server's clients, dropped into the hot folder, downloaded from the
// tethered camera) waits for its import in a folder of its own,
// "<folder>/<hidden folder>/<uuid>/<name>", out of the way of anything that
// writes the folder's names. A namesake written meanwhile never meets it;
// the photo goes back under its name (or beside a namesake, under a free
// name) when it is not filed.
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "core/result.h"

namespace ostrel {

// The hidden folders of such files, each in the folder the photos come to:
// the FTP server's photos answered and not filed yet (with their notes), the
// hot folder's photos taken up, the tethered camera's downloads.
inline constexpr std::string_view kHeldByFtp = ".pending";
inline constexpr std::string_view kHeldByHotFolder = ".ostrel-en-cours";
inline constexpr std::string_view kHeldByTetheredCamera = ".nikon";

// A new name of its own for a file called `name` of `folder`:
// "<folder>/<hidden>/<uuid>/<name>", its folders made (create_own_folder).
// Answers the system's error, so that callers keep their texts.
std::expected<std::filesystem::path, std::error_code> make_own_name(const std::filesystem::path& folder,
                                                                    std::string_view hidden,
                                                                    const std::filesystem::path& name);

// Removes a file's own name with the folder of its own (and what that
// holds), then the hidden folder once empty.
std::expected<void, std::error_code> drop_own_name(const std::filesystem::path& own);

// Whether the two paths name one file (device and inode); false when either
// cannot be read.
bool is_same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// How keep_under_name gives the file its name: a second link (the own name
// stays, the caller drops it), or the file itself moved there (the only way
// on a file system without links).
enum class KeepBy { Link, Move };

// Keeps the file `own` under the name `wanted`: as it is while that name
// holds it, else under it or, when another file took it, beside it under
// the first free "<stem>-N<ext>" (N up to 999). Never replaces a file.
// Answers the name it has there, nothing when `own` is gone. On failure (a
// full disk, too many links, every name taken: the system's text) `own` is
// left as it is: it may be the photo's last name.
Result<std::optional<std::filesystem::path>> keep_under_name(const std::filesystem::path& own,
                                                             const std::filesystem::path& wanted,
                                                             KeepBy by = KeepBy::Link);

}  // namespace ostrel
