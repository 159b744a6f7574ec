// Edge-aware separable Gaussian blur (sigma = radius / 2). Samples whose luma
// differs from the centre's by more than 0.25 lose weight, beyond 0.75 they
// count not at all, so edges keep their contrast. Works in the encoding of
// its input (sRGB-encoded or linear).

struct BlurParams {
  radius: u32,
  tile_offset_x: u32,
  tile_offset_y: u32,
  _pad: u32,
}

@group(0) @binding(0) var input_texture: texture_2d<f32>;
@group(0) @binding(1) var output_texture: texture_storage_2d<rgba16float, write>;
@group(0) @binding(2) var<uniform> params: BlurParams;

const HALF_MAX: f32 = 65504.0;

fn luma(c: vec3<f32>) -> f32 {
  return dot(c, vec3<f32>(0.2126, 0.7152, 0.0722));
}

fn ramp(e0: f32, e1: f32, x: f32) -> f32 {
  let t = clamp((x - e0) / (e1 - e0), 0.0, 1.0);
  return t * t * (3.0 - 2.0 * t);
}

fn blur_line(centre: vec2<i32>, step: vec2<i32>) -> vec3<f32> {
  let r = i32(params.radius);
  let sigma = f32(params.radius) / 2.0;
  let last = vec2<i32>(textureDimensions(input_texture)) - vec2<i32>(1, 1);
  let k = clamp(textureLoad(input_texture, centre, 0).rgb, vec3<f32>(0.0), vec3<f32>(HALF_MAX));
  let lk = luma(k);
  var sum = vec3<f32>(0.0);
  var weights = 0.0;
  for (var o = -r; o <= r; o = o + 1) {
    let p = clamp(centre + step * o, vec2<i32>(0, 0), last);
    let s = clamp(textureLoad(input_texture, p, 0).rgb, vec3<f32>(0.0), vec3<f32>(HALF_MAX));
    let distance_weight = exp(-f32(o * o) / (2.0 * sigma * sigma));
    let similarity = 1.0 - ramp(0.25, 0.75, abs(lk - luma(s)));
    let w = distance_weight * similarity;
    sum = sum + s * w;
    weights = weights + w;
  }
  if (weights > 0.0001) {
    return sum / weights;
  }
  return k;
}

@compute @workgroup_size(256, 1, 1)
fn horizontal_blur(@builtin(global_invocation_id) gid: vec3<u32>) {
  let size = textureDimensions(output_texture);
  if (gid.x >= size.x || gid.y >= size.y) {
    return;
  }
  let centre = vec2<i32>(i32(gid.x + params.tile_offset_x), i32(gid.y + params.tile_offset_y));
  let result = blur_line(centre, vec2<i32>(1, 0));
  textureStore(output_texture, vec2<i32>(gid.xy), vec4<f32>(result, 1.0));
}

@compute @workgroup_size(1, 256, 1)
fn vertical_blur(@builtin(global_invocation_id) gid: vec3<u32>) {
  let size = textureDimensions(output_texture);
  if (gid.x >= size.x || gid.y >= size.y) {
    return;
  }
  let result = blur_line(vec2<i32>(gid.xy), vec2<i32>(0, 1));
  textureStore(output_texture, vec2<i32>(gid.xy), vec4<f32>(result, 1.0));
}
