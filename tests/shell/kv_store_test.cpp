// Key-value store files of the page: one open copy per file, saves, change
// notifications and the automatic save.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/core.h>

#include "core/atomic_file.h"
#include "core/json.h"
#include "core/uuid.h"
#include "shell/kv_store.h"

namespace ostrel::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class KvStoreTest : public ::testing::Test {
 protected:
  // A fresh name for each test object, so tests running at the same time never meet each other's
  // files. Nothing here creates the folder; remove_all also accepts one that was never made.
  fs::path dir = fs::temp_directory_path() / ("ostrel-kv-" + uuid_v4());
  void TearDown() override { fs::remove_all(dir); }
  // Reads what is on disk, not the registry's copy in memory. A missing file fails the expectation
  // and gives an empty Json, so the caller's comparison still runs and reports.
  Json file_json(const std::string& name) {
    auto text = read_file(dir / name);
    EXPECT_TRUE(text) << (text ? "" : text.error());
    return text ? parse_json(*text)->value : Json();
  }
};

TEST_F(KvStoreTest, RoundTripWithChangeEvents) {
  StoreRegistry stores(dir);
  std::vector<std::string> changes;
  // Each event becomes one line of text, so a single comparison checks number, order and content
  // together.
  stores.set_change_listener([&](int rid, const std::string& key, bool exists, const JsonValue& value) {
    changes.push_back(fmt::format("{} {} {} {}", rid, key, exists, value.dump()));
  });
  StoreRegistry::LoadOptions manual;
  // No delay means no background save. The check below that the file does not exist yet depends on
  // it.
  manual.auto_save.reset();
  auto rid = stores.load("catalog-config.json", manual);
  ASSERT_TRUE(rid) << rid.error();
  // The "./" spelling names the same file, so it must give back the same rid and not open a second
  // copy.
  EXPECT_EQ(stores.load("./catalog-config.json", manual).value(), *rid);  // one copy per file
  EXPECT_EQ(stores.get_store("catalog-config.json"), *rid);
  ASSERT_TRUE(stores.set(*rid, "catalogPath:42", "/data/Ostrel"));
  ASSERT_TRUE(stores.set(*rid, "catalogPath", "/old"));
  // The value tells whether the key was there. Removing an absent key succeeds with false and
  // sends no event, so four calls make three changes.
  EXPECT_EQ(stores.remove(*rid, "catalogPath").value(), true);
  EXPECT_EQ(stores.remove(*rid, "catalogPath").value(), false);
  EXPECT_FALSE(fs::exists(dir / "catalog-config.json"));  // nothing written before save
  ASSERT_TRUE(stores.save(*rid));
  EXPECT_EQ(file_json("catalog-config.json"), (Json{{"catalogPath:42", "/data/Ostrel"}}));
  EXPECT_EQ(changes, (std::vector<std::string>{
                         fmt::format("{} catalogPath:42 true \"/data/Ostrel\"", *rid),
                         fmt::format("{} catalogPath true \"/old\"", *rid),
                         fmt::format("{} catalogPath false null", *rid),
                     }));
  // Another registry (a later start) reads the saved file back.
  StoreRegistry later(dir);
  auto rid2 = later.load("catalog-config.json", manual);
  ASSERT_TRUE(rid2);
  EXPECT_EQ(later.by_rid(*rid2)->get("catalogPath:42"), Json("/data/Ostrel"));
  EXPECT_EQ(later.by_rid(*rid2)->length(), 1u);
}

TEST_F(KvStoreTest, ClearResetReloadAndBadFiles) {
  StoreRegistry stores(dir);
  StoreRegistry::LoadOptions o;
  o.auto_save.reset();
  // No file exists yet, so the store starts from these defaults.
  o.defaults = Json{{"naming_template", "{patient}"}};
  auto rid = stores.load("export-settings.json", o);
  ASSERT_TRUE(rid);
  auto store = stores.by_rid(*rid);
  EXPECT_EQ(store->get("naming_template"), Json("{patient}"));
  ASSERT_TRUE(stores.set(*rid, "watermark_enabled", true));
  // A reset drops the added key and keeps the default; the clear below removes the default too and
  // leaves length 0.
  ASSERT_TRUE(stores.reset(*rid));
  EXPECT_EQ(store->keys(), std::vector<std::string>{"naming_template"});
  ASSERT_TRUE(stores.clear(*rid));
  EXPECT_EQ(store->length(), 0u);
  // Changes the file behind the open store; reload must take the content from disk.
  ASSERT_TRUE(write_file_atomic(dir / "export-settings.json", R"({"location_folder": "/x"})"));
  ASSERT_TRUE(stores.reload(*rid));
  EXPECT_EQ(store->get("location_folder"), Json("/x"));

  ASSERT_TRUE(write_file_atomic(dir / "broken.json", "[1, 2"));
  auto broken = stores.load("broken.json", o);
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().find("illisible"), std::string::npos);
  // Valid JSON, but a store needs an object at the top, so the load is refused.
  ASSERT_TRUE(write_file_atomic(dir / "array.json", "[1, 2]"));
  EXPECT_FALSE(stores.load("array.json", o));
  EXPECT_FALSE(stores.set(999, "k", 1));
}

TEST_F(KvStoreTest, AutomaticSaveAfterAChange) {
  StoreRegistry stores(dir);
  StoreRegistry::LoadOptions o;
  o.auto_save = 10ms;
  auto rid = stores.load("auto.json", o);
  ASSERT_TRUE(rid);
  ASSERT_TRUE(stores.set(*rid, "a", 1));
  // Wait for the background save (bounded; the delay itself is not measured).
  for (int i = 0; i < 500 && !fs::exists(dir / "auto.json"); ++i) std::this_thread::sleep_for(10ms);
  // The wait gives up after 500 rounds of 10 ms, about 5 s; a file still missing then fails here.
  EXPECT_EQ(file_json("auto.json"), (Json{{"a", 1}}));
  ASSERT_TRUE(stores.set(*rid, "b", 2));
  // flush writes the pending change before it returns, so the file can be read without waiting.
  stores.flush();
  EXPECT_EQ(file_json("auto.json"), (Json{{"a", 1}, {"b", 2}}));
}

}  // namespace
}  // namespace ostrel::shell
