/*
 * Turns the JSON tone value into curve samples and flags, and runs those parameters over a single
 * pixel. setting_parts checks and limits the numbers, resolve_setting stores three 64-sample
 * curves back to back, and apply_cpu reads them through lookup. Exposure, contrast, brightness and
 * saturation run in that order, each on the result of the one before. The curves work on
 * sRGB-encoded values, which are decoded before the saturation step.
 */
#include "develop/tone.h"

#include <algorithm>
#include <cmath>

#include "develop/adjustments_json.h"
#include "develop/colour.h"

namespace ostrel::tone {

std::optional<ToneSetting> setting_parts(const FreeJson& tone) {
  const Json* v = json_of(tone);
  if (!v || !v->is_array() || v->size() < 4) return std::nullopt;
  float parts[4];
  for (std::size_t i = 0; i < 4; ++i) {
    const Json& e = (*v)[i];
    if (!e.is_number()) return std::nullopt;
    parts[i] = static_cast<float>(e.get<double>());
    // Tested after narrowing, so a double that becomes infinite as a float is refused too.
    if (!std::isfinite(parts[i])) return std::nullopt;
  }
  return ToneSetting{std::clamp(parts[0], -4.0f, 4.0f), std::clamp(parts[1], -50.0f, 50.0f),
                     std::clamp(parts[2], -50.0f, 50.0f), std::clamp(parts[3], -100.0f, 100.0f)};
}

bool setting_changes_image(const FreeJson& tone) {
  auto s = setting_parts(tone);
  return s && (s->exposure != 0.0f || s->contrast != 0.0f || s->brightness != 0.0f || s->saturation != 0.0f);
}

namespace {

// Nodes of the table's curve at v: the two neighbouring rows blended.
void blend_rows(std::span<const ToneRow> table, float v, float (&nodes)[kToneNodes]) {
  const float first = table.front().key;
  const float last = table.back().key;
  v = std::clamp(v, first, last);
  // Stops at the second-last row so that hi exists, which takes at least two rows with rising
  // keys. Exposure 0.75 falls between keys 0.5 and 1 with t = 0.5.
  std::size_t i = 0;
  while (i + 2 < table.size() && v > table[i + 1].key) ++i;
  const ToneRow& lo = table[i];
  const ToneRow& hi = table[i + 1];
  const float t = (v - lo.key) / (hi.key - lo.key);
  for (std::size_t j = 0; j < kToneNodes; ++j) nodes[j] = lo.nodes[j] + t * (hi.nodes[j] - lo.nodes[j]);
}

// 64 samples at the inputs k / 63 from the 65 nodes.
void resample(const float (&nodes)[kToneNodes], float* out) {
  for (std::size_t k = 0; k < kToneSamples; ++k) {
    const float x = static_cast<float>(k) / 63.0f * 255.0f;
    std::size_t i = std::min<std::size_t>(static_cast<std::size_t>(x / 4.0f), 63);
    const float left = 4.0f * static_cast<float>(i);
    // The last interval runs from 252 to 255, 3 wide instead of 4. At k = 63, x = 255 gives i = 63
    // and f = 1, which is node 64.
    const float right = i + 1 == 64 ? 255.0f : 4.0f * static_cast<float>(i + 1);
    const float f = std::clamp((x - left) / (right - left), 0.0f, 1.0f);
    out[k] = nodes[i] + f * (nodes[i + 1] - nodes[i]);
  }
}

// lut(c, v) of the tone stage: curve c (0 exposure, 1 contrast, 2 brightness).
float lookup(const ToneParams& p, int c, float v) {
  const float x = std::clamp(v, 0.0f, 1.0f) * 63.0f;
  // The cap keeps i + 1 inside the curve: v = 1 gives x = 63, i = 62 and t = 1, the last sample.
  const int i = std::min(static_cast<int>(x), 62);
  const float t = x - static_cast<float>(i);
  const float a = p.luts[64 * c + i];
  const float b = p.luts[64 * c + i + 1];
  return a + t * (b - a);
}

}  // namespace

std::array<float, kToneSamples> lut(std::span<const ToneRow> table, float v) {
  float nodes[kToneNodes];
  blend_rows(table, v, nodes);
  std::array<float, kToneSamples> out{};
  resample(nodes, out.data());
  return out;
}

float saturation_factor(float s) {
  if (s <= 0.0f) return std::max(1.0f + s / 100.0f, 0.0f);
  return 1.0f + 0.0113f * s - 0.000038f * s * s;
}

ToneParams resolve_setting(const ToneSetting& s) {
  ToneParams p{};
  float nodes[kToneNodes];
  blend_rows(exposure_table(), s.exposure, nodes);
  resample(nodes, p.luts);
  auto contrast = lut(contrast_table(), s.contrast);
  std::copy(contrast.begin(), contrast.end(), p.luts + kToneSamples);
  auto brightness = lut(brightness_table(), s.brightness);
  std::copy(brightness.begin(), brightness.end(), p.luts + 2 * kToneSamples);
  p.mode = 1.0f;
  p.exposure_on = s.exposure != 0.0f ? 1.0f : 0.0f;
  p.contrast_on = s.contrast != 0.0f ? 1.0f : 0.0f;
  p.brightness_on = s.brightness != 0.0f ? 1.0f : 0.0f;
  p.saturation = saturation_factor(s.saturation);
  return p;
}

ToneParams resolve(const FreeJson& tone) {
  auto s = setting_parts(tone);
  // Mode 0 makes apply_cpu return the pixel untouched; without that test the zero saturation in
  // this block would turn it grey.
  if (!s) return ToneParams{};
  return resolve_setting(*s);
}

std::array<float, 3> apply_cpu(const ToneParams& p, std::array<float, 3> rgb) {
  if (p.mode < 0.5f) return rgb;
  std::array<float, 3> e;
  for (int c = 0; c < 3; ++c) e[c] = srgb_encode(rgb[c]);

  if (p.exposure_on > 0.5f)
    for (int c = 0; c < 3; ++c) e[c] = lookup(p, 0, e[c]);

  if (p.contrast_on > 0.5f) {
    const float l = 0.40f * e[0] + 0.40f * e[1] + 0.20f * e[2];
    const float fl = lookup(p, 1, l);
    const float h = 1.0f / 63.0f;
    // lookup limits its input to 0..1, so the divisor is limited the same way; at l = 1 the step
    // is only h wide.
    const float slope =
        (lookup(p, 1, l + h) - lookup(p, 1, l - h)) / (std::min(l + h, 1.0f) - std::max(l - h, 0.0f));
    const float ratio = l > 0.0001f ? fl / l : slope;
    // An identity curve has ratio and slope 1, so s = 1 and the pixel keeps its value. Ratio 1.2
    // and slope 1.5 give s = 1 + 0.1 + 0.1 = 1.2, spreading the channels around the new luma.
    const float s = 1.0f + 0.50f * (ratio - 1.0f) + 0.20f * (slope - 1.0f);
    for (int c = 0; c < 3; ++c) e[c] = std::clamp(fl + s * (e[c] - l), 0.0f, 1.0f);
  }

  if (p.brightness_on > 0.5f) {
    std::array<float, 3> f;
    for (int c = 0; c < 3; ++c) f[c] = lookup(p, 2, e[c]);
    const float m = std::max({e[0], e[1], e[2]});
    const float fm = std::max({f[0], f[1], f[2]});
    const float ratio = m > 0.0001f ? fm / m : 1.0f;
    // The second term scales all three channels by the change of the peak, which keeps their
    // proportions.
    for (int c = 0; c < 3; ++c) e[c] = std::clamp(0.72f * f[c] + 0.28f * e[c] * ratio, 0.0f, 1.0f);
  }

  std::array<float, 3> o;
  for (int c = 0; c < 3; ++c) o[c] = srgb_decode(e[c]);

  float g = p.saturation;
  if (std::fabs(g - 1.0f) > 0.000001f) {
    const float y = 0.28f * o[0] + 0.648f * o[1] + 0.072f * o[2];
    if (g > 1.0f) {
      const float mx = std::max({e[0], e[1], e[2]});
      const float mn = std::min({e[0], e[1], e[2]});
      const float sat = mx > 0.0001f ? (mx - mn) / mx : 0.0f;
      const float q = std::clamp((sat - 0.30f) / 0.55f, 0.0f, 1.0f);
      // Colours that are already saturated get less boost: full up to sat 0.30, half at 0.575 (q =
      // 0.5), none from 0.85.
      g = 1.0f + (g - 1.0f) * (1.0f - q * q * (3.0f - 2.0f * q));
      float edge = INFINITY;
      for (int c = 0; c < 3; ++c) {
        const float d = o[c] - y;
        if (d < -0.000001f) edge = std::min(edge, y / -d);
        else if (d > 0.000001f) edge = std::min(edge, (1.0f - y) / d);
      }
      // edge is the factor at which the first channel would reach 0 or 1, and the boost may use
      // 60% of that room. With y = 0.5 and a channel at 0.75, edge = 2 limits g to 1.6.
      g = std::min(g, 1.0f + 0.6f * (std::max(edge, 1.0f) - 1.0f));
    }
    for (int c = 0; c < 3; ++c) o[c] = std::max(y + g * (o[c] - y), 0.0f);
  }
  return o;
}

}  // namespace ostrel::tone
