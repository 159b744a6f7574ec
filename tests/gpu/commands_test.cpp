// The GPU commands through the dispatcher, as the front end calls them.
#include <gtest/gtest.h>

#include "core/json.h"
#include "gpu/commands.h"
#include "gpu/gpu_state.h"
#include "gpu/processor.h"
#include "lib/app.h"
#include "lib/dispatch.h"
#include "system_info/gpu_description.h"

namespace ostrel {
namespace {

// Commands are called by name with JSON text through a dispatcher, and their answers are compared
// with the GpuState held by the same App. Each test gets a fresh App, with GpuState registered
// before the commands, so no processor carries over from one test to the next. The status and init
// tests expect a working GPU adapter on the machine. Logs are directed to a folder under the
// system's temporary directory.
platform::AppFolders test_folders() {
  platform::AppFolders f;
  f.log = std::filesystem::temp_directory_path() / "ostrel-gpu-commands-test-logs";
  return f;
}

// The dispatcher is built on app, so app must stay declared first: members are constructed in
// order and destroyed in reverse.
struct GpuCommands : ::testing::Test {
  App app{test_folders()};
  Dispatcher d{app};
  void SetUp() override {
    app.state().manage_new<GpuState>();
    register_gpu_commands(d);
  }
  // EXPECT_TRUE does not stop the test, so the body is parsed even after a refused call; the
  // message then shows the command and its error.
  Json ok(std::string_view name, std::string args = "{}") {
    auto a = d.call_now(name, std::move(args));
    EXPECT_TRUE(a.ok) << name << ": " << a.body;
    return parse_json(a.body).value().value;
  }
  std::string err(std::string_view name, std::string args = "{}") {
    auto a = d.call_now(name, std::move(args));
    EXPECT_FALSE(a.ok) << name << ": " << a.body;
    return a.body;  // the error text itself
  }
};

TEST_F(GpuCommands, StatusCommandsOnThisMachine) {
  EXPECT_EQ(ok("check_gpu_available"), Json(true));
  EXPECT_EQ(ok("get_gpu_info"), Json("GPU disponible"));
  EXPECT_EQ(ok("get_gpu_status"), (Json{{"available", true}, {"message", "GPU disponible pour l'accélération"}}));
}

TEST_F(GpuCommands, InitGpuStoresAProcessorAndReplacesIt) {
  auto& state = app.state().get<GpuState>();
  // Two layers: the outer result fails when the lock cannot be read, while the inner optional is
  // empty as long as no processor is stored.
  auto before = gpu::gpu_adapter_summary(state);
  ASSERT_TRUE(before);
  EXPECT_FALSE(before->has_value());  // nothing before init_gpu
  EXPECT_FALSE(system_info::describe_gpu(app).value().has_value());

  EXPECT_EQ(ok("init_gpu"), Json(true));
  const gpu::GpuProcessor* first = nullptr;
  {
    auto g = state.processor.lock();
    // g says whether the lock was obtained, **g whether a processor is held. The guard ends with
    // this block, because the next init_gpu has to take the same lock.
    ASSERT_TRUE(g && **g);
    first = (*g)->get();
  }
  EXPECT_EQ(ok("init_gpu"), Json(true));
  {
    auto g = state.processor.lock();
    ASSERT_TRUE(g && **g);
    // The old pointer is only compared, never dereferenced, since the processor it named has been
    // replaced.
    EXPECT_NE((*g)->get(), first);
  }
  auto summary = gpu::gpu_adapter_summary(state);
  ASSERT_TRUE(summary && summary->has_value());
  EXPECT_FALSE((*summary)->name.empty());
  EXPECT_FALSE((*summary)->backend.empty());
  auto described = system_info::describe_gpu(app);
  ASSERT_TRUE(described && described->has_value());
  EXPECT_EQ((*described)->name, (*summary)->name);
  EXPECT_EQ((*described)->backend, (*summary)->backend);
  // The two descriptions hold the type differently, one as an enum and the other as text, so the
  // enum goes through its label first.
  EXPECT_EQ(std::string(system_info::gpu_type_label((*described)->type)), (*summary)->device_type);
}

TEST_F(GpuCommands, PoisonedStateIsReported) {
  auto& state = app.state().get<GpuState>();
  // Poisoning marks the lock as if a holder had failed; the command and the direct read must both
  // return the error text instead of using the state.
  state.processor.poison();
  EXPECT_EQ(err("init_gpu"), "poisoned lock: another task failed inside");
  auto summary = gpu::gpu_adapter_summary(state);
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error(), "poisoned lock: another task failed inside");
}

TEST_F(GpuCommands, StoringNoProcessorIsTheInitError) {
  auto& state = app.state().get<GpuState>();
  // A null processor stands for a failed initialisation, so this error can be tested even where an
  // adapter exists.
  auto r = gpu::store_processor(state, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Impossible d'initialiser le GPU");
}

TEST_F(GpuCommands, WbFromLegacyRoundsAndChecksTheShotTemperature) {
  struct Case {
    std::string shot;
    double expected_shot;
  };
  // Both bounds, 1000 and 50000, are accepted. A value outside them is replaced by 5000, not
  // clamped: 50001 gives 5000 and not 50000. JSON null and a missing key give 5000 too.
  for (const Case& c : {Case{"999", 5000}, Case{"50001", 5000}, Case{"null", 5000}, Case{"", 5000},
                        Case{"1000", 1000}, Case{"50000", 50000}, Case{"6500", 6500}}) {
    // An empty shot leaves the key out altogether, which is a different case from sending null.
    std::string args = c.shot.empty() ? R"({"temperature": 20, "tint": -10})"
                                      : R"({"temperature": 20, "tint": -10, "shotKelvin": )" + c.shot + "}";
    Json r = ok("wb_from_legacy", args);
    EXPECT_EQ(r["shotKelvin"].get<double>(), c.expected_shot) << c.shot;
    double kelvin = r["kelvin"].get<double>(), tint = r["tint"].get<double>();
    // The temperature comes back as a multiple of 50 and the tint as a whole number.
    EXPECT_EQ(std::fmod(kelvin, 50.0), 0.0) << kelvin;
    EXPECT_EQ(tint, std::round(tint));
    EXPECT_EQ(r.size(), 3u);
  }
  EXPECT_NE(err("wb_from_legacy", R"({"tint": 1})").find("invalid args `temperature` for command `wb_from_legacy`"),
            std::string::npos);
}

TEST_F(GpuCommands, WbPickNeutral) {
  // The third element of wb is the shot temperature, and it comes back unchanged as shotKelvin.
  Json r = ok("wb_pick_neutral", R"({"r": 200, "g": 180, "b": 150, "wb": [5500, 0, 5200]})");
  EXPECT_EQ(r["shotKelvin"].get<double>(), 5200);
  EXPECT_EQ(std::fmod(r["kelvin"].get<double>(), 50.0), 0.0);
  EXPECT_EQ(err("wb_pick_neutral", R"({"r": 0, "g": 128, "b": 128})"),
            "Couleur inexploitable pour la balance des blancs");
  // A missing channel is refused before any computation.
  EXPECT_NE(err("wb_pick_neutral", R"({"r": 10, "b": 128})").find("invalid args `g` for command `wb_pick_neutral`"),
            std::string::npos);
  // A value of the wrong type is reported against the argument's name, just like a missing one.
  EXPECT_NE(err("wb_pick_neutral", R"({"r": 10, "g": "x", "b": 128})").find("invalid args `g`"), std::string::npos);
}

}  // namespace
}  // namespace ostrel
