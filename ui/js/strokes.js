// Antialiased round-capped polylines rasterised in script, for the two orbs' hundreds of thin strands. Without a
// GPU the canvas's own strokes cost tens of nanoseconds a pixel (a frame of the thinking orb spent ~17 ms in
// them); here a pixel is a few multiplications, and the picture reaches the canvas in one putImageData.
// A classic script, loaded before js/fire.js; `window.vqStrokes` is also what js/intro-orb.js draws with.
(function () {
  "use strict";

  // The orbs' joints turn a few degrees; a sharper turn keeps at most this miter.
  const MIN_COS = 0.2;
  // The planes' fixed point: sums up to 32 fit a half word, and no pixel gathers that many strands.
  const FIXED = 2048;

  /**
   * A raster of `width` × `height` device pixels. "add" (the thinking orb, drawn additively in two colours):
   * `planes`, per pixel the alpha and alpha times the mix toward the second colour, each summed in
   * 1/`FIXED`ths in one half of a word (one add a pixel, and half the memory two floats took: the planes are
   * megabytes, and the frame waited on them), `glow`, the strands' alpha per block of 4 × 4 pixels, and
   * `marks`, where on each row there is anything. "over" (the intro orb, one colour over itself): the alpha
   * bytes of `image`.
   */
  class StrokeRaster {
    constructor(width, height, mode) {
      this.width = width;
      this.height = height;
      this.add = mode === "add";
      // Every field in both modes, so that the two share one shape in the hot loops.
      const area = this.add ? width * height : 0;
      this.glowWidth = Math.ceil(width / 4);
      this.glowHeight = Math.ceil(height / 4);
      this.planes = new Uint32Array(area);
      this.glow = new Float32Array(this.add ? this.glowWidth * this.glowHeight : 0);
      // Per row, a bit for each stretch of 2^markShift pixels that a strand touched, at most 32 a row.
      this.markShift = Math.max(0, Math.ceil(Math.log2(width / 32)));
      this.marks = new Int32Array(this.add ? height : 0);
      this.image = this.add ? null : new ImageData(width, height);
      this.bytes = this.add ? new Uint8Array(0) : new Uint8Array(this.image.data.buffer);
      this.words = new Uint32Array(this.bytes.buffer);
      this.weight = 0;
      this.fixedWeight = 0;
      this.fixedMixed = 0;
      this.dirs = new Float64Array(0);
      this.seg = new Float64Array(10);
      this.reach = 0;
    }

    /** Fills rows `y0`…`y1` and columns `x0`…`x1` of `image` with the colour at alpha 0 ("over" rasters). */
    clearRect(x0, y0, x1, y1, [r, g, b]) {
      const word = new Uint32Array(new Uint8Array([r, g, b, 0]).buffer)[0];
      for (let y = y0; y <= y1; y++) this.words.fill(word, y * this.width + x0, y * this.width + x1 + 1);
    }

    /**
     * Draws the polyline through points `from`…`to` of `xs`, `ys` (device pixels), `width` pixels wide with
     * round caps, at alpha `alpha`; `mixed` is alpha times the mix toward the second colour ("add" rasters).
     * Lines under a pixel wide are drawn a pixel wide at alpha scaled by their width, as the canvas does.
     */
    line(xs, ys, from, to, width, alpha, mixed = 0) {
      let scale = 1;
      let reach = width / 2 + 0.5; // distance from the centre line where the coverage reaches 0
      if (width < 1) {
        scale = Math.max(0, width);
        reach = 1;
      }
      if (!(scale * alpha > 0) || to < from) return;
      this.weight = alpha * scale;
      this.reach = reach;
      this.fixedWeight = alpha * scale * FIXED;
      this.fixedMixed = mixed * scale * FIXED;

      // Unit directions of the segments; a segment of no length keeps the one before it, and those before the
      // first with a length take its.
      const count = to - from;
      if (this.dirs.length < 2 * count + 2) this.dirs = new Float64Array(2 * count + 2);
      const dirs = this.dirs;
      let ux = 1;
      let uy = 0;
      let known = -1;
      for (let k = 0; k < count; k++) {
        const dx = xs[from + k + 1] - xs[from + k];
        const dy = ys[from + k + 1] - ys[from + k];
        const len = Math.sqrt(dx * dx + dy * dy);
        if (len > 1e-9) {
          ux = dx / len;
          uy = dy / len;
          if (known < 0) known = k;
        }
        dirs[2 * k] = ux;
        dirs[2 * k + 1] = uy;
      }
      for (let k = 0; k < known; k++) {
        dirs[2 * k] = dirs[2 * known];
        dirs[2 * k + 1] = dirs[2 * known + 1];
      }
      const startX = count > 0 ? dirs[0] : 1;
      const startY = count > 0 ? dirs[1] : 0;
      const endX = count > 0 ? dirs[2 * count - 2] : 1;
      const endY = count > 0 ? dirs[2 * count - 1] : 0;

      // Each segment owns the pixels between the bisectors of its two joints (its own normal at an end).
      let inX = startX;
      let inY = startY;
      for (let k = 0; k < count; k++) {
        const dx = dirs[2 * k];
        const dy = dirs[2 * k + 1];
        let outX = dx;
        let outY = dy;
        if (k + 1 < count) {
          const sx = dx + dirs[2 * k + 2];
          const sy = dy + dirs[2 * k + 3];
          const len = Math.sqrt(sx * sx + sy * sy);
          if (len > 1e-9) {
            outX = sx / len;
            outY = sy / len;
          }
        }
        // The segment goes to `runs` through `seg`: numbers passed to a call that is not inlined are boxed, and
        // thousands of them a frame keep the collector busy. A steep segment is walked column by column (its
        // coordinates swapped), so that every segment takes few, long runs of pixels.
        const seg = this.seg;
        const swapped = Math.abs(dy) > Math.abs(dx);
        const p = swapped ? 1 : 0;
        const q = 1 - p;
        seg[p] = xs[from + k];
        seg[q] = ys[from + k];
        seg[2 + p] = xs[from + k + 1];
        seg[2 + q] = ys[from + k + 1];
        seg[4 + p] = dx;
        seg[4 + q] = dy;
        seg[6 + p] = inX;
        seg[6 + q] = inY;
        seg[8 + p] = outX;
        seg[8 + q] = outY;
        this.runs(swapped);
        inX = outX;
        inY = outY;
      }
      this.cap(xs[from], ys[from], startX, startY, false, reach);
      this.cap(xs[to], ys[to], endX, endY, true, reach);
      if (this.add) this.spread(xs, ys, from, to, alpha * Math.max(0, width));
    }

    // The line's light in the glow's blocks. A line puts alpha × width on each pixel of its length, summed
    // across it; that is laid along each segment in steps of at most a block, each shared bilinearly
    // between the four nearest blocks' centres. The glow is blurred by at least a block, so this reads as
    // the pixels' own sum did, at a fraction of the cost (it was a third add on every pixel).
    spread(xs, ys, from, to, mass) {
      const { glow, glowWidth, glowHeight } = this;
      const lastX = glowWidth - 1;
      const lastY = glowHeight - 1;
      for (let k = from; k < to; k++) {
        const x0 = xs[k] / 4 - 0.5;
        const y0 = ys[k] / 4 - 0.5;
        const dx = xs[k + 1] / 4 - 0.5 - x0;
        const dy = ys[k + 1] / 4 - 0.5 - y0;
        const len = Math.sqrt(dx * dx + dy * dy);
        const steps = Math.ceil(len) || 1;
        const share = (4 * mass * len) / steps;
        for (let s = 0; s < steps; s++) {
          const f = (s + 0.5) / steps;
          const x = x0 + dx * f;
          const y = y0 + dy * f;
          const ix = Math.floor(x);
          const iy = Math.floor(y);
          if (ix < 0 || iy < 0 || ix >= lastX || iy >= lastY) continue;
          const fx = x - ix;
          const fy = y - iy;
          const o = iy * glowWidth + ix;
          glow[o] += share * (1 - fx) * (1 - fy);
          glow[o + 1] += share * fx * (1 - fy);
          glow[o + glowWidth] += share * (1 - fx) * fy;
          glow[o + glowWidth + 1] += share * fx * fy;
        }
      }
    }

    // The part of the segment in `seg` from a to b, direction u, between the joint half-planes (p - a)·in ≥ 0
    // and (p - b)·out < 0, within `reach` of its line, walked along lines of constant v (rows, or columns when
    // `swapped`: then u and v are y and x). Each bound on a line is linear in the line's centre V
    // (U = start - slope·V); the pixel loops are written out here, as this is the hot path. Positions are kept
    // in whole numbers (`| 0`) so that the loops index the planes without conversions.
    runs(swapped) {
      const seg = this.seg;
      const au = seg[0];
      const av = seg[1];
      const bu = seg[2];
      const bv = seg[3];
      const uu = seg[4];
      const uv = seg[5];
      const inU = seg[6];
      const inV = seg[7];
      const outU = seg[8];
      const outV = seg[9];
      const reach = this.reach;
      const width = this.width;
      const lastU = (swapped ? this.height : width) - 1;
      const lastV = (swapped ? width : this.height) - 1;
      const nu = -uv; // the normal, with the same sense in both walks up to its sign, which |d| ignores
      const nv = uu;
      const along = nu * au + nv * av; // n·p on the centre line
      const cIn = inU * au + inV * av;
      const cOut = outU * bu + outV * bv;
      // Lines: the quadrilateral's corners, at ±reach along each joint line.
      const tIn = reach / Math.max(MIN_COS, uu * inU + uv * inV);
      const tOut = reach / Math.max(MIN_COS, uu * outU + uv * outV);
      const first = Math.min(av - tIn * inU, av + tIn * inU, bv - tOut * outU, bv + tOut * outU);
      const final = Math.max(av - tIn * inU, av + tIn * inU, bv - tOut * outU, bv + tOut * outU);
      const firstLine = Math.max(0, Math.ceil(first - 0.5));
      const finalLine = Math.min(lastV, Math.floor(final - 0.5));
      if (!(firstLine <= finalLine)) return;
      // The strip |n·p - along| ≤ reach: its near and far edges (all of a line or none when level with it).
      const level = nu === 0;
      const stripSlope = level ? 0 : nv / nu;
      const stripNear = level ? -Infinity : (along - Math.sign(nu) * reach) / nu - 0.5;
      const stripFar = level ? Infinity : (along + Math.sign(nu) * reach) / nu - 0.5;
      const inSlope = inU !== 0 ? inV / inU : 0;
      const inStart = inU !== 0 ? cIn / inU - 0.5 : 0;
      const outSlope = outU !== 0 ? outV / outU : 0;
      const outStart = outU !== 0 ? cOut / outU - 0.5 : 0;
      // Steps along a line in the planes.
      const stepI = swapped ? width : 1;
      const { add, weight, fixedWeight, fixedMixed, planes, marks, markShift, bytes } = this;
      for (let v = firstLine | 0, last = finalLine | 0; v <= last; v++) {
        const V = v + 0.5;
        if (level && Math.abs(nv * V - along) > reach) continue;
        let lo = Math.max(0, Math.ceil(stripNear - stripSlope * V));
        let hi = Math.min(lastU, Math.floor(stripFar - stripSlope * V));
        if (inU > 0) lo = Math.max(lo, Math.ceil(inStart - inSlope * V));
        else if (inU < 0) hi = Math.min(hi, Math.floor(inStart - inSlope * V));
        else if (!(inV * V >= cIn)) continue;
        if (outU > 0) hi = Math.min(hi, Math.ceil(outStart - outSlope * V) - 1);
        else if (outU < 0) lo = Math.max(lo, Math.floor(outStart - outSlope * V) + 1);
        else if (!(outV * V < cOut)) continue;
        if (!(lo <= hi)) continue;
        const u0 = lo | 0;
        const u1 = hi | 0;
        let d = nu * (u0 + 0.5) + nv * V - along; // signed distance from the centre line
        let i = swapped ? u0 * width + v : v * width + u0;
        if (add) {
          if (swapped) {
            const bit = 1 << (v >> markShift);
            for (let u = u0; u <= u1; u++) marks[u] |= bit;
          } else marks[v] |= (2 << (u1 >> markShift)) - (1 << (u0 >> markShift));
          for (let u = u0; u <= u1; u++, i += stepI, d += nu) {
            let c = reach - Math.abs(d);
            if (c <= 0) continue;
            if (c > 1) c = 1;
            planes[i] += ((c * fixedWeight + 0.5) | 0) + (((c * fixedMixed + 0.5) | 0) << 16);
          }
        } else {
          for (let k = 4 * i + 3, end = k + 4 * stepI * (u1 - u0); k <= end; k += 4 * stepI, d += nu) {
            let c = reach - Math.abs(d);
            if (c <= 0) continue;
            if (c > 1) c = 1;
            const b = bytes[k];
            bytes[k] = b + ((c * weight * (255 - b) + 0.5) | 0);
          }
        }
      }
    }

    // The half-disc of a cap at (px, py): pixels within `reach` on the side of the half-plane through it with
    // normal (ux, uy) that `after` names (before a line's start, after its end), bounded as `segment` bounds
    // its joints so that no pixel is shared or missed.
    cap(px, py, ux, uy, after, reach) {
      const c = ux * px + uy * py;
      const slope = ux !== 0 ? uy / ux : 0;
      const start = ux !== 0 ? c / ux - 0.5 : 0;
      const y0 = Math.max(0, Math.ceil(py - reach - 0.5));
      const y1 = Math.min(this.height - 1, Math.floor(py + reach - 0.5));
      for (let y = y0; y <= y1; y++) {
        const Y = y + 0.5;
        const dy = Y - py;
        const half = reach * reach - dy * dy;
        if (half <= 0) continue;
        const w = Math.sqrt(half);
        let lo = Math.max(0, Math.ceil(px - w - 0.5));
        let hi = Math.min(this.width - 1, Math.floor(px + w - 0.5));
        const v = start - slope * Y;
        if (ux > 0) {
          if (after) lo = Math.max(lo, Math.ceil(v));
          else hi = Math.min(hi, Math.ceil(v) - 1);
        } else if (ux < 0) {
          if (after) hi = Math.min(hi, Math.floor(v));
          else lo = Math.max(lo, Math.floor(v) + 1);
        } else if ((uy * Y >= c) !== after) continue;
        for (let x = lo, i = y * this.width + lo; x <= hi; x++, i++) {
          const dx = x + 0.5 - px;
          const cover = reach - Math.sqrt(dx * dx + dy * dy);
          if (cover > 0) this.plot(i, x, y, cover > 1 ? 1 : cover);
        }
      }
    }

    plot(i, x, y, c) {
      if (this.add) {
        this.planes[i] += ((c * this.fixedWeight + 0.5) | 0) + (((c * this.fixedMixed + 0.5) | 0) << 16);
        this.marks[y] |= 1 << (x >> this.markShift);
      } else {
        const k = 4 * i + 3;
        const b = this.bytes[k];
        this.bytes[k] = b + ((c * this.weight * (255 - b) + 0.5) | 0);
      }
    }
  }

  window.vqStrokes = { StrokeRaster, FIXED };
})();
