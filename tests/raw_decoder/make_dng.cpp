// Writes a DNG made by the test fixture writer: a scene of gradients and
// colour patches with sensor noise, camera levels, white balance, colour
// matrix, masked borders, a default crop and EXIF values.
//   raw_decoder_make_dng OUTPUT [WIDTH HEIGHT]   (default 6000 x 4000, 24 MP)
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <random>
#include <string>

#include "raw_decoder/dng_fixture.h"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 4) {
    std::fprintf(stderr, "usage: %s OUTPUT [WIDTH HEIGHT]\n", argv[0]);
    return 2;
  }
  dng_fixture::DngFile dng;
  dng.width = argc == 4 ? static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10)) : 6000;
  dng.height = argc == 4 ? static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10)) : 4000;
  if (dng.width < 16 || dng.height < 16 || dng.width % 2 != 0 || dng.height % 2 != 0) {
    std::fprintf(stderr, "width and height: even, at least 16\n");
    return 2;
  }
  dng.make = "Ostrel";
  dng.model = "Bench Camera";
  dng.orientation = 1;
  dng.black = 512;
  dng.white = 16383;
  dng.as_shot_neutral = std::array<double, 3>{0.48, 1.0, 0.66};
  dng.color_matrix1 = std::array<double, 9>{0.6446, -0.0366, -0.0864, -0.4436, 1.2204, 0.2513,
                                             -0.0952, 0.2496, 0.6348};
  dng.active_area = std::array<std::uint32_t, 4>{4, 8, dng.height, dng.width};
  dng.default_crop_origin = std::array<std::uint32_t, 2>{4, 4};
  dng.default_crop_size = std::array<std::uint32_t, 2>{dng.width - 16, dng.height - 12};
  dng.iso_speed = 200;
  dng.exposure_time = dng_fixture::Rational{1, 125};
  dng.f_number = dng_fixture::Rational{56, 10};
  dng.focal_length = dng_fixture::Rational{100, 1};
  dng.date_time_original = "2024:05:06 07:08:09";

  // Scene in camera colours (0..1 of white after white balance), sampled on
  // the colour filter array with Gaussian noise.
  std::mt19937 rng(42);
  std::normal_distribution<double> noise(0.0, 6.0);
  dng.samples.assign(static_cast<std::size_t>(dng.width) * dng.height, 0);
  const double white = 16383 - 512;
  for (std::uint32_t y = 0; y < dng.height; ++y) {
    for (std::uint32_t x = 0; x < dng.width; ++x) {
      const double u = static_cast<double>(x) / dng.width, v = static_cast<double>(y) / dng.height;
      // an exposure that keeps most of the frame in the mid-tones
      double rgb[3] = {0.03 + 0.5 * u, 0.03 + 0.5 * v, 0.25 + 0.2 * std::sin(12 * u + 7 * v)};
      // a grid of saturated patches, one kind past the white point
      const std::uint32_t cell = std::max<std::uint32_t>(dng.width / 12, 8);
      if ((x / cell + y / cell) % 3 == 0) {
        const int k = static_cast<int>((x / cell * 7 + y / cell * 3) % 6);
        const double patches[6][3] = {{0.5, 0.08, 0.08}, {0.08, 0.45, 0.08}, {0.08, 0.08, 0.5},
                                      {1.6, 1.2, 0.2}, {0.02, 0.02, 0.02}, {0.85, 0.85, 0.85}};
        for (int c = 0; c < 3; ++c) rgb[c] = patches[k][c];
      }
      const int c = dng_fixture::cfa_colour(dng, x, y);
      const double neutral = (*dng.as_shot_neutral)[static_cast<std::size_t>(c)];
      const double raw = 512 + rgb[c] * neutral * white + noise(rng);
      dng.samples[static_cast<std::size_t>(y) * dng.width + x] =
          static_cast<std::uint16_t>(std::clamp(std::lround(raw), 0L, 16383L));
    }
  }
  try {
    dng_fixture::write(argv[1], dng);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
