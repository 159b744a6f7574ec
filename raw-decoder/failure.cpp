/*
 * Builds the printed text of a failure and looks up the system's words for an error number.
 */
#include "raw-decoder/failure.h"

#include <cstring>

namespace raw_decoder {

std::string os_error_text(int errnum) { return std::strerror(errnum); }

std::string error_report(const Failure& failure) {
  std::string text = "Error: " + failure.message + "\n";
  if (failure.cause) text += "\nCaused by:\n    " + *failure.cause + "\n";
  return text;
}

}  // namespace raw_decoder
