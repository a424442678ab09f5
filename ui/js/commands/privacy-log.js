// The privacy log window (/privacy-log): what was sent to remote models while a database had privacy on. A
// list of entries with what each hid, one entry's text with every placeholder marked (real values put in on
// request, on screen only), a search by text or by real value, and clearing the log. It talks to the back end
// only through privacy_log, privacy_log_entry, privacy_log_search and privacy_log_clear; every text from
// there goes into the page as text.
import { call } from "../core/api.js";
import { errText, L } from "../core/i18n.js";
import { ago } from "../core/util.js";
import { button, heading, make, showOverlay } from "../overlays.js";
import { flash } from "../stage/layout.js";
import { provide } from "./registry.js";

/** Count keys, most personal first. */
export const ORDER = ["name", "email", "phone", "id", "iban", "card", "address", "postal", "birth", "ip", "value",
  "text", "withheld", "rows_withheld", "groups_withheld"];
/** Lines kept on each side of a line that hid something. */
export const CONTEXT = 2;
/** The fewest hidden lines worth folding into a button. */
export const FOLD_MIN = 6;
/** Local storage of the switch "Only entries that hid something": "1" on, "0" off. */
export const ONLY_HID = "vq.privacyLog.onlyHid";
const WITHHELD = "[withheld]";
const SEARCH_MS = 200;
const CONFIRM_MS = 3000;
const FLASH_MS = 1200;

/** A counts object in words, most personal first; "nothing hidden" when nothing is above 0. */
export function countsText(counts) {
  const keys = Object.keys(counts || {});
  const rank = (k) => (ORDER.includes(k) ? ORDER.indexOf(k) : ORDER.length);
  const words = keys
    .map((k, i) => [k, i])
    .sort((a, b) => rank(a[0]) - rank(b[0]) || a[1] - b[1])
    .filter(([k]) => Number(counts[k]) > 0)
    .map(([k]) => L(`plog.n.${k}`, { n: Number(counts[k]) }));
  return words.length ? words.join(", ") : L("plog.none_hidden");
}

/** Whether an entry hid anything. */
export function hidSomething(entry) {
  return Object.values(entry.counts || {}).some((n) => Number(n) > 0);
}

/** The kind of call in words. */
export function kindText(entry) {
  if (entry.kind === "tool") return L("plog.kind.tool", { source: entry.source });
  if (["app", "chat", "name", "explain", "clarifier"].includes(entry.kind)) return L(`plog.kind.${entry.kind}`);
  return L("plog.kind.request");
}

const JSON_START = /[\s"{}[\]\-0-9tfn]/;

// The JSON colour of every character of the joined text: "", "key", "str", "num", "lit" or "punc". A run
// starts at a "{" or "[" that begins its line and is followed by a JSON character, and is coloured only when
// its matching close ends its line or the text. Placeholder characters are values, never read as JSON.
function jsonColours(text, opaque) {
  const colour = new Array(text.length).fill("");
  const endsLine = (i) => i + 1 >= text.length || text[i + 1] === "\n";
  let lineStart = true;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (c === "\n") {
      lineStart = true;
      continue;
    }
    if (lineStart && (c === " " || c === "\t")) continue;
    const starts = lineStart && !opaque[i] && (c === "{" || c === "[") && i + 1 < text.length &&
      JSON_START.test(text[i + 1]);
    lineStart = false;
    if (!starts) continue;
    const close = matchingClose(text, opaque, i);
    if (close < 0 || !endsLine(close)) continue;
    colourRun(text, opaque, colour, i, close);
    i = close;
  }
  return colour;
}

function matchingClose(text, opaque, from) {
  let depth = 0;
  for (let i = from; i < text.length; i++) {
    if (opaque[i]) continue;
    const c = text[i];
    if (c === '"') {
      for (i++; i < text.length && !(text[i] === '"' && !opaque[i]); i++) if (text[i] === "\\") i++;
    } else if (c === "{" || c === "[") {
      depth++;
    } else if (c === "}" || c === "]") {
      if (--depth === 0) return i;
    }
  }
  return -1;
}

function colourRun(text, opaque, colour, from, to) {
  for (let i = from; i <= to; i++) {
    if (opaque[i]) continue;
    const c = text[i];
    if (c === '"') {
      let end = i + 1;
      for (; end <= to && !(text[end] === '"' && !opaque[end]); end++) if (text[end] === "\\") end++;
      let next = end + 1;
      while (next <= to && /\s/.test(text[next])) next++;
      const kind = text[next] === ":" ? "key" : "str";
      for (let k = i; k <= Math.min(end, to); k++) if (!opaque[k]) colour[k] = kind;
      i = end;
    } else if ("{}[],:".includes(c)) {
      colour[i] = "punc";
    } else if (/[-0-9]/.test(c)) {
      let end = i;
      while (end + 1 <= to && /[-+.eE0-9]/.test(text[end + 1]) && !opaque[end + 1]) end++;
      for (let k = i; k <= end; k++) colour[k] = "num";
      i = end;
    } else {
      const word = ["true", "false", "null"].find((w) => text.startsWith(w, i));
      if (word) {
        for (let k = i; k < i + word.length; k++) colour[k] = "lit";
        i += word.length - 1;
      }
    }
  }
}

/**
 * The entry's text as lines of pieces. A piece is `{ text, colour, hit }` for text, or `{ part, hit }` for a
 * placeholder or withheld part (always one piece). `query` is the lower-cased search, marked case-insensitively
 * (not at all when lower-casing changes the text's length).
 */
export function entryLines(parts, query = "") {
  let text = "";
  const owner = [];
  parts.forEach((part, index) => {
    text += part.text;
    for (let k = 0; k < part.text.length; k++) owner.push(part.kind ? index : -1);
  });
  const opaque = owner.map((o) => o >= 0);
  const colour = jsonColours(text, opaque);
  const hit = new Array(text.length).fill(false);
  const lower = text.toLowerCase();
  if (query && lower.length === text.length) {
    for (let at = lower.indexOf(query); at >= 0; at = lower.indexOf(query, at + 1))
      for (let k = at; k < at + query.length; k++) hit[k] = true;
  }
  const lines = [[]];
  for (let i = 0; i < text.length; i++) {
    const line = lines[lines.length - 1];
    if (owner[i] >= 0) {
      let end = i;
      let any = false;
      while (end < text.length && owner[end] === owner[i]) any = any || hit[end++];
      line.push({ part: parts[owner[i]], hit: any });
      i = end - 1;
      continue;
    }
    if (text[i] === "\n") {
      lines.push([]);
      continue;
    }
    const last = line[line.length - 1];
    if (last && !last.part && last.colour === colour[i] && last.hit === hit[i]) last.text += text[i];
    else line.push({ text: text[i], colour: colour[i], hit: hit[i] });
  }
  return lines;
}

/**
 * Which lines show: `{ line }` for a shown line, `{ fold, count }` for a folded run starting at line `fold`.
 * With folding on and a line that matters, those lines and CONTEXT around each show; shorter hidden runs
 * than FOLD_MIN show anyway; runs opened before (by their first line) show.
 */
export function foldPlan(marked, foldOn, opened = new Set()) {
  const n = marked.length;
  const shown = new Array(n).fill(true);
  if (foldOn && marked.some(Boolean)) {
    shown.fill(false);
    marked.forEach((m, i) => {
      if (!m) return;
      for (let k = Math.max(0, i - CONTEXT); k <= Math.min(n - 1, i + CONTEXT); k++) shown[k] = true;
    });
  }
  const plan = [];
  for (let i = 0; i < n; ) {
    if (shown[i]) {
      plan.push({ line: i++ });
      continue;
    }
    let end = i;
    while (end < n && !shown[end]) end++;
    const count = end - i;
    if (count < FOLD_MIN || opened.has(i)) for (let k = i; k < end; k++) plan.push({ line: k });
    else plan.push({ fold: i, count });
    i = end;
  }
  return plan;
}

/** Distinct placeholders with how often each occurs, most frequent first; withheld parts as one. */
export function replacements(parts) {
  const rows = new Map();
  for (const part of parts) {
    if (!part.kind) continue;
    const key = part.kind === "withheld" ? WITHHELD : part.placeholder;
    const row = rows.get(key) || { placeholder: key, withheld: part.kind === "withheld", times: 0, real: null };
    row.times++;
    if (part.real) row.real = part.text;
    rows.set(key, row);
  }
  return [...rows.values()].sort((a, b) => b.times - a.times);
}

function readOnlyHid() {
  try {
    return localStorage.getItem(ONLY_HID) === "1";
  } catch {
    return false;
  }
}

function pieceNode(piece) {
  if (piece.part) {
    const { part } = piece;
    const withheld = part.kind === "withheld";
    const mark = make("mark", "plog-ph" + (part.real ? " real" : "") + (piece.hit ? " hit" : ""), part.text);
    mark.dataset.ph = withheld ? WITHHELD : part.placeholder;
    mark.title = withheld ? L("plog.withheld") : L("plog.sent_as", { placeholder: part.placeholder });
    return mark;
  }
  const span = make("span", piece.colour ? `plog-${piece.colour}` : "", piece.text);
  if (!piece.hit) return piece.colour ? span : document.createTextNode(piece.text);
  const mark = make("mark", "plog-hit");
  mark.append(piece.colour ? span : document.createTextNode(piece.text));
  return mark;
}

/** Opens the window; an error of the listing is shown as a notice and nothing opens. */
export async function cmdPrivacyLog() {
  let listing;
  try {
    listing = await call("privacy_log");
  } catch (e) {
    flash(errText(e), true);
    return;
  }
  await showOverlay("privacy-log", (root, close, signal) => buildCard(root, close, signal, listing));
}

function buildCard(root, close, signal, listing) {
  root.classList.add("plog-card");
  const state = {
    open: null, // the entry summary open now
    query: "",
    found: new Set(),
    asked: 0,
    fetched: null,
    opened: new Set(),
    picked: null,
    place: 0,
  };
  const on = (el, type, fn) => el.addEventListener(type, fn, { signal });

  const sub = make("p", "card-sub");
  const offNote = make("p", "plog-off", L("plog.off"));
  // What privacy hides in free text, and what it does not, so nobody believes more is hidden than is.
  const scope = make("p", "card-note plog-scope", L("plog.scope"));
  const filters = make("div", "plog-filters");
  const search = make("input", "plog-search");
  search.type = "search";
  search.placeholder = L("plog.search");
  search.setAttribute("aria-label", L("plog.search"));
  const onlyLabel = make("label", "plog-switch");
  const only = make("input");
  only.type = "checkbox";
  only.checked = readOnlyHid();
  onlyLabel.append(only, document.createTextNode(" " + L("plog.only_hidden")));
  filters.append(search, onlyLabel);
  const list = make("ul", "plog-list");
  const empty = make("p", "plog-empty");

  const pane = make("div", "plog-pane");
  const head = make("div", "plog-head");
  const headText = make("span", "plog-head-text");
  const revealLabel = make("label", "plog-switch");
  const reveal = make("input");
  reveal.type = "checkbox";
  revealLabel.append(reveal, document.createTextNode(" " + L("plog.reveal")));
  const revealNote = make("span", "plog-note", L("plog.reveal.note"));
  head.append(headText, revealLabel, revealNote);
  const reps = make("section", "plog-reps");
  const repsHead = make("div", "plog-reps-head");
  const repsTitle = make("strong", "", L("plog.reps"));
  const prev = button(L("plog.prev"), "plog-prev");
  const at = make("span", "plog-at");
  const next = button(L("plog.next"), "plog-next");
  repsHead.append(repsTitle, prev, at, next);
  const repsTable = make("table", "plog-reps-table");
  const also = make("p", "plog-also");
  reps.append(repsHead, repsTable, also);
  const foldLabel = make("label", "plog-switch");
  const fold = make("input");
  fold.type = "checkbox";
  fold.checked = true;
  foldLabel.append(fold, document.createTextNode(" " + L("plog.fold_only")));
  const textArea = make("div", "plog-text");
  pane.append(head, reps, foldLabel, textArea);

  const actions = make("div", "card-actions");
  const clear = button(L("plog.clear"), "danger plog-clear");
  const back = button(L("plog.back"), "plog-back");
  const done = button(L("common.done"), "primary");
  actions.append(clear, back, done);
  root.append(heading(L("plog.heading")), sub, scope, offNote, filters, list, empty, pane, actions);

  function drawHeader() {
    const n = listing.entries.length;
    sub.textContent = n
      ? L("plog.sub", { count: L("count.plog", { n }), total: countsText(listing.total), days: listing.keep_days })
      : L("plog.sub_none", { days: listing.keep_days });
    offNote.hidden = !!listing.on;
  }

  function passes(entry) {
    if (only.checked && !hidSomething(entry)) return false;
    if (!state.query) return true;
    const words = [kindText(entry), entry.model, entry.source, entry.prompt || ""].join(" ").toLowerCase();
    return words.includes(state.query) || state.found.has(entry.id);
  }

  function drawList() {
    drawHeader();
    const any = listing.entries.length > 0;
    const open = !!state.open;
    filters.hidden = !any || open;
    clear.hidden = !any || open;
    back.hidden = !open;
    pane.hidden = !open;
    list.hidden = open;
    list.replaceChildren();
    const shown = listing.entries.filter(passes);
    empty.hidden = open || shown.length > 0;
    empty.textContent = any ? L("plog.no_match") : L("plog.empty");
    if (open) return;
    for (const entry of shown) {
      const row = make("li", "plog-row");
      const text = make("div", "plog-row-text");
      text.append(make("strong", "plog-kind", kindText(entry)));
      if (entry.prompt) {
        const prompt = make("div", "plog-prompt", entry.prompt);
        prompt.title = entry.prompt;
        text.append(prompt);
      }
      text.append(make("div", "plog-meta", `${ago(entry.at)} · ${entry.model} · ${countsText(entry.counts)}`));
      const view = button(L("plog.view"), "plog-view");
      on(view, "click", () => openEntry(entry));
      row.append(text, view);
      list.append(row);
    }
  }

  function openEntry(entry) {
    state.open = entry;
    reveal.checked = false;
    fold.checked = true;
    state.opened = new Set();
    state.picked = null;
    state.place = 0;
    state.fetched = null;
    textArea.replaceChildren();
    reps.hidden = true;
    drawList();
    fetchEntry(false);
  }

  function backToList() {
    state.open = null;
    state.fetched = null;
    drawList();
    search.focus();
  }

  async function fetchEntry(keepScroll) {
    const entry = state.open;
    const scroll = textArea.scrollTop;
    let got;
    try {
      got = await call("privacy_log_entry", { id: entry.id, reveal: reveal.checked });
    } catch (e) {
      flash(errText(e), true);
      return;
    }
    if (state.open !== entry) return;
    state.fetched = got;
    headText.textContent = [kindText(got), got.model, ago(got.at), countsText(got.counts)].join(" · ");
    drawText();
    drawReplacements();
    if (keepScroll) {
      textArea.scrollTop = scroll;
      const marks = [...textArea.querySelectorAll(".plog-ph")];
      for (const m of marks) m.classList.add("flash");
      setTimeout(() => marks.forEach((m) => m.classList.remove("flash")), FLASH_MS);
    } else {
      textArea.scrollTop = 0;
      const hit = textArea.querySelector(".hit, .plog-hit");
      if (hit) putInView(hit);
    }
  }

  function drawText() {
    const lines = entryLines(state.fetched.parts, state.query);
    const marked = lines.map((line) => line.some((p) => p.part || p.hit));
    const box = make("div", "plog-lines");
    for (const step of foldPlan(marked, fold.checked, state.opened)) {
      if (step.fold !== undefined) {
        const more = button(L("plog.fold", { n: step.count }), "plog-fold");
        on(more, "click", () => {
          const scroll = textArea.scrollTop;
          state.opened.add(step.fold);
          drawText();
          textArea.scrollTop = scroll;
        });
        box.append(more);
        continue;
      }
      const row = make("div", "plog-line");
      for (const piece of lines[step.line]) row.append(pieceNode(piece));
      if (!lines[step.line].length) row.append(document.createTextNode("\u200b"));
      box.append(row);
    }
    textArea.replaceChildren(box);
    if (state.picked) markPicked(false);
  }

  function drawReplacements() {
    const rows = replacements(state.fetched.parts);
    const counts = state.fetched.counts || {};
    const left = {};
    for (const k of ["rows_withheld", "groups_withheld"]) if (Number(counts[k]) > 0) left[k] = counts[k];
    repsTable.replaceChildren();
    const headRow = make("tr");
    for (const key of ["plog.reps.sent", "plog.reps.real", "plog.reps.times"]) headRow.append(make("th", "", L(key)));
    if (rows.length) repsTable.append(headRow);
    for (const r of rows) {
      const tr = make("tr", "plog-rep" + (state.picked === r.placeholder ? " picked" : ""));
      tr.dataset.ph = r.placeholder;
      const real = r.withheld ? L("plog.withheld") : !reveal.checked ? "—" : r.real ?? L("plog.reps.unknown");
      tr.append(make("td", "plog-rep-ph", r.placeholder), make("td", "plog-rep-real", real),
        make("td", "plog-rep-times", String(r.times)));
      on(tr, "click", () => pick(r.placeholder, 1));
      repsTable.append(tr);
    }
    also.hidden = !Object.keys(left).length;
    also.textContent = also.hidden ? "" : L("plog.also", { what: countsText(left) });
    reps.hidden = !rows.length && also.hidden;
    repsHead.hidden = !rows.length;
    updatePlace();
  }

  function places() {
    return state.picked ? [...textArea.querySelectorAll(".plog-ph")].filter((m) => m.dataset.ph === state.picked) : [];
  }

  function updatePlace() {
    const n = places().length;
    const has = n > 0;
    prev.disabled = next.disabled = !has;
    at.textContent = has ? L("plog.at", { i: state.place + 1, n }) : "";
  }

  function putInView(el) {
    const top = el.getBoundingClientRect().top - textArea.getBoundingClientRect().top + textArea.scrollTop;
    textArea.scrollTop = Math.max(0, top - textArea.clientHeight / 3);
  }

  function markPicked(scroll) {
    for (const m of textArea.querySelectorAll(".plog-ph.picked, .plog-ph.current"))
      m.classList.remove("picked", "current");
    const all = places();
    all.forEach((m) => m.classList.add("picked"));
    for (const tr of repsTable.querySelectorAll(".plog-rep")) tr.classList.toggle("picked", tr.dataset.ph === state.picked);
    if (all.length) {
      state.place = ((state.place % all.length) + all.length) % all.length;
      all[state.place].classList.add("current");
      if (scroll) putInView(all[state.place]);
    }
    updatePlace();
  }

  function pick(placeholder, step) {
    if (state.picked === placeholder) state.place += step;
    else {
      state.picked = placeholder;
      state.place = 0;
    }
    markPicked(true);
  }

  let armed = null;
  on(clear, "click", async () => {
    if (!armed) {
      clear.textContent = L("common.confirm");
      armed = setTimeout(() => {
        armed = null;
        clear.textContent = L("plog.clear");
      }, CONFIRM_MS);
      return;
    }
    clearTimeout(armed);
    armed = null;
    clear.textContent = L("plog.clear");
    try {
      await call("privacy_log_clear");
    } catch (e) {
      flash(errText(e), true);
      return;
    }
    listing = { ...listing, entries: [], total: {} };
    search.value = "";
    state.query = "";
    state.found = new Set();
    flash(L("plog.cleared"));
    drawList();
  });

  let timer = null;
  on(search, "input", () => {
    clearTimeout(timer);
    timer = setTimeout(async () => {
      const query = search.value.trim().toLowerCase();
      const mine = ++state.asked;
      let ids = [];
      if (query) {
        try {
          ids = await call("privacy_log_search", { query });
        } catch (e) {
          flash(errText(e), true);
          ids = [];
        }
      }
      if (mine !== state.asked) return;
      state.query = query;
      state.found = new Set(ids);
      if (!state.open) drawList();
    }, SEARCH_MS);
  });
  signal.addEventListener("abort", () => {
    clearTimeout(timer);
    clearTimeout(armed);
  });

  on(only, "change", () => {
    try {
      localStorage.setItem(ONLY_HID, only.checked ? "1" : "0");
    } catch {
      // Not kept: the switch still works for this window.
    }
    drawList();
  });
  on(reveal, "change", () => fetchEntry(true));
  on(fold, "change", () => state.fetched && drawText());
  on(prev, "click", () => state.picked && pick(state.picked, -1));
  on(next, "click", () => state.picked && pick(state.picked, 1));
  on(back, "click", backToList);
  on(done, "click", () => close(null));

  drawList();
  (listing.entries.length ? search : done).focus();
  return { onEscape: () => (state.open ? backToList() : close(null)) };
}

provide("/privacy-log", cmdPrivacyLog);
