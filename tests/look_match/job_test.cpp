// The look-matching job against a real catalog: render inputs, working
// images, per-target results, progress events, the JSON forms and the
// command through the dispatcher.
#include <gtest/gtest.h>

#include <cmath>
#include <mutex>

#include <fmt/core.h>

#include "analysis/look_match/colour.h"
#include "analysis/look_match/commands.h"
#include "analysis/look_match/look_match.h"
#include "analysis/look_match/records.h"
#include "catalog/catalog_state.h"
#include "catalog/database.h"
#include "core/json.h"
#include "develop/white_balance.h"
#include "lib/app.h"
#include "lib/dispatch.h"
#include "look_match/scenes.h"
#include "render/render_test_support.h"

namespace ostrel::look_match {
namespace {

namespace fs = std::filesystem;
using render::testing::TempDir;

// Fixture with a real catalog in a temporary folder. Tests add photos with their image files, call
// run_job with sink(), then read the results and the recorded events.
class Job : public ::testing::Test {
 protected:
  TempDir dir;
  CatalogState state;
  std::vector<OrderedJson> events;

  fs::path root() const { return dir / "catalog"; }

  // Opens the catalog under root(), the same folder that add() writes image files to and that
  // relative paths resolve against.
  void SetUp() override { render::testing::open_into(state, root()); }

  catalog::Database& db() { return (*lock_open_catalog(state))->db(); }

  // A photo whose proxy is `image` written as a PNG at `proxy` (catalog-relative).
  void add(std::string_view id, const Rgbf& image, std::optional<std::string> proxy,
           std::optional<std::string> raw = std::nullopt) {
    auto cat = lock_open_catalog(state);
    ASSERT_TRUE(cat);
    // The catalog row carries the size of the image itself, so the recorded size and the file
    // agree.
    render::testing::add_photo(cat->db(), id, static_cast<std::uint32_t>(image.width),
                               static_cast<std::uint32_t>(image.height));
    // An empty proxy string counts as no proxy, so the PNG then goes to the raw path. With neither
    // path no file is written and only the catalog row exists, which is how the tests set up a
    // photo without a source.
    const auto file = proxy && !proxy->empty() ? proxy : raw;
    if (file) fs::create_directories((root() / *file).parent_path());
    if (file) render::testing::write_png(testing::to_rgba(image), root() / *file);
    // Both paths are stored as passed in, so an empty proxy string stays in the row and the code
    // under test has to handle it.
    auto st = cat->db().execute("UPDATE photos SET proxy_path = ?1, raw_path = ?2 WHERE id = ?3", proxy, raw,
                                std::string(id));
    ASSERT_TRUE(st) << st.error();
  }

  ProgressSink sink() {
    // The callback holds this and appends to events, so it must not outlive the fixture. The tests
    // read events without a lock after run_job has returned.
    return [this](const OrderedJson& p) { events.push_back(p); };
  }
};

// Red, green and blue gains on the diagonal of the white balance matrix. If there is no matrix the
// gains are 1, which would leave an image made with them without a cast.
std::array<double, 3> wb_gains(double kelvin, double tint, double shot) {
  auto m = white_balance::wb_matrix(kelvin, tint, shot);
  if (!m) return {1, 1, 1};
  return {(*m)[0][0], (*m)[1][1], (*m)[2][2]};
}

TEST_F(Job, ThreeTargetsGiveFourEventsAndResultsInOrder) {
  const Rgbf ref = testing::scene(600, 400);
  const auto g = wb_gains(6500, 10, 5000);
  add("ref", ref, "ref.png");
  // Dividing the linear channels by the gains of 6500 K / tint 10 means that applying this white
  // balance restores the reference. That is why the job should propose about 6500 and 10 for this
  // photo.
  add("cast", testing::with_linear_gains(ref, {1 / g[0], 1 / g[1], 1 / g[2]}), "cast.png");
  add("same", ref, "same.png");

  // The three targets cover a fitted cast, the reference used as its own target, and a shot kelvin
  // above the accepted range.
  const std::vector<LookMatchTarget> targets{{"cast", 5000.0}, {"ref", std::nullopt}, {"same", 99999.0}};
  auto results = run_job(state, "ref", targets, std::string("job-7"), sink());
  ASSERT_TRUE(results) << results.error();
  ASSERT_EQ(results->size(), 3u);

  // A job with n targets sends n + 1 events: one with done 0, then one per target. Three targets
  // give done 0, 1, 2, 3.
  ASSERT_EQ(events.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i)
    EXPECT_EQ(events[i].dump(), fmt::format(R"({{"done":{},"jobId":"job-7","total":3}})", i));

  const LookMatchResult& cast = (*results)[0];
  EXPECT_EQ(cast.photo_id, "cast");
  ASSERT_TRUE(cast.wb) << cast.erreur.value_or("");
  // wb holds kelvin, tint and shot kelvin in this order. The third value is the one used for the
  // computation, not a fitted one.
  EXPECT_NEAR((*cast.wb)[0], 6500, 150);
  EXPECT_NEAR((*cast.wb)[1], 10, 2);
  EXPECT_EQ((*cast.wb)[2], 5000);
  ASSERT_TRUE(cast.tone);
  EXPECT_NEAR((*cast.tone)[0], 0, 0.1);
  EXPECT_FALSE(cast.erreur);
  EXPECT_TRUE(cast.coherence && cast.coherence->coherent);
  EXPECT_TRUE(cast.recalage);

  const LookMatchResult& self = (*results)[1];
  // The reference among the targets gets an error text in its own result. The job goes on, and the
  // target still counts in the progress.
  EXPECT_EQ(self.erreur, std::string(kIsReference));
  EXPECT_FALSE(self.wb);
  EXPECT_FALSE(self.tone);
  EXPECT_FALSE(self.coherence);
  EXPECT_FALSE(self.recalage);
  EXPECT_EQ(self.portee, 1.0);

  // An out-of-range shot kelvin counts as 5000.
  const LookMatchResult& same = (*results)[2];
  ASSERT_TRUE(same.wb);
  EXPECT_EQ((*same.wb)[2], 5000);
  EXPECT_NEAR((*same.wb)[0], 5000, 50);
}

TEST_F(Job, EmptyTargetsStillRenderTheReference) {
  add("ref", testing::scene(200, 150), "ref.png");
  auto results = run_job(state, "ref", {}, std::nullopt, sink());
  ASSERT_TRUE(results) << results.error();
  EXPECT_TRUE(results->empty());
  // With no targets only the done 0 event is left, and a missing job id is written as null instead
  // of being left out.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].dump(), R"({"done":0,"jobId":null,"total":0})");
}

TEST_F(Job, ReferenceFailuresEndTheJobWithoutEvents) {
  add("nopath", testing::scene(10, 10), std::nullopt);
  add("missing-file", testing::scene(10, 10), std::nullopt, std::nullopt);
  // add() wrote no file for this photo, so the path set here points to nothing. The photo now has
  // a source in the catalog, and the failure comes only when it is read.
  ASSERT_TRUE(db().execute("UPDATE photos SET proxy_path = 'absent.jpg' WHERE id = 'missing-file'"));
  // The target does not exist either, but the reference fails first, so the error is that of the
  // whole job and not of a target result.
  const std::vector<LookMatchTarget> one{{"x", std::nullopt}};
  struct Case {
    std::string reference;
    std::string error;
  };
  const Case cases[] = {{"unknown", std::string(kPhotoNotFound)}, {"nopath", std::string(kNoSource)}};
  for (const auto& c : cases) {
    auto r = run_job(state, c.reference, one, std::nullopt, sink());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  // A source that cannot be read: the render path's own text.
  auto unreadable = run_job(state, "missing-file", one, std::nullopt, sink());
  ASSERT_FALSE(unreadable);
  EXPECT_FALSE(unreadable.error().empty());
  // Checked after the three failed runs: the done 0 event is sent only once the reference has been
  // loaded and rendered.
  EXPECT_TRUE(events.empty());
}

TEST_F(Job, TargetFailuresStayInTheirResult) {
  const Rgbf ref = testing::scene(300, 200);
  add("ref", ref, "ref.png");
  add("nopath", ref, std::nullopt);
  Rgbf blank;
  blank.width = 300;
  blank.height = 200;
  // Uniform near-white pixels leave nothing to compare, so this target reaches the computation and
  // fails there, unlike the two before it, which have no image to render.
  blank.pixels.assign(300 * 200, Rgb{252, 252, 252});
  add("white", blank, "white.png");
  add("ok", ref, "ok.png");
  const std::vector<LookMatchTarget> targets{{"unknown", {}}, {"nopath", {}}, {"white", {}}, {"ok", {}}};
  auto results = run_job(state, "ref", targets, std::nullopt, sink());
  ASSERT_TRUE(results) << results.error();
  ASSERT_EQ(results->size(), 4u);
  EXPECT_EQ((*results)[0].erreur, std::string(kPhotoNotFound));
  EXPECT_EQ((*results)[1].erreur, std::string(kNoSource));
  EXPECT_FALSE((*results)[1].coherence);
  // Too little comparable content: the registration report is still there.
  const LookMatchResult& white = (*results)[2];
  EXPECT_EQ(white.erreur, std::string(kTooFewPairs));
  EXPECT_FALSE(white.wb);
  EXPECT_FALSE(white.tone);
  EXPECT_TRUE(white.coherence);
  EXPECT_EQ(white.portee, 1.0);
  EXPECT_FALSE(white.exposition_extreme);
  EXPECT_FALSE((*results)[3].erreur);
  // Four targets give five events although three of them fail: a failed target advances the
  // progress like a successful one.
  EXPECT_EQ(events.size(), 5u);
}

TEST_F(Job, PathsResolveAgainstTheCatalogRoot) {
  // Empty proxy path and a relative original: rendered from root/original.
  const Rgbf img = testing::scene(120, 80);
  add("rel", img, "", "originals/rel.png");
  auto inputs = load_render_inputs(state, "rel");
  ASSERT_TRUE(inputs) << inputs.error();
  // The stored path is relative and the loaded one is joined to the catalog root. The colour
  // source has to name the same file as the image source.
  EXPECT_EQ(inputs->source_path, (root() / "originals/rel.png").string());
  EXPECT_EQ(inputs->transforms.color_source, (root() / "originals/rel.png").string());
  auto work = render_work(inputs->source_path, inputs->adjustments, inputs->transforms);
  ASSERT_TRUE(work) << work.error();
  EXPECT_EQ(work->width, 120u);
  // The image is below the 900 pixel cap, so it keeps its size and pixel 5 can be compared
  // directly. PNG is lossless, so the only change from the float scene is rounding to whole
  // values.
  for (int c = 0; c < 3; ++c) EXPECT_EQ(work->pixels[5][c], std::round(img.pixels[5][c]));

  // Absolute forms are kept as they are.
  for (std::string stored : {"/abs/p.jpg", "\\\\server\\p.jpg", "C:\\photos\\p.jpg"}) {
    // The three forms are a Unix path, a network share and a drive letter path. None of the files
    // exists: load_render_inputs only works out the path and does not open it.
    ASSERT_TRUE(db().execute("UPDATE photos SET proxy_path = ?1 WHERE id = 'rel'", stored));
    auto abs = load_render_inputs(state, "rel");
    ASSERT_TRUE(abs) << abs.error();
    EXPECT_EQ(abs->source_path, stored);
  }
  ASSERT_TRUE(db().execute("UPDATE photos SET proxy_path = 'proxy/p.jpg' WHERE id = 'rel'"));
  // The raw path is still set in this row, so this also shows that a proxy path that is not empty
  // wins over it.
  EXPECT_EQ(load_render_inputs(state, "rel")->source_path, (root() / "proxy/p.jpg").string());
}

TEST_F(Job, TargetToneKeepsBrightnessAndSaturation) {
  const Rgbf ref = testing::scene(300, 200);
  add("ref", ref, "ref.png");
  add("toned", ref, "toned.png");
  add("odd", ref, "odd.png");
  {
    auto cat = lock_open_catalog(state);
    // The tone array holds exposure, contrast, brightness and saturation. The job proposes the
    // first two and carries the last two over from the target.
    render::testing::add_history(cat->db(), "toned", "tone", "[0.5, 10, 20, 30]");
    // One entry that is not a number makes the whole array unusable. The valid 20 and 30 are not
    // kept either: both slots come out as 0, and the target still gets a result.
    render::testing::add_history(cat->db(), "odd", "tone", "[0.5, \"x\", 20, 30]");
  }
  // The block above has released the catalog by now, so the job can take it from the same state.
  auto results = run_job(state, "ref", {{"toned", {}}, {"odd", {}}}, std::nullopt, sink());
  ASSERT_TRUE(results) << results.error();
  ASSERT_TRUE((*results)[0].tone) << (*results)[0].erreur.value_or("");
  EXPECT_EQ((*(*results)[0].tone)[2], 20.0);
  EXPECT_EQ((*(*results)[0].tone)[3], 30.0);
  // The target was rendered without its tone, so it matches the reference
  // as it is; the kept brightness of 20 is then taken back by the exposure.
  EXPECT_LT((*(*results)[0].tone)[0], 0.0);
  ASSERT_TRUE((*results)[1].tone);
  EXPECT_EQ((*(*results)[1].tone)[2], 0.0);
  EXPECT_EQ((*(*results)[1].tone)[3], 0.0);
}

TEST_F(Job, ReferenceIsRenderedWithItsOwnSettings) {
  // The reference has a tone and a white balance to develop here, which needs a GPU. Without one
  // the test is skipped, not failed.
  if (!render::testing::gpu_available()) GTEST_SKIP() << "no GPU adapter on this machine";
  // The same file twice; only the reference is developed one stop brighter
  // and warmer. The target's proposal takes it there.
  const Rgbf img = testing::scene(300, 200);
  add("ref", img, "ref.png");
  add("plain", img, "plain.png");
  {
    auto cat = lock_open_catalog(state);
    render::testing::add_history(cat->db(), "ref", "tone", "[1, 0, 0, 0]");
    render::testing::add_history(cat->db(), "ref", "wb", "[6500, 0, 5000]");
  }
  // The target is given the same shot kelvin, 5000, as the reference's stored white balance, so
  // the proposed kelvin can be compared directly with 6500.
  auto results = run_job(state, "ref", {{"plain", 5000.0}}, std::nullopt, sink());
  ASSERT_TRUE(results) << results.error();
  const LookMatchResult& r = (*results)[0];
  ASSERT_TRUE(r.wb) << r.erreur.value_or("");
  EXPECT_NEAR((*r.wb)[0], 6500, 300);
  EXPECT_NEAR((*r.tone)[0], 1.0, 0.2);
}

TEST(JobLock, ClosedCatalogAndPoisonedLock) {
  CatalogState state;
  EXPECT_EQ(load_render_inputs(state, "x").error(), "Catalogue non ouvert");
  // A null sink is fine here because the job fails before it has an event to send.
  auto r = run_job(state, "x", {}, std::nullopt, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Catalogue non ouvert");
  state.catalog.poison();
  // The catalog is still closed, yet the lock error is reported: the state of the lock is checked
  // before whether a catalog is open.
  EXPECT_EQ(load_render_inputs(state, "x").error(), "Lock error: poisoned lock: another task failed inside");
}

TEST(WorkSize, LongSideCappedAt900) {
  struct Case {
    std::uint32_t w, h, ww, wh;
  };
  // 6000 x 4000 is scaled by 0.15 to 900 x 600. The short side is rounded, 1000 x 3 giving 2.7 and
  // so 3, and never drops below 1: 100000 x 10 would give 0.09. Images within the cap are not
  // enlarged.
  const Case cases[] = {{6000, 4000, 900, 600}, {1000, 3, 900, 3}, {800, 600, 800, 600},
                        {901, 1, 900, 1},       {4000, 6000, 600, 900}, {900, 900, 900, 900},
                        {100000, 10, 900, 1}};
  for (const auto& c : cases)
    EXPECT_EQ(work_size(c.w, c.h), (std::pair{c.ww, c.wh})) << c.w << "x" << c.h;
}

TEST(ShotKelvin, OutOfRangeOrMissingGives5000) {
  EXPECT_EQ(shot_kelvin_of(std::nullopt), 5000);
  EXPECT_EQ(shot_kelvin_of(NAN), 5000);
  EXPECT_EQ(shot_kelvin_of(INFINITY), 5000);
  EXPECT_EQ(shot_kelvin_of(999), 5000);
  EXPECT_EQ(shot_kelvin_of(50001), 5000);
  // Both ends of the range 1000..50000 are accepted, and a value inside it is kept without
  // rounding.
  EXPECT_EQ(shot_kelvin_of(1000), 1000);
  EXPECT_EQ(shot_kelvin_of(50000), 50000);
  EXPECT_EQ(shot_kelvin_of(3200.5), 3200.5);
}

TEST(Records, TargetFromObjectOrPair) {
  auto read = [](const char* text) { return read_json<LookMatchTarget>(Json::parse(text), ReadContext{}); };
  auto a = read(R"(["p1", null])");
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->photo_id, "p1");
  // In the pair form the second element must be present, so an unknown shot kelvin is written as
  // null.
  EXPECT_FALSE(a->shot_kelvin);
  auto b = read(R"({"photoId": "p2", "shotKelvin": 5600, "other": true})");
  ASSERT_TRUE(b) << b.error();
  // Unknown keys such as other are ignored, and a whole number is read as a double.
  EXPECT_EQ(b->shot_kelvin, 5600.0);
  EXPECT_EQ(read(R"(["p1"])").error(), "invalid length 1, expected struct LookMatchTarget with 2 elements");
  EXPECT_FALSE(read(R"(["p1", 5000, 3])"));
  EXPECT_FALSE(read(R"({"shotKelvin": 5600})"));
  EXPECT_FALSE(read(R"({"photoId": 3})"));
  // A key given twice is refused.
  auto parsed = parse_json(R"({"photoId": "a", "photoId": "b"})");
  ASSERT_TRUE(parsed);
  // Parsing itself succeeds on the repeated key. The refusal comes from the reader, which gets the
  // context of the parse along with the value.
  EXPECT_FALSE(read_json<LookMatchTarget>(parsed->value, context_of(*parsed)));
}

TEST(Records, ResultKeysInOrderAndShortFloats) {
  LookMatchResult r;
  r.photo_id = "p";
  r.wb = std::array<double, 3>{6500, 10, 5000};
  r.tone = std::array<double, 4>{-0.25, 3, 0, 0};
  r.coherence = Coherence{0.9f, 1.0f, 0.0f, 0.1f, -2.5f, 0.7f, 0.8f, true};
  r.recalage = true;
  r.portee = 0.5;
  // The comparison is on text, so it fixes key order and number format: the float 0.9f is written
  // as 0.9, not widened to 0.8999999761581421, and whole doubles keep their .0.
  EXPECT_EQ(write_json(r).dump(),
            R"({"photoId":"p","wb":[6500.0,10.0,5000.0],"tone":[-0.25,3.0,0.0,0.0],)"
            R"("coherence":{"correlation":0.9,"echelle":1.0,"deformation":0.0,"decalage":0.1,"rotation":-2.5,)"
            R"("communPhoto":0.7,"communReference":0.8,"coherent":true},"recalage":true,"portee":0.5,)"
            R"("expositionExtreme":false,"erreur":null})");
  LookMatchResult e;
  e.photo_id = "q";
  e.erreur = std::string(kIsReference);
  // Absent parts are written as null, not left out, so the keys are the same for a failed target.
  // portee stays at its default of 1.0.
  EXPECT_EQ(write_json(e).dump(),
            R"({"photoId":"q","wb":null,"tone":null,"coherence":null,"recalage":false,"portee":1.0,)"
            R"("expositionExtreme":false,"erreur":"C'est la photo de référence"})");
  Coherence nan;
  nan.correlation = std::nanf("");
  // JSON has no form for NaN, so it is written as null.
  EXPECT_EQ(write_json(nan)["correlation"], nullptr);
}

// The command through the dispatcher, as the front end calls it.
class Command : public Job {
 protected:
  std::unique_ptr<App> app;
  // Built on *app and declared after it, so it is destroyed first.
  std::unique_ptr<Dispatcher> d;
  // Guards sent, which the event sink fills and the tests read.
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> sent;

  // Replaces the setup of Job, so the inherited state stays closed and add() and db() are of no
  // use here. The catalog is opened in the CatalogState managed by the app, where the command
  // looks for it.
  void SetUp() override {
    app = std::make_unique<App>(platform::AppFolders{});
    auto& managed = app->state().manage_new<CatalogState>();
    render::testing::open_into(managed, root());
    d = std::make_unique<Dispatcher>(*app);
    register_look_match_commands(*d);
    app->set_event_sink([this](std::string_view event, const std::string& payload) {
      std::lock_guard lock(mutex);
      sent.emplace_back(std::string(event), payload);
    });
    auto cat = lock_open_catalog(managed);
    render::testing::add_photo(cat->db(), "ref");
    render::testing::add_photo(cat->db(), "t1");
    render::testing::write_png(testing::to_rgba(testing::scene(300, 200)), root() / "ref.png");
    // There is no WHERE clause: both photos share ref.png, so t1 matches the reference exactly.
    ASSERT_TRUE(cat->db().execute("UPDATE photos SET proxy_path = 'ref.png'"));
  }
  // The event sink holds this, and sent and mutex are destroyed before app, so the runtime is shut
  // down while they still exist.
  void TearDown() override { app->runtime().shutdown(); }
};

TEST_F(Command, ComputesAndSendsProgress) {
  // The target list mixes the object form and the pair form, and the second target is the
  // reference itself.
  auto a = d->call_now("look_match_compute",
                       R"({"referenceId": "ref", "targets": [{"photoId": "t1"}, ["ref", 5200]], "jobId": "j"})");
  ASSERT_TRUE(a.ok) << a.body;
  const Json body = Json::parse(a.body);
  ASSERT_EQ(body.size(), 2u);
  EXPECT_EQ(body[0]["photoId"], "t1");
  EXPECT_TRUE(body[0]["wb"].is_array());
  EXPECT_EQ(body[1]["erreur"], "C'est la photo de référence");
  std::lock_guard lock(mutex);
  ASSERT_EQ(sent.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(sent[i].first, "look-match:progress");
    EXPECT_EQ(sent[i].second, fmt::format(R"({{"done":{},"jobId":"j","total":2}})", i));
  }
}

TEST_F(Command, ErrorsAsTexts) {
  auto missing = d->call_now("look_match_compute", R"({"referenceId": "nope", "targets": []})");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.body, "Photo introuvable dans le catalogue");
  // The pair with one element is refused while the arguments are read, so the message names the
  // argument and the command, and no job starts.
  auto bad = d->call_now("look_match_compute", R"({"referenceId": "ref", "targets": [["t1"]]})");
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.body.find("invalid args `targets` for command `look_match_compute`"), std::string::npos) << bad.body;
  auto no_targets = d->call_now("look_match_compute", R"({"referenceId": "ref"})");
  EXPECT_FALSE(no_targets.ok);
  std::lock_guard lock(mutex);
  // None of the three failed calls has sent a progress event.
  EXPECT_TRUE(sent.empty());
}

}  // namespace
}  // namespace ostrel::look_match
