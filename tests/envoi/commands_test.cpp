// The package-file commands over a real catalog: preview, write with its
// progress events and cancel, the manifest command, the start-up package.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include "catalog/app_test_support.h"
#include "catalog/catalog_test_support.h"
#include "core/json.h"
#include "envoi/envoi.h"
#include "lib/app.h"
#include "lib/dispatch.h"

namespace ostrel::envoi {
namespace {
namespace fs = std::filesystem;
using catalog::testing::exec;
using catalog::testing::make_jpeg;
using catalog::testing::q;
using catalog::testing::read_bytes;
using catalog::testing::run_shell;
using catalog::testing::sh;
using catalog::testing::TempDir;
using catalog::testing::write_bytes;
using Recorder = catalog::testing::BasicEventRecorder<Json>;

// Runs the envoi commands by name against a fresh catalog in a temporary folder, holding one
// patient, one session, three photos and one case. The constructor seeds the catalog, call()
// passes JSON arguments to the dispatcher and splits the answer into value or error, and events_
// records what the app emits meanwhile. Index i means the same photo everywhere: "ph" + i,
// hashes_[i] and files_[i].
class EnvoiCommands : public ::testing::Test {
 protected:
  // app_ takes its folders from dir_, so dir_ has to be built first. The order of the member
  // declarations below gives this, not the order written here.
  EnvoiCommands() : app_(catalog::testing::app_folders_in(dir_.path())), events_(std::chrono::seconds(30)) {
    app_.set_event_sink(events_.sink());
    catalog_ = &app_.state().manage_new<CatalogState>();
    dispatcher_ = std::make_unique<Dispatcher>(app_);
    // std::exchange hands out startup_ and leaves nullopt behind, so a second request finds
    // nothing. The callback reads the member when it is called, so a test may set it after
    // registration.
    register_envoi_commands(*dispatcher_, [this](App&) { return std::exchange(startup_, std::nullopt); });
    // gtest's ASSERT macros cannot be used in a constructor, so a failed opening simply returns,
    // with no rows seeded and hashes_ and files_ empty.
    if (!catalog::testing::open_new_catalog(*catalog_, dir_ / "catalog")) return;
    auto open = lock_open_catalog(*catalog_);
    auto& db = open->db();
    exec(db, "INSERT INTO patients (id, nom, prenom, email) VALUES ('pat1', 'Dupont', 'Marie', 'm@x.fr')");
    exec(db, "INSERT INTO sessions (id, patient_id, title) VALUES ('ses1', 'pat1', 'Contrôle')");
    // Originals tagged with exiftool: GPS and author fields must not leave.
    for (int i = 0; i < 3; ++i) {
      fs::path f = dir_ / "catalog" / fmt::format("IMG_{:04}.JPG", i);
      // Colour and width (400, 401, 402) differ for each photo, which gives three distinct files
      // and so three distinct hashes.
      make_jpeg(f, i == 0 ? "blue" : (i == 1 ? "green" : "white"), 400 + i, 300);
      sh("exiftool -q -overwrite_original -GPSLatitude=48.85 -GPSLatitudeRef=N -Artist='Dr Secret' -Make=Canon " +
         q(f));
      // b3sum prints 64 hex digits and a newline; the cut drops the newline, which would otherwise
      // end up in the SQL and in the entry names compared later.
      std::string h = sh("b3sum --no-names " + q(f)).substr(0, 64);
      hashes_.push_back(h);
      files_.push_back(f);
      // With -j exiftool prints an array with one object per file, hence arr[0] below; -n gives
      // the latitude as a number instead of degrees and minutes.
      std::string exif = sh("exiftool -j -n -GPSLatitude -Artist -Make " + q(f));
      auto arr = Json::parse(exif);
      // exiftool adds SourceFile by itself, and it holds the local path. Without this line the
      // path would be stored in exif_json with the real tags.
      arr[0].erase("SourceFile");
      // ph2 is stored with an absolute raw_path, ph0 and ph1 with a bare file name relative to the
      // catalog folder, so the commands have to find originals given in either form.
      exec(db, fmt::format("INSERT INTO photos (id, session_id, original_filename, mime_type, byte_size, "
                           "raw_content_hash, raw_path, exif_json) VALUES ('ph{}', 'ses1', 'IMG_{:04}.JPG', "
                           "'image/jpeg', {}, '{}', '{}', '{}')",
                           i, i, fs::file_size(f), h, i == 2 ? f.string() : f.filename().string(), arr[0].dump()));
    }
    // photo_ids is JSON text in one column, so nothing stops it from naming "absent", which has no
    // photo row. That id is what raises the photo_absente warning in the preview.
    exec(db, "INSERT INTO clinical_cases (id, title, photo_ids) VALUES ('case1', 'Bilan', "
             "'[\"ph0\",\"ph1\",\"ph2\",\"absent\"]')");
  }
  // events_ is declared after app_ and is therefore destroyed before it. Stopping the runtime and
  // then clearing the sink keeps the app from calling into a recorder that is gone.
  ~EnvoiCommands() override {
    app_.runtime().shutdown();
    app_.set_event_sink({});
  }

  struct Answer {
    bool ok = false;
    Json value;
    std::string error;
  };
  // The body is parsed as JSON only on success; a refusal is plain text and goes to error as it
  // is. After a failure value stays null, and after a success error stays empty.
  Answer call(std::string_view name, const Json& args) {
    auto a = dispatcher_->call_now(name, args.dump());
    Answer out;
    out.ok = a.ok;
    if (a.ok) out.value = Json::parse(a.body);
    else out.error = a.body;
    return out;
  }

  TempDir dir_;
  App app_;
  Recorder events_;
  CatalogState* catalog_ = nullptr;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::optional<std::string> startup_;
  std::vector<std::string> hashes_;
  std::vector<fs::path> files_;
};

TEST_F(EnvoiCommands, PreviewAndWrite) {
  auto preview = call("envoi_apercu", {{"caseId", "case1"}, {"garderIdentite", false}});
  ASSERT_TRUE(preview.ok) << preview.error;
  EXPECT_EQ(preview.value["photos"], 3);
  EXPECT_EQ(preview.value["fichiersIntrouvables"], 0);
  EXPECT_EQ(preview.value["titre"], "Bilan");
  EXPECT_EQ(preview.value["avertissements"], Json::parse(R"([{"photo_id":"absent","type":"photo_absente"}])"));

  fs::path target = dir_ / "sortie" / "Cas";
  fs::create_directories(target.parent_path());
  // The path has no extension and the sender has a blank on each side: the file is expected at
  // "Cas.ostrel" and the manifest is expected to say "Dr Martin".
  auto w = call("envoi_ecrire", {{"caseId", "case1"},
                                 {"garderIdentite", false},
                                 {"chemin", target.string()},
                                 {"titre", "Pour avis"},
                                 {"emetteur", " Dr Martin "}});
  ASSERT_TRUE(w.ok) << w.error;
  fs::path written = dir_ / "sortie" / "Cas.ostrel";
  EXPECT_EQ(w.value["chemin"], written.string());
  // poids is the size of the finished package on disk, not the sum of the originals.
  EXPECT_EQ(w.value["poids"], fs::file_size(written));
  EXPECT_EQ(w.value["photos"], 3);
  auto progress = events_.named("envoi:progression");
  ASSERT_FALSE(progress.empty());
  // The number of events is only bounded, while both ends are exact: the first reports 0 done and
  // the last reports as much done as the total.
  EXPECT_LE(progress.size(), 101u);
  EXPECT_EQ(progress.front()["fait"], 0);
  EXPECT_EQ(progress.back()["fait"], progress.back()["total"]);

  std::string out;
  ASSERT_EQ(run_shell("unzip -t " + q(written), &out), 0) << out;
  fs::path x = dir_ / "x";
  sh("unzip -q " + q(written) + " -d " + q(x));
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(read_bytes(x / "originaux" / hashes_[i]), read_bytes(files_[i]));
  // The rows: identity withheld, EXIF filtered, no local paths.
  std::string rows = read_bytes(x / "lignes.jsonl");
  EXPECT_EQ(rows.find("Dupont"), std::string::npos);
  EXPECT_EQ(rows.find("m@x.fr"), std::string::npos);
  EXPECT_EQ(rows.find("Contrôle"), std::string::npos);
  EXPECT_EQ(rows.find("GPS"), std::string::npos);
  EXPECT_EQ(rows.find("Dr Secret"), std::string::npos);
  EXPECT_EQ(rows.find("raw_path"), std::string::npos);
  // These two positive checks matter for the searches above, which would all succeed on an empty
  // text. Make is the one tag of the three that goes through.
  EXPECT_NE(rows.find("Canon"), std::string::npos);
  EXPECT_NE(rows.find("photo-01.jpg"), std::string::npos);

  auto m = call("envoi_lire_manifeste", {{"chemin", written.string()}});
  ASSERT_TRUE(m.ok) << m.error;
  EXPECT_EQ(m.value["titre"], "Pour avis");
  EXPECT_EQ(m.value["emetteur"], "Dr Martin");
  EXPECT_EQ(m.value["photos"], 3);
  EXPECT_EQ(m.value["casId"], "case1");
  EXPECT_GE(m.value["catalogue"].get<int>(), 50);
  // A JPEG is not a package at all, and it gets the fixed refusal text rather than an error from
  // the archive reader.
  auto bad = call("envoi_lire_manifeste", {{"chemin", files_[0].string()}});
  ASSERT_FALSE(bad.ok);
  EXPECT_EQ(bad.error, kPasUnEnvoi);
}

TEST_F(EnvoiCommands, RefusalsAndMissingOriginals) {
  auto nothing = call("envoi_apercu", {{"garderIdentite", false}});
  EXPECT_EQ(nothing.error, "Rien à envoyer.");
  // garderIdentite has no default: the caller must say whether identity travels, and the error
  // names the argument left out.
  auto noflag = call("envoi_apercu", {{"caseId", "case1"}});
  EXPECT_FALSE(noflag.ok);
  EXPECT_NE(noflag.error.find("invalid args `garderIdentite`"), std::string::npos) << noflag.error;
  // photoIds wins over caseId as soon as it is given, even empty. The case has photos, yet the
  // request is refused as an empty selection.
  auto empty = call("envoi_apercu", {{"caseId", "case1"}, {"photoIds", Json::array()}, {"garderIdentite", true}});
  EXPECT_EQ(empty.error, "Aucune photo à envoyer : glissez des photos dans la composition.");

  // A lost original is only counted by the preview, but it stops the write, which must then leave
  // neither the target nor its ".partiel" file.
  fs::remove(files_[1]);
  auto preview = call("envoi_apercu", {{"photoIds", {"ph1", "ph0"}}, {"garderIdentite", true}});
  ASSERT_TRUE(preview.ok) << preview.error;
  EXPECT_EQ(preview.value["fichiersIntrouvables"], 1);
  EXPECT_EQ(preview.value["titre"], "Envoi d'un confrère");
  fs::path target = dir_ / "Cas.ostrel";
  auto w = call("envoi_ecrire", {{"caseId", "case1"}, {"garderIdentite", false}, {"chemin", target.string()}});
  EXPECT_EQ(w.error, kOriginalIntrouvable);
  EXPECT_FALSE(fs::exists(target));
  EXPECT_FALSE(fs::exists(dir_ / "Cas.ostrel.partiel"));

  {
    // The inner braces release the lock before the next command, which has to look at the same
    // catalog state.
    auto guard = catalog_->catalog.lock();
    (**guard).reset();
  }
  auto closed = call("envoi_apercu", {{"caseId", "case1"}, {"garderIdentite", false}});
  EXPECT_EQ(closed.error, "Aucun catalogue ouvert.");
}

TEST_F(EnvoiCommands, CancelDuringAWrite) {
  // A cancel before the write is forgotten.
  EXPECT_TRUE(call("envoi_annuler", Json::object()).value.is_null());
  fs::path first = dir_ / "a.ostrel";
  ASSERT_TRUE(call("envoi_ecrire", {{"caseId", "case1"}, {"garderIdentite", false}, {"chemin", first.string()}}).ok);
  // Cancelled from the progress events: the first one comes after the rows.
  events_.clear();
  App* app = &app_;
  // The cancel is asked as soon as a progress event arrives, so the test needs no sleep to hit a
  // running write. The event is still recorded first.
  app_.set_event_sink([this, app](std::string_view name, const std::string& payload) {
    events_.sink()(name, payload);
    (void)app;
    if (name == "envoi:progression") dispatcher_->call_now("envoi_annuler", "{}");
  });
  fs::path target = dir_ / "b.ostrel";
  // An older file stands at the target, so the test can tell that a cancelled write leaves it
  // untouched instead of truncating or removing it.
  write_bytes(target, "ancien");
  auto w = call("envoi_ecrire", {{"caseId", "case1"}, {"garderIdentite", false}, {"chemin", target.string()}});
  EXPECT_EQ(w.error, kEnvoiAnnule);
  EXPECT_EQ(read_bytes(target), "ancien");
  EXPECT_FALSE(fs::exists(dir_ / "b.ostrel.partiel"));
  app_.set_event_sink(events_.sink());
}

TEST_F(EnvoiCommands, StartupPackageIsTakenOnce) {
  startup_ = "/chemin/Cas.ostrel";
  EXPECT_EQ(call("envoi_fichier_demarrage", Json::object()).value, "/chemin/Cas.ostrel");
  EXPECT_TRUE(call("envoi_fichier_demarrage", Json::object()).value.is_null());
}

TEST(EnvoiExtension, PackageExtension) {
  struct Case {
    std::string in, out;
  };
  // The extension is compared without regard to case and added after whatever else is there, so
  // "Cas.zip" becomes "Cas.zip.ostrel". A bare ".ostrel" counts as a name with no extension, and
  // an extension on a folder does not count for the file.
  for (const auto& c : std::vector<Case>{{"Cas", "Cas.ostrel"},
                                         {"Cas.OSTREL", "Cas.OSTREL"},
                                         {"Cas.zip", "Cas.zip.ostrel"},
                                         {"Cas.", "Cas..ostrel"},
                                         {".ostrel", ".ostrel.ostrel"},
                                         {"/d.ostrel/Cas", "/d.ostrel/Cas.ostrel"}})
    EXPECT_EQ(avec_extension(c.in).string(), c.out) << c.in;
}

}  // namespace
}  // namespace ostrel::envoi
