// The orb's additive raster: what a line leaves in the packed planes and in the glow's blocks.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import vm from "node:vm";

const context = { window: {}, Math, Float32Array, Float64Array, Uint32Array, Uint8Array, Int32Array };
vm.runInNewContext(fs.readFileSync(new URL("../js/strokes.js", import.meta.url), "utf8"), context);
const { StrokeRaster, FIXED } = context.window.vqStrokes;

/** Draws one line in a fresh 200 × 200 "add" raster; sums what it left where. */
function drawn(points, width, alpha, mix) {
  const raster = new StrokeRaster(200, 200, "add");
  const xs = Float64Array.from(points, (p) => p[0]);
  const ys = Float64Array.from(points, (p) => p[1]);
  raster.line(xs, ys, 0, points.length - 1, width, alpha, alpha * mix);
  let light = 0;
  let mixed = 0;
  for (const word of raster.planes) {
    light += (word & 0xffff) / FIXED;
    mixed += (word >>> 16) / FIXED;
  }
  let glow = 0;
  let gx = 0;
  let gy = 0;
  raster.glow.forEach((v, k) => {
    glow += v;
    gx += v * (4 * (k % raster.glowWidth) + 2);
    gy += v * (4 * Math.floor(k / raster.glowWidth) + 2);
  });
  let length = 0;
  let cx = 0;
  let cy = 0;
  for (let k = 1; k < points.length; k++) {
    const [ax, ay] = points[k - 1];
    const [bx, by] = points[k];
    const piece = Math.hypot(bx - ax, by - ay);
    length += piece;
    cx += (piece * (ax + bx)) / 2;
    cy += (piece * (ay + by)) / 2;
  }
  return { light, mixed, glow, centre: [gx / glow, gy / glow], length, lineCentre: [cx / length, cy / length] };
}

test("a line's light is alpha × width per pixel of length, in the planes and in the glow alike", () => {
  const cases = [
    // points, width, alpha, mix
    [[[20, 50], [180, 50]], 2, 0.8, 0.25],
    [[[60, 20], [63, 180]], 3, 0.5, 1],
    [[[20, 20], [100, 90], [180, 120]], 1.2, 0.95, 0],
    [[[30, 170], [170, 40]], 0.6, 0.7, 0.5],
  ];
  for (const [points, width, alpha, mix] of cases) {
    const d = drawn(points, width, alpha, mix);
    const expected = alpha * width * d.length;
    const what = JSON.stringify({ points, width });
    // The planes also hold the round caps: half a disc more at each end.
    const caps = alpha * Math.PI * Math.max(width / 2 + 0.5, 1) ** 2 * Math.min(1, width);
    assert.ok(Math.abs(d.light - expected) <= 0.02 * expected + caps, `${what}: planes ${d.light} vs ${expected}`);
    assert.ok(Math.abs(d.mixed - mix * d.light) <= 0.01 * d.light + 0.01, `${what}: mixed ${d.mixed}`);
    assert.ok(Math.abs(d.glow - expected) <= 0.01 * expected, `${what}: glow ${d.glow} vs ${expected}`);
    for (const k of [0, 1]) assert.ok(Math.abs(d.centre[k] - d.lineCentre[k]) < 1, `${what}: glow centred at ${d.centre}`);
  }
});

test("overlapping lines add up in both halves of a pixel's word without one spilling into the other", () => {
  const raster = new StrokeRaster(40, 40, "add");
  const xs = Float64Array.of(5, 35);
  const ys = Float64Array.of(20, 20);
  for (let n = 0; n < 24; n++) raster.line(xs, ys, 0, 1, 4, 1, n % 2 ? 1 : 0);
  const word = raster.planes[20 * 40 + 20];
  assert.equal((word & 0xffff) / FIXED, 24);
  assert.equal((word >>> 16) / FIXED, 12);
});
