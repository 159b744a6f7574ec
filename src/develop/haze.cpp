/*
 * Estimates a coarse haze plane from 8-bit pixels and converts it between three forms: a Plane of
 * floats, an RGBA8 layer and the fixed-size shader buffer. plane_from_srgb8 averages the smallest
 * linear channel over each grid cell, blurs the grid and divides it by an airlight picked from the
 * blurred cells. plane_to_layer draws a plane as an image, and plane_from_layer averages such an
 * image back onto a grid, squaring the bytes to undo the square root. Both estimation and
 * rebuilding take their grid from grid_size, so the image size alone decides the cell count.
 */
#include "develop/haze.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace ostrel::haze {

Plane neutral_plane(float air) { return Plane{{0.0f}, 1, 1, air}; }

// Scales the long side down to 64 cells and never enlarges: 6000 x 4000 gives 64 x 43, while 40 x
// 30 stays 40 x 30. A very thin side would round to 0 (10000 x 20 gives 0.128), so each side is
// held at 1 or more.
Grid grid_size(std::uint32_t width, std::uint32_t height) {
  const float f = std::min(64.0f / static_cast<float>(std::max(width, height)), 1.0f);
  auto cells = [f](std::uint32_t n) {
    return std::max(static_cast<std::uint32_t>(std::round(static_cast<float>(n) * f)), 1u);
  };
  return Grid{cells(width), cells(height)};
}

EstimateShape estimate_shape(std::uint32_t width, std::uint32_t height) {
  EstimateShape e;
  e.grid = grid_size(width, height);
  // 64 cells give sigma 1.28 and radius 4. Below 25 cells the floor of 0.5 applies, with radius 2.
  e.sigma = std::max(static_cast<float>(std::max(e.grid.width, e.grid.height)) * 0.02f, 0.5f);
  e.radius = static_cast<int>(std::ceil(3.0f * e.sigma));
  const std::size_t n = static_cast<std::size_t>(e.grid.width) * e.grid.height;
  // A 64 x 43 grid has 2752 cells and rank 2738. n is at least 1 because both grid sides are, so n
  // - 1 cannot wrap around.
  e.air_rank = std::min(static_cast<std::size_t>(std::floor(static_cast<float>(n) * 0.995f)), n - 1);
  return e;
}

namespace {

const std::array<float, 256>& linear_table() {
  static const std::array<float, 256> table = [] {
    std::array<float, 256> t{};
    for (int v = 0; v < 256; ++v) {
      const float c = static_cast<float>(v) / 255.0f;
      // Bytes 0 to 10 lie on the straight segment (10 / 255 = 0.0392), 11 and up on the power
      // curve.
      t[static_cast<std::size_t>(v)] = c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
    }
    return t;
  }();
  return table;
}

}  // namespace

Plane plane_from_srgb8(std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height) {
  const std::uint64_t count = static_cast<std::uint64_t>(width) * height;
  if (count == 0) return neutral_plane();
  // Rows must be packed, since the pixel size comes from the total length alone. Bytes past the
  // third of a pixel, such as alpha, are not read.
  const std::uint64_t stride = pixels.size() / count;
  if (stride < 3) return neutral_plane();
  const auto& lin = linear_table();

  const EstimateShape shape = estimate_shape(width, height);
  const Grid g = shape.grid;
  const std::uint64_t W = width, H = height, gw = g.width, gh = g.height;
  std::vector<float> cells(gw * gh, 0.0f);
  for (std::uint64_t cy = 0; cy < gh; ++cy) {
    // Integer bounds split the rows without gap or overlap: 100 rows over 64 cells give cell 0 row
    // 0 and cell 1 rows 1 and 2.
    const std::uint64_t y0 = cy * H / gh;
    const std::uint64_t y1 = std::max((cy + 1) * H / gh, y0 + 1);
    // At most 8 x 8 samples are read per cell, so the cost stops growing with the image size.
    const std::uint64_t ny = std::min<std::uint64_t>(y1 - y0, 8);
    for (std::uint64_t cx = 0; cx < gw; ++cx) {
      const std::uint64_t x0 = cx * W / gw;
      const std::uint64_t x1 = std::max((cx + 1) * W / gw, x0 + 1);
      const std::uint64_t nx = std::min<std::uint64_t>(x1 - x0, 8);
      float sum = 0.0f;
      for (std::uint64_t j = 0; j < ny; ++j) {
        // Takes the middle of each of ny equal strips: a cell 100 rows high is sampled at offsets
        // 6, 18, 31 and so on up to 93.
        const std::uint64_t y = std::min(y0 + ((2 * j + 1) * (y1 - y0)) / (2 * ny), H - 1);
        for (std::uint64_t i = 0; i < nx; ++i) {
          const std::uint64_t x = std::min(x0 + ((2 * i + 1) * (x1 - x0)) / (2 * nx), W - 1);
          const std::uint8_t* p = pixels.data() + (y * W + x) * stride;
          sum += std::min({lin[p[0]], lin[p[1]], lin[p[2]]});
        }
      }
      cells[cy * gw + cx] = sum / static_cast<float>(nx * ny);
    }
  }

  // Separable Gaussian blur, rows then columns, edges clamped.
  const float sigma = shape.sigma;
  const int radius = shape.radius;
  std::vector<float> weights(static_cast<std::size_t>(2 * radius + 1));
  float total = 0.0f;
  for (int i = -radius; i <= radius; ++i) {
    const float w = std::exp(-static_cast<float>(i * i) / (2.0f * sigma * sigma));
    weights[static_cast<std::size_t>(i + radius)] = w;
    total += w;
  }
  // With weights summing to 1, a flat grid keeps its value through the blur and the airlight stays
  // on the same scale.
  for (float& w : weights) w /= total;
  const int iw = static_cast<int>(gw), ih = static_cast<int>(gh);
  // Each pass needs its own output, because writing in place would feed already blurred cells into
  // their neighbours.
  std::vector<float> rows(cells.size(), 0.0f), blurred(cells.size(), 0.0f);
  for (int y = 0; y < ih; ++y)
    for (int x = 0; x < iw; ++x) {
      float s = 0.0f;
      for (int i = -radius; i <= radius; ++i)
        s += weights[static_cast<std::size_t>(i + radius)] * cells[static_cast<std::size_t>(y * iw + std::clamp(x + i, 0, iw - 1))];
      rows[static_cast<std::size_t>(y * iw + x)] = s;
    }
  for (int y = 0; y < ih; ++y)
    for (int x = 0; x < iw; ++x) {
      float s = 0.0f;
      for (int i = -radius; i <= radius; ++i)
        s += weights[static_cast<std::size_t>(i + radius)] * rows[static_cast<std::size_t>(std::clamp(y + i, 0, ih - 1) * iw + x)];
      blurred[static_cast<std::size_t>(y * iw + x)] = s;
    }

  // Airlight: a high percentile of the blurred dark channel.
  const std::size_t n = blurred.size();
  const std::size_t rank = shape.air_rank;
  // nth_element reorders its input, while the blurred cells are still needed in grid order for the
  // division below.
  std::vector<float> sorted = blurred;
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(rank), sorted.end());
  // The floor avoids dividing by zero on a black image and limits how far a dark one is amplified.
  const float air = std::max(sorted[rank], 0.05f);

  Plane plane;
  plane.width = g.width;
  plane.height = g.height;
  plane.air = air;
  plane.values.resize(n);
  // Cells brighter than the airlight end at 1; with air 0.6, a cell of 0.3 becomes 0.5.
  for (std::size_t i = 0; i < n; ++i) plane.values[i] = std::clamp(blurred[i] / air, 0.0f, 1.0f);
  return plane;
}

std::vector<std::uint8_t> plane_to_layer(const Plane& plane, std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) return {};
  const std::uint32_t pw = std::max(plane.width, 1u), ph = std::max(plane.height, 1u);
  // A plane with fewer values than its size claims reads as 0 in the gaps.
  auto cell = [&](std::uint32_t x, std::uint32_t y) {
    const std::size_t i = static_cast<std::size_t>(y) * pw + x;
    return i < plane.values.size() ? plane.values[i] : 0.0f;
  };
  std::vector<std::uint8_t> out(static_cast<std::size_t>(width) * height * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    // Maps pixel centres to cell centres. With 640 rows over 64 cells, row 10 lands at 0.55,
    // between cells 0 and 1; row 0 lands at -0.45 and is clamped to cell 0.
    float fy = (static_cast<float>(y) + 0.5f) / static_cast<float>(height) * static_cast<float>(ph) - 0.5f;
    fy = std::clamp(fy, 0.0f, static_cast<float>(ph - 1));
    const std::uint32_t y0 = static_cast<std::uint32_t>(std::floor(fy));
    const std::uint32_t y1 = std::min(y0 + 1, ph - 1);
    const float ty = fy - static_cast<float>(y0);
    for (std::uint32_t x = 0; x < width; ++x) {
      float fx = (static_cast<float>(x) + 0.5f) / static_cast<float>(width) * static_cast<float>(pw) - 0.5f;
      fx = std::clamp(fx, 0.0f, static_cast<float>(pw - 1));
      const std::uint32_t x0 = static_cast<std::uint32_t>(std::floor(fx));
      const std::uint32_t x1 = std::min(x0 + 1, pw - 1);
      const float tx = fx - static_cast<float>(x0);
      const float top = cell(x0, y0) + (cell(x1, y0) - cell(x0, y0)) * tx;
      const float bottom = cell(x0, y1) + (cell(x1, y1) - cell(x0, y1)) * tx;
      const float v = top + (bottom - top) * ty;
      // The square root gives low values more of the 8-bit steps: 0.25 is stored as 128 and read
      // back as about 0.252.
      const float b = std::round(std::sqrt(std::clamp(v, 0.0f, 1.0f)) * 255.0f);
      const std::uint8_t byte = static_cast<std::uint8_t>(std::clamp(b, 0.0f, 255.0f));
      std::uint8_t* p = out.data() + (static_cast<std::size_t>(y) * width + x) * 4;
      p[0] = p[1] = p[2] = byte;
      p[3] = 255;
    }
  }
  return out;
}

// The grid follows the layer's size, so it can differ from the grid of the plane that was drawn.
// The airlight is not in the pixels and has to be passed along.
Plane plane_from_layer(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height, float air) {
  const std::uint64_t W = width, H = height;
  if (W == 0 || H == 0 || rgba.size() < W * H * 4) return neutral_plane(air);
  const Grid g = grid_size(width, height);
  const std::uint64_t gw = g.width, gh = g.height;
  Plane plane;
  plane.width = g.width;
  plane.height = g.height;
  plane.air = air;
  plane.values.resize(gw * gh);
  for (std::uint64_t cy = 0; cy < gh; ++cy) {
    const std::uint64_t y0 = cy * H / gh;
    const std::uint64_t y1 = std::min(std::max((cy + 1) * H / gh, y0 + 1), H);
    for (std::uint64_t cx = 0; cx < gw; ++cx) {
      const std::uint64_t x0 = cx * W / gw;
      const std::uint64_t x1 = std::min(std::max((cx + 1) * W / gw, x0 + 1), W);
      float sum = 0.0f;
      for (std::uint64_t y = y0; y < y1; ++y)
        for (std::uint64_t x = x0; x < x1; ++x) {
          // The layer is grey, so the first channel is enough.
          const float c = static_cast<float>(rgba[(y * W + x) * 4]) / 255.0f;
          sum += c * c;
        }
      const std::uint64_t count = (y1 - y0) * (x1 - x0);
      plane.values[cy * gw + cx] = count ? sum / static_cast<float>(count) : 0.0f;
    }
  }
  return plane;
}

// Rows stay packed at the plane's own width: with 43 cells across, row 1 starts at index 43, not
// 64.
HazePlane to_buffer(const Plane& plane) {
  HazePlane buffer{};
  const std::size_t n = std::min(plane.values.size(), kHazePlaneCells);
  std::copy_n(plane.values.begin(), n, buffer.values);
  return buffer;
}

// A pixel index times uv_s plus uv_o gives its centre: at width 100, pixel 0 maps to 0.005 and
// pixel 99 to 0.995. A zero size counts as 1 to avoid dividing by zero.
HazeParams full_image_params(const Plane& plane, std::uint32_t width, std::uint32_t height) {
  const float w = static_cast<float>(width ? width : 1);
  const float h = static_cast<float>(height ? height : 1);
  HazeParams p{};
  p.air = plane.air;
  p.plane_w = static_cast<float>(plane.width);
  p.plane_h = static_cast<float>(plane.height);
  p.uv_sx = 1.0f / w;
  p.uv_sy = 1.0f / h;
  p.uv_ox = 0.5f / w;
  p.uv_oy = 0.5f / h;
  return p;
}

}  // namespace ostrel::haze
