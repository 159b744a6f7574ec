// One level of a mip chain: each texel is the mean of the 2 x 2 block of the
// level above (the last row and column repeated past the edge), taken on the
// stored 8-bit sRGB values, alpha included.

@group(0) @binding(0) var source_level: texture_2d<f32>;
@group(0) @binding(1) var target_level: texture_storage_2d<rgba8unorm, write>;

@compute @workgroup_size(8, 8, 1)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let size = textureDimensions(target_level);
  if (gid.x >= size.x || gid.y >= size.y) {
    return;
  }
  let last = vec2<i32>(textureDimensions(source_level)) - vec2<i32>(1, 1);
  let b = vec2<i32>(gid.xy) * 2;
  let c00 = textureLoad(source_level, min(b, last), 0);
  let c10 = textureLoad(source_level, min(b + vec2<i32>(1, 0), last), 0);
  let c01 = textureLoad(source_level, min(b + vec2<i32>(0, 1), last), 0);
  let c11 = textureLoad(source_level, min(b + vec2<i32>(1, 1), last), 0);
  textureStore(target_level, vec2<i32>(gid.xy), (c00 + c10 + c01 + c11) * 0.25);
}
