// The payloads of the "ingest:" events and their emission.
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "ingest/ingest.h"
#include "ingest/internal.h"

namespace ostrel::ingest {

namespace {

template <class T>
OrderedJson or_null(const std::optional<T>& v) {
  return v ? OrderedJson(*v) : OrderedJson(nullptr);
}

}  // namespace

OrderedJson to_json(const ProgressPayload& p) {
  OrderedJson j;
  j["taskId"] = p.task_id;
  j["filename"] = p.filename;
  j["stage"] = p.stage;
  j["progress"] = p.progress;
  return j;
}

OrderedJson to_json(const ErrorPayload& p) {
  OrderedJson j;
  j["taskId"] = p.task_id;
  j["filename"] = p.filename;
  j["error"] = p.error;
  return j;
}

OrderedJson to_json(const PhotoDonePayload& p) {
  OrderedJson j;
  j["id"] = p.id;
  j["sessionId"] = p.session_id;
  j["filename"] = p.filename;
  j["proxyPath"] = p.proxy_path;
  j["thumbPath"] = p.thumb_path;
  j["width"] = p.width;
  j["height"] = p.height;
  OrderedJson exif = nullptr;
  if (p.exif_json) {
    auto parsed = OrderedJson::parse(*p.exif_json, nullptr, false);
    if (parsed.is_object()) exif = std::move(parsed);
  }
  j["exif"] = std::move(exif);
  j["scenarioStepId"] = or_null(p.scenario_step_id);
  j["scenarioStepName"] = or_null(p.scenario_step_name);
  j["scenarioStepPosition"] = or_null(p.scenario_step_position);
  return j;
}

void emit_event(const EventEmitter& emit, std::string_view name, const OrderedJson& payload) {
  if (!emit) return;
  try {
    emit(name, payload);
  } catch (...) {
    // A failed emission never stops an import.
  }
}

std::string display_name(const std::filesystem::path& path) {
  if (!path.has_filename()) return "unknown";
  const std::string name = path.filename().native();
  if (utf8_lossy(name) != name) return "unknown";
  return name;
}

}  // namespace ostrel::ingest
