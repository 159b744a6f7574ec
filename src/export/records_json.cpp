#include "export/records_json.h"

#include "render/render_json.h"

namespace ostrel {

using namespace exporting;

Result<render::NormRect> JsonReader<render::NormRect>::read(const Json& v, const ReadContext& ctx) {
  OSTREL_TRY(auto r, RecordReader::open(v, "NormRect", {"x", "y", "w", "h"}, ctx));
  render::NormRect n;
  r.field("x", n.x);
  r.field("y", n.y);
  r.field("w", n.w);
  r.field("h", n.h);
  OSTREL_CHECK(r.finish());
  return n;
}

Result<ExportFileSettings> JsonReader<ExportFileSettings>::read(const Json& v, const ReadContext& ctx) {
  OSTREL_TRY(auto r, RecordReader::open(v, "ExportFileSettings",
                                        {"name", "format", "quality", "scaleMode", "scaleValue", "scaleHeight",
                                         "sharpenAmount", "noUpscale"},
                                        ctx));
  ExportFileSettings s;
  r.field("name", s.name);
  r.field("format", s.format);
  r.field("quality", s.quality);
  r.field("scaleMode", s.scale_mode);
  r.field("scaleValue", s.scale_value);
  r.field("scaleHeight", s.scale_height);
  r.field("sharpenAmount", s.sharpen_amount);
  r.field_or("noUpscale", s.no_upscale, true);
  OSTREL_CHECK(r.finish());
  return s;
}

Result<ExportRecipeInput> JsonReader<ExportRecipeInput>::read(const Json& v, const ReadContext& ctx) {
  // The array form holds every value: a shorter array is refused too.
  if (v.is_array() && v.size() != 19)
    return fail(invalid_length(v.size(), "struct ExportRecipeInput with 19 elements"));
  OSTREL_TRY(auto r, RecordReader::open(
                         v, "ExportRecipeInput",
                         {"name", "description", "format", "quality", "scaleMode", "scaleValue", "sharpenAmount",
                          "watermarkType", "watermarkText", "watermarkFontSize", "watermarkPosition",
                          "watermarkOpacity", "watermarkImagePath", "watermarkScale", "includeMetadata", "stripGps",
                          "namingTemplate", "isEnabled", "sortOrder"},
                         ctx));
  ExportRecipeInput i;
  r.field("name", i.name);
  r.field("description", i.description);
  r.field("format", i.format);
  r.field("quality", i.quality);
  r.field("scaleMode", i.scale_mode);
  r.field("scaleValue", i.scale_value);
  r.field("sharpenAmount", i.sharpen_amount);
  r.field("watermarkType", i.watermark_type);
  r.field("watermarkText", i.watermark_text);
  r.field("watermarkFontSize", i.watermark_font_size);
  r.field("watermarkPosition", i.watermark_position);
  r.field("watermarkOpacity", i.watermark_opacity);
  r.field("watermarkImagePath", i.watermark_image_path);
  r.field("watermarkScale", i.watermark_scale);
  r.field("includeMetadata", i.include_metadata);
  r.field("stripGps", i.strip_gps);
  r.field("namingTemplate", i.naming_template);
  r.field("isEnabled", i.is_enabled);
  r.field("sortOrder", i.sort_order);
  OSTREL_CHECK(r.finish());
  return i;
}

Result<WatermarkOverride> JsonReader<WatermarkOverride>::read(const Json& v, const ReadContext& ctx) {
  OSTREL_TRY(auto r, RecordReader::open(v, "WatermarkOverride",
                                        {"enabled", "type", "text", "fontSize", "imagePath", "position", "opacity",
                                         "scale", "x", "y"},
                                        ctx));
  WatermarkOverride o;
  r.field("enabled", o.enabled);
  r.field_or("type", o.type, std::string());
  r.field("text", o.text);
  r.field("fontSize", o.font_size);
  r.field("imagePath", o.image_path);
  r.field("position", o.position);
  r.field("opacity", o.opacity);
  r.field("scale", o.scale);
  r.field("x", o.x);
  r.field("y", o.y);
  OSTREL_CHECK(r.finish());
  return o;
}

Result<PhotoAnonymizeInput> JsonReader<PhotoAnonymizeInput>::read(const Json& v, const ReadContext& ctx) {
  OSTREL_TRY(auto r, RecordReader::open(v, "PhotoAnonymizeInput",
                                        {"photoId", "anonymize", "eyeRegions", "manualRegions"}, ctx));
  PhotoAnonymizeInput p;
  r.field("photoId", p.photo_id);
  r.field_or("anonymize", p.anonymize, false);
  r.field("eyeRegions", p.eye_regions);
  r.field_or("manualRegions", p.manual_regions, std::vector<render::NormRect>{});
  OSTREL_CHECK(r.finish());
  return p;
}

Result<SendToDevice> JsonReader<SendToDevice>::read(const Json& v, const ReadContext& ctx) {
  OSTREL_TRY(auto r, RecordReader::open(v, "SendToDevice", {"deviceId", "batchId"}, ctx));
  SendToDevice s;
  r.field("deviceId", s.device_id);
  r.field("batchId", s.batch_id);
  OSTREL_CHECK(r.finish());
  return s;
}

Result<DrawPoint> JsonReader<DrawPoint>::read(const Json& v, const ReadContext& ctx) {
  OSTREL_TRY(auto r, RecordReader::open(v, "DrawPoint", {"x", "y"}, ctx));
  DrawPoint p;
  r.field("x", p.x);
  r.field("y", p.y);
  OSTREL_CHECK(r.finish());
  return p;
}

Result<DrawShape> JsonReader<DrawShape>::read(const Json& v, const ReadContext& ctx) {
  OSTREL_TRY(auto r, RecordReader::open(v, "DrawShape",
                                        {"kind", "points", "center", "radius", "width", "color", "erase"}, ctx));
  DrawShape s;
  r.field("kind", s.kind);
  r.field_or("points", s.points, std::vector<DrawPoint>{});
  r.field("center", s.center);
  r.field_or("radius", s.radius, 0.0f);
  r.field("width", s.width);
  r.field_or("color", s.color, std::string());
  r.field_or("erase", s.erase, false);
  OSTREL_CHECK(r.finish());
  return s;
}

Result<PhotoDrawingsInput> JsonReader<PhotoDrawingsInput>::read(const Json& v, const ReadContext& ctx) {
  OSTREL_TRY(auto r, RecordReader::open(v, "PhotoDrawingsInput", {"photoId", "shapes"}, ctx));
  PhotoDrawingsInput p;
  r.field("photoId", p.photo_id);
  r.field("shapes", p.shapes);
  OSTREL_CHECK(r.finish());
  return p;
}

Result<PatientTextStyle> JsonReader<PatientTextStyle>::read(const Json& v, const ReadContext& ctx) {
  OSTREL_TRY(auto r, RecordReader::open(v, "PatientTextStyle",
                                        {"x", "y", "w", "h", "fontSize", "color", "fontFamily", "align", "band",
                                         "background"},
                                        ctx));
  PatientTextStyle s;
  r.field_or("x", s.x, 0.03f);
  r.field_or("y", s.y, 0.03f);
  r.field_or("w", s.w, 0.94f);
  r.field_or("h", s.h, 0.12f);
  r.field_or("fontSize", s.font_size, 0.07f);
  r.field_or("color", s.color, std::string("#ffffff"));
  r.field("fontFamily", s.font_family);
  r.field("align", s.align);
  r.field_or("band", s.band, false);
  r.field_or("background", s.background, std::string("#000000"));
  OSTREL_CHECK(r.finish());
  return s;
}

Result<CaptionStyle> JsonReader<CaptionStyle>::read(const Json& v, const ReadContext& ctx) {
  OSTREL_TRY(auto r, RecordReader::open(v, "CaptionStyle", {"fontSize", "color", "fontFamily", "background"}, ctx));
  CaptionStyle s;
  r.field_or("fontSize", s.font_size, 0.06f);
  r.field_or("color", s.color, std::string("#ffffff"));
  r.field("fontFamily", s.font_family);
  r.field_or("background", s.background, std::string("#000000"));
  OSTREL_CHECK(r.finish());
  return s;
}

Result<PhotoTextInput> JsonReader<PhotoTextInput>::read(const Json& v, const ReadContext& ctx) {
  OSTREL_TRY(auto r, RecordReader::open(v, "PhotoTextInput", {"photoId", "patientName", "caption"}, ctx));
  PhotoTextInput p;
  r.field("photoId", p.photo_id);
  r.field("patientName", p.patient_name);
  r.field("caption", p.caption);
  OSTREL_CHECK(r.finish());
  return p;
}

Result<ImageTextsInput> JsonReader<ImageTextsInput>::read(const Json& v, const ReadContext& ctx) {
  OSTREL_TRY(auto r, RecordReader::open(v, "ImageTextsInput", {"patient", "caption", "photos"}, ctx));
  ImageTextsInput i;
  r.field("patient", i.patient);
  r.field("caption", i.caption);
  r.field_or("photos", i.photos, std::vector<PhotoTextInput>{});
  OSTREL_CHECK(r.finish());
  return i;
}

Result<ExportStartInput> JsonReader<ExportStartInput>::read(const Json& v, const ReadContext& ctx) {
  OSTREL_TRY(auto r, RecordReader::open(v, "ExportStartInput",
                                        {"photoIds", "recipeIds", "settings", "outputFolder", "watermark",
                                         "namingTemplate", "numbering", "existingFiles", "anonymize",
                                         "anonymizeStrength", "imageTexts", "drawings", "sendToDevice"},
                                        ctx));
  ExportStartInput i;
  r.field("photoIds", i.photo_ids);
  r.field_or("recipeIds", i.recipe_ids, std::vector<std::string>{});
  r.field("settings", i.settings);
  r.field("outputFolder", i.output_folder);
  r.field("watermark", i.watermark);
  r.field("namingTemplate", i.naming_template);
  r.field_or("numbering", i.numbering, false);
  r.field("existingFiles", i.existing_files);
  r.field("anonymize", i.anonymize);
  r.field("anonymizeStrength", i.anonymize_strength);
  r.field("imageTexts", i.image_texts);
  r.field("drawings", i.drawings);
  r.field("sendToDevice", i.send_to_device);
  OSTREL_CHECK(r.finish());
  return i;
}

Result<ConsolidateExportParams> JsonReader<ConsolidateExportParams>::read(const Json& v, const ReadContext& ctx) {
  OSTREL_TRY(auto r, RecordReader::open(v, "ConsolidateExportParams",
                                        {"patientId", "oldPrenom", "oldNom", "exportRoot", "dryRun"}, ctx));
  ConsolidateExportParams p;
  r.field("patientId", p.patient_id);
  r.field("oldPrenom", p.old_prenom);
  r.field("oldNom", p.old_nom);
  r.field("exportRoot", p.export_root);
  r.field("dryRun", p.dry_run);
  OSTREL_CHECK(r.finish());
  return p;
}

}  // namespace ostrel

namespace ostrel::exporting {

namespace {
template <class T>
OrderedJson opt(const std::optional<T>& v) {
  return v ? OrderedJson(*v) : OrderedJson(nullptr);
}
OrderedJson opt_time(const std::optional<Instant>& t) {
  return t ? OrderedJson(format_rfc3339(*t)) : OrderedJson(nullptr);
}
}  // namespace

OrderedJson to_json(const ExportRecipe& r) {
  OrderedJson o = OrderedJson::object();
  o["id"] = r.id;
  o["name"] = r.name;
  o["description"] = opt(r.description);
  o["format"] = to_text(r.format);
  o["quality"] = opt(r.quality);
  o["scaleMode"] = to_text(r.scale_mode);
  o["scaleValue"] = opt(r.scale_value);
  o["sharpenAmount"] = r.sharpen_amount;
  o["watermarkType"] = to_text(r.watermark_type);
  o["watermarkText"] = opt(r.watermark_text);
  o["watermarkFontSize"] = r.watermark_font_size;
  o["watermarkPosition"] = to_text(r.watermark_position);
  o["watermarkOpacity"] = r.watermark_opacity;
  o["watermarkImagePath"] = opt(r.watermark_image_path);
  o["watermarkScale"] = r.watermark_scale;
  o["includeMetadata"] = r.include_metadata;
  o["stripGps"] = r.strip_gps;
  o["namingTemplate"] = r.naming_template;
  o["isBuiltin"] = r.is_builtin;
  o["isEnabled"] = r.is_enabled;
  o["sortOrder"] = r.sort_order;
  o["noUpscale"] = r.no_upscale;
  o["scaleHeight"] = opt(r.scale_height);
  o["watermarkPlace"] =
      r.watermark_place ? OrderedJson::array({r.watermark_place->first, r.watermark_place->second}) : OrderedJson(nullptr);
  o["createdAt"] = format_rfc3339(r.created_at);
  o["updatedAt"] = format_rfc3339(r.updated_at);
  return o;
}

OrderedJson to_json(const ExportHistoryEntry& e) {
  OrderedJson o = OrderedJson::object();
  o["id"] = e.id;
  o["recipeName"] = opt(e.recipe_name);
  o["destinationType"] = opt(e.destination_type);
  o["destinationDetail"] = opt(e.destination_detail);
  o["photosCount"] = e.photos_count;
  o["totalSizeBytes"] = e.total_size_bytes;
  o["status"] = e.status;
  o["errorMessage"] = opt(e.error_message);
  o["durationMs"] = e.duration_ms;
  o["createdAt"] = format_rfc3339(e.created_at);
  return o;
}

OrderedJson to_json(const ExportQueueItem& i) {
  OrderedJson o = OrderedJson::object();
  o["id"] = i.id;
  o["photoId"] = i.photo_id;
  o["photoName"] = i.photo_name;
  o["photoPath"] = i.photo_path;
  o["recipeId"] = i.recipe_id;
  o["recipeName"] = i.recipe_name;
  o["status"] = to_text(i.status);
  o["progress"] = i.progress;
  o["errorMessage"] = opt(i.error_message);
  o["outputPath"] = opt(i.output_path);
  o["startedAt"] = opt_time(i.started_at);
  o["completedAt"] = opt_time(i.completed_at);
  o["createdAt"] = format_rfc3339(i.created_at);
  o["adjustments"] = i.adjustments ? render::to_json(*i.adjustments) : OrderedJson(nullptr);
  o["transforms"] = i.transforms ? render::to_json(*i.transforms) : OrderedJson(nullptr);
  o["rawPath"] = opt(i.raw_path);
  o["photoLabel"] = opt(i.photo_label);
  o["anonymize"] = i.anonymize ? render::to_json(*i.anonymize) : OrderedJson(nullptr);
  return o;
}

OrderedJson to_json(const QueueStats& s) {
  OrderedJson o = OrderedJson::object();
  o["pending"] = s.pending;
  o["processing"] = s.processing;
  o["completed"] = s.completed;
  o["failed"] = s.failed;
  o["total"] = s.total;
  return o;
}

OrderedJson to_json(const ConsolidateExportResult& r) {
  OrderedJson o = OrderedJson::object();
  o["status"] = r.status;
  o["oldDir"] = opt(r.old_dir);
  o["newDir"] = opt(r.new_dir);
  o["movedFiles"] = r.moved_files;
  return o;
}

}  // namespace ostrel::exporting
