// The develop pass: one invocation per output pixel turns the input texture
// (a decoded photo, or a region of it with a margin) into the display-ready
// RGBA8 image. Order: read and position, chromatic aberration, decode to
// linear light, film negative, noise reduction, local contrast (sharpness,
// clarity, structure), centre, exposure, RAW base look, the global tone and
// colour operations, the first mask loop, display encoding, levels, curves,
// the mask curves, 3-D LUT, grain, vignette, clipping display, dither, store.

// ---- parameter block (byte layout shared with the CPU side) -----------------

struct Point {
  x: f32,
  y: f32,
  _pad1: f32,
  _pad2: f32,
}

struct HslColor {
  hue: f32,
  saturation: f32,
  luminance: f32,
  _pad: f32,
}

struct ColorGradeSettings {
  hue: f32,
  saturation: f32,
  luminance: f32,
  _pad: f32,
}

struct ColorCalibrationSettings {
  shadows_tint: f32,
  red_hue: f32,
  red_saturation: f32,
  green_hue: f32,
  green_saturation: f32,
  blue_hue: f32,
  blue_saturation: f32,
  _pad1: f32,
}

struct LevelsChannel {
  in_black: f32,
  in_gamma: f32,
  in_white: f32,
  out_black: f32,
  out_white: f32,
  enabled: f32,
  _pad0: f32,
  _pad1: f32,
}

struct Levels {
  rgb: LevelsChannel,
  red: LevelsChannel,
  green: LevelsChannel,
  blue: LevelsChannel,
}

struct GlobalAdjustments {
  exposure: f32,
  brightness: f32,
  contrast: f32,
  highlights: f32,
  shadows: f32,
  whites: f32,
  blacks: f32,
  saturation: f32,
  temperature: f32,
  tint: f32,
  vibrance: f32,
  sharpness: f32,
  luma_noise_reduction: f32,
  color_noise_reduction: f32,
  clarity: f32,
  dehaze: f32,
  structure: f32,
  centre: f32,
  vignette_amount: f32,
  vignette_midpoint: f32,
  vignette_roundness: f32,
  vignette_feather: f32,
  grain_amount: f32,
  grain_size: f32,
  grain_roughness: f32,
  chromatic_aberration_red_cyan: f32,
  chromatic_aberration_blue_yellow: f32,
  show_clipping: u32,
  is_raw_image: u32,
  enable_negative_conversion: u32,
  film_base_r: f32,
  film_base_g: f32,
  film_base_b: f32,
  negative_red_balance: f32,
  negative_green_balance: f32,
  negative_blue_balance: f32,
  _pad_neg1: f32,
  _pad_neg2: f32,
  has_lut: u32,
  lut_intensity: f32,
  tonemapper_mode: u32,
  _pad_lut2: f32,
  _pad_lut3: f32,
  _pad_lut4: f32,
  _pad_lut5: f32,
  wb_enabled: f32,
  _pad_agx2: f32,
  _pad_agx3: f32,
  agx_pipe_to_rendering_matrix: mat3x3<f32>,
  agx_rendering_to_pipe_matrix: mat3x3<f32>,
  wb_matrix: mat3x3<f32>,
  _pad_cg1: f32,
  _pad_cg2: f32,
  _pad_cg3: f32,
  _pad_cg4: f32,
  color_grading_shadows: ColorGradeSettings,
  color_grading_midtones: ColorGradeSettings,
  color_grading_highlights: ColorGradeSettings,
  color_grading_blending: f32,
  color_grading_balance: f32,
  _pad2: f32,
  _pad3: f32,
  color_calibration: ColorCalibrationSettings,
  levels: Levels,
  hsl: array<HslColor, 8>,
  luma_curve: array<Point, 16>,
  red_curve: array<Point, 16>,
  green_curve: array<Point, 16>,
  blue_curve: array<Point, 16>,
  luma_curve_count: u32,
  red_curve_count: u32,
  green_curve_count: u32,
  blue_curve_count: u32,
  curves_mode: f32,
  _pad_end2: f32,
  _pad_end3: f32,
  _pad_end4: f32,
}

struct MaskAdjustments {
  exposure: f32,
  brightness: f32,
  contrast: f32,
  highlights: f32,
  shadows: f32,
  whites: f32,
  blacks: f32,
  saturation: f32,
  temperature: f32,
  tint: f32,
  vibrance: f32,
  sharpness: f32,
  luma_noise_reduction: f32,
  color_noise_reduction: f32,
  clarity: f32,
  dehaze: f32,
  structure: f32,
  uv_sx: f32,
  uv_sy: f32,
  uv_ox: f32,
  uv_oy: f32,
  opacity: f32,
  _pad_cg2: f32,
  _pad_cg3: f32,
  color_grading_shadows: ColorGradeSettings,
  color_grading_midtones: ColorGradeSettings,
  color_grading_highlights: ColorGradeSettings,
  color_grading_blending: f32,
  color_grading_balance: f32,
  _pad5: f32,
  _pad6: f32,
  hsl: array<HslColor, 8>,
  luma_curve: array<Point, 16>,
  red_curve: array<Point, 16>,
  green_curve: array<Point, 16>,
  blue_curve: array<Point, 16>,
  luma_curve_count: u32,
  red_curve_count: u32,
  green_curve_count: u32,
  blue_curve_count: u32,
  _pad_end4: f32,
  _pad_end5: f32,
  _pad_end6: f32,
  _pad_end7: f32,
}

struct ToneParams {
  luts: array<vec4<f32>, 48>,
  mode: f32,
  exposure_on: f32,
  contrast_on: f32,
  brightness_on: f32,
  saturation: f32,
  _tp0: f32,
  _tp1: f32,
  _tp2: f32,
}

struct CurveLuts {
  values: array<vec4<f32>, 320>,
}

struct HazeParams {
  air: f32,
  plane_w: f32,
  plane_h: f32,
  _hz0: f32,
  uv_sx: f32,
  uv_sy: f32,
  uv_ox: f32,
  uv_oy: f32,
}

struct AllAdjustments {
  global: GlobalAdjustments,
  mask_adjustments: array<MaskAdjustments, 11>,
  mask_count: u32,
  tile_offset_x: u32,
  tile_offset_y: u32,
  mask_atlas_cols: u32,
  tone: ToneParams,
  curves: CurveLuts,
  haze: HazeParams,
}

struct FrameParams {
  virtual_w: f32,
  virtual_h: f32,
  origin_x: f32,
  origin_y: f32,
  apron_x: u32,
  apron_y: u32,
  _fp0: u32,
  _fp1: u32,
}

struct HazePlane {
  values: array<vec4<f32>, 1024>,
}

@group(0) @binding(0) var input_texture: texture_2d<f32>;
@group(0) @binding(1) var output_texture: texture_storage_2d<rgba8unorm, write>;
@group(0) @binding(2) var<storage, read> adjustments: AllAdjustments;
@group(0) @binding(3) var mask0: texture_2d<f32>;
@group(0) @binding(4) var mask1: texture_2d<f32>;
@group(0) @binding(5) var mask2: texture_2d<f32>;
@group(0) @binding(6) var mask3: texture_2d<f32>;
@group(0) @binding(7) var mask4: texture_2d<f32>;
@group(0) @binding(8) var mask5: texture_2d<f32>;
@group(0) @binding(9) var mask6: texture_2d<f32>;
@group(0) @binding(10) var mask7: texture_2d<f32>;
@group(0) @binding(11) var mask8: texture_2d<f32>;
@group(0) @binding(12) var mask9: texture_2d<f32>;
@group(0) @binding(13) var mask10: texture_2d<f32>;
@group(0) @binding(14) var lut_texture: texture_3d<f32>;
@group(0) @binding(15) var lut_sampler: sampler;
@group(0) @binding(16) var sharpness_blur_texture: texture_2d<f32>;
@group(0) @binding(17) var clarity_blur_texture: texture_2d<f32>;
@group(0) @binding(18) var structure_blur_texture: texture_2d<f32>;
@group(0) @binding(19) var<uniform> frame: FrameParams;
@group(0) @binding(20) var mask_sampler: sampler;
@group(0) @binding(21) var<storage, read> haze_plane: HazePlane;

// ---- shared colour functions ------------------------------------------------

const LUMA_WEIGHTS: vec3<f32> = vec3<f32>(0.2126, 0.7152, 0.0722);
const GLOBAL: i32 = -1;  // "slot" of the global settings in the shared helpers

fn luma(c: vec3<f32>) -> f32 {
  return dot(c, LUMA_WEIGHTS);
}

fn srgb_decode(c: vec3<f32>) -> vec3<f32> {
  let lo = c / 12.92;
  let hi = pow((max(c, vec3<f32>(0.04045)) + vec3<f32>(0.055)) / 1.055, vec3<f32>(2.4));
  return select(hi, lo, c <= vec3<f32>(0.04045));
}

fn srgb_encode(c_in: vec3<f32>) -> vec3<f32> {
  let c = clamp(c_in, vec3<f32>(0.0), vec3<f32>(1.0));
  let lo = c * 12.92;
  let hi = 1.055 * pow(c, vec3<f32>(1.0 / 2.4)) - vec3<f32>(0.055);
  return select(hi, lo, c <= vec3<f32>(0.0031308));
}

// Truncated remainder: the sign of a.
fn rem(a: f32, b: f32) -> f32 {
  return a - b * trunc(a / b);
}

// smoothstep, also for e0 > e1 (a falling ramp).
fn ramp(e0: f32, e1: f32, x: f32) -> f32 {
  let t = clamp((x - e0) / (e1 - e0), 0.0, 1.0);
  return t * t * (3.0 - 2.0 * t);
}

fn max3(c: vec3<f32>) -> f32 {
  return max(c.r, max(c.g, c.b));
}

fn min3(c: vec3<f32>) -> f32 {
  return min(c.r, min(c.g, c.b));
}

fn is_finite(x: f32) -> bool {
  return (bitcast<u32>(x) & 0x7f800000u) != 0x7f800000u;
}

// Hue in degrees, saturation, value.
fn rgb_to_hsv(c: vec3<f32>) -> vec3<f32> {
  let mx = max3(c);
  let mn = min3(c);
  let delta = mx - mn;
  var h = 0.0;
  if (delta > 0.0) {
    if (mx == c.r) {
      h = 60.0 * rem((c.g - c.b) / delta, 6.0);
    } else if (mx == c.g) {
      h = 60.0 * ((c.b - c.r) / delta + 2.0);
    } else {
      h = 60.0 * ((c.r - c.g) / delta + 4.0);
    }
  }
  if (h < 0.0) {
    h = h + 360.0;
  }
  var s = 0.0;
  if (mx > 0.0) {
    s = delta / mx;
  }
  return vec3<f32>(h, s, mx);
}

fn hsv_to_rgb(h: f32, s: f32, v: f32) -> vec3<f32> {
  let c = v * s;
  let x = c * (1.0 - abs(rem(h / 60.0, 2.0) - 1.0));
  let m = v - c;
  var rgb: vec3<f32>;
  if (h < 60.0) {
    rgb = vec3<f32>(c, x, 0.0);
  } else if (h < 120.0) {
    rgb = vec3<f32>(x, c, 0.0);
  } else if (h < 180.0) {
    rgb = vec3<f32>(0.0, c, x);
  } else if (h < 240.0) {
    rgb = vec3<f32>(0.0, x, c);
  } else if (h < 300.0) {
    rgb = vec3<f32>(x, 0.0, c);
  } else {
    rgb = vec3<f32>(c, 0.0, x);
  }
  return rgb + vec3<f32>(m);
}

fn is_raw() -> bool {
  return adjustments.global.is_raw_image == 1u;
}

// A blur texel in linear light.
fn blur_linear(b: vec3<f32>) -> vec3<f32> {
  if (is_raw()) {
    return b;
  }
  return srgb_decode(b);
}

// A blur texel in the sRGB encoding.
fn blur_encoded(b: vec3<f32>) -> vec3<f32> {
  if (is_raw()) {
    return srgb_encode(b);
  }
  return b;
}

// ---- detail stage -----------------------------------------------------------

fn chromatic_aberration(t: vec2<i32>, f: vec2<f32>) -> vec3<f32> {
  let centre = vec2<f32>(frame.virtual_w, frame.virtual_h) / 2.0;
  let d = f - centre;
  let r = length(d);
  let here = textureLoad(input_texture, t, 0).rgb;
  if (r == 0.0) {
    return here;
  }
  let last = vec2<i32>(textureDimensions(input_texture)) - vec2<i32>(1, 1);
  let red_shift = d * adjustments.global.chromatic_aberration_red_cyan;
  let blue_shift = d * adjustments.global.chromatic_aberration_blue_yellow;
  let rt = clamp(vec2<i32>(round(vec2<f32>(t) - red_shift)), vec2<i32>(0, 0), last);
  let bt = clamp(vec2<i32>(round(vec2<f32>(t) - blue_shift)), vec2<i32>(0, 0), last);
  return vec3<f32>(textureLoad(input_texture, rt, 0).r, here.g, textureLoad(input_texture, bt, 0).b);
}

fn noise_reduction(c_in: vec3<f32>, fine: vec3<f32>, medium: vec3<f32>) -> vec3<f32> {
  var c = c_in;
  let p = srgb_encode(c_in);
  let colour_amount = adjustments.global.color_noise_reduction;
  if (colour_amount > 0.0) {
    let a = clamp(colour_amount, 0.0, 1.0);
    let med_enc = blur_encoded(medium);
    let med_lin = blur_linear(medium);
    let chroma_pixel = p - vec3<f32>(luma(p));
    let chroma_blur = med_enc - vec3<f32>(luma(med_enc));
    let d = length(chroma_pixel - chroma_blur);
    let t = 0.01 + 0.05 * a;
    let keep = ramp(t / 2.0, t, d);
    let taken = med_lin * (luma(c) / max(luma(med_lin), 0.0001));
    c = mix(c, taken, a * (1.0 - keep));
  }
  let luma_amount = adjustments.global.luma_noise_reduction;
  if (luma_amount > 0.0) {
    let a = clamp(luma_amount, 0.0, 1.0);
    let fine_enc = blur_encoded(fine);
    let fine_lin = blur_linear(fine);
    let t = 0.01 + 0.04 * a;
    let keep = ramp(t / 2.0, t, abs(luma(p) - luma(fine_enc)));
    let smoothed = c * (luma(fine_lin) / max(luma(c), 0.0001));
    c = mix(c, smoothed, a * (1.0 - keep));
  }
  return max(c, vec3<f32>(0.0));
}

fn local_contrast(c: vec3<f32>, k: f32, blur: vec3<f32>) -> vec3<f32> {
  if (k == 0.0) {
    return c;
  }
  let l = luma(c);
  let m = ramp(0.0, 0.1, l) * (1.0 - ramp(0.6, 1.0, l));
  if (m < 0.001) {
    return c;
  }
  let blurred = c * (luma(blur_linear(blur)) / max(l, 0.0001));
  var result: vec3<f32>;
  if (k < 0.0) {
    result = mix(c, blurred, -k);
  } else {
    result = c + (c - blurred) * 1.5 * k;
  }
  return mix(c, result, m);
}

// Weight of the centre of the virtual frame: 1 in the middle, 0 at the edges.
fn centre_weight(f: vec2<f32>) -> f32 {
  let u = (f / vec2<f32>(frame.virtual_w, frame.virtual_h) - vec2<f32>(0.5)) * 2.0;
  let aspect = frame.virtual_h / frame.virtual_w;
  let delta = length(vec2<f32>(u.x, u.y * aspect)) * 0.5;
  return 1.0 - ramp(0.025, 0.775, delta);
}

fn raw_base_look(c: vec3<f32>) -> vec3<f32> {
  var e = srgb_encode(c);
  e = pow(e, vec3<f32>(1.0 / 1.1));
  e = mix(e, e * e * (vec3<f32>(3.0) - 2.0 * e), 0.75);
  return srgb_decode(e);
}

// ---- tone operations ----------------------------------------------------------

fn haze_cell(x: i32, y: i32, w: i32) -> f32 {
  let i = u32(max(y * w + x, 0));
  return haze_plane.values[i / 4u][i % 4u];
}

fn dehaze(c: vec3<f32>, a: f32, p: vec2<f32>) -> vec3<f32> {
  if (a == 0.0) {
    return c;
  }
  let h = adjustments.haze;
  let air = max(h.air, 0.0001);
  let uv = p * vec2<f32>(h.uv_sx, h.uv_sy) + vec2<f32>(h.uv_ox, h.uv_oy);
  let pw = max(h.plane_w, 1.0);
  let ph = max(h.plane_h, 1.0);
  let fx = clamp(uv.x * pw - 0.5, 0.0, pw - 1.0);
  let fy = clamp(uv.y * ph - 0.5, 0.0, ph - 1.0);
  let wi = i32(trunc(pw));
  let hi = i32(trunc(ph));
  let x0 = i32(trunc(fx));
  let y0 = i32(trunc(fy));
  let x1 = min(x0 + 1, wi - 1);
  let y1 = min(y0 + 1, hi - 1);
  let top = mix(haze_cell(x0, y0, wi), haze_cell(x1, y0, wi), fx - f32(x0));
  let bottom = mix(haze_cell(x0, y1, wi), haze_cell(x1, y1, wi), fx - f32(x0));
  let plane = mix(top, bottom, fy - f32(y0));
  let veil = clamp(min(plane, min3(c) / air), 0.0, 1.0);
  if (a > 0.0) {
    let t = max(1.0 - 0.95 * min(a, 1.0) * veil, 0.12);
    return max((c - vec3<f32>(air * (1.0 - t))) / t, vec3<f32>(0.0));
  }
  let k = min(-a, 1.0) * 0.7 * (0.35 + 0.65 * veil);
  return c + (vec3<f32>(0.9 * air) - c) * k;
}

fn relative_white_balance(c: vec3<f32>, temperature: f32, tint: f32) -> vec3<f32> {
  let t = clamp(temperature, -4.0, 4.0);
  let n = clamp(tint, -1.5, 1.5);
  let tf = vec3<f32>(1.0 + 0.2 * t, 1.0 + 0.05 * t, 1.0 - 0.2 * t);
  let nf = vec3<f32>(1.0 + 0.25 * n, 1.0 - 0.25 * n, 1.0 + 0.25 * n);
  return c * max(tf * nf, vec3<f32>(0.05));
}

fn tone_sample(i: u32) -> f32 {
  return adjustments.tone.luts[i / 4u][i % 4u];
}

fn tone_curve(k: u32, x: f32) -> f32 {
  let s = clamp(x, 0.0, 1.0) * 63.0;
  let i = min(u32(trunc(s)), 62u);
  return mix(tone_sample(k * 64u + i), tone_sample(k * 64u + i + 1u), s - f32(i));
}

fn tone_curves(c: vec3<f32>) -> vec3<f32> {
  let tone = &adjustments.tone;
  var e = srgb_encode(c);
  if ((*tone).exposure_on > 0.5) {
    e = vec3<f32>(tone_curve(0u, e.r), tone_curve(0u, e.g), tone_curve(0u, e.b));
  }
  if ((*tone).contrast_on > 0.5) {
    let l = 0.40 * e.r + 0.40 * e.g + 0.20 * e.b;
    let f = tone_curve(1u, l);
    let step = 1.0 / 63.0;
    let m = (tone_curve(1u, l + step) - tone_curve(1u, l - step)) / (min(l + step, 1.0) - max(l - step, 0.0));
    var q = m;
    if (l > 0.0001) {
      q = f / l;
    }
    let spread = 1.0 + 0.50 * (q - 1.0) + 0.20 * (m - 1.0);
    e = clamp(vec3<f32>(f) + spread * (e - vec3<f32>(l)), vec3<f32>(0.0), vec3<f32>(1.0));
  }
  if ((*tone).brightness_on > 0.5) {
    let g = vec3<f32>(tone_curve(2u, e.r), tone_curve(2u, e.g), tone_curve(2u, e.b));
    let big_m = max3(e);
    let big_g = max3(g);
    var r = 1.0;
    if (big_m > 0.0001) {
      r = big_g / big_m;
    }
    e = clamp(0.72 * g + 0.28 * e * r, vec3<f32>(0.0), vec3<f32>(1.0));
  }
  var o = srgb_decode(e);
  let b = (*tone).saturation;
  if (abs(b - 1.0) > 0.000001) {
    let y = dot(o, vec3<f32>(0.28, 0.648, 0.072));
    var g = b;
    if (b > 1.0) {
      let mx = max3(e);
      var sigma = 0.0;
      if (mx > 0.0001) {
        sigma = (mx - min3(e)) / mx;
      }
      let p = clamp((sigma - 0.30) / 0.55, 0.0, 1.0);
      g = 1.0 + (g - 1.0) * (1.0 - p * p * (3.0 - 2.0 * p));
      let d = o - vec3<f32>(y);
      var room = 1000000000.0;
      for (var ch = 0; ch < 3; ch = ch + 1) {
        if (d[ch] < -0.000001) {
          room = min(room, y / -d[ch]);
        } else if (d[ch] > 0.000001) {
          room = min(room, (1.0 - y) / d[ch]);
        }
      }
      g = min(g, 1.0 + 0.6 * (max(room, 1.0) - 1.0));
    }
    o = max(vec3<f32>(y) + g * (o - vec3<f32>(y)), vec3<f32>(0.0));
  }
  return o;
}

fn filmic_brightness(c: vec3<f32>, beta: f32) -> vec3<f32> {
  if (beta == 0.0) {
    return c;
  }
  let l = luma(c);
  if (abs(l) < 0.00001) {
    return c;
  }
  let s = exp2(0.05 * beta);
  let k = exp2(-0.95 * beta * 1.2);
  let a = abs(l);
  let whole = floor(a);
  let f = a - whole;
  let shaped = f / (f + (1.0 - f) * k);
  let n = sign(l) * (whole + shaped) * s;
  let chroma_scale = pow(n / l, 0.8);
  return vec3<f32>(n) + (c - vec3<f32>(l)) * chroma_scale;
}

fn whites_blacks_shadows_contrast(c_in: vec3<f32>, w: f32, k: f32, h: f32, contrast: f32) -> vec3<f32> {
  var c = c_in;
  if (w != 0.0) {
    c = c / max(1.0 - 0.25 * w, 0.01);
  }
  if (k != 0.0) {
    let l = luma(max(c, vec3<f32>(0.0)));
    let t = l / 0.15;
    if (t < 1.0) {
      var gamma: f32;
      if (k < 0.0) {
        gamma = 1.0 + 4.0 * (-k);
      } else {
        gamma = 1.0 / (1.0 + 1.5 * k);
      }
      let nl = mix(pow(clamp(t, 0.0001, 1.0), gamma) * 0.15, l, ramp(0.55, 0.85, t));
      c = vec3<f32>(nl) + (c - vec3<f32>(l));
    }
  }
  let l = luma(max(c, vec3<f32>(0.0)));
  if (h != 0.0) {
    let t = l / 0.15;
    if (t < 1.0) {
      let lifted = l * exp2(1.5 * h * (1.0 - t));
      let nl = mix(lifted, l, ramp(0.6, 1.0, t));
      c = vec3<f32>(nl) + (c - vec3<f32>(l));
    }
  }
  if (contrast != 0.0) {
    let s = max(c, vec3<f32>(0.0));
    let q = clamp(pow(s, vec3<f32>(1.0 / 2.2)), vec3<f32>(0.0), vec3<f32>(1.0));
    let e = exp2(1.25 * contrast);
    let low = 0.5 * pow(2.0 * q, vec3<f32>(e));
    let high = vec3<f32>(1.0) - 0.5 * pow(2.0 * (vec3<f32>(1.0) - q), vec3<f32>(e));
    let curved = select(high, low, q < vec3<f32>(0.5));
    let adjusted = pow(curved, vec3<f32>(2.2));
    let keep = vec3<f32>(ramp(1.0, 1.01, s.r), ramp(1.0, 1.01, s.g), ramp(1.0, 1.01, s.b));
    c = mix(adjusted, c, keep);
  }
  return c;
}

fn highlights(c: vec3<f32>, h: f32) -> vec3<f32> {
  if (h == 0.0) {
    return c;
  }
  let l = luma(max(c, vec3<f32>(0.0)));
  if (l <= 0.60) {
    return c;
  }
  let entry = ramp(0.60, 0.75, l);
  let chroma = c - vec3<f32>(l);
  var nl: f32;
  if (h < 0.0) {
    let t = (l - 0.6) / 0.4;
    let gamma = 1.0 + 3.5 * (-h);
    if (l > 1.0) {
      let x = l - 1.0;
      nl = 1.0 + x / (1.0 + 6.0 * (-h) * x);
    } else {
      nl = 0.6 + pow(clamp(t, 0.0, 1.0), gamma) * 0.4;
    }
  } else {
    nl = l * exp2(1.5 * h);
  }
  let f = mix(l, nl, entry);
  let d = ramp(0.90, 1.05, f);
  return vec3<f32>(f) + chroma * (1.0 - 0.7 * d);
}

// ---- colour operations --------------------------------------------------------

fn color_calibration(c_in: vec3<f32>) -> vec3<f32> {
  let cal = adjustments.global.color_calibration;
  let hr = cal.red_hue;
  let hg = cal.green_hue;
  let hb = cal.blue_hue;
  let col1 = vec3<f32>(1.0 - abs(hr), max(0.0, hr), max(0.0, -hr));
  let col2 = vec3<f32>(max(0.0, -hg), 1.0 - abs(hg), max(0.0, hg));
  let col3 = vec3<f32>(max(0.0, hb), max(0.0, -hb), 1.0 - abs(hb));
  var c = c_in.r * col1 + c_in.g * col2 + c_in.b * col3;
  let l = luma(max(c, vec3<f32>(0.0)));
  let v = c - vec3<f32>(l);
  let sum = c.r + c.g + c.b;
  var w = vec3<f32>(0.0);
  if (sum > 0.001) {
    w = c / sum;
  }
  let a = dot(w, vec3<f32>(cal.red_saturation, cal.green_saturation, cal.blue_saturation));
  c = c + v * a;
  let s = cal.shadows_tint;
  if (abs(s) > 0.001) {
    let wt = 1.0 - ramp(0.0, 0.3, luma(max(c, vec3<f32>(0.0))));
    let f = vec3<f32>(1.0 + 0.25 * s, 1.0 - 0.25 * s, 1.0 + 0.25 * s);
    c = mix(c, c * f, wt);
  }
  return c;
}

const HSL_CENTRES: array<f32, 8> = array<f32, 8>(358.0, 25.0, 60.0, 115.0, 180.0, 225.0, 280.0, 330.0);
const HSL_WIDTHS: array<f32, 8> = array<f32, 8>(35.0, 45.0, 40.0, 90.0, 60.0, 60.0, 55.0, 50.0);

fn hsl_band(slot: i32, i: u32) -> vec3<f32> {
  if (slot < 0) {
    let b = adjustments.global.hsl[i];
    return vec3<f32>(b.hue, b.saturation, b.luminance);
  }
  let b = adjustments.mask_adjustments[slot].hsl[i];
  return vec3<f32>(b.hue, b.saturation, b.luminance);
}

fn hsl_panel(c: vec3<f32>, slot: i32) -> vec3<f32> {
  if (abs(c.r - c.g) < 0.001 && abs(c.g - c.b) < 0.001) {
    return c;
  }
  let hsv = rgb_to_hsv(c);
  let h = hsv.x;
  let s = hsv.y;
  let l0 = luma(c);
  let ws = ramp(0.05, 0.20, s);
  let wl = ramp(0.0, 1.0, s);
  if (ws < 0.001 && wl < 0.001) {
    return c;
  }
  var influence: array<f32, 8>;
  var total = 0.0;
  for (var i = 0u; i < 8u; i = i + 1u) {
    let dist = abs(h - HSL_CENTRES[i]);
    let d = min(dist, 360.0 - dist);
    let r = d / (0.5 * HSL_WIDTHS[i]);
    influence[i] = exp(-1.5 * r * r);
    total = total + influence[i];
  }
  if (total <= 0.0) {
    return c;
  }
  var hue_shift = 0.0;
  var sat_change = 0.0;
  var lum_change = 0.0;
  for (var i = 0u; i < 8u; i = i + 1u) {
    let n = influence[i] / total;
    let band = hsl_band(slot, i);
    hue_shift = hue_shift + band.x * 2.0 * n * ws;
    sat_change = sat_change + band.y * n * ws;
    lum_change = lum_change + band.z * n * wl;
  }
  if (s * (1.0 + sat_change) < 0.0001) {
    return vec3<f32>(l0 * (1.0 + lum_change));
  }
  let h2 = rem(h + hue_shift + 360.0, 360.0);
  let s2 = clamp(s * (1.0 + sat_change), 0.0, 1.0);
  let x = hsv_to_rgb(h2, s2, hsv.z);
  let wanted = l0 * (1.0 + lum_change);
  let lx = luma(x);
  if (lx < 0.0001) {
    return vec3<f32>(max(0.0, wanted));
  }
  return x * (wanted / lx);
}

// Grading values are used only when they are sane numbers.
fn grade_unit(v: f32) -> f32 {
  if (is_finite(v) && abs(v) <= 1.0) {
    return v;
  }
  return 0.0;
}

fn grade_zone(c: vec3<f32>, hue_in: f32, sat: f32, lum: f32, m: f32, sigma: f32, lambda: f32) -> vec3<f32> {
  var res = c;
  if (abs(sat) > 0.001) {
    var hue = 0.0;
    if (is_finite(hue_in)) {
      hue = hue_in;
    }
    let wrapped = rem(rem(hue, 360.0) + 360.0, 360.0);
    let tint_colour = hsv_to_rgb(wrapped, 1.0, 1.0);
    res = res + (tint_colour - vec3<f32>(0.5)) * sat * m * sigma;
  }
  return res + vec3<f32>(lum * m * lambda);
}

fn color_grading(c: vec3<f32>, slot: i32) -> vec3<f32> {
  var sh: ColorGradeSettings;
  var mid: ColorGradeSettings;
  var hl: ColorGradeSettings;
  var blending: f32;
  var balance: f32;
  if (slot < 0) {
    sh = adjustments.global.color_grading_shadows;
    mid = adjustments.global.color_grading_midtones;
    hl = adjustments.global.color_grading_highlights;
    blending = adjustments.global.color_grading_blending;
    balance = adjustments.global.color_grading_balance;
  } else {
    sh = adjustments.mask_adjustments[slot].color_grading_shadows;
    mid = adjustments.mask_adjustments[slot].color_grading_midtones;
    hl = adjustments.mask_adjustments[slot].color_grading_highlights;
    blending = adjustments.mask_adjustments[slot].color_grading_blending;
    balance = adjustments.mask_adjustments[slot].color_grading_balance;
  }
  var b = 0.0;
  if (is_finite(blending) && blending >= 0.0 && blending <= 1.0) {
    b = blending;
  }
  var k = 0.0;
  if (is_finite(balance) && balance >= -1.0 && balance <= 1.0) {
    k = balance;
  }
  let ss = grade_unit(sh.saturation);
  let sl = grade_unit(sh.luminance);
  let ms = grade_unit(mid.saturation);
  let ml = grade_unit(mid.luminance);
  let hs = grade_unit(hl.saturation);
  let hl_l = grade_unit(hl.luminance);
  let strongest = max(max(max(abs(ss), abs(sl)), max(abs(ms), abs(ml))), max(abs(hs), abs(hl_l)));
  if (strongest <= 0.000001 || b <= 0.000001) {
    return c;
  }
  let l = luma(max(c, vec3<f32>(0.0)));
  let ch = 0.5 - 0.5 * max(0.0, k);
  let cs = min(0.1 + 0.5 * max(0.0, -k), ch - 0.01);
  let f = max(0.001, 0.2 * b);
  let w_s = 1.0 - ramp(cs - f, cs + f, l);
  let w_h = ramp(ch - f, ch + f, l);
  let w_m = max(0.0, 1.0 - w_s - w_h);
  var graded = grade_zone(c, sh.hue, ss, sl, w_s, 0.3, 0.5);
  graded = grade_zone(graded, mid.hue, ms, ml, w_m, 0.6, 0.8);
  graded = grade_zone(graded, hl.hue, hs, hl_l, w_h, 0.8, 1.0);
  return graded;
}

fn saturation_vibrance(c_in: vec3<f32>, a: f32, v: f32) -> vec3<f32> {
  let l = luma(c_in);
  var c = c_in;
  if (a != 0.0) {
    c = mix(vec3<f32>(l), c, 1.0 + a);
  }
  if (v == 0.0) {
    return c;
  }
  let mx = max3(c);
  let delta = mx - min3(c);
  if (delta < 0.02) {
    return c;
  }
  let sigma = delta / max(mx, 0.001);
  if (v > 0.0) {
    let w = 1.0 - ramp(0.4, 0.9, sigma);
    let h = rgb_to_hsv(c).x;
    let dist = abs(h - 25.0);
    let d = min(dist, 360.0 - dist);
    let skin = ramp(35.0, 10.0, d);
    let damping = mix(1.0, 0.6, skin);
    let amount = v * w * damping * 3.0;
    return mix(vec3<f32>(l), c, 1.0 + amount);
  }
  let w = 1.0 - ramp(0.2, 0.8, sigma);
  return mix(vec3<f32>(l), c, 1.0 + v * w);
}

// ---- masks ----------------------------------------------------------------------

fn mask_coverage(i: u32, uv: vec2<f32>) -> f32 {
  switch i {
    case 0u: { return textureSampleLevel(mask0, mask_sampler, uv, 0.0).r; }
    case 1u: { return textureSampleLevel(mask1, mask_sampler, uv, 0.0).r; }
    case 2u: { return textureSampleLevel(mask2, mask_sampler, uv, 0.0).r; }
    case 3u: { return textureSampleLevel(mask3, mask_sampler, uv, 0.0).r; }
    case 4u: { return textureSampleLevel(mask4, mask_sampler, uv, 0.0).r; }
    case 5u: { return textureSampleLevel(mask5, mask_sampler, uv, 0.0).r; }
    case 6u: { return textureSampleLevel(mask6, mask_sampler, uv, 0.0).r; }
    case 7u: { return textureSampleLevel(mask7, mask_sampler, uv, 0.0).r; }
    case 8u: { return textureSampleLevel(mask8, mask_sampler, uv, 0.0).r; }
    case 9u: { return textureSampleLevel(mask9, mask_sampler, uv, 0.0).r; }
    case 10u: { return textureSampleLevel(mask10, mask_sampler, uv, 0.0).r; }
    default: { return 0.0; }
  }
}

fn mask_influence(i: u32, p: vec2<f32>) -> f32 {
  let m = &adjustments.mask_adjustments[i];
  let uv = p * vec2<f32>((*m).uv_sx, (*m).uv_sy) + vec2<f32>((*m).uv_ox, (*m).uv_oy);
  return mask_coverage(i, uv) * (*m).opacity;
}

fn active_masks() -> u32 {
  return min(adjustments.mask_count, 11u);
}

fn masks_linear(c_in: vec3<f32>, p: vec2<f32>, fine: vec3<f32>, medium: vec3<f32>, large: vec3<f32>) -> vec3<f32> {
  var c = c_in;
  let count = active_masks();
  for (var i = 0u; i < count; i = i + 1u) {
    let w = mask_influence(i, p);
    if (w <= 0.001) {
      continue;
    }
    let m = &adjustments.mask_adjustments[i];
    let slot = i32(i);
    var r = local_contrast(c, (*m).sharpness, fine);
    r = local_contrast(r, (*m).clarity, medium);
    r = local_contrast(r, (*m).structure, large);
    r = dehaze(r, (*m).dehaze, p);
    if ((*m).exposure != 0.0) {
      r = r * exp2((*m).exposure);
    }
    r = relative_white_balance(r, (*m).temperature, (*m).tint);
    r = filmic_brightness(r, (*m).brightness);
    r = highlights(r, (*m).highlights);
    r = whites_blacks_shadows_contrast(r, (*m).whites, (*m).blacks, (*m).shadows, (*m).contrast);
    r = hsl_panel(r, slot);
    r = color_grading(r, slot);
    r = saturation_vibrance(r, (*m).saturation, (*m).vibrance);
    c = mix(c, r, w);
  }
  return c;
}

// ---- display-referred finishing -------------------------------------------------

fn agx_sigmoid(y: f32, p: f32) -> f32 {
  return y / pow(1.0 + pow(y, p), 1.0 / p);
}

fn agx_scaled(t: f32, s: f32) -> f32 {
  return s * agx_sigmoid(2.3843 * (t - 0.6060606) / s, 1.5) + 0.43446;
}

fn agx_curve(t: f32) -> f32 {
  var v: f32;
  if (t < 0.6060606) {
    v = agx_scaled(t, -1.0359);
  } else if (t == 0.6060606) {
    v = 2.3843 * t - 1.0112;
  } else {
    v = agx_scaled(t, 1.3475);
  }
  return clamp(v, 0.0, 1.0);
}

fn agx(c_in: vec3<f32>) -> vec3<f32> {
  var c = c_in;
  let m = min3(c);
  if (m < 0.0) {
    c = c - vec3<f32>(m);
  }
  let x = adjustments.global.agx_pipe_to_rendering_matrix * c;
  let r = max(x / 0.18, vec3<f32>(0.000001));
  let lv = clamp((log2(r) + vec3<f32>(15.2)) / 20.2, vec3<f32>(0.0), vec3<f32>(1.0));
  let curved = vec3<f32>(agx_curve(lv.r), agx_curve(lv.g), agx_curve(lv.b));
  let lifted = pow(max(curved, vec3<f32>(0.0)), vec3<f32>(2.4));
  return adjustments.global.agx_rendering_to_pipe_matrix * lifted;
}

fn level(v: f32, ch: LevelsChannel) -> f32 {
  if (ch.enabled < 0.5) {
    return v;
  }
  let range = max(ch.in_white - ch.in_black, 0.000001);
  var t = clamp((v - ch.in_black) / range, 0.0, 1.0);
  t = pow(t, 1.0 / max(ch.in_gamma, 0.001));
  return clamp(ch.out_black + (ch.out_white - ch.out_black) * t, 0.0, 1.0);
}

fn apply_levels(c_in: vec3<f32>) -> vec3<f32> {
  let lv = &adjustments.global.levels;
  if ((*lv).rgb.enabled < 0.5 && (*lv).red.enabled < 0.5 && (*lv).green.enabled < 0.5 && (*lv).blue.enabled < 0.5) {
    return c_in;
  }
  var c = c_in;
  if ((*lv).rgb.enabled >= 0.5) {
    c = vec3<f32>(level(c.r, (*lv).rgb), level(c.g, (*lv).rgb), level(c.b, (*lv).rgb));
  }
  return vec3<f32>(level(c.r, (*lv).red), level(c.g, (*lv).green), level(c.b, (*lv).blue));
}

fn table(j: u32, x: f32) -> f32 {
  let s = clamp(x, 0.0, 1.0) * 255.0;
  let i = min(u32(trunc(s)), 254u);
  let a = j * 256u + i;
  let b = a + 1u;
  return mix(adjustments.curves.values[a / 4u][a % 4u], adjustments.curves.values[b / 4u][b % 4u], s - f32(i));
}

fn curve_tables(c_in: vec3<f32>) -> vec3<f32> {
  var c = vec3<f32>(table(2u, c_in.r), table(3u, c_in.g), table(4u, c_in.b));
  let l = 0.30 * c.r + 0.58 * c.g + 0.12 * c.b;
  let f = table(1u, l);
  let q = clamp((1.0 - f) / max(1.0 - l, 0.0001), 0.0, 1.0);
  let k = min(f / max(l, 0.0001) * pow(q, 0.65), 4.0);
  c = clamp(vec3<f32>(f) + k * (c - vec3<f32>(l)), vec3<f32>(0.0), vec3<f32>(1.0));
  return vec3<f32>(table(0u, c.r), table(0u, c.g), table(0u, c.b));
}

// Curves of a set: 0 luma, 1 red, 2 green, 3 blue.
fn curve_count(slot: i32, curve: u32) -> u32 {
  if (slot < 0) {
    let g = &adjustments.global;
    switch curve {
      case 0u: { return (*g).luma_curve_count; }
      case 1u: { return (*g).red_curve_count; }
      case 2u: { return (*g).green_curve_count; }
      default: { return (*g).blue_curve_count; }
    }
  }
  let m = &adjustments.mask_adjustments[slot];
  switch curve {
    case 0u: { return (*m).luma_curve_count; }
    case 1u: { return (*m).red_curve_count; }
    case 2u: { return (*m).green_curve_count; }
    default: { return (*m).blue_curve_count; }
  }
}

fn curve_point(slot: i32, curve: u32, i: u32) -> vec2<f32> {
  var p: Point;
  if (slot < 0) {
    let g = &adjustments.global;
    switch curve {
      case 0u: { p = (*g).luma_curve[i]; }
      case 1u: { p = (*g).red_curve[i]; }
      case 2u: { p = (*g).green_curve[i]; }
      default: { p = (*g).blue_curve[i]; }
    }
  } else {
    let m = &adjustments.mask_adjustments[slot];
    switch curve {
      case 0u: { p = (*m).luma_curve[i]; }
      case 1u: { p = (*m).red_curve[i]; }
      case 2u: { p = (*m).green_curve[i]; }
      default: { p = (*m).blue_curve[i]; }
    }
  }
  return vec2<f32>(p.x, p.y);
}

fn curve_is_default(slot: i32, curve: u32) -> bool {
  if (curve_count(slot, curve) != 2u) {
    return false;
  }
  let a = curve_point(slot, curve, 0u);
  let b = curve_point(slot, curve, 1u);
  return abs(a.x) <= 0.1 && abs(a.y) <= 0.1 && abs(b.x - 255.0) <= 0.1 && abs(b.y - 255.0) <= 0.1;
}

fn eval_curve(slot: i32, curve: u32, v: f32) -> f32 {
  let n = min(curve_count(slot, curve), 16u);
  if (n < 2u) {
    return v;
  }
  let x = 255.0 * v;
  let first = curve_point(slot, curve, 0u);
  let last = curve_point(slot, curve, n - 1u);
  if (x <= first.x) {
    return first.y / 255.0;
  }
  if (x >= last.x) {
    return last.y / 255.0;
  }
  var i = 0u;
  for (; i < n - 2u; i = i + 1u) {
    if (x <= curve_point(slot, curve, i + 1u).x) {
      break;
    }
  }
  let p1 = curve_point(slot, curve, i);
  let p2 = curve_point(slot, curve, i + 1u);
  var p0 = p1;
  if (i > 0u) {
    p0 = curve_point(slot, curve, i - 1u);
  }
  var p3 = last;
  if (i + 2u < n) {
    p3 = curve_point(slot, curve, i + 2u);
  }
  let before = (p1.y - p0.y) / max(0.001, p1.x - p0.x);
  let current = (p2.y - p1.y) / max(0.001, p2.x - p1.x);
  let after = (p3.y - p2.y) / max(0.001, p3.x - p2.x);
  var t1 = current;
  if (i > 0u) {
    if (before * current <= 0.0) {
      t1 = 0.0;
    } else {
      t1 = (before + current) / 2.0;
    }
  }
  var t2 = current;
  if (i + 2u < n) {
    if (current * after <= 0.0) {
      t2 = 0.0;
    } else {
      t2 = (current + after) / 2.0;
    }
  }
  if (current != 0.0) {
    let alpha = t1 / current;
    let beta = t2 / current;
    let len2 = alpha * alpha + beta * beta;
    if (len2 > 9.0) {
      let k = 3.0 / sqrt(len2);
      t1 = t1 * k;
      t2 = t2 * k;
    }
  }
  let dx = p2.x - p1.x;
  var value = p1.y;
  if (dx > 0.0) {
    let t = (x - p1.x) / dx;
    let t2s = t * t;
    let t3 = t2s * t;
    value = (2.0 * t3 - 3.0 * t2s + 1.0) * p1.y + (t3 - 2.0 * t2s + t) * t1 * dx + (-2.0 * t3 + 3.0 * t2s) * p2.y +
            (t3 - t2s) * t2 * dx;
  }
  return clamp(value / 255.0, 0.0, 1.0);
}

fn point_curves(c: vec3<f32>, slot: i32) -> vec3<f32> {
  let dl = curve_is_default(slot, 0u);
  let dr = curve_is_default(slot, 1u);
  let dg = curve_is_default(slot, 2u);
  let db = curve_is_default(slot, 3u);
  if (dl && dr && dg && db) {
    return c;
  }
  if (!(dr && dg && db)) {
    let g = vec3<f32>(eval_curve(slot, 1u, c.r), eval_curve(slot, 2u, c.g), eval_curve(slot, 3u, c.b));
    let wanted = eval_curve(slot, 0u, luma(c));
    var result = vec3<f32>(wanted);
    let lg = luma(g);
    if (lg > 0.001) {
      result = g * (wanted / lg);
    }
    let mx = max3(result);
    if (mx > 1.0) {
      result = result / mx;
    }
    return result;
  }
  return vec3<f32>(eval_curve(slot, 0u, c.r), eval_curve(slot, 0u, c.g), eval_curve(slot, 0u, c.b));
}

fn masks_display(c_in: vec3<f32>, p: vec2<f32>) -> vec3<f32> {
  var c = c_in;
  let count = active_masks();
  for (var i = 0u; i < count; i = i + 1u) {
    let w = mask_influence(i, p);
    if (w <= 0.001) {
      continue;
    }
    c = mix(c, point_curves(c, i32(i)), w);
  }
  return c;
}

fn grain_hash(p: vec2<f32>) -> f32 {
  return fract(sin(127.1 * p.x + 311.7 * p.y + 269.5 * p.x + 183.3 * p.y) * 43758.5453123);
}

fn grain_corner(q: vec2<f32>, f: vec2<f32>, offset: vec2<f32>) -> f32 {
  let g = vec2<f32>(grain_hash(q + offset), grain_hash(q + offset + vec2<f32>(17.0))) * 2.0 - vec2<f32>(1.0);
  return dot(g, f - offset);
}

fn gradient_noise(p: vec2<f32>) -> f32 {
  let i = floor(p);
  let f = p - i;
  let u = f * f * (vec2<f32>(3.0) - 2.0 * f);
  let a = grain_corner(i, f, vec2<f32>(0.0, 0.0));
  let b = grain_corner(i, f, vec2<f32>(1.0, 0.0));
  let c = grain_corner(i, f, vec2<f32>(0.0, 1.0));
  let d = grain_corner(i, f, vec2<f32>(1.0, 1.0));
  return mix(mix(a, b, u.x), mix(c, d, u.x), u.y);
}

fn grain(c: vec3<f32>, f: vec2<f32>, s: f32) -> vec3<f32> {
  let g = &adjustments.global;
  let strength = (*g).grain_amount * 0.5;
  let frequency = (1.0 / max((*g).grain_size, 0.1)) / s;
  let roughness = (*g).grain_roughness;
  let l = max(0.0, luma(c));
  let weight = ramp(0.0, 0.15, l) * (1.0 - ramp(0.6, 1.0, l));
  let b = f * frequency;
  let fine = vec3<f32>(gradient_noise(b), gradient_noise(b + vec2<f32>(11.3)), gradient_noise(b + vec2<f32>(23.7)));
  let r = f * frequency * 0.6;
  let coarse =
      vec3<f32>(gradient_noise(r + vec2<f32>(35.1)), gradient_noise(r + vec2<f32>(43.9)), gradient_noise(r + vec2<f32>(57.5)));
  return c + mix(fine, coarse, roughness) * strength * weight;
}

fn vignette(c: vec3<f32>, f: vec2<f32>) -> vec3<f32> {
  let g = &adjustments.global;
  let a = (*g).vignette_amount;
  let mid = (*g).vignette_midpoint;
  let e = 1.0 - (*g).vignette_roundness;
  let w = 0.5 * (*g).vignette_feather;
  let aspect = frame.virtual_h / frame.virtual_w;
  let u = (f / vec2<f32>(frame.virtual_w, frame.virtual_h) - vec2<f32>(0.5)) * 2.0;
  let mag = abs(u);
  let shaped = sign(u) * select(pow(mag, vec2<f32>(e)), vec2<f32>(0.0), mag == vec2<f32>(0.0));
  let d = length(vec2<f32>(shaped.x, shaped.y * aspect)) * 0.5;
  let k = ramp(mid - w, mid + w, d);
  if (a < 0.0) {
    return c * (1.0 + a * k);
  }
  return mix(c, vec3<f32>(1.0), a * k);
}

// ---- the pass -----------------------------------------------------------------------

@compute @workgroup_size(8, 8, 1)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let size = textureDimensions(output_texture);
  if (gid.x >= size.x || gid.y >= size.y) {
    return;
  }
  let g = &adjustments.global;
  let s = max(0.1, min(frame.virtual_w, frame.virtual_h) / 1080.0);
  let read = vec2<i32>(i32(gid.x + adjustments.tile_offset_x + frame.apron_x),
                       i32(gid.y + adjustments.tile_offset_y + frame.apron_y));
  let p = vec2<f32>(read);
  let fc = vec2<f32>(f32(gid.x) + frame.origin_x, f32(gid.y) + frame.origin_y);

  let texel = textureLoad(input_texture, read, 0);
  var col = texel.rgb;
  if (abs((*g).chromatic_aberration_red_cyan) > 0.000001 || abs((*g).chromatic_aberration_blue_yellow) > 0.000001) {
    col = chromatic_aberration(read, fc);
  }
  let alpha = texel.a;

  var c = col;
  if (!is_raw()) {
    c = srgb_decode(col);
  }
  if ((*g).enable_negative_conversion == 1u) {
    c = vec3<f32>(1.0) - c;
    c = c - vec3<f32>((*g).film_base_r, (*g).film_base_g, (*g).film_base_b);
    c = c * (vec3<f32>(1.0) + vec3<f32>((*g).negative_red_balance, (*g).negative_green_balance,
                                        (*g).negative_blue_balance));
    c = max(c, vec3<f32>(0.0));
  }

  let fine = textureLoad(sharpness_blur_texture, read, 0).rgb;
  let medium = textureLoad(clarity_blur_texture, read, 0).rgb;
  let large = textureLoad(structure_blur_texture, read, 0).rgb;

  c = noise_reduction(c, fine, medium);
  c = local_contrast(c, (*g).sharpness, fine);
  c = local_contrast(c, (*g).clarity, medium);
  c = local_contrast(c, (*g).structure, large);
  if ((*g).centre != 0.0) {
    let strength = (*g).centre * (2.0 * centre_weight(fc) - 1.0) * 0.9;
    if (abs(strength) > 0.001) {
      c = local_contrast(c, strength, medium);
    }
  }
  if ((*g).exposure != 0.0) {
    c = c * exp2((*g).exposure);
  }
  if (is_raw() && (*g).tonemapper_mode != 1u) {
    c = raw_base_look(c);
  }

  // Global tone and colour operations.
  c = dehaze(c, (*g).dehaze, p);
  if ((*g).centre != 0.0) {
    let w = centre_weight(fc);
    let z = (*g).centre;
    c = filmic_brightness(c, w * z * 0.5);
    c = saturation_vibrance(c, w * z * 0.3 - (1.0 - w) * z * 0.8, w * z * 0.4);
  }
  if ((*g).wb_enabled > 0.5) {
    c = max((*g).wb_matrix * c, vec3<f32>(0.0));
  } else {
    c = relative_white_balance(c, (*g).temperature, (*g).tint);
  }
  if (adjustments.tone.mode > 0.5) {
    c = tone_curves(c);
  }
  c = filmic_brightness(c, (*g).brightness);
  c = whites_blacks_shadows_contrast(c, (*g).whites, (*g).blacks, (*g).shadows, (*g).contrast);
  c = highlights(c, (*g).highlights);
  c = color_calibration(c);
  c = hsl_panel(c, GLOBAL);
  c = color_grading(c, GLOBAL);
  c = saturation_vibrance(c, (*g).saturation, (*g).vibrance);

  c = masks_linear(c, p, fine, medium, large);

  // Display-referred from here on.
  if ((*g).tonemapper_mode == 1u) {
    c = agx(c);
  } else {
    c = srgb_encode(c);
  }
  c = apply_levels(c);
  let curves_mode = (*g).curves_mode;
  if (curves_mode <= 1.5) {
    if (curves_mode > 0.5) {
      c = curve_tables(c);
    } else {
      c = point_curves(c, GLOBAL);
    }
  }
  c = masks_display(c, p);
  if ((*g).has_lut == 1u) {
    let looked = textureSampleLevel(lut_texture, lut_sampler, c, 0.0).rgb;
    c = mix(c, looked, (*g).lut_intensity);
  }
  if ((*g).grain_amount > 0.0) {
    c = grain(c, fc, s);
  }
  if ((*g).vignette_amount != 0.0) {
    c = vignette(c, fc);
  }
  if ((*g).show_clipping == 1u) {
    if (any(c > vec3<f32>(0.998))) {
      c = vec3<f32>(1.0, 0.0, 0.0);
    } else if (any(c < vec3<f32>(0.002))) {
      c = vec3<f32>(0.0, 0.0, 1.0);
    }
  }
  let dither = fract(sin(dot(round(fc), vec2<f32>(12.9898, 78.233))) * 43758.5453) - 0.5;
  c = c + vec3<f32>(dither / 255.0);
  textureStore(output_texture, vec2<i32>(gid.xy), vec4<f32>(clamp(c, vec3<f32>(0.0), vec3<f32>(1.0)), alpha));
}
