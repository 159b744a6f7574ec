// The settings and system commands as the front end calls them.
#include <gtest/gtest.h>

#include "core/json.h"
#include "lib/app.h"
#include "lib/commands.h"
#include "lib/dispatch.h"
#include "settings/screen.h"
#include "settings/test_support.h"

namespace ostrel {
namespace {

using settings::testing::LogCapture;
using settings::testing::read_file;
using settings::testing::TempDir;
namespace fs = std::filesystem;

// The config and app_config folders are different, while app_data and local_data are one and the
// same. The settings files these tests look for are under config/ostrel.
platform::AppFolders folders_in(const fs::path& root) {
  platform::AppFolders f;
  f.config = root / "config/ostrel";
  f.app_config = root / "config/io.ostrel.desktop";
  f.app_data = root / "data";
  f.local_data = root / "data";
  f.cache = root / "cache";
  f.log = root / "logs";
  return f;
}

// Member order matters here: tmp must exist before app takes its path, and app before d takes a
// reference to it. The config member repeats the path that folders_in puts in f.config, so the two
// must change together.
struct Commands : ::testing::Test {
  TempDir tmp;
  App app{folders_in(tmp.path())};
  Dispatcher d{app};
  fs::path config = tmp / "config/ostrel";

  // Only these two groups of commands are registered. A test that calls a command from another
  // group has to register it here first.
  void SetUp() override {
    register_settings_commands(d);
    register_system_info_commands(d);
  }
  // The query is set through a free function and not through app, so it would outlive the fixture.
  // Clearing it here also covers a test that an ASSERT ended early, and keeps one test's fake
  // screen out of the next.
  void TearDown() override { settings::set_primary_monitor_query({}); }

  // Sends the arguments as JSON text and parses the answer. A refused command is a non-fatal
  // failure and yields a null value, so the checks that follow still run and fail on their own
  // comparison.
  Json ok(std::string_view name, const Json& args = Json::object()) {
    auto a = d.call_now(name, args.dump());
    EXPECT_TRUE(a.ok) << name << ": " << a.body;
    return a.ok ? Json::parse(a.body) : Json();
  }
  // Returns the body unparsed, because an error arrives as plain text and not as JSON. If the
  // command succeeds against expectation, its JSON is returned, and the comparison in the caller
  // fails as well.
  std::string err(std::string_view name, const Json& args = Json::object()) {
    auto a = d.call_now(name, args.dump());
    EXPECT_FALSE(a.ok) << name << ": " << a.body;
    return a.body;
  }
};

TEST_F(Commands, UiSettings) {
  EXPECT_EQ(ok("get_ui_settings"), (Json{{"splashForeground", true}}));
  // The first read creates the config folder but leaves the file unwritten, so the value above is
  // a default and not something loaded.
  EXPECT_TRUE(fs::is_directory(config));
  EXPECT_FALSE(fs::exists(config / "ui_settings.json"));
  // The outer "settings" is the name of the command's argument, the inner object is the record
  // itself.
  EXPECT_EQ(ok("update_ui_settings", {{"settings", {{"splashForeground", false}}}}), (Json{{"splashForeground", false}}));
  EXPECT_EQ(ok("get_ui_settings"), (Json{{"splashForeground", false}}));
  EXPECT_EQ(err("update_ui_settings", {{"settings", {{"splashForeground", "no"}}}}),
            "invalid args `settings` for command `update_ui_settings`: invalid type: string \"no\", expected a boolean");
  EXPECT_EQ(err("update_ui_settings"),
            "invalid args `settings` for command `update_ui_settings`: command update_ui_settings missing required key settings");
  // Read after both refused updates, so it also shows that they left the saved value alone. The
  // exact text fixes the two-space indent and the absence of a final newline.
  EXPECT_EQ(read_file(config / "ui_settings.json"), "{\n  \"splashForeground\": false\n}");
}

TEST_F(Commands, ProxyConfig) {
  LogCapture logs;
  // Must be set before the first read, whose expected answer depends on it: a 3840x2160 screen
  // gives proxyMaxSize 3840 and is reported as detectedScreenResolution.
  settings::set_primary_monitor_query([] { return std::optional<settings::ScreenSize>({3840, 2160}); });
  Json first = ok("get_proxy_config");
  EXPECT_EQ(first, (Json{{"preset", "balanced"},
                         {"proxyMaxSize", 3840},
                         {"proxyQuality", 85},
                         {"autoDetect", true},
                         {"detectedScreenResolution", {3840, 2160}},
                         {"exportSource", "auto"}}));
  // exportSource is left out so that the save has to fill in "auto". The resolution 1x1 is a value
  // no later step may keep.
  Json custom = {{"preset", "custom"},          {"proxyMaxSize", 1600}, {"proxyQuality", 70}, {"autoDetect", false},
                 {"detectedScreenResolution", {1, 1}}};
  Json saved = ok("update_proxy_config", {{"config", custom}});
  EXPECT_EQ(saved["exportSource"], "auto");
  // The log names the preset "Custom", with a capital, whereas the JSON value is "custom".
  EXPECT_TRUE(logs.contains("[ProxySettings] Configuration sauvegardée: Custom"));
  // With autoDetect false the alignment keeps the user's 1600 but still refreshes the resolution,
  // from 1x1 to 3840x2160.
  Json aligned = ok("startup_align_proxy");
  EXPECT_EQ(aligned["proxyMaxSize"], 1600);
  EXPECT_EQ(aligned["detectedScreenResolution"], (Json{3840, 2160}));
  // The recommendation follows the screen and not the saved record, hence 3840 and not 1600.
  EXPECT_EQ(ok("detect_and_recommend_proxy_settings")["proxyMaxSize"], 3840);

  // One more than the largest u8, 255, so it is refused while the arguments are decoded.
  custom["proxyQuality"] = 256;
  EXPECT_NE(err("update_proxy_config", {{"config", custom}}).find("invalid value: integer `256`, expected u8"),
            std::string::npos);
  // The preset saved earlier as custom has been replaced by balanced at this point. Had the
  // refused update been stored, custom would show up again.
  EXPECT_EQ(ok("get_proxy_config")["preset"], "balanced");  // nothing written
}

TEST_F(Commands, VddsCapturePdf) {
  EXPECT_EQ(ok("get_vdds_settings"), (Json{{"autoSend", true},
                                           {"autoSendMoment", "eachPhoto"},
                                           {"resendEdited", false},
                                           {"showSendButton", true},
                                           {"sendExcluded", Json::array()},
                                           {"scenarioMirrorEnabled", false},
                                           {"scenarioMirrorDir", nullptr}}));
  // One member is enough for this update; the others may be left out of the record.
  EXPECT_EQ(ok("update_vdds_settings", {{"settings", {{"autoSendMoment", "captureEnd"}}}})["autoSendMoment"], "captureEnd");
  EXPECT_NE(err("update_vdds_settings", {{"settings", {{"autoSendMoment", "never"}}}}).find("unknown variant `never`"),
            std::string::npos);

  EXPECT_EQ(ok("get_capture_settings"), (Json{{"orientationOverride", {{"mode", "Auto"}}},
                                              {"applyToFtp", true},
                                              {"applyToCcapi", true},
                                              {"lastAcquisitionMethod", nullptr},
                                              {"hotfolderWatchPath", nullptr}}));
  // Reading gives the defaults without creating a file.
  EXPECT_FALSE(fs::exists(config / "capture_settings.json"));
  // The two nullable members are absent here, and the update accepts the record without them.
  Json capture = {{"orientationOverride", {{"mode", "Force"}, {"value", 6}}}, {"applyToFtp", true}, {"applyToCcapi", false}};
  EXPECT_EQ(ok("update_capture_settings", {{"settings", capture}})["orientationOverride"],
            (Json{{"mode", "Force"}, {"value", 6}}));
  // The first value above the allowed range of 1 to 8.
  capture["orientationOverride"]["value"] = 9;
  EXPECT_EQ(err("update_capture_settings", {{"settings", capture}}),
            "invalid args `settings` for command `update_capture_settings`: invalid value: integer `9`, expected an "
            "EXIF orientation from 1 to 8");
  // Still the 6 from the accepted update, so the refused 9 never reached the stored settings.
  EXPECT_EQ(ok("get_capture_settings")["orientationOverride"]["value"], 6);

  // Unlike the partial updates above, this one sends back the whole record that was read, with one
  // member changed.
  Json pdf = ok("get_pdf_export_config");
  EXPECT_EQ(pdf["titleTemplate"], "Compte-rendu de traitement");
  EXPECT_EQ(pdf["logoPath"], nullptr);
  pdf["cabinetName"] = "Cabinet";
  EXPECT_EQ(ok("update_pdf_export_config", {{"config", pdf}})["cabinetName"], "Cabinet");
  // titleTemplate has a default when read, yet an update must carry it: without it the record is
  // refused, not completed.
  pdf.erase("titleTemplate");
  EXPECT_NE(err("update_pdf_export_config", {{"config", pdf}}).find("missing field `titleTemplate`"), std::string::npos);
}

TEST_F(Commands, KeyboardShortcuts) {
  EXPECT_EQ(ok("get_keyboard_shortcuts"), Json::array());
  Json keys = {{"ctrl", true}, {"shift", false}, {"alt", false}, {"meta", false}, {"key", "S"}};
  Json created = ok("create_keyboard_shortcut", {{"action", "save"}, {"description", "Enregistrer"}, {"keys", keys}});
  EXPECT_EQ(created["keys"], keys);
  // Both times are equal at creation; they can only part at an update.
  EXPECT_EQ(created["createdAt"], created["updatedAt"]);
  // The action and description differ from the first shortcut, so the key combination alone
  // decides what counts as a duplicate.
  EXPECT_EQ(err("create_keyboard_shortcut", {{"action", "x"}, {"description", ""}, {"keys", keys}}),
            "Ce raccourci clavier existe déjà");
  EXPECT_EQ(err("create_keyboard_shortcut", {{"action", "x"}, {"description", ""}}),
            "invalid args `keys` for command `create_keyboard_shortcut`: command create_keyboard_shortcut missing "
            "required key keys");
  // Here the combination is an array in the order ctrl, shift, alt, meta, key. The second value is
  // true, which is why shift reads back as true below.
  Json updated = ok("update_keyboard_shortcut",
                    {{"id", created["id"]}, {"action", "save"}, {"description", "Tout"}, {"keys", {true, true, false, false, "S"}}});
  EXPECT_EQ(updated["description"], "Tout");
  EXPECT_EQ(updated["keys"]["shift"], true);
  // The update replaced the entry in place and did not add a second one.
  EXPECT_EQ(ok("get_keyboard_shortcuts").size(), 1u);
  // A command with nothing to return answers with JSON null, which is still a success. The same id
  // sent again is then an error, since the entry is gone.
  EXPECT_EQ(ok("delete_keyboard_shortcut", {{"id", created["id"]}}), nullptr);
  EXPECT_EQ(err("delete_keyboard_shortcut", {{"id", created["id"]}}), "Raccourci non trouvé");
}

TEST_F(Commands, SystemAndNetwork) {
  Json info = ok("get_system_info");
  for (const char* key : {"cpuName", "cpuCores", "totalRamGb", "gpuName", "gpuBackend", "gpuType", "osName", "hostName",
                          "catalogDiskFreeGb", "catalogDiskTotalGb"})
    EXPECT_TRUE(info.contains(key)) << key;
  // A whole number must be written with a decimal part to pass: the parser reads 16.0 as a float
  // but 16 as an integer.
  EXPECT_TRUE(info["totalRamGb"].is_number_float());
  EXPECT_EQ(info["gpuName"], nullptr);
  EXPECT_EQ(info["catalogDiskFreeGb"], nullptr);

  Json space = ok("disk_space_status");
  EXPECT_TRUE(space["free"].is_number_unsigned());
  // The comparison is strict: exactly 1073741824 free is not low, one less is.
  EXPECT_EQ(space["low"], space["free"].get<std::uint64_t>() < 1073741824ull);

  EXPECT_EQ(ok("path_exists", {{"path", tmp.path().string()}}), true);
  // An empty path is answered with false and is not an error.
  EXPECT_EQ(ok("path_exists", {{"path", ""}}), false);
  EXPECT_FALSE(ok("get_hostname").get<std::string>().empty());
  // The id must come out the same on two calls in a row; its value depends on the machine and is
  // not checked.
  EXPECT_EQ(ok("get_hardware_id"), ok("get_hardware_id"));
  // 70000 is above the u16 limit of 65535, so this fails on the argument and does not depend on
  // the network.
  EXPECT_NE(err("get_network_info", {{"port", 70000}}).find("invalid value: integer `70000`, expected u16"),
            std::string::npos);
  // Called directly because ok would report a failure. The command is allowed to fail on the
  // machine running the test, and the port is checked only when it answers.
  auto a = d.call_now("get_network_info", R"({"port": 9001})");
  if (a.ok) { EXPECT_EQ(Json::parse(a.body)["port"], 9001); }
}

// The keys of an answer's object as the page receives them, in order.
std::vector<std::string> keys_in_order(const std::string& text) {
  std::vector<std::string> keys;
  // The parse has to keep the members in the order of the text. A container that sorts its keys
  // would make each comparison below meaningless.
  OrderedJson parsed = OrderedJson::parse(text);
  for (auto it = parsed.begin(); it != parsed.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST_F(Commands, DeclaredRecordsAnswerInDeclaredOrder) {
  // Gives the proxy row a fixed screen, whatever monitor the machine has.
  settings::set_primary_monitor_query([] { return std::optional<settings::ScreenSize>({1920, 1080}); });
  using Keys = std::vector<std::string>;
  const Keys shortcut_keys{"id", "action", "description", "keys", "createdAt", "updatedAt"};
  const Keys combination_keys{"ctrl", "shift", "alt", "meta", "key"};
  // args is what the command is sent, keys the expected top-level members of its answer; nested
  // records are checked after the loop.
  struct Case {
    std::string_view command;
    Json args;
    Keys keys;
  };
  // The rows share one app and run in order. The capture update and the shortcut creation leave
  // data that the checks after the loop read. Both list their input in an order other than the
  // declared one, so an answer that merely echoed the input would fail.
  const Case cases[] = {
      {"get_ui_settings", Json::object(), {"splashForeground"}},
      {"get_proxy_config", Json::object(),
       {"preset", "proxyMaxSize", "proxyQuality", "autoDetect", "detectedScreenResolution", "exportSource"}},
      {"get_vdds_settings", Json::object(),
       {"autoSend", "autoSendMoment", "resendEdited", "showSendButton", "sendExcluded", "scenarioMirrorEnabled",
        "scenarioMirrorDir"}},
      {"get_capture_settings", Json::object(),
       {"orientationOverride", "applyToFtp", "applyToCcapi", "lastAcquisitionMethod", "hotfolderWatchPath"}},
      {"update_capture_settings",
       {{"settings", {{"hotfolderWatchPath", nullptr}, {"lastAcquisitionMethod", "ftp"}, {"applyToCcapi", false},
                      {"applyToFtp", true}, {"orientationOverride", {{"value", 6}, {"mode", "Force"}}}}}},
       {"orientationOverride", "applyToFtp", "applyToCcapi", "lastAcquisitionMethod", "hotfolderWatchPath"}},
      {"get_pdf_export_config", Json::object(),
       {"cabinetName", "practitionerName", "lastPatientName", "logoPath", "logoBase64", "logoCoverBase64",
        "colorPalette", "titleTemplate"}},
      {"create_keyboard_shortcut",
       {{"action", "save"}, {"description", "Enregistrer"},
        {"keys", {{"key", "S"}, {"meta", false}, {"alt", false}, {"shift", false}, {"ctrl", true}}}},
       shortcut_keys},
      {"get_system_info", Json::object(),
       {"cpuName", "cpuCores", "totalRamGb", "gpuName", "gpuBackend", "gpuType", "osName", "hostName",
        "catalogDiskFreeGb", "catalogDiskTotalGb"}},
      {"disk_space_status", Json::object(), {"free", "low"}},
  };
  for (const auto& c : cases) {
    auto a = d.call_now(c.command, c.args.dump());
    // Fatal on purpose: an error body is plain text, and parsing it on the next line would throw.
    ASSERT_TRUE(a.ok) << c.command << ": " << a.body;
    EXPECT_EQ(keys_in_order(a.body), c.keys) << c.command << ": " << a.body;
  }
  // Nested records and records in lists keep their order too.
  auto capture = OrderedJson::parse(d.call_now("get_capture_settings", "{}").body);
  // The "value" member is there because the update row stored Force with 6. In the default Auto
  // mode the record holds only "mode".
  EXPECT_EQ(keys_in_order(capture["orientationOverride"].dump()), (Keys{"mode", "value"}));
  auto list = OrderedJson::parse(d.call_now("get_keyboard_shortcuts", "{}").body);
  // The single entry comes from the creation row. The check is fatal because list[0] below needs
  // it.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(keys_in_order(list[0].dump()), shortcut_keys);
  EXPECT_EQ(keys_in_order(list[0]["keys"].dump()), combination_keys);
  auto network = d.call_now("get_network_info", R"({"port": 9001})");
  if (network.ok) { EXPECT_EQ(keys_in_order(network.body), (Keys{"host", "port", "mac", "pcName"})); }
}

}  // namespace
}  // namespace ostrel
