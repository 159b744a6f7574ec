#pragma once
// The desktop clipboard (the CLIPBOARD selection) on Linux: image data and
// file URIs offered under the targets other programs paste from:
// image/png, image/tiff, text/uri-list and x-special/gnome-copied-files.
#include <string>
#include <vector>

#include "core/result.h"

namespace ostrel::shell {

class Desktop;

struct ClipboardContent {
  std::string png;                // empty: no image/png target
  std::string tiff;               // empty: no image/tiff target
  std::vector<std::string> uris;  // "file://…" of each file, in order
};

// Takes the clipboard with this content. Main thread, GTK initialised.
// "Écriture dans le presse-papier impossible" when GTK refuses it.
Status set_clipboard_now(ClipboardContent content);

// The same from any thread: runs on the desktop's main loop and waits for
// it (at most 10 s).
Status set_clipboard(Desktop& desktop, ClipboardContent content);

}  // namespace ostrel::shell
