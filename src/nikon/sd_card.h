#pragma once
// File-name rules for pictures that come off a camera card.
#include <string>
#include <string_view>

namespace ostrel::nikon::sd_card {

// True for the photo extensions jpg, jpeg, nef, nrw, hif, heic, heif (any
// case, after the last dot); false without a dot or with a trailing dot.
bool is_importable(std::string_view name);

// "/", ":" and "\" become "_", then each ".." becomes "_", then blanks are
// trimmed at both ends. The result may be empty.
std::string sanitize_filename(std::string_view name);

// The folder that holds an object on the card: the second-to-last
// "/"-separated component of its name, or "" ("DCIM/100NIKON/A.JPG" -> "100NIKON").
std::string card_folder(std::string_view name);

}  // namespace ostrel::nikon::sd_card
