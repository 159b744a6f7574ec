// A colleague's edit survives this workstation's own writes. Two
// workstations of a practice and the office-server double: a case that A
// received as a package reaches B through the server; a colleague then
// changes its photo, its patient and a label on A; and B does one of the
// things that write only its own columns (thumbnails, a proxy, media
// received late, the same package opened, hashes, a visit, a develop
// history, a label set elsewhere, a date moved by hand). Whichever
// workstation syncs first, the colleague's edit ends on the server, on B
// and on A, and B pushes none of those rows. A real later edit on B wins.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include "catalog/app_test_support.h"
#include "envoi/case_fixture.h"
#include "envoi/envoi.h"
#include "gpu/gpu_state.h"
#include "gpu/processor.h"
#include "lib/commands.h"
#include "lib/dispatch.h"
#include "patients/hash_backfill.h"
#include "settings/proxy_settings.h"
#include "sync/cycle_fixture.h"
#include "sync/transfer.h"

namespace ostrel::sync::testing {
namespace {

using Recorder = catalog::testing::BasicEventRecorder<nlohmann::json>;

bool have_gpu() {
  static const bool available = gpu::create_processor().has_value();
  return available;
}

// Workstation B as the program runs it: its commands bound as the front end
// calls them, the thumbnail queue started (where this machine has a GPU
// adapter), and each run handing it the photos it edited.
struct PosteAvecApp : Poste {
  PosteAvecApp(const fs::path& home, std::string token_, std::string device_, const OfficeDouble& office)
      : Poste(home, std::move(token_), std::move(device_), office), app(catalog::testing::app_folders_in(home)) {
    app.state().manage<CatalogState>(std::shared_ptr<CatalogState>(&ws.state(), [](CatalogState*) {}));
    app.state().manage_new<GpuState>();
    app.set_event_sink(events.sink());
    register_thumbnails_commands(dispatcher);
    register_history_commands(dispatcher);
    register_patient_commands(dispatcher);
    register_session_commands(dispatcher);
    register_browse_commands(dispatcher);
    register_envoi_commands(dispatcher, [](App&) { return std::optional<std::string>(); });
    if (have_gpu()) start_thumbnail_queue(app);
    env.app = &app;
    settings::ProxyConfig proxy;
    proxy.proxy_max_size = env.proxy_long_edge;
    proxy.proxy_quality = env.proxy_quality;
    EXPECT_TRUE(settings::save_proxy_config(app.folders().config, proxy));
  }
  ~PosteAvecApp() {
    stop_thumbnail_queue(app);
    app.runtime().shutdown();
  }
  nlohmann::json call(std::string_view name, const nlohmann::json& args) {
    auto answer = dispatcher.call_now(name, args.dump());
    EXPECT_TRUE(answer.ok) << name << " : " << answer.body;
    return answer.ok ? nlohmann::json::parse(answer.body) : nlohmann::json();
  }
  // Waits for the queue's render of the photo, asked after `seen` renders.
  void wait_thumbnail(const std::string& photo_id, std::size_t seen) {
    EXPECT_TRUE(catalog::testing::wait_until(
        [&] {
          std::size_t n = 0;
          for (const auto& e : events.named("thumbnail-generated")) n += e["photoId"] == photo_id;
          return n > seen;
        },
        std::chrono::seconds(60)))
        << "pas de vignette pour " << photo_id;
  }
  std::size_t thumbnails_of(const std::string& photo_id) {
    std::size_t n = 0;
    for (const auto& e : events.named("thumbnail-generated")) n += e["photoId"] == photo_id;
    return n;
  }

  Recorder events{std::chrono::seconds(60)};
  App app;
  Dispatcher dispatcher{app};
};

// The dates the rows carry: the case as A received and synced it, and the
// colleague's edit after B's pull. B's own writes happen now, later still:
// a write that dated its row would win over the edit.
constexpr std::string_view kReceived = "2020-01-01 10:00:00";
constexpr std::string_view kEdited = "2020-01-01 10:05:00";

class LocalWrites : public SyncCycle {
 public:
  LocalWrites() {
    // B runs as the program does (the fixture's B is replaced).
    b_.reset();
    b_app_ = new PosteAvecApp(dir_ / "B2", "tok-poste-b", "POSTE-B-0000", office_);
    b_.reset(b_app_);
  }

  // The case: a sender's catalog composes it, A opens it and syncs, B
  // pulls it with its originals. A also holds a label and a speciality.
  void receive_case(bool media_later) {
    CatalogState sender;
    ASSERT_TRUE(catalog::testing::open_new_catalog(sender, dir_ / "S"));
    for (const auto& [h, bytes] : envoi::testing::seed_case(sender, dir_ / "S", 400, 300)) {
      (void)bytes;
      hashes_.push_back(h);
    }
    package_ = dir_ / "cas.ostrel";
    auto demande = envoi::demande_de(std::string("case1"), std::nullopt, std::string("Pour avis"), true);
    ASSERT_TRUE(demande);
    ASSERT_TRUE(envoi::ecrire_envoi(sender, *demande, package_, std::nullopt, "1.0.0", [](auto, auto) {}));
    auto opened = envoi::importer(a_->ws.state(), package_, 800, 80);
    ASSERT_TRUE(opened) << opened.error();
    ASSERT_EQ(opened->photos_touchees.size(), 3u);
    // The colleague's photo is the first B receives (ids in order).
    photo_ = a_->text("SELECT id FROM photos ORDER BY id LIMIT 1");
    other_photo_ = a_->text("SELECT id FROM photos ORDER BY id LIMIT 1 OFFSET 1");
    photo_hash_ = a_->text(fmt::format("SELECT raw_content_hash FROM photos WHERE id = '{}'", photo_));
    patient_ = a_->text("SELECT id FROM patients");
    session_ = a_->text("SELECT id FROM sessions");
    auto& db = a_->ws.db();
    // Received a while before the colleague's edit (a label's update is
    // always stamped: it is inserted with its date).
    exec(db, fmt::format("INSERT INTO custom_labels (id, label_text, updated_at) VALUES ('LBL1', 'À revoir', '{}')",
                         kReceived));
    exec(db, "INSERT INTO specialities (id, label, color) VALUES ('SPE1', 'Orthodontie', '#00aa00')");
    for (auto table : {"patients", "sessions", "photos", "clinical_cases", "specialities"})
      exec(db, fmt::format("UPDATE {} SET updated_at = '{}'", table, kReceived));
    for (const auto& h : hashes_)
      for (auto d : {Direction::Upload, Direction::Download}) media_backoff().note_success(d, h);
    a_->sync_ok();
    // Media received later: B's first transfer of the photo is cut.
    if (media_later) media_switches({{"cut_after", 1000}});
    auto pulled = b_->sync_ok();
    ASSERT_GE(pulled.pulled, 8u);
    ASSERT_EQ(b_->count(fmt::format("SELECT rating FROM photos WHERE id = '{}'", photo_)), 0);
    b_pushes_from_ = office_.requests().size();
  }

  // A colleague's edit on A: the photo, the patient, the label.
  void colleague_edits() {
    auto& db = a_->ws.db();
    exec(db, fmt::format("UPDATE photos SET rating = 5, pick_status = 'pick', notes = 'Voir la 36', updated_at = '{}' "
                         "WHERE id = '{}'",
                         kEdited, photo_));
    exec(db, fmt::format("UPDATE patients SET telephone = '01 23 45 67 89', updated_at = '{}' WHERE id = '{}'", kEdited,
                         patient_));
    exec(db, "UPDATE custom_labels SET label_text = 'À revoir vite' WHERE id = 'LBL1'");
  }

  // The rows B pushed since its first pull, as (table, id).
  std::set<std::pair<std::string, std::string>> pushed_by_b() {
    std::set<std::pair<std::string, std::string>> out;
    auto log = office_.requests();
    for (std::size_t i = b_pushes_from_; i < log.size(); ++i) {
      const auto& r = log[i];
      if (r["method"] != "POST" || r["path"] != "/sync/push") continue;
      if (r["headers"].value("Authorization", "") != "Bearer " + b_->token) continue;
      const auto body = nlohmann::json::parse(r["body"].get<std::string>());
      for (const auto& row : body["rows"]) out.emplace(row["table_name"], row["record_id"]);
    }
    return out;
  }

  nlohmann::json held(std::string_view table, std::string_view id) {
    const auto rows = server_rows();
    for (const auto& r : rows["rows"])
      if (r["table_name"].get<std::string>() == table && r["record_id"].get<std::string>() == id)
        return nlohmann::json::parse(r["payload_json"].get<std::string>());
    return nullptr;
  }

  // The colleague's edit, wherever it must be.
  void expect_colleague_edit(const std::string& where) {
    SCOPED_TRACE(where);
    auto photo = held("photos", photo_);
    ASSERT_TRUE(photo.is_object());
    EXPECT_EQ(photo["rating"], 5);
    EXPECT_EQ(photo["notes"], "Voir la 36");
    EXPECT_EQ(held("patients", patient_)["telephone"], "01 23 45 67 89");
    EXPECT_EQ(held("custom_labels", "LBL1")["label_text"], "À revoir vite");
    for (Poste* p : {a_.get(), b_.get()}) {
      SCOPED_TRACE(p->token);
      EXPECT_EQ(p->text(fmt::format("SELECT rating || ' ' || pick_status || ' ' || notes FROM photos WHERE id = '{}'",
                                    photo_)),
                "5 pick Voir la 36");
      EXPECT_EQ(p->text(fmt::format("SELECT telephone FROM patients WHERE id = '{}'", patient_)), "01 23 45 67 89");
      EXPECT_EQ(p->text("SELECT label_text FROM custom_labels WHERE id = 'LBL1'"), "À revoir vite");
    }
  }

  PosteAvecApp& b() { return *b_app_; }

  PosteAvecApp* b_app_ = nullptr;
  fs::path package_;
  std::vector<std::string> hashes_;
  std::string photo_, other_photo_, photo_hash_, patient_, session_;
  std::size_t b_pushes_from_ = 0;
};

// One thing B does that writes only its own columns of the rows the
// colleague edits (and maybe real changes of other rows).
struct LocalWrite {
  std::string name;
  std::function<void(LocalWrites&)> act;
  // A query on B and its answer once done: the write did happen.
  std::function<std::string(LocalWrites&)> effect_sql;
  std::string effect;
  bool needs_gpu = false;
  bool media_later = false;
};

enum class Order { BFirst, ColleagueFirst };

// What B does, as the front end and the program's own tasks do it.
const std::vector<LocalWrite>& cases() {
  static const std::vector<LocalWrite> all = {
      {"vignettes_de_la_seance",
       [](LocalWrites& t) {
         auto& b = t.b();
         const auto seen = b.thumbnails_of(t.photo_);
         b.call("generate_session_thumbnails_progressive", {{"sessionId", t.session_}});
         b.wait_thumbnail(t.photo_, seen);
       },
       [](LocalWrites& t) {
         return fmt::format("SELECT cached_thumbnail_path IS NOT NULL FROM photos WHERE id = '{}'", t.photo_);
       },
       "1", true},
      {"vignette_retouchee_enregistree",
       [](LocalWrites& t) {
         auto& b = t.b();
         const std::string jpeg = read_bytes(b.ws.root() / b.text(fmt::format(
                                                                "SELECT thumb_path FROM photos WHERE id = '{}'", t.photo_)));
         nlohmann::json bytes = nlohmann::json::array();
         for (unsigned char c : jpeg) bytes.push_back(c);
         b.call("save_edited_thumbnail", {{"photoId", t.photo_}, {"thumbnailBytes", bytes}});
       },
       [](LocalWrites& t) {
         return fmt::format("SELECT cached_thumbnail_path LIKE '%_cached_%' FROM photos WHERE id = '{}'", t.photo_);
       },
       "1"},
      {"envoi_ouvert_a_nouveau",
       [](LocalWrites& t) {
         auto& b = t.b();
         const auto seen = b.thumbnails_of(t.photo_);
         auto r = b.call("envoi_importer", {{"chemin", t.package_.string()}});
         EXPECT_EQ(r["dejaPresent"], true);
         if (have_gpu()) b.wait_thumbnail(t.photo_, seen);
       },
       [](LocalWrites& t) {
         return fmt::format("SELECT COUNT(*) FROM photos WHERE id = '{}' AND raw_path IS NOT NULL", t.photo_);
       },
       "1"},
      {"proxy_repare",
       [](LocalWrites& t) {
         auto& b = t.b();
         fs::remove(b.ws.root() / b.text(fmt::format("SELECT proxy_path FROM photos WHERE id = '{}'", t.photo_)));
         auto r = b.call("photo_check_and_repair_proxy", {{"photoId", t.photo_}});
         EXPECT_EQ(r["status"], "repaired") << r.dump();
       },
       [](LocalWrites& t) {
         return fmt::format("SELECT proxy_generation > 0 FROM photos WHERE id = '{}'", t.photo_);
       },
       "1"},
      {"taille_du_proxy_alignee",
       [](LocalWrites& t) {
         auto& b = t.b();
         b.call("photo_sync_proxy_dims", {{"photoId", t.photo_}, {"width", 777}, {"height", 555}});
       },
       [](LocalWrites& t) {
         return fmt::format("SELECT width || 'x' || height FROM photos WHERE id = '{}'", t.photo_);
       },
       "777x555"},
      {"proxy_trop_grand_refait",
       [](LocalWrites& t) {
         // The proxy setting went down (a smaller screen): what the opening
         // lists as too large is made again, as the front end asks.
         auto& b = t.b();
         settings::ProxyConfig smaller;
         smaller.proxy_max_size = 300;
         smaller.proxy_quality = 80;
         ASSERT_TRUE(settings::save_proxy_config(b.app.folders().config, smaller));
         auto listed = b.call("catalog_list_oversize_proxies", {{"sessionId", t.session_}});
         EXPECT_NE(std::find(listed.begin(), listed.end(), t.photo_), listed.end()) << listed.dump();
         EXPECT_EQ(b.call("photo_migrate_geometry", {{"photoId", t.photo_}})["status"], "migrated");
       },
       [](LocalWrites& t) {
         return fmt::format("SELECT max(width, height) <= 300 AND proxy_generation > 0 FROM photos WHERE id = '{}'",
                            t.photo_);
       },
       "1"},
      {"retouche_puis_retour_arriere",
       [](LocalWrites& t) {
         auto& b = t.b();
         b.call("photo_add_edit", {{"photoId", t.photo_},
                                   {"editType", "adjustment"},
                                   {"parameterPath", "exposure"},
                                   {"parameterValue", "0.3"}});
         b.call("photo_undo_adjustments", {{"photoId", t.photo_}, {"count", 1}});
       },
       [](LocalWrites& t) {
         return fmt::format("SELECT COUNT(*) || ' ' || current_sequence FROM photo_edit_events, photos "
                            "WHERE photo_id = photos.id AND photos.id = '{}'",
                            t.photo_);
       },
       "2 -1"},
      {"empreintes_recalculees",
       [](LocalWrites& t) {
         auto& b = t.b();
         // A photo whose content hash was never computed here, as an
         // earlier release left it; the opening's back-fill computes it.
         exec(b.ws.db(), fmt::format("UPDATE photos SET raw_content_hash = NULL WHERE id = '{}'", t.photo_));
         exec(b.ws.db(), fmt::format("UPDATE photos SET updated_at = '{}' WHERE id = '{}'", kReceived, t.photo_));
         auto n = catalog::run_raw_hash_backfill(b.ws.state(), {}, [](std::function<void()> job) -> Status {
           job();
           return {};
         });
         ASSERT_TRUE(n) << n.error();
         EXPECT_EQ(*n, 1u);
       },
       [](LocalWrites& t) {
         return fmt::format("SELECT raw_content_hash = '{}' FROM photos WHERE id = '{}'", t.photo_hash_, t.photo_);
       },
       "1"},
      {"ouverture_du_patient",
       [](LocalWrites& t) {
         auto& b = t.b();
         EXPECT_EQ(b.call("patient_increment_open", {{"patientId", t.patient_}}), 1);
       },
       [](LocalWrites& t) { return fmt::format("SELECT open_count FROM patients WHERE id = '{}'", t.patient_); }, "1"},
      {"specialite_de_la_seance",
       [](LocalWrites& t) {
         auto& b = t.b();
         b.call("session_set_specialty", {{"params", {{"sessionId", t.session_}, {"specialtyId", "SPE1"}}}});
       },
       [](LocalWrites& t) { return fmt::format("SELECT last_specialty_id FROM patients WHERE id = '{}'", t.patient_); },
       "SPE1"},
      {"libelle_pose_sur_une_autre_photo",
       [](LocalWrites& t) {
         auto& b = t.b();
         b.call("photo_set_label", {{"photoId", t.other_photo_}, {"labelId", "LBL1"}});
       },
       [](LocalWrites&) { return std::string("SELECT usage_count FROM custom_labels WHERE id = 'LBL1'"); }, "1"},
      {"medias_recus_apres_la_fiche",
       [](LocalWrites& t) {
         // The cut transfer may be tried again at B's next run.
         media_backoff().note_success(Direction::Download, t.photo_hash_);
       },
       [](LocalWrites& t) {
         return fmt::format("SELECT raw_path IS NOT NULL AND proxy_path IS NOT NULL FROM photos WHERE id = '{}'",
                            t.photo_);
       },
       "1", false, true},
      {"colonne_locale_datee_a_la_main",
       [](LocalWrites& t) {
         // A writer that dates its row for a local column all the same.
         auto& b = t.b();
         exec(b.ws.db(), fmt::format("UPDATE photos SET cached_thumbnail_path = 'x_cached_1.jpg', "
                                     "updated_at = datetime('now') WHERE id = '{}'",
                                     t.photo_));
         exec(b.ws.db(), fmt::format("UPDATE patients SET open_count = 7, updated_at = datetime('now') WHERE id = '{}'",
                                     t.patient_));
       },
       [](LocalWrites& t) {
         return fmt::format("SELECT cached_thumbnail_path || ' ' || (SELECT open_count FROM patients WHERE id = '{}') "
                            "FROM photos WHERE id = '{}'",
                            t.patient_, t.photo_);
       },
       "x_cached_1.jpg 7"},
  };
  return all;
}

class LocalWrite2x : public LocalWrites, public ::testing::WithParamInterface<std::tuple<std::size_t, Order>> {};

TEST_P(LocalWrite2x, ColleaguesEditSurvivesAndNothingIsPushed) {
  const auto& c = cases().at(std::get<0>(GetParam()));
  const Order order = std::get<1>(GetParam());
  if (c.needs_gpu && !have_gpu()) GTEST_SKIP() << "no GPU adapter on this machine";
  receive_case(c.media_later);
  colleague_edits();
  if (order == Order::BFirst) {
    c.act(*this);
    b_->sync_ok();
    a_->sync_ok();
    b_->sync_ok();
  } else {
    a_->sync_ok();
    c.act(*this);
    b_->sync_ok();
  }
  a_->sync_ok();
  EXPECT_EQ(b_->text("SELECT CAST((" + c.effect_sql(*this) + ") AS TEXT)"), c.effect);
  expect_colleague_edit(c.name);
  const auto pushed = pushed_by_b();
  for (const auto& row : std::vector<std::pair<std::string, std::string>>{
           {"photos", photo_}, {"patients", patient_}, {"custom_labels", "LBL1"}})
    EXPECT_FALSE(pushed.contains(row)) << row.first << "/" << row.second << " poussée par B";
}

INSTANTIATE_TEST_SUITE_P(
    Table, LocalWrite2x,
    ::testing::Combine(::testing::Range<std::size_t>(0, cases().size()),
                       ::testing::Values(Order::BFirst, Order::ColleagueFirst)),
    [](const ::testing::TestParamInfo<LocalWrite2x::ParamType>& p) {
      return cases().at(std::get<0>(p.param)).name +
             (std::get<1>(p.param) == Order::BFirst ? "_B_d_abord" : "_collegue_d_abord");
    });

// A real edit on B made after the colleague's still wins, whatever B's own
// writes come after it; the colleague's edit of another photo is kept.
TEST_F(LocalWrites, RealLaterEditOnBStillWins) {
  receive_case(false);
  colleague_edits();
  exec(a_->ws.db(), fmt::format("UPDATE photos SET rating = 4, updated_at = '{}' WHERE id = '{}'", kEdited,
                                other_photo_));
  a_->sync_ok();
  b().call("photo_set_rating", {{"photoId", photo_}, {"rating", 2}});
  b().call("patient_increment_open", {{"patientId", patient_}});
  b().call("photo_sync_proxy_dims", {{"photoId", photo_}, {"width", 777}, {"height", 555}});
  b_->sync_ok();
  a_->sync_ok();
  EXPECT_TRUE(pushed_by_b().contains({"photos", photo_}));
  EXPECT_EQ(held("photos", photo_)["rating"], 2);
  for (Poste* p : {a_.get(), b_.get()}) {
    SCOPED_TRACE(p->token);
    EXPECT_EQ(p->count(fmt::format("SELECT rating FROM photos WHERE id = '{}'", photo_)), 2);
    EXPECT_EQ(p->count(fmt::format("SELECT rating FROM photos WHERE id = '{}'", other_photo_)), 4);
    EXPECT_EQ(p->text(fmt::format("SELECT telephone FROM patients WHERE id = '{}'", patient_)), "01 23 45 67 89");
  }
  // The whole row travelled with B's rating: the colleague's pick of that
  // photo was older than it (row by row, the later change wins).
  EXPECT_EQ(a_->text(fmt::format("SELECT pick_status FROM photos WHERE id = '{}'", photo_)),
            b_->text(fmt::format("SELECT pick_status FROM photos WHERE id = '{}'", photo_)));
}

}  // namespace
}  // namespace ostrel::sync::testing
