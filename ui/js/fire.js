// The thinking orb: a swirl of thin glowing trails drawn on a canvas while its host element has the class "on".
// A classic script with no imports; `window.vqFire(host, canvas)` lets the stored-files window reuse it.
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

  // The strands go to a layer of their own first, so the glow is one blur of the whole swirl: under additive
  // drawing the sum of every stroke's blurred shadow is the blur of their sum. The blur itself runs on a copy at
  // a quarter of the size (a glow has no fine detail), which is what keeps a frame cheap without a GPU.
  const GLOW_SCALE = 4;
  const layers = new WeakMap();
  function canvas2d(width, height) {
    const canvas = document.createElement("canvas");
    canvas.width = width;
    canvas.height = height;
    return canvas.getContext("2d");
  }
  function layersFor(ctx) {
    let found = layers.get(ctx);
    const { width, height } = ctx.canvas;
    if (!found || found.strands.canvas.width !== width || found.strands.canvas.height !== height) {
      const small = (n) => Math.max(1, Math.ceil(n / GLOW_SCALE));
      found = { strands: canvas2d(width, height), glow: canvas2d(small(width), small(height)) };
      layers.set(ctx, found);
    }
    return found;
  }

  function drawStrands(ctx, t, pulse) {
    ctx.clearRect(0, 0, SIZE, SIZE);
    ctx.globalCompositeOperation = "lighter";
    ctx.lineCap = "round";
    const grow = 1 + 0.04 * pulse;
    for (const s of strands) {
      const head = s.start + s.speed * t;
      const cos = Math.cos(s.tilt);
      const sin = Math.sin(s.tilt);
      for (let c = 0; c < CHUNKS; c++) {
        const fade = 1 - c / CHUNKS;
        ctx.beginPath();
        for (let j = 0; j <= SEGMENTS; j++) {
          const a = head - (s.span * (SEGMENTS * c + j)) / (SEGMENTS * CHUNKS);
          const factor = s.r * grow * (1 + s.amp * Math.sin(s.k * a + s.phase + t * s.drift));
          const x = Math.cos(a) * factor * UNIT;
          const y = Math.sin(a) * factor * s.squash * UNIT;
          const px = CENTRE + x * cos - y * sin;
          const py = CENTRE + x * sin + y * cos;
          if (j === 0) ctx.moveTo(px, py);
          else ctx.lineTo(px, py);
        }
        ctx.strokeStyle = rgba(s.mix, Math.min(1, s.alpha * fade * fade * (0.8 + 0.2 * pulse)));
        ctx.lineWidth = s.width * (0.6 + 0.4 * fade) * (1 + 0.25 * pulse);
        ctx.stroke();
      }
    }
  }

  function drawFrame(ctx, t) {
    const pulse = 0.5 + 0.5 * Math.sin(2.6 * t);
    const scale = ctx.getTransform().a || 1;
    ctx.clearRect(0, 0, SIZE, SIZE);
    ctx.globalCompositeOperation = "lighter";
    ctx.shadowBlur = 0;
    ctx.shadowColor = "transparent";

    const haze = ctx.createRadialGradient(CENTRE, CENTRE, 0.3 * CENTRE, CENTRE, CENTRE, CENTRE * (0.9 + 0.08 * pulse));
    haze.addColorStop(0, rgba(0, 0));
    haze.addColorStop(0.6, rgba(0, 0.08 + 0.14 * pulse));
    haze.addColorStop(1, rgba(0, 0));
    ctx.fillStyle = haze;
    ctx.fillRect(0, 0, SIZE, SIZE);

    const { strands: layer, glow } = layersFor(ctx);
    layer.setTransform(scale, 0, 0, scale, 0, 0);
    drawStrands(layer, t, pulse);

    // The glow: the swirl's shadow alone (drawn from outside the small canvas, its shadow offset back in) in
    // the base colour, whose blur breathes with the pulse; then the strands over it.
    const { width, height } = glow.canvas;
    glow.setTransform(1, 0, 0, 1, 0, 0);
    glow.clearRect(0, 0, width, height);
    glow.shadowColor = rgba(0, 0.9);
    glow.shadowBlur = ((4 + 9 * pulse) * scale) / GLOW_SCALE;
    glow.shadowOffsetX = width + 64;
    glow.drawImage(layer.canvas, -width - 64, 0, width, height);
    ctx.save();
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.imageSmoothingQuality = "low";
    ctx.drawImage(glow.canvas, 0, 0, width * GLOW_SCALE, height * GLOW_SCALE);
    ctx.drawImage(layer.canvas, 0, 0);
    ctx.restore();
  }

  function reducedMotion() {
    const themes = window.vqThemes;
    if (themes && typeof themes.reducedMotion === "function") return !!themes.reducedMotion();
    return !!(window.matchMedia && matchMedia("(prefers-reduced-motion: reduce)").matches);
  }

  /** Runs the orb on `canvas` while `host` is in the document and has the class "on". */
  function vqFire(host, canvas) {
    const d = Math.min(2, window.devicePixelRatio || 1);
    canvas.width = SIZE * d;
    canvas.height = SIZE * d;
    const ctx = canvas.getContext("2d");
    ctx.setTransform(d, 0, 0, d, 0, 0);
    const born = performance.now();
    let raf = 0;
    let frames = 0;

    const step = (now) => {
      raf = 0;
      if (!host.isConnected) return; // the host's window closed: the loop ends here
      if (frames++ % PALETTE_EVERY === 0) readPalette();
      drawFrame(ctx, (now - born) / 1000);
      raf = requestAnimationFrame(step);
    };

    const update = () => {
      const wanted = host.isConnected && host.classList.contains("on");
      if (wanted && reducedMotion()) {
        if (raf) cancelAnimationFrame(raf);
        raf = 0;
        readPalette();
        drawFrame(ctx, STILL_T);
      } else if (wanted && !raf) {
        frames = 0;
        raf = requestAnimationFrame(step);
      } else if (!wanted && raf) {
        cancelAnimationFrame(raf);
        raf = 0;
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
