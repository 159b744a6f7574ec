// The three sub-commands of ostrel-raw-decoder, callable without the command
// line (the tests and the fuzz target use them directly).
#pragma once

#include <expected>
#include <string>

#include "raw-decoder/failure.h"

namespace raw_decoder {

// `dimensions`: the JSON line of the raw image's full size.
std::expected<std::string, Failure> run_dimensions(const std::string& input);

// `exif`: the JSON line of size, camera names, orientation, white balance and
// the EXIF values.
std::expected<std::string, Failure> run_exif(const std::string& input);

// `decode`: develops the image and writes the decoded-pixel file.
std::expected<void, Failure> run_decode(const std::string& input, const std::string& output);

// EXIF orientation (1-8) of LibRaw's flip code; 1 for anything unknown.
int orientation_from_flip(int flip);

}  // namespace raw_decoder
