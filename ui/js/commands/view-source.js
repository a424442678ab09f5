// App > Edit source: the source card. The app's page source, laid out by the back end, in an editable code
// element with line numbers, coloured as it is typed; find and replace over it; Save keeps the edited page as
// a new version (the back end reopens it); Explain asks the model about the code beside it. A completed app is
// shown read-only, with the reason.
import { call, callQuietly, canCreateApps, canUseModel, listen } from "../core/api.js";
import { makeFinder } from "../core/find.js";
import { highlightHtml, keepCodePlain, paintCode, typeCode, unpaintCode } from "../core/highlight.js";
import { errText, L } from "../core/i18n.js";
import { esc, md } from "../core/util.js";
import { make, showOverlay } from "../overlays.js";
import { front } from "../stage/tasks.js";
import { needApp } from "./app-files.js";

// Larger pages stay plain: colouring them would hold up typing.
const PAINT_LIMIT = 2_000_000;
const SEARCH_MS = 150;
const REFRESH_MS = 120;
const REPAINT_MS = 400;
const EXPLAIN_MS = 50;

const button = (cls, text, primary = false) => {
  const b = make("button", cls + (primary ? " primary" : ""), text);
  b.type = "button";
  return b;
};

// A bold "Lines 12–40" (or "Line 7") of the explanation: the first line it names.
const LINES = /^Lines?\s+(\d+)/i;

/** App > Edit source: the source card of the app on screen. */
export async function cmdViewSource() {
  needApp();
  const task = front.id;
  const title = front.widgetTitle || "";
  const [source, completed] = await Promise.all([
    call("current_app_source", { task }),
    callQuietly("current_app_completed", { task }).catch(() => false),
  ]);
  const editable = completed !== true && canCreateApps();
  return showOverlay("view-source", (root, close, signal) => buildCard(root, close, signal, { task, title, source: String(source || ""), editable, completed: completed === true }));
}

function buildCard(root, close, signal, { task, title, source, editable, completed }) {
  root.classList.add("view-source");
  const heading = make("h2", "", L("edits.source_heading", { title }));
  const lock = make("p", "vs-lock", completed ? L("edits.source_locked") : "");
  lock.hidden = !completed;

  // The find bar.
  const findBox = make("input", "vs-find");
  findBox.type = "search";
  findBox.placeholder = L("edits.find");
  findBox.spellcheck = false;
  const count = make("span", "vs-count");
  const prev = button("vs-prev", L("edits.find_prev"));
  const next = button("vs-next", L("edits.find_next"));
  const replaceBox = make("input", "vs-replace");
  replaceBox.type = "text";
  replaceBox.placeholder = L("edits.replace_with");
  replaceBox.spellcheck = false;
  const replaceOne = button("vs-replace-one", L("edits.replace"));
  const replaceAll = button("vs-replace-all", L("edits.replace_all"));
  const bar = make("div", "vs-bar");
  bar.append(findBox, count, prev, next);
  if (editable) bar.append(replaceBox, replaceOne, replaceAll);

  // The code with its line numbers, in one scrolling box.
  const gutter = make("div", "vs-gutter");
  gutter.setAttribute("aria-hidden", "true");
  const pre = make("pre", "source vs-code");
  pre.textContent = source;
  pre.spellcheck = false;
  pre.setAttribute("aria-label", L("edits.code"));
  if (editable) pre.contentEditable = "plaintext-only";
  else pre.tabIndex = 0;
  const scroller = make("div", "vs-scroll");
  scroller.append(gutter, pre);
  const explainPane = make("aside", "vs-explain");
  explainPane.hidden = true;
  const body = make("div", "vs-body");
  body.append(scroller, explainPane);

  const note = make("p", "vs-note");
  note.setAttribute("role", "status");
  const explain = button("vs-explain-btn", L("edits.explain"));
  explain.hidden = !canUseModel();
  const closeBtn = button("vs-close", L("common.close"));
  const save = button("vs-save", L("common.save"), true);
  save.hidden = !editable;
  save.disabled = true;
  const actions = make("div", "card-actions");
  actions.append(explain, make("span", "spacer"), note, closeBtn, save);
  root.append(heading, lock, bar, body, actions);

  const say = (text, error = false) => {
    note.textContent = text;
    note.classList.toggle("card-error", error);
  };

  // Line numbers follow the code's lines.
  let lines = 0;
  const number = () => {
    const n = (pre.textContent.match(/\n/g) || []).length + 1;
    if (n === lines) return;
    lines = n;
    gutter.textContent = Array.from({ length: n }, (_, i) => i + 1).join("\n");
  };
  number();

  const paint = () => {
    if (pre.textContent.length > PAINT_LIMIT) return;
    if (!paintCode(pre) && !editable) pre.innerHTML = highlightHtml(pre.textContent);
  };
  paint();
  if (editable) keepCodePlain(pre, signal);
  const finder = makeFinder(pre, scroller, () => gutter.offsetWidth, typeCode);

  // Find: a search 150 ms after the last key; Enter and Find step on, Shift+Enter and Previous step back.
  let searchTimer = 0;
  let searchedFor = "";
  const show = ({ at, count: total }) => {
    count.textContent = findBox.value ? L("edits.find_count", { at: at + 1, count: total }) : "";
  };
  const searchNow = () => {
    clearTimeout(searchTimer);
    searchedFor = findBox.value;
    const found = finder.search(searchedFor);
    show(found);
    return found;
  };
  const step = (dir) => {
    if (findBox.value !== searchedFor) {
      const found = searchNow();
      // Going back from a new search lands on the last match.
      if (dir < 0 && found.count > 1) show(finder.step(-1));
      return;
    }
    show(finder.step(dir));
  };
  findBox.addEventListener("input", () => {
    clearTimeout(searchTimer);
    searchTimer = setTimeout(searchNow, SEARCH_MS);
  }, { signal });
  findBox.addEventListener("keydown", (e) => {
    if (e.key !== "Enter") return;
    e.preventDefault();
    e.stopPropagation();
    step(e.shiftKey ? -1 : 1);
  }, { signal });
  next.addEventListener("click", () => step(1), { signal });
  prev.addEventListener("click", () => step(-1), { signal });
  const replaceWith = (all) => {
    if (findBox.value !== searchedFor) searchNow();
    const done = all ? finder.replaceAll(replaceBox.value) : finder.replace(replaceBox.value);
    show(done);
    if (done.replaced) edited();
  };
  replaceOne.addEventListener("click", () => replaceWith(false), { signal });
  replaceAll.addEventListener("click", () => replaceWith(true), { signal });

  // Edits: the finder finds again once typing rests, the colours follow a little later.
  let dirty = false;
  let refreshTimer = 0;
  let paintTimer = 0;
  function edited() {
    dirty = pre.textContent !== source;
    save.disabled = !dirty;
    number();
    clearTimeout(refreshTimer);
    clearTimeout(paintTimer);
    refreshTimer = setTimeout(() => {
      if (finder.state.query) show(finder.refresh());
    }, REFRESH_MS);
    paintTimer = setTimeout(paint, REPAINT_MS);
  }
  if (editable) pre.addEventListener("input", edited, { signal });

  const finish = (value) => {
    clearTimeout(searchTimer);
    clearTimeout(refreshTimer);
    clearTimeout(paintTimer);
    stopExplaining();
    finder.dispose();
    unpaintCode();
    close(value);
  };
  const leave = async () => {
    if (dirty && !(await window.confirm(L("edits.discard_code")))) return;
    finish(null);
  };
  closeBtn.addEventListener("click", leave, { signal });

  // Save: the edited page becomes a new version; the back end reopens the app in the task.
  const saveNow = async () => {
    if (!dirty || save.disabled) return;
    save.disabled = true;
    say(L("edits.saving"));
    try {
      const opened = await call("save_current_app_source", { task, html: pre.textContent });
      if (!opened) {
        say(L("edits.no_code_changes"));
        return;
      }
      if (front.id === task) front.firstPrompt = String(opened.prompt || opened.title || "");
      finish(opened);
    } catch (e) {
      save.disabled = false;
      say(errText(e), true);
    }
  };
  save.addEventListener("click", saveNow, { signal });

  // Ctrl+F to the find box, Ctrl+S saves, Ctrl+H to the replace box.
  root.addEventListener("keydown", (e) => {
    if (!(e.ctrlKey || e.metaKey) || e.altKey) return;
    const key = e.key.toLowerCase();
    if (key === "f") findBox.focus();
    else if (key === "s" && editable) saveNow();
    else if (key === "h" && editable) replaceBox.focus();
    else return;
    e.preventDefault();
    e.stopPropagation();
  }, { signal });

  // Explain: the model's explanation grows beside the code; its "Lines …" lead to those lines.
  let stopListening = null;
  function stopExplaining() {
    if (stopListening) stopListening();
    stopListening = null;
  }
  const goToLine = (line) => {
    const height = parseFloat(getComputedStyle(pre).lineHeight) || 18;
    scroller.scrollTop = Math.max(0, (line - 1) * height - scroller.clientHeight / 3);
  };
  const drawExplanation = (text) => {
    explainPane.innerHTML = md(text);
    for (const strong of explainPane.querySelectorAll("strong")) {
      const m = LINES.exec(strong.textContent);
      if (!m) continue;
      const link = button("link vs-line", strong.textContent);
      link.addEventListener("click", () => goToLine(Number(m[1])));
      strong.replaceChildren(link);
    }
  };
  explain.addEventListener("click", async () => {
    explain.disabled = true;
    explainPane.hidden = false;
    explainPane.innerHTML = `<p class="vs-muted">${esc(L("edits.explaining"))}</p>`;
    const stream = `explain-${task}-${Date.now()}`;
    let latest = "";
    let drawTimer = 0;
    stopExplaining();
    const stop = await listen("explain://text", ({ payload }) => {
      if (!payload || payload.id !== stream) return;
      latest = String(payload.text ?? "");
      if (drawTimer) return;
      drawTimer = setTimeout(() => {
        drawTimer = 0;
        drawExplanation(latest);
      }, EXPLAIN_MS);
    });
    stopListening = stop;
    try {
      const answer = await call("explain_current_app", { task, language: window.i18n.lang(), stream });
      clearTimeout(drawTimer);
      drawExplanation(String(answer || ""));
    } catch (e) {
      clearTimeout(drawTimer);
      explainPane.innerHTML = `<p class="card-error">${esc(errText(e))}</p>`;
    } finally {
      stopExplaining();
      explain.disabled = false;
    }
  }, { signal });

  (editable ? pre : findBox).focus({ preventScroll: true });
  return { onEscape: leave };
}
