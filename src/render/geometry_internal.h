#pragma once
// Exact pixel moves shared by the geometry and the decoder's EXIF orientation.
#include "render/render.h"

namespace ostrel::render {

void mirror_h(Image& image);
void mirror_v(Image& image);
// Clockwise quarter turns: 90, 180 or 270 degrees.
Image turn(const Image& source, int degrees);
// Upright pixels of an image stored with EXIF orientation 1..8.
Image orient(Image image, int exif_orientation);

}  // namespace ostrel::render
