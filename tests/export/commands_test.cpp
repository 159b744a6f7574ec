// The export area's commands through the dispatcher, as the front end
// calls them: recipes and history, shared export settings, consolidation,
// open_in_explorer with a stub xdg-open.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "catalog/database.h"
#include "core/atomic_file.h"
#include "core/hash.h"
#include "core/json.h"
#include "export/commands.h"
#include "export/output_presets.h"
#include "export/queue.h"
#include "export/recipe_store.h"
#include "export/records_json.h"
#include "lib/app.h"
#include "lib/dispatch.h"
#include "render/render_test_support.h"

namespace ostrel::exporting {
namespace {

namespace fs = std::filesystem;
using render::testing::TempDir;

// Each test gets a fresh temp folder, an App whose folders all lie under it, and a Dispatcher
// holding the export commands. Members are destroyed in reverse order, so the Dispatcher goes
// before the App it was built on, and the folder goes last, once nothing can still hold a file in
// it.
class Commands : public ::testing::Test {
 protected:
  TempDir dir;
  std::unique_ptr<App> app;
  std::unique_ptr<Dispatcher> d;

  // The order counts: the states are registered before anything fetches them, and the catalog is
  // opened last because open_into needs the CatalogState managed a few lines above.
  void SetUp() override {
    platform::AppFolders f;
    f.config = dir / "config";
    f.app_data = dir / "data";
    f.cache = dir / "cache";
    f.log = dir / "log";
    app = std::make_unique<App>(f);
    app->state().manage_new<CatalogState>();
    app->state().manage_new<ExportQueueState>();
    d = std::make_unique<Dispatcher>(*app);
    register_export_commands(*d);
    render::testing::open_into(app->state().get<CatalogState>(), dir / "catalog");
  }
  // Runs before the members are destroyed, so the runtime stops while the dispatcher, the states
  // and the temp folder still exist.
  void TearDown() override { app->runtime().shutdown(); }

  // Calls a command that must succeed and returns its parsed answer. A failure is recorded without
  // stopping the test, since a function that returns a value can't use ASSERT. Parsing runs with
  // exceptions off, so a body that isn't JSON gives a discarded value, not a throw.
  Json ok(std::string_view name, const std::string& args = "{}") {
    auto a = d->call_now(name, args);
    EXPECT_TRUE(a.ok) << name << ": " << a.body;
    return Json::parse(a.body, nullptr, false);
  }
  // Calls a command that must fail. An error sent as a JSON string is unwrapped to its text; any
  // other body comes back raw, so the comparison in the test still shows what was received.
  std::string err(std::string_view name, const std::string& args = "{}") {
    auto a = d->call_now(name, args);
    EXPECT_FALSE(a.ok) << name << ": " << a.body;
    auto j = Json::parse(a.body, nullptr, false);
    return j.is_string() ? j.get<std::string>() : a.body;
  }
  catalog::Database& db() { return (*lock_open_catalog(app->state().get<CatalogState>()))->db(); }
};

TEST_F(Commands, RecipesCreateListUpdateDelete) {
  // "png" and "Center" are both answered with fallbacks, jpeg and bottom_right, and not with an
  // error. Position names are matched by exact case: "center" in lower case is accepted, as
  // AdHocSettings shows.
  Json created = ok("export_recipe_create", R"({"input":{"name":"Mail","format":"png","watermarkPosition":"Center"}})");
  EXPECT_EQ(created["format"], "jpeg");
  EXPECT_EQ(created["quality"], 85);
  EXPECT_EQ(created["scaleMode"], "none");
  EXPECT_TRUE(created["scaleValue"].is_null());
  EXPECT_EQ(created["watermarkPosition"], "bottom_right");
  EXPECT_EQ(created["namingTemplate"], "{{original_name}}");
  EXPECT_EQ(created["includeMetadata"], true);
  EXPECT_EQ(created["isBuiltin"], false);
  EXPECT_EQ(created["createdAt"], created["updatedAt"]);
  // Pins the number of keys in the answer, so a field added to or dropped from the record fails
  // here even when no line above names it.
  EXPECT_EQ(created.size(), 26u);
  const std::string id = created["id"];

  Json list = ok("export_recipe_list");
  // The recipe just created plus the three already in a new catalog.
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0]["id"], id);  // sort order 0 comes first
  EXPECT_EQ(list[1]["id"], "recipe_jpeg_web");
  EXPECT_EQ(list[3]["id"], "recipe_original");
  EXPECT_EQ(list[3]["format"], "original");

  Json updated = ok("export_recipe_update", R"({"id":")" + id + R"(","input":{"name":"Only name"}})");
  EXPECT_EQ(updated["name"], "Only name");
  EXPECT_EQ(updated["watermarkPosition"], "bottom_right");

  // Built-in recipes refuse update and delete but can be switched on and off. The toggle answers
  // whether the id was found, so an unknown one gives false, not an error.
  EXPECT_EQ(err("export_recipe_update", R"({"id":"recipe_jpeg_web","input":{"name":"x"}})"),
            "Impossible de modifier une recipe intégrée");
  EXPECT_EQ(err("export_recipe_delete", R"({"id":"recipe_jpeg_web"})"), "Impossible de supprimer une recipe intégrée");
  EXPECT_EQ(ok("export_recipe_toggle", R"({"id":"recipe_jpeg_web","enabled":false})"), true);
  EXPECT_EQ(ok("export_recipe_toggle", R"({"id":"nope","enabled":false})"), false);
  EXPECT_EQ(ok("export_recipe_delete", R"({"id":")" + id + R"("})"), true);
  // The second delete finds no row and is an error. The get command reports the same case with the
  // database's own message appended, so the two texts differ.
  EXPECT_EQ(err("export_recipe_delete", R"({"id":")" + id + R"("})"), "Recipe non trouvée");
  EXPECT_EQ(err("export_recipe_get", R"({"id":"nope"})"), "Recipe non trouvée: Query returned no rows");

  // A watermark picture inside the catalog is stored relative to it.
  const std::string inside = (dir / "catalog" / "marks" / "logo.png").string();
  // The picture is never created, so the conversion works on the path alone. It is sent absolute
  // and answered as marks/logo.png, and load_recipe_from_db turns it back into the absolute path.
  Json wm = ok("export_recipe_create", R"({"input":{"name":"WM","watermarkImagePath":")" + inside + R"("}})");
  EXPECT_EQ(wm["watermarkImagePath"], "marks/logo.png");
  auto loaded = load_recipe_from_db(dir / "catalog" / "catalog.db", wm["id"].get<std::string>());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->watermark_image_path, inside);

  // Columns may hold NULL, and each reads as its default: metadata and enabled true, GPS stripping
  // false, the plain name template. A stored 2 reads as false, so a flag isn't true merely by
  // being non-zero.
  render::testing::exec(db(), "UPDATE export_recipes SET include_metadata = NULL, is_enabled = NULL, strip_gps = NULL,"
                              " naming_template = NULL WHERE id = 'recipe_jpeg_hq';"
                              "UPDATE export_recipes SET include_metadata = 2 WHERE id = 'recipe_original';");
  Json hq = ok("export_recipe_get", R"({"id":"recipe_jpeg_hq"})");
  EXPECT_EQ(hq["includeMetadata"], true);
  EXPECT_EQ(hq["isEnabled"], true);
  EXPECT_EQ(hq["stripGps"], false);
  EXPECT_EQ(hq["namingTemplate"], "{{original_name}}");
  EXPECT_EQ(ok("export_recipe_get", R"({"id":"recipe_original"})")["includeMetadata"], false);

  // The name is the one thing this input lacks. Only that part of the message is searched for, so
  // the text around it may change.
  EXPECT_NE(err("export_recipe_create", R"({"input":{"quality":3}})").find("missing field `name`"), std::string::npos);
}

// Works on the parsing and override functions directly, without calling a command: settings sent
// along with an export become a recipe that has no row in the catalog.
TEST_F(Commands, AdHocSettings) {
  struct Case {
    const char* json;
    std::function<void(const ExportRecipe&)> check;
  };
  const std::vector<Case> cases = {
      {"{}", [](const ExportRecipe& r) {
         // An empty object is valid. Its defaults differ from those of a stored recipe: quality is
         // 92 here, against 85 for one made by export_recipe_create.
         EXPECT_EQ(r.name, "Export");
         EXPECT_EQ(r.id, "settings");
         EXPECT_EQ(r.quality, 92);
         EXPECT_TRUE(r.no_upscale);
         EXPECT_EQ(r.scale_mode, ScaleMode::None);
       }},
      {R"({"name":"  Mail  ","quality":0,"sharpenAmount":40})", [](const ExportRecipe& r) {
         // The name is trimmed and quality is brought into 1 to 100, so 0 becomes 1 and, in the
         // next case, 150 becomes 100. The sharpening amount of 40 isn't taken over.
         EXPECT_EQ(r.name, "Mail");
         EXPECT_EQ(r.quality, 1);
         EXPECT_EQ(r.sharpen_amount, 0);
       }},
      {R"({"name":"   ","quality":150,"noUpscale":false})", [](const ExportRecipe& r) {
         // A name of spaces only is empty once trimmed and gets the same default as an absent one.
         EXPECT_EQ(r.name, "Export");
         EXPECT_EQ(r.quality, 100);
         EXPECT_FALSE(r.no_upscale);
       }},
      {R"({"scaleMode":"fit_box","scaleValue":800})", [](const ExportRecipe& r) {
         // These settings don't accept fit_box, so the mode falls back to None. The 800 is kept
         // but has no effect, because resize_target ignores the value in that mode.
         EXPECT_EQ(r.scale_mode, ScaleMode::None);
         EXPECT_EQ(r.scale_value, 800);
       }},
      {R"({"scaleMode":"long_edge","scaleValue":0})", [](const ExportRecipe& r) {
         // A scale value of 0 is dropped and takes the mode with it: long_edge without a usable
         // value means no scaling.
         EXPECT_EQ(r.scale_mode, ScaleMode::None);
         EXPECT_FALSE(r.scale_value);
       }},
      {R"({"scaleMode":"Long_Edge","scaleValue":10,"format":"ORIGINAL"})", [](const ExportRecipe& r) {
         // Mode and format names are matched by exact case, so "Long_Edge" and "ORIGINAL" count as
         // unknown and get the defaults.
         EXPECT_EQ(r.scale_mode, ScaleMode::None);
         EXPECT_EQ(r.format, ExportFormat::Jpeg);
       }},
  };
  for (const auto& c : cases) {
    auto parsed = parse_json(c.json);
    ASSERT_TRUE(parsed);
    auto settings = read_json<ExportFileSettings>(parsed->value, context_of(*parsed));
    ASSERT_TRUE(settings) << c.json;
    c.check(settings->to_recipe());
  }
  // Null isn't the same as absent: without the key noUpscale is true, but an explicit null makes
  // the whole reading fail.
  auto null_upscale = parse_json(R"({"noUpscale":null})");
  EXPECT_FALSE(read_json<ExportFileSettings>(null_upscale->value, context_of(*null_upscale)));
  EXPECT_EQ(parse_watermark_position("center"), WatermarkPosition::Center);
  EXPECT_EQ(parse_watermark_position("Center"), WatermarkPosition::BottomRight);

  ExportRecipe r = ExportRecipe::make("x");
  r.watermark_type = WatermarkType::Text;
  // A default override is switched off, and applying it removes the recipe's own watermark.
  WatermarkOverride off;
  apply_watermark_override(r, off);
  EXPECT_EQ(r.watermark_type, WatermarkType::None);
  // The third value, the text, is empty and so leaves the recipe's text alone. The unknown
  // position "nowhere" becomes BottomRight, and the place (1.5, -0.2) is clamped to (1, 0).
  WatermarkOverride place{true, "text", std::nullopt, 30, std::nullopt, "nowhere", 70, std::nullopt, 1.5f, -0.2f};
  r.watermark_text = "keep";
  apply_watermark_override(r, place);
  EXPECT_EQ(r.watermark_text, "keep");
  EXPECT_EQ(r.watermark_position, WatermarkPosition::BottomRight);
  EXPECT_EQ(r.watermark_place, std::make_pair(1.0f, 0.0f));
  // A free place needs both coordinates. With x alone the recipe's place is cleared, even though
  // the call before had set it.
  place.y.reset();
  apply_watermark_override(r, place);
  EXPECT_FALSE(r.watermark_place);
}

TEST_F(Commands, History) {
  // 101 rows, one more than the list returns. Their NULL status must read as "unknown".
  for (int i = 0; i < 101; ++i) {
    render::testing::exec(db(), "INSERT INTO export_history (id, status, created_at) VALUES ('h" + std::to_string(i) +
                                    "', NULL, '2025-01-01 00:00:" + (i < 10 ? "0" : "") + std::to_string(i % 60) +
                                    "')");
  }
  Json list = ok("export_history_list");
  EXPECT_EQ(list.size(), 100u);
  EXPECT_EQ(list[0]["status"], "unknown");
  std::string id = ok("export_history_add",
                      R"({"recipeName":"Web","destinationType":"folder","destinationDetail":null,"photosCount":3,)"
                      R"("totalSizeBytes":1234,"status":"completed","errorMessage":null,"durationMs":10})");
  // The command answers the new row's id, a text of 36 characters, as long as a UUID with its
  // hyphens.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(ok("export_history_delete", R"({"id":")" + id + R"("})"), true);
  // The row added by command is already deleted, so the count is that of the 101 inserted rows,
  // including the one the list left out. Clearing an empty history answers 0 and isn't an error.
  EXPECT_EQ(ok("export_history_clear"), 101);
  EXPECT_EQ(ok("export_history_clear"), 0);
}

TEST_F(Commands, SharedSettingsAndWatermarkImage) {
  // The answer tells whether the stored value changed. The second call sends the same content with
  // its keys in another order, so values are compared by content and not as text.
  EXPECT_EQ(ok("export_settings_set", R"({"key":"location","value":{"b":1,"a":{"y":2,"x":1}}})"), true);
  EXPECT_EQ(ok("export_settings_set", R"({"key":"location","value":{"a":{"x":1,"y":2},"b":1}})"), false);
  // Null is a value that can be stored; leaving the key out is an error.
  EXPECT_EQ(ok("export_settings_set", R"({"key":"empty","value":null})"), true);
  EXPECT_EQ(err("export_settings_set", R"({"key":"empty"})"),
            "invalid args `value` for command `export_settings_set`: command export_settings_set missing required key value");
  // The picture's row can't be written through the general setter, which would let in a value with
  // no matching digest and data.
  EXPECT_EQ(err("export_settings_set", R"({"key":"watermark_image","value":{}})"),
            "L'image du filigrane passe par export_settings_set_watermark_image");
  // The bare text word isn't valid JSON. export_settings_get must leave such a row out and still
  // return the others.
  render::testing::exec(db(), "INSERT INTO export_settings (id, value) VALUES ('bare', 'word')");
  // With no picture stored the answer is null, and merely asking must not create the watermarks
  // folder.
  EXPECT_TRUE(ok("export_settings_watermark_image_path").is_null());
  EXPECT_FALSE(fs::exists(dir / "data" / "watermarks"));

  const fs::path logo = dir / "logo.PNG";
  render::testing::write_png(render::testing::pattern(4, 4), logo);
  std::string path = ok("export_settings_set_watermark_image", R"({"path":")" + logo.string() + R"("})");
  const std::string digest = *sha256_file_hex(logo);
  // The local file is named by the digest of its content, with the extension in lower case, while
  // the row keeps the name as the user had it, logo.PNG.
  EXPECT_EQ(fs::path(path).filename(), digest + ".png");
  Json all = ok("export_settings_get");
  EXPECT_FALSE(all.contains("bare"));
  EXPECT_EQ(all["location"]["a"]["y"], 2);
  EXPECT_EQ(all["watermark_image"]["name"], "logo.PNG");
  EXPECT_EQ(all["watermark_image"]["ext"], "png");
  // The row carries the picture itself, from which the file is rebuilt below, but the settings
  // list leaves those bytes out.
  EXPECT_FALSE(all["watermark_image"].contains("data"));

  // Another workstation: the file is made again from the row.
  fs::remove(path);
  // The name comes from the digest, so the rebuilt file lands at the same path as before.
  EXPECT_EQ(ok("export_settings_watermark_image_path"), path);
  EXPECT_TRUE(fs::exists(path));
  // A row whose digest does not match its data makes no file.
  fs::remove(path);
  // Sixty-four letters a look like a digest but don't match the data, so the command fails and
  // leaves no file under the false name. The value "--" further down doesn't even have the form of
  // a digest and is answered as if there were no picture.
  render::testing::exec(db(), "UPDATE export_settings SET value = json_set(value, '$.sha256', '" +
                                  std::string(64, 'a') + "') WHERE id = 'watermark_image'");
  EXPECT_NE(err("export_settings_watermark_image_path").find("Image du filigrane illisible"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "data" / "watermarks" / (std::string(64, 'a') + ".png")));
  render::testing::exec(db(), "UPDATE export_settings SET value = json_set(value, '$.sha256', '--') "
                              "WHERE id = 'watermark_image'");
  EXPECT_TRUE(ok("export_settings_watermark_image_path").is_null());

  {
    std::ofstream big(dir / "big.png", std::ios::binary);
    // One byte over the limit: 4 x 1024 x 1024 = 4194304. The content is no picture, yet the error
    // is about its size.
    big << std::string(4194305, 'x');
  }
  EXPECT_EQ(err("export_settings_set_watermark_image", R"({"path":")" + (dir / "big.png").string() + R"("})"),
            "Image du filigrane trop lourde pour être partagée (4 Mo au plus)");
  EXPECT_EQ(safe_ext(".JPEG"), "jpeg");
  EXPECT_EQ(safe_ext("tar.gz"), "targz");
  EXPECT_EQ(safe_ext("photo-raw.x"), "photo");
  EXPECT_EQ(safe_ext(""), "png");
}

TEST_F(Commands, Consolidation) {
  // Patient p1 is renamed from Dupont to Martin while his exports still lie under the old name.
  // Patient p2 is there for the shared-name cases below.
  render::testing::exec(db(), "INSERT INTO patients (id, nom, prenom) VALUES ('p2', 'Durand', 'Marie');"
                              "UPDATE patients SET nom = 'Martin' WHERE id = 'p1';");
  const fs::path root = dir / "exports";
  fs::create_directories(root / "Jean Dupont" / "sub");
  std::ofstream(root / "Jean Dupont" / "x.jpg") << "old";
  std::ofstream(root / "Jean Dupont" / "sub" / "y.jpg") << "y";
  // The names are put into the JSON as they come, so a caller passes its own quotes, or null
  // without any. Only the old name is sent: the new one is read from the patient's row.
  auto call = [&](const std::string& prenom, const std::string& nom, bool dry) {
    return ok("patient_consolidate_export_dir", R"({"params":{"patientId":"p1","oldPrenom":)" + prenom +
                                                    R"(,"oldNom":)" + nom + R"(,"exportRoot":")" + root.string() +
                                                    R"(","dryRun":)" + (dry ? "true" : "false") + "}}");
  };
  Json dry = call("\"Jean\"", "\"Dupont\"", true);
  EXPECT_EQ(dry["status"], "would_move");
  EXPECT_EQ(dry["oldDir"], (root / "Jean Dupont").string());
  EXPECT_EQ(dry["newDir"], (root / "Jean Martin").string());
  // Once the new folder exists, the same request becomes a merge and no longer a plain move. The
  // dry run before left the old folder in place, so it can be asked again.
  fs::create_directories(root / "Jean Martin");
  std::ofstream(root / "Jean Martin" / "x.jpg") << "new";
  EXPECT_EQ(call("\"Jean\"", "\"Dupont\"", true)["status"], "would_merge");
  Json merged = call("\"Jean\"", "\"Dupont\"", false);
  EXPECT_EQ(merged["status"], "merged");
  EXPECT_EQ(merged["movedFiles"], 2);
  // Both folders hold an x.jpg. The one already at the new place keeps its name and the moved one
  // becomes "x (1).jpg". The count of 2 is x.jpg and sub/y.jpg, and the emptied old folder is
  // removed.
  EXPECT_EQ(*read_file(root / "Jean Martin" / "x (1).jpg"), "old");
  EXPECT_TRUE(fs::exists(root / "Jean Martin" / "sub" / "y.jpg"));
  EXPECT_FALSE(fs::exists(root / "Jean Dupont"));

  // The names become a folder name, so a missing name or one with a slash is refused before any
  // path is built from it.
  EXPECT_EQ(call("null", "null", true)["status"], "unsafe_name");
  EXPECT_EQ(call("\"A/B\"", "\"C\"", true)["status"], "unsafe_name");
  // This is p2's current name, so the folder may hold that patient's exports and must not be moved
  // for p1.
  fs::create_directories(root / "Marie Durand");
  EXPECT_EQ(call("\"Marie\"", "\"Durand\"", false)["status"], "shared_old_name");

  // Another patient already uses the new name: refused in the dry run and
  // in the real run alike, so two patients' exports are never mixed.
  render::testing::exec(db(), "UPDATE patients SET prenom = 'marie', nom = 'durand' WHERE id = 'p1';");
  fs::create_directories(root / "Old Name");
  EXPECT_EQ(call("\"Old\"", "\"Name\"", true)["status"], "shared_new_name");
  Json refused = call("\"Old\"", "\"Name\"", false);
  EXPECT_EQ(refused["status"], "shared_new_name");
  EXPECT_TRUE(fs::exists(root / "Old Name"));

  // An unknown patient is an error and not a status, even in a dry run. A blank export root,
  // below, is an ordinary answer: nothing to do.
  auto missing = err("patient_consolidate_export_dir",
                     R"({"params":{"patientId":"nobody","exportRoot":"/","dryRun":true}})");
  EXPECT_EQ(missing, "Patient introuvable: Query returned no rows");
  EXPECT_EQ(ok("patient_consolidate_export_dir",
               R"({"params":{"patientId":"p1","oldPrenom":"X","oldNom":"Y","exportRoot":"  ","dryRun":true}})")["status"],
            "nothing");
}

TEST_F(Commands, OpenInExplorerHandsAFileUriOfAnExistingPathToXdgOpen) {
  const fs::path bin = dir / "bin";
  fs::create_directories(bin);
  const fs::path record = dir / "args.txt";
  {
    std::ofstream stub(bin / "xdg-open");
    // The stub appends one line for each argument it gets, so the record shows a path split into
    // several arguments as well as a second call.
    stub << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << record.string() << "'; done\n";
  }
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  // PATH belongs to the whole process, so it is kept here and put back at the end. The stub's
  // folder goes first so that it is found before a real xdg-open.
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);

  // Texts that are not an existing local path never reach xdg-open.
  for (const std::string& bad : {(dir / "absent").string(), std::string("https://example.org/x"),
                                std::string("--help"), std::string("relative/folder"), std::string()})
    EXPECT_EQ(err("open_in_explorer", Json{{"path", bad}}.dump()),
              "Erreur ouverture dossier: chemin introuvable : " + bad);

  // A folder that really exists, whose name holds spaces, a semicolon, a command substitution and
  // a non-ASCII letter. A shell would split or run parts of it.
  const fs::path odd = dir / "a b; rm -rf x $(echo y) été";
  fs::create_directories(odd);
  EXPECT_TRUE(ok("open_in_explorer", Json{{"path", odd.string()}}.dump()).is_null());
  // The command may answer before xdg-open has run, so wait up to 100 x 20 ms = 2 s for the
  // record. The shell creates the file before it writes to it, hence the short extra pause.
  for (int i = 0; i < 100 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(*read_file(record), file_uri(odd) + "\n");
  // The letter é is two UTF-8 bytes, %C3%A9, and slashes stay as they are. The temp folder's own
  // path is compared unencoded, so it must hold only characters that file_uri leaves alone.
  EXPECT_EQ(file_uri(odd), "file://" + dir.path().string() + "/a%20b%3B%20rm%20-rf%20x%20%24%28echo%20y%29%20%C3%A9t%C3%A9");
  ::setenv("PATH", old_path.c_str(), 1);
}

TEST_F(Commands, OutputPresetsWithoutACatalog) {
  (*app->state().get<CatalogState>().catalog.lock())->reset();
  // The catalog has just been closed, so the presets can't come from it. The raw text is kept
  // because parsing would lose the order of the keys.
  const std::string text = d->call_now("output_preset_list", "{}").body;
  Json list = Json::parse(text);
  ASSERT_EQ(list.size(), 8u);
  // Cuts the text just after the first object's closing brace, which pins the order of its keys
  // and the accents written as plain UTF-8.
  EXPECT_EQ(text.substr(0, text.find("},") + 1),
            R"([{"id":"instagram_square","name":"Instagram — Post carré","group":"instagram","width":1080,"height":1080})");
  std::vector<std::string> ids;
  for (const auto& p : list) ids.push_back(p["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"instagram_square", "instagram_portrait", "instagram_story",
                                           "facebook_square", "facebook_post", "x_post", "print_a4_landscape",
                                           "print_square_hd"}));
  EXPECT_EQ(list[6]["name"], "Impression — A4 paysage (300dpi)");
  // A4 is 297 x 210 mm: 297 / 25.4 x 300 gives 3508 pixels and 210 / 25.4 x 300 gives 2480.
  EXPECT_EQ(list[6]["width"], 3508);
  EXPECT_EQ(list[6]["height"], 2480);
  EXPECT_EQ(list[7]["name"], "Carré HD");
}

TEST_F(Commands, RecipeInputAsAnArrayOfNineteenValues) {
  Json values = Json::array({"Tableau"});
  // The name and 18 nulls make 19 values. An input sent as an array is read by position, and each
  // null counts as an absent field, so quality is again 85.
  for (int i = 1; i < 19; ++i) values.push_back(nullptr);
  Json created = ok("export_recipe_create", Json{{"input", values}}.dump());
  EXPECT_EQ(created["name"], "Tableau");
  EXPECT_EQ(created["quality"], 85);
  Json shorter = values;
  // The length must match exactly: 18 and 20 values are both refused, even though the values
  // dropped or added are only nulls.
  shorter.erase(shorter.size() - 1);
  Json longer = values;
  longer.push_back(nullptr);
  for (const Json& bad : {shorter, longer})
    EXPECT_NE(err("export_recipe_create", Json{{"input", bad}}.dump()).find("invalid length"), std::string::npos)
        << bad.size();
}

TEST_F(Commands, RecipeWithNullBuiltinFlagCanBeUpdatedAndDeleted) {
  Json created = ok("export_recipe_create", R"({"input":{"name":"Old"}})");
  const std::string id = created["id"];
  // A row may have no built-in flag at all. It must count as the user's own recipe, or the guard
  // on built-in ones would make it impossible to change or delete.
  render::testing::exec(db(), "UPDATE export_recipes SET is_builtin = NULL WHERE id = '" + id + "'");
  bool listed = false;
  for (const auto& r : ok("export_recipe_list"))
    if (r["id"] == id) listed = r["isBuiltin"] == false;
  EXPECT_TRUE(listed);
  EXPECT_EQ(ok("export_recipe_update", Json{{"id", id}, {"input", {{"name", "New"}}}}.dump())["name"], "New");
  EXPECT_EQ(ok("export_recipe_delete", Json{{"id", id}}.dump()), true);
  EXPECT_EQ(err("export_recipe_get", Json{{"id", id}}.dump()), "Recipe non trouvée: Query returned no rows");
}

}  // namespace
}  // namespace ostrel::exporting
