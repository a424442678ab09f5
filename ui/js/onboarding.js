// The first-run tour: while there is no account, example chips under the message box, a placeholder that types
// example requests by itself, sample apps played as if just requested, and a card asking for an account when
// an anonymous person types a request. The intro precedes it on the very first start and comes back with
// "/welcome".
import { call, hasServer, listen, onStatus, setStatus, status } from "./core/api.js";
import { app, dock, input, shareBtn } from "./core/dom.js";
import { errText, L } from "./core/i18n.js";
import { esc, setInput } from "./core/util.js";
import { showOverlay } from "./overlays.js";
import { flash, reducedMotion, setActive, setBusy, setCaption, syncPlaceholder } from "./stage/layout.js";
import { front, tasks } from "./stage/tasks.js";
import { cmdClear } from "./commands/conversation.js";
import { discoverPref } from "./commands/discover-pref.js";
import { webSignIn } from "./commands/signin.js";
import { refreshStatus } from "./status.js";

// The intro and the tutorial play on a first start or when asked for: their code loads then, not with the page.
let tutorial = null;
const loadTutorial = () => import("./tutorial.js").then((m) => (tutorial = m));
const clearTutorial = () => tutorial?.clearTutorial();

const SAMPLES = [
  { id: "fireworks", icon: "🎆" },
  { id: "cat-catch", icon: "🐟" },
  { id: "loan", icon: "📈" },
  { id: "split", icon: "🧾" },
];
const EXAMPLES = 8;
const TYPER_MS = 15000;
const TYPER_TICK_MS = 45;
const TYPER_PAUSE_TICKS = 45;
const SAMPLE_TYPE_MS = 70;
const SAMPLE_ENTER_MS = 500;
const THINK_MS = 2500;
const HONEST_MS = 2000;
const INTRO_DELAY_MS = 500;
const INTRO_COVER_MAX_MS = 8000;
const NUDGE_PULSE_MS = 4000;
const INTRO_FLAG = "onboard.intro";
const NUDGE_FLAG = "onboard.nudge";

const tour = { active: false, sample: null, skipped: false };
let chipsEl = null;
let typerTimer = 0;
let covered = false;
let resumeTyper = false;
let lastExample = 0;
const doneWaiters = new Map();
const nudged = new Set();

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function revealScreen() {
  document.documentElement.classList.remove("intro-pending");
}

// Start-up may never get far enough to decide: the screen comes back after 8 s in any case.
if (document.documentElement.classList.contains("intro-pending")) setTimeout(revealScreen, INTRO_COVER_MAX_MS);

// ---- chips ----

function pickTwo() {
  const pool = SAMPLES.slice();
  const first = pool.splice(Math.floor(Math.random() * pool.length), 1)[0];
  const second = pool[Math.floor(Math.random() * pool.length)];
  return [first, second];
}

function chip({ icon = "", label, chipKind = "", sample = "", extraClass = "" }) {
  const iconHtml = icon ? `<span class="ic" aria-hidden="true">${icon}</span>` : "";
  return `<button type="button" class="chip${extraClass}" data-chip="${esc(chipKind)}" data-sample="${esc(sample)}">${iconHtml}<span>${esc(label)}</span></button>`;
}

// Once a model is connected there is nothing to sign up for: Get started goes, as a fresh draw leaves it out.
onStatus((value) => {
  if (value?.ready) chipsEl?.querySelector('[data-chip="start"]')?.remove();
  if (!hasServer()) chipsEl?.querySelector('[data-chip="more"]')?.remove();
});

function drawChips() {
  if (!chipsEl) {
    chipsEl = document.createElement("div");
    chipsEl.id = "onboard";
    chipsEl.addEventListener("click", onChipClick);
  }
  const samples = pickTwo();
  chipsEl.innerHTML =
    `<div class="chips" role="group" aria-label="${esc(L("onboard.chips_aria"))}">` +
    chip({ icon: "🎓", label: L("onboard.chip.tutorial"), chipKind: "tutorial" }) +
    samples.map((s) => chip({ icon: s.icon, label: L("onboard.chip." + s.id), sample: s.id })).join("") +
    // "More" opens the gallery, which lives on a server.
    (hasServer() ? chip({ icon: "🖼️", label: L("onboard.chip.more"), chipKind: "more" }) : "") +
    // With a model set up already there is nothing to sign up for.
    (status?.ready ? "" : chip({ label: L("onboard.chip.start"), chipKind: "start", extraClass: " start" })) +
    `</div>`;
  if (!chipsEl.isConnected) dock.append(chipsEl);
}

function onChipClick(e) {
  const button = e.target instanceof Element ? e.target.closest("button.chip") : null;
  if (!button) return;
  const kind = button.dataset.chip;
  const fail = (err) => flash(errText(err), true);
  if (button.dataset.sample) playSample(button.dataset.sample).catch(fail);
  else if (kind === "tutorial") runTutorial();
  else if (kind === "more") openGallery().catch(fail);
  else if (kind === "start") getStarted().catch(fail);
}

async function openGallery() {
  const { COMMANDS } = await import("./commands/registry.js");
  await COMMANDS.find((c) => c.name === "/discover").run("");
}

// ---- the placeholder typer ----

function shuffled() {
  const order = Array.from({ length: EXAMPLES }, (_, i) => i + 1);
  for (let i = order.length - 1; i > 0; i--) {
    const j = Math.floor(Math.random() * (i + 1));
    [order[i], order[j]] = [order[j], order[i]];
  }
  // A new order never begins with the example just shown.
  if (order[0] === lastExample) [order[0], order[order.length - 1]] = [order[order.length - 1], order[0]];
  return order;
}

function stopTyper() {
  clearInterval(typerTimer);
  typerTimer = 0;
  syncPlaceholder();
}

function startTyper() {
  stopTyper();
  if (document.body.classList.contains("tutoring")) return;
  if (covered) {
    resumeTyper = true;
    return;
  }
  if (reducedMotion()) {
    lastExample = 1 + Math.floor(Math.random() * EXAMPLES);
    input.placeholder = L("onboard.example." + lastExample);
    return;
  }
  const started = Date.now();
  let order = [];
  let line = "";
  let shown = 0;
  let pause = 0;
  let last = false;
  const tick = () => {
    if (pause > 0) {
      pause--;
      return;
    }
    if (!line) {
      if (Date.now() - started >= TYPER_MS) {
        line = L("composer.placeholder");
        last = true;
      } else {
        if (!order.length) order = shuffled();
        lastExample = order.shift();
        line = L("onboard.example." + lastExample);
      }
      shown = 0;
    }
    shown++;
    const chars = Array.from(line);
    input.placeholder = chars.slice(0, shown).join("") + (shown < chars.length ? "▍" : "");
    if (shown < chars.length) return;
    if (last) {
      stopTyper();
      return;
    }
    line = "";
    pause = TYPER_PAUSE_TICKS;
  };
  typerTimer = setInterval(tick, TYPER_TICK_MS);
  tick();
}

// With something on the stage the typer rests; back on an empty stage it runs again.
new MutationObserver(() => {
  if (!tour.active) return;
  const busyStage = app.classList.contains("active");
  if (busyStage && typerTimer) stopTyper();
  else if (!busyStage && !typerTimer) startTyper();
}).observe(app, { attributes: true, attributeFilter: ["class"] });

// While the intro covers the screen the typer rests, and runs again once it has gone if it ran or was started
// meanwhile: nothing under the intro shows, yet drawn in software each letter would still be a repaint beside
// the intro's own.
new MutationObserver(() => {
  const now = document.documentElement.classList.contains("intro-covers");
  if (now === covered) return;
  covered = now;
  if (covered) {
    resumeTyper = tour.active && !!typerTimer;
    if (resumeTyper) stopTyper();
  } else if (resumeTyper) {
    resumeTyper = false;
    if (tour.active) startTyper();
  }
}).observe(document.documentElement, { attributes: true, attributeFilter: ["class"] });

window.i18n.onChange(() => {
  if (!tour.active) return;
  drawChips();
  if (typerTimer) startTyper();
});

// ---- the tour ----

function startTour() {
  clearTutorial();
  tour.active = true;
  tour.sample = null;
  drawChips();
  startTyper();
  document.body.classList.add("touring");
  setCaption(front);
}

function endTour() {
  clearTutorial();
  tour.active = false;
  document.body.classList.remove("touring");
  stopTyper();
  if (chipsEl) chipsEl.remove();
  chipsEl = null;
}

/** Shows the screen once the intro element has faded in (at once without a fade). */
function revealWhenCovered() {
  const intro = document.getElementById("intro");
  const fade = intro && intro.getAnimations().find((a) => a.animationName === "intro-fade");
  if (!fade) {
    revealScreen();
    return;
  }
  fade.finished.then(revealScreen, revealScreen);
}

async function introThenTour() {
  clearTutorial();
  // Without any server there is no account to make: the intro offers none.
  const account = !!status?.accounts && !status?.has_account && !status?.offline;
  const { playIntro } = await import("./intro.js");
  const played = playIntro({ account });
  revealWhenCovered();
  const pick = await played;
  revealScreen();
  if (pick === null) return;
  if (pick === "tour") {
    startTour();
    runTutorial();
  } else if (pick === "create" || pick === "signin") {
    startTour();
    getStarted(pick === "create").catch((e) => flash(errText(e), true));
  } else {
    tour.skipped = true;
  }
  input.focus();
}

/** Decides at start-up between the plain screen, the tour, and the intro followed by the tour. */
export async function maybeStartTour() {
  if (status?.has_account || status?.offline) {
    revealScreen();
    return;
  }
  if (discoverPref.get(INTRO_FLAG)) {
    revealScreen();
    // The tour's chips come back at later starts only while no model is set up (/welcome shows them again).
    if (!status?.ready) startTour();
    return;
  }
  // Written before the intro plays: a crash during it does not bring it back.
  discoverPref.set(INTRO_FLAG, "1");
  await sleep(INTRO_DELAY_MS);
  if (front.fresh && !front.busy) {
    await introThenTour();
  } else {
    revealScreen();
    startTour();
  }
}

/** "/welcome" and File > Show onboarding: the intro and then the tour again. */
export async function cmdWelcome() {
  if (front.busy) return;
  if (document.getElementById("intro")) return;
  if (!front.fresh) await cmdClear();
  await introThenTour();
}

function runTutorial() {
  if (front.busy) return;
  const go = () => {
    stopTyper();
    loadTutorial().then((m) =>
      m.playTutorial(() => {
        if (tour.active && !app.classList.contains("active")) startTyper();
        input.focus();
      }),
    );
  };
  if (!front.fresh) cmdClear().then(go, (e) => flash(errText(e), true));
  else go();
}

async function typeRequest(text) {
  if (reducedMotion()) {
    setInput(text);
    return;
  }
  const chars = Array.from(text);
  for (let i = 1; i <= chars.length; i++) {
    setInput(chars.slice(0, i).join(""));
    await sleep(SAMPLE_TYPE_MS);
  }
  await sleep(SAMPLE_ENTER_MS);
}

function waitForDone(t) {
  return new Promise((resolve) => doneWaiters.set(t.id, resolve));
}

async function playSample(id) {
  const t = front;
  if (t.busy) return;
  if (!t.fresh) await cmdClear();
  stopTyper();
  const prompt = L("onboard.prompt." + id);
  await typeRequest(prompt);
  setInput("");
  setActive(true);
  setBusy(t, true);
  setCaption(t, { activity: L("onboard.opening_sample") });
  await sleep(THINK_MS);
  const done = waitForDone(t);
  let answer;
  try {
    answer = await call("open_sample", { task: t.id, sample: id, prompt });
  } catch (e) {
    doneWaiters.delete(t.id);
    setBusy(t, false);
    setCaption(t, { html: esc(errText(e)), error: true });
    return;
  }
  const title = String(answer?.title ?? "");
  t.firstPrompt = String(answer?.prompt ?? prompt);
  t.fresh = false;
  tour.sample = { id, title };
  await done;
  await sleep(HONEST_MS);
  if (t !== front || !t.widget || t.widgetTitle !== title || t.busy) return;
  // Always said: the app was made earlier. The change to try only once a model can make it.
  const say = status?.ready
    ? `${L("onboard.made_earlier")} ${L("onboard.try", { example: L("onboard.refine." + id) })}`
    : `${L("onboard.made_earlier")} ${L("onboard.connect_to_change")}`;
  setCaption(t, { html: `<span class="onboard-say">${esc(say)}</span>` });
}

// ---- accounts ----

/** For a typed request: true when the tour takes it (the account card opens) and nothing is sent. */
export function tourTakesRequest() {
  const auth = status?.auth;
  const locked = !!(auth && auth.required && !auth.signed_in);
  if (!locked && !status?.accounts) {
    // No server to make an account with: the road leads to connecting a model, and the request waits in
    // the box until one answers.
    if (status?.ready || status?.unconfirmed) return false;
    connectThenSend().catch((e) => flash(errText(e), true));
    return true;
  }
  const anonymous = (tour.active || tour.skipped) && !status?.has_account && !status?.ready;
  if (!locked && !anonymous) return false;
  accountCard().catch((e) => flash(errText(e), true));
  return true;
}

async function connectThenSend() {
  const { cmdLogin } = await import("./commands/account.js");
  const connected = await cmdLogin({ sub: L("onboard.login_sub_request") });
  if (!connected || !connected.ready) return;
  endTour();
  const { submit } = await import("./agent.js");
  await submit();
}

async function accountCard() {
  const pick = await showOverlay("account-needed", (el, close) => {
    el.className = "signin";
    el.innerHTML = `<h2>${esc(L("onboard.account.heading"))}</h2>
      <p class="sub">${esc(L("onboard.account.needed"))}</p>
      <div class="actions"><button type="button" class="primary" data-pick="create">${esc(L("onboard.account.create"))}</button></div>
      <div class="links">
        <button type="button" class="link" data-pick="signin">${esc(L("onboard.account.have"))}</button>
        <button type="button" class="link" data-pick="offline">${esc(L("onboard.account.offline"))}</button>
      </div>`;
    for (const b of el.querySelectorAll("[data-pick]")) b.addEventListener("click", () => close(b.dataset.pick));
    el.querySelector('[data-pick="create"]').focus();
    return { onEnter: () => close("create"), onEscape: () => close(null) };
  });
  if (pick === "offline") {
    try {
      // On a library of this computer nothing restarts: the answer is the status, and the road goes on to
      // connecting a model with the request still in the box.
      const answer = await call("set_app_mode", { mode: "local", url: "" });
      if (answer && typeof answer === "object") {
        setStatus(answer);
        await connectThenSend();
      }
    } catch (e) {
      flash(errText(e), true);
    }
  } else if (pick === "create" || pick === "signin") {
    await getStarted(pick === "create");
  }
}

async function getStarted(register = true) {
  let done;
  try {
    done = await webSignIn(register);
  } catch (e) {
    flash(errText(e), true);
    return;
  }
  if (!done) return;
  await refreshStatus().catch(() => {});
  endTour();
}

// ---- events ----

function shareNudge(t) {
  if (discoverPref.get(NUDGE_FLAG) !== "1" || !t.widget) return;
  discoverPref.remove(NUDGE_FLAG);
  const server = status?.storage === "api";
  const note = `<span class="onboard-say">${esc(L(server ? "onboard.share_server" : "onboard.share_local"))}</span>`;
  const html = t.cap?.html ? `${t.cap.html} ${note}` : note;
  setCaption(t, { ...t.cap, html });
  if (server && t === front) {
    shareBtn.classList.remove("onboard-pulse");
    void shareBtn.offsetWidth; // restarts the animation
    shareBtn.classList.add("onboard-pulse");
    setTimeout(() => shareBtn.classList.remove("onboard-pulse"), NUDGE_PULSE_MS);
  }
}

/** Listens to the turn's events after the request path's own handlers of the same events. */
export function wireTour() {
  listen("agent://render", ({ payload }) => {
    if (!payload || payload.cached) return;
    if (discoverPref.get(NUDGE_FLAG) === "1") nudged.add(payload.task);
    if (tour.active) endTour();
  });
  listen("agent://done", ({ payload }) => {
    const t = payload && tasks.get(payload.task);
    if (!t) return;
    const waiter = doneWaiters.get(t.id);
    doneWaiters.delete(t.id);
    const nudge = nudged.delete(t.id);
    // After this event's dispatch, so the step queues behind the request path's own handling of it.
    setTimeout(() => {
      t.queue = t.queue.then(() => {
        if (nudge) shareNudge(t);
        if (waiter) waiter();
      });
    });
  });
}

import("./commands/registry.js").then((registry) => registry.provide("/welcome", cmdWelcome));

/** The tour's state for this run, for checks. */
export const tourState = tour;
