// The shipped face detector on a 24 MP photo, beside OpenCV's own way of
// running the same model on the same pixels.
//
// The photo: tests/fixtures/portrait.jpg enlarged to 4000 x 4000 on a grey
// 6000 x 4000 frame. Ours: `FaceDetector::detect_faces_all` (the render
// area's triangle resample to 320 x 240, the planar normalised input, the
// network, decoding and suppression). The reference: cv::dnn::blobFromImage
// of the same pixels (its own bilinear resize to 320 x 240, the same
// normalisation; of its four planes the network reads the first three, R, G
// and B) and Net::forward of the same model. Loading: our
// detector's first load (file read, parse, output names) beside
// cv::dnn::readNetFromONNX. The counter `peak_MB` is the resident memory a
// call adds at its peak (/proc/self/clear_refs, VmHWM).
//
//   python3 bench/lib/load_guard.py run -- build/bench/analysis/bench_faces
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/dnn.hpp>
#include <string>

#include "analysis/face_detection.h"
#include "render/decode.h"
#include "render/resample.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

const fs::path kModel = fs::path(OSTREL_SOURCE_DIR) / "models" / "face_detector.onnx";
constexpr std::uint32_t kW = 6000, kH = 4000, kFace = 4000;

const render::Image& photo_24mp() {
  static const render::Image img = [] {
    auto portrait = render::decode_file_rgba((fs::path(OSTREL_SOURCE_DIR) / "tests/fixtures/portrait.jpg").string());
    if (!portrait) throw std::runtime_error(portrait.error());
    const auto big = render::resample_rgba(*portrait, kFace, kFace, render::Filter::Triangle);
    render::Image out;
    out.width = kW;
    out.height = kH;
    out.pixels.assign(static_cast<std::size_t>(kW) * kH * 4, 128);
    for (std::uint32_t y = 0; y < kFace; ++y)
      std::copy_n(big.pixels.data() + static_cast<std::size_t>(y) * kFace * 4, kFace * 4,
                  out.pixels.data() + (static_cast<std::size_t>(y) * kW + 1000) * 4);
    return out;
  }();
  return img;
}

// Resident memory in kB: now, and the peak since the last reset.
long status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  return 0;
}

struct PeakWatch {
  long base;
  PeakWatch() {
    std::ofstream("/proc/self/clear_refs") << "5";
    base = status_kb("VmRSS:");
  }
  double added_mb() const { return static_cast<double>(status_kb("VmHWM:") - base) / 1024.0; }
};

analysis::FaceDetector& loaded_detector() {
  static analysis::FaceDetector* d = [] {
    auto* det = new analysis::FaceDetector([] { return std::vector<fs::path>{kModel}; });
    if (!det->is_ai_available()) throw std::runtime_error("no model at " + kModel.string());
    return det;
  }();
  return *d;
}

void BM_Detect24Mp_Ostrel(benchmark::State& state) {
  const auto& img = photo_24mp();
  auto& detector = loaded_detector();
  double peak = 0;
  for (auto _ : state) {
    PeakWatch watch;
    auto faces = detector.detect_faces_all(img);
    peak = std::max(peak, watch.added_mb());
    if (faces.size() != 1) state.SkipWithError("expected one face");
    benchmark::DoNotOptimize(faces);
  }
  state.counters["peak_MB"] = peak;
}
BENCHMARK(BM_Detect24Mp_Ostrel)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// Of ours, the network input alone: the antialiased resample of the whole
// photo (every pixel read) and the planar normalisation.
void BM_NetworkInput24Mp_Ostrel(benchmark::State& state) {
  const auto& img = photo_24mp();
  for (auto _ : state) benchmark::DoNotOptimize(analysis::network_input(img));
}
BENCHMARK(BM_NetworkInput24Mp_Ostrel)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_Detect24Mp_OpenCvReference(benchmark::State& state) {
  const auto& img = photo_24mp();
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
  cv::dnn::Net net = cv::dnn::readNetFromONNX(kModel.string());
  const std::vector<cv::String> names{"scores", "boxes"};
  double peak = 0;
  for (auto _ : state) {
    PeakWatch watch;
    const cv::Mat rgba(static_cast<int>(kH), static_cast<int>(kW), CV_8UC4, const_cast<std::uint8_t*>(img.pixels.data()));
    const cv::Mat blob = cv::dnn::blobFromImage(rgba, 1.0 / 128, cv::Size(320, 240), cv::Scalar(127, 127, 127, 127),
                                                false, false);
    const int dims[4] = {1, 3, 240, 320};
    net.setInput(cv::Mat(4, dims, CV_32F, const_cast<std::uint8_t*>(blob.data)));
    std::vector<cv::Mat> outs;
    net.forward(outs, names);
    peak = std::max(peak, watch.added_mb());
    // The same face: one anchor well above the threshold.
    const float* s = reinterpret_cast<const float*>(outs[0].data);
    float best = 0;
    for (int i = 0; i < outs[0].size[1]; ++i) best = std::max(best, s[i * 2 + 1]);
    if (best < 0.99f) state.SkipWithError("the reference finds no face");
    benchmark::DoNotOptimize(outs);
  }
  state.counters["peak_MB"] = peak;
}
BENCHMARK(BM_Detect24Mp_OpenCvReference)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_LoadModel_Ostrel(benchmark::State& state) {
  for (auto _ : state) {
    analysis::FaceDetector detector([] { return std::vector<fs::path>{kModel}; });
    if (!detector.is_ai_available()) state.SkipWithError("no model");
  }
}
BENCHMARK(BM_LoadModel_Ostrel)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_LoadModel_OpenCvReference(benchmark::State& state) {
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
  for (auto _ : state) {
    cv::dnn::Net net = cv::dnn::readNetFromONNX(kModel.string());
    if (net.empty()) state.SkipWithError("no model");
    benchmark::DoNotOptimize(net);
  }
}
BENCHMARK(BM_LoadModel_OpenCvReference)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace
}  // namespace ostrel

BENCHMARK_MAIN();
