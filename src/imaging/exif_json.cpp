// JSON text of the EXIF summary, through its declared record.
#include "core/json.h"
#include "imaging/exif_record.h"

namespace ostrel::imaging {

std::string exif_to_json(const ExifData& exif) { return to_json_text(write_json(exif)); }

Result<ExifData> exif_from_json(std::string_view text) {
  OSTREL_TRY(auto parsed, parse_json(text));
  // The positional form holds all 25 values.
  if (parsed.value.is_array() && parsed.value.size() != kExifKeys.size())
    return fail(invalid_length(parsed.value.size(), "struct ExifData with 25 elements"));
  return read_json<ExifData>(parsed.value, context_of(parsed));
}

}  // namespace ostrel::imaging
