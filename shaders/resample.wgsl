// Cuts a region out of a resident source (RGBA8 with mips) at the output
// resolution into a half-float texture: an exact texel copy for identity,
// else a 4 x 4 Catmull-Rom filter (B = 0, C = 0.5) on the chosen level.

struct ResampleParams {
  src_x: f32,
  src_y: f32,
  scale: f32,
  level: u32,
  out_w: u32,
  out_h: u32,
  identity: u32,
  _pad: u32,
}

@group(0) @binding(0) var source: texture_2d<f32>;
@group(0) @binding(1) var region: texture_storage_2d<rgba16float, write>;
@group(0) @binding(2) var<uniform> params: ResampleParams;

fn catmull_rom(t: f32) -> vec4<f32> {
  let t2 = t * t;
  let t3 = t2 * t;
  return vec4<f32>(-0.5 * t3 + t2 - 0.5 * t,
                   1.5 * t3 - 2.5 * t2 + 1.0,
                   -1.5 * t3 + 2.0 * t2 + 0.5 * t,
                   0.5 * t3 - 0.5 * t2);
}

@compute @workgroup_size(8, 8, 1)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  if (gid.x >= params.out_w || gid.y >= params.out_h) {
    return;
  }
  if (params.identity == 1u) {
    let last0 = vec2<i32>(textureDimensions(source, 0)) - vec2<i32>(1, 1);
    let origin = vec2<i32>(i32(trunc(params.src_x)), i32(trunc(params.src_y)));
    let p = clamp(vec2<i32>(gid.xy) + origin, vec2<i32>(0, 0), last0);
    textureStore(region, vec2<i32>(gid.xy), textureLoad(source, p, 0));
    return;
  }
  let level = i32(params.level);
  let s0 = vec2<f32>(params.src_x, params.src_y) + (vec2<f32>(gid.xy) + vec2<f32>(0.5)) * params.scale;
  let sl = s0 / exp2(f32(params.level)) - vec2<f32>(0.5);
  let base = floor(sl);
  let f = sl - base;
  let wx = catmull_rom(f.x);
  let wy = catmull_rom(f.y);
  let last = vec2<i32>(textureDimensions(source, level)) - vec2<i32>(1, 1);
  let b = vec2<i32>(base);
  var sum = vec4<f32>(0.0);
  for (var j = 0; j < 4; j = j + 1) {
    var row = vec4<f32>(0.0);
    for (var i = 0; i < 4; i = i + 1) {
      let p = clamp(b + vec2<i32>(i - 1, j - 1), vec2<i32>(0, 0), last);
      row = row + textureLoad(source, p, level) * wx[i];
    }
    sum = sum + row * wy[j];
  }
  textureStore(region, vec2<i32>(gid.xy), clamp(sum, vec4<f32>(0.0), vec4<f32>(1.0)));
}
