// Loaded by WebKit into the page's own process (never into the program).
//
// Hands the page large binary bodies that the program sends it directly,
// beside the answer of a custom-scheme request: a preview frame is several
// megabytes, and WebKit passes a custom scheme's body to the page in 8 KB
// pieces, one turn of the program's main loop and one message each. Here the
// program writes the body into an anonymous memory file and sends the page
// one message carrying that file and a token; the body is read into an
// ArrayBuffer of the page (one the page gave back, from
// window.__OSTREL__._spare(length), else a new one) and handed to
// window.__OSTREL__._body(token, buffer, uri),
// where the request's answer (which names the token) picks it up. A body
// whose request the page has given up (window.__OSTREL__._abandoned(uri)
// answers true) is not read at all.
//
// Message "ostrel:body", parameters (s token, t length, s request address),
// one file descriptor.
// Anything else is ignored. The page learns that this channel exists through
// window.__OSTREL_PAGE_BODIES__, set on its main frame before any script runs.
#include <errno.h>
#include <gio/gunixfdlist.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <cstdint>
#include <cstring>

namespace {

constexpr const char* kBodyMessage = "ostrel:body";
// Far above a frame of the largest output the page asks (a 4K screen's
// detail frame is 35 MB), far below what would hurt the page's process.
constexpr std::uint64_t kMaxBody = 256ull << 20;
constexpr std::size_t kMaxToken = 64;
constexpr std::size_t kMaxUri = 8192;

bool read_all(int fd, std::uint8_t* dst, std::size_t length) {
  std::size_t done = 0;
  while (done < length) {
    ssize_t n = pread(fd, dst + done, length - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

JSCContext* main_world_context(WebKitWebPage* page) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  WebKitFrame* frame = webkit_web_page_get_main_frame(page);
  G_GNUC_END_IGNORE_DEPRECATIONS
  return frame ? webkit_frame_get_js_context(frame) : nullptr;
}

// A buffer of that length the page is done with, or null.
JSCValue* spare_buffer(JSCValue* bridge, std::uint64_t length) {
  if (!jsc_value_object_has_property(bridge, "_spare")) return nullptr;
  JSCValue* v = jsc_value_object_invoke_method(bridge, "_spare", G_TYPE_DOUBLE, static_cast<double>(length), G_TYPE_NONE);
  if (v && jsc_value_is_array_buffer(v)) return v;
  if (v) g_object_unref(v);
  return nullptr;
}

// True when the page has given up the request at that address.
bool abandoned(JSCValue* bridge, const char* uri) {
  if (!jsc_value_object_has_property(bridge, "_abandoned")) return false;
  JSCValue* v = jsc_value_object_invoke_method(bridge, "_abandoned", G_TYPE_STRING, uri, G_TYPE_NONE);
  const bool yes = v && jsc_value_is_boolean(v) && jsc_value_to_boolean(v);
  if (v) g_object_unref(v);
  return yes;
}

// Reads the body into an ArrayBuffer of the page and gives it to the bridge.
void deliver(WebKitWebPage* page, const char* token, std::uint64_t length, const char* uri, int fd) {
  JSCContext* ctx = main_world_context(page);
  if (!ctx) return;
  JSCValue* bridge = jsc_context_get_value(ctx, "__OSTREL__");
  const bool wanted = jsc_value_is_object(bridge) && !abandoned(bridge, uri);
  jsc_context_clear_exception(ctx);
  if (wanted && jsc_value_object_has_property(bridge, "_body")) {
    JSCValue* ctor = jsc_context_get_value(ctx, "ArrayBuffer");
    JSCValue* buffer = spare_buffer(bridge, length);
    jsc_context_clear_exception(ctx);
    if (!buffer) buffer = jsc_value_constructor_call(ctor, G_TYPE_DOUBLE, static_cast<double>(length), G_TYPE_NONE);
    gsize size = 0;
    void* data = buffer && jsc_value_is_array_buffer(buffer) ? jsc_value_array_buffer_get_data(buffer, &size) : nullptr;
    if (data && size == length && read_all(fd, static_cast<std::uint8_t*>(data), size)) {
      JSCValue* r = jsc_value_object_invoke_method(bridge, "_body", G_TYPE_STRING, token, JSC_TYPE_VALUE, buffer,
                                                   G_TYPE_STRING, uri, G_TYPE_NONE);
      if (r) g_object_unref(r);
    }
    // A failed page call leaves an exception in the context: not ours to keep.
    jsc_context_clear_exception(ctx);
    if (buffer) g_object_unref(buffer);
    g_object_unref(ctor);
  }
  g_object_unref(bridge);
  g_object_unref(ctx);
}

gboolean on_user_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), kBodyMessage) != 0) return FALSE;
  GVariant* params = webkit_user_message_get_parameters(message);
  GUnixFDList* fds = webkit_user_message_get_fd_list(message);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(sts)")) || !fds || g_unix_fd_list_get_length(fds) != 1)
    return TRUE;
  const char* token = nullptr;
  guint64 length = 0;
  const char* uri = nullptr;
  g_variant_get(params, "(&st&s)", &token, &length, &uri);
  if (!token || std::strlen(token) > kMaxToken || length > kMaxBody || !uri || std::strlen(uri) > kMaxUri) return TRUE;
  int fd = g_unix_fd_list_get(fds, 0, nullptr);  // a duplicate, ours to close
  if (fd < 0) return TRUE;
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) >= length)
    deliver(page, token, length, uri, fd);
  close(fd);
  return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_user_message), nullptr);
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage*, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  JSCContext* ctx = webkit_frame_get_js_context_for_script_world(frame, world);
  JSCValue* yes = jsc_value_new_boolean(ctx, TRUE);
  jsc_context_set_value(ctx, "__OSTREL_PAGE_BODIES__", yes);
  g_object_unref(yes);
  g_object_unref(ctx);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   nullptr);
}
