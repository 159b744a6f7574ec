// Logo palette and PNG reductions of a large logo, and the MIME message of
// an e-mail with five 2048-pixel photo attachments (about 1 MB each).
#include <benchmark/benchmark.h>

#include <random>

#include "mail/logo.h"
#include "mail/mime.h"

namespace {

using namespace ostrel::mail;

// Times logo work on a synthetic 4000 x 1200 RGBA image, and the building of a MIME message from
// generated attachments. Inputs are made in memory before each loop, so no file access or
// generation is timed. The logo mixes smooth red and green ramps with a repeating blue pattern and
// transparent blocks.
LogoImage synthetic_logo(std::uint32_t w, std::uint32_t h) {
  LogoImage img{w, h, 4, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &img.pixels[(static_cast<std::size_t>(y) * w + x) * 4];
      p[0] = static_cast<std::uint8_t>(x * 255 / w);
      p[1] = static_cast<std::uint8_t>(y * 255 / h);
      p[2] = static_cast<std::uint8_t>((x + y) & 0xFF);
      // Blocks of 64 pixels form diagonal bands, a third of them transparent: at (64, 128), 1 + 2
      // = 3 leaves 0, so alpha is 0; at (64, 0) it is 255.
      p[3] = (x / 64 + y / 64) % 3 == 0 ? 0 : 255;
    }
  return img;
}

void BM_Palette(benchmark::State& state) {
  const LogoImage logo = synthetic_logo(4000, 1200);
  for (auto _ : state) benchmark::DoNotOptimize(extract_palette(logo));
}
BENCHMARK(BM_Palette)->Unit(benchmark::kMicrosecond);

void BM_FooterAndCover(benchmark::State& state) {
  const LogoImage logo = synthetic_logo(4000, 1200);
  for (auto _ : state) {
    benchmark::DoNotOptimize(img_to_base64(logo, 16));
    benchmark::DoNotOptimize(img_to_base64(logo, 120));
  }
}
BENCHMARK(BM_FooterAndCover)->Unit(benchmark::kMillisecond);

void BM_MessageWithFivePhotos(benchmark::State& state) {
  // A fixed seed gives the same attachment bytes in each run.
  std::mt19937 rng(7);
  MimeMessage m;
  m.from = {"Dr Béranger", "cabinet@dentiste.example"};
  m.to = {{"Laboratoire Dupré", "labo@prothese.example"}};
  m.subject = "Prise de teintes - Hélène Dupont";
  m.message_id = make_message_id("cabinet@dentiste.example", 1);
  m.body_html = "<p>Bonjour,</p>";
  for (int i = 0; i < 5; ++i) {
    std::string bytes(1 << 20, '\0');
    for (auto& c : bytes) c = static_cast<char>(rng());
    m.attachments.push_back({"IMG_000" + std::to_string(i) + ".jpg", "image/jpeg", std::move(bytes)});
  }
  for (auto _ : state) benchmark::DoNotOptimize(build_message(m, 1));
  // Counts raw attachment bytes, 5,242,880 per pass, not the longer encoded message.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 5 * (1 << 20));
}
BENCHMARK(BM_MessageWithFivePhotos)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
