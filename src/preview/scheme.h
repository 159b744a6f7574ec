#pragma once
// The "preview" scheme over the engine: frame replies as web-view responses.
#include "preview/engine.h"
#include "shell/schemes.h"

namespace ostrel::preview {

// The reply's status and body with, in this order, the CORS headers, the
// exposure list of the X- headers, "Cache-Control: no-store" and the reply's
// own headers.
shell::SchemeResponse into_http(FrameReply reply);

// Routes every request of the scheme to the engine.
void install_preview_scheme(std::shared_ptr<PreviewEngine> engine);

}  // namespace ostrel::preview
