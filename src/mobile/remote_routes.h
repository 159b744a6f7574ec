#pragma once
// The viewer routes of port 9001 ("/remote/ws", "/remote/photo/:id",
// "/remote/thumb/:id", "/remote/outbox/:batch/:file"), the viewer socket's
// life (hello, registration, catch-up, messages, disconnect), publishing,
// the photo renders, and the start-up of the viewer state.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/json_fwd.h"
#include "core/result.h"
#include "mobile/remote_registry.h"
#include "mobile/viewer_routes.h"

namespace ostrel {
class App;
}

namespace ostrel::remote_viewer {

inline constexpr std::uint32_t kRenderLongEdge = 2048;
inline constexpr std::size_t kRenderCacheSize = 4;
inline constexpr std::string_view kNotInSession = "Photo hors de la séance en cours";

class RemoteRoutes final : public mobile::ViewerRoutes {
 public:
  explicit RemoteRoutes(std::shared_ptr<RemoteInner> inner);

  mobile::ViewerReply handle_http(const mobile::ViewerRequest& request) override;
  std::optional<mobile::ViewerReply> check_socket(const mobile::ViewerRequest& request) override;
  bool knows_token(const mobile::ViewerRequest& request) override;
  void on_socket_open(const std::shared_ptr<mobile::ViewerSocket>& socket,
                      const mobile::ViewerRequest& request) override;
  void on_first_frame(const std::shared_ptr<mobile::ViewerSocket>& socket, std::optional<std::string> text) override;
  void on_text(const std::shared_ptr<mobile::ViewerSocket>& socket, std::string text) override;
  void on_close(const std::shared_ptr<mobile::ViewerSocket>& socket, mobile::SocketEnd why) override;
  std::optional<std::string> pairing_for_capture_device(const std::string& device_id, const std::string& device_name,
                                                        const std::string& model, const std::string& os) override;

  const std::shared_ptr<RemoteInner>& inner() const { return inner_; }

 private:
  struct Connection {
    std::string token;
    std::string peer;
    std::string conn_id;  // set at registration
    std::string name;
    std::string role;
    bool registered = false;
  };
  std::optional<Connection> connection(const mobile::ViewerSocket* socket);

  std::shared_ptr<RemoteInner> inner_;
  std::mutex render_gate_;  // one render at a time; taken before the registry lock, never inside it
  std::mutex connections_mutex_;
  std::map<const mobile::ViewerSocket*, Connection> connections_;
};

// Publishes a message to the viewing devices (all viewer connections but
// `skip`) and remembers the last "state", "gallery", "geom", "view" and
// "strokes". Error: "Message sans type".
Status remote_publish(RemoteInner& inner, const Json& message, const std::optional<std::string>& skip);

// The render of a photo for a device: long edge at most 2048, JPEG quality 85.
Result<std::string> render_photo_jpeg(App& app, const std::string& photo_id);
// The size a render of width x height is brought to (long edge ≤ 2048).
std::pair<std::uint32_t, std::uint32_t> remote_render_size(std::uint32_t width, std::uint32_t height);
// Packed RGB (3 channels) or RGBA (4, alpha ignored) pixels as a 4:2:0 JPEG
// (libturbojpeg); `accurate` picks the slower, exact DCT. Error: "{encoder's text}".
Result<std::string> encode_rgb_jpeg(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height, int quality,
                                    int channels = 3, bool accurate = true);

// GET "/remote/photo/:id" and "/remote/thumb/:id".
mobile::ViewerReply photo_reply(RemoteInner& inner, std::mutex& render_gate, const mobile::ViewerRequest& request);
mobile::ViewerReply thumb_reply(RemoteInner& inner, const mobile::ViewerRequest& request);

// The catch-up of a device that connects as "viewer" or "inbox" (write lock
// held): the remembered messages, or its pending batches' announcements.
std::vector<std::string> catch_up(RemoteInner& inner, const std::string& device_id, const std::string& role);

// Start-up: makes the viewer state, manages it, installs the viewer routes
// on the port-9001 server and the delivery outbox of the export queue. A
// failure is logged ("[Setup] Visionneuse tablette indisponible : {}").
void start_remote_viewer(App& app);

// The capture phone that asks for viewer access while it identifies:
// registers it (or renews the entry of the same device) and answers the
// "remote:pairing" message as compact JSON text; none when the device id is
// blank, the viewer state is missing or the network information fails.
std::optional<std::string> pairing_for_capture_device(App& app, const std::string& device_id,
                                                      const std::string& device_name, const std::string& model,
                                                      const std::string& os);

}  // namespace ostrel::remote_viewer
