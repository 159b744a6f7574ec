// The PDF area's commands through the dispatcher, as the front end calls
// them: argument records (objects, arrays, missing and repeated keys), the
// answers' key order, the editor's preview cache and the disabled export.
#include <gtest/gtest.h>

#include <thread>

#include "core/hash.h"
#include "core/json.h"
#include "lib/app.h"
#include "lib/dispatch.h"
#include "pdf/commands.h"
#include "pdf/engine.h"
#include "pdf/pdf_test_support.h"

namespace ostrel::pdf {
namespace {

using namespace testing;

// Each test gets its own application over a fresh folder tree, with the PDF commands registered on
// a dispatcher. Arguments go in as JSON text and answers come back as JSON text, so argument
// reading and answer writing are tested along with the command itself.
class Commands : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order: the dispatcher goes before the App it was built from,
  // and the folder goes last, once nothing uses it.
  TempDir dir;
  std::unique_ptr<App> app;
  std::unique_ptr<Dispatcher> d;
  std::string red;

  void SetUp() override {
    platform::AppFolders f;
    f.config = dir.path() / "config";
    f.app_data = dir.path() / "data";
    f.cache = dir.path() / "cache";
    f.log = dir.path() / "log";
    app = std::make_unique<App>(f);
    // The preview commands keep their cache in this managed state; the cache test fetches the same
    // object through state().get to look inside it.
    app->state().manage_new<PdfEngineState>();
    d = std::make_unique<Dispatcher>(*app);
    register_pdf_commands(*d);
    red = dir / "red.png";
    make_image(red, 30, 20);
  }
  // The runtime stops while the App and the dispatcher still exist, because members are destroyed
  // only after TearDown returns.
  void TearDown() override { app->runtime().shutdown(); }

  CommandAnswer call(std::string_view name, const Json& args) { return d->call_now(name, args.dump()); }
  // The expectation is not fatal, so the body is returned even when the command failed and the
  // caller's own comparison then fails as well.
  std::string ok(std::string_view name, const Json& args = Json::object()) {
    auto a = call(name, args);
    EXPECT_TRUE(a.ok) << name << ": " << a.body;
    return a.body;
  }
  // An error that is a JSON string is returned without its quotes and escapes, so tests can
  // compare plain text. The parse runs without exceptions: a body that is not JSON, or is another
  // JSON value, comes back as it is.
  std::string err(std::string_view name, const Json& args) {
    auto a = call(name, args);
    EXPECT_FALSE(a.ok) << name << ": " << a.body;
    auto j = Json::parse(a.body, nullptr, false);
    return j.is_string() ? j.get<std::string>() : a.body;
  }
};

TEST_F(Commands, TemplateListAnswersDeclaredKeysInOrder) {
  const std::string body = ok("presentation_template_list");
  // The raw text is searched so that the key order counts. Offset 1 is just after the opening
  // bracket, which makes this record the first of the list.
  EXPECT_EQ(body.find(R"({"id":"before_after_simple","name":"Avant/Après Simple","description":"Comparaison de 2 photos côte à côte","presentationType":"before_after","minPhotos":2,"maxPhotos":2,"previewUrl":null})"),
            1u)
      << body;
  const auto list = Json::parse(body);
  // Fatal on purpose, since the loop below indexes six entries.
  ASSERT_EQ(list.size(), 6u);
  const char* types[] = {"before_after", "before_after_multi", "grid2x2", "grid3x3", "timeline", "report"};
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(list[i]["presentationType"], types[i]);
}

TEST_F(Commands, PresentationReadsItsInputAsObjectOrArray) {
  const std::string out = dir / "p.pdf";
  // The unknown key `extra` must be ignored and the optional fields may be left out. The same
  // record serves the failing calls further down, so their errors come from the other fields.
  const Json config = {{"patientName", "Jean"}, {"showDates", true}, {"showWatermark", true}, {"anonymize", false},
                       {"extra", 1}};
  for (const char* name : {"presentation_generate", "presentation_preview"}) {
    const std::string body = ok(name, {{"input", {{"presentationType", "grid_2x2"},
                                                  {"photos", Json::array({{{"path", red}, {"label", nullptr}}})},
                                                  {"config", config},
                                                  {"outputPath", out}}}});
    // Compared as exact text, which fixes the key order and the absence of spaces. The path is
    // spliced in unescaped, so it must hold no character that JSON escapes.
    EXPECT_EQ(body, R"({"outputPath":")" + out + R"(","pageCount":1,"success":true})");
    EXPECT_EQ(qpdf_check(out).status, 0);
  }
  // Arrays by position, for the input and its records.
  const std::string body =
      ok("presentation_generate",
         {{"input", Json::array({"report", Json::array({Json::array({red, "Vue", "01/01", nullptr})}),
                                 Json::array({"T", "Jean", nullptr, nullptr, nullptr, "desc", nullptr, false, true,
                                              false}),
                                 out})}});
  // One photo gives two pages in the report, where the grid above gave one.
  EXPECT_EQ(Json::parse(body)["pageCount"], 2);
  // The title is the first item of the config array, so reading it back from the file shows that
  // positions were matched to the right fields.
  EXPECT_EQ(pdfinfo_field(out, "Title"), "T");

  EXPECT_EQ(err("presentation_generate", Json::object()),
            "invalid args `input` for command `presentation_generate`: command presentation_generate missing "
            "required key input");
  // A key missing inside the record is reported by its own name, unlike the missing `input` above.
  // The type "x" is not what gets reported: the record has to be read completely before its values
  // are judged.
  const std::string missing = err(
      "presentation_generate",
      {{"input", {{"presentationType", "x"}, {"photos", Json::array()}, {"config", {{"patientName", "J"}}},
                  {"outputPath", out}}}});
  EXPECT_NE(missing.find("missing field `showDates`"), std::string::npos) << missing;
  const std::string typed = err("presentation_generate",
                                {{"input", {{"presentationType", 3}, {"photos", Json::array()}, {"config", config},
                                            {"outputPath", out}}}});
  EXPECT_NE(typed.find("invalid type"), std::string::npos) << typed;
  // Written as raw text because a Json object holds one value per key and could not carry the
  // repeated one.
  auto dup = d->call_now("presentation_generate",
                         R"({"input":{"presentationType":"x","presentationType":"y","photos":[],"config":{"patientName":"J","showDates":true,"showWatermark":true,"anonymize":false}, "outputPath":"o"}})");
  EXPECT_FALSE(dup.ok);
  EXPECT_NE(dup.body.find("duplicate field `presentationType`"), std::string::npos) << dup.body;
  // This record reads correctly, so the error comes from the command itself and has no "invalid
  // args" prefix. Zero photos were given where two are needed.
  EXPECT_EQ(err("presentation_generate", {{"input", {{"presentationType", "before_after_simple"},
                                                     {"photos", Json::array()},
                                                     {"config", config},
                                                     {"outputPath", out}}}}),
            "2 photos requises pour avant/après");
}

// The three reports answer with the bare path as a JSON string, hence the comparison with
// Json(out).dump(). They all write to the same file, each replacing the one before.
TEST_F(Commands, ReportsAnswerTheirOutputPath) {
  const std::string out = dir / "r.pdf";
  const Json cfg = {{"title", "Bilan"}, {"patientName", "Zoé"}, {"date", "16/12/2026"}, {"outputPath", out}};
  EXPECT_EQ(ok("pdf_export_comparison", {{"config", cfg}, {"beforePath", red}, {"afterPath", red},
                                         {"beforeDate", "a"}, {"afterDate", "b"}, {"label", "Sourire"}}),
            Json(out).dump());
  const Json photos = Json::array({{{"path", red}, {"date", "d"}, {"label", nullptr}}});
  EXPECT_EQ(ok("pdf_export_grid", {{"config", cfg}, {"photos", photos}, {"layout", "3x3"}}), Json(out).dump());
  EXPECT_EQ(ok("pdf_export_evolution", {{"config", cfg},
                                        {"sessions", Json::array({{{"date", "d"}, {"photoCount", 2}}})},
                                        {"photos", photos}}),
            Json(out).dump());
  // Describes the evolution report, the last one written to this path: one session and one photo
  // make two pages.
  EXPECT_EQ(pdfinfo_field(out, "Pages"), "2");
  // Each photo still needs its date, although the evolution report does not print it.
  const std::string e = err("pdf_export_evolution", {{"config", cfg},
                                                     {"sessions", Json::array()},
                                                     {"photos", Json::array({{{"path", red}}})}});
  // The config and the empty session list are accepted, and the message names the argument that
  // failed, then the field missing in it.
  EXPECT_NE(e.find("invalid args `photos` for command `pdf_export_evolution`"), std::string::npos) << e;
  EXPECT_NE(e.find("missing field `date`"), std::string::npos) << e;
  EXPECT_NE(err("pdf_export_grid", {{"config", cfg}, {"photos", photos}}).find("missing required key layout"),
            std::string::npos);
  // The repeated key sits inside the nested config record, so duplicates are refused there too and
  // not just at the top level.
  auto dup = d->call_now("pdf_export_grid", R"({"config":{"title":"a","title":"b","patientName":"p","date":"d","outputPath":"o"},"photos":[],"layout":"2x2"})");
  EXPECT_FALSE(dup.ok);
  EXPECT_NE(dup.body.find("duplicate field `title`"), std::string::npos) << dup.body;
}

TEST_F(Commands, PreviewDocumentIsCachedForTheLastInput) {
  // Empty input still gives the complete page. This pins the fixed frame, with the css going into
  // the style element and the html into the body.
  EXPECT_EQ(ok("pdf_preview_generate", {{"html", ""}, {"css", ""}}),
            Json("<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<meta name=\"viewport\" "
                 "content=\"width=device-width, initial-scale=1\">\n<style></style>\n</head>\n<body></body>\n</html>")
                .dump());
  // A reference to the state the commands use, so changing it below changes what the next call
  // finds.
  auto& state = app->state().get<PdfEngineState>();
  const std::string html = "<h1>Bonjour</h1><script>x</script>", css = "p{}</style>";
  const std::string first = ok("pdf_preview_generate", {{"html", html}, {"css", css}});
  EXPECT_NE(first.find("<style>p{}</style></style>"), std::string::npos);
  EXPECT_NE(first.find("<body><h1>Bonjour</h1><script>x</script></body>"), std::string::npos);
  // Fatal, because the next lines dereference the optional.
  ASSERT_TRUE(state.cache.has_value());
  EXPECT_EQ(state.cache->digest, sha256_hex(html + css));
  // A hit answers the cached text (marked here to tell it from a rebuild).
  state.cache->document = "cached";
  EXPECT_EQ(ok("pdf_preview_generate", {{"html", html}, {"css", css}}), "\"cached\"");
  // The digest covers html then css with no separator.
  EXPECT_EQ(ok("pdf_preview_generate", {{"html", html + "p{}"}, {"css", "</style>"}}), "\"cached\"");
  // Different input misses the cache and is built anew.
  EXPECT_NE(ok("pdf_preview_generate", {{"html", "autre"}, {"css", ""}}), "\"cached\"");
  // There is one slot, so the new document has replaced the marked one. The cache holds the plain
  // text, not its JSON form.
  EXPECT_EQ(state.cache->document, preview_document("autre", ""));
  EXPECT_NE(err("pdf_preview_generate", {{"html", "x"}}).find("missing required key css"), std::string::npos);
}

TEST_F(Commands, ConcurrentPreviewsEachGetTheirOwnDocument) {
  // A local state apart from the App's, so the threads compete for this cache alone.
  PdfEngineState state;
  std::vector<std::jthread> threads;
  // Sized before the threads start and not resized later; each thread writes to its own element,
  // so the test needs no lock.
  std::vector<std::string> answers(8);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      // Four threads ask for "<p>0</p>" and four for "<p>1</p>", so they keep replacing each
      // other's entry in the single slot. An answer taken from the slot after another thread had
      // refilled it would hold the wrong digit. Only the last of the 50 answers is kept for
      // checking.
      for (int k = 0; k < 50; ++k) answers[i] = preview_generate(state, "<p>" + std::to_string(i % 2) + "</p>", "");
    });
  // Destroying a jthread joins it, so all writes to the answers are finished before they are read.
  threads.clear();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(answers[i], preview_document("<p>" + std::to_string(i % 2) + "</p>", ""));
  ASSERT_TRUE(state.cache.has_value());
}

TEST_F(Commands, TheFinalExportIsSwitchedOffAndWritesNothing) {
  const std::string out = dir / "final.pdf";
  // The arguments are valid, with one template null and the other a string, so the answer is the
  // refusal of the export itself.
  EXPECT_EQ(err("pdf_export_final", {{"html", "<p/>"}, {"css", ""}, {"outputPath", out}, {"headerTemplate", nullptr},
                                     {"footerTemplate", "pied"}}),
            "Export PDF de présentation patient désactivé : moteur retiré (dépendance GPL). Feature en pause — voir "
            "TODO(pdf-presentation) dans pdf_engine.");
  EXPECT_FALSE(std::filesystem::exists(out));
  // Arguments are still read first: a missing path or, below, a template of the wrong type gives
  // the argument error instead of the refusal.
  EXPECT_NE(err("pdf_export_final", {{"html", "<p/>"}, {"css", ""}}).find("missing required key outputPath"),
            std::string::npos);
  EXPECT_NE(err("pdf_export_final", {{"html", "<p/>"}, {"css", ""}, {"outputPath", out}, {"footerTemplate", 3}})
                .find("invalid args `footerTemplate`"),
            std::string::npos);
}

}  // namespace
}  // namespace ostrel::pdf
