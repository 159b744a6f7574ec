// The decoded-pixel file ("ORWB"): a 16-byte little-endian header (magic,
// version 1, 3 samples per pixel, two zero bytes, width, height) and the RGB8
// pixels, rows top to bottom.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "raw-decoder/failure.h"

namespace raw_decoder {

std::array<std::uint8_t, 16> blob_header(std::uint32_t width, std::uint32_t height);

// Writes the file so that it is never seen half-written: the bytes go to a
// new file in the output's folder, which then replaces the output by rename.
// A device or pipe given as output is written directly.
// Failures: "create output blob <path>" with the system's error as cause when
// the file cannot be made; the system's error text alone when writing fails.
std::expected<void, Failure> write_blob(const std::string& output, std::uint32_t width, std::uint32_t height,
                                        std::span<const std::uint8_t> rgb);

// Removes a half-written file if the process is stopped by SIGINT, SIGTERM
// or SIGHUP while writing. Called once at start-up.
void install_blob_cleanup();

}  // namespace raw_decoder
