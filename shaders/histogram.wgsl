// Counts the developed output (display values) into 4 x 256 bins: luma,
// red, green, blue. Each workgroup counts into its own bins first and merges
// them into the global buffer once.

struct HistogramParams {
  width: u32,
  height: u32,
  stride: u32,
  _pad: u32,
}

@group(0) @binding(0) var image: texture_2d<f32>;
@group(0) @binding(1) var<storage, read_write> bins: array<atomic<u32>, 1024>;
@group(0) @binding(2) var<uniform> params: HistogramParams;

var<workgroup> local_bins: array<atomic<u32>, 1024>;

fn bin_of(v: f32) -> u32 {
  return min(u32(trunc(255.0 * v + 0.5)), 255u);
}

@compute @workgroup_size(16, 16, 1)
fn collect(@builtin(global_invocation_id) gid: vec3<u32>,
           @builtin(local_invocation_index) index: u32) {
  for (var k = 0u; k < 4u; k = k + 1u) {
    atomicStore(&local_bins[index * 4u + k], 0u);
  }
  workgroupBarrier();
  let pos = gid.xy * params.stride;
  if (pos.x < params.width && pos.y < params.height) {
    let c = clamp(textureLoad(image, vec2<i32>(pos), 0).rgb, vec3<f32>(0.0), vec3<f32>(1.0));
    let l = 0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b;
    atomicAdd(&local_bins[bin_of(l)], 1u);
    atomicAdd(&local_bins[256u + bin_of(c.r)], 1u);
    atomicAdd(&local_bins[512u + bin_of(c.g)], 1u);
    atomicAdd(&local_bins[768u + bin_of(c.b)], 1u);
  }
  workgroupBarrier();
  for (var k = 0u; k < 4u; k = k + 1u) {
    let v = atomicLoad(&local_bins[index * 4u + k]);
    if (v != 0u) {
      atomicAdd(&bins[index * 4u + k], v);
    }
  }
}
