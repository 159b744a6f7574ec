#pragma once
// Deterministic texts of 32-bit floats.
#include <string>

namespace ostrel {

// JSON number text of an f32: the shortest decimal that reads back to the
// same f32, integral values with ".0" ("50.0"), very large or very small
// magnitudes in exponent form ("1e20", "1.5e-7"). A value that is not finite
// gives "null".
std::string f32_json_text(float v);
void append_f32_json(std::string& out, float v);

// The double nearest to the f32's shortest decimal (0.1f -> 0.1), so that a
// JSON writer of doubles prints that text rather than the f32's binary
// expansion (0.10000000149011612). Not-finite values pass through.
double f32_json_double(float v);

// Plain decimal text of an f32 for log lines: shortest round-trip digits,
// never an exponent, no ".0" on integral values ("0", "2.5", "0.0000001");
// "NaN", "inf", "-inf" for the others.
std::string f32_plain_text(float v);

}  // namespace ostrel
