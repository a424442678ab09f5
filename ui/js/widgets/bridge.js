// The relay between the app frames and the back end. Each app frame's page runtime sends its calls and
// notices here; the relay finds the task and window a message came from (by the message's source window
// AND its origin, which must be the frame's own page origin), answers storage and answers itself, passes the
// rest to IPC commands with the page id it made the frame for, relays messages between the windows of a
// split screen and collects the app's errors for an automatic repair.
//
// Nothing an app sends is trusted beyond that: `task` and `page` come from the relay's own records, results
// go to the frame's own origin (never "*"), and the back end checks every relayed call again.
import { call, callQuietly, status } from "../core/api.js";
import { L } from "../core/i18n.js";
import { originOf } from "../core/widget-src.js";
import { scheduleAutoFix, resetAutoFix } from "./autofix.js";
import { midiCall, releaseMidi } from "./midi.js";
import { moveSpace, storageGet, storageSet as storeValue } from "./app-storage.js";

// Shared data's module (and its host) loads with an app's first shared call.
const serveShared = (...args) => import("../data/shared.js").then((m) => m.serveShared(...args));

/** Per task number: its windows (0 is the app), its app errors and its repair state. */
const taskRecords = new Map();
/** Per app frame: its task, window number, page id, origin, storage space and relay state. */
const frameInfo = new Map();
/** Watched previews: preview frame -> hooks. */
const previews = new Map();
const waitingCaptures = new Map();
const waitingSnapshots = new Map();
let nextRequestId = 1;

const MAX_QUEUED = 200;
const MAX_ERRORS = 8;

// What the rest of the page provides; each has a plain default until its module is wired in.
const hooks = {
  isFront: () => true,
  isBusy: () => false,
  sendTurn: (task, text, extra) => call("send_message", Object.assign({ task, text, skipCache: true }, extra || {})),
  shortcut: () => {},
  theme: () => ({
    dark: !!(window.matchMedia && window.matchMedia("(prefers-color-scheme: dark)").matches),
    tokens: {},
  }),
  openBrowser: () => {},
  showLibraryApp: () => {},
  selectWindow: () => {},
  scrollbarChanged: () => {},
  reportError: (message, kind) =>
    callQuietly("report_error", { kind, message, stack: null, context: "widget" }).catch(() => {}),
};

/** Lets the page's other modules take part: any of the hooks above. */
export function setRelayHooks(given) {
  Object.assign(hooks, given);
}

export function taskRecord(task) {
  let rec = taskRecords.get(task);
  if (!rec) {
    rec = { task, windows: [], errors: [], fixes: 0, completed: false, fixTimer: null, app: null };
    taskRecords.set(task, rec);
  }
  return rec;
}

/** The task's app errors (newest 8). */
export function appErrors(task) {
  const rec = taskRecords.get(task);
  return rec ? rec.errors.slice() : [];
}

export function relayHooks() {
  return hooks;
}

// ---- frames ----

/**
 * Records a frame the page made for app page `page` as window `index` of `task`; `app` is the library id
 * of the app shown, when it has one. Its storage lives in that app's space, else in the page's own.
 */
export function registerFrame(frame, { task, index = 0, page, app = null }) {
  const info = {
    task,
    index,
    page,
    origin: originOf(frame.getAttribute("src") || frame.src),
    space: app != null ? "app-" + app : "page-" + page,
    ready: false,
    queue: [],
    asks: 0,
    scrollbar: false,
  };
  frameInfo.set(frame, info);
  const rec = taskRecord(task);
  rec.windows[index] = frame;
  return info;
}

/** Gives the task's windows in window order (0 is the app) after windows opened, closed or moved down. */
export function setWindows(task, frames) {
  const rec = taskRecord(task);
  rec.windows = [];
  frames.forEach((frame, index) => {
    const info = frame && frameInfo.get(frame);
    if (!info) return;
    info.index = index;
    rec.windows[index] = frame;
  });
}

/** Forgets a removed frame: its relay state ends with it. */
export function forgetFrame(frame) {
  const info = frameInfo.get(frame);
  if (!info) return;
  frameInfo.delete(frame);
  releaseMidi(frame);
  const rec = taskRecords.get(info.task);
  if (rec && rec.windows[info.index] === frame) rec.windows[info.index] = undefined;
  if (info.asks > 0) frame.classList.remove("busy");
}

/** Forgets a task's windows and state (the task closed). */
export function forgetTask(task) {
  const rec = taskRecords.get(task);
  if (!rec) return;
  clearTimeout(rec.fixTimer);
  for (const frame of rec.windows) if (frame) forgetFrame(frame);
  taskRecords.delete(task);
}

/** The info of the frame whose window sent a message, checked by window and origin; none for strangers. */
function frameOf(event) {
  if (!event.source) return null;
  for (const [frame, info] of frameInfo) {
    if (frame.contentWindow === event.source) return event.origin === info.origin ? [frame, info] : null;
  }
  return null;
}

function postTo(frame, info, message) {
  const target = frame.contentWindow;
  if (!target || !info.origin) return;
  try {
    target.postMessage(message, info.origin);
  } catch (_) {
    // A frame that navigated away, or one being removed, gets nothing.
  }
}

/** Posts `message` to a registered frame (the streaming preview's program); false when it is not one. */
export function postToFrame(frame, message) {
  const info = frame && frameInfo.get(frame);
  if (!info) return false;
  postTo(frame, info, message);
  return true;
}

/** The library app a registered frame shows, or null. */
export function frameApp(frame) {
  const info = frame && frameInfo.get(frame);
  return info && info.space.startsWith("app-") ? info.space.slice(4) : null;
}

function windowsOf(task) {
  const rec = taskRecords.get(task);
  if (!rec) return [];
  const out = [];
  rec.windows.forEach((frame, index) => {
    if (frame && frameInfo.has(frame)) out.push([index, frame, frameInfo.get(frame)]);
  });
  return out;
}

function peerStateOf(task, index) {
  const count = windowsOf(task).length;
  return { __moxalt: "peer-state", role: index === 0 ? "main" : "second", index, count, open: count > 1 };
}

/** Sends every window of a task its window number and the number of windows (after a window opens or goes). */
export function pushPeerState(task) {
  for (const [index, frame, info] of windowsOf(task)) {
    if (info.ready) postTo(frame, info, peerStateOf(task, index));
  }
}

/** Sends the theme to every app frame, or to one. */
export function pushTheme(frame) {
  const theme = hooks.theme();
  if (!theme) return;
  const message = { __moxalt: "theme", dark: !!theme.dark, tokens: theme.tokens || {} };
  if (frame) {
    const info = frameInfo.get(frame) || previews.get(frame);
    if (info) postTo(frame, info, message);
    return;
  }
  for (const [f, info] of frameInfo) postTo(f, info, message);
  for (const [f, info] of previews) postTo(f, info, message);
}

/** Moves an app's stored values from its page's space into its library app's space (the first save). */
export function adoptApp(task, app) {
  const rec = taskRecords.get(task);
  if (!rec || app == null) return;
  const frame = rec.windows[0];
  const info = frame && frameInfo.get(frame);
  rec.app = app;
  if (!info || info.space === "app-" + app) return;
  moveSpace(info.space, "app-" + app);
  info.space = "app-" + app;
}

/** Marks a task's app completed (the library says so) or not: a completed app is not repaired. */
export function setCompleted(task, completed) {
  taskRecord(task).completed = !!completed;
}

const storageSet = (space, key, value) => storeValue(space, key, value, L("widget.storage_full"));

// ---- calls ----

const WIDGET_CALLS = new Set([
  "read_file", "write_file", "list_dir", "http_request", "run_command", "media_access", "list_connectors",
  "list_folders", "folder_list", "folder_search", "folder_read", "folder_write", "folder_delete",
  "vfile_save", "vfile_list", "vfile_info", "vfile_read", "vfile_open", "vfile_export", "vfile_delete",
  "invites_list", "invites_show", "invites_create", "invites_revoke", "invites_revoke_code",
]);
const MIDI_CALLS = new Set(["midi_access", "midi_open", "midi_close", "midi_send"]);

const textOr = (value, fallback) => (value === undefined || value === null ? fallback : String(value));

function interfaceLanguage() {
  return (window.i18n && window.i18n.lang) || (status && status.language) || "en";
}

async function answerFromTask(frame, info, method, args) {
  const task = info.task;
  const page = info.page;
  switch (method) {
    case "storage_get":
      return storageGet(info.space, String(args.key));
    case "storage_set":
      return storageSet(info.space, String(args.key), args.value);
    case "soundfont_current":
    case "speech_status":
    case "voices_status":
      return call(method, {});
    case "speech_offer":
      return call("speech_offer", { task });
    case "voices_say":
      return call("voices_say", { voice: textOr(args.voice, ""), text: textOr(args.text, ""), speed: args.speed ?? null });
    case "speech_transcribe":
      return call("speech_transcribe", { pcm: textOr(args.pcm, ""), lang: args.lang ?? null, prompt: args.prompt ?? null });
    case "shared_list":
    case "shared_op":
      return serveShared(await call("shared_call", { task, method, args }), method, args, frame);
    case "ask": {
      info.asks++;
      frame.classList.add("busy");
      try {
        return await call("widget_ask", {
          task, page, prompt: textOr(args.prompt, ""), system: args.system ?? null, language: interfaceLanguage(),
        });
      } finally {
        if (--info.asks <= 0) frame.classList.remove("busy");
      }
    }
    case "answer":
      return answerModel(frame, task, args);
    case "browse": {
      const answer = await call("widget_call", { task, page, method, args });
      if (answer && answer.url) hooks.openBrowser(task, answer.url);
      return answer;
    }
    case "connector": {
      const inner = args.args && typeof args.args === "object" ? args.args : {};
      const answer = await call("widget_call", { task, page, method: String(args.tool), args: inner });
      if (args.tool === "apps_open" && !(typeof inner.window === "number" && inner.window >= 1) && answer && answer.id != null) {
        hooks.showLibraryApp(task, answer.id);
      }
      return answer;
    }
    default:
      if (WIDGET_CALLS.has(method)) return call("widget_call", { task, page, method, args });
      if (MIDI_CALLS.has(method)) return midiCall(task, page, frame, method, args, info.origin);
      throw "Unknown method: " + method;
  }
}

// Whether the person is acting in `frame` right now: the page has transient activation (a click or key in a
// frame gives it to the page too) and the frame holds the focus. Activation alone is not enough: a click in
// the host page itself, such as the one that opened the app, would let the app's own script act for a while.
function personActsIn(frame) {
  const active = !!(navigator.userActivation && navigator.userActivation.isActive);
  return active && document.hasFocus() && document.activeElement === frame;
}

// The app's answer to the model: only while the person clicks or types in it, never from a script alone.
function answerModel(frame, task, args) {
  if (!personActsIn(frame)) {
    throw "An app can answer only when you click or type in it.";
  }
  const text = textOr(args.text, "").trim();
  if (!text) throw "Empty answer.";
  if (hooks.isBusy(task)) throw "Busy; try again in a moment.";
  taskRecord(task).fixes = 0;
  Promise.resolve()
    .then(() => hooks.sendTurn(task, text, {}))
    .catch((e) => console.error("brelin: the app's answer was not sent", e));
  return null;
}

function errorText(e) {
  if (typeof e === "string") return e;
  if (e && typeof e.message === "string") return e.message;
  return String(e);
}

async function relayCall(frame, info, message, answer) {
  const id = message.id;
  const method = typeof message.method === "string" ? message.method : "";
  const args = message.args && typeof message.args === "object" && !Array.isArray(message.args) ? message.args : {};
  let reply;
  try {
    const value = await answer(frame, info, method, args);
    reply = { __moxalt: "result", id, ok: true, value: value === undefined ? null : value };
  } catch (e) {
    reply = { __moxalt: "result", id, ok: false, error: errorText(e) };
  }
  postTo(frame, info, reply);
}

// ---- messages ----

function onError(info, message) {
  const rec = taskRecords.get(info.task);
  if (!rec) return;
  let text = String(message.message ?? "").slice(0, 500);
  if (info.index > 0) text = "[window " + info.index + "] " + text;
  rec.errors.push(text);
  if (rec.errors.length > MAX_ERRORS) rec.errors.splice(0, rec.errors.length - MAX_ERRORS);
  hooks.reportError(text, info.index > 0 ? "app window" : "app");
  scheduleAutoFix(rec);
}

function onReady(frame, info) {
  // A second "ready" is the app's page loaded again: its old MIDI client goes with its ports first.
  if (info.ready) releaseMidi(frame);
  info.ready = true;
  pushTheme(frame);
  // Every window learns the new count; this one gets its queued payloads after its state.
  pushPeerState(info.task);
  for (const payload of info.queue.splice(0)) postTo(frame, info, payload);
}

function onPeer(info, message) {
  const payload = message.payload;
  const to = message.to;
  for (const [index, frame, target] of windowsOf(info.task)) {
    if (index === info.index) continue;
    if (Number.isInteger(to) && index !== to) continue;
    const out = { __moxalt: "peer", payload, from: info.index };
    if (target.ready) postTo(frame, target, out);
    else if (target.queue.length < MAX_QUEUED) target.queue.push(out);
  }
}

function onKey(frame, info, message) {
  if (!hooks.isFront(info.task)) return;
  const key = String(message.key);
  // Ending Brelin and full screen need the person's own click or key in the frame.
  if (key === "quit" || key === "F11") {
    if (!personActsIn(frame)) return;
    if (key === "quit") call("quit", {}).catch(() => {});
    else call("toggle_fullscreen", {}).catch(() => {});
    return;
  }
  hooks.shortcut(key, info.task);
}

function onMessage(event) {
  const data = event.data;
  if (!data || typeof data !== "object" || typeof data.__moxalt !== "string") return;
  const found = frameOf(event);
  if (!found) {
    onPreviewMessage(event, data);
    return;
  }
  const [frame, info] = found;
  switch (data.__moxalt) {
    case "error":
      onError(info, data);
      break;
    case "captured":
      settleWaiting(waitingCaptures, data.id, data.data ?? null);
      break;
    case "snapshotted":
      settleWaiting(waitingSnapshots, data.id, typeof data.html === "string" ? data.html : null);
      break;
    case "ready":
      onReady(frame, info);
      break;
    case "peer":
      onPeer(info, data);
      break;
    case "key":
      onKey(frame, info, data);
      break;
    case "pointer":
      hooks.selectWindow(info.task, info.index);
      break;
    case "scrollbar":
      info.scrollbar = !!data.on;
      hooks.scrollbarChanged(info.task, info.index, info.scrollbar);
      break;
    case "call":
      relayCall(frame, info, data, answerFromTask);
      break;
    default:
      break;
  }
}

// ---- captures and snapshots ----

function settleWaiting(map, id, value) {
  const settle = map.get(id);
  if (!settle) return;
  map.delete(id);
  settle(value);
}

function ask(map, frame, message, limitMs) {
  const info = frameInfo.get(frame);
  if (!info) return Promise.resolve(null);
  const id = nextRequestId++;
  return new Promise((resolve) => {
    const timer = setTimeout(() => settleWaiting(map, id, null), limitMs);
    map.set(id, (value) => {
      clearTimeout(timer);
      resolve(value);
    });
    postTo(frame, info, Object.assign({ id }, message));
  });
}

/** A picture of the app frame for a gallery tile (360 × 225), or null after 4 s. */
export function captureFrame(frame) {
  return ask(waitingCaptures, frame, { __moxalt: "capture", w: 360, h: 225 }, 4000);
}

function loaded(frame, limitMs) {
  const info = frameInfo.get(frame);
  if (info && info.ready) return Promise.resolve(true);
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve(false), limitMs);
    frame.addEventListener("load", () => {
      clearTimeout(timer);
      resolve(true);
    }, { once: true });
  });
}

/** The app page as it looks now, without scripts (for PDF making), or null. */
export async function snapshotFrame(frame) {
  await loaded(frame, 10000);
  return ask(waitingSnapshots, frame, { __moxalt: "snapshot" }, 5000);
}

// The back end asks for the app on a task's screen: answered with `snapshot_taken`.
async function onSnapshotRequest(payload) {
  const id = payload && payload.id;
  const task = payload && payload.task;
  const rec = taskRecords.get(task);
  const frame = rec && rec.windows[0];
  let html = null, width = 0, height = 0;
  if (frame) {
    html = await snapshotFrame(frame);
    width = Math.round(frame.clientWidth);
    height = Math.round(frame.clientHeight);
  }
  const title = (frame && frame.dataset.appTitle) || "";
  await callQuietly("snapshot_taken", { id, html, title, width, height }).catch(() => {});
}

// ---- watched previews ----

/**
 * Watches a preview frame (a version on trial, a publish preview): its errors go to `hooks.errors`
 * (cut to 200), its calls to `hooks.answer` when given, else to a read-only bridge over `hooks.space`.
 */
export function watchPreview(frame, { page, errors, answer, space }) {
  const info = {
    page,
    origin: originOf(frame.getAttribute("src") || frame.src),
    space: space || "page-" + page,
    errors: errors || [],
    answer,
  };
  previews.set(frame, info);
  return () => previews.delete(frame);
}

async function readOnlyAnswer(frame, info, method, args) {
  switch (method) {
    case "storage_get":
      return storageGet(info.space, String(args.key));
    case "storage_set":
      return null;
    case "soundfont_current":
    case "speech_status":
    case "voices_status":
      return call(method, {});
    default:
      throw L("widget.preview_only");
  }
}

function onPreviewMessage(event, data) {
  if (!event.source) return;
  for (const [frame, info] of previews) {
    if (frame.contentWindow !== event.source) continue;
    if (event.origin !== info.origin) return;
    if (data.__moxalt === "error") info.errors.push(String(data.message ?? "").slice(0, 200));
    else if (data.__moxalt === "ready") pushTheme(frame);
    else if (data.__moxalt === "call") relayCall(frame, info, data, info.answer || readOnlyAnswer);
    return;
  }
}

// ---- start ----

let wired = false;

/** Starts the relay: the frames' messages and the back end's snapshot requests. Once. */
export function wireFrameRelay(listen) {
  if (wired) return;
  wired = true;
  window.addEventListener("message", onMessage);
  if (listen) listen("agent://snapshot", (e) => onSnapshotRequest(e.payload)).catch(() => {});
  if (listen) listen("deskwidget://shared", (e) => answerDeskWidgetShared(e.payload)).catch(() => {});
}

/** A desktop widget's shared-data call, relayed by the back end: answered here and handed back by its id. */
export async function answerDeskWidgetShared(request) {
  if (!request || typeof request !== "object") return;
  let value = null;
  let error = null;
  try {
    const space = await call("shared_call_app", { appId: request.app, method: request.method, args: request.args });
    const answer = await serveShared(space, request.method, request.args, `widget:${request.app}`);
    value = answer === undefined ? null : answer;
  } catch (e) {
    error = errorText(e);
  }
  await callQuietly("desktop_widget_shared_done", { id: request.id, value, error }).catch(() => {});
}

export { resetAutoFix };
