// The error of every step of the decoder: one message, and for the two file
// steps the operating system's text as its cause.
#pragma once

#include <optional>
#include <string>

namespace raw_decoder {

struct Failure {
  std::string message;
  std::optional<std::string> cause;
};

// The report written on standard error before exiting with 1:
// "Error: <message>", then, with a cause, an empty line, "Caused by:" and the
// cause indented by four blanks.
std::string error_report(const Failure& failure);

// strerror(errnum), as a string.
std::string os_error_text(int errnum);

}  // namespace raw_decoder
