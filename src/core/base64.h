#pragma once
// Base64 (RFC 4648): the standard alphabet with '=' padding, and the URL-safe
// alphabet ('-', '_') without padding. Decoding is strict: characters outside
// the alphabet, whitespace, misplaced or missing padding and non-zero unused
// bits are refused with a French error text.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace ostrel {

std::string base64_encode(std::span<const std::byte> data);
std::string base64_encode(std::string_view data);
Result<std::vector<std::byte>> base64_decode(std::string_view text);

std::string base64url_encode(std::span<const std::byte> data);
std::string base64url_encode(std::string_view data);
Result<std::vector<std::byte>> base64url_decode(std::string_view text);

}  // namespace ostrel
