// The preview, mask, healing and LUT commands through the dispatcher, as the
// front end calls them, with a real engine thread on this machine.
#include <gtest/gtest.h>

#include <thread>

#include "core/json.h"
#include "lib/app.h"
#include "lib/commands.h"
#include "lib/dispatch.h"
#include "preview/lut.h"
#include "preview_test_support.h"

namespace ostrel {
namespace {

using preview::testing::TempDir;

struct PreviewCommands : ::testing::Test {
  TempDir dir;
  // The application is never freed: the engine thread may still hold it
  // while it stops.
  App& app = *new App([this] {
    platform::AppFolders f;
    f.log = dir / "logs";
    return f;
  }());
  Dispatcher d{app};

  void SetUp() override {
    app.state().manage_new<LutCacheState>();
    register_preview_commands(d);
    ASSERT_TRUE(start_preview_engine(app));
    // The engine has made its renderer once it answers: the process may end
    // at any moment after that.
    ASSERT_TRUE(d.call_now("preview_engine_stats", "{}").ok);
    preview::testing::write_rgba_image(dir / "p.png", preview::testing::gradient(64, 48), 64, 48);
  }
  // The engines stop before the process ends, as the application stops
  // them: work still under way in the GPU driver at the exit handlers may
  // meet the driver's own state already destroyed (its statics made after
  // the engine's handler was registered go first), and never end.
  void TearDown() override { stop_preview_engines(); }
  std::string path(const std::string& name) const { return (dir / name).string(); }
  std::string ok(std::string_view name, const OrderedJson& args) {
    auto a = d.call_now(name, args.dump());
    EXPECT_TRUE(a.ok) << name << ": " << a.body;
    return a.body;
  }
  std::string err(std::string_view name, const OrderedJson& args) {
    auto a = d.call_now(name, args.dump());
    EXPECT_FALSE(a.ok) << name << ": " << a.body;
    auto v = parse_json(a.body);
    return v && v->value.is_string() ? v->value.get<std::string>() : a.body;
  }
};

TEST_F(PreviewCommands, PaneCommands) {
  EXPECT_EQ(ok("preview_pane_set_source", {{"pane", "p"}, {"photoId", "x"}, {"proxyPath", path("p.png")},
                                           {"originalPath", path("absent.jpg")}}),
            R"({"proxyWidth":64,"proxyHeight":48,"originalWidth":null,"originalHeight":null,"originalUseful":false})");
  EXPECT_EQ(ok("preview_pane_set_adjustments", {{"pane", "nobody"}, {"params", OrderedJson::object()}, {"version", 1}}),
            "null");
  EXPECT_EQ(ok("preview_pane_set_active", {{"pane", "p"}}), "null");
  EXPECT_EQ(ok("preview_prefetch_source", {{"proxyPath", path("p.png")}}), "null");
  auto stats = parse_json(ok("preview_engine_stats", OrderedJson::object())).value().value;
  EXPECT_EQ(stats["panes"], 1);
  EXPECT_EQ(stats["budgetMb"], 1024);
  EXPECT_EQ(ok("preview_pane_close", {{"pane", "p"}}), "null");
  EXPECT_EQ(parse_json(ok("preview_engine_stats", OrderedJson::object())).value().value["panes"], 0);
  std::string text = ok("preview_engine_stats", OrderedJson::object());
  EXPECT_EQ(text.rfind(R"({"panes":0,"sources":)", 0), 0u) << text;
  EXPECT_NE(text.find(R"("residentMb":)"), std::string::npos);
  EXPECT_EQ(err("preview_pane_set_source", {{"photoId", "x"}, {"proxyPath", "a"}}),
            "invalid args `pane` for command `preview_pane_set_source`: command preview_pane_set_source missing "
            "required key pane");
  EXPECT_EQ(err("preview_pane_set_source", {{"pane", "p"}, {"photoId", "x"}, {"proxyPath", path("none.png")}})
                .rfind("dimensions du proxy " + path("none.png") + ": ", 0),
            0u);
}

TEST_F(PreviewCommands, MaskCommands) {
  auto presence = parse_json(ok("local_hsl_presence", {{"proxyPath", path("p.png")}, {"mask", nullptr}})).value().value;
  EXPECT_EQ(presence.size(), 8u);
  auto url = parse_json(ok("local_mask_preview", {{"proxyPath", path("p.png")}, {"mask", OrderedJson::object()},
                                                   {"contour", nullptr}}))
                 .value()
                 .value.get<std::string>();
  EXPECT_EQ(url.rfind("data:image/png;base64,iVBORw0KGgo", 0), 0u);
  auto lab = parse_json(ok("local_mask_pick_color", {{"proxyPath", path("p.png")}, {"x", 2}, {"y", 2}})).value().value;
  EXPECT_EQ(lab, Json::parse("[50.0,0.0,0.0]"));
  EXPECT_EQ(err("local_mask_preview", {{"proxyPath", path("p.png")}, {"mask", {{"kind", "Brush"}}}}),
            "invalid args `mask` for command `local_mask_preview`: unknown variant `Brush`, expected `brush` or `color`");
  EXPECT_EQ(err("local_mask_pick_color", {{"proxyPath", path("none.png")}, {"x", 0.5}, {"y", 0.5}})
                .rfind("lecture de " + path("none.png") + " : ", 0),
            0u);
}

TEST_F(PreviewCommands, HealingFindSource) {
  auto spot = ok("healing_find_source", {{"proxyPath", path("p.png")},
                                          {"spots", Json::parse("[[0.5,0.5,0.02,0.4,0.4]]")},
                                          {"x", 0.5},
                                          {"y", 0.5},
                                          {"r", 0.05}});
  auto v = parse_json(spot).value().value;
  EXPECT_EQ(spot.rfind(R"({"x":0.5,"y":0.5,"r":0.05,"sx":)", 0), 0u) << spot;
  EXPECT_TRUE(v["sx"].is_number());
  EXPECT_EQ(err("healing_find_source", {{"proxyPath", path("p.png")}, {"spots", Json::parse(R"([{"x":1,"y":1,"r":1}])")},
                                        {"x", 0.5}, {"y", 0.5}, {"r", 0.05}}),
            "invalid args `spots` for command `healing_find_source`: missing field `sx`");
  EXPECT_EQ(err("healing_find_source", {{"proxyPath", path("gone.jpg")}, {"spots", Json::array()}, {"x", 0.5},
                                        {"y", 0.5}, {"r", 0.05}}),
            "lecture " + path("gone.jpg") + ": No such file or directory (os error 2)");
}

TEST_F(PreviewCommands, LoadAndParseLut) {
  preview::testing::write_text(dir / "a.cube", "LUT_3D_SIZE 1\n0 0.5 1\n");
  EXPECT_EQ(ok("load_and_parse_lut", {{"path", path("a.cube")}}), R"({"size":1,"path":")" + path("a.cube") + "\"}");
  EXPECT_EQ(err("load_and_parse_lut", {{"path", path("a.tif")}}),
            "Erreur lors du chargement de la LUT: Unsupported LUT file format: tif");
  auto& cache = app.state().get<LutCacheState>();
  std::lock_guard lk(cache.mutex);
  ASSERT_TRUE(cache.lut);  // the failed load left the table in place
  EXPECT_EQ(cache.lut->data, (std::vector<float>{0, 0.5f, 1}));
}

}  // namespace
}  // namespace ostrel
