// The thinking orb: a swirl of thin glowing trails drawn on a canvas while its host element has the class "on".
// A classic script with no imports (js/strokes.js, loaded before it, draws the strands); `window.vqFire(host,
// canvas)` lets the stored-files window reuse it.
(function () {
  "use strict";

  const SIZE = 440;
  const CENTRE = SIZE / 2;
  const UNIT = 0.9 * CENTRE;
  const STRANDS = 56;
  const CHUNKS = 4;
  const SEGMENTS = 18;
  const PALETTE_EVERY = 20;
  const STILL_T = 0.6;
  // How long the style sheet may still show the orb once it has stopped: its own fade-out, with slack.
  const FADE_OUT_MS = 500;
  // After that, an orb out of sight lets go of its picture: the canvas's backing store and the frame's working
  // arrays (2.3 MiB at a pixel ratio of 1, four times that at 2) are made again when it is next wanted.
  const RELEASE_MS = 2 * FADE_OUT_MS;
  // Every frame is worked out in script and, without accelerated compositing, painted and copied in software:
  // 20 a second keep the slow swirl smooth (its fastest head moves 5 px a frame, along its own trail) at a
  // third of the cost of the screen's rate, and leave the page's thread free for the turn's events. The
  // slack lets a 60 Hz screen give every third refresh, evenly.
  const FRAME_MS = 1000 / 20 - 2;

  // Park–Miller minimal standard generator, seed 7: the same swirl on every load.
  let seed = 7;
  const next = () => (seed = (seed * 16807) % 2147483647) / 2147483647;
  const between = (a, b) => a + (b - a) * next();

  const strands = [];
  for (let i = 0; i < STRANDS; i++) {
    const r = between(0.38, 0.92);
    const squash = between(0.8, 1);
    const tilt = between(0, Math.PI);
    let speed = between(0.12, 0.55);
    if (next() >= 0.8) speed = -speed;
    const start = between(0, 2 * Math.PI);
    const span = between(1.4, 2.2) * Math.PI;
    const amp = between(0.02, 0.13);
    const k = 2 + Math.floor(next() * 3);
    const phase = between(0, 2 * Math.PI);
    const drift = between(0.2, 0.8);
    const width = between(0.5, 1.5);
    const mix = next();
    const alpha = between(0.3, 0.95);
    strands.push({ r, squash, tilt, speed, start, span, amp, k, phase, drift, width, mix, alpha });
  }

  // Shared by every canvas: the colours last read from the theme.
  const base = [255, 122, 61];
  const hot = [255, 192, 122];
  const HEX = /^#?([0-9a-f]{6})$/i;

  function readColour(name, into) {
    const m = HEX.exec(getComputedStyle(document.documentElement).getPropertyValue(name).trim());
    if (!m) return; // a mixture or anything else keeps the colour as it was
    const n = parseInt(m[1], 16);
    into[0] = n >> 16;
    into[1] = (n >> 8) & 255;
    into[2] = n & 255;
  }

  function readPalette() {
    readColour("--fire", base);
    readColour("--fire-2", hot);
  }

  function rgba(mix, a) {
    const c = (i) => Math.round(base[i] + (hot[i] - base[i]) * mix);
    return `rgba(${c(0)},${c(1)},${c(2)},${a.toFixed(3)})`;
  }

  // A frame is worked out in script (js/strokes.js) and put on the canvas whole: without a GPU the canvas's own
  // strokes, blur and stretching cost several times the frame's budget. Drawing is additive, so the parts simply
  // add up: the haze, the glow (the swirl's shadow in the base colour, blurred) and the strands. The haze and
  // the glow have no fine detail: they are worked out on blocks of 4 × 4 pixels and stretched smoothly.
  const GLOW_SCALE = 4;
  const GLOW_ALPHA = 0.9;
  const LITTLE = new Uint8Array(new Uint32Array([1]).buffer)[0] === 1;
  const [R_SHIFT, G_SHIFT, B_SHIFT, A_SHIFT] = LITTLE ? [0, 8, 16, 24] : [24, 16, 8, 0];
  const rasters = new WeakMap();

  function rasterFor(canvas, scale) {
    const { width, height } = canvas;
    // The stretched haze and glow are looked up on cells of 2 × 2 pixels where that is at most a CSS pixel.
    const fine = scale >= 2 ? 2 : 1;
    let found = rasters.get(canvas);
    if (found && found.strands.width === width && found.strands.height === height && found.fine === fine) return found;
    const strands = new window.vqStrokes.StrokeRaster(width, height, "add");
    const { glowWidth, glowHeight } = strands;
    // Where each cell's centre falls between two blocks, as a smooth stretch samples them.
    const between = (n, blocks) => {
      const lo = new Int32Array(n);
      const hi = new Int32Array(n);
      const f = new Float32Array(n);
      for (let x = 0; x < n; x++) {
        const at = (fine * (x + 0.5)) / GLOW_SCALE - 0.5;
        const i = Math.floor(at);
        f[x] = at - i;
        lo[x] = Math.min(blocks - 1, Math.max(0, i));
        hi[x] = Math.min(blocks - 1, Math.max(0, i + 1));
      }
      return { lo, hi, f };
    };
    const cellsWide = Math.ceil(width / fine);
    const image = new ImageData(width, height);
    found = {
      strands,
      fine,
      image,
      words: new Uint32Array(image.data.buffer),
      soft: new Float32Array(glowWidth * glowHeight),
      lines: [new Float64Array(0), new Float64Array(0)],
      cols: between(cellsWide, glowWidth),
      rows: between(Math.ceil(height / fine), glowHeight),
      upper: new Float32Array(cellsWide),
      lower: new Float32Array(cellsWide),
      cellSoft: new Float32Array(cellsWide),
    };
    rasters.set(canvas, found);
    return found;
  }

  const xs = new Float64Array(SEGMENTS + 1);
  const ys = new Float64Array(SEGMENTS + 1);

  function drawStrands(raster, t, pulse, m, scale) {
    const grow = 1 + 0.04 * pulse;
    const { a: ma, b: mb, c: mc, d: md, e: me, f: mf } = m; // read once: each read of a DOMMatrix allocates
    for (const s of strands) {
      const head = s.start + s.speed * t;
      const cos = Math.cos(s.tilt);
      const sin = Math.sin(s.tilt);
      for (let c = 0; c < CHUNKS; c++) {
        const fade = 1 - c / CHUNKS;
        for (let j = 0; j <= SEGMENTS; j++) {
          const a = head - (s.span * (SEGMENTS * c + j)) / (SEGMENTS * CHUNKS);
          const factor = s.r * grow * (1 + s.amp * Math.sin(s.k * a + s.phase + t * s.drift));
          const x = Math.cos(a) * factor * UNIT;
          const y = Math.sin(a) * factor * s.squash * UNIT;
          const px = CENTRE + x * cos - y * sin;
          const py = CENTRE + x * sin + y * cos;
          xs[j] = ma * px + mc * py + me;
          ys[j] = mb * px + md * py + mf;
        }
        const alpha = Math.min(1, s.alpha * fade * fade * (0.8 + 0.2 * pulse));
        const width = s.width * (0.6 + 0.4 * fade) * (1 + 0.25 * pulse) * scale;
        raster.line(xs, ys, 0, SEGMENTS, width, alpha, alpha * s.mix);
      }
    }
  }

  // Three passes of a box blur of radius `r` plus `f` of the next value on each side over `n` values of `p`
  // from `at`, `stride` apart; beyond the ends is transparent (the lines hold the values between zeros).
  function boxPasses(p, at, stride, n, r, f, norm, line, next) {
    const pad = r + 1;
    for (let i = 0, o = at; i < n; i++, o += stride) line[pad + i] = p[o];
    for (let pass = 0; pass < 3; pass++) {
      let sum = 0;
      for (let k = pad - r; k <= pad + r; k++) sum += line[k];
      for (let k = pad; k < pad + n; k++) {
        next[k] = (sum + f * (line[k - pad] + line[k + pad])) * norm;
        sum += line[k + pad] - line[k - r];
      }
      const spare = line;
      line = next;
      next = spare;
    }
    for (let i = 0, o = at; i < n; i++, o += stride) p[o] = line[pad + i];
  }

  // A Gaussian blur of standard deviation `sigma` as three box blurs each way, their widths fractional so that
  // the blur grows smoothly with the pulse.
  function blur(found, p, width, height, sigma) {
    if (!(sigma > 0)) return;
    const v = (sigma * sigma) / 3; // each pass's variance
    let r = 0;
    while (((r + 1) * (r + 2)) / 3 <= v) r++;
    const n = 2 * r + 1;
    const f = Math.min(1, Math.max(0, (v * n - (r * (r + 1) * n) / 3) / (2 * ((r + 1) * (r + 1) - v))));
    const norm = 1 / (n + 2 * f);
    const size = Math.max(width, height) + 2 * r + 2;
    if (found.lines[0].length < size) found.lines = [new Float64Array(size), new Float64Array(size)];
    const line = found.lines[0];
    const next = found.lines[1];
    line.fill(0);
    next.fill(0);
    for (let y = 0; y < height; y++) boxPasses(p, y * width, 1, width, r, f, norm, line, next);
    line.fill(0);
    next.fill(0);
    for (let x = 0; x < width; x++) boxPasses(p, x, width, height, r, f, norm, line, next);
  }

  // The haze and the glow per block: the swirl's alpha averaged over each block (at most opaque), blurred as
  // the canvas blurs a shadow (a standard deviation of half the blur), plus the haze's ring at the block's
  // centre.
  function softParts(found, pulse, m, scale) {
    const { strands: raster, soft } = found;
    glowSource(raster.glow, soft);
    blur(found, soft, raster.glowWidth, raster.glowHeight, ((4 + 9 * pulse) * scale) / 2 / GLOW_SCALE);
    const cx = m.a * CENTRE + m.c * CENTRE + m.e;
    const cy = m.b * CENTRE + m.d * CENTRE + m.f;
    const inner = 0.3 * CENTRE * scale;
    const outer = CENTRE * (0.9 + 0.08 * pulse) * scale;
    addHaze(soft, raster.glowWidth, raster.glowHeight, cx, cy, inner, outer, 0.08 + 0.14 * pulse);
  }

  // Alpha summed over each block, averaged, at most opaque; the sums are cleared for the next frame.
  function glowSource(glow, soft) {
    const area = GLOW_SCALE * GLOW_SCALE;
    for (let i = 0; i < soft.length; i++) {
      soft[i] = Math.min(1, glow[i] / area);
      glow[i] = 0;
    }
  }

  // The glow at its alpha, plus the haze's ring (0 at `inner` and `outer`, `peak` at 60 % between) at each
  // block's centre.
  function addHaze(soft, width, height, cx, cy, inner, outer, peak) {
    for (let j = 0, k = 0; j < height; j++) {
      const dy = GLOW_SCALE * (j + 0.5) - cy;
      for (let i = 0; i < width; i++, k++) {
        const dx = GLOW_SCALE * (i + 0.5) - cx;
        const at = (Math.sqrt(dx * dx + dy * dy) - inner) / (outer - inner);
        const haze = at <= 0 || at >= 1 ? 0 : at < 0.6 ? (peak * at) / 0.6 : (peak * (1 - at)) / 0.4;
        soft[k] = GLOW_ALPHA * soft[k] + haze;
      }
    }
  }

  // Block row `j` stretched to the cells' width into `into`.
  function stretchRow(found, j, into) {
    const { soft, cols } = found;
    const at = j * found.strands.glowWidth;
    const { lo, hi, f } = cols;
    for (let x = 0; x < into.length; x++) {
      const a = soft[at + lo[x]];
      into[x] = a + (soft[at + hi[x]] - a) * f[x];
    }
  }

  // The base colour and its step toward the hot one, in 0…1, and the base colour's word at alpha 0 (set once
  // per frame).
  const tint = new Float64Array(6);
  const tintWord = new Int32Array(1);
  // The colours between the two at alpha 0, by the share that leans to the hot one in steps of 1/1023: a
  // lookup in place of three channels' arithmetic on every strand pixel.
  const RAMP_STEPS = 1023;
  const RAMP = new Int32Array(RAMP_STEPS + 1);

  // Every pixel: the stretched haze and glow (the base colour) plus the strands. The strand planes are cleared
  // on the way. Row by row, so that the strands' pixels are done while the row is still at hand.
  function compose(found) {
    const { rows, fine, words } = found;
    const { width, height } = found.strands;
    const shift = fine === 2 ? 1 : 0;
    for (let c = 0; c < 3; c++) {
      tint[c] = base[c] / 255;
      tint[3 + c] = (hot[c] - base[c]) / 255;
    }
    tintWord[0] = (base[0] << R_SHIFT) | (base[1] << G_SHIFT) | (base[2] << B_SHIFT);
    for (let k = 0; k <= RAMP_STEPS; k++) {
      const q = k / RAMP_STEPS;
      RAMP[k] =
        (((tint[0] + tint[3] * q) * 255 + 0.5) << R_SHIFT) |
        (((tint[1] + tint[4] * q) * 255 + 0.5) << G_SHIFT) |
        (((tint[2] + tint[5] * q) * 255 + 0.5) << B_SHIFT);
    }
    let upper = found.upper;
    let lower = found.lower;
    let upperRow = -1;
    let lowerRow = -1;
    for (let cy = 0; cy * fine < height; cy++) {
      const j0 = rows.lo[cy];
      const j1 = rows.hi[cy];
      if (upperRow !== j0) {
        if (lowerRow === j0) {
          const spare = upper;
          upper = lower;
          lower = spare;
          lowerRow = -1;
        } else stretchRow(found, j0, upper);
        upperRow = j0;
      }
      if (lowerRow !== j1) {
        stretchRow(found, j1, lower);
        lowerRow = j1;
      }
      // The cells' row of pixels, then copies of it for the rest of the cells' height, then the strands.
      const y0 = cy * fine;
      const y1 = Math.min(height, y0 + fine);
      cellRow(found, upper, lower, rows.f[cy], y0 * width, shift);
      for (let y = y0 + 1; y < y1; y++) words.copyWithin(y * width, y0 * width, (y0 + 1) * width);
      for (let y = y0; y < y1; y++) composeRow(found, y, shift);
    }
    found.upper = upper;
    found.lower = lower;
  }

  // A row of cells between two stretched block rows, `fy` of the way down: their alpha, and the pixels from
  // `row` that show them alone (the base colour; where the glow and the haze pass opaque, their clamped sum).
  function cellRow(found, upper, lower, fy, row, shift) {
    const { cellSoft, words } = found;
    const width = found.strands.width;
    const plain = tintWord[0];
    // Cells whose pixels are all inside the row; the last one may be cut by an odd width.
    const whole = shift ? width >> 1 : width;
    for (let x = 0; x < cellSoft.length; x++) {
      const a = upper[x] + (lower[x] - upper[x]) * fy;
      cellSoft[x] = a;
      let word = 0;
      if (a > 0 && a <= 1) word = plain | (((a * 255 + 0.5) | 0) << A_SHIFT);
      else if (a > 1) {
        word =
          ((Math.min(1, tint[0] * a) * 255 + 0.5) << R_SHIFT) |
          ((Math.min(1, tint[1] * a) * 255 + 0.5) << G_SHIFT) |
          ((Math.min(1, tint[2] * a) * 255 + 0.5) << B_SHIFT) |
          (255 << A_SHIFT);
      }
      if (!shift) words[row + x] = word;
      else {
        words[row + 2 * x] = word;
        if (x < whole) words[row + 2 * x + 1] = word;
      }
    }
  }

  // Pixel row `y`: its cells' haze and glow, with the strands added where the row's marks say there are any:
  // clamped as additive drawing clamps, as the unpremultiplied words putImageData takes. (Written out here:
  // the numbers of a call that is not inlined are boxed, a few hundred thousand a frame.)
  function composeRow(found, y, shift) {
    const { words, cellSoft } = found;
    const { planes, width, marks, markShift } = found.strands;
    const unfix = 1 / window.vqStrokes.FIXED;
    const ramp = RAMP;
    const row = y * width;
    let bits = marks[y];
    marks[y] = 0;
    while (bits !== 0) {
      const chunk = 31 - Math.clz32(bits & -bits);
      bits &= bits - 1;
      const end = Math.min(width, (chunk + 1) << markShift);
      for (let x = chunk << markShift, i = row + x; x < end; x++, i++) {
        const packed = planes[i];
        if (packed === 0) continue;
        planes[i] = 0;
        const a = (packed & 0xffff) * unfix + cellSoft[x >> shift];
        const mix = (packed >>> 16) * unfix;
        if (a <= 1) {
          // Nothing clamps: the colour is the two mixed by the share of alpha that leans to the hot one.
          words[i] = ramp[((mix / a) * RAMP_STEPS + 0.5) | 0] | (((a * 255 + 0.5) | 0) << A_SHIFT);
        } else {
          words[i] =
            ((Math.min(1, tint[0] * a + tint[3] * mix) * 255 + 0.5) << R_SHIFT) |
            ((Math.min(1, tint[1] * a + tint[4] * mix) * 255 + 0.5) << G_SHIFT) |
            ((Math.min(1, tint[2] * a + tint[5] * mix) * 255 + 0.5) << B_SHIFT) |
            (255 << A_SHIFT);
        }
      }
    }
  }

  function drawFrame(ctx, t) {
    const pulse = 0.5 + 0.5 * Math.sin(2.6 * t);
    const m = ctx.getTransform();
    const scale = Math.sqrt(Math.abs(m.a * m.d - m.b * m.c)) || 1;
    if (!ctx.canvas.width || !ctx.canvas.height) return;
    const found = rasterFor(ctx.canvas, scale);
    drawStrands(found.strands, t, pulse, m, scale);
    softParts(found, pulse, m, scale);
    compose(found);
    ctx.putImageData(found.image, 0, 0);
  }

  function reducedMotion() {
    const themes = window.vqThemes;
    if (themes && typeof themes.reducedMotion === "function") return !!themes.reducedMotion();
    return !!(window.matchMedia && matchMedia("(prefers-reduced-motion: reduce)").matches);
  }

  // Whether anything of the host can show: not while it or a container is fully transparent, as the stage is
  // for the first moments of a turn while it waits to fade in. A frame that cannot be seen is not worked out;
  // the first frame that can is drawn before it is painted, so the swirl looks and moves the same.
  function seen(host) {
    if (typeof host.checkVisibility !== "function") return true;
    return host.checkVisibility({ opacityProperty: true, visibilityProperty: true });
  }

  /** Runs the orb on `canvas` while `host` is in the document and has the class "on". */
  function vqFire(host, canvas) {
    const d = Math.min(2, window.devicePixelRatio || 1);
    const side = SIZE * d;
    canvas.width = side;
    canvas.height = side;
    // The context, and with it the backing store, only once there is a picture to draw.
    let ctx = null;
    const context = () => {
      if (!ctx || canvas.width !== side) {
        canvas.width = side;
        canvas.height = side;
        ctx = canvas.getContext("2d");
        ctx.setTransform(d, 0, 0, d, 0, 0);
      }
      return ctx;
    };
    const born = performance.now();
    let raf = 0;
    let frames = 0;
    let drawn = -Infinity;
    // A frame was due but not drawn, as it could not be seen: the canvas does not show the swirl of now.
    let stale = false;
    let catchUp = 0;
    let releaseTimer = 0;

    const draw = (now) => {
      if (frames++ % PALETTE_EVERY === 0) readPalette();
      drawFrame(context(), (now - born) / 1000);
      stale = false;
    };

    // A canvas of no size holds no picture. One that can still be seen (a host shown without "on") keeps it.
    const release = () => {
      releaseTimer = 0;
      if (raf || !ctx || canvas.width === 0) return;
      if (catchUp) {
        releaseTimer = setTimeout(release, RELEASE_MS);
        return;
      }
      if (host.isConnected && seen(host)) return;
      canvas.width = 0;
      canvas.height = 0;
      rasters.delete(canvas);
    };

    const step = (now) => {
      raf = 0;
      if (!host.isConnected) return; // the host's window closed: the loop ends here
      if (now - drawn >= FRAME_MS) {
        if (seen(host)) {
          drawn = now;
          draw(now);
        } else {
          stale = true;
        }
      }
      raf = requestAnimationFrame(step);
    };

    // A loop that ended unseen leaves the orb's last picture out of date while the style sheet fades it out
    // (a turn that ends before the stage has faded in): it gets the picture of the moment it ended as soon as
    // it can be seen, as it would have had from the loop.
    const finish = (ended) => {
      const look = (now) => {
        catchUp = 0;
        if (!stale || !host.isConnected) return;
        if (seen(host)) draw(ended);
        else if (now - ended < FADE_OUT_MS) catchUp = requestAnimationFrame(look);
      };
      catchUp = requestAnimationFrame(look);
    };

    const update = () => {
      const wanted = host.isConnected && host.classList.contains("on");
      if (catchUp && wanted) {
        cancelAnimationFrame(catchUp);
        catchUp = 0;
      }
      if (wanted) {
        clearTimeout(releaseTimer);
        releaseTimer = 0;
      } else if (!releaseTimer) releaseTimer = setTimeout(release, RELEASE_MS);
      if (wanted && reducedMotion()) {
        if (raf) cancelAnimationFrame(raf);
        raf = 0;
        readPalette();
        drawFrame(context(), STILL_T);
        stale = false;
      } else if (wanted && !raf) {
        frames = 0;
        drawn = -Infinity;
        raf = requestAnimationFrame(step);
      } else if (!wanted && raf) {
        cancelAnimationFrame(raf);
        raf = 0;
        if (stale) finish(performance.now());
      }
    };

    new MutationObserver(update).observe(host, { attributes: true, attributeFilter: ["class"] });
    update();
  }

  window.vqFire = vqFire;
  // Parameters of the fixed swirl, for checks of its shape.
  vqFire.strands = strands;
  vqFire.draw = drawFrame;
  vqFire.palette = () => ({ base: base.slice(), hot: hot.slice() });

  const start = () => {
    const host = document.getElementById("thinker");
    const canvas = document.getElementById("fire");
    if (host && canvas) vqFire(host, canvas);
  };
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
