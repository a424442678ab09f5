// The reply note over an open app: a turn's reply shows its first sentence just above the message box, fades
// after 8 s into a badge by the command-menu button (a count of unread replies) and can be read again in the
// drawer of earlier replies. A reply that ends with a question stays until dismissed.
import { input } from "../core/dom.js";
import { L } from "../core/i18n.js";
import { md } from "../core/util.js";
import { front } from "./tasks.js";
import { reducedMotion } from "./layout.js";

const NOTE_MS = 8000;
const RELEASE_MIN_MS = 1500;
const LEAVE_MS = 260;
const HEAD_MAX = 120;

const wrap = document.querySelector(".composer-wrap");

function el(tag, cls, attrs = {}) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, v);
  return e;
}

const CHEVRON =
  '<svg width="12" height="12" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><path d="m6 9 6 6 6-6"/></svg>';
const CROSS =
  '<svg width="12" height="12" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" aria-hidden="true"><path d="M18 6 6 18M6 6l12 12"/></svg>';

const note = el("div", "", { id: "reply-note", role: "status" });
note.hidden = true;
const head = el("div", "rn-head");
const headText = el("span", "rn-text");
const moreBtn = el("button", "rn-more", { type: "button", "aria-expanded": "false" });
const moreLabel = el("span", "rn-more-label");
moreBtn.append(moreLabel);
moreBtn.insertAdjacentHTML("beforeend", CHEVRON);
const closeBtn = el("button", "rn-close", { type: "button" });
closeBtn.innerHTML = CROSS;
head.append(headText, moreBtn, closeBtn);
const body = el("div", "rn-body md");
body.hidden = true;
const timerBar = el("div", "rn-timer");
note.append(head, body, timerBar);

const badge = el("button", "quiet", { id: "replies-btn", type: "button", "aria-haspopup": "dialog", "aria-expanded": "false" });
badge.hidden = true;
const drawer = el("div", "", { id: "replies", role: "dialog" });
drawer.hidden = true;
const drawerTitle = el("div", "rp-title");
const drawerList = el("ol", "rp-list");
drawer.append(drawerTitle, drawerList);
if (wrap) wrap.append(note, badge, drawer);

/** The reply's head (its first sentence, at most 120 characters), and whether it says more or asks. */
export function summarize(text) {
  const holder = document.createElement("div");
  holder.innerHTML = md(text);
  const flat = (s) => s.replace(/\s+/g, " ").trim();
  const all = flat(holder.textContent);
  const first = flat((holder.firstElementChild || holder).textContent);
  const end = /[.!?…](?=\s|$)/.exec(first);
  let headText = end ? first.slice(0, end.index + 1) : first;
  if (Array.from(headText).length > HEAD_MAX) {
    headText = Array.from(headText).slice(0, HEAD_MAX).join("").replace(/\s+\S*$/, "") + "…";
  }
  const paragraphs = String(text).trim().split(/\n\s*\n/);
  const ask = /\?\s*$/.test(paragraphs[paragraphs.length - 1]);
  return { head: headText, more: all.length > headText.length + 3, ask };
}

/** A new reply of task `t` (an empty text shows nothing and keeps nothing). */
export function showReply(t, text) {
  retireReply(t);
  if (!text) return;
  const record = { text, at: new Date(), seen: false, ...summarize(text) };
  t.replies.push(record);
  t.reply = record;
  t.replyOpen = false;
  t.replyPinned = record.ask;
  if (t === front) applyReply(true);
}

/** Puts `t`'s note away (read); with `forget`, also forgets its earlier replies. */
export function retireReply(t, { forget = false } = {}) {
  if (t.reply) t.reply.seen = true;
  t.reply = null;
  if (forget) t.replies = [];
  if (t === front) applyReply();
}

// The one timer of the front task's note.
let timer = 0;
let deadline = 0;
let left = 0;
let leaveTimer = 0;

function stopTimer() {
  clearTimeout(timer);
  timer = 0;
}

function startTimer(ms) {
  stopTimer();
  left = ms;
  deadline = Date.now() + ms;
  timer = setTimeout(() => {
    timer = 0;
    // Time ran out: put away unread.
    front.reply = null;
    applyReply();
  }, ms);
}

function restartBar(ms) {
  timerBar.style.animation = "none";
  void timerBar.offsetWidth;
  timerBar.style.animation = "";
  note.style.setProperty("--rn-ms", ms + "ms");
}

/** Shows the front task's reply (or none) and its badge; `fresh` starts the note's appearance over. */
export function applyReply(fresh = false) {
  stopTimer();
  const t = front;
  const reply = t.reply;
  if (reply) {
    clearTimeout(leaveTimer);
    headText.textContent = reply.head;
    moreBtn.hidden = !reply.more;
    moreBtn.setAttribute("aria-expanded", String(!!t.replyOpen));
    const moreKey = t.replyOpen ? "reply.less" : "reply.more";
    moreLabel.textContent = L(moreKey);
    moreBtn.setAttribute("aria-label", L(moreKey));
    closeBtn.title = L("reply.dismiss");
    closeBtn.setAttribute("aria-label", L("reply.dismiss"));
    body.hidden = !t.replyOpen;
    body.innerHTML = t.replyOpen ? md(reply.text) : "";
    note.classList.toggle("open", !!t.replyOpen);
    note.classList.toggle("ask", !!reply.ask);
    note.classList.toggle("pinned", !!t.replyPinned);
    note.classList.remove("paused");
    if (!t.replyPinned) {
      restartBar(NOTE_MS);
      startTimer(NOTE_MS);
    }
    if (note.hidden || fresh) {
      note.hidden = false;
      note.classList.remove("show");
      requestAnimationFrame(() => note.classList.add("show"));
    }
  } else if (!note.hidden) {
    note.classList.remove("show");
    clearTimeout(leaveTimer);
    const hide = () => {
      if (!front.reply) note.hidden = true;
    };
    if (reducedMotion()) hide();
    else leaveTimer = setTimeout(hide, LEAVE_MS);
  }
  renderBadge();
  if (!drawer.hidden) renderDrawer();
}

function holdNote() {
  if (!timer) return;
  left = Math.max(0, deadline - Date.now());
  stopTimer();
  note.classList.add("paused");
}

function releaseNote(hovered) {
  if (hovered || note.contains(document.activeElement)) return;
  note.classList.remove("paused");
  const t = front;
  if (t.reply && !t.replyPinned) startTimer(Math.max(left, RELEASE_MIN_MS));
}

function pin() {
  const t = front;
  if (!t.reply || t.replyPinned) return;
  t.replyPinned = true;
  t.reply.seen = true;
  stopTimer();
  note.classList.add("pinned");
}

note.addEventListener("pointerenter", holdNote);
note.addEventListener("focusin", holdNote);
note.addEventListener("pointerleave", () => releaseNote(false));
// The focus is looked at once it has moved.
note.addEventListener("focusout", () => setTimeout(() => releaseNote(note.matches(":hover"))));
note.addEventListener("click", (e) => {
  if (e.target.closest("button, a")) return;
  pin();
});
moreBtn.addEventListener("click", () => {
  const t = front;
  if (!t.reply) return;
  t.replyOpen = !t.replyOpen;
  pin();
  applyReply();
});
closeBtn.addEventListener("click", () => {
  const t = front;
  if (!t.reply) return;
  t.reply.seen = true;
  t.reply = null;
  applyReply();
  input.focus();
});

function renderBadge() {
  const t = front;
  const hide = !t.replies.length || !!t.reply;
  badge.hidden = hide;
  if (hide) {
    closeDrawer();
    return;
  }
  const unread = t.replies.filter((r) => !r.seen).length;
  badge.textContent = unread ? String(unread) : "";
  badge.classList.toggle("quiet", !unread);
  const label = unread ? L(unread === 1 ? "reply.unread.one" : "reply.unread.other", { n: unread }) : L("reply.history");
  badge.title = label;
  badge.setAttribute("aria-label", label);
}

const two = (n) => String(n).padStart(2, "0");

function timeText(at) {
  try {
    return at.toLocaleTimeString(window.i18n.lang(), { hour: "2-digit", minute: "2-digit" });
  } catch {
    return `${two(at.getHours())}:${two(at.getMinutes())}`;
  }
}

function renderDrawer() {
  drawerTitle.textContent = L("reply.history");
  drawer.setAttribute("aria-label", L("reply.history"));
  const items = front.replies
    .slice()
    .reverse()
    .map((r) => {
      const li = el("li", r.seen ? "" : "unseen");
      const time = el("time", "", { datetime: r.at.toISOString() });
      time.textContent = timeText(r.at);
      const text = el("div", "md");
      text.innerHTML = md(r.text);
      li.append(time, text);
      return li;
    });
  drawerList.replaceChildren(...items);
}

function openDrawer() {
  renderDrawer();
  drawer.hidden = false;
  requestAnimationFrame(() => drawer.classList.add("show"));
  badge.setAttribute("aria-expanded", "true");
  for (const r of front.replies) r.seen = true;
  renderBadge();
}

function closeDrawer() {
  if (drawer.hidden) return;
  drawer.hidden = true;
  drawer.classList.remove("show");
  badge.setAttribute("aria-expanded", "false");
  if (!badge.hidden) renderBadge();
}

badge.addEventListener("click", () => (drawer.hidden ? openDrawer() : closeDrawer()));
document.addEventListener(
  "keydown",
  (e) => {
    if (e.key !== "Escape" || drawer.hidden) return;
    e.preventDefault();
    e.stopPropagation();
    closeDrawer();
    badge.focus();
  },
  true,
);
document.addEventListener("pointerdown", (e) => {
  if (!drawer.hidden && !drawer.contains(e.target) && !badge.contains(e.target)) closeDrawer();
});
window.addEventListener("blur", closeDrawer);
window.i18n.onChange(() => applyReply());
