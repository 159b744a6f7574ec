// The pipelines: built once per process inside error scopes, shared by every
// processor, the build serialised against concurrent renders.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "gpu/pipelines.h"
#include "gpu/processor.h"
#include "gpu_test_support.h"

namespace ostrel::gpu {
namespace {

// Throws when the context could not be made, which fails the calling test with a message instead
// of dereferencing an empty result.
const GpuContext& ctx() {
  const auto& c = GPU_CONTEXT.get();
  if (!c) throw std::runtime_error("no GPU context");
  return *c;
}

std::string_view broken_sources(std::string_view name) {
  // Only this source is replaced, by one that assigns a fractional literal to a u32, a type error
  // in WGSL. The other names get their real sources, so the error can come from the histogram
  // alone.
  if (name == "histogram") return "@compute @workgroup_size(16, 16, 1) fn collect() { let x: u32 = 1.5; }";
  return shader_source(name);
}

TEST(GpuPipelines, ABrokenShaderFailsTheBuildWithTheApiText) {
  auto built = GpuPipelines::build(ctx(), &broken_sources);
  ASSERT_FALSE(built);
  EXPECT_TRUE(built.error().starts_with("Erreur de validation GPU: ")) << built.error();
  EXPECT_NE(built.error().find("Histogram"), std::string::npos) << built.error();
}

TEST(GpuPipelines, EmbeddedShadersBuild) {
  for (auto name : {"blur", "image_processing", "downsample", "resample", "histogram"})
    EXPECT_FALSE(shader_source(name).empty()) << name;
  EXPECT_TRUE(shader_source("nothing").empty());
  auto built = GpuPipelines::build(ctx());
  ASSERT_TRUE(built) << built.error();
  // Five sources yield six pipelines, since the blur is built once for each direction.
  EXPECT_TRUE(built->main && built->histogram && built->downsample && built->resample && built->horizontal_blur &&
              built->vertical_blur);
}

// Runs in a process of its own (see below): two threads create processors at
// once; the pipelines are built once, with one log line.
TEST(GpuPipelines, ChildBuildsOnceForTwoThreads) {
  // Without the variable, which the parent test sets, an ordinary run skips this test.
  if (!std::getenv("OSTREL_GPU_ONCE_CHILD")) GTEST_SKIP() << "run by BuiltOnceWhenTwoThreadsCreateProcessors";
  std::mutex m;
  int compiled = 0;
  auto dir = std::filesystem::temp_directory_path() / ("ostrel-gpu-once-" + std::to_string(getpid()));
  ASSERT_TRUE(log::install_sink({dir, log::kMaxFileBytes, [&](const std::string& line, int) {
                                   if (line.find("[GPU] pipelines compilés en ") != std::string::npos &&
                                       line.find("(natif, ") != std::string::npos) {
                                     // The callback may run on either thread. It captures m and
                                     // compiled by reference, so the sink has to be uninstalled
                                     // before they go out of scope.
                                     std::lock_guard lk(m);
                                     ++compiled;
                                   }
                                 }}));
  std::array<std::optional<GpuProcessor>, 2> made;
  std::atomic<int> ready{0};
  auto make = [&](int i) {
    // Each thread counts itself in and spins until both have arrived, so that the two creations
    // start as close together as possible.
    ++ready;
    while (ready < 2) std::this_thread::yield();
    made[i] = create_processor();
  };
  std::thread a(make, 0), b(make, 1);
  a.join();
  b.join();
  log::uninstall_sink();
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(made[0] && made[1]);
  EXPECT_EQ(compiled, 1);
  // The parent test searches the child's standard output for this line.
  std::printf("compiled lines: %d\n", compiled);
}

TEST(GpuPipelines, BuiltOnceWhenTwoThreadsCreateProcessors) {
  // A fresh process, so that no earlier test has built them already.
  std::string cmd = "OSTREL_GPU_ONCE_CHILD=1 /proc/" + std::to_string(getpid()) +
                    "/exe --gtest_filter=GpuPipelines.ChildBuildsOnceForTwoThreads 2>/dev/null";
  // popen runs the command through a shell, which is why it names this process by number:
  // /proc/self would mean the shell.
  FILE* f = popen(cmd.c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, f)) out += buf;
  int status = pclose(f);
  EXPECT_EQ(status, 0) << out;
  // A skipped test also exits with 0, so the status is not enough; this line is printed only when
  // the body ran to its end.
  EXPECT_NE(out.find("compiled lines: 1"), std::string::npos) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

TEST(ErrorScopes, ConcurrentRendersDoNotSeeEachOthersErrors) {
  // One thread renders while another repeatedly raises an error inside its
  // own scopes: each sees exactly its own errors.
  auto& p = testing::processor();
  // A second processor renders while errors are raised on the device of the first one, so the two
  // threads use separate processor objects.
  auto other = create_processor();
  ASSERT_TRUE(other);
  auto px = testing::gradient_rgba(32, 32);
  auto block = testing::zero_block();
  block->global.clarity = 0.4f;
  std::atomic<int> render_failures{0}, missed{0};
  std::thread renderer([&] {
    for (int i = 0; i < 25; ++i) {
      auto r = other->process_with_masks_and_haze(px, 32, 32, *block, true, {}, nullptr);
      if (!r) {
        // The counter's old value is 0 once, so only the first failure is printed.
        if (render_failures++ == 0) std::printf("render failed: %s\n", r.error().to_string().c_str());
      }
    }
  });
  GpuDevice& dev = p.context().device();
  for (int i = 0; i < 25; ++i) {
    ErrorCapture capture(dev);
    // The injection must fall between the opening of the capture and finish(), which collects what
    // was raised in between.
    dev.api->wgpuDeviceInjectError(dev.device, webgpu::WGPUErrorType_Validation, webgpu::sv("mine"));
    auto errors = capture.finish();
    // No error at all, or a text that does not start with the injected one, counts as missed.
    if (!errors.validation || !errors.validation->starts_with("mine")) ++missed;
  }
  renderer.join();
  EXPECT_EQ(render_failures, 0);
  EXPECT_EQ(missed, 0);
}

}  // namespace
}  // namespace ostrel::gpu
