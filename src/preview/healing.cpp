/*
 * Replaces each spot's disc with its source disc plus a smooth offset, and searches an image for a
 * source disc for a new spot. apply_spots runs heal_one spot after spot on one buffer, so a later
 * spot reads pixels that earlier ones have healed. For each colour channel heal_one stores target
 * minus source in the fixed cells of a Grid, and solve spreads that offset over the free ones.
 * solve descends a pyramid built by coarser and smooths each level with Grid::relax. find_source
 * is independent of this path and only reads pixels.
 */
#include "preview/healing.h"

#include <algorithm>
#include <cmath>

namespace ostrel::healing {

namespace {

// NaN and infinity become 0, and the clamp to 1e12 keeps the cast defined and leaves room for the
// patch offsets added later.
std::int64_t round_i(float v) {
  if (!std::isfinite(v)) return 0;
  return static_cast<std::int64_t>(std::clamp(std::round(double(v)), -1e12, 1e12));
}

// Halves the grid, rounding odd sides up (45 becomes 23). A coarse cell averages the fixed cells
// among its up to four fine ones and is free only when none is fixed, so the hole shrinks towards
// its core and known values are never diluted by unsolved ones.
Grid coarser(const Grid& fine) {
  Grid g;
  g.width = (fine.width + 1) / 2;
  g.height = (fine.height + 1) / 2;
  std::vector<double> sum(std::size_t(g.width) * g.height, 0.0);
  std::vector<std::uint32_t> count(sum.size(), 0);
  for (std::uint32_t y = 0; y < fine.height; ++y)
    for (std::uint32_t x = 0; x < fine.width; ++x) {
      std::size_t i = std::size_t(y) * fine.width + x;
      if (fine.mask[i]) continue;
      std::size_t c = std::size_t(y / 2) * g.width + x / 2;
      sum[c] += fine.values[i];
      ++count[c];
    }
  g.mask.resize(sum.size());
  g.values.resize(sum.size());
  for (std::size_t c = 0; c < sum.size(); ++c) {
    g.mask[c] = count[c] == 0 ? 1 : 0;
    g.values[c] = count[c] == 0 ? 0.0f : float(sum[c] / count[c]);
  }
  return g;
}

std::size_t free_cells(const Grid& g) { return std::size_t(std::count(g.mask.begin(), g.mask.end(), 1)); }

// The offset of the healed values from the source inside the disc.
void solve(Grid& level0) {
  std::vector<Grid> grids;
  grids.push_back(std::move(level0));
  // Stops once a side is below 8, at most 64 cells are free, or 12 grids exist. A side of 45 gives
  // 23, 12 and at most 6.
  while (std::min(grids.back().width, grids.back().height) >= 8 && free_cells(grids.back()) >= 65 && grids.size() < 12)
    grids.push_back(coarser(grids.back()));
  // Taken only after the last push_back, which may move the grids and leave an earlier reference
  // dangling.
  Grid& top = grids.back();
  double fixed_sum = 0;
  std::size_t fixed_count = 0;
  for (std::size_t i = 0; i < top.values.size(); ++i)
    if (!top.mask[i]) {
      fixed_sum += top.values[i];
      ++fixed_count;
    }
  // The free cells start at the mean of the fixed ones. With no fixed cell the divisor becomes 1
  // and the mean 0.
  float mean = float(fixed_sum / double(std::max<std::size_t>(fixed_count, 1)));
  for (std::size_t i = 0; i < top.values.size(); ++i)
    if (top.mask[i]) top.values[i] = mean;
  // The coarsest level has no better guess than the mean, so it gets many sweeps. The finer levels
  // start from an interpolated solution and need only a few.
  top.relax(4000, 1.9f);
  // Runs from the second coarsest level down to 0, and not at all when there is just one grid.
  for (std::size_t level = grids.size() - 1; level-- > 0;) {
    const Grid& c = grids[level + 1];
    Grid& f = grids[level];
    for (std::uint32_t y = 0; y < f.height; ++y)
      for (std::uint32_t x = 0; x < f.width; ++x) {
        std::size_t i = std::size_t(y) * f.width + x;
        if (!f.mask[i]) continue;
        // Coarse cell k covers fine cells 2k and 2k+1, centred on 2k + 0.5. Fine x = 5 therefore
        // lies at 2.25: three quarters of cell 2 and one quarter of cell 3.
        float cx = std::clamp((float(x) - 0.5f) * 0.5f, 0.0f, float(c.width - 1));
        float cy = std::clamp((float(y) - 0.5f) * 0.5f, 0.0f, float(c.height - 1));
        auto x0 = std::uint32_t(cx), y0 = std::uint32_t(cy);
        std::uint32_t x1 = std::min(x0 + 1, c.width - 1), y1 = std::min(y0 + 1, c.height - 1);
        float wx = cx - float(x0), wy = cy - float(y0);
        auto at = [&](std::uint32_t xx, std::uint32_t yy) { return c.values[std::size_t(yy) * c.width + xx]; };
        float top_row = at(x0, y0) + (at(x1, y0) - at(x0, y0)) * wx;
        float bottom_row = at(x0, y1) + (at(x1, y1) - at(x0, y1)) * wx;
        f.values[i] = top_row + (bottom_row - top_row) * wy;
      }
    f.relax(40, 1.7f);
  }
  // level0 was moved from at the start, so the caller gets its grid back only here.
  level0 = std::move(grids.front());
}

void heal_one(std::span<std::uint8_t> px, std::uint32_t W, std::uint32_t H, const HealSpot& spot) {
  const float m = float(std::min(W, H));
  float rho = spot.r * m;
  // Written as a negation so that a NaN radius also ends up as 2.
  if (!(rho > 2.0f)) rho = 2.0f;
  // A disc wider than the image covers all of it; bounding it keeps the
  // patch to a size the machine can hold.
  rho = std::min(rho, float(std::max(W, H)));
  const auto R = static_cast<std::int64_t>(std::ceil(rho));
  const float X = spot.x * float(W), Y = spot.y * float(H);
  const std::int64_t tx = round_i(spot.x * float(W)), ty = round_i(spot.y * float(H));
  const std::int64_t sx = round_i(spot.sx * float(W)), sy = round_i(spot.sy * float(H));
  // The patch reaches R + 2 cells to each side of the rounded centre. The two extra cells absorb
  // the rounding and the half-pixel centres, leaving fixed cells around the disc. A radius of 2
  // gives a side of 9.
  const auto S = static_cast<std::uint32_t>(2 * R + 5);
  const std::size_t cells = std::size_t(S) * S;
  // Both discs are copied before anything is written, so an overlapping source and target cannot
  // feed healed pixels back into the same spot.
  std::vector<float> src(cells * 3), tgt(cells * 3);
  std::vector<std::uint8_t> mask(cells, 0);
  // SIZE_MAX marks cells outside the image. Their mask stays 0, so the marker is never used as an
  // index.
  std::vector<std::size_t> target_index(cells, SIZE_MAX);
  bool any_free = false, any_fixed = false;
  for (std::uint32_t i = 0; i < S; ++i)
    for (std::uint32_t j = 0; j < S; ++j) {
      std::size_t cell = std::size_t(i) * S + j;
      std::int64_t tcol = tx - R - 2 + j, trow = ty - R - 2 + i;
      std::int64_t scol = std::clamp<std::int64_t>(sx - R - 2 + j, 0, W - 1);
      std::int64_t srow = std::clamp<std::int64_t>(sy - R - 2 + i, 0, H - 1);
      const std::uint8_t* sp = &px[(std::size_t(srow) * W + std::size_t(scol)) * 4];
      bool inside = tcol >= 0 && trow >= 0 && tcol < std::int64_t(W) && trow < std::int64_t(H);
      for (int c = 0; c < 3; ++c) src[cell * 3 + c] = sp[c] / 255.0f;
      if (inside) {
        target_index[cell] = (std::size_t(trow) * W + std::size_t(tcol)) * 4;
        for (int c = 0; c < 3; ++c) tgt[cell * 3 + c] = px[target_index[cell] + c] / 255.0f;
        float dx = float(tcol) + 0.5f - X, dy = float(trow) + 0.5f - Y;
        mask[cell] = std::sqrt(dx * dx + dy * dy) <= rho ? 1 : 0;
      } else {
        // Beyond the image there is no target, so the source stands in for it and the offset at
        // this fixed cell is 0.
        for (int c = 0; c < 3; ++c) tgt[cell * 3 + c] = src[cell * 3 + c];
      }
      (mask[cell] ? any_free : any_fixed) = true;
    }
  if (!any_free) return;
  for (int c = 0; c < 3; ++c) {
    Grid g;
    g.width = S;
    g.height = S;
    g.mask = mask;
    g.values.assign(cells, 0.0f);
    for (std::size_t cell = 0; cell < cells; ++cell)
      if (!mask[cell]) g.values[cell] = tgt[cell * 3 + c] - src[cell * 3 + c];
    if (any_fixed) solve(g);
    for (std::size_t cell = 0; cell < cells; ++cell) {
      if (!mask[cell]) continue;
      // With an offset of 0.1 all around the disc, a source value of 0.5 heals to 0.6 and is
      // stored as 153.
      float healed = src[cell * 3 + c] + (any_fixed ? g.values[cell] : 0.0f);
      px[target_index[cell] + c] = static_cast<std::uint8_t>(std::clamp(std::round(healed * 255.0f), 0.0f, 255.0f));
    }
  }
}

}  // namespace

// Cells of one parity have neighbours only of the other, so updating in place does not depend on
// the order within a half sweep. Neighbours beyond the edge are left out of the mean. With value
// 0.2, mean 0.3 and omega 1.7 the cell moves by 0.17 to 0.37, overshooting on purpose; omega must
// stay below 2 to converge.
void Grid::relax(std::uint32_t max_iterations, float omega) {
  for (std::uint32_t it = 0; it < max_iterations; ++it) {
    float largest = 0.0f;
    for (std::uint32_t parity = 0; parity < 2; ++parity)
      for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = (y + parity) % 2; x < width; x += 2) {
          std::size_t i = std::size_t(y) * width + x;
          if (!mask[i]) continue;
          float sum = 0.0f;
          int n = 0;
          if (x > 0) sum += values[i - 1], ++n;
          if (x + 1 < width) sum += values[i + 1], ++n;
          if (y > 0) sum += values[i - width], ++n;
          if (y + 1 < height) sum += values[i + width], ++n;
          if (n == 0) continue;
          float change = (sum / float(n) - values[i]) * omega;
          values[i] += change;
          largest = std::max(largest, std::fabs(change));
        }
    if (largest < 0.00001f) break;
  }
}

void apply_spots(std::span<std::uint8_t> pixels, std::uint32_t width, std::uint32_t height,
                 std::span<const HealSpot> spots) {
  if (width < 4 || height < 4 || pixels.size() != std::size_t(width) * height * 4 || spots.empty()) return;
  for (const HealSpot& s : spots) heal_one(pixels, width, height, s);
}

HealSpot find_source(std::span<const std::uint8_t> px, std::uint32_t W, std::uint32_t H, float x, float y, float r) {
  HealSpot result{x, y, r, x, y};
  if (W <= 7 || H <= 7 || px.size() != std::size_t(W) * H * 4) return result;
  const float m = float(std::min(W, H));
  float rho = r * m;
  if (!(rho > 2.0f)) rho = 2.0f;
  const float X = x * float(W), Y = y * float(H);
  if (!std::isfinite(X) || !std::isfinite(Y) || !std::isfinite(rho)) return result;
  const float t = std::max(0.6f * rho, 3.0f);
  const float q = rho + t;
  const float u = std::min(std::max(6.0f * rho, 24.0f), 0.5f * m);
  const auto v = static_cast<std::int64_t>(std::ceil(q));
  const std::int64_t rx = round_i(X), ry = round_i(Y);
  std::vector<std::pair<std::int64_t, std::int64_t>> ring;
  for (std::int64_t row = ry - v; row <= ry + v; ++row)
    for (std::int64_t col = rx - v; col <= rx + v; ++col) {
      if (row < 0 || col < 0 || row >= std::int64_t(H) || col >= std::int64_t(W)) continue;
      float dx = float(col) + 0.5f - X, dy = float(row) + 0.5f - Y;
      float d = std::sqrt(dx * dx + dy * dy);
      // Only the surroundings are compared, because the disc itself holds what is to be replaced.
      if (d > rho && d <= q) ring.emplace_back(col, row);
    }
  if (ring.empty()) return result;
  // Thins the ring to fewer than 4000 samples: 4500 pixels give a step of 2 and 2250 samples.
  std::size_t k = std::max<std::size_t>(ring.size() / 2000, 1);
  std::vector<std::pair<std::int64_t, std::int64_t>> samples;
  for (std::size_t i = 0; i < ring.size(); i += k) samples.push_back(ring[i]);
  const float N = float(samples.size());
  bool have_best = false;
  float best = 0.0f;
  std::int64_t best_dx = 0, best_dy = 0;
  auto consider = [&](std::int64_t dx, std::int64_t dy) {
    float dist = std::sqrt(float(dx * dx + dy * dy));
    // Keeps the source disc clear of the target's ring and the source's ring clear of the target
    // disc. With rho = 10 and t = 6 the minimum distance is 26.
    if (dist < 2.0f * rho + t) return;
    float cx = X + float(dx), cy = Y + float(dy);
    if (!(cx >= q && cy >= q && cx + q <= float(W) && cy + q <= float(H))) return;
    // Adds 0.1 % at distance u, enough to prefer the nearer of two nearly equal matches.
    float penalty = 1.0f + 0.001f * dist / u;
    double sum = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
      auto [col, row] = samples[i];
      std::int64_t scol = col + dx, srow = row + dy;
      if (scol < 0 || srow < 0 || scol >= std::int64_t(W) || srow >= std::int64_t(H)) return;  // cannot happen
      const std::uint8_t* a = &px[(std::size_t(row) * W + std::size_t(col)) * 4];
      const std::uint8_t* b = &px[(std::size_t(srow) * W + std::size_t(scol)) * 4];
      for (int c = 0; c < 3; ++c) {
        double d = double(a[c]) - double(b[c]);
        sum += d * d;
      }
      // The partial sum is already divided by the full N and can only grow, so giving up here
      // never discards a winner.
      if ((i + 1) % 32 == 0 && have_best && float(sum / N) * penalty >= best) return;
    }
    float score = float(sum / N) * penalty;
    if (!have_best || score < best) {
      have_best = true;
      best = score;
      best_dx = dx;
      best_dy = dy;
    }
  };
  const auto E = static_cast<std::int64_t>(u);
  // A reach of 240 gives a step of 10, hence 49 x 49 candidates.
  const std::int64_t g = std::max<std::int64_t>(E / 24, 1);
  for (std::int64_t dy = -E; dy <= E; dy += g)
    for (std::int64_t dx = -E; dx <= E; dx += g) consider(dx, dy);
  // From 48 on the step is at least 2 and has skipped offsets, so the neighbourhood of the best
  // one is searched pixel by pixel. Its centre is copied first because consider moves best_dx and
  // best_dy.
  if (E > 47 && have_best) {
    std::int64_t bx = best_dx, by = best_dy;
    for (std::int64_t dy = by - g; dy <= by + g; ++dy)
      for (std::int64_t dx = bx - g; dx <= bx + g; ++dx) consider(dx, dy);
  }
  if (!have_best) return result;
  result.sx = (X + float(best_dx)) / float(W);
  result.sy = (Y + float(best_dy)) / float(H);
  return result;
}

}  // namespace ostrel::healing
