// The Nikon state files: photo buffer index and last handles, camera
// profiles, client identity; and their behaviour under concurrent writers.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <fstream>

#include <set>
#include <thread>

#include "catalog/catalog_test_support.h"
#include "nikon/buffer.h"
#include "nikon/client_id.h"
#include "nikon/profiles.h"

namespace ostrel::nikon {
namespace {

namespace fs = std::filesystem;
using catalog::testing::TempDir;
using nlohmann::json;

// Tests the photo buffer, camera profile and client identity stores directly on temporary folders,
// without a camera. Raw reads and writes around the store calls pin the exact file forms and plant
// damaged files. A missing file reads as empty, or for the identity is created, whereas a damaged
// one is refused and left in place; the last handles are the exception and are simply replaced.
// The threaded tests require each read, change and write of a file to act as one step, so that no
// writer undoes another.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
// Creates the parent folders and replaces any previous content. The temporary stream closes at the
// end of its statement, so the bytes can be read back at once.
void spit(const fs::path& p, std::string_view s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

TEST(PhotoBuffer, IndexLifecycle) {
  TempDir dir;
  fs::path folder = dir / "nikon_buffer";
  auto empty = buffer::load(folder);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // Loading must not create the index; only a change writes it.
  EXPECT_FALSE(fs::exists(folder / "index.json"));

  auto a = buffer::BufferEntry::make("DSC_0001.NEF", "100NIKON", "20250301T091542", 1234, "Z 6_2");
  // Same name, folder, date and size as the first entry, yet both are kept: entries are told apart
  // by their generated id, not by their photo data.
  auto b = buffer::BufferEntry::make("DSC_0001.NEF", "100NIKON", "20250301T091542", 1234, "Z 6_2");
  ASSERT_TRUE(buffer::add(folder, a));
  ASSERT_TRUE(buffer::add(folder, b));
  auto two = buffer::load(folder);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].id, a.id);
  EXPECT_EQ((*two)[1].id, b.id);

  // Pretty form, keys in declared order, "Z" times.
  auto text = slurp(folder / "index.json");
  EXPECT_TRUE(text.starts_with("{\n  \"entries\": [\n    {\n      \"id\": "));
  EXPECT_LT(text.find("\"filename\""), text.find("\"folder\""));
  EXPECT_LT(text.find("\"camera\""), text.find("\"importedSessions\""));
  EXPECT_NE(text.find("Z\""), std::string::npos);
  // The file ends at the closing brace, with no newline after it.
  EXPECT_NE(text.back(), '\n');

  auto m1 = buffer::mark_imported(folder, a.id, "s1");
  auto m2 = buffer::mark_imported(folder, a.id, "s1");
  auto m3 = buffer::mark_imported(folder, a.id, "s2");
  // The result has two levels: the outer one says whether the index could be read and written, the
  // inner one whether the id exists. An unknown id is therefore a success holding nothing.
  ASSERT_TRUE(m3 && *m3);
  // Marking is idempotent: "s1" given twice is listed once, and sessions stay in the order they
  // were first marked.
  EXPECT_EQ((*m3)->imported_sessions, (std::vector<std::string>{"s1", "s2"}));
  auto none = buffer::mark_imported(folder, "nope", "s1");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  spit(a.file_path(folder), "photo");
  spit(a.thumb_path(folder), "thumb");
  spit(b.file_path(folder), "photo b");
  // The unknown id is skipped and not counted, so the result is 1 for two ids. Removing an entry
  // also deletes its photo and thumbnail, and must leave the other entry's file alone.
  auto removed = buffer::remove(folder, {a.id, "no-such-id"});
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 1u);
  EXPECT_FALSE(fs::exists(a.file_path(folder)));
  EXPECT_FALSE(fs::exists(a.thumb_path(folder)));
  EXPECT_TRUE(fs::exists(b.file_path(folder)));
  EXPECT_EQ(buffer::load(folder)->size(), 1u);
}

TEST(PhotoBuffer, StoredNamesAndItems) {
  TempDir dir;
  buffer::BufferEntry e;
  e.id = "u";
  // The stored name is the id plus the last extension in lower case: "A.b.JpG" gives "u.jpg".
  // Without a dot the extension is "bin", while a trailing dot leaves it empty, giving "u.".
  for (auto [name, file] : std::vector<std::pair<std::string, std::string>>{
           {"DSC_0001.NEF", "u.nef"}, {"README", "u.bin"}, {"A.b.JpG", "u.jpg"}, {"trail.", "u."}}) {
    e.filename = name;
    EXPECT_EQ(e.file_path(dir.path()).filename().string(), file) << name;
  }
  e.filename = "DSC_0001.JPG";
  auto item = buffer::buffer_item(e, dir.path());
  // The item looks on disk at each call: thumbPath is null until the thumbnail exists, then holds
  // its full path.
  EXPECT_TRUE(item["thumbPath"].is_null());
  EXPECT_EQ(item["filePath"], (dir / "u.jpg").string());
  spit(dir / "u.thumb.jpg", "t");
  item = buffer::buffer_item(e, dir.path());
  EXPECT_EQ(item["thumbPath"], (dir / "u.thumb.jpg").string());
  std::vector<std::string> keys;
  for (auto it = item.begin(); it != item.end(); ++it) keys.push_back(it.key());
  // Insertion order is part of the form. A plain nlohmann::json object would sort its keys, so the
  // item needs the order-keeping type.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "filename", "folder", "captureDate", "size", "camera", "downloadedAt",
                                            "importedSessions", "filePath", "thumbPath"}));
}

TEST(PhotoBuffer, DamagedIndexIsRefusedAndKept) {
  TempDir dir;
  fs::path folder = dir / "b";
  // In turn: an empty file, an entry lacking fields, text after the object, an array at the top
  // and a repeated key.
  for (std::string bad : {"", "{\"entries\": [{\"id\": \"x\"}]}", "{\"entries\": []} trailing", "[]",
                          "{\"entries\": [], \"entries\": []}"}) {
    spit(folder / "index.json", bad);
    EXPECT_FALSE(buffer::load(folder)) << bad;
    EXPECT_FALSE(buffer::add(folder, buffer::BufferEntry::make("a.jpg", "", "", 1, "c"))) << bad;
    EXPECT_FALSE(buffer::remove(folder, {"x"})) << bad;
    // Even add must refuse. Treating a damaged index as empty would write a new one over it and
    // lose the record of every photo listed there.
    EXPECT_EQ(slurp(folder / "index.json"), bad);
  }
  // Missing importedSessions reads as empty; unknown keys are ignored.
  spit(folder / "index.json",
       R"({"entries": [{"id": "x", "filename": "a.jpg", "folder": "", "captureDate": "", "size": 3, "camera": "c",
           "downloadedAt": "2025-03-01T10:15:42+01:00", "extra": 1}]})");
  auto l = buffer::load(folder);
  ASSERT_TRUE(l) << l.error();
  EXPECT_TRUE((*l)[0].imported_sessions.empty());
  // Times are brought to UTC when read: 10:15:42 at +01:00 is written back as 09:15:42Z.
  EXPECT_EQ((*l)[0].to_json()["downloadedAt"], "2025-03-01T09:15:42Z");
}

TEST(PhotoBuffer, LastHandles) {
  TempDir dir;
  fs::path folder = dir / "b";
  ASSERT_TRUE(buffer::note_handle(folder, "Zeta", 5));
  // A lower handle does not replace a higher one, so "Zeta" stays at 5 after 5 and then 3.
  ASSERT_TRUE(buffer::note_handle(folder, "Zeta", 3));
  ASSERT_TRUE(buffer::note_handle(folder, "Alpha", 7));
  // Handle 0 is accepted but not recorded, so "New" has no last handle and does not appear in the
  // file.
  ASSERT_TRUE(buffer::note_handle(folder, "New", 0));
  EXPECT_EQ(buffer::last_handle(folder, "Zeta"), 5u);
  EXPECT_EQ(buffer::last_handle(folder, "New"), std::nullopt);
  // Cameras are written in name order, not in the order they were noted.
  EXPECT_EQ(slurp(folder / "cameras.json"), "{\n  \"Alpha\": 7,\n  \"Zeta\": 5\n}");
  spit(folder / "cameras.json", "{\"Zeta\": -1");
  EXPECT_EQ(buffer::last_handle(folder, "Zeta"), std::nullopt);
  // Unlike the index, a damaged cameras.json is no error: it reads as having no handles, and the
  // next note replaces it, keeping only the new camera.
  ASSERT_TRUE(buffer::note_handle(folder, "Beta", 2));
  EXPECT_EQ(slurp(folder / "cameras.json"), "{\n  \"Beta\": 2\n}");
}

TEST(PhotoBuffer, ConcurrentWritersKeepEveryEntry) {
  TempDir dir;
  fs::path folder = dir / "b";
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      // ASSERT_TRUE leaves only this lambda, not the test, so the final count is what catches
      // missing entries.
      for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(buffer::add(folder, buffer::BufferEntry::make(std::to_string(t * 100 + i) + ".jpg", "", "", 1, "c")));
    });
  for (auto& th : threads) th.join();
  // Eight threads of ten adds make 80. If two writers loaded the same index, the later write would
  // drop the other's entry and the count would fall short.
  EXPECT_EQ(buffer::load(folder)->size(), 80u);
}

// ---- profiles --------------------------------------------------------------------

Guid guid_of(std::uint8_t seed) {
  Guid g{};
  // Seed 1 gives the bytes 1 to 16, so different seeds give different GUIDs; the cast wraps values
  // past 255.
  for (int i = 0; i < 16; ++i) g[i] = static_cast<std::uint8_t>(seed + i);
  return g;
}

TEST(Profiles, RecordTouchDelete) {
  TempDir dir;
  auto path = profiles::profiles_path(dir.path());
  EXPECT_EQ(path, dir / "nikon" / "profiles.json");
  EXPECT_TRUE(profiles::load_all(path)->empty());
  EXPECT_EQ(profiles::remove(path, "x"), false);
  EXPECT_FALSE(fs::exists(path));

  auto first = profiles::record_pairing_success(path, "Z 6_2", guid_of(1), "192.168.1.20:15740", "Z._ptp._tcp.local.");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->camera_guid_hex, guid_hex(guid_of(1)));
  // The GUID identifies the camera: pairing it again keeps the id and creation time but takes the
  // new name and address.
  auto again = profiles::record_pairing_success(path, "Z 6_2 bis", guid_of(1), "192.168.1.30:15740", "");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, first->id);
  EXPECT_EQ(again->created_at, first->created_at);
  EXPECT_EQ(again->last_addr, "192.168.1.30:15740");
  // The same name with another GUID is another camera and gets its own profile.
  ASSERT_TRUE(profiles::record_pairing_success(path, "Z 6_2", guid_of(2), "192.168.1.40:15740", ""));
  auto all = profiles::load_all(path);
  ASSERT_EQ(all->size(), 2u);
  // The updated profile keeps its place in the list instead of moving to the end.
  EXPECT_EQ((*all)[0].camera_name, "Z 6_2 bis");

  // touch of an unknown id writes nothing.
  auto before = fs::last_write_time(path);
  auto bytes = slurp(path);
  ASSERT_TRUE(profiles::touch(path, "unknown"));
  EXPECT_EQ(slurp(path), bytes);
  // Equal bytes alone would not reveal a rewrite with the same content; the modification time
  // does.
  EXPECT_EQ(fs::last_write_time(path), before);

  EXPECT_EQ(profiles::remove(path, first->id), true);
  EXPECT_EQ(profiles::load_all(path)->size(), 1u);
  std::string upper = first->id;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(profiles::remove(path, upper), false);
}

TEST(Profiles, FileForms) {
  TempDir dir;
  auto path = dir / "nikon" / "profiles.json";
  spit(path, "");
  EXPECT_TRUE(profiles::load_all(path)->empty());
  // Only a file of zero bytes counts as an empty list. A single newline is already content and
  // fails as JSON.
  spit(path, "\n");
  auto blank = profiles::load_all(path);
  ASSERT_FALSE(blank);
  EXPECT_TRUE(blank.error().starts_with("nikon profiles.json: "));
  spit(path, R"({"profiles": [{"id": "a"}]})");
  EXPECT_TRUE(profiles::load_all(path).error().starts_with("nikon profiles.json: "));
  // Two stored profiles with one id both go.
  std::string p = R"({"id": "same", "cameraName": "A", "cameraGuidHex": "x", "lastAddr": "1.2.3.4:5",
                      "bonjourFullname": "", "createdAt": "2025-01-01T00:00:00Z", "lastUsedAt": "2025-01-01T00:00:00Z"})";
  spit(path, "{\"profiles\": [" + p + ", " + p + "]}");
  EXPECT_EQ(profiles::remove(path, "same"), true);
  EXPECT_EQ(slurp(path), "{\n  \"profiles\": []\n}");
}

TEST(Profiles, ConcurrentChangesNeverUndoEachOther) {
  // A delete running while reconnections refresh other profiles must stay
  // deleted, and every refresh must land.
  TempDir dir;
  auto path = profiles::profiles_path(dir.path());
  std::vector<std::string> ids;
  for (std::uint8_t i = 0; i < 20; ++i) {
    Guid g = guid_of(0);
    // The GUIDs differ in the last byte alone, which is enough for twenty separate profiles;
    // identical ones would merge into one.
    g[15] = i;
    ids.push_back(profiles::record_pairing_success(path, "cam", g, "1.2.3.4:5", "")->id);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 10; ++t) {
    // The first ten profiles are deleted while the last ten are refreshed, so the threads share
    // the file but never a profile. A refresh that loaded the list before a delete and saved it
    // afterwards would bring the deleted profile back.
    threads.emplace_back([&, t] { ASSERT_TRUE(profiles::remove(path, ids[t])); });
    threads.emplace_back([&, t] {
      for (int k = 0; k < 5; ++k) ASSERT_TRUE(profiles::touch(path, ids[10 + t]));
    });
  }
  for (auto& th : threads) th.join();
  auto all = profiles::load_all(path);
  ASSERT_EQ(all->size(), 10u);
  // The comparison is strict, so stored times must be fine enough to separate a creation from a
  // refresh moments later.
  for (const auto& p : *all) EXPECT_TRUE(p.last_used_at > p.created_at) << p.id;
}

// ---- client identity ----------------------------------------------------------------

TEST(ClientIdentity, CreatedOnceThenRead) {
  TempDir dir;
  auto path = dir / "nikon" / "client-id.bin";
  auto fresh = load_or_inherit(path);
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(fresh->second, IdentityOrigin::FreshlyGenerated);
  // These bits mark a random version 4 GUID: the high half of byte 6 is 4 and the top two bits of
  // byte 8 are binary 10. For example, 0x4A >> 4 is 4 and 0xB3 >> 6 is 2.
  EXPECT_EQ(fresh->first.guid[6] >> 4, 4);
  EXPECT_EQ(fresh->first.guid[8] >> 6, 2);
  // The file is the 16 raw GUID bytes followed by the hostname, with no length or terminator: a
  // 7-byte name makes 23 bytes.
  EXPECT_EQ(fs::file_size(path), 16 + fresh->first.hostname.size());
  auto again = load_or_inherit(path);
  EXPECT_EQ(again->second, IdentityOrigin::ExistingLocalFile);
  EXPECT_EQ(again->first.guid, fresh->first.guid);
  EXPECT_EQ(again->first.hostname, fresh->first.hostname);
  EXPECT_EQ(origin_key(IdentityOrigin::FreshlyGenerated), "freshlyGenerated");
  EXPECT_EQ(origin_debug(IdentityOrigin::InheritedFromWtuRegistry), "InheritedFromWtu(WindowsRegistryZeruDovivi)");
}

TEST(ClientIdentity, FileForms) {
  TempDir dir;
  auto path = dir / "client-id.bin";
  spit(path, std::string(16, '\x01'));
  // Exactly 16 bytes is the shortest valid file and means an empty hostname.
  EXPECT_EQ(load_or_inherit(path)->first.hostname, "");
  spit(path, std::string(16, '\x01') + "poste 3 \n");
  // The hostname is taken as stored; the trailing space and newline are not trimmed.
  EXPECT_EQ(load_or_inherit(path)->first.hostname, "poste 3 \n");
  spit(path, std::string(15, '\x01'));
  EXPECT_EQ(load_or_inherit(path).error(), "client identity file is shorter than the 16-byte GUID");
  // The byte 0xFF never occurs in UTF-8, so the hostname is refused even though the GUID is
  // complete.
  spit(path, std::string(16, '\x01') + "\xFF");
  EXPECT_EQ(load_or_inherit(path).error(), "hostname segment is not UTF-8");
  EXPECT_EQ(slurp(path), std::string(16, '\x01') + "\xFF");  // never replaced
}

TEST(ClientIdentity, SimultaneousFirstUsesShareOneGuid) {
  TempDir dir;
  auto path = dir / "nikon" / "client-id.bin";
  // Sized before the threads start, so each one writes its own slot and needs no lock.
  std::vector<Guid> seen(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      auto id = load_or_inherit(path);
      ASSERT_TRUE(id) << id.error();
      seen[t] = id->first.guid;
    });
  for (auto& th : threads) th.join();
  for (const auto& g : seen) EXPECT_EQ(g, seen[0]);
  // The file must hold the GUID that every thread received. Otherwise a thread could go on using
  // an identity that another had already overwritten.
  EXPECT_EQ(load_or_inherit(path)->first.guid, seen[0]);
}

}  // namespace
}  // namespace ostrel::nikon
