// The shell's clipboard on a private Xvfb display, read back by xclip as
// another program would: the targets offered, the PNG decoded, the file
// URIs of one and of several files.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "shell/clipboard.h"
#include "shell/xvfb_display.h"

namespace ostrel::shell {
namespace {

namespace fs = std::filesystem;

const auto* const kDisplay = ::testing::AddGlobalTestEnvironment(new test::XvfbDisplay);

// Runs a command line while the main loop keeps serving the clipboard;
// answers its standard output.
std::string run_serving(const std::string& command) {
  auto answer = std::async(std::launch::async, [command] {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
  });
  while (answer.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready)
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  return answer.get();
}

std::string xclip(const std::string& target) {
  return run_serving("xclip -selection clipboard -t '" + target + "' -o 2>/dev/null");
}

TEST(GtkClipboard, ImageAndFileOfOnePhoto) {
  const fs::path dir = fs::temp_directory_path() / ("ostrel-gtk-clipboard-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path png = dir / "in.png";
  ASSERT_EQ(std::system(("convert -size 7x5 xc:'#1e28d2' '" + png.string() + "'").c_str()), 0);
  std::string bytes;
  {
    std::ifstream f(png, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(f), {});
  }
  ASSERT_TRUE(set_clipboard_now({bytes, "II*\0fake", {"file:///tmp/a%20b.jpg"}}));

  const std::string targets = xclip("TARGETS");
  for (const char* t : {"image/png", "image/tiff", "text/uri-list", "x-special/gnome-copied-files"})
    EXPECT_NE(targets.find(t), std::string::npos) << targets;
  EXPECT_EQ(xclip("text/uri-list"), "file:///tmp/a%20b.jpg\r\n");
  EXPECT_EQ(xclip("x-special/gnome-copied-files"), "copy\nfile:///tmp/a%20b.jpg");

  const fs::path back = dir / "back.png";
  run_serving("xclip -selection clipboard -t image/png -o > '" + back.string() + "'");
  FILE* p = popen(("identify -format '%m %w %h %[pixel:p{3,2}]' '" + back.string() + "'").c_str(), "r");
  char line[256] = {};
  ASSERT_TRUE(p);
  ASSERT_TRUE(fgets(line, sizeof line, p));
  pclose(p);
  EXPECT_EQ(std::string(line), "PNG 7 5 srgb(30,40,210)");
  fs::remove_all(dir);
}

TEST(GtkClipboard, SeveralFilesAreUrisOnly) {
  ASSERT_TRUE(set_clipboard_now({"", "", {"file:///x/1.jpg", "file:///x/2.jpg"}}));
  const std::string targets = xclip("TARGETS");
  EXPECT_EQ(targets.find("image/png"), std::string::npos) << targets;
  EXPECT_EQ(xclip("text/uri-list"), "file:///x/1.jpg\r\nfile:///x/2.jpg\r\n");
  EXPECT_EQ(xclip("x-special/gnome-copied-files"), "copy\nfile:///x/1.jpg\nfile:///x/2.jpg");
  // Nothing to offer is refused and leaves the clipboard as it was.
  EXPECT_EQ(set_clipboard_now({}).error(), "Écriture dans le presse-papier impossible");
  EXPECT_EQ(xclip("text/uri-list"), "file:///x/1.jpg\r\nfile:///x/2.jpg\r\n");
}

}  // namespace
}  // namespace ostrel::shell
