// The capture guide: the next step through a sequence of imports, pins, the
// off switch, photos in the trash, and the missing views.
#include <sys/stat.h>

#include "sessions/capture_guide.h"
#include "sessions/sessions_fixture.h"

namespace ostrel::catalog::testing {
namespace {

using nlohmann::json;

// Drives the capture guide's commands and assign_new_photo on session s1, whose scenario sc has
// the steps st0, st1 and st2; the scenario other has the single step ot0. Tests feed photos in
// through import and read the outcome back through status or step_of, changing rows with plain SQL
// where they need a special state. Pins and the on/off switch are held in guide_, apart from the
// catalog, so what an import returns depends on the calls made before it. Some tests poison the
// lock around that state to see which calls fail and which fall back to defaults.
class CaptureGuide : public SessionsFixture {
 protected:
  void SetUp() override {
    add_patient("p1");
    add_session("s1", "p1");
    exec(db(),
         "INSERT INTO shooting_scenarios (id, name) VALUES ('sc', 'Trois vues'), ('other', 'Autre');"
         "INSERT INTO shooting_scenario_steps (id, scenario_id, name, position) VALUES "
         "('st0', 'sc', 'Face', 0), ('st1', 'sc', 'Profil', 1), ('st2', 'sc', 'Sourire', 2), "
         "('ot0', 'other', 'Autre vue', 0);"
         "UPDATE sessions SET scenario_id = 'sc' WHERE id = 's1';");
  }
  // What the import does for each photo it inserts.
  std::optional<std::string> import(const std::string& photo) {
    // The photo row has to exist first, since assign_new_photo gets only ids and records the step
    // on that row.
    add_photo(photo, "s1");
    auto slot = capture_guide::assign_new_photo(*guide_, db(), "s1", photo);
    EXPECT_TRUE(slot) << slot.error();
    // An error and "no step" both come back as nullopt, but an error has already failed the
    // expectation above, so a test comparing with nullopt still tells them apart.
    if (!slot || !*slot) return std::nullopt;
    return (*slot)->step_id;
  }
  json status() { return ok("capture_guide_status", {{"sessionId", "s1"}}); }
};

TEST_F(CaptureGuide, ImportsFillTheStepsInOrder) {
  EXPECT_EQ(status(), json({{"currentStep", {{"position", 0}, {"stepId", "st0"}, {"stepName", "Face"}}},
                            {"enabled", true},
                            {"pinnedStepId", nullptr}}));
  exec(db(), "UPDATE photos SET sync_status = 'synced'");
  EXPECT_EQ(import("a"), "st0");
  EXPECT_EQ(import("b"), "st1");
  EXPECT_EQ(status()["currentStep"]["stepId"], "st2");
  EXPECT_EQ(import("c"), "st2");
  // With st0, st1 and st2 filled there is no next step: currentStep turns to JSON null and d keeps
  // a NULL step, which step_of shows as "<null>".
  EXPECT_EQ(status()["currentStep"], nullptr);
  EXPECT_EQ(import("d"), std::nullopt);
  EXPECT_EQ(step_of("d"), "<null>");
  EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM photos WHERE sync_status = 'pending'"), 4);  // as inserted
}

TEST_F(CaptureGuide, EqualPositionsGoByIdAndTrashedPhotosDoNotFill) {
  // Equal positions leave the id to decide. With st0 renamed to zz the order becomes st1, st2, zz,
  // so the former first step is now filled last.
  exec(db(), "UPDATE shooting_scenario_steps SET position = 0 WHERE scenario_id = 'sc'");
  exec(db(), "UPDATE shooting_scenario_steps SET id = 'zz' WHERE id = 'st0'");
  EXPECT_EQ(import("a"), "st1");
  // Trashing a frees st1 again, so b gets st1 and not st2. The step is held by one photo at a
  // time, hence a's reference is cleared.
  exec(db(), "UPDATE photos SET deleted_at = datetime('now') WHERE id = 'a'");
  EXPECT_EQ(import("b"), "st1");  // the photo in the trash loses it
  EXPECT_EQ(step_of("a"), "<null>");
  EXPECT_EQ(import("c"), "st2");
  EXPECT_EQ(import("d"), "zz");
}

TEST_F(CaptureGuide, PinServesOneImportEvenWhenFilled) {
  import("a");
  import("b");
  import("c");
  // All three steps are taken here, so without the pin the next import would get none.
  ok("capture_guide_pin_slot", {{"sessionId", "s1"}, {"stepId", "st0"}});
  EXPECT_EQ(status()["pinnedStepId"], "st0");
  EXPECT_EQ(status()["currentStep"]["stepId"], "st0");
  EXPECT_EQ(import("d"), "st0");
  // d took st0 over from a, and that import used up the pin. e therefore finds every step filled
  // and gets nothing.
  EXPECT_EQ(step_of("a"), "<null>");
  EXPECT_EQ(status()["pinnedStepId"], nullptr);
  EXPECT_EQ(import("e"), std::nullopt);
}

TEST_F(CaptureGuide, PinOfAnotherScenarioIsUsedUpWithoutEffect) {
  // The pin command accepts a step from a scenario the session does not use. Status reports the
  // pin as set, yet currentStep ignores it and follows the normal order; the next import clears
  // it.
  ok("capture_guide_pin_slot", {{"sessionId", "s1"}, {"stepId", "ot0"}});
  auto st = status();
  EXPECT_EQ(st["pinnedStepId"], "ot0");
  EXPECT_EQ(st["currentStep"]["stepId"], "st0");
  EXPECT_EQ(import("a"), "st0");
  EXPECT_EQ(status()["pinnedStepId"], nullptr);
  // Pin and unpin.
  ok("capture_guide_pin_slot", {{"sessionId", "s1"}, {"stepId", "st2"}});
  // A null stepId removes the pin, so b gets st1, the first free step, instead of st2.
  ok("capture_guide_pin_slot", {{"sessionId", "s1"}, {"stepId", nullptr}});
  EXPECT_EQ(import("b"), "st1");
}

TEST_F(CaptureGuide, DisabledGuideAssignsNothingAndUsesUpThePin) {
  ok("capture_guide_pin_slot", {{"sessionId", "s1"}, {"stepId", "st2"}});
  ok("capture_guide_set_enabled", {{"sessionId", "s1"}, {"enabled", false}});
  EXPECT_EQ(status()["enabled"], false);
  // Switched off, the guide gives a no step but still consumes the pin on st2. That is why b,
  // imported after switching back on, gets st0: a never filled it.
  EXPECT_EQ(import("a"), std::nullopt);
  ok("capture_guide_set_enabled", {{"sessionId", "s1"}, {"enabled", true}});
  EXPECT_EQ(status()["pinnedStepId"], nullptr);
  EXPECT_EQ(import("b"), "st0");
}

TEST_F(CaptureGuide, SessionsWithoutScenario) {
  add_session("s2", "p1");
  ok("capture_guide_pin_slot", {{"sessionId", "s2"}, {"stepId", "st1"}});
  add_photo("x", "s2");
  auto slot = capture_guide::assign_new_photo(*guide_, db(), "s2", "x");
  ASSERT_TRUE(slot);
  // Having no scenario is a success with an empty slot, not an error. Unlike the disabled guide,
  // this path leaves the pin in place.
  EXPECT_FALSE(*slot);
  EXPECT_EQ(capture_guide::read_settings(*guide_, "s2").pinned_step_id, "st1");  // kept
  auto st = ok("capture_guide_status", {{"sessionId", "s2"}});
  EXPECT_EQ(st["currentStep"], nullptr);
  EXPECT_EQ(st["pinnedStepId"], "st1");
  EXPECT_EQ(ok("scenario_missing_slots", {{"sessionId", "s2"}}), json::array());
  // A scenario that no longer exists counts as none; so does an unknown session.
  exec(db(), "UPDATE sessions SET scenario_id = 'gone' WHERE id = 's2'");
  EXPECT_EQ(ok("capture_guide_status", {{"sessionId", "s2"}})["currentStep"], nullptr);
  EXPECT_EQ(ok("capture_guide_status", {{"sessionId", "nobody"}}),
            json({{"currentStep", nullptr}, {"enabled", true}, {"pinnedStepId", nullptr}}));
  // No entry is created for a session without scenario.
  auto lock = guide_->sessions.lock();
  EXPECT_EQ((*lock)->count("nobody"), 0u);
}

TEST_F(CaptureGuide, GuideSettingsWithoutCatalogAndPoisonedLock) {
  // Pinning and switching touch only the guide's own state, so they work with no catalog open; the
  // two commands that look up steps need the database and report that it is closed.
  close_catalog();
  EXPECT_TRUE(ok("capture_guide_pin_slot", {{"sessionId", "s1"}, {"stepId", "st1"}}).is_null());
  EXPECT_TRUE(ok("capture_guide_set_enabled", {{"sessionId", "s1"}, {"enabled", false}}).is_null());
  EXPECT_EQ(err("capture_guide_status", {{"sessionId", "s1"}}), "Catalogue non ouvert");
  EXPECT_EQ(err("scenario_missing_slots", {{"sessionId", "s1"}}), "Catalogue non ouvert");
  // Once poisoned, the lock makes both setting commands fail, even when they would only clear a
  // pin.
  guide_->sessions.poison();
  EXPECT_EQ(err("capture_guide_pin_slot", {{"sessionId", "s1"}, {"stepId", nullptr}}),
            "poisoned lock: another task failed inside");
  EXPECT_EQ(err("capture_guide_set_enabled", {{"sessionId", "s1"}, {"enabled", true}}),
            "poisoned lock: another task failed inside");
}

// Importing and reading status must survive a poisoned lock, unlike the setting commands. import's
// own check shows the assignment returns no error, just no step; status falls back to enabled and
// unpinned, so it offers st0 although st2 was pinned.
TEST_F(CaptureGuide, PoisonedGuideGivesNoStepAndDefaultStatus) {
  ok("capture_guide_pin_slot", {{"sessionId", "s1"}, {"stepId", "st2"}});
  guide_->sessions.poison();
  EXPECT_EQ(import("a"), std::nullopt);
  EXPECT_EQ(status(), json({{"currentStep", {{"position", 0}, {"stepId", "st0"}, {"stepName", "Face"}}},
                            {"enabled", true},
                            {"pinnedStepId", nullptr}}));
}

TEST(PlaceholderNeeded, MissingViewsComeBeforeTheLastFilledStep) {
  using capture_guide::placeholder_needed;
  // Each flag says whether the step at that index is filled. The last filled one is index 3, so
  // the gaps at 0 and 2 need a placeholder, while 4 comes after it and does not.
  EXPECT_EQ(placeholder_needed({false, true, false, true, false}),
            (std::vector<bool>{true, false, true, false, false}));
  // With nothing filled there is no last filled step, so no gap counts as missing.
  EXPECT_EQ(placeholder_needed({false, false}), (std::vector<bool>{false, false}));
  EXPECT_EQ(placeholder_needed({}), std::vector<bool>{});
}

TEST_F(CaptureGuide, MissingSlotsPointAtPlaceholderImages) {
  exec(db(),
       "INSERT INTO shooting_scenario_steps (id, scenario_id, name, position) VALUES "
       "('st3', 'sc', 'Occlusale', 3), ('st4', 'sc', 'Arcade', 4);");
  add_photo("a", "s1");
  add_photo("b", "s1");
  add_photo("t", "s1");
  exec(db(), "UPDATE photos SET scenario_step_id = 'st1' WHERE id = 'a'");
  exec(db(), "UPDATE photos SET scenario_step_id = 'st3' WHERE id = 'b'");
  // t is in the trash, so st3 stays the last filled step; st4 comes after it and gets no
  // placeholder. Only st0 and st2 are left.
  exec(db(), "UPDATE photos SET scenario_step_id = 'st4', deleted_at = datetime('now') WHERE id = 't'");
  auto slots = ok("scenario_missing_slots", {{"sessionId", "s1"}});
  ASSERT_EQ(slots.size(), 2u);
  EXPECT_EQ(slots[0]["id"], "missing:s1:st0");
  EXPECT_EQ(slots[0]["stepName"], "Face");
  EXPECT_EQ(slots[0]["position"], 0);
  EXPECT_EQ(slots[1]["id"], "missing:s1:st2");
  std::vector<std::string> keys;
  for (auto it = slots[0].begin(); it != slots[0].end(); ++it) keys.push_back(it.key());
  // The JSON object iterates in key order, so this list is alphabetical and does not depend on how
  // the command builds the object.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "path", "position", "stepId", "stepName"}));
  std::filesystem::path path = slots[0]["path"].get<std::string>();
  EXPECT_TRUE(std::filesystem::is_regular_file(path));
  EXPECT_EQ(path.parent_path(), app_.folders().cache / "scenario-placeholders");
  struct stat st {};
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries; 0700 leaves the folder to its
  // owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Renaming the step gives a new image.
  exec(db(), "UPDATE shooting_scenario_steps SET name = 'Face renommée' WHERE id = 'st0'");
  auto renamed = ok("scenario_missing_slots", {{"sessionId", "s1"}});
  // The path has to change with the step's name, or a viewer could go on showing an image drawn
  // for the old one. st2 was not renamed and keeps its path.
  EXPECT_NE(renamed[0]["path"], slots[0]["path"]);
  EXPECT_EQ(renamed[1]["path"], slots[1]["path"]);
}

}  // namespace
}  // namespace ostrel::catalog::testing
