// The boards commands through the dispatcher without a window (as in the
// headless mode): argument refusals, answers' JSON forms, and clipboard
// copies refused without a desktop clipboard.
#include <gtest/gtest.h>

#include "boards/commands.h"
#include "boards_test_support.h"
#include "catalog/database.h"
#include "core/json.h"
#include "export/queue.h"
#include "lib/app.h"
#include "lib/dispatch.h"

namespace ostrel::boards {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// Runs the boards commands on a real App and Dispatcher with JSON text in and out, so argument
// parsing and the form of the answers are tested along with the commands.
class Commands : public ::testing::Test {
 protected:
  TempDir dir;
  std::unique_ptr<App> app;
  // Built on *app and declared after it, so it is destroyed first.
  std::unique_ptr<Dispatcher> d;

  void SetUp() override {
    platform::AppFolders f;
    f.config = dir / "config";
    f.app_data = dir / "data";
    f.cache = dir / "cache";
    f.log = dir / "log";
    app = std::make_unique<App>(f);
    // The states have to be managed before anything asks for them; the catalog opening at the end
    // of SetUp already does.
    app->state().manage_new<CatalogState>();
    app->state().manage_new<exporting::ExportQueueState>();
    d = std::make_unique<Dispatcher>(*app);
    register_boards_commands(*d);
    render::testing::open_into(app->state().get<CatalogState>(), dir / "catalog");
  }
  // gtest calls this before the fixture's members are destroyed, so the runtime stops while app
  // and d still exist.
  void TearDown() override { app->runtime().shutdown(); }
  CommandAnswer call(std::string_view name, const std::string& args) { return d->call_now(name, args); }
};

TEST_F(Commands, AnswersAndRefusals) {
  CatalogState& state = app->state().get<CatalogState>();
  add_solid_photo(state, dir / "catalog", "a", 20, 10, kRed);
  add_solid_photo(state, dir / "catalog", "board", 20, 10, kRed);

  auto set = call("photo_set_composition_sources", R"({"photoId":"board","sources":["a"]})");
  EXPECT_TRUE(set.ok) << set.body;
  // A command with nothing to return answers JSON null.
  EXPECT_EQ(set.body, "null");
  EXPECT_EQ(call("session_planche_sources", R"({"sessionId":"s1"})").body, R"({"board":[{"id":"a","sessionId":"s1"}]})");
  auto bad = call("photo_set_composition_sources", R"({"photoId":"board","sources":"a"})");
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.body.find("invalid args `sources` for command `photo_set_composition_sources`"), std::string::npos)
      << bad.body;

  auto dir_answer = call("planche_temp_dir", "{}");
  // Successful answers are JSON, so the expected path is dumped too, with its quotes and escapes.
  EXPECT_EQ(dir_answer.body, Json((dir / "cache" / "planches-temp").string()).dump());

  // No window: nothing can be put on the clipboard.
  auto copy = call("photo_copy_to_clipboard", R"({"photoId":"a","mode":"processed"})");
  EXPECT_FALSE(copy.ok);
  // An error body is the bare message, without JSON quotes.
  EXPECT_EQ(copy.body, "Écriture dans le presse-papier impossible");
  auto many = call("photos_copy_to_clipboard", R"({"photoIds":["a","board"],"mode":"processed"})");
  EXPECT_FALSE(many.ok);
  EXPECT_EQ(many.body, "Écriture dans le presse-papier impossible");

  // Rows, colours, quality and more are left out, yet the input is parsed and it is the lack of
  // photos that is refused.
  auto board = call("composite_board_export", R"({"input":{"board":{"outputWidth":10,"outputHeight":10,"slots":[]},"outputFolder":"x"}})");
  EXPECT_EQ(board.body, "Aucune photo assignée à la planche");
  auto missing = call("composition_preview", R"({"photoId":"a","maxSize":-3})");
  EXPECT_FALSE(missing.ok);
  // A negative size is reported as an argument error that names maxSize.
  EXPECT_NE(missing.body.find("invalid args `maxSize`"), std::string::npos) << missing.body;
}

}  // namespace
}  // namespace ostrel::boards
