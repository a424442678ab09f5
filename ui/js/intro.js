// The intro: a full-window animation in a look of its own that shows what Brelin does (words rising from a
// line, three lines through an orb as a lens, the kinds of app, a request becoming an app on a card) and ends
// on a screen where the person picks the tour, an account, or the plain screen.
import { app, overlay } from "./core/dom.js";
import { L } from "./core/i18n.js";
import { esc } from "./core/util.js";
import { reducedMotion } from "./stage/layout.js";
import { FRAME_MS, atNextSlot, holdOnGrid, nextSlot, onFrameGrid, startOrb } from "./intro-orb.js";

const TYPE_MS = 85;
const RULE_MS = 563;
const WORD_MS = 750;
const LINE_MS = 2375;
const TICKER_MS = 3500;
const ROLL_MS = 6250;
const OUT_MS = 350;
const FONT_WAIT_MS = 800;
const STEPS = ["ask", "get", "change", "share"];
const WORDS = ["ask", "build", "change", "share"];
const STEP_COLORS = ["--node-1", "--node-1", "--node-3", "--node-4"];
const LINE_COLORS = ["--node-1", "--node-3", "--node-4"];
// A lens line moving at least this far in one slot of the grid moves fast enough to need every slot.
const GLIDE_FAST_PX = 3;
const SCORE_STEP = 31;
const SCORE_MS = 34;
const SCORE_END = 1240;
const SHARE_ADDRESS = "brelin.example.com/you/cat";

/** The easing cubic-bezier(x1, y1, x2, y2) as a function of the time fraction. */
function bezier(x1, y1, x2, y2) {
  const at = (t, a, b) => 3 * (1 - t) * (1 - t) * t * a + 3 * (1 - t) * t * t * b + t * t * t;
  return (x) => {
    let lo = 0;
    let hi = 1;
    for (let i = 0; i < 30; i++) {
      const mid = (lo + hi) / 2;
      if (at(mid, x1, x2) < x) lo = mid;
      else hi = mid;
    }
    return at((lo + hi) / 2, y1, y2);
  };
}
const GLIDE_IN = bezier(0.16, 1, 0.3, 1);
const GLIDE_OUT = bezier(0.7, 0, 0.84, 0);

/**
 * Keyframes over `ms` held from frame to frame on the orb's grid of frames (30 a second, the orb's own rate, so
 * what moves changes in the repaints the orb makes anyway): `place` gives a time fraction's values (the
 * keyframe's properties under `style`), kept only where `shows(last, next, slot)` says the change is visible
 * (`slot` counts the grid's slots from the start). Played with `onFrameGrid`. Drawn in software, every change
 * repaints the moving box whole.
 */
function heldOnGrid(ms, place, shows = () => true) {
  const kept = [];
  let last = null;
  for (let at = 0, slot = 0; ; at += FRAME_MS, slot++) {
    const end = at >= ms - 0.5;
    const offset = end ? 1 : at / ms;
    const next = place(offset);
    if (!end && last && !shows(last, next, slot)) continue;
    last = next;
    kept.push({ offset, ...next.style, easing: "step-end" });
    if (end) return kept;
  }
}

/**
 * A lens line's glide across a window `w` wide over `ms`, started on slot `start` of the grid: in from the right
 * easing out, drifting slowly through the middle, out to the left easing in, fading in and out on the way; kept
 * only where the line moves a whole pixel or its opacity changes visibly (two lines across the window repaint at
 * each change, and the slow drift moves them by fractions of a pixel). Between the orb's frames (it draws on the
 * even slots) only the fast moves are kept: the slow ones step with the orb, as its rim does, instead of adding
 * repaints of their own.
 */
function heldGlide(w, ms, start) {
  const place = (f) => {
    let x;
    let opacity;
    if (f < 0.34) {
      const k = GLIDE_IN(f / 0.34);
      [x, opacity] = [0.7 * w * (1 - k), k];
    } else if (f < 0.72) {
      [x, opacity] = [-0.02 * w * ((f - 0.34) / 0.38), 1];
    } else {
      const k = GLIDE_OUT((f - 0.72) / 0.28);
      [x, opacity] = [-0.02 * w - 0.68 * w * k, 1 - k];
    }
    return { x, opacity, style: { transform: `translateX(${x.toFixed(1)}px)`, opacity: Number(opacity.toFixed(3)) } };
  };
  return heldOnGrid(ms, place, (a, b, slot) => {
    const moved = Math.abs(b.x - a.x);
    if ((start + slot) % 2 === 1 && moved < GLIDE_FAST_PX) return false;
    return moved >= 1 || Math.abs(b.opacity - a.opacity) >= 0.02;
  });
}

/**
 * A transform changing steadily over `ms` (`transform` gives it for a time fraction), on the orb's frames; with
 * `on`, only on the slots it accepts (by their number from the start).
 */
const heldLinear = (ms, transform, on = () => true) =>
  heldOnGrid(ms, (f) => ({ style: { transform: transform(f) } }), (a, b, slot) => on(slot));

// 24-unit line drawings.
const ICON = {
  fish: '<path d="M3 12c3-5 9-6 13-2l4-3v10l-4-3c-4 4-10 3-13-2z"/><circle cx="8" cy="11" r=".8"/>',
  star: '<path d="m12 3 2.7 5.6 6.1.8-4.5 4.2 1.1 6.1L12 16.8l-5.4 2.9 1.1-6.1-4.5-4.2 6.1-.8z"/>',
  heart: '<path d="M12 20s-7-4.4-7-10a4 4 0 0 1 7-2.6A4 4 0 0 1 19 10c0 5.6-7 10-7 10z"/>',
  cat: '<path d="M5 20V9l2-5 3 4h4l3-4 2 5v11z"/><path d="M9.5 13h.01M14.5 13h.01M10 16.5c1 .8 3 .8 4 0"/>',
  play: '<path d="M7 5v14l11-7z"/>',
  trophy: '<path d="M8 4h8v5a4 4 0 0 1-8 0zM8 6H5a3 3 0 0 0 3 4M16 6h3a3 3 0 0 1-3 4M12 13v4M8 20h8"/>',
  spark: '<path d="M12 3v5M12 16v5M3 12h5M16 12h5M6 6l3 3M15 15l3 3M18 6l-3 3M9 15l-3 3"/>',
  send: '<path d="M12 19V5M5 12l7-7 7 7"/>',
  share: '<path d="M12 3v12M7 8l5-5 5 5M5 13v6a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2v-6"/>',
};
const icon = (name, sf = "") =>
  `<svg class="ii" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"${sf ? ` data-sf="${sf}"` : ""}>${ICON[name]}</svg>`;

const TILES = [
  { icon: "fish", key: "score", value: '<b data-score>0</b>', color: "#2b4dff", lift: 70, bar: 0.62 },
  { icon: "star", key: "level", value: "3 / 8", color: "#7a3cff", lift: 110, bar: 0.38 },
  { icon: "heart", key: "lives", value: "♥♥♥", color: "#f2541b", lift: 50, bar: 0 },
  { icon: "cat", key: "cat", value: '<span class="cat">🐱<span class="hat">🎩</span></span>', color: "#0f9f72", lift: 90, bar: 0 },
];

let playing = false;

/**
 * A soft drop shadow drawn once into an image, for a border image: a box shadow's blur is drawn again at every
 * repaint of a box under a transform (the card tilts and shrinks, the ghost cards lean) in software, a border
 * image is only stretched. Its slices reach the blur radius outside the box and as far again (or the corner
 * radius `r` if larger) inside it, where the shadow is even; the blur is the box shadow's (σ half of it).
 */
function shadowImage(blur, r, alpha) {
  const slice = blur + Math.max(r, blur);
  const size = 2 * slice + 2;
  const canvas = document.createElement("canvas");
  canvas.width = canvas.height = size;
  const ctx = canvas.getContext("2d");
  // The shape itself off the canvas, its shadow thrown onto it.
  ctx.shadowColor = `rgba(0, 0, 0, ${alpha})`;
  ctx.shadowBlur = blur;
  ctx.shadowOffsetX = 2 * size;
  ctx.beginPath();
  ctx.roundRect(blur - 2 * size, blur, size - 2 * blur, size - 2 * blur, r);
  ctx.fill();
  return `url(${canvas.toDataURL()})`;
}
let shadows = null;

/** The heading with the part after its last comma and the space emphasised. */
function emphasiseTail(text, at) {
  const i = text.lastIndexOf(at);
  if (i < 0) return esc(text);
  const cut = i + at.length;
  return `${esc(text.slice(0, cut))}<em>${esc(text.slice(cut))}</em>`;
}

/** A step's heading with its last word emphasised. */
function emphasiseLast(text) {
  const i = text.trimEnd().lastIndexOf(" ");
  if (i < 0) return `<em>${esc(text)}</em>`;
  return `${esc(text.slice(0, i + 1))}<em>${esc(text.slice(i + 1))}</em>`;
}

function tickerRow(key, hollow) {
  const words = L(key).split("|").map((w) => `<span>${esc(w.trim())}</span><i>•</i>`).join("");
  return `<div class="intro-row${hollow ? " hollow" : ""}">${words.repeat(4)}</div>`;
}

function build(account) {
  const el = document.createElement("div");
  el.id = "intro";
  el.setAttribute("role", "dialog");
  el.setAttribute("aria-modal", "true");
  el.setAttribute("aria-label", L("intro.aria"));
  shadows ??= { card: shadowImage(60, 22, 0.15), ghost: shadowImage(40, 22, 0.1) };
  el.style.setProperty("--card-shadow", shadows.card);
  el.style.setProperty("--ghost-shadow", shadows.ghost);
  const lines = (glass) =>
    `<div class="intro-layer ${glass ? "glass" : "plain"}"${glass ? ' aria-hidden="true"' : ""}>` +
    [1, 2, 3].map((n, i) => `<div class="intro-line" data-line="${i}" style="--line-color: var(${LINE_COLORS[i]})">${esc(L("intro.line." + n))}</div>`).join("") +
    `</div>`;
  const tiles = TILES.map(
    (t) => `<div class="intro-tile" style="--tile: ${t.color}; --lift: ${t.lift}px; --bar: ${t.bar}">
      <span class="tile-ic">${icon(t.icon)}</span><span class="tile-label">${esc(L("intro.app." + t.key))}</span>
      <span class="tile-value">${t.value}</span>${t.bar ? '<span class="tile-bar"><span></span></span>' : ""}</div>`,
  ).join("");
  const steps = STEPS.map(
    (s, i) => `<li class="intro-step" data-step="${i}"><span class="num">0${i + 1}</span>
      <div><h3>${emphasiseLast(L("intro.say." + s))}</h3><p>${esc(L("intro.body." + s))}</p></div>
      <span class="bar"><span></span></span></li>`,
  ).join("");
  const ghost = (side) => `<div class="intro-ghost ${side}" aria-hidden="true"><span class="ghost-heart">♥</span></div>`;
  const button = (pick, label, primary) =>
    `<button type="button" class="${primary ? "primary" : "secondary"}" data-pick="${pick}">${label}</button>`;
  el.innerHTML = `<canvas class="intro-orb" aria-hidden="true"></canvas>
    <div class="intro-open">
      <div class="intro-words">${WORDS.map((w, i) => `<span class="intro-word" style="animation-delay: ${RULE_MS + i * WORD_MS}ms">${esc(L("intro.word." + w))}</span>`).join("")}</div>
      <div class="intro-rule"></div>
    </div>
    <div class="intro-lens">${lines(false)}${lines(true)}</div>
    <div class="intro-ticker">${tickerRow("intro.ticker.1", false)}${tickerRow("intro.ticker.2", true)}</div>
    <div class="intro-live">
      <div class="intro-stagebox">
        ${ghost("left")}${ghost("right")}
        <div class="intro-card">
          <div class="card-head"><div><span class="eyebrow">${esc(L("intro.app.eyebrow"))}</span>
            <strong class="title">${esc(L("intro.app.title"))}</strong></div><span class="badge"></span></div>
          <div class="card-switch"><span class="on">${icon("play")}${esc(L("intro.app.play"))}</span>
            <span>${icon("trophy")}${esc(L("intro.app.scores"))}</span></div>
          <div class="card-tiles">${tiles}</div>
          <div class="card-prompt">${icon("spark")}<span class="typed"></span><span class="caret"></span>
            <span class="send">${icon("send", "arrow.up")}</span></div>
        </div>
      </div>
      <ol class="intro-steps">${steps}</ol>
    </div>
    <div class="intro-end">
      <div class="intro-mark"><svg class="wordmark" role="img" aria-label="Brelin" viewBox="0 0 240 64"><text x="120" y="50" font-size="56" text-anchor="middle"><tspan class="wordmark-first">Bre</tspan><tspan class="wordmark-second">lin</tspan></text></svg></div>
      <div class="intro-rule"></div>
      <div class="intro-statement">
        <h2>${emphasiseTail(L("intro.end.tagline"), ", ")}</h2>
        <ul class="intro-said">${STEPS.map((s) => `<li>${esc(L("intro.say." + s))}</li>`).join("")}</ul>
        <p class="sub">${esc(L("intro.end.sub"))}</p>
        <div class="intro-buttons">
          ${button("tour", `${esc(L("intro.end.tour"))} <span aria-hidden="true">+</span>`, true)}
          ${account ? button("create", esc(L("intro.end.create"))) + button("signin", esc(L("intro.end.signin"))) : ""}
          ${button("skip", esc(L("intro.end.skip")))}
        </div>
      </div>
      <div class="intro-spot" aria-hidden="true"></div>
    </div>
    <button type="button" class="intro-skip">${esc(L("onboard.skip"))}</button>`;
  return el;
}

function fontsReady() {
  if (!document.fonts) return Promise.resolve();
  const load = Promise.all([document.fonts.load("1em Anton"), document.fonts.load("500 1em Geist")]).catch(() => {});
  return Promise.race([load, new Promise((resolve) => setTimeout(resolve, FONT_WAIT_MS))]);
}

/**
 * Plays the intro; resolves with the pick ("tour", "skip", and with `account` also "create" or "signin"), or
 * null at once while an intro is already on screen.
 */
export async function playIntro({ account = false } = {}) {
  if (playing) return null;
  playing = true;
  const still = reducedMotion();
  const el = build(account);
  document.body.append(el);
  app.inert = true;
  overlay.inert = true;
  // Once the intro covers the window, the screen under it stops painting: drawn in software, every frame of
  // the intro would otherwise paint the screen's own parts under the intro's pixels first.
  let covering = true;
  const cover = () => {
    if (covering) document.documentElement.classList.add("intro-covers");
  };
  const fadeIn = el.getAnimations().find((a) => a.animationName === "intro-fade");
  if (fadeIn) fadeIn.finished.then(cover, cover);
  else cover();
  const canvas = el.querySelector(".intro-orb");
  const orb = startOrb(canvas, el, !still);
  const skipBtn = el.querySelector(".intro-skip");
  const typed = el.querySelector(".typed");
  const prompt = el.querySelector(".card-prompt");
  const live = el.querySelector(".intro-live");
  const card = el.querySelector(".intro-card");
  const badge = el.querySelector(".badge");
  const scoreEl = el.querySelector("[data-score]");
  // The card's moves and fades and the end screen's entrances change on the orb's frames, and so do the typed
  // letters and the score (the latest text of each waits for the next frame): drawn in software, a change in
  // between is a repaint of its own.
  const hold = () => still || holdOnGrid(el, (a) => a.effect.target !== el && a.effect.target.parentElement !== el);
  const texts = new Map();
  let textTimer = 0;
  const flushTexts = () => {
    clearTimeout(textTimer);
    textTimer = 0;
    for (const [node, text] of texts) node.textContent = text;
    texts.clear();
  };
  // In the live scene the orb draws on even slots, and the card's texts change between its frames.
  const show = (node, text) => {
    texts.set(node, text);
    textTimer ||= atNextSlot(flushTexts, true);
  };

  // Skipping rejects every wait of the timeline at once.
  let skipped = false;
  let onSkip = [];
  const skip = () => {
    if (skipped) return;
    skipped = true;
    for (const reject of onSkip) reject(new Error("skipped"));
    onSkip = [];
  };
  const timers = new Set();
  const wait = (ms) =>
    new Promise((resolve, reject) => {
      if (skipped) return reject(new Error("skipped"));
      const id = setTimeout(() => {
        timers.delete(id);
        resolve();
      }, ms);
      timers.add(id);
      onSkip.push(reject);
    });
  let scoreTimer = 0;
  const stopScore = () => {
    clearInterval(scoreTimer);
    scoreTimer = 0;
    flushTexts();
  };

  let ending = false;
  const onKey = (e) => {
    if (e.key !== "Escape") return;
    e.preventDefault();
    e.stopImmediatePropagation();
    if (ending) el.querySelector('[data-pick="skip"]').click();
    else skip();
  };
  document.addEventListener("keydown", onKey, true);
  skipBtn.addEventListener("click", skip);
  skipBtn.focus();

  // The scenes' cross-fades too: each step repaints the whole window, and in between the orb's frames would
  // repaint it again.
  const scene = (name) => {
    el.dataset.scene = name;
    if (!still) holdOnGrid(el, (a) => a.effect.target.parentElement === el && a.effect.target.tagName === "DIV");
  };
  const placeAround = (alpha) => {
    const b = card.getBoundingClientRect();
    orb.set({ x: b.left + b.width / 2, y: b.top + b.height / 2, R: 0.52 * Math.max(b.width, b.height), band: 0, scatter: 0, alpha });
  };
  const placeAbove = (alpha, jump = false) => {
    const b = card.getBoundingClientRect();
    const R = 0.24 * b.width;
    orb.set({ x: b.left + b.width / 2, y: b.top - R - 18, R, band: 0, scatter: 0, alpha }, jump);
  };
  const type = async (text) => {
    prompt.classList.add("typing");
    const chars = Array.from(text);
    for (let i = 1; i <= chars.length; i++) {
      show(typed, chars.slice(0, i).join(""));
      await wait(TYPE_MS);
    }
    prompt.classList.remove("typing");
  };
  const step = (n, ms) => {
    live.dataset.step = String(n);
    el.querySelectorAll(".intro-step").forEach((item, i) => {
      item.classList.toggle("on", i === n);
      item.classList.toggle("done", i < n);
    });
    // The bar grows on the odd slots, between the orb's frames: far from the orb, a change in the same repaint
    // would repaint the whole box around both.
    const bar = el.querySelector(`.intro-step[data-step="${n}"] .bar > span`);
    const start = nextSlot();
    const grow = heldLinear(ms, (f) => `scaleX(${f.toFixed(4)})`, (slot) => (start + slot) % 2 === 1);
    onFrameGrid(bar.animate(grow, { duration: ms, fill: "both" }), start);
    orb.tint(STEP_COLORS[n]);
    hold();
  };

  async function timeline() {
    // Opening: words rise from behind the rule.
    orb.set({ alpha: 0 }, true);
    await wait(60);
    scene("open");
    await wait(RULE_MS + 4 * WORD_MS + 100);

    // Lens: three lines glide through the orb.
    const R = 0.3 * Math.min(innerWidth, innerHeight);
    const lens = el.querySelector(".intro-lens");
    lens.style.setProperty("--lens-r", `${R}px`);
    scene("lens");
    const widest = Math.max(...[...lens.querySelectorAll(".plain .intro-line")].map((l) => l.scrollWidth));
    if (widest > 0.9 * innerWidth) lens.style.setProperty("--line-scale", String((0.9 * innerWidth) / widest));
    orb.set({ x: innerWidth / 2, y: innerHeight / 2, R: 0.4 * R, band: 1, alpha: 0, scatter: 0 }, true);
    orb.set({ R, alpha: 1 });
    // The lens's rim drifts slowly, and the flying strands of the ticker fade: half the frames there.
    orb.pace(2);
    for (let i = 0; i < 3; i++) {
      orb.tint(LINE_COLORS[i]);
      const w = innerWidth;
      const start = nextSlot();
      const glide = heldGlide(w, LINE_MS + 150, start);
      for (const line of lens.querySelectorAll(`.intro-line[data-line="${i}"]`)) {
        onFrameGrid(line.animate(glide, { duration: LINE_MS + 150, fill: "both" }), start);
      }
      await wait(LINE_MS);
    }

    // Ticker: the orb flies apart as the kinds of app roll by.
    orb.set({ scatter: 1, alpha: 0 });
    scene("ticker");
    for (const row of el.querySelectorAll(".intro-row")) {
      const k = row.classList.contains("hollow") ? (f) => f - 1 : (f) => -f;
      onFrameGrid(row.animate(heldLinear(ROLL_MS, (f) => `translateX(${(18 * k(f)).toFixed(3)}%)`), { duration: ROLL_MS, fill: "both" }));
    }
    await wait(TICKER_MS);

    // Live: a request becomes an app on a card. The orb draws half the frames: small and slow above the card,
    // then mostly behind it.
    scene("live");
    orb.pace(2);
    live.prepend(canvas);
    step(0, 3200);
    await wait(50);
    orb.set({ scatter: 1, alpha: 0, band: 0 }, true);
    placeAbove(1);
    await wait(650);
    await type(L("onboard.prompt.cat-catch"));
    await wait(450);

    show(typed, L("intro.ask.building"));
    step(1, 3400);
    live.classList.add("built");
    hold();
    await wait(120);
    placeAround(0.75);
    let score = 0;
    const grouping = new Intl.NumberFormat(document.documentElement.lang || undefined);
    scoreTimer = setInterval(() => {
      score = Math.min(SCORE_END, score + SCORE_STEP);
      show(scoreEl, grouping.format(score));
      if (score >= SCORE_END) clearInterval(scoreTimer);
    }, SCORE_MS);
    await wait(3400);

    show(typed, "");
    step(2, 3900);
    await type(L("intro.ask.change"));
    await wait(300);
    show(typed, "");
    live.classList.add("hatted");
    hold();
    badge.textContent = "V2";
    await wait(1500);

    step(3, 3000);
    live.classList.add("shared");
    prompt.classList.add("link");
    hold();
    el.querySelector(".card-prompt .send").innerHTML = icon("share", "square.and.arrow.up");
    show(typed, SHARE_ADDRESS);
    badge.textContent = "✓";
    await wait(600);
    placeAround(0.45);
    await wait(2400);
  }

  await fontsReady();
  if (!still) await timeline().catch(() => {});
  stopScore();
  for (const id of timers) clearTimeout(id);

  // The end screen.
  flushTexts();
  ending = true;
  scene("end");
  hold();
  el.prepend(canvas);
  orb.tint("--ink");
  orb.pace(1);
  const spot = el.querySelector(".intro-spot").getBoundingClientRect();
  orb.set({ x: spot.left + spot.width / 2, y: spot.top + spot.height / 2, R: spot.width / 2, band: 0, alpha: 1, scatter: 0 }, still);
  orb.frame();
  // Once the entrances have played (they start on the next slot of the grid), the orb has all but reached its
  // spot and only turns there, its rim under two thirds as fast as the lens's: half the frames then, as in the
  // lens, where the eye does not miss the others. Drawn in software, a frame holds the processor for some 10 ms:
  // at every frame, three in ten bursts of IPC calls made while the person reads met one; at half, under one in
  // ten.
  const entrances = el.querySelector(".intro-end").getAnimations({ subtree: true });
  const ends = entrances.map((a) => a.effect.getComputedTiming().endTime).filter(Number.isFinite);
  const standing = Math.max(0, ...ends) + FRAME_MS;
  const slower = still ? 0 : setTimeout(() => orb.pace(2), standing);
  el.querySelector('[data-pick="tour"]').focus();
  const pick = await new Promise((resolve) => {
    for (const b of el.querySelectorAll("[data-pick]")) b.addEventListener("click", () => resolve(b.dataset.pick), { once: true });
  });
  clearTimeout(slower);

  document.removeEventListener("keydown", onKey, true);
  covering = false;
  document.documentElement.classList.remove("intro-covers");
  el.classList.add("out");
  app.inert = false;
  overlay.inert = false;
  const remove = () => {
    orb.stop();
    el.remove();
  };
  if (still) remove();
  else setTimeout(remove, OUT_MS);
  playing = false;
  return pick;
}
