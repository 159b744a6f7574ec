#pragma once
// The installed services of neighbouring areas (render.h, RenderServices).
#include "render/render.h"

namespace ostrel::render {

// A copy of the services installed so far (empty members where none).
RenderServices render_services();

}  // namespace ostrel::render
