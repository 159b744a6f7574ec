/*
 * Finds this process's window on the X server, reads its pixels, cuts the title bar and hands back
 * a JPEG with its size, and binds the commands through which the page asks for it. A capture
 * request first reads the main window's outer and inner heights on the main loop, then does the
 * X11 work through run_blocking. There the window list is narrowed to one handle, that handle is
 * captured as RGBA, the rows above the content are dropped and the rest is encoded. The X11 class
 * holds one connection for its lifetime, and the choice and cut are plain functions that work with
 * any WindowSystem. The signaling commands bound beside it keep no state.
 */
#include "mobile/window_capture.h"

#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xcb_image.h>

#include <cmath>
#include <cstdlib>
#include <future>
#include <memory>

#include <fmt/core.h>

#include "core/json.h"
#include "lib/app.h"
#include "lib/command.h"
#include "lib/dispatch.h"
#include "mobile/remote_commands.h"
#include "mobile/remote_routes.h"
#include "shell/desktop.h"
#include "shell/facilities.h"
#include "shell/services.h"

namespace ostrel::window_capture {

namespace {

// XCB replies are malloc'ed and belong to the caller, so they are released with free and not
// delete.
template <class T>
using CPtr = std::unique_ptr<T, decltype(&std::free)>;

// Takes ownership of a reply. The queries pass nullptr for the error, so a failed request shows up
// only as a null pointer here, which callers must test before use.
template <class T>
CPtr<T> take(T* p) {
  return CPtr<T>(p, &std::free);
}

class X11System final : public WindowSystem {
 public:
  // screen_ is set only when the connection works, so a null screen_ is the mark of a failed
  // connection that list_windows and capture test first. It points into the connection's own setup
  // data and must not be used after the disconnect. The first screen of the setup is taken.
  X11System() {
    conn_ = xcb_connect(nullptr, nullptr);
    if (conn_ && xcb_connection_has_error(conn_) == 0) {
      screen_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
    }
  }
  // xcb_connect returns an object even when connecting failed, and that object has to be released
  // as well.
  ~X11System() override {
    if (conn_) xcb_disconnect(conn_);
  }

  Result<std::vector<WindowFacts>> list_windows() override {
    if (!screen_) return fail("connexion au serveur X impossible");
    // The window manager's list is preferred. When it is absent or empty, the direct children of
    // the root window stand in for it.
    std::vector<xcb_window_t> handles = client_list();
    if (handles.empty()) {
      auto tree = take(xcb_query_tree_reply(conn_, xcb_query_tree(conn_, screen_->root), nullptr));
      if (!tree) return fail("liste des fenêtres illisible");
      auto* children = xcb_query_tree_children(tree.get());
      handles.assign(children, children + xcb_query_tree_children_length(tree.get()));
    }
    xcb_atom_t pid_atom = atom("_NET_WM_PID");
    xcb_atom_t state_atom = atom("_NET_WM_STATE");
    xcb_atom_t hidden_atom = atom("_NET_WM_STATE_HIDDEN");
    xcb_atom_t wm_state_atom = atom("WM_STATE");
    std::vector<WindowFacts> out;
    for (xcb_window_t w : handles) {
      WindowFacts f;
      f.handle = w;
      // A window without a readable pid keeps an empty pid, and choose_window then passes over it.
      if (auto v = cardinals(w, pid_atom, XCB_ATOM_CARDINAL); !v.empty()) f.pid = v[0];
      bool hidden = false;
      for (auto a : cardinals(w, state_atom, XCB_ATOM_ATOM)) hidden = hidden || a == hidden_atom;
      // The WM_STATE property has a type of the same name, hence the atom given twice. Its first
      // value is the state.
      if (auto s = cardinals(w, wm_state_atom, wm_state_atom); !s.empty()) hidden = hidden || s[0] == 3;  // Iconic
      if (auto attr = take(xcb_get_window_attributes_reply(conn_, xcb_get_window_attributes(conn_, w), nullptr)))
        hidden = hidden || attr->map_state != XCB_MAP_STATE_VIEWABLE;  // unmapped: nothing to capture
      f.minimised = hidden;
      // If the geometry cannot be read, both sizes stay unset and choose_window counts the area as
      // 0.
      if (auto g = take(xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, w), nullptr))) {
        f.width = g->width;
        f.height = g->height;
      }
      out.push_back(f);
    }
    return out;
  }

  Result<RgbaCapture> capture(std::uint32_t handle) override {
    if (!screen_) return fail("connexion au serveur X impossible");
    // The size is asked again because the window may have been resized or closed since it was
    // listed. A rectangle larger than the window would make the image request fail.
    auto g = take(xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, handle), nullptr));
    if (!g) return fail("géométrie de la fenêtre illisible");
    auto attr = take(xcb_get_window_attributes_reply(conn_, xcb_get_window_attributes(conn_, handle), nullptr));
    if (!attr) return fail("attributs de la fenêtre illisibles");
    const xcb_visualtype_t* visual = find_visual(attr->visual);
    if (!visual) return fail("visuel de la fenêtre inconnu");
    // Reads all planes in Z format, which stores whole pixel values one after another, as the loop
    // below expects. A null result also covers a window that is no longer viewable.
    xcb_image_t* image =
        xcb_image_get(conn_, handle, 0, 0, g->width, g->height, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP);
    if (!image) return fail("lecture des pixels refusée par le serveur X");
    // The image is released with its own destroy function, because a plain free would leave its
    // pixel data behind.
    std::unique_ptr<xcb_image_t, decltype(&xcb_image_destroy)> guard(image, &xcb_image_destroy);
    // The loop steps four bytes per pixel, so another pixel size would be read at wrong offsets.
    if (image->bpp != 32) return fail(fmt::format("format de pixels non pris en charge ({} bits)", image->bpp));
    RgbaCapture cap;
    cap.width = image->width;
    cap.height = image->height;
    cap.pixels.resize(static_cast<std::size_t>(cap.width) * cap.height * 4);
    // Counts the zero bits below a channel mask: 0x00FF0000 gives 16, 0x0000FF00 gives 8 and
    // 0x000000FF gives 0. A zero mask gives 0 instead of looping for ever.
    auto shift_of = [](std::uint32_t mask) {
      int s = 0;
      while (mask && !(mask & 1u)) {
        mask >>= 1;
        ++s;
      }
      return s;
    };
    const std::uint32_t rm = visual->red_mask, gm = visual->green_mask, bm = visual->blue_mask;
    const int rs = shift_of(rm), gs = shift_of(gm), bs = shift_of(bm);
    const bool msb = image->byte_order == XCB_IMAGE_ORDER_MSB_FIRST;
    for (std::uint32_t y = 0; y < cap.height; ++y) {
      // Source rows are found through the stride, which may include padding, while destination
      // rows are packed at width * 4 bytes.
      const std::uint8_t* row = image->data + static_cast<std::size_t>(y) * image->stride;
      std::uint8_t* dst = cap.pixels.data() + static_cast<std::size_t>(y) * cap.width * 4;
      for (std::uint32_t x = 0; x < cap.width; ++x) {
        const std::uint8_t* p = row + x * 4;
        // Assembles the pixel value in the image's byte order, whatever the order of this machine.
        // With LSB first, bytes 10 20 30 00 (hex) give 0x00302010, and a red mask of 0x00FF0000
        // with shift 16 then yields 0x30.
        std::uint32_t v = msb ? (std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3])
                              : (std::uint32_t(p[3]) << 24 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0]);
        dst[x * 4] = static_cast<std::uint8_t>((v & rm) >> rs);
        dst[x * 4 + 1] = static_cast<std::uint8_t>((v & gm) >> gs);
        dst[x * 4 + 2] = static_cast<std::uint8_t>((v & bm) >> bs);
        // The channel masks do not supply this byte, so the pixel is made opaque.
        dst[x * 4 + 3] = 255;
      }
    }
    return cap;
  }

 private:
  // Asks for the atom only if it already exists. A name nobody has interned gives XCB_ATOM_NONE,
  // which cardinals turns into an empty list.
  xcb_atom_t atom(const char* name) {
    auto r = take(xcb_intern_atom_reply(conn_, xcb_intern_atom(conn_, 1, static_cast<std::uint16_t>(std::strlen(name)), name),
                                        nullptr));
    return r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  }

  // Reads a property of 32-bit values, at most 1024 of them. An absent property, a failed request
  // and a different type or format all give an empty list, so callers need only test for
  // emptiness.
  std::vector<std::uint32_t> cardinals(xcb_window_t w, xcb_atom_t property, xcb_atom_t type) {
    std::vector<std::uint32_t> out;
    if (property == XCB_ATOM_NONE) return out;
    auto r = take(xcb_get_property_reply(conn_, xcb_get_property(conn_, 0, w, property, type, 0, 1024), nullptr));
    if (!r || r->format != 32) return out;
    auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(r.get()));
    // The length is in bytes, so 8 bytes make two values.
    out.assign(v, v + xcb_get_property_value_length(r.get()) / 4);
    return out;
  }

  std::vector<xcb_window_t> client_list() {
    auto v = cardinals(screen_->root, atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW);
    return std::vector<xcb_window_t>(v.begin(), v.end());
  }

  // Looks through every depth of the screen for the visual, whose masks tell capture where each
  // colour sits. The pointer belongs to the connection's setup data, so it must not be freed.
  const xcb_visualtype_t* find_visual(xcb_visualid_t id) const {
    for (auto d = xcb_screen_allowed_depths_iterator(screen_); d.rem; xcb_depth_next(&d))
      for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v))
        if (v.data->visual_id == id) return v.data;
    return nullptr;
  }

  xcb_connection_t* conn_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
};

Result<std::string> encode_rgba(const RgbaCapture& image, std::uint32_t rows) {
  return remote_viewer::encode_rgb_jpeg(image.pixels.data(), image.width, rows, 90, 4, false);
}

}  // namespace

// Opens the connection at once but does not report a failure here; that comes from the first
// list_windows or capture call.
std::unique_ptr<WindowSystem> x11_window_system() { return std::make_unique<X11System>(); }

std::optional<WindowFacts> choose_window(const std::vector<WindowFacts>& windows, std::uint32_t pid) {
  std::optional<WindowFacts> best;
  std::uint64_t best_area = 0;
  for (const auto& w : windows) {
    if (!w.pid || *w.pid != pid) continue;
    if (w.minimised.value_or(false)) continue;
    std::uint64_t area = (w.width && w.height) ? std::uint64_t(*w.width) * std::uint64_t(*w.height) : 0;
    // The test on `best` lets a window of unknown size (area 0) be chosen when it is the first
    // match. With >=, of two 800 x 600 windows (480000 each) the later one wins.
    if (!best || area >= best_area) {
      best = w;
      best_area = area;
    }
  }
  return best;
}

// The heights and the capture may be on different scales, so the bar is scaled to the capture.
// With outer 800, inner 770 and 600 captured rows, 30 * 600 / 800 = 22.5 rounds to 23.
std::uint32_t title_bar_rows(std::uint32_t outer, std::uint32_t inner, std::uint32_t captured) {
  // Must come before the subtraction, which is unsigned and would wrap. It also keeps an outer
  // height of 0 away from the division.
  if (outer <= inner) return 0;
  double bar = double(outer - inner) * (double(captured) / double(outer));
  bar = std::round(bar);  // halves away from zero
  bar = std::clamp(bar, 0.0, 4294967295.0);
  std::uint32_t rows = static_cast<std::uint32_t>(bar);
  // At least one row of a non-empty capture is kept: outer 100, inner 0 and 50 captured rows give
  // 50, limited to 49.
  std::uint32_t limit = captured == 0 ? 0 : captured - 1;
  return std::min(rows, limit);
}

Result<JpegFrame> capture_ostrel_jpeg(WindowSystem& system, std::uint32_t outer_height, std::uint32_t inner_height,
                                      std::uint32_t pid) {
  auto windows = system.list_windows();
  if (!windows) return fail(fmt::format("Enumération fenêtres: {}", windows.error()));
  auto chosen = choose_window(*windows, pid);
  if (!chosen) return fail("Fenêtre Ostrel introuvable ou réduite");
  auto image = system.capture(chosen->handle);
  if (!image) return fail(fmt::format("Capture échouée: {}", image.error()));
  std::uint32_t bar = title_bar_rows(outer_height, inner_height, image->height);
  if (bar > 0) {
    // The title bar's rows leave the front of the same buffer.
    image->pixels.erase(image->pixels.begin(),
                        image->pixels.begin() + static_cast<std::ptrdiff_t>(std::size_t(bar) * image->width * 4));
    // Height and buffer must shrink together, since the encoder and the returned frame both rely
    // on this height.
    image->height -= bar;
  }
  if (image->width == 0 || image->height == 0) return fail("Encodage JPEG: image vide");
  auto jpeg = encode_rgba(*image, image->height);
  if (!jpeg) return fail(fmt::format("Encodage JPEG: {}", jpeg.error()));
  return JpegFrame{std::move(*jpeg), image->width, image->height};
}

std::string frame_body(const JpegFrame& frame) {
  std::string out;
  out.reserve(8 + frame.jpeg.size());
  // The bytes are shifted out one by one, so the order does not depend on the machine: a width of
  // 1280 (0x500) becomes 00 05 00 00. The JPEG starts at offset 8.
  for (std::uint32_t v : {frame.width, frame.height})
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  out += frame.jpeg;
  return out;
}

}  // namespace ostrel::window_capture

namespace ostrel {

namespace {

// The main window's outer and inner heights in physical pixels, read on the
// main loop; none when there is no main window.
std::optional<std::pair<std::uint32_t, std::uint32_t>> main_window_heights(App& app) {
  // Posts the reading to the main loop and blocks until it answers, so it must not be called from
  // that loop, which could not run the task while waiting.
  auto services = app.state().try_get<shell::ShellServices>();
  shell::Desktop* desktop = services ? services->desktop.load() : nullptr;
  if (!desktop) return std::nullopt;
  // Shared with the task, so that a task running after the wait has given up still has a live
  // promise to fill.
  auto done = std::make_shared<std::promise<std::optional<std::pair<std::uint32_t, std::uint32_t>>>>();
  auto answer = done->get_future();
  desktop->post([desktop, done] {
    if (!desktop->has_window("main")) {
      done->set_value(std::nullopt);
      return;
    }
    auto height_of = [&](const char* op) -> std::uint32_t {
      std::uint32_t h = 0;
      desktop->facilities().call("main", fmt::format("plugin:window|{}", op), Json{{"label", "main"}},
                                 [&h](CommandAnswer a) {
                                   if (!a.ok) return;
                                   try {
                                     auto v = Json::parse(a.body);
                                     if (v.contains("height") && v["height"].is_number_unsigned())
                                       h = v["height"].get<std::uint32_t>();
                                   } catch (...) {
                                   }
                                 });
      return h;  // a size that cannot be read counts as 0
    };
    std::uint32_t outer = height_of("outer_size");
    std::uint32_t inner = height_of("inner_size");
    done->set_value(std::make_pair(outer, inner));
  });
  // A main loop that has ended drops the task.
  if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return std::nullopt;
  return answer.get();
}

}  // namespace

void register_window_capture_commands(Dispatcher& d) {
  d.bind("webrtc_capture_frame", [](CommandContext& c) -> Result<OrderedJson> {
    auto heights = main_window_heights(c.app());
    if (!heights) return fail("Fenêtre principale introuvable");
    // Only a placeholder: the blocking task below replaces it through the reference.
    Result<window_capture::JpegFrame> frame = fail("");
    auto run = c.app().runtime().run_blocking([&] {
      auto system = window_capture::x11_window_system();
      // Passing our own pid is what restricts the capture to this application's windows.
      frame = window_capture::capture_ostrel_jpeg(*system, heights->first, heights->second,
                                                  static_cast<std::uint32_t>(::getpid()));
    });
    // Two separate failures: the task itself did not complete, or it completed and the capture
    // reported an error.
    if (!run) return fail(fmt::format("Capture interrompue: {}", run.error()));
    if (!frame) return fail(frame.error());
    // The page's channel carries JSON: the body travels as its byte values.
    std::string body = window_capture::frame_body(*frame);
    OrderedJson bytes = OrderedJson::array();
    // The unsigned type matters: the first JPEG byte, 0xFF, must travel as 255 and not as -1.
    for (unsigned char b : body) bytes.push_back(b);
    return bytes;
  });
  d.bind("webrtc_start_signaling", [](CommandContext&) -> Result<OrderedJson> {
    return fail("Le signaling local est désactivé. Utilisez le serveur central (api.ostrel.io).");
  });
  // Start always fails, so there is nothing to stop and this succeeds with null.
  d.bind("webrtc_stop_signaling", [](CommandContext&) -> Result<OrderedJson> { return OrderedJson(nullptr); });
  d.bind("webrtc_get_signaling_status", [](CommandContext&) -> Result<OrderedJson> {
    OrderedJson status = OrderedJson::object();
    status["isRunning"] = false;
    return status;
  });
}

}  // namespace ostrel
