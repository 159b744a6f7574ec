// The compact JSON writer against nlohmann's dump on an answer shaped like a
// session listing: 2,000 records of 40 keys (paths, dates, numbers, an EXIF
// summary as JSON text), about 2.4 MB once written.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <string>

#include "core/json.h"

namespace ostrel {
namespace {

OrderedJson listing() {
  OrderedJson rows = OrderedJson::array();
  // Stored as a string, not as nested JSON, so a writer has to escape each of its quotes again in
  // every record.
  const std::string exif =
      R"({"iso":200,"make":"Nikon","model":"D7500","lens":"AF-S VR Micro-Nikkor 105mm f/2.8G IF-ED","focal":105.0,)"
      R"("aperture":22.0,"shutter":"1/200","flash":true,"whiteBalance":"Flash","taken":"2024:03:01 10:00:00"})";
  for (int i = 0; i < 2000; ++i) {
    OrderedJson r = OrderedJson::object();
    // Adding i to a 12-digit number keeps the last group 12 digits long, from 100000000000 to
    // 100000001999, so all ids have the same length and none repeats.
    const std::string id = "3f2b1c4e-8a9d-4e2f-b1c3-" + std::to_string(100000000000 + i);
    r["bakedTransforms"] = nullptr;
    r["byteSize"] = 6234567 + i;
    r["cachedThumbnailPath"] = "/home/cabinet/.cache/ostrel/thumbnails/" + id + ".jpg";
    r["capturedAtExif"] = "2024-03-01 10:00:00";
    r["colorLabel"] = "none";
    r["createdAt"] = "2024-03-01 10:05:12";
    // This and 2560.25 are exact in binary, so their shortest decimal text is brief; together they
    // bring the fractional number path of the writers into play.
    r["cumulativeCropHeight"] = 1707.5;
    r["cumulativeCropWidth"] = 2560.25;
    r["cumulativeCropX"] = nullptr;
    r["cumulativeCropY"] = nullptr;
    r["exifJson"] = exif;
    r["filename"] = "DSC_" + std::to_string(1000 + i) + ".NEF";
    // True for 0, 3, 6 and so on, which makes 667 of the 2,000 records.
    r["hasMetadata"] = i % 3 == 0;
    r["height"] = 1707;
    r["id"] = id;
    r["isDuplicate"] = false;
    r["isReference"] = false;
    r["labelText"] = nullptr;
    r["lastEditedAt"] = nullptr;
    r["mediaPending"] = false;
    r["mimeType"] = "image/x-nikon-nef";
    r["needsGeometryMigration"] = false;
    r["orientation"] = 1;
    // The number runs from 1000 to 2999, so it stays at four digits and the names keep one length.
    r["originalFilename"] = "DSC_" + std::to_string(1000 + i) + ".NEF";
    r["originalHeight"] = 4000;
    r["originalWidth"] = 6000;
    r["parentId"] = nullptr;
    r["pickStatus"] = "pending";
    r["proxyGeneration"] = 0;
    r["proxyOversized"] = false;
    // The accented letters are multi-byte UTF-8, so three paths per record take the writers off
    // their plain ASCII route.
    r["proxyPath"] = "/home/cabinet/Ostrel/catalogue/media/patients/Zoé Müller/sessions/s1/proxy/" + id + ".jpg";
    r["rating"] = i % 6;
    r["rawPath"] = "/home/cabinet/Ostrel/catalogue/media/patients/Zoé Müller/sessions/s1/raw/" + id + ".NEF";
    r["scenarioStepId"] = nullptr;
    r["scenarioStepName"] = nullptr;
    r["scenarioStepPosition"] = nullptr;
    r["sessionId"] = "session-big";
    r["syncStatus"] = "pending";
    r["thumbPath"] = "/home/cabinet/Ostrel/catalogue/media/patients/Zoé Müller/sessions/s1/thumbs/" + id + ".jpg";
    r["width"] = 2560;
    // Moving hands over the 40 keys without copying them; r is built afresh on the next pass.
    rows.push_back(std::move(r));
  }
  return rows;
}

void compact_writer(benchmark::State& state) {
  // Built once before the loop, so only the writing is timed. nlohmann_dump calls the same
  // function and so works on equal data.
  const auto value = listing();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = to_json_text(value);
    // The value never changes, so each pass writes the same length and the last one can stand for
    // all of them in the byte total below.
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  // Each benchmark divides by the length of its own text. Should the two outputs ever differ in
  // length, compare the times rather than the byte rates.
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
}

void nlohmann_dump(benchmark::State& state) {
  const auto value = listing();
  std::size_t bytes = 0;
  for (auto _ : state) {
    // An indent of -1 gives compact text, false leaves non-ASCII characters unescaped, and the
    // replace handler writes U+FFFD for invalid UTF-8 where the default would throw.
    auto text = value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
}

// Runs ten times and prints only the summary figures such as mean, median and standard deviation,
// which shows whether a difference between the two writers exceeds the noise.
BENCHMARK(compact_writer)->Unit(benchmark::kMillisecond)->Repetitions(10)->ReportAggregatesOnly(true);
BENCHMARK(nlohmann_dump)->Unit(benchmark::kMillisecond)->Repetitions(10)->ReportAggregatesOnly(true);

}  // namespace
}  // namespace ostrel

BENCHMARK_MAIN();
