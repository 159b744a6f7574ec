#pragma once
// JSON readers of the export's argument records and writers of its answers
// and events, declared once in records_json.cpp (core/record_table.h).
// Readers: objects by key (unknown keys ignored, repeated keys refused) or
// arrays by position; writers: every key in declared order, absent values as
// null.
//
// Include from .cpp files only (pulls in nlohmann/json).
#include "core/json.h"
#include "core/record.h"
#include "export/consolidate.h"
#include "export/drawings.h"
#include "export/image_texts.h"
#include "export/queue.h"
#include "export/recipe.h"
#include "export/start.h"
#include "render/render.h"
#include "render/render_json.h"  // the NormRect record

namespace ostrel {

#define OSTREL_EXPORT_READER(T)                                     \
  template <>                                                       \
  struct JsonReader<T> {                                            \
    static Result<T> read(const Json& value, const ReadContext& ctx); \
  }

OSTREL_EXPORT_READER(exporting::ExportFileSettings);
OSTREL_EXPORT_READER(exporting::ExportRecipeInput);
OSTREL_EXPORT_READER(exporting::WatermarkOverride);
OSTREL_EXPORT_READER(exporting::PhotoAnonymizeInput);
OSTREL_EXPORT_READER(exporting::SendToDevice);
OSTREL_EXPORT_READER(exporting::DrawPoint);
OSTREL_EXPORT_READER(exporting::DrawShape);
OSTREL_EXPORT_READER(exporting::PhotoDrawingsInput);
OSTREL_EXPORT_READER(exporting::PatientTextStyle);
OSTREL_EXPORT_READER(exporting::CaptionStyle);
OSTREL_EXPORT_READER(exporting::PhotoTextInput);
OSTREL_EXPORT_READER(exporting::ImageTextsInput);
OSTREL_EXPORT_READER(exporting::ExportStartInput);
OSTREL_EXPORT_READER(exporting::ConsolidateExportParams);

#undef OSTREL_EXPORT_READER

}  // namespace ostrel

namespace ostrel::exporting {

OrderedJson to_json(const ExportRecipe& recipe);
OrderedJson to_json(const ExportHistoryEntry& entry);
OrderedJson to_json(const ExportQueueItem& item);
OrderedJson to_json(const QueueStats& stats);
OrderedJson to_json(const ConsolidateExportResult& result);

}  // namespace ostrel::exporting
