// The page side of a turn: `submit` sends the message box (a command, or a request with its flags), and
// `wireAgentEvents` applies the turn's events (agent://…) to the task they name, in order, through the
// task's own queue. The stage (layout.js), the reply note (replies.js), the choice list (choices.js) and the
// cards (overlays.js) show what the events say.
import { call, callQuietly, canUseModel, listen, role, status } from "./core/api.js";
import { input } from "./core/dom.js";
import { actLabel, errText, L, noteText } from "./core/i18n.js";
import { afterNextFrame, autosize, escCode } from "./core/util.js";
import { closeSuggestions, refreshSuggestData, rememberPrompt, sg, takeLikeApps } from "./composer/suggest.js";
import { takeAttachments } from "./composer/attachments.js";
import { coachHolds } from "./composer/coach.js";
import { COMMANDS, isAvailable } from "./commands/registry.js";
import { signInIfNeeded } from "./commands/signin.js";
import { findCommand } from "./commands/aliases.js";
import { askApproval, clearApprovals, confirmEmailCard } from "./overlays.js";
import { wireChatter } from "./stage/chatter.js";
import { endChoice, showChoice } from "./stage/choices.js";
import { applySplit, clearWindows, loadWidget, windowsOf } from "./widgets/split.js";
import { adoptApp, frameApp, postToFrame, resetAutoFix, setRelayHooks, taskRecord } from "./widgets/bridge.js";
import { closeBrowser } from "./stage/browser.js";
import { flash, growStream, hideRemark, renderStream, restartRemark, setActive, setBusy, setCaption, showAnswer, updateThinker } from "./stage/layout.js";
import { retireReply, showReply } from "./stage/replies.js";
import { front, isEmpty, renderRail, renderTask, taskLabel, tasks } from "./stage/tasks.js";
import { themeBrief } from "./theme-sync.js";
import { tourTakesRequest } from "./onboarding.js";

// The review cards' module is loaded with the first review a turn asks for. A task that stops while it loads
// has its review closed once it is shown, since both wait on the same load.
let reviewCards = null;
const loadReviewCards = () => (reviewCards ||= import("./commands/model-tools.js"));
function closeToolReview(t) {
  if (reviewCards) reviewCards.then((m) => m.closeToolReview(t));
}

const NOTE_MS = 3000;

const FLAG_NAMES = "rebuild|r|window|ws|w|scholar|open-ui|like-app";
const BACKSLASH_FLAG = new RegExp(`(^|\\s)\\\\(${FLAG_NAMES})(?=\\s|$)`, "gi");
const FLAG = new RegExp(`(^|\\s)\\/(${FLAG_NAMES})(?=\\s|$)`, "gi");
const PLACED = /(^|\s)\/(?:w|window)\s+(right|left|below|above)\s+(?:of\s+)?(\d+)(?=\s|$)/i;

/** Reads a request's flags; `text` is what goes to the model. */
export function parseRequest(raw) {
  const flags = { skipCache: false, inWindow: false, shell: false, scholar: false, office: false, place: null };
  let text = raw;
  const placed = PLACED.exec(text);
  if (placed) {
    flags.inWindow = true;
    flags.place = { beside: Number(placed[3]), side: placed[2].toLowerCase() };
    // The placement words go; a marker keeps the place of the " /w " that stays in the request.
    text = text.replace(PLACED, "$1\u0000");
  }
  text = text.replace(FLAG, (whole, lead, name) => {
    switch (name.toLowerCase()) {
      case "r":
      case "rebuild":
        flags.skipCache = true;
        break;
      case "w":
      case "window":
        flags.inWindow = true;
        break;
      case "ws":
        flags.inWindow = true;
        flags.shell = true;
        break;
      case "scholar":
        flags.scholar = true;
        break;
      case "open-ui":
        flags.office = true;
        break;
      default:
        // /like-app and its name are read by `takeLikeApps` when the request is sent.
        return whole;
    }
    return lead;
  });
  text = text.replace(/\s+/g, " ").replace("\u0000", " /w ").replace(/\s+/g, " ").trim();
  return { text, flags };
}

function modelMissing() {
  if (status && status.ready) return null;
  if (status && status.unconfirmed) return "confirm";
  if (!status || !status.provider) return L("msg.connect_first");
  if (!status.logged_in) return L("msg.not_logged_in", { provider: status.provider_label || status.provider });
  return L("msg.choose_model");
}

/** Sends the message box: a slash command runs, anything else goes to the model as the front task's request. */
export async function submit(keep = "", { coached = false } = {}) {
  let text = input.value.trim();
  text = text.replace(/^\\(?=[^\s\\/])/, "/").replace(BACKSLASH_FLAG, "$1/$2");
  if (!text) return;
  if (role() === "guest" && !text.startsWith("/")) {
    flash(L("err.role_no_model"), true);
    return;
  }
  closeSuggestions();
  rememberPrompt(text);
  sg.hist = -1;
  sg.recalled = false;
  const hasFlag = new RegExp(FLAG.source, "i").test(text) && text.split(/\s+/).length > 1;
  if (text.startsWith("/") && !hasFlag) {
    const [name] = text.split(/\s/, 1);
    const command = findCommand(COMMANDS, name);
    input.value = keep;
    autosize();
    if (!command) {
      flash(L("msg.unknown_command", { name }), true);
      return;
    }
    if (!isAvailable(command)) {
      flash(L("msg.unavailable_command", { name }), true);
      return;
    }
    try {
      await command.run(text.slice(name.length).trim());
    } catch (e) {
      flash(e, true);
    }
    refreshSuggestData();
    return;
  }
  const t = front;
  if (t.busy) return;
  // Without an account (or signed out of a server that needs one) the tour asks for one first.
  if (tourTakesRequest()) return;
  if (!canUseModel()) {
    flash(L("err.role_no_model"), true);
    return;
  }
  const missing = modelMissing();
  if (missing === "confirm") {
    if (await confirmEmailCard()) flash(L("confirm.done"));
    return;
  }
  if (missing) {
    flash(missing, true);
    return;
  }
  // The coach may ask its questions first; its Send comes back here with the composed request.
  if (!coached && (await coachHolds(text))) return;
  const { text: request, flags } = parseRequest(text);
  if (!request) return;
  // Window 0 is always there; an extra window only once opened.
  if (flags.place && flags.place.beside > 0 && !windowsOf(t)[flags.place.beside]) {
    flash(L("win.no_such", { index: flags.place.beside }), true);
    return;
  }
  input.value = "";
  autosize();
  // Kept until the turn ends well: a failed one puts it back in the box.
  t.typed = text;
  // The person typed a request: the app's automatic repairs count from zero again.
  resetAutoFix(taskRecord(t.id));
  const like = takeLikeApps(request);
  const attached = await takeAttachments();
  await submitRequest(t, like.text, flags, { ...attached, likeApps: like.names });
}

/** Shows task `t` at work, as every run of the model on it starts (a request, a report, a prompt test). */
export function beginTurn(t) {
  if (t === front) setActive(true);
  setBusy(t, true);
  retireReply(t);
  setCaption(t, { activity: L("activity.thinking") });
  t.streamed = "";
  t.newSegment = false;
  t.turnStart = Date.now();
}

/**
 * Starts a turn of task `t` with `text` (flags as `parseRequest` gives them); `extra` carries the request's
 * `documents`, `images`, `sheets` and `likeApps`.
 */
export async function submitRequest(t, text, flags = {}, extra = {}) {
  // A command's run (/stats, a PowerPoint export) is no request of the person's: /rebuild never repeats it.
  if (!t.firstPrompt && !text.startsWith("/")) t.firstPrompt = text;
  t.fresh = false;
  const selected = t.selected ? windowsOf(t).indexOf(t.selected) : 0;
  // The request leaves before the page shows the turn: the busy stage takes longer to lay out than the
  // request to send, and nothing of the turn can arrive before this function has run to its first wait.
  const sent = call("send_message", {
    task: t.id,
    text,
    widgetErrors: t.widgetErrors || [],
    skipCache: !!flags.skipCache,
    inWindow: !!flags.inWindow,
    shell: !!flags.shell,
    stats: !!flags.stats,
    scholar: !!flags.scholar,
    office: !!flags.office,
    theme: themeBrief(),
    language: window.i18n.lang(),
    place: flags.place || null,
    window: Math.max(0, selected),
    documents: extra.documents || [],
    images: extra.images || [],
    sheets: extra.sheets || [],
    likeApps: extra.likeApps || [],
  });
  beginTurn(t);
  try {
    await sent;
    t.widgetErrors = [];
  } catch (e) {
    setBusy(t, false);
    flash(e, true, t);
    giveBackTyped(t);
  }
}

// A request that failed goes back into the empty message box of its task, so nothing typed is lost.
function giveBackTyped(t) {
  const typed = t.typed;
  t.typed = "";
  if (!typed || t !== front || input.value.trim()) return;
  input.value = typed;
  autosize();
}

// After a turn that showed an app: once the app is in the library, the values it stored under its page move
// into its library app's space, where every later showing of the app finds them.
async function adoptSavedApp(t) {
  try {
    const id = await callQuietly("task_app", { task: t.id });
    if (id == null) return;
    t.appId = id;
    adoptApp(t.id, id);
  } catch {
    // Not saved (yet), or the task is busy: the values stay in the page's space.
  }
}

// At most one stream render per task per frame, however fast the deltas come.
function scheduleStream(t) {
  if (t.streamFrame) return;
  t.streamFrame = requestAnimationFrame(() => {
    t.streamFrame = 0;
    if (tasks.has(t.id)) renderStream(t);
  });
}

function dropStreamFrame(t) {
  if (!t.streamFrame) return;
  cancelAnimationFrame(t.streamFrame);
  t.streamFrame = 0;
}

const captionActivity = document.querySelector("#caption .activity");
const captionText = document.querySelector("#caption .text");

function endTurn(t) {
  dropStreamFrame(t);
  hideRemark(t);
  endChoice(t);
  setBusy(t, false);
}

const NOTICE_TITLE_MAX = 60;

// A person working in another program hears that the turn ended; the back end stays quiet while the window
// has the focus, so the page asks every time.
function tellTurnEnd(t, ok) {
  const label = [...taskLabel(t)];
  const title = label.length > NOTICE_TITLE_MAX ? label.slice(0, NOTICE_TITLE_MAX - 1).join("") + "…" : label.join("");
  callQuietly("notify_turn_end", { title, body: L(ok ? "notify.done" : "notify.error") }).catch((e) =>
    console.error("brelin: notify_turn_end", e),
  );
}

// An OpenUI program on its way: its streaming page stands in as the task's app until the finished app
// replaces it; a turn that ends without one (failed, stopped) brings back the app that was there before.
function openPreview(t, id, title) {
  if (t.widget && !t.widget.openuiPreview) {
    t.openuiBack = { id: t.widgetId, title: t.widgetTitle, app: frameApp(t.widget) };
  } else if (!t.widget) {
    t.openuiBack = null;
  }
  closeBrowser(t);
  dropStreamFrame(t);
  t.streamed = "";
  t.cap.html = "";
  t.cap.make = null;
  if (t === front) captionText.textContent = "";
  hideRemark(t);
  const frame = loadWidget(t, id, title);
  frame.openuiPreview = true;
  frame.openuiCode = "";
  frame.addEventListener("load", () => {
    frame.openuiLoaded = true;
    if (frame.openuiCode) postToFrame(frame, { __moxalt: "openui-stream", code: frame.openuiCode });
  }, { once: true });
  if (t === front) setActive(true);
  renderTask(t);
}

function closePreview(t) {
  const back = t.openuiBack;
  t.openuiBack = null;
  if (back) loadWidget(t, back.id, back.title, back.app);
  else clearWindows(t);
  if (t === front) setActive(!isEmpty(t));
  renderTask(t);
}

// How long at most a task's later events wait for its new app to be drawn.
const APP_DRAWN_MS = 250;

// Settles once the new app `frame` has loaded and the window's next frame, its first with the app, has been
// drawn; or after APP_DRAWN_MS; at once without a frame or in a hidden window, which draws none. A turn's end
// comes right after its app, and restyles and repaints the whole stage (the veil lifts, the caption folds, the
// reply note comes): run first, it held back the app's request and load in the web process's one thread.
function appDrawn(frame) {
  if (!frame || !frame.isConnected || document.visibilityState === "hidden") return undefined;
  return new Promise((resolve) => {
    const cap = setTimeout(resolve, APP_DRAWN_MS);
    const drawn = () => {
      clearTimeout(cap);
      resolve();
    };
    frame.addEventListener("load", () => afterNextFrame().then(drawn), { once: true });
  });
}

// What still runs of the turn's start (the stage docking and fading in, the orb fading in) jumps to its end when
// the turn's app arrives: drawn in software, each of its frames repaints the stage on the web process's one
// thread, ahead of the app's load and first frame. Endless animations and the app frames' own fades go on.
function settleTurnStart() {
  for (const animation of document.getAnimations()) {
    const effect = animation.effect;
    if (!effect || effect.target instanceof HTMLIFrameElement) continue;
    if (effect.getComputedTiming().endTime === Infinity) continue;
    animation.finish();
  }
}

const HANDLERS = {
  "agent://activity"(t, p) {
    t.cap.label = String(p.label ?? "");
    t.cap.activity = actLabel(t.cap.label);
    if (t === front) captionActivity.textContent = t.cap.activity;
    t.newSegment = true;
  },
  "agent://delta"(t, p) {
    if (t.newSegment) {
      t.newSegment = false;
      t.streamed = "";
      restartRemark(t);
    }
    growStream(t, String(p.text ?? ""));
    scheduleStream(t);
  },
  "agent://render"(t, p) {
    dropStreamFrame(t);
    t.streamed = "";
    t.cap.html = "";
    t.cap.make = null;
    if (t === front) captionText.textContent = "";
    hideRemark(t);
    t.openuiBack = null;
    if (t === front) settleTurnStart();
    t.arriving = true;
    const frame = loadWidget(t, String(p.id), String(p.title ?? ""), p.app ?? null);
    if (t === front) setActive(true);
    renderTask(t);
    return Promise.resolve(appDrawn(frame)).then(() => {
      t.arriving = false;
      if (t === front) updateThinker();
    });
  },
  "agent://openui"(t, p) {
    if (p.id !== undefined && p.id !== null) openPreview(t, String(p.id), String(p.title ?? ""));
    const frame = t.widget;
    if (!frame || !frame.openuiPreview || typeof p.code !== "string") return;
    frame.openuiCode = p.code;
    if (frame.openuiLoaded) postToFrame(frame, { __moxalt: "openui-stream", code: p.code });
  },
  "agent://split"(t, p) {
    applySplit(t, p);
    renderRail();
  },
  "agent://choose"(t, p) {
    showChoice(t, p);
  },
  "agent://done"(t, p) {
    endTurn(t);
    t.typed = "";
    if (t.widget && t.widget.openuiPreview) closePreview(t);
    const text = String(p.text ?? "");
    if (p.cached) {
      setCaption(t, { make: () => escCode(noteText(text)) });
      const shown = t.cap;
      setTimeout(() => {
        if (t.cap === shown) setCaption(t);
      }, NOTE_MS);
    } else if (t.widget) {
      setCaption(t);
      showReply(t, text);
    } else {
      setCaption(t);
      showAnswer(t, text);
    }
    t.streamed = "";
    renderRail();
    if (p.rendered && t.widget) adoptSavedApp(t);
    tellTurnEnd(t, true);
  },
  "agent://error"(t, p) {
    closeToolReview(t);
    endTurn(t);
    tellTurnEnd(t, false);
    const message = String(p.message ?? "");
    giveBackTyped(t);
    // The library's server ended the session during the turn: the turn stopped there; sign in again now.
    if (message === "signed_out") return void signInIfNeeded();
    flash(errText(message), true, t);
  },
  "agent://cancelled"(t) {
    closeToolReview(t);
    endTurn(t);
    flash(L("stopped"), false, t);
  },
};

let unlisteners = [];

/** Registers the page's listeners of the turn's events (again on every call). */
export function wireAgentEvents() {
  for (const stop of unlisteners) stop();
  unlisteners = [];
  wireChatter();
  const add = (name, fn) => listen(name, fn).then((stop) => unlisteners.push(stop));
  const enqueue = (t, name, job) => {
    t.queue = t.queue.then(() => (tasks.has(t.id) ? job() : undefined)).catch((e) => console.error("brelin:", name, e));
  };
  for (const [name, handler] of Object.entries(HANDLERS)) {
    add(name, ({ payload }) => {
      const t = payload && tasks.get(payload.task);
      if (!t) return;
      if (name !== "agent://delta") {
        enqueue(t, name, () => handler(t, payload));
        return;
      }
      // Deltas that arrive with nothing queued between them are applied as one (a fast stream brings thousands).
      const text = String(payload.text ?? "");
      const open = t.openDelta;
      if (open && open.queue === t.queue) {
        open.text += text;
        return;
      }
      const batch = { text, queue: null };
      t.openDelta = batch;
      enqueue(t, name, () => {
        if (t.openDelta === batch) t.openDelta = null;
        handler(t, { task: t.id, text: batch.text });
      });
      batch.queue = t.queue;
    });
  }
  // The app frames' relay: what it needs of the tasks, and the turns an app's answer or a repair starts.
  setRelayHooks({
    isFront: (task) => front.id === task,
    isBusy: (task) => !!tasks.get(task)?.busy,
    sendTurn: (task, text, extra = {}) => {
      const t = tasks.get(task);
      if (!t) return undefined;
      if (extra.widgetErrors) t.widgetErrors = extra.widgetErrors;
      const sent = submitRequest(t, text, { skipCache: true });
      if (extra.caption) setCaption(t, { activity: extra.caption });
      return sent;
    },
    selectWindow: (task, index) => {
      const t = tasks.get(task);
      if (t) t.selected = windowsOf(t)[index] || null;
    },
  });
  // A review card must not wait in the task's queue: the turn waits for its answer.
  for (const [name, show] of [["agent://tools-review", "showToolReview"], ["agent://parts-review", "showPartReview"]]) {
    add(name, ({ payload }) => {
      const t = payload && tasks.get(payload.task);
      if (!t) return;
      loadReviewCards().then((m) => {
        m.expectToolReview(payload);
        m[show](t, payload);
      });
    });
  }
  add("approval://request", ({ payload }) => payload && askApproval(payload));
  add("approval://clear", ({ payload }) => clearApprovals(payload && payload.ids));
  // The model offered to a listening app: its download shows in the front task's caption line.
  add("speech://offer", ({ payload }) => payload && import("./commands/speech.js").then((m) => m.showSpeechOffer(payload)));
}
