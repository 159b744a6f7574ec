// The desktop on a private Xvfb display: work that other threads queue for
// the main loop runs while the desktop that queued it is there, and never
// after it has gone, even when a new desktop has taken its place.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "catalog/catalog_test_support.h"
#include "lib/app.h"
#include "lib/dispatch.h"
#include "shell/desktop.h"
#include "shell/xvfb_display.h"

namespace ostrel::shell {
namespace {

const auto* const kDisplay = ::testing::AddGlobalTestEnvironment(new test::XvfbDisplay);

// Runs what the main loop has to do now.
void drain_main_loop() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = std::make_unique<App>(catalog::testing::app_folders_in(dir_.path()));
    dispatcher_ = std::make_unique<Dispatcher>(*app_);
  }
  void TearDown() override {
    dispatcher_.reset();
    app_.reset();
  }

  std::unique_ptr<Desktop> make_desktop() {
    auto d = Desktop::create(*app_, *dispatcher_, AppConfig{}, Capabilities{}, DesktopOptions{});
    EXPECT_TRUE(d) << (d ? "" : d.error());
    return d ? std::move(*d) : nullptr;
  }

  catalog::testing::TempDir dir_;
  std::unique_ptr<App> app_;
  std::unique_ptr<Dispatcher> dispatcher_;
};

TEST_F(DesktopTest, WorkQueuedForTheMainLoopRunsOnlyWhileItsDesktopIsThere) {
  auto first = make_desktop();
  ASSERT_TRUE(first);
  std::atomic<int> ran_first{0};
  std::thread([&] { first->post([&] { ++ran_first; }); }).join();
  drain_main_loop();
  EXPECT_EQ(ran_first.load(), 1);

  // Queued from another thread, their turn comes after the desktop has gone
  // (quitting would reach its stores and a main loop that is not running).
  std::thread([&] {
    first->post([&] { ++ran_first; });
    first->focus_main();
    first->quit(3);
    first->emit("progress", "{}");
  }).join();
  first.reset();
  auto second = make_desktop();
  ASSERT_TRUE(second);
  std::atomic<int> ran_second{0};
  std::thread([&] { second->post([&] { ++ran_second; }); }).join();
  drain_main_loop();
  EXPECT_EQ(ran_first.load(), 1) << "a task of the desktop that went ran on its successor";
  EXPECT_EQ(ran_second.load(), 1);
}

// The page is drawn without accelerated compositing when only a software GL
// could draw it: Mesa told so, or no render node to open.
TEST(PageGl, SoftwareWithoutARenderNodeOrWhenMesaIsToldSo) {
  catalog::testing::TempDir dir;
  const auto with_node = dir.path() / "with";
  const auto card_only = dir.path() / "card";
  std::filesystem::create_directories(with_node);
  std::filesystem::create_directories(card_only);
  std::ofstream(with_node / "card0").put('x');
  std::ofstream(with_node / "renderD128").put('x');
  std::ofstream(card_only / "card0").put('x');
  const std::string missing = (dir.path() / "none").string();
  struct Case {
    std::string dri;
    const char* env;
    bool software;
  };
  for (const Case& c : {Case{with_node.string(), nullptr, false}, Case{with_node.string(), "0", false},
                        Case{with_node.string(), "false", false}, Case{with_node.string(), "1", true},
                        Case{with_node.string(), "TRUE", true}, Case{with_node.string(), "yes", true},
                        Case{card_only.string(), nullptr, true}, Case{missing, nullptr, true},
                        Case{missing, "0", true}})
    EXPECT_EQ(page_gl_is_software(c.dri, c.env), c.software) << c.dri << " " << (c.env ? c.env : "(unset)");
}

}  // namespace
}  // namespace ostrel::shell
