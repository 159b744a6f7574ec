// The payloads of the "ingest:" events and their emission.
#include <nlohmann/json.hpp>

#include "core/record_table.h"
#include "core/text.h"
#include "ingest/ingest.h"
#include "ingest/internal.h"

namespace ostrel::ingest {

namespace {

// The stored EXIF summary (compact JSON text) sent as its object, or null
// when there is none or it is not an object.
struct ExifObjectCodec {
  // Keeps any non-null value as text without checking its type; an array read here would go out as
  // null from write.
  static Result<std::optional<std::string>> read(const Json& v, const ReadContext&) {
    if (v.is_null()) return std::optional<std::string>{};
    return std::optional<std::string>(v.dump());
  }
  static OrderedJson write(const std::optional<std::string>& text) {
    if (!text) return nullptr;
    // With exceptions off, malformed text gives a discarded value, which is not an object and so
    // becomes null. Valid text such as [1,2] ends the same way.
    auto parsed = OrderedJson::parse(*text, nullptr, false);
    return parsed.is_object() ? parsed : OrderedJson(nullptr);
  }
};

}  // namespace

}  // namespace ostrel::ingest

// The specialisations stand outside ostrel::ingest because C++ wants them in a namespace enclosing
// the template's own, and before the to_json functions that use them.
template <>
struct ostrel::RecordSpec<ostrel::ingest::ProgressPayload> {
  using T = ostrel::ingest::ProgressPayload;
  static constexpr std::string_view name = "ProgressPayload";
  // The import loop sends the share of files before this one: the second of three gives 1/3 * 100,
  // cut to 33, so the last file never shows 100.
  static constexpr auto fields = std::make_tuple(ostrel::field("taskId", &T::task_id),
                                                 ostrel::field("filename", &T::filename),
                                                 ostrel::field("stage", &T::stage),
                                                 ostrel::field("progress", &T::progress));
};

template <>
struct ostrel::RecordSpec<ostrel::ingest::ErrorPayload> {
  using T = ostrel::ingest::ErrorPayload;
  static constexpr std::string_view name = "ErrorPayload";
  // The import loop reuses the file's progress taskId here, which ties the error to its file even
  // when two names are equal.
  static constexpr auto fields = std::make_tuple(ostrel::field("taskId", &T::task_id),
                                                 ostrel::field("filename", &T::filename),
                                                 ostrel::field("error", &T::error));
};

template <>
struct ostrel::RecordSpec<ostrel::ingest::PhotoDonePayload> {
  using T = ostrel::ingest::PhotoDonePayload;
  static constexpr std::string_view name = "PhotoDonePayload";
  // The three scenario fields stay unset unless the capture guide gave the photo a slot. The
  // position goes out as the guide returns it, while the import's log line adds 1.
  static constexpr auto fields = std::make_tuple(
      ostrel::field("id", &T::id), ostrel::field("sessionId", &T::session_id),
      ostrel::field("filename", &T::filename), ostrel::field("proxyPath", &T::proxy_path),
      ostrel::field("thumbPath", &T::thumb_path), ostrel::field("width", &T::width),
      ostrel::field("height", &T::height),
      ostrel::field("exif", &T::exif_json).with<ostrel::ingest::ExifObjectCodec>(),
      ostrel::field("scenarioStepId", &T::scenario_step_id),
      ostrel::field("scenarioStepName", &T::scenario_step_name),
      ostrel::field("scenarioStepPosition", &T::scenario_step_position));
};

namespace ostrel::ingest {

OrderedJson to_json(const ProgressPayload& p) { return write_json(p); }
OrderedJson to_json(const ErrorPayload& p) { return write_json(p); }
OrderedJson to_json(const PhotoDonePayload& p) { return write_json(p); }

void emit_event(const EventEmitter& emit, std::string_view name, const OrderedJson& payload) {
  if (!emit) return;
  // The import emits "ingest:done" after the photo's row is committed; an exception escaping here
  // would end the run before its downloads are cleaned up.
  try {
    emit(name, payload);
  } catch (...) {
    // A failed emission never stops an import.
  }
}

std::string display_name(const std::filesystem::path& path) {
  // A path ending in a slash, such as "/a/b/", has no filename part.
  if (!path.has_filename()) return "unknown";
  const std::string name = path.filename().native();
  // A name that the conversion alters is not valid UTF-8, which the JSON library refuses to
  // serialise, so the whole name is replaced.
  if (utf8_lossy(name) != name) return "unknown";
  return name;
}

}  // namespace ostrel::ingest
