// The debug window: what the program exchanged with the model and its own errors, as the back end keeps them.
// It reads the kept events once, then follows the new ones. A streamed model event shows its readable pieces,
// and each model request gathers the answer its stream has given so far. The window takes no session token:
// the back end lets only this window read and clear the events.
import { errText, L } from "./js/core/i18n.js";
import { extract } from "./js/core/wire.js";

const host = window.__BRELIN__;
// As many as the back end keeps; older rows leave the window as new ones come.
const KEEP = 5000;
const SUMMARY_CHARS = 240;
const FLASH_MS = 1500;

const $ = (id) => document.getElementById(id);
const log = $("log");
const filterBox = $("filter");
const pauseBtn = $("pause");
const followBox = $("follow");
const copyBtn = $("copy");
const clearBtn = $("clear");
const countEl = $("count");
const noteEl = $("note");

/** Rows on screen, oldest first: { record, row, hay }. */
let entries = [];
// The numbers of the records taken in: the live events that the backlog already held come only once.
const seen = new Set();
// Live records that came before the backlog was read, and those held back while paused.
let early = [];
let held = [];
let loaded = false;
let paused = false;
// Records waiting for the next frame, and the gathered answers whose text changed.
let queue = [];
let scheduled = false;
const dirty = new Set();
/** The gathered answer of each model request on screen, by request id. */
const answers = new Map();
let needle = "";

function make(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

const pad = (n, width = 2) => String(n).padStart(width, "0");

function clock(ts) {
  const d = new Date(typeof ts === "number" ? ts : 0);
  return `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}.${pad(d.getMilliseconds(), 3)}`;
}

const cut = (text) => (text.length > SUMMARY_CHARS ? text.slice(0, SUMMARY_CHARS - 1) + "…" : text);

const kib = (bytes) => (bytes >= 10240 ? Math.round(bytes / 1024) : Math.round(bytes / 102.4) / 10) + " KB";

function compact(value) {
  try {
    return JSON.stringify(value) ?? "";
  } catch {
    return String(value);
  }
}

// The whole data, indented, written only when the person opens it: thousands of rows stay cheap.
function details(data) {
  const box = make("details", "ev-data");
  const pre = make("pre");
  box.append(make("summary", "", L("debug.data")), pre);
  box.addEventListener("toggle", () => {
    if (box.open && !pre.textContent) pre.textContent = typeof data === "string" ? data : JSON.stringify(data, null, 2);
  });
  return box;
}

function piecesOf(data) {
  const line = make("div", "ev-pieces");
  const pieces = extract(String(data.data ?? ""));
  for (const piece of pieces) {
    const span = make("span", "piece " + piece.kind);
    if (piece.name) span.append(make("b", "piece-name", piece.name));
    if (piece.text) span.append(document.createTextNode(piece.text));
    line.append(span);
  }
  if (!pieces.length) line.append(make("code", "ev-raw", cut(String(data.data ?? ""))));
  return line;
}

function gather(data) {
  const answer = answers.get(data.id);
  if (!answer) return;
  for (const piece of extract(String(data.data ?? ""))) {
    const key = piece.kind + piece.key;
    let block = answer.blocks.get(key);
    if (!block) {
      const row = make("div", "blk " + piece.kind);
      block = { label: make("span", "blk-label", piece.kind), text: make("span", "blk-text"), value: "" };
      row.append(block.label, block.text);
      answer.box.append(row);
      answer.box.hidden = false;
      answer.blocks.set(key, block);
    }
    if (piece.name) block.label.textContent = piece.kind + " · " + piece.name;
    if (piece.text) {
      block.value += piece.text;
      dirty.add(block);
    }
  }
}

function rowOf(record) {
  const kind = String(record.kind ?? "");
  const data = record.data;
  const row = make("div", "ev");
  row.dataset.kind = kind;
  if (kind === "error" || kind === "local_error") row.classList.add("bad");
  const head = make("div", "ev-head");
  head.append(make("span", "ev-seq", "#" + record.seq), make("time", "ev-time", clock(record.ts)), make("span", "ev-kind", kind));
  // Older records past the log's memory budget keep only the head of their large members.
  if (typeof record.cut === "number") head.append(make("span", "ev-cut", L("debug.cut", { size: kib(record.cut) })));
  row.append(head);
  const obj = data && typeof data === "object" ? data : {};
  if (kind === "sse") {
    head.append(make("span", "ev-sum", L("debug.request", { id: obj.id ?? "?" }) + (obj.event ? " · " + obj.event : "")));
    row.append(piecesOf(obj));
    return row;
  }
  if (kind === "request") {
    head.append(make("span", "ev-sum", [L("debug.request", { id: obj.id ?? "?" }), obj.wire, obj.model].filter(Boolean).join(" · ")));
    if (obj.url) row.append(make("div", "ev-line", String(obj.url)));
    const box = make("div", "ev-answer");
    box.hidden = true;
    row.append(box, details(obj.body ?? data));
    answers.set(obj.id, { box, blocks: new Map() });
    return row;
  }
  const summary = kind === "user" && typeof obj.prompt === "string" ? obj.prompt : typeof obj.message === "string" ? obj.message : compact(data);
  head.append(make("span", "ev-sum", cut(summary)));
  row.append(details(data));
  return row;
}

function hayOf(entry) {
  return (entry.hay ??= (String(entry.record.kind ?? "") + "\n" + compact(entry.record.data)).toLowerCase());
}

const matches = (entry) => !needle || hayOf(entry).includes(needle);

function showCount() {
  const shown = needle ? entries.filter((e) => !e.row.hidden).length : entries.length;
  countEl.textContent = L("debug.count", { shown, total: entries.length });
}

function showPause() {
  pauseBtn.textContent = paused ? L("debug.resume", { n: held.length }) : L("debug.pause");
  pauseBtn.setAttribute("aria-pressed", String(paused));
}

function say(text) {
  noteEl.textContent = text;
  noteEl.hidden = !text;
}

// Draws what came since the last frame at once, then drops the oldest rows beyond what the back end keeps.
function flush() {
  scheduled = false;
  const fresh = queue;
  queue = [];
  const rows = document.createDocumentFragment();
  for (const record of fresh) {
    const entry = { record, row: rowOf(record), hay: null };
    entry.row.hidden = !matches(entry);
    if (record.kind === "sse" && record.data) gather(record.data);
    entries.push(entry);
    rows.append(entry.row);
  }
  log.append(rows);
  if (entries.length > KEEP) {
    for (const old of entries.splice(0, entries.length - KEEP)) {
      old.row.remove();
      seen.delete(old.record.seq);
      if (old.record.kind === "request") answers.delete(old.record.data?.id);
    }
  }
  for (const block of dirty) block.text.textContent = block.value;
  dirty.clear();
  showCount();
  if (followBox.checked) log.scrollTop = log.scrollHeight;
}

function take(records) {
  for (const record of records) {
    if (!record || typeof record !== "object") continue;
    if (typeof record.seq === "number") {
      if (seen.has(record.seq)) continue;
      seen.add(record.seq);
    }
    queue.push(record);
  }
  if (queue.length && !scheduled) {
    scheduled = true;
    requestAnimationFrame(flush);
  }
}

function live(record) {
  if (!loaded) return void early.push(record);
  if (!paused) return take([record]);
  held.push(record);
  if (held.length > KEEP) held.shift();
  showPause();
}

function refilter() {
  needle = filterBox.value.trim().toLowerCase();
  for (const entry of entries) entry.row.hidden = !matches(entry);
  showCount();
}

filterBox.addEventListener("input", refilter);

pauseBtn.addEventListener("click", () => {
  paused = !paused;
  if (!paused) {
    const waiting = held;
    held = [];
    take(waiting);
  }
  showPause();
});

followBox.addEventListener("change", () => {
  if (followBox.checked) log.scrollTop = log.scrollHeight;
});

function flashButton(button, text) {
  button.textContent = text;
  clearTimeout(button.flashTimer);
  button.flashTimer = setTimeout(() => (button.textContent = L(button.dataset.i18n)), FLASH_MS);
}

// The rows the filter shows, one JSON record a line, as the back end sent them.
copyBtn.addEventListener("click", async () => {
  const text = entries
    .filter((e) => !e.row.hidden)
    .map((e) => compact(e.record))
    .join("\n");
  try {
    await navigator.clipboard.writeText(text);
    flashButton(copyBtn, L("common.copied"));
  } catch {
    flashButton(copyBtn, L("common.copy_failed"));
  }
});

clearBtn.addEventListener("click", async () => {
  try {
    await host.core.invoke("debug_clear");
  } catch (e) {
    say(errText(e));
    return;
  }
  say("");
  entries = [];
  seen.clear();
  held = [];
  queue = [];
  answers.clear();
  dirty.clear();
  log.replaceChildren();
  showCount();
  showPause();
});

document.addEventListener("keydown", (e) => {
  if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === "f") {
    e.preventDefault();
    filterBox.focus();
    filterBox.select();
  } else if (e.key === "Escape" && document.activeElement === filterBox && filterBox.value) {
    filterBox.value = "";
    refilter();
  }
});

function labels() {
  log.dataset.empty = L("debug.empty");
  showPause();
  showCount();
}

window.i18n.onChange(labels);

// The kept events come in pages, each after the last one taken, so that a full backlog is never one answer of
// tens of megabytes; an empty page ends the reading.
const PAGE = 500;

async function readBacklog() {
  let after = null;
  for (;;) {
    const answer = await host.core.invoke("debug_backlog", after === null ? { limit: PAGE } : { after, limit: PAGE });
    if (!Array.isArray(answer) || !answer.length) return;
    take(answer);
    const last = answer[answer.length - 1]?.seq;
    if (typeof last !== "number" || (after !== null && last <= after)) return;
    after = last;
  }
}

// Live events are listened to before the backlog is read, so none falls between the two.
async function start() {
  labels();
  await host.event.listen("debug://event", (e) => live(e.payload));
  try {
    await readBacklog();
  } catch (e) {
    say(errText(e));
  }
  loaded = true;
  take(early);
  early = [];
}

start();
