/*
 * Offers images and file URIs on the GTK clipboard and renders them on demand. set_clipboard_now
 * gives GTK a heap copy of the content with a list of targets; provide then produces whichever
 * target a paste asks for, and release frees the copy once GTK lets go of it. set_clipboard
 * carries the same call to the desktop's main loop and turns a timeout or a dropped task into a
 * failed Status.
 */
#include "shell/clipboard.h"

#include <gtk/gtk.h>

#include <chrono>
#include <future>
#include <memory>

#include "shell/desktop.h"

namespace ostrel::shell {

namespace {

constexpr const char* kRefused = "Écriture dans le presse-papier impossible";

enum Target : guint { kPng, kTiff, kUriList, kGnomeFiles };

void provide(GtkClipboard*, GtkSelectionData* selection, guint info, gpointer data) {
  const auto* content = static_cast<const ClipboardContent*>(data);
  std::string list;
  const std::string* bytes = &list;
  switch (info) {
    case kPng: bytes = &content->png; break;  // handed over as they are: no copy of the image data
    case kTiff: bytes = &content->tiff; break;
    case kUriList:
      for (const auto& uri : content->uris) list += uri + "\r\n";
      break;
    case kGnomeFiles:
      list = "copy";
      for (const auto& uri : content->uris) list += "\n" + uri;
      break;
    default: return;
  }
  gtk_selection_data_set(selection, gtk_selection_data_get_target(selection), 8,
                         reinterpret_cast<const guchar*>(bytes->data()), static_cast<gint>(bytes->size()));
}

void release(GtkClipboard*, gpointer data) { delete static_cast<ClipboardContent*>(data); }

}  // namespace

Status set_clipboard_now(ClipboardContent content) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return fail(kRefused);
  GtkClipboard* clipboard = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
  if (!clipboard) return fail(kRefused);
  std::vector<GtkTargetEntry> targets;
  if (!content.png.empty()) targets.push_back({const_cast<gchar*>("image/png"), 0, kPng});
  if (!content.tiff.empty()) targets.push_back({const_cast<gchar*>("image/tiff"), 0, kTiff});
  if (!content.uris.empty()) {
    targets.push_back({const_cast<gchar*>("text/uri-list"), 0, kUriList});
    targets.push_back({const_cast<gchar*>("x-special/gnome-copied-files"), 0, kGnomeFiles});
  }
  if (targets.empty()) return fail(kRefused);
  auto* owned = new ClipboardContent(std::move(content));
  if (!gtk_clipboard_set_with_data(clipboard, targets.data(), static_cast<guint>(targets.size()), provide, release,
                                   owned)) {
    // When GTK refuses the content it ignores both callbacks, so release will not run and the copy
    // is freed here.
    delete owned;
    return fail(kRefused);
  }
  return {};
}

Status set_clipboard(Desktop& desktop, ClipboardContent content) {
  auto done = std::make_shared<std::promise<Status>>();
  auto answer = done->get_future();
  // The task owns the promise: dropped unrun (the desktop is going), it
  // leaves the answer broken rather than waited for.
  desktop.post([done = std::move(done), content = std::move(content)]() mutable {
    done->set_value(set_clipboard_now(std::move(content)));
  });
  // On the main thread post runs the task at once, so the answer is ready before this wait. A
  // timeout ends only the wait: the task owns its promise and content and can still run later.
  if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return fail(kRefused);
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return fail(kRefused);
  }
}

}  // namespace ostrel::shell
