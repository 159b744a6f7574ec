/*
 * Ties the export records to their JSON through one table of fields per record. A caller's JSON
 * enters by a JsonReader specialization, goes to read_record and is matched against the argument
 * record's table; an answer or event takes the opposite way, from to_json through write_json. The
 * forms at the top replace the conversion of single fields, such as enumerations and dates. Field
 * order is part of the contract, since arrays are read by position and keys are written in table
 * order. The tables stand above the readers and writers because C++ wants specializations declared
 * before their first use.
 */
#include "export/records_json.h"

#include "core/record_table.h"
#include "render/render_json.h"

namespace ostrel {

using namespace exporting;

namespace {

// Enumerations are written as their text (recipe.h, queue.h); these records
// are answers, never read back.
template <class E>
struct TextOf {
  // Refuses every value, null included, so a table with a TextOf field can serve write_json but
  // not read_record. Reading one would first need a parser from text to E here.
  static Result<E> read(const Json&, const ReadContext&) {
    return fail(std::string("enregistrement d'export en écriture seule"));
  }
  // The overload of to_text is chosen by E, so a new enumeration needs its own before it can use
  // this form. Copying the result into a std::string gives the JSON node a text of its own.
  static OrderedJson write(E v) { return OrderedJson(std::string(to_text(v))); }
};

// Instants in RFC 3339 (UTC, "Z").
struct Rfc3339 {
  // Two steps, two errors: a value that is no string fails in the string reader, while a string
  // that is no date, such as "yesterday", gets past it and fails in parse_rfc3339.
  static Result<Instant> read(const Json& v, const ReadContext& ctx) {
    OSTREL_TRY(std::string text, JsonReader<std::string>::read(v, ctx));
    auto t = parse_rfc3339(text);
    if (!t) return fail(invalid_value(v, "an RFC 3339 date-time"));
    return *t;
  }
  static OrderedJson write(Instant t) { return OrderedJson(format_rfc3339(t)); }
};

// Adds null to Rfc3339: an empty optional is written as null, and null is read as an empty
// optional. The null test has to come before the call to Rfc3339::read, which takes strings only.
struct OptionalRfc3339 {
  static Result<std::optional<Instant>> read(const Json& v, const ReadContext& ctx) {
    if (v.is_null()) return std::optional<Instant>{};
    OSTREL_TRY(Instant t, Rfc3339::read(v, ctx));
    return std::optional<Instant>(t);
  }
  static OrderedJson write(const std::optional<Instant>& t) { return t ? Rfc3339::write(*t) : OrderedJson(nullptr); }
};

// The watermark's place as [x, y], each the f32 widened to a double.
struct PlaceForm {
  using V = std::optional<std::pair<float, float>>;
  static Result<V> read(const Json& v, const ReadContext& ctx) { return JsonReader<V>::read(v, ctx); }
  // Widening a float is exact but shows its binary value: 0.25f gives 0.25, while 0.1f gives
  // 0.10000000149011612. The written digits can thus be longer than those first entered.
  static OrderedJson write(const V& place) {
    return place ? OrderedJson::array({double(place->first), double(place->second)}) : OrderedJson(nullptr);
  }
};

// The render records nested in a queue item, in the render area's form.
template <class V>
struct RenderForm {
  static Result<std::optional<V>> read(const Json&, const ReadContext&) {
    return fail(std::string("enregistrement d'export en écriture seule"));
  }
  // The nested object's keys come from render::to_json, so a change to them there also changes the
  // queue item's JSON. An empty optional becomes null, not an empty object.
  static OrderedJson write(const std::optional<V>& value) {
    return value ? render::to_json(*value) : OrderedJson(nullptr);
  }
};

}  // namespace

// ---- argument records ------------------------------------------------------------

template <>
struct RecordSpec<ExportFileSettings> {
  using S = ExportFileSettings;
  static constexpr std::string_view name = "ExportFileSettings";
  // An array is read by these positions: 0 is name, 1 format, 2 quality, up to 7 for noUpscale.
  // Moving or inserting an entry shifts the meaning of the values after it, so a new key belongs
  // at the end.
  static constexpr auto fields = std::make_tuple(
      field("name", &S::name), field("format", &S::format), field("quality", &S::quality),
      field("scaleMode", &S::scale_mode), field("scaleValue", &S::scale_value),
      field("scaleHeight", &S::scale_height), field("sharpenAmount", &S::sharpen_amount),
      field("noUpscale", &S::no_upscale).or_default());
};

template <>
struct RecordSpec<ExportRecipeInput> {
  using I = ExportRecipeInput;
  static constexpr std::string_view name = "ExportRecipeInput";
  // Holds the keys a caller may set, fewer than ExportRecipe writes. noUpscale, scaleHeight and
  // watermarkPlace are not among them, nor are id, isBuiltin and the two dates, so a recipe sent
  // back as it was received has those keys ignored. In the array form quality is at position 3
  // here, but at 2 in ExportFileSettings.
  static constexpr auto fields = std::make_tuple(
      field("name", &I::name), field("description", &I::description), field("format", &I::format),
      field("quality", &I::quality), field("scaleMode", &I::scale_mode), field("scaleValue", &I::scale_value),
      field("sharpenAmount", &I::sharpen_amount), field("watermarkType", &I::watermark_type),
      field("watermarkText", &I::watermark_text), field("watermarkFontSize", &I::watermark_font_size),
      field("watermarkPosition", &I::watermark_position), field("watermarkOpacity", &I::watermark_opacity),
      field("watermarkImagePath", &I::watermark_image_path), field("watermarkScale", &I::watermark_scale),
      field("includeMetadata", &I::include_metadata), field("stripGps", &I::strip_gps),
      field("namingTemplate", &I::naming_template), field("isEnabled", &I::is_enabled),
      field("sortOrder", &I::sort_order));
  static constexpr RecordOptions options{.full_array = true};
};

template <>
struct RecordSpec<WatermarkOverride> {
  using O = WatermarkOverride;
  static constexpr std::string_view name = "WatermarkOverride";
  // The keys drop the watermark prefix of the recipe tables, so text here stands where
  // watermarkText stands there. The place comes as two separate keys, x and y, whereas
  // ExportRecipe writes a single watermarkPlace pair.
  static constexpr auto fields = std::make_tuple(
      field("enabled", &O::enabled), field("type", &O::type).or_default(), field("text", &O::text),
      field("fontSize", &O::font_size), field("imagePath", &O::image_path), field("position", &O::position),
      field("opacity", &O::opacity), field("scale", &O::scale), field("x", &O::x), field("y", &O::y));
};

template <>
struct RecordSpec<PhotoAnonymizeInput> {
  using P = PhotoAnonymizeInput;
  static constexpr std::string_view name = "PhotoAnonymizeInput";
  static constexpr auto fields =
      std::make_tuple(field("photoId", &P::photo_id), field("anonymize", &P::anonymize).or_default(),
                      field("eyeRegions", &P::eye_regions), field("manualRegions", &P::manual_regions).or_default());
};

template <>
struct RecordSpec<SendToDevice> {
  static constexpr std::string_view name = "SendToDevice";
  static constexpr auto fields =
      std::make_tuple(field("deviceId", &SendToDevice::device_id), field("batchId", &SendToDevice::batch_id));
};

template <>
struct RecordSpec<DrawPoint> {
  static constexpr std::string_view name = "DrawPoint";
  // A point can come as {"x":0.5,"y":0.25} or as [0.5,0.25]. Swapping the two entries would
  // exchange the axes of the array form while the object form went on working.
  static constexpr auto fields = std::make_tuple(field("x", &DrawPoint::x), field("y", &DrawPoint::y));
};

template <>
struct RecordSpec<DrawShape> {
  using S = DrawShape;
  static constexpr std::string_view name = "DrawShape";
  static constexpr auto fields = std::make_tuple(
      field("kind", &S::kind), field("points", &S::points).or_default(), field("center", &S::center),
      field("radius", &S::radius).or_default(), field("width", &S::width), field("color", &S::color).or_default(),
      field("erase", &S::erase).or_default());
};

template <>
struct RecordSpec<PhotoDrawingsInput> {
  static constexpr std::string_view name = "PhotoDrawingsInput";
  static constexpr auto fields =
      std::make_tuple(field("photoId", &PhotoDrawingsInput::photo_id), field("shapes", &PhotoDrawingsInput::shapes));
};

template <>
struct RecordSpec<PatientTextStyle> {
  using S = PatientTextStyle;
  static constexpr std::string_view name = "PatientTextStyle";
  // x, y, w and h take positions 0 to 3, so fontSize is at position 4 here but at 0 in
  // CaptionStyle. The two tables share the keys fontSize, color, fontFamily and background, yet an
  // array laid out for one style does not fit the other.
  static constexpr auto fields = std::make_tuple(
      field("x", &S::x).or_default(), field("y", &S::y).or_default(), field("w", &S::w).or_default(),
      field("h", &S::h).or_default(), field("fontSize", &S::font_size).or_default(),
      field("color", &S::color).or_default(), field("fontFamily", &S::font_family), field("align", &S::align),
      field("band", &S::band).or_default(), field("background", &S::background).or_default());
};

template <>
struct RecordSpec<CaptionStyle> {
  using S = CaptionStyle;
  static constexpr std::string_view name = "CaptionStyle";
  static constexpr auto fields =
      std::make_tuple(field("fontSize", &S::font_size).or_default(), field("color", &S::color).or_default(),
                      field("fontFamily", &S::font_family), field("background", &S::background).or_default());
};

template <>
struct RecordSpec<PhotoTextInput> {
  using P = PhotoTextInput;
  static constexpr std::string_view name = "PhotoTextInput";
  static constexpr auto fields = std::make_tuple(field("photoId", &P::photo_id),
                                                 field("patientName", &P::patient_name), field("caption", &P::caption));
};

template <>
struct RecordSpec<ImageTextsInput> {
  using I = ImageTextsInput;
  static constexpr std::string_view name = "ImageTextsInput";
  static constexpr auto fields = std::make_tuple(field("patient", &I::patient), field("caption", &I::caption),
                                                 field("photos", &I::photos).or_default());
};

template <>
struct RecordSpec<ExportStartInput> {
  using I = ExportStartInput;
  static constexpr std::string_view name = "ExportStartInput";
  static constexpr auto fields = std::make_tuple(
      field("photoIds", &I::photo_ids), field("recipeIds", &I::recipe_ids).or_default(),
      field("settings", &I::settings), field("outputFolder", &I::output_folder), field("watermark", &I::watermark),
      field("namingTemplate", &I::naming_template), field("numbering", &I::numbering).or_default(),
      field("existingFiles", &I::existing_files), field("anonymize", &I::anonymize),
      field("anonymizeStrength", &I::anonymize_strength), field("imageTexts", &I::image_texts),
      field("drawings", &I::drawings), field("sendToDevice", &I::send_to_device));
};

template <>
struct RecordSpec<ConsolidateExportParams> {
  using P = ConsolidateExportParams;
  static constexpr std::string_view name = "ConsolidateExportParams";
  static constexpr auto fields =
      std::make_tuple(field("patientId", &P::patient_id), field("oldPrenom", &P::old_prenom),
                      field("oldNom", &P::old_nom), field("exportRoot", &P::export_root), field("dryRun", &P::dry_run));
};

// ---- answers and events ------------------------------------------------------------

template <>
struct RecordSpec<ExportRecipe> {
  using R = ExportRecipe;
  static constexpr std::string_view name = "ExportRecipe";
  // The TextOf fields make this table write-only. noUpscale, scaleHeight and watermarkPlace stand
  // after sortOrder, away from the related settings; moving them up would change the key order of
  // the answer.
  static constexpr auto fields = std::make_tuple(
      field("id", &R::id), field("name", &R::name), field("description", &R::description),
      field("format", &R::format).with<TextOf<ExportFormat>>(), field("quality", &R::quality),
      field("scaleMode", &R::scale_mode).with<TextOf<ScaleMode>>(), field("scaleValue", &R::scale_value),
      field("sharpenAmount", &R::sharpen_amount), field("watermarkType", &R::watermark_type).with<TextOf<WatermarkType>>(),
      field("watermarkText", &R::watermark_text), field("watermarkFontSize", &R::watermark_font_size),
      field("watermarkPosition", &R::watermark_position).with<TextOf<WatermarkPosition>>(),
      field("watermarkOpacity", &R::watermark_opacity), field("watermarkImagePath", &R::watermark_image_path),
      field("watermarkScale", &R::watermark_scale), field("includeMetadata", &R::include_metadata),
      field("stripGps", &R::strip_gps), field("namingTemplate", &R::naming_template),
      field("isBuiltin", &R::is_builtin), field("isEnabled", &R::is_enabled), field("sortOrder", &R::sort_order),
      field("noUpscale", &R::no_upscale), field("scaleHeight", &R::scale_height),
      field("watermarkPlace", &R::watermark_place).with<PlaceForm>(),
      field("createdAt", &R::created_at).with<Rfc3339>(), field("updatedAt", &R::updated_at).with<Rfc3339>());
};

template <>
struct RecordSpec<ExportHistoryEntry> {
  using E = ExportHistoryEntry;
  static constexpr std::string_view name = "ExportHistoryEntry";
  static constexpr auto fields = std::make_tuple(
      field("id", &E::id), field("recipeName", &E::recipe_name), field("destinationType", &E::destination_type),
      field("destinationDetail", &E::destination_detail), field("photosCount", &E::photos_count),
      field("totalSizeBytes", &E::total_size_bytes), field("status", &E::status),
      field("errorMessage", &E::error_message), field("durationMs", &E::duration_ms),
      field("createdAt", &E::created_at).with<Rfc3339>());
};

template <>
struct RecordSpec<ExportQueueItem> {
  using I = ExportQueueItem;
  static constexpr std::string_view name = "ExportQueueItem";
  // The runner also uses an item's ad_hoc_recipe, image_texts and drawings, and none of them is in
  // this table, so they stay out of the JSON. claim() in runner.cpp fills startedAt and
  // finish_item() fills completedAt; while unset, each is written as null.
  static constexpr auto fields = std::make_tuple(
      field("id", &I::id), field("photoId", &I::photo_id), field("photoName", &I::photo_name),
      field("photoPath", &I::photo_path), field("recipeId", &I::recipe_id), field("recipeName", &I::recipe_name),
      field("status", &I::status).with<TextOf<QueueItemStatus>>(), field("progress", &I::progress),
      field("errorMessage", &I::error_message), field("outputPath", &I::output_path),
      field("startedAt", &I::started_at).with<OptionalRfc3339>(),
      field("completedAt", &I::completed_at).with<OptionalRfc3339>(),
      field("createdAt", &I::created_at).with<Rfc3339>(),
      field("adjustments", &I::adjustments).with<RenderForm<render::PhotoAdjustments>>(),
      field("transforms", &I::transforms).with<RenderForm<render::PhotoTransforms>>(),
      field("rawPath", &I::raw_path), field("photoLabel", &I::photo_label),
      field("anonymize", &I::anonymize).with<RenderForm<render::AnonymizeReq>>());
};

template <>
struct RecordSpec<QueueStats> {
  using S = QueueStats;
  static constexpr std::string_view name = "QueueStats";
  // total is written as stored: nothing here adds up the four counts, so the sum is up to the code
  // that fills the record.
  static constexpr auto fields =
      std::make_tuple(field("pending", &S::pending), field("processing", &S::processing),
                      field("completed", &S::completed), field("failed", &S::failed), field("total", &S::total));
};

template <>
struct RecordSpec<ConsolidateExportResult> {
  using R = ConsolidateExportResult;
  static constexpr std::string_view name = "ConsolidateExportResult";
  static constexpr auto fields = std::make_tuple(field("status", &R::status), field("oldDir", &R::old_dir),
                                                 field("newDir", &R::new_dir), field("movedFiles", &R::moved_files));
};

// ---- readers ----------------------------------------------------------------------------

#define OSTREL_EXPORT_RECORD_READER(T) \
  Result<T> JsonReader<T>::read(const Json& v, const ReadContext& ctx) { return read_record<T>(v, ctx); }

// Each line defines the read() that records_json.h declares for that type, so the two lists have
// to match: a type left out here fails at link time once it is used. Nested types need a line too,
// since a parent's fields are read through JsonReader. The answer records have none, being written
// only.
OSTREL_EXPORT_RECORD_READER(ExportFileSettings)
OSTREL_EXPORT_RECORD_READER(ExportRecipeInput)
OSTREL_EXPORT_RECORD_READER(WatermarkOverride)
OSTREL_EXPORT_RECORD_READER(PhotoAnonymizeInput)
OSTREL_EXPORT_RECORD_READER(SendToDevice)
OSTREL_EXPORT_RECORD_READER(DrawPoint)
OSTREL_EXPORT_RECORD_READER(DrawShape)
OSTREL_EXPORT_RECORD_READER(PhotoDrawingsInput)
OSTREL_EXPORT_RECORD_READER(PatientTextStyle)
OSTREL_EXPORT_RECORD_READER(CaptionStyle)
OSTREL_EXPORT_RECORD_READER(PhotoTextInput)
OSTREL_EXPORT_RECORD_READER(ImageTextsInput)
OSTREL_EXPORT_RECORD_READER(ExportStartInput)
OSTREL_EXPORT_RECORD_READER(ConsolidateExportParams)

#undef OSTREL_EXPORT_RECORD_READER

}  // namespace ostrel

namespace ostrel::exporting {

// The tables and forms of the answer records live in this .cpp, so other code reaches write_json
// for them through these overloads. A new answer type needs its RecordSpec above, an overload here
// and its declaration in records_json.h.
OrderedJson to_json(const ExportRecipe& recipe) { return write_json(recipe); }
OrderedJson to_json(const ExportHistoryEntry& entry) { return write_json(entry); }
OrderedJson to_json(const ExportQueueItem& item) { return write_json(item); }
OrderedJson to_json(const QueueStats& stats) { return write_json(stats); }
OrderedJson to_json(const ConsolidateExportResult& result) { return write_json(result); }

}  // namespace ostrel::exporting
