// Canon connection profiles through their eight commands, over the real
// ".profiles.dat" store file of a temporary application-data folder.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <memory>
#include <thread>

#include "capture/ccapi_profiles.h"
#include "catalog/app_test_support.h"
#include "catalog/catalog_test_support.h"
#include "core/time.h"
#include "core/uuid.h"
#include "lib/app.h"
#include "lib/dispatch.h"

namespace ostrel::capture::ccapi {
namespace {

using catalog::testing::read_bytes;
using catalog::testing::TempDir;
using catalog::testing::write_bytes;
using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// The folder, the app and the dispatcher are built anew for each test. Member order matters: dir_
// comes before app_, whose initialiser uses its path, and dispatcher_ is built from app_.
class CcapiProfiles : public ::testing::Test {
 protected:
  CcapiProfiles() : app_(catalog::testing::app_folders_in(dir_.path())) {
    dispatcher_ = std::make_unique<Dispatcher>(app_);
    register_ccapi_profile_commands(*dispatcher_);
  }
  // The destructor body runs before the members are destroyed, so the runtime is shut down while
  // the dispatcher, the app and the temporary folder still exist.
  ~CcapiProfiles() override { app_.runtime().shutdown(); }

  struct Answer {
    bool ok = false;
    json value;
    std::string error;
  };
  // Arguments travel as JSON text, so the dispatcher's own argument parsing is tested too. The
  // body is parsed only on success, because an error body is a bare message on which json::parse
  // would throw.
  Answer call(std::string_view name, const json& args = json::object()) {
    auto a = dispatcher_->call_now(name, args.dump());
    Answer out{a.ok, json(), a.ok ? std::string() : a.body};
    if (a.ok) out.value = json::parse(a.body);
    return out;
  }
  json ok(std::string_view name, const json& args = json::object()) {
    auto a = call(name, args);
    EXPECT_TRUE(a.ok) << name << ": " << a.error;
    return a.value;
  }
  std::string err(std::string_view name, const json& args = json::object()) {
    auto a = call(name, args);
    EXPECT_FALSE(a.ok) << name << " answered " << a.value.dump();
    return a.error;
  }
  fs::path store() const { return profiles_store(app_); }
  json file() const { return json::parse(read_bytes(store())); }
  json create(const std::string& name, const std::string& ip = "192.168.1.20") {
    return ok("create_ccapi_profile",
              {{"name", name}, {"description", "Salle 1"}, {"ip", ip}, {"port", 8080}, {"apiVersion", "ver100"}});
  }

  TempDir dir_;
  App app_;
  std::unique_ptr<Dispatcher> dispatcher_;
};

// Key order of an answered profile. Comparing against it is meaningful because ordered_json keeps
// keys in the order of the text, where plain nlohmann::json would sort them.
const std::vector<std::string> kKeys{"id",           "name",          "description",  "ip",
                                     "port",         "api_version",   "device_model", "device_serial",
                                     "last_used_at", "created_at",    "updated_at"};

std::vector<std::string> keys_of(const json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

TEST_F(CcapiProfiles, CreateStoresTheRecordUnderItsIdAndAnswersIt) {
  // The odd address shows that octets are checked as numbers but stored as text: 001 and +20 pass
  // the range check and come back unchanged.
  auto p = ok("create_ccapi_profile", {{"name", "  Boîtier bloc  "},
                                       {"ip", "192.168.001.+20"},
                                       {"port", 8080},
                                       {"apiVersion", "ver130"}});
  EXPECT_EQ(keys_of(p), kKeys);
  EXPECT_TRUE(is_uuid_text(p["id"].get<std::string>()));
  EXPECT_EQ(p["id"].get<std::string>().size(), 36u);
  EXPECT_EQ(p["name"], "  Boîtier bloc  ");       // spaces kept
  EXPECT_EQ(p["ip"], "192.168.001.+20");          // not normalised
  EXPECT_EQ(p["description"], nullptr);
  EXPECT_EQ(p["device_model"], nullptr);
  EXPECT_EQ(p["device_serial"], nullptr);
  EXPECT_EQ(p["last_used_at"], nullptr);
  // One time stamp has to serve both fields; two separate clock reads could straddle a second and
  // make this fail now and then.
  EXPECT_EQ(p["created_at"], p["updated_at"]);
  auto created = p["created_at"].get<std::string>();
  EXPECT_EQ(created.size(), 20u) << created;  // YYYY-MM-DDTHH:MM:SSZ
  EXPECT_EQ(created.back(), 'Z');
  EXPECT_TRUE(parse_rfc3339(created));

  auto stored = file();
  ASSERT_EQ(stored.size(), 1u);
  // Both sides go through the sorting nlohmann::json, because ordered_json compares objects in key
  // order and the order of keys in the file is not what this checks.
  EXPECT_EQ(nlohmann::json::parse(stored[p["id"].get<std::string>()].dump()), nlohmann::json::parse(p.dump()));
  EXPECT_EQ(ok("get_ccapi_profile", {{"id", p["id"]}}), p);
  // An unknown id gives null, not an error, unlike the update commands, which fail with "Profile
  // not found".
  EXPECT_EQ(ok("get_ccapi_profile", {{"id", "inconnu"}}), nullptr);

  // Two profiles may share a name.
  auto twin = create("Boîtier bloc");
  auto twin2 = create("Boîtier bloc");
  EXPECT_NE(twin["id"], twin2["id"]);
  EXPECT_EQ(file().size(), 3u);
}

TEST_F(CcapiProfiles, ValidationTextsInOrderAndNothingWritten) {
  // Fifty characters but 55 bytes in UTF-8, as the five accented letters take two bytes apiece. It
  // must be accepted, which shows that the limit counts characters; fifty + "y" below is refused.
  const std::string fifty = "Éàçüö" + std::string(45, 'x');
  ASSERT_TRUE(ok("create_ccapi_profile", {{"name", fifty}, {"ip", "10.0.0.1"}, {"port", 1}, {"apiVersion", "ver110"}})
                  .is_object());
  // The accepted profile has created the store. With it removed, the file's absence further down
  // proves that the refused calls wrote nothing.
  fs::remove(store());
  struct Case {
    std::string name, ip;
    int port;
    std::string api, error;
  };
  // The row with four bad values reports the name, so the name is checked before the rest. The
  // address is split on dots first: "10.0.0.1." has five parts and fails on the count, while
  // "10..0.1" has four and fails on its empty octet. An octet is quoted back as typed, hence the
  // two spaces before the 1.
  const std::vector<Case> cases{
      {"   ", "10.0.0.1", 80, "ver100", "Profile name cannot be empty"},
      {"\u3000\t", "10.0.0.1", 80, "ver100", "Profile name cannot be empty"},
      {fifty + "y", "10.0.0.1", 80, "ver100", "Profile name too long (max 50 characters)"},
      {"", "pas une adresse", 0, "x", "Profile name cannot be empty"},  // the name first
      {"A", "10.0.1", 80, "ver100", "IP must have 4 octets"},
      {"A", "10.0.0.1.", 80, "ver100", "IP must have 4 octets"},
      {"A", "", 80, "ver100", "IP must have 4 octets"},
      {"A", "10.0.256.1", 80, "ver100", "Invalid IP octet: 256"},
      {"A", "10.-1.0.1", 80, "ver100", "Invalid IP octet: -1"},
      {"A", "10. 1.0.1", 80, "ver100", "Invalid IP octet:  1"},
      {"A", "10.a.0.1", 80, "ver100", "Invalid IP octet: a"},
      {"A", "10..0.1", 80, "ver100", "Invalid IP octet: "},
      {"A", "10.+.0.1", 80, "ver100", "Invalid IP octet: +"},
      {"A", "10.0.0.1", 0, "ver100", "Port must be 1-65535"},
      {"A", "10.0.0.1", 80, "VER100", "Invalid API version. Must be ver100, ver110, ver120, or ver130"},
      {"A", "10.0.0.1", 80, "ver140", "Invalid API version. Must be ver100, ver110, ver120, or ver130"},
  };
  for (const auto& c : cases) {
    json args{{"name", c.name}, {"ip", c.ip}, {"port", c.port}, {"apiVersion", c.api}};
    EXPECT_EQ(err("create_ccapi_profile", args), c.error) << args.dump();
    // The same arguments with an id that no profile has: the update must still give the validation
    // message, so validation comes before the lookup that would answer "Profile not found".
    args["id"] = "inconnu";
    EXPECT_EQ(err("update_ccapi_profile", args), c.error) << args.dump();
  }
  EXPECT_FALSE(fs::exists(store()));
  // The dispatcher refuses a port outside 0..65535 before the command runs.
  EXPECT_NE(err("create_ccapi_profile", {{"name", "A"}, {"ip", "10.0.0.1"}, {"port", 70000}, {"apiVersion", "ver100"}})
                .find("invalid args `port` for command `create_ccapi_profile`"),
            std::string::npos);
  // Port 0 fits the dispatcher's range and reaches the command's own check, whereas 70000 is
  // stopped earlier with another text; neither path may create the file.
  EXPECT_FALSE(fs::exists(store()));
}

TEST_F(CcapiProfiles, UpdatesKeepWhatTheyDoNotChange) {
  auto p = create("Bloc A");
  std::string id = p["id"];
  EXPECT_EQ(ok("update_ccapi_profile_device_info", {{"id", id}, {"deviceModel", "EOS R6"}, {"deviceSerial", ""}}),
            nullptr);
  EXPECT_EQ(ok("update_ccapi_profile_last_used", {{"id", id}}), nullptr);
  auto used = ok("get_ccapi_profile", {{"id", id}});
  EXPECT_EQ(used["device_model"], "EOS R6");
  EXPECT_EQ(used["device_serial"], "");  // empty text, not null
  EXPECT_EQ(used["last_used_at"], used["updated_at"]);

  // Without a description the stored one is cleared; the rest is kept.
  auto changed = ok("update_ccapi_profile",
                    {{"id", id}, {"name", "Bloc B"}, {"ip", "10.1.2.3"}, {"port", 80}, {"apiVersion", "ver120"}});
  EXPECT_EQ(keys_of(changed), kKeys);
  EXPECT_EQ(changed["id"], id);
  EXPECT_EQ(changed["name"], "Bloc B");
  EXPECT_EQ(changed["description"], nullptr);
  EXPECT_EQ(changed["ip"], "10.1.2.3");
  EXPECT_EQ(changed["port"], 80);
  EXPECT_EQ(changed["api_version"], "ver120");
  EXPECT_EQ(changed["device_model"], "EOS R6");
  EXPECT_EQ(changed["device_serial"], "");
  // Usage, device and creation data are not arguments of this update, so they must be carried over
  // from the stored record.
  EXPECT_EQ(changed["last_used_at"], used["last_used_at"]);
  EXPECT_EQ(changed["created_at"], p["created_at"]);
  EXPECT_EQ(ok("get_ccapi_profile", {{"id", id}}), changed);

  for (auto [name, args] : std::vector<std::pair<std::string, json>>{
           {"update_ccapi_profile",
            {{"id", "x"}, {"name", "A"}, {"ip", "10.0.0.1"}, {"port", 80}, {"apiVersion", "ver100"}}},
           {"update_ccapi_profile_device_info", {{"id", "x"}, {"deviceModel", "m"}, {"deviceSerial", "s"}}},
           {"update_ccapi_profile_last_used", {{"id", "x"}}}})
    EXPECT_EQ(err(name, args), "Profile not found") << name;

  EXPECT_EQ(ok("delete_ccapi_profile", {{"id", id}}), nullptr);
  EXPECT_EQ(ok("delete_ccapi_profile", {{"id", id}}), nullptr);  // no entry: no error
  EXPECT_EQ(ok("get_ccapi_profile", {{"id", id}}), nullptr);
  EXPECT_EQ(ok("list_ccapi_profiles"), json::array());
}

TEST_F(CcapiProfiles, ListOrderUsedFirstThenNewest) {
  auto record = [](const std::string& id, const std::string& created, const json& used) {
    return json{{"id", id},           {"name", id},         {"description", nullptr}, {"ip", "10.0.0.1"},
                {"port", 8080},       {"api_version", "ver100"}, {"device_model", nullptr},
                {"device_serial", nullptr}, {"last_used_at", used}, {"created_at", created}, {"updated_at", created}};
  };
  // The entries are written in id order, a to g, and the expected list is d, b, c, a, so neither
  // file order nor id order can pass for the right sort. Record d has the oldest creation time yet
  // comes first, because last use outranks creation.
  json store{{"a-yesterday", record("a-yesterday", "2026-12-16T08:00:00Z", nullptr)},
             {"b-used-9", record("b-used-9", "2026-12-01T08:00:00Z", "2026-12-17T09:00:00Z")},
             {"c-today", record("c-today", "2026-12-17T07:00:00Z", nullptr)},
             {"d-used-10", record("d-used-10", "2026-11-01T08:00:00Z", "2026-12-17T10:00:00Z")},
             // Unreadable records: no created_at, a port out of range, not an object.
             {"e-broken", {{"id", "e-broken"}, {"name", "x"}, {"ip", "10.0.0.1"}, {"port", 1},
                           {"api_version", "ver100"}, {"updated_at", "2026-12-17T07:00:00Z"}}},
             {"f-port", record("f-port", "2026-12-17T07:00:00Z", nullptr)},
             {"g-array", json::array({1, 2})}};
  store["f-port"]["port"] = 70000;
  // Optional keys may be missing altogether, and unknown keys are ignored.
  store["c-today"].erase("device_model");
  store["c-today"]["extra"] = true;
  write_bytes(this->store(), store.dump(2));

  auto listed = ok("list_ccapi_profiles");
  std::vector<std::string> ids;
  for (const auto& p : listed) ids.push_back(p["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"d-used-10", "b-used-9", "c-today", "a-yesterday"}));
  // Record c comes back with the fixed key set: the erased device_model returns as null in its
  // usual place, and extra is not passed on.
  EXPECT_EQ(keys_of(listed[2]), kKeys);
  EXPECT_EQ(listed[2]["device_model"], nullptr);

  // A broken record reads as absent, but a change to it fails with its own message, since the
  // entry does exist and "Profile not found" would be untrue.
  EXPECT_EQ(ok("get_ccapi_profile", {{"id", "e-broken"}}), nullptr);
  EXPECT_EQ(err("update_ccapi_profile_last_used", {{"id", "e-broken"}}), "Invalid profile data");
  EXPECT_EQ(err("update_ccapi_profile_device_info", {{"id", "g-array"}, {"deviceModel", "m"}, {"deviceSerial", "s"}}),
            "Invalid profile data");
  EXPECT_EQ(err("update_ccapi_profile",
                {{"id", "f-port"}, {"name", "A"}, {"ip", "10.0.0.1"}, {"port", 80}, {"apiVersion", "ver100"}}),
            "Invalid profile data");
  // Deleting needs just the key, so a record that cannot be read can still be removed.
  EXPECT_EQ(ok("delete_ccapi_profile", {{"id", "e-broken"}}), nullptr);
  EXPECT_FALSE(file().contains("e-broken"));
  // Seven entries less one: f-port and g-array are still there, so rewriting the store keeps the
  // records that the list leaves out.
  EXPECT_EQ(file().size(), 6u);
}

TEST_F(CcapiProfiles, AnUnreadableStoreIsReportedAndKept) {
  create("Bloc A");
  const std::string garbage = "{\"abc\": [1, 2,, pas du JSON";
  write_bytes(store(), garbage);
  // These seven commands need the store; test_ccapi_connection is tried at the end. The arguments
  // are valid, so that the failure comes from the file and not from validation.
  auto commands = std::vector<std::pair<std::string, json>>{
      {"list_ccapi_profiles", json::object()},
      {"get_ccapi_profile", {{"id", "x"}}},
      {"create_ccapi_profile", {{"name", "B"}, {"ip", "10.0.0.1"}, {"port", 80}, {"apiVersion", "ver100"}}},
      {"update_ccapi_profile", {{"id", "x"}, {"name", "B"}, {"ip", "10.0.0.1"}, {"port", 80}, {"apiVersion", "ver100"}}},
      {"update_ccapi_profile_device_info", {{"id", "x"}, {"deviceModel", "m"}, {"deviceSerial", "s"}}},
      {"update_ccapi_profile_last_used", {{"id", "x"}}},
      {"delete_ccapi_profile", {{"id", "x"}}}};
  for (const auto& [name, args] : commands)
    EXPECT_EQ(err(name, args).rfind("Fichier .profiles.dat illisible: ", 0), 0u) << name;
  // A JSON value that is not an object is no store either.
  write_bytes(store(), "[1, 2]");
  EXPECT_EQ(err("list_ccapi_profiles").rfind("Fichier .profiles.dat illisible: ", 0), 0u);
  write_bytes(store(), garbage);
  // A file that cannot be read at all.
  fs::remove(store());
  // A directory in the file's place exists but cannot be read as a file, which gives the read
  // message rather than the one for bad JSON. A missing file would not do, as profiles can be
  // created without one.
  fs::create_directory(store());
  EXPECT_EQ(err("list_ccapi_profiles").rfind("Erreur lecture du fichier .profiles.dat: ", 0), 0u);
  fs::remove(store());
  write_bytes(store(), garbage);
  EXPECT_EQ(read_bytes(store()), garbage);  // nothing written over it
  // The connection check needs no store.
  EXPECT_EQ(ok("test_ccapi_connection", {{"ip", "10.0.0.1"}, {"port", 8080}, {"apiVersion", "ver100"}}).dump(),
            R"({"message":"Connection test should be performed in JavaScript with proxyFetch","status":"test_mode"})");
}

TEST_F(CcapiProfiles, ConnectionCheckValidatesAddressPortAndVersionOnly) {
  EXPECT_EQ(err("test_ccapi_connection", {{"ip", "10.0.0"}, {"port", 8080}, {"apiVersion", "ver100"}}),
            "IP must have 4 octets");
  EXPECT_EQ(err("test_ccapi_connection", {{"ip", "10.0.0.1"}, {"port", 0}, {"apiVersion", "ver100"}}),
            "Port must be 1-65535");
  EXPECT_EQ(err("test_ccapi_connection", {{"ip", "10.0.0.1"}, {"port", 1}, {"apiVersion", "ver"}}),
            "Invalid API version. Must be ver100, ver110, ver120, or ver130");
  EXPECT_EQ(ok("test_ccapi_connection", {{"ip", "010.000.000.+1"}, {"port", 65535}, {"apiVersion", "ver130"}})["status"],
            "test_mode");
  EXPECT_FALSE(fs::exists(store()));
}

// Calls the store functions directly from four threads. Creating and updating both have to read,
// change and write the one shared file, so without mutual exclusion a thread could write back a
// copy that lacks another's profile.
TEST_F(CcapiProfiles, ParallelChangesLoseNothing) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([this, t] {
      for (int i = 0; i < 10; ++i) {
        ProfileInput in{"P" + std::to_string(t * 10 + i), std::nullopt, "10.0.0.1", 80, "ver100"};
        auto p = create_profile(store(), in);
        // ASSERT leaves only this lambda, which ends the one thread; the failure is still
        // recorded, and the count below can come out short as well.
        ASSERT_TRUE(p) << p.error();
        // A profile lost to another thread's write would show here at once, as the update would
        // not find it.
        ASSERT_TRUE(update_last_used(store(), p->id));
      }
    });
  for (auto& t : threads) t.join();
  auto listed = load_profiles(store());
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->size(), 40u);
  struct stat st {};
  ASSERT_EQ(::stat(store().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace ostrel::capture::ccapi
