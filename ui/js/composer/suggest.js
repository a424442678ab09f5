// Suggestions under the message box while a request is typed: the person's saved apps, other people's public
// apps, earlier requests, the prompt coach's offer and the completion of a `/like-app` name; and the recall of
// earlier requests with the arrow keys.
import { call, callQuietly } from "../core/api.js";
import { input, suggestEl } from "../core/dom.js";
import { errText, L } from "../core/i18n.js";
import { autosize, esc } from "../core/util.js";
import { browserVisible, frontBrowsing } from "../overlays.js";
import { flash } from "../stage/layout.js";
import { front, setSuggestionsCloser } from "../stage/tasks.js";
import { coachAsks, coachMatch, openCoach } from "./coach.js";

/** The suggestion state; `prompts` and `apps` are also read by the coach and the command button's panel. */
export const sg = { prompts: [], apps: [], publicApps: [], items: [], sel: -1, hist: -1, draft: "", recalled: false };

export const PUBLIC_WAIT = 300;
export const PUBLIC_ASKED = 20;
const MAX_ITEMS = 8;
const MAX_APPS = 3;
const MAX_LIKE = 8;
const ARROW = " → ";

let publicTimer = 0;
let publicAsked = "";
// The hooks that open apps live in the modules of the library and the gallery (set by the message box's module).
const opener = {
  openCached: async () => {},
  openPublicApp: async () => {},
  submit: async () => {},
};

/** Lets the library and gallery modules (and the sending module) take part. */
export function setSuggestHooks(given) {
  Object.assign(opener, given);
}

/** Reloads the suggestions' data; a failure keeps the previous lists. */
export async function refreshSuggestData() {
  try {
    const data = await callQuietly("get_suggest_data");
    sg.prompts = Array.isArray(data?.prompts) ? data.prompts : [];
    sg.apps = Array.isArray(data?.apps) ? data.apps : [];
    prepared.clear();
  } catch {
    // Suggestions are optional.
  }
}

/** Puts a request first among the earlier ones. */
export function rememberPrompt(text) {
  sg.prompts = [text, ...sg.prompts.filter((p) => p !== text)];
}

/** Whether a text is a slash command ("/" or "\" after leading white space). */
export function isCommand(text) {
  return /^\s*[/\\]/.test(String(text));
}

const WORD = /[\p{L}\p{N}]+/gu;
const words = (text) => String(text).toLowerCase().match(WORD) || [];

// Lower-cased texts and their words, kept per text: a keystroke scores every saved app and earlier request.
const prepared = new Map();
const PREPARED_MAX = 20000;

function prep(text) {
  let p = prepared.get(text);
  if (!p) {
    if (prepared.size > PREPARED_MAX) prepared.clear();
    const lower = String(text || "").toLowerCase();
    p = { lower, words: lower.match(WORD) || [] };
    prepared.set(text, p);
  }
  return p;
}

/** 3 when the text begins with the query, 2 when each query word begins a word of it, 1 when it holds it. */
export function score(text, query, queryWords = words(query)) {
  const { lower, words: own } = prep(text);
  if (lower.startsWith(query)) return 3;
  if (queryWords.length && queryWords.every((q) => own.some((w) => w.startsWith(q)))) return 2;
  return lower.includes(query) ? 1 : 0;
}

// The first request of an app's chain, kept per chain like the prepared texts (a keystroke looks at every app).
const firsts = new Map();
/** The first request of an app's chain ("a → b" gives "a"). */
export function firstRequest(prompt) {
  let first = firsts.get(prompt);
  if (first === undefined) {
    if (firsts.size > PREPARED_MAX) firsts.clear();
    first = String(prompt || "").split(ARROW)[0];
    firsts.set(prompt, first);
  }
  return first;
}

function escapeRegExp(s) {
  return s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
}

/** The text, escaped, with each query word in bold (found in the raw text, so "amp" never meets "&amp;"). */
export function highlight(text, queryWords) {
  text = String(text);
  if (!queryWords.length) return esc(text);
  const pattern = new RegExp(queryWords.map(escapeRegExp).sort((a, b) => b.length - a.length).join("|"), "giu");
  let out = "";
  let at = 0;
  for (const m of text.matchAll(pattern)) {
    if (!m[0]) continue;
    out += esc(text.slice(at, m.index)) + "<b>" + esc(m[0]) + "</b>";
    at = m.index + m[0].length;
  }
  return out + esc(text.slice(at));
}

const LIKE_BEFORE_CARET = /(?:^|\s)\/like-app\s+(["“”]?)([^"“”/\n\r]*)$/i;

function likeCompletions(before, caret) {
  const m = LIKE_BEFORE_CARET.exec(before);
  if (!m) return null;
  const typed = m[2].replace(/^\s+/, "").toLowerCase();
  const start = caret - m[2].length - m[1].length;
  const trimmed = typed.trim();
  const qw = words(trimmed);
  const seen = new Set();
  const out = [];
  for (const app of sg.apps) {
    const title = String(app.title || "");
    if (seen.has(title)) continue;
    if (/\s$/.test(typed) && trimmed === title.toLowerCase()) return [];
    const s = trimmed ? score(title, trimmed, qw) : 1;
    if (!s) continue;
    seen.add(title);
    out.push({ kind: "like", text: title, start, end: caret, score: s, html: highlight(title, qw) });
  }
  return stableSort(out).slice(0, MAX_LIKE);
}

const stableSort = (list) => list.map((e, i) => [e, i]).sort((a, b) => b[0].score - a[0].score || a[1] - b[1]).map(([e]) => e);

/** The entries for the box's text (caret at `caret`), as the drop-down shows them. */
export function computeSuggestions(text, caret = text.length) {
  const like = likeCompletions(text.slice(0, caret), caret);
  if (like) return like;
  const query = text.trim().toLowerCase();
  if (query.length < 2 || isCommand(query) || /[\n\r]/.test(text)) return [];
  const qw = words(query);
  const seen = new Set();
  const entries = [];

  const groups = new Map();
  for (const app of sg.apps) {
    const first = firstRequest(app.prompt);
    const s = Math.max(score(app.title, query, qw), score(first, query, qw));
    if (!s) continue;
    seen.add(prep(first).lower);
    const key = prep(app.title).lower;
    const g = groups.get(key);
    if (g) {
      g.count++;
      g.best = Math.max(g.best, s);
    } else {
      groups.set(key, { app, first, best: s, count: 1 });
    }
  }
  for (const [key, g] of groups) {
    seen.add(key);
    const title = String(g.app.title || "");
    const base = { text: title, score: g.best + 0.5, count: g.count };
    entries.push(g.count > 1 ? { kind: "apps", fill: title, ...base } : { kind: "app", id: g.app.id, fill: g.first, ...base });
  }

  for (const app of sg.publicApps) {
    const title = String(app.title || "");
    const first = firstRequest(app.prompt);
    if (seen.has(title.toLowerCase())) continue;
    const s = Math.max(score(title, query, qw), score(first, query, qw));
    if (!s) continue;
    seen.add(title.toLowerCase());
    seen.add(first.toLowerCase());
    const rating = Math.min(Number(app.rating) || 0, 5);
    entries.push({ kind: "public", app, text: title, fill: first, score: s + 0.25 + rating / 100 });
  }

  sg.prompts.forEach((p, i) => {
    const lower = prep(p).lower;
    if (lower === query || seen.has(lower) || isCommand(p)) return;
    const s = score(p, query, qw);
    if (!s) return;
    seen.add(lower);
    entries.push({ kind: "prompt", text: p, fill: p, score: s - i / 10000 });
  });

  const sorted = stableSort(entries);
  const apps = sorted.filter((e) => e.kind !== "prompt").slice(0, MAX_APPS);
  const prompts = sorted.filter((e) => e.kind === "prompt").slice(0, MAX_ITEMS - apps.length);
  // Only the rows shown are marked up: many texts may match, few are shown.
  const shown = stableSort([...apps, ...prompts]);
  for (const e of shown) e.html = highlight(e.text, qw);
  return shown;
}

function wantedPublicQuery() {
  if (sg.recalled) return "";
  const text = input.value;
  const query = text.trim().toLowerCase();
  if (query.length < 2 || isCommand(query) || /[\n\r]/.test(text)) return "";
  return query;
}

function askGallery() {
  const query = wantedPublicQuery();
  if (query === publicAsked) return;
  clearTimeout(publicTimer);
  publicAsked = query;
  if (!query) {
    sg.publicApps = [];
    return;
  }
  publicTimer = setTimeout(async () => {
    try {
      const answer = await callQuietly("list_public_apps", { query: { q: query, limit: PUBLIC_ASKED, hide_mine: true } });
      if (publicAsked !== query) return;
      sg.publicApps = Array.isArray(answer?.apps) ? answer.apps : [];
      if (document.activeElement === input && sg.sel === -1) updateSuggestions({ gallery: false });
    } catch {
      // Forgotten, so that the next key asks again.
      if (publicAsked === query) publicAsked = "";
    }
  }, PUBLIC_WAIT);
}

let coachAsked = 0;

function offerCoach() {
  if (coachAsks()) return;
  const text = input.value;
  const asked = ++coachAsked;
  Promise.resolve(coachMatch(text))
    .then((suggestion) => {
      if (!suggestion || asked !== coachAsked || input.value !== text || document.activeElement !== input) return;
      sg.items = [{ kind: "coach", suggestion, request: text, html: esc(L("suggest.coach")) }, ...sg.items.filter((e) => e.kind !== "coach")];
      if (sg.sel >= 0) sg.sel++;
      renderSuggestions();
    })
    .catch(() => {});
}

/** Recomputes and draws the suggestions for the box's text (none while a recalled request is shown). */
export function updateSuggestions({ gallery = true } = {}) {
  if (gallery) askGallery();
  sg.items = sg.recalled ? [] : computeSuggestions(input.value, input.selectionStart ?? input.value.length);
  sg.sel = -1;
  renderSuggestions();
  if (!sg.recalled) offerCoach();
}

const ICONS = { app: "▦", apps: "▦", public: "◎", like: "▦", prompt: "↺", coach: "✎" };
const HINTS = { app: "suggest.open", apps: "suggest.choose", public: "suggest.open", like: "suggest.like", prompt: "suggest.edit", coach: "suggest.coach_hint" };

function tagOf(e) {
  if (e.kind === "apps") return L("suggest.apps", { n: e.count });
  if (e.kind === "app" || e.kind === "like") return L("suggest.app");
  if (e.kind === "public") return L("suggest.public");
  return "";
}

let shownBefore = false;

function followBrowser(shown) {
  if (shown === shownBefore) return;
  shownBefore = shown;
  if (frontBrowsing()) browserVisible(!shown);
}

/** Draws the drop-down from `sg.items`; hidden when empty. */
export function renderSuggestions() {
  const list = suggestEl;
  list.replaceChildren();
  sg.items.forEach((e, i) => {
    const li = document.createElement("li");
    li.setAttribute("role", "option");
    li.className = "sg-row" + (e.kind === "coach" ? " coach" : "") + (i === sg.sel ? " sel" : "");
    li.setAttribute("aria-selected", String(i === sg.sel));
    const tag = tagOf(e);
    li.innerHTML =
      `<span class="sg-icon" aria-hidden="true">${ICONS[e.kind]}</span><span class="sg-text">${e.html}</span>` +
      (tag ? `<span class="sg-tag">${esc(tag)}</span>` : "") +
      `<span class="sg-hint">${esc(L(HINTS[e.kind]))}</span>`;
    li.addEventListener("mousedown", (ev) => {
      ev.preventDefault();
      acceptSuggestion(e);
    });
    li.addEventListener("mousemove", () => {
      if (sg.sel === i) return;
      sg.sel = i;
      markSelected();
    });
    list.append(li);
  });
  list.hidden = sg.items.length === 0;
  followBrowser(!list.hidden);
}

function markSelected() {
  [...suggestEl.children].forEach((li, i) => {
    li.classList.toggle("sel", i === sg.sel);
    li.setAttribute("aria-selected", String(i === sg.sel));
  });
  suggestEl.children[sg.sel]?.scrollIntoView({ block: "nearest" });
}

/** Moves the highlight: none, first, …, last, none again. */
export function moveSuggestion(step) {
  const n = sg.items.length;
  if (!n) return;
  const pos = sg.sel + 1; // 0 stands for "none"
  sg.sel = ((pos + step + n + 1) % (n + 1)) - 1;
  markSelected();
}

/** Empties the drop-down. */
export function closeSuggestions() {
  sg.items = [];
  sg.sel = -1;
  renderSuggestions();
}
setSuggestionsCloser(closeSuggestions);

function placeLikeName(e) {
  const name = /^[\p{L}\p{N}-]+$/u.test(e.text) ? e.text : `“${e.text}”`;
  const value = input.value;
  const head = value.slice(0, e.start) + name + " ";
  input.value = head + value.slice(e.end).replace(/^\s+/, "");
  input.setSelectionRange(head.length, head.length);
  autosize();
  updateSuggestions();
}

/** Takes an entry: opens the app, sends the request or opens the coach. */
export async function acceptSuggestion(e) {
  if (e.kind === "like") return placeLikeName(e);
  closeSuggestions();
  try {
    if (e.kind === "coach") return await openCoach(e.suggestion, e.request);
    if (e.kind === "app") {
      setBox("");
      return await opener.openCached(e.id);
    }
    if (e.kind === "public") {
      if (front.busy) throw L("msg.still_working_short");
      setBox("");
      await opener.openPublicApp(e.app);
      refreshSuggestData();
      return;
    }
    setBox(e.fill);
    await opener.submit();
  } catch (err) {
    flash(errText(err), true);
  }
}

function setBox(text) {
  input.value = text;
  autosize();
}

/** Fills an entry into the box (Tab); the coach and `/like-app` names are taken as on a click. */
export function fillSuggestion(e) {
  if (e.kind === "coach" || e.kind === "like") return acceptSuggestion(e);
  input.value = e.fill;
  input.setSelectionRange(e.fill.length, e.fill.length);
  autosize();
  updateSuggestions();
}

/** One step through earlier requests (1 older, -1 newer); answers whether it moved. */
export function browseHistory(dir) {
  if (!sg.prompts.length) return false;
  if (sg.hist === -1) {
    if (dir !== 1) return false;
    sg.draft = input.value;
  }
  const next = Math.min(sg.hist + dir, sg.prompts.length - 1);
  if (next >= 0) {
    sg.hist = next;
    input.value = sg.prompts[next];
    sg.recalled = true;
  } else {
    input.value = sg.draft;
    sg.hist = -1;
    sg.recalled = false;
  }
  autosize();
  const end = input.value.length;
  input.setSelectionRange(end, end);
  closeSuggestions();
  return true;
}

/** Whether no line break stands before the caret. */
export function caretOnFirstLine() {
  return !input.value.slice(0, input.selectionStart).includes("\n");
}

/** Whether no line break stands after the caret. */
export function caretOnLastLine() {
  return !input.value.slice(input.selectionEnd).includes("\n");
}

/**
 * The `/like-app` names of a request: `names` in order, `text` with each flag and name written as like “name”,
 * and `request`, whether something is asked besides the names.
 */
export function takeLikeApps(request) {
  const names = [];
  const flag = /(^|\s)\/like-app(?=\s|$)/gi;
  let text = "";
  let rest = "";
  let at = 0;
  let m;
  const titles = sg.apps.map((a) => words(a.title));
  while ((m = flag.exec(request))) {
    const flagStart = m.index + m[1].length;
    text += request.slice(at, flagStart);
    rest += request.slice(at, flagStart);
    let i = flagStart + m[0].length - m[1].length;
    while (i < request.length && /\s/.test(request[i])) i++;
    let name = "";
    if (/["“]/.test(request[i] || "")) {
      const close = request.slice(i + 1).search(/["”]/);
      const end = close < 0 ? request.length : i + 1 + close;
      name = request.slice(i + 1, end).trim();
      i = close < 0 ? request.length : end + 1;
    } else {
      const tail = request.slice(i);
      const runs = [...tail.matchAll(/\S+/g)];
      let take = 0;
      for (let k = 0; k < runs.length && !runs[k][0].startsWith("/"); k++) {
        if (k === 0) {
          take = 1;
          continue;
        }
        const run = runs.slice(0, k + 1).map((r) => r[0].toLowerCase());
        if (titles.some((tw) => run.every((w) => tw.some((x) => x.startsWith(w))))) take = k + 1;
        else break;
      }
      if (take) {
        const last = runs[take - 1];
        name = tail.slice(runs[0].index, last.index + last[0].length);
        i += last.index + last[0].length;
      }
    }
    if (name) {
      names.push(name);
      text += `like “${name}”`;
    }
    at = i;
    flag.lastIndex = Math.max(i, flag.lastIndex);
  }
  text += request.slice(at);
  rest += request.slice(at);
  if (!names.length) return { names, text: request, request: !!request.replace(/(^|\s)\/[\w-]+/g, " ").trim() };
  text = text.replace(/[ \t]{2,}/g, " ").trim();
  return { names, text, request: !!rest.replace(/(^|\s)\/[\w-]+/g, " ").trim() };
}
