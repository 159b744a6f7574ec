// The settings files of the configuration folder: defaults, fallbacks,
// strictness, error texts and the written layout.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>

#include "core/atomic_file.h"
#include "settings/capture_settings.h"
#include "settings/config_dir.h"
#include "settings/pdf_export_settings.h"
#include "settings/proxy_settings.h"
#include "settings/ui_settings.h"
#include "settings/vdds_settings.h"
#include "settings/test_support.h"

namespace ostrel::settings {
namespace {

using testing::LogCapture;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

// How a case puts the file in place.
enum class Setup { Absent, Text, Directory };

struct FileCase {
  const char* name;
  Setup setup;
  std::string text;
};

// Absent writes nothing. For Directory, a folder takes the settings file's own name, so reading or
// replacing it as a file fails; creating the inner child also creates the missing parents in one
// call.
void prepare(const fs::path& file, const FileCase& c) {
  if (c.setup == Setup::Text) write_file(file, c.text);
  if (c.setup == Setup::Directory) fs::create_directories(file / "inner");
}

// 0xC3 opens a two-byte UTF-8 sequence and needs a following byte from 0x80 to 0xBF, but 0x28 is a
// plain parenthesis, so the text is invalid although its JSON punctuation is complete. run_strict
// also compares against this constant to tell a read failure from a parse failure.
const std::string kNotUtf8 = std::string("{\"a\": \"") + char(0xC3) + char(0x28) + "\"}";

// ---- configuration folder ----------------------------------------------------

TEST(ConfigDir, IsCreatedOnDemandAndFollowsTheEnvironment) {
  TempDir tmp;
  fs::path dir = tmp / "deep/er/ostrel";
  auto r = get_ostrel_config_dir(dir);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_TRUE(get_ostrel_config_dir(dir));  // an existing folder is fine

  EXPECT_EQ(get_ostrel_config_dir({}).error(), "Impossible de trouver le dossier config");

  write_file(tmp / "blocked/ostrel", "a file");
  auto blocked = get_ostrel_config_dir(tmp / "blocked/ostrel");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("Erreur création dossier config: ")) << blocked.error();
  EXPECT_GT(blocked.error().size(), std::string("Erreur création dossier config: ").size());

  const char* old = std::getenv("XDG_CONFIG_HOME");
  // The value is copied before setenv runs, since setenv may invalidate the pointer getenv
  // returned. The old pointer is afterwards only tested for null, to tell a variable that was
  // unset from one that was set to an empty text.
  std::string saved = old ? old : "";
  ::setenv("XDG_CONFIG_HOME", (tmp / "xdg").c_str(), 1);
  EXPECT_EQ(config_dir_from_environment(), tmp / "xdg" / "ostrel");
  if (old) ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  else ::unsetenv("XDG_CONFIG_HOME");
}

// ---- UI settings ---------------------------------------------------------------

TEST(UiSettingsFile, LoadTable) {
  struct Case {
    FileCase file;
    bool splash;
    bool warns;
  };
  // Two kinds of failure are kept apart. A file that is missing or cannot be read as UTF-8 text
  // gives the default, true, in silence; text that was read but does not parse gives the same
  // default with a warning. The rows expecting false prove that the stored value is really used. A
  // repeated key is an error for the known key but is ignored for an unknown one.
  const Case cases[] = {
      {{"absent", Setup::Absent, ""}, true, false},
      {{"folder in its place", Setup::Directory, ""}, true, false},
      {{"not UTF-8", Setup::Text, kNotUtf8}, true, false},
      {{"empty object", Setup::Text, "{}"}, true, false},
      {{"unknown key beside false", Setup::Text, R"({"theme": 3, "splashForeground": false})"}, false, false},
      {{"unknown key twice", Setup::Text, R"({"x": 1, "x": 2, "splashForeground": false})"}, false, false},
      {{"not JSON", Setup::Text, "splash = yes"}, true, true},
      {{"string value", Setup::Text, R"({"splashForeground": "false"})"}, true, true},
      {{"key twice", Setup::Text, R"({"splashForeground": false, "splashForeground": false})"}, true, true},
      {{"trailing text", Setup::Text, R"({"splashForeground": false} x)"}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.name);
    TempDir tmp;
    LogCapture logs;
    fs::path dir = tmp / "ostrel";
    prepare(dir / "ui_settings.json", c.file);
    EXPECT_EQ(load_ui_settings(dir).splash_foreground, c.splash);
    std::string warning = "[UiSettings] " + (dir / "ui_settings.json").string() + " illisible (";
    EXPECT_EQ(logs.contains(warning), c.warns);
    if (!c.warns) { EXPECT_TRUE(logs.lines().empty()); }
    // Loading creates the configuration folder as a side effect, yet a missing settings file stays
    // missing.
    EXPECT_TRUE(fs::is_directory(dir));
    if (c.file.setup == Setup::Absent) { EXPECT_FALSE(fs::exists(dir / "ui_settings.json")); }
  }
}

TEST(UiSettingsFile, SaveWritesThreeLinesAndLogs) {
  TempDir tmp;
  LogCapture logs;
  fs::path dir = tmp / "ostrel";
  auto r = update_ui_settings(dir, UiSettings{false});
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->splash_foreground);
  EXPECT_EQ(read_file(dir / "ui_settings.json"), "{\n  \"splashForeground\": false\n}");
  EXPECT_TRUE(logs.contains("[UiSettings] splash_foreground = false"));
  EXPECT_FALSE(load_ui_settings(dir).splash_foreground);
}

TEST(UiSettingsFile, SaveFailures) {
  TempDir tmp;
  write_file(tmp / "ostrel", "a file where the folder should be");
  auto blocked = update_ui_settings(tmp / "ostrel", UiSettings{false});
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("Erreur création dossier config: ")) << blocked.error();
  EXPECT_TRUE(load_ui_settings(tmp / "ostrel").splash_foreground);

  fs::path dir = tmp / "other";
  // The folder itself is fine here, so the save gets as far as the file and then fails, because a
  // file cannot be renamed over a directory. The message carries the full path, unlike those of
  // the proxy, capture and PDF savers.
  fs::create_directories(dir / "ui_settings.json" / "inner");
  auto r = update_ui_settings(dir, UiSettings{false});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Erreur écriture " + (dir / "ui_settings.json").string() + ": Is a directory");
}

// ---- VDDS settings -------------------------------------------------------------

TEST(VddsSettingsFile, LoadTable) {
  VddsSettings only_auto_send;
  only_auto_send.auto_send = false;
  VddsSettings full;
  full.auto_send = false;
  full.auto_send_moment = SendMoment::SessionExit;
  full.resend_edited = true;
  full.show_send_button = false;
  // The list is unsorted and holds a duplicate, and the folder below has outer spaces: the loader
  // must hand these over without sorting, merging or trimming.
  full.send_excluded = {"b", "a", "a"};
  full.scenario_mirror_enabled = true;
  full.scenario_mirror_dir = " /x ";
  struct Case {
    FileCase file;
    VddsSettings expected;
    bool warns;
  };
  // Missing keys take their own defaults, so a file with just autoSend changes one field. A bad
  // value drops the whole record instead: the unknown moment row stores autoSend as false, yet the
  // expected record is the default one with auto_send true. A null scenarioMirrorDir counts as no
  // folder and is no error.
  const Case cases[] = {
      {{"absent", Setup::Absent, ""}, {}, false},
      {{"folder in its place", Setup::Directory, ""}, {}, false},
      {{"only autoSend", Setup::Text, R"({"autoSend": false})"}, only_auto_send, false},
      {{"every key and an unknown one", Setup::Text,
        R"({"autoSend": false, "autoSendMoment": "sessionExit", "resendEdited": true, "showSendButton": false,
            "sendExcluded": ["b", "a", "a"], "scenarioMirrorEnabled": true, "scenarioMirrorDir": " /x ", "z": 1})"},
       full, false},
      {{"null folder", Setup::Text, R"({"scenarioMirrorDir": null})"}, {}, false},
      {{"unknown moment", Setup::Text, R"({"autoSend": false, "autoSendMoment": "never"})"}, {}, true},
      {{"wrong type", Setup::Text, R"({"sendExcluded": "a"})"}, {}, true},
      {{"key twice", Setup::Text, R"({"autoSend": false, "autoSend": false})"}, {}, true},
      {{"half a file", Setup::Text, R"({"autoSend": false, "autoSendMo)"}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.name);
    TempDir tmp;
    LogCapture logs;
    fs::path dir = tmp / "ostrel";
    prepare(dir / "vdds_settings.json", c.file);
    EXPECT_EQ(load_vdds_settings(dir), c.expected);
    EXPECT_EQ(logs.contains("[VddsSettings] " + (dir / "vdds_settings.json").string() + " illisible ("), c.warns);
    if (!c.warns) { EXPECT_TRUE(logs.lines().empty()); }
  }
}

TEST(VddsSettingsFile, SaveLayoutAndLogLine) {
  TempDir tmp;
  LogCapture logs;
  fs::path dir = tmp / "ostrel";

  VddsSettings s;
  s.auto_send_moment = SendMoment::CaptureEnd;
  s.send_excluded = {"pvs-1", "pvs-2"};
  s.scenario_mirror_enabled = true;
  // A blank folder name is stored unchanged but logged as "aucun dossier", so blanks are judged
  // for the log line and not for the record. The moment also differs between the two: captureEnd
  // in the file, CaptureEnd in the log.
  s.scenario_mirror_dir = "   ";
  auto r = update_vdds_settings(dir, s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, s);
  EXPECT_EQ(read_file(dir / "vdds_settings.json"),
            "{\n  \"autoSend\": true,\n  \"autoSendMoment\": \"captureEnd\",\n  \"resendEdited\": false,\n"
            "  \"showSendButton\": true,\n  \"sendExcluded\": [\n    \"pvs-1\",\n    \"pvs-2\"\n  ],\n"
            "  \"scenarioMirrorEnabled\": true,\n  \"scenarioMirrorDir\": \"   \"\n}");
  EXPECT_TRUE(logs.contains("[VddsSettings] envoi auto = true (CaptureEnd), renvoi des retouches = false, "
                            "bouton = true, exclus = 2, miroir du scénario = activé (aucun dossier)"));
  EXPECT_EQ(load_vdds_settings(dir), s);  // stored exactly as received

  VddsSettings plain;
  plain.scenario_mirror_dir = "/srv/échange";
  ASSERT_TRUE(update_vdds_settings(dir, plain));
  EXPECT_TRUE(logs.contains("exclus = 0, miroir du scénario = désactivé (/srv/échange)"));

  // Empty values keep their keys: the list is written as [] on one line and a missing folder as
  // null. Searching for null followed by the closing brace also pins scenarioMirrorDir as the last
  // key.
  ASSERT_TRUE(update_vdds_settings(dir, VddsSettings{}));
  std::string text = read_file(dir / "vdds_settings.json");
  EXPECT_NE(text.find("\"sendExcluded\": [],"), std::string::npos) << text;
  EXPECT_NE(text.find("\"scenarioMirrorDir\": null\n}"), std::string::npos) << text;
}

TEST(VddsSettingsFile, WriteFailureIsReportedWithoutLogLine) {
  TempDir tmp;
  LogCapture logs;
  fs::path dir = tmp / "ostrel";
  fs::create_directories(dir / "vdds_settings.json" / "inner");
  auto r = update_vdds_settings(dir, VddsSettings{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Erreur écriture " + (dir / "vdds_settings.json").string() + ": Is a directory");
  // The summary belongs to a successful write, so a failed save must not claim new settings in the
  // log.
  EXPECT_FALSE(logs.contains("envoi auto"));
}

// A reader running while a save is under way sees the old record whole: the
// new text is written beside the file and renamed over it.
fs::path g_vdds_dir;
// The hook lambdas below capture nothing and hand their findings over through these variables.
// Being optional, they also show whether the hook ran: a save that skipped it would leave them
// empty.
std::optional<VddsSettings> g_seen_mid_write;
std::optional<std::string> g_seen_text;

TEST(VddsSettingsFile, ReaderDuringSaveSeesTheOldRecord) {
  TempDir tmp;
  LogCapture logs;
  g_vdds_dir = tmp / "ostrel";
  VddsSettings old;
  // The old record has to differ from the defaults: a reader that found no file would get
  // auto_send true without any warning, and the comparison could not tell that from success
  // otherwise.
  old.auto_send = false;
  old.send_excluded = {"a"};
  ASSERT_TRUE(update_vdds_settings(g_vdds_dir, old));

  // Runs inside the save, once the new text lies beside the file and just before the rename, so
  // this load is a reader at the critical moment.
  testing_hooks::before_atomic_rename = [](const fs::path&) {
    g_seen_mid_write = load_vdds_settings(g_vdds_dir);
  };
  VddsSettings next;
  next.auto_send_moment = SendMoment::SessionExit;
  auto r = update_vdds_settings(g_vdds_dir, next);
  // The hook is cleared ahead of the ASSERT lines that follow, since a failing ASSERT leaves the
  // test at once and would leave the hook set for later saves.
  testing_hooks::before_atomic_rename = nullptr;
  ASSERT_TRUE(r);
  ASSERT_TRUE(g_seen_mid_write);
  EXPECT_EQ(*g_seen_mid_write, old);  // not the defaults (auto-send on)
  EXPECT_FALSE(logs.contains("illisible"));
  EXPECT_EQ(load_vdds_settings(g_vdds_dir), next);
}

TEST(UiSettingsFile, ReaderDuringSaveSeesTheOldRecord) {
  TempDir tmp;
  g_vdds_dir = tmp / "ostrel";
  ASSERT_TRUE(update_ui_settings(g_vdds_dir, UiSettings{false}));
  testing_hooks::before_atomic_rename = [](const fs::path&) {
    g_seen_text = read_file(g_vdds_dir / "ui_settings.json");
  };
  ASSERT_TRUE(update_ui_settings(g_vdds_dir, UiSettings{true}));
  testing_hooks::before_atomic_rename = nullptr;
  EXPECT_EQ(g_seen_text, "{\n  \"splashForeground\": false\n}");
  EXPECT_TRUE(load_ui_settings(g_vdds_dir).splash_foreground);
}

// ---- strict records: proxy, capture and PDF export ---------------------------

// One record's loader seen through a common shape: the error text, or the
// record written back in its file layout.
struct StrictRecord {
  const char* file;
  std::function<Result<std::string>(const fs::path&)> load;
  const char* read_error;   // prefix of read failures
  const char* parse_error;  // prefix of parse failures
};

template <class T>
std::function<Result<std::string>(const fs::path&)> loader(Result<T> (*load)(const fs::path&),
                                                             std::string (*show)(const T&)) {
  // Both function pointers are copied into the lambda, as it outlives this call. A failed load
  // returns its error unchanged, so the tables see the loader's own wording; the show function
  // runs on success.
  return [=](const fs::path& dir) -> Result<std::string> {
    OSTREL_TRY(T value, load(dir));
    return show(value);
  };
}

// Gives one line per record, such as "custom 1600 70 true 1x2 auto" for a file without
// exportSource; the last word there is the default.
std::string show_proxy(const ProxyConfig& c) {
  return fmt::format("{} {} {} {} {}x{} {}", proxy_preset_text(c.preset), c.proxy_max_size,
                     static_cast<unsigned>(c.proxy_quality), c.auto_detect, c.detected_screen_resolution[0],
                     c.detected_screen_resolution[1], export_source_text(c.export_source));
}

// The mode appears as its enum number: 0 for Auto, 1 for Force, 2 for RotateFromExif. Reordering
// the enum therefore breaks expected texts such as "1:6 true false ftp /srv/hot". A missing
// optional prints as a hyphen.
std::string show_capture(const CaptureSettings& s) {
  return fmt::format("{}:{} {} {} {} {}", static_cast<int>(s.orientation_override.mode), s.orientation_override.value,
                     s.apply_to_ftp, s.apply_to_ccapi, s.last_acquisition_method.value_or("-"),
                     s.hotfolder_watch_path.value_or("-"));
}

// A comma follows each palette entry, so one colour prints with a trailing comma and an empty
// palette as nothing. The bars keep empty fields visible: the defaults give three empty names,
// three hyphens for the logos, an empty palette and then the title.
std::string show_pdf(const PdfExportConfig& c) {
  std::string palette;
  for (const auto& p : c.color_palette) palette += p + ",";
  return fmt::format("{}|{}|{}|{}|{}|{}|{}|{}", c.cabinet_name, c.practitioner_name, c.last_patient_name,
                     c.logo_path.value_or("-"), c.logo_base64.value_or("-"), c.logo_cover_base64.value_or("-"), palette,
                     c.title_template);
}

// The name here labels the trace; the one inside FileCase stays empty in these tables.
struct StrictCase {
  const char* name;
  FileCase file;
  bool ok;
  std::string expected;  // the shown record, or a text the error must hold
};

// Runs each row in a fresh folder and checks three things: the outcome, the stage at which a
// failure arose, and that loading neither created a missing file nor changed an existing one.
void run_strict(const StrictRecord& rec, const std::vector<StrictCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(rec.file) + ": " + c.name);
    TempDir tmp;
    fs::path dir = tmp / "ostrel";
    fs::create_directories(dir);
    prepare(dir / rec.file, c.file);
    // Taken before the load, so the comparison at the end catches a loader that repairs or
    // rewrites the file.
    std::string before = c.file.setup == Setup::Text ? read_file(dir / rec.file) : "";
    auto r = rec.load(dir);
    if (c.ok) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, c.expected);
    } else {
      ASSERT_FALSE(r) << *r;
      // A directory and invalid UTF-8 fail while reading; the other bad texts fail while parsing,
      // and that includes an empty file, whose error speaks of EOF. The prefix must match the
      // stage, while the row's expected text may stand anywhere in the message.
      bool read_failure = c.file.setup == Setup::Directory || c.file.text == kNotUtf8;
      EXPECT_TRUE(r.error().starts_with(read_failure ? rec.read_error : rec.parse_error)) << r.error();
      EXPECT_NE(r.error().find(c.expected), std::string::npos) << r.error();
    }
    if (c.file.setup == Setup::Absent) { EXPECT_FALSE(fs::exists(dir / rec.file)); }
    if (c.file.setup == Setup::Text) { EXPECT_EQ(read_file(dir / rec.file), before); }  // never touched
  }
}

TEST(StrictSettingsFiles, ProxySettingsTable) {
  const std::string full =
      R"({"preset": "quality", "proxyMaxSize": 3840, "proxyQuality": 95, "autoDetect": false,
          "detectedScreenResolution": [3840, 2160], "exportSource": "proxy"})";
  // exportSource may be missing and becomes auto, while a missing autoDetect or
  // detectedScreenResolution is an error. proxyQuality is held in a uint8, so 255 is its top and
  // 256 is refused. Preset names are case-sensitive and the resolution must hold exactly two
  // numbers. The absent row shows the fixed defaults, performance at quality 75, which differ from
  // the balanced record that first use detects.
  run_strict({"proxy_settings.json", loader<ProxyConfig>(load_proxy_config, show_proxy), "Erreur lecture config: ",
              "Erreur parsing config: "},
             {
                 {"absent", {"", Setup::Absent, ""}, true, "performance 1920 75 false 1920x1080 auto"},
                 {"full", {"", Setup::Text, full}, true, "quality 3840 95 false 3840x2160 proxy"},
                 {"no exportSource, unknown key",
                  {"", Setup::Text,
                   R"({"preset": "custom", "proxyMaxSize": 1600, "proxyQuality": 70, "autoDetect": true,
                       "detectedScreenResolution": [1, 2], "extra": null})"},
                  true, "custom 1600 70 true 1x2 auto"},
                 {"folder in its place", {"", Setup::Directory, ""}, false, "Is a directory"},
                 {"not UTF-8", {"", Setup::Text, kNotUtf8}, false, "UTF-8"},
                 {"empty", {"", Setup::Text, ""}, false, "EOF"},
                 {"no autoDetect",
                  {"", Setup::Text,
                   R"({"preset": "balanced", "proxyMaxSize": 1, "proxyQuality": 1, "detectedScreenResolution": [1, 2]})"},
                  false, "missing field `autoDetect`"},
                 {"no detectedScreenResolution",
                  {"", Setup::Text, R"({"preset": "balanced", "proxyMaxSize": 1, "proxyQuality": 1, "autoDetect": true})"},
                  false, "missing field `detectedScreenResolution`"},
                 {"quality above 255",
                  {"", Setup::Text,
                   R"({"preset": "balanced", "proxyMaxSize": 1, "proxyQuality": 256, "autoDetect": true,
                       "detectedScreenResolution": [1, 2]})"},
                  false, "integer `256`"},
                 {"unknown preset",
                  {"", Setup::Text,
                   R"({"preset": "Balanced", "proxyMaxSize": 1, "proxyQuality": 1, "autoDetect": true,
                       "detectedScreenResolution": [1, 2]})"},
                  false, "unknown variant `Balanced`"},
                 {"three screen numbers",
                  {"", Setup::Text,
                   R"({"preset": "balanced", "proxyMaxSize": 1, "proxyQuality": 1, "autoDetect": true,
                       "detectedScreenResolution": [1, 2, 3]})"},
                  false, "invalid length 3"},
                 {"key twice", {"", Setup::Text, R"({"preset": "balanced", "preset": "quality"})"}, false,
                  "duplicate field `preset`"},
                 {"trailing text", {"", Setup::Text, full + " {}"}, false, "line"},
             });
}

// Records may also be written as arrays by position: [["Force", 8], true, false] reads as "1:8
// true false", with the two trailing optional values left out. Two values are too few, since
// applyToCcapi is then missing.
TEST(StrictSettingsFiles, CaptureSettingsTable) {
  // The mode decides what value may be. Auto accepts it as missing or null but refuses 3; Force
  // needs it and takes 1 to 8, so 0 and 9 fail; RotateFromExif accepts negative angles such as -90
  // but refuses 4294967296, which is 2 to the power 32 and does not fit 32 bits.
  run_strict(
      {"capture_settings.json", loader<CaptureSettings>(load_capture_settings, show_capture),
       "Erreur lecture capture_settings: ", "Erreur parse capture_settings: "},
      {
          {"absent", {"", Setup::Absent, ""}, true, "0:0 true true - -"},
          {"no optional keys",
           {"", Setup::Text, R"({"orientationOverride": {"mode": "Auto"}, "applyToFtp": false, "applyToCcapi": true})"},
           true, "0:0 false true - -"},
          {"everything, value first",
           {"", Setup::Text,
            R"({"orientationOverride": {"value": 6, "mode": "Force", "note": 1}, "applyToFtp": true,
                "applyToCcapi": false, "lastAcquisitionMethod": "ftp", "hotfolderWatchPath": "/srv/hot"})"},
           true, "1:6 true false ftp /srv/hot"},
          {"rotate by -90, nulls",
           {"", Setup::Text,
            R"({"orientationOverride": {"mode": "RotateFromExif", "value": -90}, "applyToFtp": true,
                "applyToCcapi": true, "lastAcquisitionMethod": null, "hotfolderWatchPath": null})"},
           true, "2:-90 true true - -"},
          {"Auto with a null value",
           {"", Setup::Text, R"({"orientationOverride": {"mode": "Auto", "value": null}, "applyToFtp": true, "applyToCcapi": true})"},
           true, "0:0 true true - -"},
          {"array forms", {"", Setup::Text, R"([["Force", 8], true, false])"}, true, "1:8 true false - -"},
          {"folder in its place", {"", Setup::Directory, ""}, false, "Is a directory"},
          {"not UTF-8", {"", Setup::Text, kNotUtf8}, false, "UTF-8"},
          {"empty", {"", Setup::Text, ""}, false, "EOF"},
          {"white space only", {"", Setup::Text, "  \n "}, false, "EOF"},
          {"no applyToFtp", {"", Setup::Text, R"({"orientationOverride": {"mode": "Auto"}, "applyToCcapi": true})"},
           false, "missing field `applyToFtp`"},
          {"lower-case mode",
           {"", Setup::Text, R"({"orientationOverride": {"mode": "force", "value": 1}, "applyToFtp": true, "applyToCcapi": true})"},
           false, "unknown variant `force`"},
          {"Force without value",
           {"", Setup::Text, R"({"orientationOverride": {"mode": "Force"}, "applyToFtp": true, "applyToCcapi": true})"},
           false, "missing field `value`"},
          {"Force outside 1..8",
           {"", Setup::Text, R"({"orientationOverride": {"mode": "Force", "value": 9}, "applyToFtp": true, "applyToCcapi": true})"},
           false, "integer `9`"},
          {"Force 0",
           {"", Setup::Text, R"({"orientationOverride": {"mode": "Force", "value": 0}, "applyToFtp": true, "applyToCcapi": true})"},
           false, "integer `0`"},
          {"value beyond 32 bits",
           {"", Setup::Text,
            R"({"orientationOverride": {"mode": "RotateFromExif", "value": 4294967296}, "applyToFtp": true, "applyToCcapi": true})"},
           false, "integer `4294967296`"},
          {"Auto with a value",
           {"", Setup::Text, R"({"orientationOverride": {"mode": "Auto", "value": 3}, "applyToFtp": true, "applyToCcapi": true})"},
           false, "integer `3`"},
          {"two values in the array", {"", Setup::Text, R"([{"mode": "Auto"}, true])"}, false, "invalid length 2"},
          {"wrong type", {"", Setup::Text, R"({"orientationOverride": {"mode": "Auto"}, "applyToFtp": 1, "applyToCcapi": true})"},
           false, "integer `1`"},
          {"key twice",
           {"", Setup::Text,
            R"({"orientationOverride": {"mode": "Auto"}, "applyToFtp": true, "applyToFtp": true, "applyToCcapi": true})"},
           false, "duplicate field `applyToFtp`"},
          {"trailing text",
           {"", Setup::Text, R"({"orientationOverride": {"mode": "Auto"}, "applyToFtp": true, "applyToCcapi": true} 1)"},
           false, "line"},
      });
}

// In array form all eight positions count: null marks a missing logo, and seven values fail
// because the title is then absent. In object form the three logo keys can simply be left out, but
// titleTemplate cannot. Blank names are legal, and a cabinetName of two spaces comes back as two
// spaces.
TEST(StrictSettingsFiles, PdfExportSettingsTable) {
  run_strict(
      {"pdf_export_settings.json", loader<PdfExportConfig>(load_pdf_export_config, show_pdf),
       "Erreur lecture config: ", "Erreur parsing config: "},
      {
          {"absent", {"", Setup::Absent, ""}, true, "|||-|-|-||Compte-rendu de traitement"},
          {"no logo keys",
           {"", Setup::Text,
            R"({"cabinetName": "  ", "practitionerName": "Dr. A B", "lastPatientName": "P", "colorPalette": ["#000000"],
                "titleTemplate": "T", "other": [1]})"},
           true, "  |Dr. A B|P|-|-|-|#000000,|T"},
          {"array of eight", {"", Setup::Text, R"(["c", "p", "l", "logo.png", null, "b64", [], "t"])"}, true,
           "c|p|l|logo.png|-|b64||t"},
          {"array of seven", {"", Setup::Text, R"(["c", "p", "l", null, null, null, []])"}, false, "invalid length 7"},
          {"folder in its place", {"", Setup::Directory, ""}, false, "Is a directory"},
          {"not UTF-8", {"", Setup::Text, kNotUtf8}, false, "UTF-8"},
          {"empty", {"", Setup::Text, ""}, false, "EOF"},
          {"no titleTemplate",
           {"", Setup::Text, R"({"cabinetName": "", "practitionerName": "", "lastPatientName": "", "colorPalette": []})"},
           false, "missing field `titleTemplate`"},
          {"palette as one string",
           {"", Setup::Text,
            R"({"cabinetName": "", "practitionerName": "", "lastPatientName": "", "colorPalette": "#000", "titleTemplate": ""})"},
           false, "string \"#000\""},
          {"palette holding a number",
           {"", Setup::Text,
            R"({"cabinetName": "", "practitionerName": "", "lastPatientName": "", "colorPalette": [1], "titleTemplate": ""})"},
           false, "integer `1`"},
          {"key twice",
           {"", Setup::Text,
            R"({"cabinetName": "", "cabinetName": "", "practitionerName": "", "lastPatientName": "", "colorPalette": [], "titleTemplate": ""})"},
           false, "duplicate field `cabinetName`"},
      });
}

TEST(StrictSettingsFiles, CaptureSaveLayoutAndRoundTrip) {
  TempDir tmp;
  fs::path dir = tmp / "ostrel";
  CaptureSettings s;
  s.orientation_override = OrientationOverride::rotate_from_exif(270);
  s.apply_to_ccapi = false;
  s.last_acquisition_method = "nikon";
  ASSERT_TRUE(update_capture_settings(dir, s));
  // A missing hotfolder path is written as null and keeps its key, whereas the value of an Auto
  // override, saved further down, is left out entirely.
  EXPECT_EQ(read_file(dir / "capture_settings.json"),
            "{\n  \"orientationOverride\": {\n    \"mode\": \"RotateFromExif\",\n    \"value\": 270\n  },\n"
            "  \"applyToFtp\": true,\n  \"applyToCcapi\": false,\n  \"lastAcquisitionMethod\": \"nikon\",\n"
            "  \"hotfolderWatchPath\": null\n}");
  EXPECT_EQ(load_capture_settings(dir).value(), s);

  // A later record without the optional values drops the old ones.
  CaptureSettings next;
  next.orientation_override = OrientationOverride::automatic();
  ASSERT_TRUE(update_capture_settings(dir, next));
  // The search covers the whole orientation block, so a value line left over from the 270 record,
  // or a null value, would make it fail.
  EXPECT_NE(read_file(dir / "capture_settings.json").find("\"orientationOverride\": {\n    \"mode\": \"Auto\"\n  },"),
            std::string::npos);
  EXPECT_EQ(load_capture_settings(dir).value(), next);
}

TEST(StrictSettingsFiles, WriteAndFolderFailures) {
  TempDir tmp;
  fs::path dir = tmp / "ostrel";
  // A directory under each file name lets the folder step pass and makes the write itself fail.
  for (const char* f : {"proxy_settings.json", "capture_settings.json", "pdf_export_settings.json"})
    fs::create_directories(dir / f / "inner");
  EXPECT_EQ(save_proxy_config(dir, ProxyConfig{}).error(), "Erreur écriture config: Is a directory");
  EXPECT_EQ(save_capture_settings(dir, CaptureSettings{}).error(), "Erreur écriture capture_settings: Is a directory");
  LogCapture logs;
  EXPECT_EQ(update_pdf_export_config(dir, PdfExportConfig{}).error(), "Erreur écriture config: Is a directory");
  EXPECT_FALSE(logs.contains("[PdfExportSettings]"));

  write_file(tmp / "blocked/ostrel", "x");
  fs::path blocked = tmp / "blocked/ostrel";
  // The three loaders prepare the folder before looking at their file, so a blocked folder gives
  // the same error from each of them and not the defaults of a missing file.
  for (auto r : {load_proxy_config(blocked).error(), load_capture_settings(blocked).error(),
                 load_pdf_export_config(blocked).error()})
    EXPECT_TRUE(r.starts_with("Erreur création dossier config: ")) << r;
}

TEST(StrictSettingsFiles, PdfSaveLogsOnceAndPracticeNameIsTrimmed) {
  TempDir tmp;
  LogCapture logs;
  fs::path dir = tmp / "ostrel";
  EXPECT_EQ(practice_name_for_export(dir), std::nullopt);
  PdfExportConfig c;
  c.cabinet_name = "   ";
  c.color_palette = {"#000000", "#ffffff"};
  c.logo_base64 = std::string(100000, 'A');
  ASSERT_TRUE(update_pdf_export_config(dir, c));
  EXPECT_EQ(logs.count("[PdfExportSettings] Configuration sauvegardée"), 1u);
  EXPECT_EQ(load_pdf_export_config(dir).value(), c);
  // The blank name is stored untouched; trimming happens when the name is asked for, and a name
  // that is empty after trimming becomes nullopt. So the same three spaces load as three spaces
  // and export as no name.
  EXPECT_EQ(load_pdf_export_config(dir)->cabinet_name, "   ");
  EXPECT_EQ(practice_name_for_export(dir), std::nullopt);
  c.cabinet_name = "  Cabinet du Parc \t";
  ASSERT_TRUE(update_pdf_export_config(dir, c));
  EXPECT_EQ(practice_name_for_export(dir), "Cabinet du Parc");
  // A record that does not parse is treated here like a missing name: the caller gets nullopt and
  // no error.
  write_file(dir / "pdf_export_settings.json", "{");
  EXPECT_EQ(practice_name_for_export(dir), std::nullopt);
}

TEST(StrictSettingsFiles, TextThatIsNotUtf8CannotBeSerialised) {
  TempDir tmp;
  fs::path dir = tmp / "ostrel";
  // The byte 0xFF cannot occur anywhere in UTF-8, so serialising has to refuse it. It is tried in
  // two single text fields and in a list element.
  const std::string bad = "\xff";
  VddsSettings v;
  v.scenario_mirror_dir = bad;
  CaptureSettings c;
  c.hotfolder_watch_path = bad;
  PdfExportConfig p;
  p.color_palette = {bad};
  // All three saves run while this array is built, so the folder check after the loop covers them
  // together.
  const std::pair<std::string, std::string> cases[] = {
      {update_vdds_settings(dir, v).error(), "Erreur sérialisation vdds_settings: "},
      {save_capture_settings(dir, c).error(), "Erreur sérialisation: "},
      {update_pdf_export_config(dir, p).error(), "Erreur sérialisation: "},
  };
  for (const auto& [error, prefix] : cases) {
    EXPECT_TRUE(error.starts_with(prefix)) << error;
    EXPECT_NE(error.find("UTF-8"), std::string::npos) << error;
  }
  // is_empty would throw for a missing folder, so the saves did create the folder but left neither
  // a settings file nor a temporary one in it.
  EXPECT_TRUE(fs::is_empty(dir));  // nothing written
}

}  // namespace
}  // namespace ostrel::settings
