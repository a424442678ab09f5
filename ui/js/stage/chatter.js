// The chatter box: a click on the caption's spinner (shown while busy) opens a small live view of what the model
// is streaming, one row per block (text, thinking, a tool call), newest at the bottom. Events are taken in at
// most once per animation frame and only into memory; rendering writes each changed row once.
import { callQuietly, listen } from "../core/api.js";
import { caption, dock } from "../core/dom.js";
import { L } from "../core/i18n.js";
import { extract } from "../core/wire.js";

const MAX_BLOCKS = 6;
const KEEP_CHARS = 2000;
const SHOW_CHARS = 1000;
const GAP_PX = 6;

const box = document.getElementById("chatter");
const spinner = caption.querySelector(".spinner");
const wrap = document.querySelector(".composer-wrap");

let open = false;
let blocks = new Map();
let dirty = new Set();
let queue = [];
let seen = -1;
let flushing = false;
let wired = false;

function clearRows() {
  blocks = new Map();
  dirty = new Set();
  box.replaceChildren();
}

function takeIn(ev) {
  if (ev.kind === "user") {
    clearRows();
    return;
  }
  if (ev.kind !== "sse" || !ev.data) return;
  const requestId = ev.data.id;
  for (const piece of extract(String(ev.data.data ?? ""))) {
    const key = `${requestId}:${piece.kind}${piece.key}`;
    let block = blocks.get(key);
    if (!block) {
      const row = document.createElement("div");
      row.className = "blk " + piece.kind;
      const label = document.createElement("span");
      label.className = "blk-label";
      label.textContent = piece.kind === "tool" ? "tool call" : piece.kind;
      const text = document.createElement("span");
      text.className = "blk-text";
      row.append(label, text);
      box.append(row);
      block = { row, label, text, value: "" };
      blocks.set(key, block);
      if (blocks.size > MAX_BLOCKS) {
        const [oldKey, old] = blocks.entries().next().value;
        old.row.remove();
        blocks.delete(oldKey);
        dirty.delete(old);
      }
    }
    if (piece.name) block.label.textContent = "tool call · " + piece.name;
    if (piece.text) {
      block.value += piece.text;
      if (block.value.length > KEEP_CHARS) block.value = block.value.slice(-SHOW_CHARS);
      dirty.add(block);
    }
  }
}

function render() {
  for (const block of dirty) block.text.textContent = block.value.slice(-SHOW_CHARS);
  dirty.clear();
  // Rows that slid out above the box's top edge go, oldest first, never the newest.
  const top = box.getBoundingClientRect().top + box.clientTop;
  const entries = [...blocks.entries()];
  for (let i = 0; i < entries.length - 1; i++) {
    const [key, block] = entries[i];
    if (block.row.getBoundingClientRect().bottom > top) break;
    block.row.remove();
    blocks.delete(key);
  }
}

function place() {
  const anchor = caption.hidden ? wrap : caption;
  box.style.bottom = dock.offsetHeight - anchor.offsetTop + GAP_PX + "px";
}

function flush() {
  flushing = false;
  const fresh = queue.filter((ev) => ev.seq > seen);
  queue = [];
  if (!open || !fresh.length) return;
  seen = fresh[fresh.length - 1].seq;
  for (const ev of fresh) takeIn(ev);
  render();
}

async function show(on) {
  if (on) {
    open = true;
    spinner.setAttribute("aria-expanded", "true");
    box.dataset.empty = L("win.waiting");
    box.hidden = false;
    let backlog = [];
    try {
      const answer = await callQuietly("debug_peek", { on: true });
      if (Array.isArray(answer)) backlog = answer;
    } catch {
      // An empty backlog: the box waits for live events.
    }
    if (!open) return;
    clearRows();
    for (const ev of backlog) takeIn(ev);
    seen = backlog.length ? backlog[backlog.length - 1].seq : -1;
    place();
    render();
    return;
  }
  open = false;
  spinner.setAttribute("aria-expanded", "false");
  box.hidden = true;
  try {
    await callQuietly("debug_peek", { on: false });
  } catch {
    // Nothing to undo.
  }
  if (!open) clearRows();
}

/** Installs the chatter box (once per page). */
export function wireChatter() {
  if (wired) return;
  wired = true;
  listen("debug://peek", ({ payload }) => {
    if (!open || !payload) return;
    queue.push(payload);
    if (!flushing) {
      flushing = true;
      requestAnimationFrame(flush);
    }
  });
  spinner.addEventListener("click", () => show(!open));
  document.addEventListener("pointerdown", (e) => {
    if (open && !box.contains(e.target) && !spinner.contains(e.target)) show(false);
  });
  const resize = new ResizeObserver(() => open && place());
  resize.observe(caption);
  resize.observe(dock);
  new MutationObserver(() => {
    if (open && !document.body.classList.contains("busy")) show(false);
  }).observe(document.body, { attributes: true, attributeFilter: ["class"] });
}
