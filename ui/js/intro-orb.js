// The intro's orb: 110 thin light strands around a centre that eases toward its targets (position, radius, how
// far the strands stand out as a lens's rim, how far they fly apart, opacity and colour).

const COUNT = 110;
const SAMPLES = 36;
const CHUNK = 5;
const FOLLOW = 3.2;
const STILL_T = 8;
const MAX_STEP = 0.1;
// Drawn in script and, without accelerated compositing, painted and copied in software: 30 frames a second
// keep the easing smooth at half the cost of the screen's rate. The frames fall on a fixed grid of the page's
// clock (one per slot of `FRAME_MS`), so animations held to the same grid (`onFrameGrid`) change in the same
// repaints as the orb instead of adding repaints of their own in between.
export const FRAME_MS = 1000 / 30;

/** The next slot of the frame grid, by its number from the start of the page's clock. */
export function nextSlot() {
  return Math.ceil((document.timeline.currentTime ?? performance.now()) / FRAME_MS);
}

/** Starts `animation` on the next slot of the orb's frame grid (or `slot`), so its held keyframes change with the orb. */
export function onFrameGrid(animation, slot = nextSlot()) {
  animation.startTime = slot * FRAME_MS;
  return animation;
}

const held = new WeakSet();

/**
 * Holds the CSS animations and transitions running under `root` (those `only` accepts) to the frame grid:
 * each starts on the next slot, waits and lasts whole slots (a time between two, such as the 0.35 s fades,
 * goes to the nearest) and changes once a slot, its easing sampled there, so that it repaints with the orb
 * instead of at the screen's rate in repaints of its own. Each is held once; finished ones are left alone.
 */
export function holdOnGrid(root, only = () => true) {
  const whole = (ms) => Math.round(ms / FRAME_MS) * FRAME_MS;
  for (const animation of root.getAnimations({ subtree: true })) {
    if (held.has(animation) || !(animation instanceof CSSAnimation || animation instanceof CSSTransition)) continue;
    if (animation.playState !== "running" || !only(animation)) continue;
    held.add(animation);
    const effect = animation.effect;
    const { delay, duration, easing } = effect.getTiming();
    if (!Number.isFinite(duration)) continue;
    // A transition's curve may be the effect's own: it moves to the keyframes, where the steps sample it.
    if (easing !== "linear") {
      const frames = effect.getKeyframes();
      effect.setKeyframes(frames.map((f, i) => (i < frames.length - 1 && f.easing === "linear" ? { ...f, easing } : f)));
    }
    const slots = Math.round(duration / FRAME_MS);
    effect.updateTiming({ delay: whole(delay), duration: slots * FRAME_MS, easing: slots ? `steps(${slots}, jump-end)` : "linear" });
    onFrameGrid(animation);
  }
}

/**
 * Runs `change` as the next slot of the frame grid opens (within a millisecond: a timer's delay counts whole
 * ones), in a repaint the orb makes anyway; with `between`, the next odd slot, between the frames of an orb
 * paced at 2 (a change far from the orb repainted with it repaints the whole box around both).
 */
export function atNextSlot(change, between = false) {
  const now = performance.now();
  let slot = Math.floor(now / FRAME_MS) + 1;
  if (between && slot % 2 === 0) slot++;
  return setTimeout(change, Math.ceil(slot * FRAME_MS - now));
}

// A fixed pseudo-random value from 0 up to 1 for strand i and slot s.
const r = (i, s) => {
  const v = Math.sin(91.7 * i + 47.3 * s) * 43758.5453;
  return v - Math.floor(v);
};

export const STRANDS = Array.from({ length: COUNT }, (_, i) => {
  const bright = r(i, 1) ** 2.4;
  return {
    ring: 0.42 + 0.56 * r(i, 2),
    orbit: 1.04 + 0.2 * r(i, 3) ** 1.5,
    start: 2 * Math.PI * r(i, 4),
    length: 1 + 2.2 * r(i, 5),
    drift: 0.25 + 0.4 * r(i, 6),
    wave: 0.02 + 0.05 * r(i, 7),
    waves: 2 + Math.floor(3 * r(i, 8)),
    phase: 2 * Math.PI * r(i, 9),
    squash: 0.8 + 0.2 * r(i, 10),
    alpha: 0.08 + 0.82 * bright,
    width: 0.6 + 0.9 * bright,
    fling: 1.5 + 3 * r(i, 11),
  };
});

const KEYS = ["x", "y", "R", "band", "scatter", "alpha"];
const HEX = /^#?([0-9a-f]{6})$/i;

function tokenColour(host, name) {
  const m = HEX.exec(getComputedStyle(host).getPropertyValue(name).trim());
  if (!m) return null;
  const n = parseInt(m[1], 16);
  return [n >> 16, (n >> 8) & 255, n & 255];
}

// Coordinates of every strand, reused for every frame. The strands are drawn in script (js/strokes.js) into
// a raster of the pixels they can reach, which then replace the canvas's own there (the orb has its canvas to
// itself, cleared before each frame). Each canvas keeps the largest raster it needed.
const xs = new Float64Array(COUNT * SAMPLES);
const ys = new Float64Array(COUNT * SAMPLES);
const rasters = new WeakMap();

function rasterFor(canvas, width, height) {
  let found = rasters.get(canvas);
  if (!found || found.width < width || found.height < height) {
    const { StrokeRaster } = window.vqStrokes;
    found = new StrokeRaster(Math.max(width, found?.width ?? 0), Math.max(height, found?.height ?? 0), "over");
    rasters.set(canvas, found);
  }
  return found;
}

/**
 * Draws the orb in state `s` at time `t` on `ctx` (already scaled to CSS pixels, shifted by `dx`, `dy`), whose
 * pixels around the orb must be clear. Answers the box of canvas pixels it replaced, or null.
 */
export function drawOrb(ctx, s, t, dx = 0, dy = 0) {
  if (s.alpha < 0.01) return null;
  const { a: ma, b: mb, c: mc, d: md, e: me, f: mf } = ctx.getTransform(); // read once: each read allocates
  const scale = Math.sqrt(Math.abs(ma * md - mb * mc));
  let left = Infinity;
  let top = Infinity;
  let right = -Infinity;
  let bottom = -Infinity;
  let widest = 0;
  for (let n = 0; n < COUNT; n++) {
    const st = STRANDS[n];
    const r0 = (st.ring + (st.orbit - st.ring) * s.band) * (1 + s.scatter * st.fling);
    const sq = st.squash + (1 - st.squash) * s.band;
    for (let j = 0, at = n * SAMPLES; j < SAMPLES; j++, at++) {
      const theta = st.start + st.drift * t + (j / (SAMPLES - 1)) * st.length;
      const rad = r0 + st.wave * Math.sin(st.waves * theta + st.phase + 0.3 * t);
      const x = s.x - dx + Math.cos(theta) * rad * s.R;
      const y = s.y - dy + Math.sin(theta) * rad * s.R * sq;
      xs[at] = ma * x + mc * y + me;
      ys[at] = mb * x + md * y + mf;
      if (xs[at] < left) left = xs[at];
      if (xs[at] > right) right = xs[at];
      if (ys[at] < top) top = ys[at];
      if (ys[at] > bottom) bottom = ys[at];
    }
    widest = Math.max(widest, st.width * scale);
  }
  // The pixels the strands can reach, within the canvas.
  const reach = Math.max(1, widest / 2 + 0.5) + 1;
  const x0 = Math.max(0, Math.floor(left - reach));
  const y0 = Math.max(0, Math.floor(top - reach));
  const x1 = Math.min(ctx.canvas.width - 1, Math.ceil(right + reach));
  const y1 = Math.min(ctx.canvas.height - 1, Math.ceil(bottom + reach));
  if (x0 > x1 || y0 > y1) return null;
  const w = x1 - x0 + 1;
  const h = y1 - y0 + 1;
  const raster = rasterFor(ctx.canvas, w, h);
  for (let at = 0; at < xs.length; at++) {
    xs[at] -= x0;
    ys[at] -= y0;
  }
  raster.clearRect(0, 0, w - 1, h - 1, s.color.map(Math.round));
  for (let n = 0; n < COUNT; n++) {
    const st = STRANDS[n];
    const first = n * SAMPLES;
    for (let j = 0; j < SAMPLES - 1; j += CHUNK) {
      const a = st.alpha * s.alpha * ((j + CHUNK) / SAMPLES) ** 1.7;
      raster.line(xs, ys, first + j, first + Math.min(j + CHUNK, SAMPLES - 1), st.width * scale, a);
    }
  }
  ctx.putImageData(raster.image, x0, y0, 0, 0, w, h);
  return { x: x0, y: y0, w, h };
}

/**
 * Starts the orb on `canvas` with colours from the tokens on `host`; with `moving` false it draws only when
 * asked (`frame`). Answers { set(values, jump), tint(name), pace(n), frame(), stop(), state }.
 */
export function startOrb(canvas, host, moving) {
  const ink = tokenColour(host, "--ink") || [18, 18, 18];
  const now = { x: innerWidth / 2, y: innerHeight / 2, R: 80, band: 0, scatter: 0, alpha: 1, color: ink.slice() };
  const target = { ...now, color: ink.slice() };
  const ctx = canvas.getContext("2d");
  let t = 0;
  let last = 0;
  let slot = -1;
  let raf = 0;
  let size = "";
  let every = 1;
  // The pixels the last frame replaced: only they are cleared, so a frame repaints the orb's box and not the
  // whole window the canvas covers.
  let painted = null;

  function draw() {
    const box = canvas.getBoundingClientRect();
    const d = window.devicePixelRatio || 1;
    const want = `${Math.round(box.width * d)}x${Math.round(box.height * d)}`;
    if (want !== size) {
      size = want;
      canvas.width = Math.round(box.width * d);
      canvas.height = Math.round(box.height * d);
      painted = null; // a new size starts clear
    }
    if (painted) {
      ctx.setTransform(1, 0, 0, 1, 0, 0);
      ctx.clearRect(painted.x, painted.y, painted.w, painted.h);
    }
    ctx.setTransform(d, 0, 0, d, 0, 0);
    painted = drawOrb(ctx, now, t, box.left, box.top);
  }

  // An orb that is and stays transparent asks for no frames until it is given an opacity again.
  const unseen = () => now.alpha < 0.01 && target.alpha < 0.01 && !painted;

  function tick(stamp) {
    if (unseen()) {
      raf = 0;
      last = 0;
      return;
    }
    raf = requestAnimationFrame(tick);
    const at = Math.floor(stamp / (every * FRAME_MS));
    if (last && at === slot) return;
    slot = at;
    const dt = last ? Math.min(MAX_STEP, (stamp - last) / 1000) : 0;
    last = stamp;
    t += dt;
    const k = 1 - Math.exp(-FOLLOW * dt);
    for (const key of KEYS) now[key] += (target[key] - now[key]) * k;
    for (let c = 0; c < 3; c++) now.color[c] += (target.color[c] - now.color[c]) * k;
    draw();
  }
  if (moving) raf = requestAnimationFrame(tick);

  return {
    state: now,
    set(values, jump = false) {
      for (const key of KEYS) {
        if (!(key in values)) continue;
        target[key] = values[key];
        if (jump) now[key] = values[key];
      }
      if (moving && !raf && !unseen()) raf = requestAnimationFrame(tick);
    },
    tint(name) {
      const c = tokenColour(host, name);
      if (c) target.color = c;
    },
    /**
     * Draws on every `n`th slot of the grid only (the slots whose numbers are multiples of `n`), where the eye
     * does not miss the frames in between.
     */
    pace(n) {
      every = Math.max(1, Math.round(n));
    },
    frame() {
      if (moving) return;
      now.color = target.color.slice();
      t = STILL_T;
      draw();
    },
    stop() {
      cancelAnimationFrame(raf);
      raf = 0;
      moving = false;
    },
  };
}
