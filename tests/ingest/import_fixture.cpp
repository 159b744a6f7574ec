/*
 * Gives import tests a catalog of their own in a temporary folder, makes source pictures for them,
 * and reads back what an import left. The constructor sets up the application state and opens the
 * catalog; run then packs its arguments into a request and hands it to the import with a fresh
 * context. The database helpers all go through catalog(), so they need the catalog to be open.
 * Pictures, sizes and checksums come from command line tools, which keeps expected values
 * independent of the code under test.
 */
#include "ingest/import_fixture.h"

#include <cctype>
#include <fstream>
#include <sstream>

#include "catalog/catalog_test_support.h"
#include "lib/commands.h"

namespace ostrel::ingest::testing {

namespace fs = std::filesystem;
using catalog::CatalogConfig;
using catalog::CatalogManager;

// app_ takes its folders from dir_, so dir_ must be declared before it in the class: members are
// initialised in declaration order.
ImportFixture::ImportFixture() : app_(catalog::testing::app_folders_in(dir_.path())) {
  state_ = &app_.state().manage_new<CatalogState>();
  guide_ = &app_.state().manage_new<CaptureGuideState>();
  // Only files_ is created below; work_ is just a path that the import receives as its working
  // folder.
  work_ = dir_ / "work";
  files_ = dir_ / "files";
  fs::create_directories(files_);
  if (!catalog::testing::open_new_catalog(*state_, dir_ / "catalog")) return;
}

ImportFixture::~ImportFixture() = default;

// Built anew for every run, so a change to retry_ between two runs takes effect, while the events
// of all runs go to the same events_.
ImportContext ImportFixture::context() {
  ImportContext ctx;
  ctx.catalog = state_;
  ctx.guide = guide_;
  ctx.emit = events_.emitter();
  ctx.config_dir = app_.folders().config;
  ctx.working_folder = work_;
  ctx.retry = retry_;
  ctx.workers = 3;
  return ctx;
}

Result<std::vector<PhotoDonePayload>> ImportFixture::run(std::vector<std::string> paths, std::string patient,
                                                         std::string session, bool recursive,
                                                         std::optional<std::string> method) {
  ImportRequest req;
  req.paths = std::move(paths);
  req.patient_id = std::move(patient);
  req.session_id = std::move(session);
  req.recursive = recursive;
  req.acquisition_method = std::move(method);
  return import_files(req, context());
}

// The lock ends with this call, but the reference lives on. It dangles after close_catalog, and
// calling this with no catalog open dereferences nothing.
catalog::CatalogManager& ImportFixture::catalog() {
  auto guard = state_->catalog.lock();
  return ***guard;  // the tests use the catalog between imports
}

catalog::Database& ImportFixture::db() { return catalog().db(); }

void ImportFixture::close_catalog() {
  auto guard = state_->catalog.lock();
  (*guard)->reset();
}

// A failed ASSERT leaves only this helper; the calling test goes on.
void ImportFixture::exec(std::string_view sql) {
  auto r = db().execute_batch(sql);
  ASSERT_TRUE(r) << r.error() << "\n" << sql;
}

// A failed query gives -1, which no row count can equal.
std::int64_t ImportFixture::count(std::string_view sql) {
  auto r = db().query_value<std::int64_t>(sql);
  EXPECT_TRUE(r) << r.error() << "\n" << sql;
  return r ? *r : -1;
}

// A NULL column and a failed query both give "<null>", but only the failed query also fails the
// test.
std::string ImportFixture::text(std::string_view sql) {
  auto r = db().query_value<std::optional<std::string>>(sql);
  EXPECT_TRUE(r) << r.error() << "\n" << sql;
  return r && *r ? **r : "<null>";
}

void ImportFixture::add_patient(std::string_view id) {
  auto r = db().execute("INSERT INTO patients (id, nom, prenom) VALUES (?1, 'Dupont', 'Marie')", id);
  ASSERT_TRUE(r) << r.error();
}

void ImportFixture::add_session(std::string_view id, std::string_view patient_id) {
  auto r = db().execute("INSERT INTO sessions (id, patient_id, title) VALUES (?1, ?2, 'Bilan')", id, patient_id);
  ASSERT_TRUE(r) << r.error();
}

fs::path ImportFixture::session_folder(std::string_view patient, std::string_view session) {
  return catalog().config().session_media_path(patient, session);
}

// The names are compared whole, so only the folder entries themselves are dropped; a longer path
// such as raw/a.dng would stay.
std::vector<std::string> ImportFixture::media_files(std::string_view patient, std::string_view session) {
  std::vector<std::string> out;
  for (const auto& e : tree(session_folder(patient, session)))
    if (e != "raw" && e != "proxy" && e != "thumbs" && e != ".staging") out.push_back(e);
  return out;
}

fs::path ImportFixture::jpeg(std::string_view name, int w, int h, std::string_view color,
                             std::string_view exiftool_args) {
  auto p = files_ / std::string(name);
  fs::create_directories(p.parent_path());
  // The jpg: prefix forces JPEG content whatever the extension says, unlike image(), which follows
  // the extension.
  sh("convert -size " + std::to_string(w) + "x" + std::to_string(h) + " gradient:" + std::string(color) +
     "-white -quality 90 jpg:" + q(p));
  // The arguments go to the shell unquoted, so one string can carry several options. Without
  // -overwrite_original, exiftool would leave a backup beside the picture in files_.
  if (!exiftool_args.empty()) sh("exiftool -config " + q(std::string(OSTREL_SOURCE_DIR) + "/tests/ingest/exiftool_long_sizes.config") +
       " -q -overwrite_original " + std::string(exiftool_args) + " " + q(p));
  return p;
}

// The name needs an extension: without one, substr(1) on the empty string throws.
fs::path ImportFixture::image(std::string_view name, int w, int h, std::string_view color) {
  auto p = files_ / std::string(name);
  fs::create_directories(p.parent_path());
  // ImageMagick picks the format from the extension, in lower case.
  std::string format = p.extension().string().substr(1);
  for (auto& c : format) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (format == "heif" || format == "hif") format = "heic";
  sh("convert -size " + std::to_string(w) + "x" + std::to_string(h) + " gradient:" + std::string(color) +
     "-black " + format + ":" + q(p));
  return p;
}

fs::path ImportFixture::dng(std::string_view name, int w, int h, int orientation) {
  auto p = files_ / std::string(name);
  fs::create_directories(p.parent_path());
  sh(q(OSTREL_MAKE_DNG) + " " + q(p) + " " + std::to_string(w) + " " + std::to_string(h));
  // With -n the tag takes the plain number, for example 6. Orientation 0 leaves the file as the
  // tool wrote it.
  if (orientation) sh("exiftool -q -overwrite_original -n -IFD0:Orientation=" + std::to_string(orientation) + " " + q(p));
  return p;
}

// These are the stored pixel dimensions; an orientation tag does not swap them. Output that cannot
// be read gives 0 by 0.
std::pair<int, int> size_of(const fs::path& file) {
  std::istringstream in(sh("identify -format '%w %h' " + q(file)));
  int w = 0, h = 0;
  in >> w >> h;
  return {w, h};
}

// Both digests are 256 bits, so 64 hex digits; the cut drops the line end and, for sha256sum, the
// file name.
std::string b3sum(const fs::path& file) { return sh("b3sum --no-names " + q(file)).substr(0, 64); }
std::string sha256sum(const fs::path& file) { return sh("sha256sum " + q(file)).substr(0, 64); }

}  // namespace ostrel::ingest::testing
