#pragma once
// Capture of our own window (screen sharing): the largest window of this
// process that is not minimised, read through XCB, its title bar cut off,
// encoded as JPEG. The window list comes from a `WindowSystem`, so that the
// choice and the cut can be checked on their own.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace ostrel::window_capture {

struct WindowFacts {
  std::uint32_t handle = 0;
  std::optional<std::uint32_t> pid;        // owning process, when it can be read
  std::optional<bool> minimised;           // unknown counts as not minimised
  std::optional<std::uint32_t> width, height;
};

struct RgbaCapture {
  std::vector<std::uint8_t> pixels;  // RGBA8, rows packed
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

class WindowSystem {
 public:
  virtual ~WindowSystem() = default;
  virtual Result<std::vector<WindowFacts>> list_windows() = 0;
  virtual Result<RgbaCapture> capture(std::uint32_t handle) = 0;
};

// The X server named by DISPLAY.
std::unique_ptr<WindowSystem> x11_window_system();

// The window chosen for process `pid`: largest area, the later one on ties.
std::optional<WindowFacts> choose_window(const std::vector<WindowFacts>& windows, std::uint32_t pid);

// Rows of title bar to cut from a capture `captured_height` high.
std::uint32_t title_bar_rows(std::uint32_t outer_height, std::uint32_t inner_height, std::uint32_t captured_height);

struct JpegFrame {
  std::string jpeg;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Errors: "Enumération fenêtres: {}", "Fenêtre Ostrel introuvable ou
// réduite", "Capture échouée: {}", "Encodage JPEG: {}".
Result<JpegFrame> capture_ostrel_jpeg(WindowSystem& system, std::uint32_t outer_height, std::uint32_t inner_height,
                                      std::uint32_t pid);

// width (LE u32), height (LE u32), then the JPEG bytes.
std::string frame_body(const JpegFrame& frame);

}  // namespace ostrel::window_capture
