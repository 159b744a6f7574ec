// The viewer registry without network: the file and its reading rules, the
// unreadable file kept aside, atomic saves, tokens, expiry of pairings, the
// pairing payload, labels, merging of duplicate pairings and the device
// commands' logic.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "catalog/app_test_support.h"
#include "catalog/catalog_test_support.h"
#include "core/atomic_file.h"
#include "core/json.h"
#include "lib/app.h"
#include "mobile/mobile_test_support.h"
#include "mobile/remote_commands.h"
#include "mobile/remote_messages.h"
#include "mobile/remote_registry.h"
#include "mobile/viewer_routes.h"
#include "system_info/network.h"

namespace ostrel::remote_viewer {
namespace {

namespace fs = std::filesystem;
using catalog::testing::read_bytes;
using catalog::testing::TempDir;
using catalog::testing::write_bytes;
using testing::device;

// make() loads the registry from file(), so a test plants bytes there before calling it, and a
// second make() acts like a restart of the program. events_ records what the commands emit.
class Registry : public testing::ViewerFixture {
 protected:
  fs::path file() const { return app_.folders().app_data / "remote_devices.json"; }
};

TEST_F(Registry, FileFormatRoundTripAndReadingRules) {
  // No file: empty registry; the first save creates "[]".
  auto inner = make();
  ASSERT_TRUE(inner);
  EXPECT_TRUE(inner->devices.empty());
  inner->save();
  EXPECT_EQ(read_bytes(file()), "[]");

  // Missing optional keys read as null / [], an extra key is dropped at the next save.
  write_bytes(file(), R"([{"id":"a","token":"t1","status":"active","createdAt":"2026-01-01T00:00:00Z","extra":5}])");
  inner = make();
  ASSERT_EQ(inner->devices.size(), 1u);
  EXPECT_TRUE(inner->devices[0].features.empty());
  EXPECT_FALSE(inner->devices[0].label);
  inner->save();
  // The comparison is byte for byte: two-space indent, a fixed key order that starts with the
  // identifier, absent values written as null and no newline at the end. Renaming or reordering a
  // key breaks it even when the meaning stays the same.
  EXPECT_EQ(read_bytes(file()),
            "[\n  {\n    \"id\": \"a\",\n    \"token\": \"t1\",\n    \"status\": \"active\",\n"
            "    \"createdAt\": \"2026-01-01T00:00:00Z\",\n    \"lastSeen\": null,\n    \"deviceId\": null,\n"
            "    \"deviceName\": null,\n    \"model\": null,\n    \"os\": null,\n    \"features\": [],\n"
            "    \"label\": null\n  }\n]");
  // What was an absent key in the planted file is now an explicit null, and both must load to the
  // same device.
  auto back = devices_from_json(read_bytes(file()));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, inner->devices);
}

TEST_F(Registry, UnreadableFileIsKeptAsideAndLogged) {
  // One bad element (the second lacks `token`) rejects the whole file: the
  // registry starts empty, but the file is kept under another name and the
  // next save does not destroy it.
  const std::string bad =
      R"([{"id":"a","token":"t1","status":"active","createdAt":"2026-01-01T00:00:00Z"},)"
      R"({"id":"b","status":"active","createdAt":"2026-01-01T00:00:00Z"}])";
  // The last two cases start from an entry that would be valid alone. One repeats a key, which a
  // parser keeping the last value would let through; the other has text after a complete array,
  // which a reader stopping at the closing bracket would miss.
  const std::vector<std::string> cases{bad, "not json", R"([{"id":"a","id":"b","token":"t","status":"active","createdAt":"x"}])",
                                       R"([{"id":"a","token":"t","status":"active","createdAt":"x"}] trailing)"};
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    // The folder is emptied for each case. Otherwise the files set aside by earlier cases would
    // add up and the count of exactly one below would fail.
    fs::remove_all(app_.folders().app_data);
    fs::create_directories(app_.folders().app_data);
    write_bytes(file(), text);
    // The capture has to exist before make(), since the refusal is logged while the registry
    // loads.
    catalog::testing::LogCapture logs;
    auto inner = make();
    ASSERT_TRUE(inner);
    EXPECT_TRUE(inner->devices.empty());
    EXPECT_TRUE(logs.contains("illisible")) << "the refusal is logged";
    std::vector<fs::path> aside;
    // Only the start of the name is matched; what follows the prefix is left open, so the scan has
    // to walk the folder instead of testing one path.
    for (const auto& e : fs::directory_iterator(app_.folders().app_data))
      if (e.path().filename().string().starts_with("remote_devices.json.illisible-")) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_bytes(aside[0]), text);
    // The original name is free again, so saving the empty registry writes "[]" there and leaves
    // the copy set aside with its exact bytes.
    inner->save();
    EXPECT_EQ(read_bytes(file()), "[]");
    EXPECT_EQ(read_bytes(aside[0]), text);
  }
}

TEST_F(Registry, SaveReplacesTheFileWhole) {
  auto inner = make();
  inner->devices.push_back(device("a", "t1", "active", "2026-01-01T00:00:00Z"));
  inner->save();
  const std::string before = read_bytes(file());
  // A write stopped just before its rename leaves the previous file intact.
  testing_hooks::before_atomic_rename = [](const fs::path&) { throw std::runtime_error("coupure"); };
  // This device stays in memory although the save below fails, which is why the later save writes
  // two entries without adding it again.
  inner->devices.push_back(device("b", "t2", "active", "2026-01-01T00:00:00Z"));
  EXPECT_THROW(inner->save(), std::runtime_error);
  // The hook is global and would make every later atomic save throw, in other tests too.
  // EXPECT_THROW does not leave the test when it fails, so this reset is reached either way.
  testing_hooks::before_atomic_rename = nullptr;
  EXPECT_EQ(read_bytes(file()), before);
  inner->save();
  EXPECT_EQ(devices_from_json(read_bytes(file()))->size(), 2u);
}

TEST(RegistryRules, TokensAndTokenSources) {
  // A set drops repeats, so a size of 50 after 50 insertions proves that no token came twice.
  std::set<std::string> seen;
  // 32 characters from an alphabet of 64 symbols give at most 192 bits, and none of these symbols
  // needs escaping in a URL query.
  const std::regex alphabet("^[A-Za-z0-9_-]{32}$");
  for (int i = 0; i < 50; ++i) {
    auto t = new_token();
    EXPECT_TRUE(std::regex_match(t, alphabet)) << t;
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 50u);

  struct Case {
    std::optional<std::string> header;
    std::optional<std::string> query;
    std::string want;
  };
  // A header that is present wins, even empty: {"", "q"} gives "" and not "q". A header holding a
  // byte outside ASCII counts as absent, so the query is used, while a tab is accepted. The
  // literal "ab\x80" "c" is split because \x80c would be read as one hexadecimal escape.
  const std::vector<Case> cases{
      {"abc", "q", "abc"},          {"", "q", ""},          {"ab\x80" "c", "q", "q"},
      {std::nullopt, "q", "q"},     {std::nullopt, std::nullopt, ""}, {"a\tb", std::nullopt, "a\tb"},
  };
  for (const auto& c : cases) {
    mobile::ViewerRequest r;
    if (c.header) r.headers.emplace_back("x-ostrel-token", *c.header);
    if (c.query) r.query.emplace_back("t", *c.query);
    EXPECT_EQ(token_from(r), c.want);
  }
}

TEST(RegistryRules, PendingPairingsExpireAfter600Seconds) {
  // The current time is passed in, so the limits can be tested to the half second without
  // depending on the clock.
  auto now = *parse_rfc3339("2026-03-01T12:00:00Z");
  // Age is counted in whole seconds and must exceed 600: 600.5 s truncates to 600 and stays, 601 s
  // goes. A future date gives a negative age and stays. An unreadable date drops a pending entry
  // but does not matter for an active one.
  std::vector<RemoteDevice> list{
      device("exact", "1", "pending", "2026-03-01T11:50:00Z"),          // 600 s: stays
      device("late", "2", "pending", "2026-03-01T11:49:59Z"),           // 601 s: dropped
      device("fraction", "3", "pending", "2026-03-01T11:49:59.500Z"),   // 600.5 s: stays
      device("future", "4", "pending", "2026-03-02T00:00:00Z"),         // stays
      device("broken", "5", "pending", "hier"),                         // dropped
      device("active", "6", "active", "hier"),                          // active never expires
      device("old", "7", "active", "2020-01-01T00:00:00Z"),
  };
  // The return value is the number of entries removed, here "late" and "broken"; the survivors
  // keep their order.
  EXPECT_EQ(purge_expired(list, now), 2u);
  std::vector<std::string> ids;
  for (const auto& d : list) ids.push_back(d.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"exact", "fraction", "future", "active", "old"}));
}

TEST(RegistryRules, DeviceMessages) {
  std::string long_text;
  // Alternating one-byte and two-byte characters makes a cut by bytes differ from a cut by
  // characters. 300 characters are 150 pairs of 3 bytes, so 450 bytes, and the cut never splits an
  // "é".
  for (int i = 0; i < 1000; ++i) long_text += i % 2 ? "é" : "a";
  auto log = parse_device_message(Json{{"type", "log"}, {"msg", long_text}}.dump());
  EXPECT_EQ(log.kind, DeviceMessageKind::Log);
  EXPECT_EQ(log.log_text, long_text.substr(0, 150 * 3));  // 300 characters, 450 bytes
  EXPECT_EQ(parse_device_message(R"({"type":"log"})").log_text, "");
  EXPECT_EQ(parse_device_message(R"({"type":"outbox:failed"})").kind, DeviceMessageKind::OutboxAck);
  EXPECT_EQ(parse_device_message(R"({"type":"hello"})").kind, DeviceMessageKind::Command);
  EXPECT_EQ(parse_device_message(R"({"type":3})").kind, DeviceMessageKind::NoType);
  // Valid JSON that is not an object is treated like an object without a usable type; NotJson is
  // kept for text that does not parse.
  EXPECT_EQ(parse_device_message("[1]").kind, DeviceMessageKind::NoType);
  EXPECT_EQ(parse_device_message("{").kind, DeviceMessageKind::NotJson);
  // The hello: absent keys take their defaults; a key of the wrong type
  // (null included) or given twice refuses it.
  auto h = parse_hello(R"({"type":"hello","payload":{"v":1,"role":"Inbox","deviceName":" ","extra":null}})");
  ASSERT_TRUE(h);
  // The role is compared with its case: "Inbox" is not "inbox" and falls back to viewer. A blank
  // device name likewise falls back to the default name, and the unknown key is ignored even
  // though it is null.
  EXPECT_EQ(role_of(*h), "viewer");
  EXPECT_EQ(display_name(*h), "Tablette");
  // One fault per text: payload absent or null, version negative, fractional or given twice, null
  // where a string is expected, another message type, and a string in place of the feature list.
  for (const char* bad : {R"({"type":"hello"})", R"({"type":"hello","payload":null})",
                          R"({"type":"hello","payload":{"v":-1}})", R"({"type":"hello","payload":{"v":1.5}})",
                          R"({"type":"hello","payload":{"os":null}})", R"({"type":"hello","payload":{"v":1,"v":1}})",
                          R"({"type":"helo","payload":{}})", R"({"type":"hello","payload":{"features":"inbox"}})"})
    EXPECT_FALSE(parse_hello(bad)) << bad;
  EXPECT_EQ(to_json_text(version_error(0)),
            R"({"payload":{"code":"version","message":"Mettez à jour l'appli Ostrel sur cet appareil."},"type":"error"})");
}

TEST(RegistryRules, PairingPayloadText) {
  network::NetworkInfo info{"192.0.2.10", 9001, "AA:BB:CC:DD:EE:FF", "poste-1"};
  // The text is compact, its keys are in alphabetical order and the port is a number, not a
  // string. A device that scans the code reads these short keys, so changing one changes the
  // pairing format.
  EXPECT_EQ(to_json_text(pairing_payload(info, "TOKEN")),
            R"({"h":"192.0.2.10","mac":"AA:BB:CC:DD:EE:FF","ostrel":"remote","p":9001,"pc":"poste-1","t":"TOKEN","v":1})");
}

TEST_F(Registry, LabelsAndDeviceInfos) {
  auto inner = make();
  auto a = device("a", "ta", "active", "2026-01-01T00:00:00Z");
  a.label = "";
  a.device_name = "iPad";
  auto b = device("b", "tb", "active", "2026-01-01T00:00:00Z");
  b.model = "SM-X200";
  b.features = {"inbox"};
  auto c = device("c", "tc", "pending", "2026-01-01T00:00:00Z");
  inner->devices = {a, b, c};
  // A label that is set wins over the device name, even when empty, so "iPad" does not show.
  // Without label or name the model is used, and without any of them, or for an unknown id, the
  // generic wording.
  EXPECT_EQ(inner->device_label("a"), "");  // an empty label is still the label
  EXPECT_EQ(inner->device_label("b"), "SM-X200");
  EXPECT_EQ(inner->device_label("c"), "l'appareil");
  EXPECT_EQ(inner->device_label("zz"), "l'appareil");
  // A client is tied to its device by the token, not by the device id. With the role "inbox" the
  // device counts as connected but not as viewing.
  inner->clients["1"] = RemoteClient{"tb", "Tab", "inbox", nullptr};
  auto infos = inner->device_infos();
  ASSERT_EQ(infos.size(), 3u);
  EXPECT_TRUE(infos[1].can_receive);
  EXPECT_TRUE(infos[1].connected);
  EXPECT_FALSE(infos[1].viewing);
  // A second client with the same token: one device may have several connections, and a single
  // viewer among them is enough to set viewing.
  inner->clients["2"] = RemoteClient{"tb", "Tab", "Inbox", nullptr};  // any other role is a viewer
  infos = inner->device_infos();
  EXPECT_TRUE(infos[1].viewing);
  EXPECT_FALSE(infos[0].connected);
  // The token is not part of this JSON, unlike the saved file. The key order is fixed and is not
  // alphabetical.
  EXPECT_EQ(to_json_text(inner->device_infos_json()[0]),
            R"({"id":"a","status":"active","createdAt":"2026-01-01T00:00:00Z","lastSeen":null,"deviceName":"iPad",)"
            R"("model":null,"os":null,"label":"","canReceive":false,"connected":false,"viewing":false})");
  // Two clients are registered but the count is 1, so it is not simply the size of the client
  // list.
  EXPECT_EQ(remote_connected_count(*inner), 1u);
}

TEST_F(Registry, MergeDuplicatesKeepsTheSurvivorAndMovesBatches) {
  auto inner = make();
  // Here own is the identifier the device gives itself, which decides what is a duplicate; id is
  // the registry's own key and differs for each entry.
  auto mk = [&](std::string id, std::string token, std::optional<std::string> own, std::optional<std::string> label) {
    auto d = device(std::move(id), std::move(token), "active", "2026-01-01T00:00:00Z");
    d.device_id = std::move(own);
    d.label = std::move(label);
    return d;
  };
  inner->devices = {mk("old1", "t1", "IPAD-1", "Salle 1"), mk("other", "t9", "PHONE", std::nullopt),
                    mk("old2", "t2", "IPAD-1", "Salle 2"), mk("new", "t3", "IPAD-1", std::nullopt)};
  // A batch of each old entry, stored on disk.
  for (const auto& [dev, batch] : {std::pair{"old1", "11111111-1111-4111-8111-111111111111"},
                                  std::pair{"old2", "22222222-2222-4222-8222-222222222222"}}) {
    // Each batch is put both on disk and in the in-memory map, because the merge has to change the
    // owner in both places.
    ASSERT_TRUE(inner->outbox.prepare_dir(batch));
    OutboxBatch b{batch, dev, "2026-01-01T00:00:00.000000Z", {}};
    inner->outbox.save(b);
    inner->outbox.batches()[batch] = b;
  }
  // The argument is the survivor's position before the merge. Entries sharing its own identifier
  // are removed, so "new" moves from position 3 to 1, while "other" has a different identifier and
  // stays.
  inner->merge_duplicates(3);
  std::vector<std::string> ids;
  for (const auto& d : inner->devices) ids.push_back(d.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"other", "new"}));
  EXPECT_EQ(inner->devices[1].label, "Salle 2");  // the later labelled duplicate
  EXPECT_EQ(inner->outbox.for_device("new").size(), 2u);
  // The file is read again from disk: if only the map were updated, a restart would bring back a
  // batch that belongs to a removed entry.
  auto stored = batch_from_json(read_bytes(inner->outbox.root() / "11111111-1111-4111-8111-111111111111" / "batch.json"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->device_id, "new");

  // A blank own identifier merges nothing.
  inner->devices = {mk("x", "a", "  ", std::nullopt), mk("y", "b", "  ", std::nullopt)};
  inner->merge_duplicates(0);
  EXPECT_EQ(inner->devices.size(), 2u);
  inner->merge_duplicates(7);  // outside the list
  EXPECT_EQ(inner->devices.size(), 2u);
}

TEST_F(Registry, PairingRenameForgetAndList) {
  auto inner = make();
  network::NetworkInfo info{"192.0.2.10", 9001, "AA:BB:CC:DD:EE:FF", "poste"};
  auto first = remote_pairing_create(*inner, info);
  ASSERT_TRUE(first);
  auto second = remote_pairing_create(*inner, info);
  ASSERT_TRUE(second);
  // The second creation replaced the pending entry of the first, so the earlier token is no longer
  // in the registry.
  ASSERT_EQ(inner->devices.size(), 1u);  // one pending pairing at a time
  EXPECT_EQ(inner->devices[0].id, second->device_id);
  auto qr = nlohmann::json::parse(second->qr);
  EXPECT_EQ(qr["t"], inner->devices[0].token);
  // The announced expiry is exactly the 600 seconds that the purge applies, so the two limits must
  // change together.
  EXPECT_EQ(*parse_rfc3339(second->expires_at) - *parse_rfc3339(inner->devices[0].created_at),
            std::chrono::seconds(600));
  EXPECT_EQ(events_.count("remote:devices"), 2u);
  // The command saved by itself; the test made no call to save().
  EXPECT_EQ(devices_from_json(read_bytes(file()))->size(), 1u);

  // Labels: trimmed, blank clears, cut at 60 characters (not bytes).
  const std::string id = second->device_id;
  struct Case {
    std::string given;
    std::optional<std::string> stored;
  };
  std::string sixty_e(60 * 2, ' ');
  sixty_e.clear();
  for (int i = 0; i < 60; ++i) sixty_e += "é";
  // Sixty "é" take 120 bytes and must come back whole; a cut at 60 bytes would leave 30 of them.
  // Trimming also covers the ideographic space U+3000 and the no-break space U+00A0, not just
  // ASCII blanks.
  const std::vector<Case> cases{{"  Salle 1  ", "Salle 1"},
                                {"   ", std::nullopt},
                                {std::string(61, 'x'), std::string(60, 'x')},
                                {sixty_e, sixty_e},
                                {"\u3000Cabinet\u00a0", "Cabinet"}};
  for (const auto& c : cases) {
    ASSERT_TRUE(remote_device_rename(*inner, id, c.given));
    EXPECT_EQ(inner->devices[0].label, c.stored) << c.given;
  }
  // Clears the events of the creations and renames, so the zero counts below concern only the
  // failed rename, the expired pairing and the unknown id.
  events_.clear();
  EXPECT_EQ(remote_device_rename(*inner, "nobody", "x").error(), "Appareil inconnu");
  EXPECT_EQ(events_.count("remote:devices"), 0u);

  // Expired pairing: dropped by the list, and the file follows, without event.
  inner->devices[0].created_at = "2020-01-01T00:00:00Z";
  auto list = remote_devices_list(*inner);
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(read_bytes(file()), "[]");
  EXPECT_EQ(events_.count("remote:devices"), 0u);

  // Forget: nothing for an unknown id; batches cancelled oldest first.
  remote_device_forget(*inner, "nobody");
  EXPECT_EQ(events_.all().size(), 0u);
  auto d = device("dev", "tok", "active", "2026-01-01T00:00:00Z");
  d.features = {"inbox"};
  inner->devices.push_back(d);
  // The newer batch goes in first, so insertion order alone would not give the expected order of
  // events. The folders are created so that their removal can be checked afterwards.
  for (const auto& [batch, created] : {std::pair{"bbbbbbbb-0000-4000-8000-000000000002", "2026-01-02T00:00:00.000000Z"},
                                      std::pair{"aaaaaaaa-0000-4000-8000-000000000001", "2026-01-01T00:00:00.000000Z"}}) {
    ASSERT_TRUE(inner->outbox.prepare_dir(batch));
    inner->outbox.batches()[batch] = OutboxBatch{batch, "dev", created, {}};
  }
  remote_device_forget(*inner, "dev");
  auto all = events_.all();
  // One event for each cancelled batch, then a single one for the device list. The device has no
  // label, name or model, so the payload carries the generic wording.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].name, "remote:outbox");
  EXPECT_EQ(all[0].payload["batchId"], "aaaaaaaa-0000-4000-8000-000000000001");
  EXPECT_EQ(all[0].payload["state"], "cancelled");
  EXPECT_EQ(all[0].payload["deviceName"], "l'appareil");
  EXPECT_EQ(all[1].payload["batchId"], "bbbbbbbb-0000-4000-8000-000000000002");
  EXPECT_EQ(all[2].name, "remote:devices");
  EXPECT_TRUE(inner->devices.empty());
  EXPECT_FALSE(fs::exists(inner->outbox.root() / "aaaaaaaa-0000-4000-8000-000000000001"));
}

TEST_F(Registry, OutboxFolderFallsBackToTheDataFolder) {
  // An empty third path asks for the fallback, and the folder is created at once. An empty data
  // folder has no fallback and gives an error instead of a state.
  auto s = new_state(&app_, app_.folders().app_data, fs::path());
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->outbox.root(), app_.folders().app_data / "remote-outbox");
  EXPECT_TRUE(fs::is_directory((*s)->outbox.root()));
  auto none = new_state(&app_, fs::path(), fs::path());
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().starts_with("Répertoire app_data introuvable : "));
}

}  // namespace
}  // namespace ostrel::remote_viewer

// ---- window capture: the choice of window and the title bar ----------------------------------

#include "mobile/window_capture.h"

namespace ostrel::window_capture {
namespace {

TEST(WindowCapture, TitleBarRows) {
  struct Case {
    std::uint32_t outer, inner, captured, rows;
  };
  // Rows are (outer - inner) * captured / outer, rounded: 28 * 1600 / 800 = 56. The result is
  // capped at captured - 1 so that one row of image remains, hence 1599 when inner is 0. With
  // nothing captured it is 0, where an unsigned captured - 1 would wrap.
  const std::vector<Case> cases{
      {800, 772, 1600, 56},  // 28 x 2
      {800, 800, 1600, 0},   // no title bar
      {0, 772, 1600, 0},     // outer size unreadable
      {800, 0, 1600, 1599},  // inner size unreadable: only the last row stays
      {4, 3, 2, 1},          // 0.5 rounds up
      {800, 772, 0, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(title_bar_rows(c.outer, c.inner, c.captured), c.rows) << c.outer << " " << c.inner << " " << c.captured;
}

TEST(WindowCapture, ChoiceOfWindow) {
  auto w = [](std::uint32_t handle, std::optional<std::uint32_t> pid, std::optional<bool> minimised, std::uint32_t width,
              std::uint32_t height) { return WindowFacts{handle, pid, minimised, width, height}; };
  // Windows 1 and 4 tie at 480000 pixels. The larger ones are out: 2 has another process id, 3 is
  // minimised and 5 has no known process id. An unknown minimised state, as in 4, does not exclude
  // a window.
  std::vector<WindowFacts> list{w(1, 42, false, 800, 600), w(2, 7, false, 4000, 3000), w(3, 42, true, 3000, 2000),
                                w(4, 42, std::nullopt, 600, 800), w(5, std::nullopt, false, 5000, 5000)};
  auto chosen = choose_window(list, 42);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->handle, 4u);  // equal areas: the later one; minimised and foreign ones never
  list[3].minimised = true;
  list[0].minimised = true;
  EXPECT_FALSE(choose_window(list, 42));
  // Built directly because the helper only takes known sizes. A window of unknown size is still
  // chosen when it is the sole candidate.
  WindowFacts unknown_size{9, 42, false, std::nullopt, std::nullopt};
  EXPECT_EQ(choose_window({unknown_size}, 42)->handle, 9u);
}

TEST(WindowCapture, FrameBody) {
  JpegFrame f{"\xff\xd8jpeg", 0x01020304, 7};
  // Both numbers are written as 32-bit little-endian, so 0x01020304 becomes 04 03 02 01, and the
  // JPEG bytes follow unchanged. The length 14 (4 + 4 + 6) is given explicitly because the string
  // would otherwise end at the first zero byte.
  EXPECT_EQ(frame_body(f), std::string("\x04\x03\x02\x01\x07\x00\x00\x00\xff\xd8jpeg", 14));
}

}  // namespace
}  // namespace ostrel::window_capture
