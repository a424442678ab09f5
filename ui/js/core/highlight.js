// A code colourer for an app's HTML with its CSS and JavaScript: a tokenizer, not a parser. It colours what it
// recognises and leaves everything else plain. Editable code is coloured with CSS highlights, which leave the
// element's DOM alone (thousands of spans would slow every keystroke). Imports nothing of the page.

const KINDS = ["tag", "attr", "string", "number", "literal", "keyword", "fn", "comment", "meta", "punct"];

const ESCAPES = { "&": "&amp;", "<": "&lt;", ">": "&gt;" };
const NEEDS_ESCAPE = /[&<>]/;

function escText(text) {
  return NEEDS_ESCAPE.test(text) ? text.replace(/[&<>]/g, (c) => ESCAPES[c]) : text;
}

// Every colourer is a tokenizer that reports coloured runs as (kind, start, end) in source order; the HTML
// string and the CSS highlights are both drawn from those runs.

// One alternation per language: at each position the first rule that matches wins.
function scanner(rules) {
  const source = rules.map(([kind, re]) => `(?<${kind}>${re.source})`).join("|");
  return { re: new RegExp(source, "g"), kinds: rules.map(([kind]) => kind) };
}

function scan({ re, kinds }, text, from, to, emit, custom) {
  const part = from === 0 && to === text.length ? text : text.slice(from, to);
  re.lastIndex = 0;
  for (let m; (m = re.exec(part)); ) {
    if (m[0] === "") {
      re.lastIndex++;
      continue;
    }
    const start = from + m.index;
    let kind = kinds[0];
    for (const k of kinds) {
      if (m.groups[k] !== undefined) {
        kind = k;
        break;
      }
    }
    if (custom && custom[kind]) custom[kind](m, start, emit);
    else emit(kind, start, start + m[0].length);
  }
}

const STRING = /"(?:\\[\s\S]|[^"\\\n])*"|'(?:\\[\s\S]|[^'\\\n])*'/;

const JS_KEYWORDS =
  "async|await|break|case|catch|class|const|continue|debugger|default|delete|do|else|export|extends|finally|for|" +
  "from|function|get|if|import|in|instanceof|let|new|of|return|set|static|super|switch|throw|try|typeof|var|void|" +
  "while|with|yield";

const JS = scanner([
  ["comment", /\/\/[^\n]*|\/\*[\s\S]*?\*\//],
  ["string", new RegExp(STRING.source + /|`(?:\\[\s\S]|[^`\\])*`/.source)],
  ["number", /\b(?:0[xX][0-9a-fA-F_]+|\d[\d_]*(?:\.\d+)?(?:[eE][+-]?\d+)?)n?\b/],
  ["keyword", new RegExp(`\\b(?:${JS_KEYWORDS})\\b`)],
  ["literal", /\b(?:true|false|null|undefined|this|NaN|Infinity)\b/],
  ["fn", /\b[A-Za-z_$][\w$]*(?=\s*\()/],
]);

const CSS_VALUE = scanner([
  ["string", STRING],
  ["number", /#[0-9a-fA-F]{3,8}\b|-?(?:\d+\.?\d*|\.\d+)(?:%|[a-zA-Z]+)?/],
  ["keyword", /!important/],
  ["fn", /\b[\w-]+(?=\()/],
]);

// A declaration's value must end at ";" or "}", so a selector with a pseudo-class (a:hover {) is none.
const CSS_RULES = scanner([
  ["comment", /\/\*[\s\S]*?\*\//],
  ["string", STRING],
  ["keyword", /@[\w-]+/],
  ["decl", /(?<dname>--?[\w-]+|[A-Za-z][\w-]*)(?<dcolon>\s*:)(?<dvalue>[^;{}]*)(?=[;}])/],
]);

const CSS_CUSTOM = {
  decl(m, start, emit) {
    const { dname, dcolon, dvalue } = m.groups;
    emit("attr", start, start + dname.length);
    const shift = start - m.index; // from offsets in the scanned part to offsets in the source
    const valueAt = m.index + dname.length + dcolon.length;
    scan(CSS_VALUE, m.input, valueAt, valueAt + dvalue.length, (k, s, e) => emit(k, s + shift, e + shift));
  },
};

function tokensJs(text, from, to, emit) {
  scan(JS, text, from, to, emit);
}

function tokensCss(text, from, to, emit) {
  scan(CSS_RULES, text, from, to, emit, CSS_CUSTOM);
}

const ATTRS = /(\s+)([^\s"'>/=]+)(?:(\s*=\s*)("[^"]*"|'[^']*'|[^\s>]+))?/g;

const HTML = scanner([
  ["comment", /<!--[\s\S]*?-->/],
  ["meta", /<![^>]*>/],
  [
    "tag",
    /<(?<tslash>\/?)(?<tname>[A-Za-z][\w:.-]*)(?<tattrs>(?:\s+[^\s"'>/=]+(?:\s*=\s*(?:"[^"]*"|'[^']*'|[^\s>]+))?)*)(?<tend>\s*\/?>)/,
  ],
]);

const SCRIPT_TYPES = /javascript|module|babel|jsx/i;

function rawKind(groups) {
  if (groups.tslash || groups.tend.includes("/")) return null;
  const name = groups.tname.toLowerCase();
  if (name === "style") return "css";
  if (name !== "script") return null;
  const type = /\btype\s*=\s*["']?([^"'\s>]*)/i.exec(groups.tattrs);
  return !type || SCRIPT_TYPES.test(type[1]) ? "js" : "plain";
}

function emitTag(groups, start, emit) {
  const { tslash, tname, tattrs, tend } = groups;
  let at = start + 1 + tslash.length;
  emit("punct", start, at);
  emit("tag", at, (at += tname.length));
  ATTRS.lastIndex = 0;
  for (let a; (a = ATTRS.exec(tattrs)); ) {
    const nameStart = at + a.index + a[1].length;
    emit("attr", nameStart, nameStart + a[2].length);
    if (a[3] !== undefined) {
      const valueStart = nameStart + a[2].length + a[3].length;
      emit("string", valueStart, valueStart + a[4].length);
    }
  }
  at += tattrs.length;
  emit("punct", at, at + tend.length);
}

function tokensHtml(text, emit) {
  const { re, kinds } = HTML;
  re.lastIndex = 0;
  for (let m; (m = re.exec(text)); ) {
    const start = m.index;
    const groups = m.groups;
    if (groups.tname === undefined) {
      emit(groups.comment !== undefined ? kinds[0] : kinds[1], start, re.lastIndex);
      continue;
    }
    emitTag(groups, start, emit);
    const raw = rawKind(groups);
    if (!raw) continue;
    // Raw text runs to the closing tag of the same name, or to the end when there is none.
    const close = new RegExp(`</${groups.tname}\\s*>`, "ig");
    close.lastIndex = re.lastIndex;
    const end = close.exec(text);
    const stop = end ? end.index : text.length;
    if (raw === "css") tokensCss(text, re.lastIndex, stop, emit);
    else if (raw === "js") tokensJs(text, re.lastIndex, stop, emit);
    re.lastIndex = stop;
  }
}

// Escaped text with a span around each coloured run.
function render(text, tokenize) {
  const out = [];
  let last = 0;
  tokenize((kind, start, end) => {
    if (end <= start) return;
    if (start > last) out.push(escText(text.slice(last, start)));
    out.push(`<span class="hl-${kind}">`, escText(text.slice(start, end)), "</span>");
    last = end;
  });
  out.push(escText(text.slice(last)));
  return out.join("");
}

/** JavaScript source as escaped HTML with coloured spans. */
export function highlightJs(text) {
  return render(text, (emit) => tokensJs(text, 0, text.length, emit));
}

/** CSS source as escaped HTML with coloured spans. */
export function highlightCss(text) {
  return render(text, (emit) => tokensCss(text, 0, text.length, emit));
}

/** An HTML page as escaped HTML with coloured spans; style and script contents in their own colours. */
export function highlightHtml(text) {
  return render(text, (emit) => tokensHtml(text, emit));
}

// Text nodes under `root` in document order, each with the offset at which it begins in the joined text.
export function textNodes(root) {
  const nodes = [];
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  let offset = 0;
  for (let n; (n = walker.nextNode()); ) {
    nodes.push({ node: n, start: offset });
    offset += n.data.length;
  }
  return { nodes, length: offset };
}

// The node holding `offset`: the last that begins at or before it (for an end, the last that begins before it).
function locate(nodes, offset, isEnd) {
  let lo = 0;
  let hi = nodes.length - 1;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (isEnd ? nodes[mid].start < offset : nodes[mid].start <= offset) lo = mid;
    else hi = mid - 1;
  }
  const at = nodes[lo];
  return { node: at.node, offset: Math.min(offset - at.start, at.node.data.length) };
}

/** A range over the text nodes for [start, end) of their joined text; static where the browser has them. */
export function rangeOver(nodes, start, end) {
  const a = locate(nodes, start, false);
  const b = locate(nodes, end, true);
  if (typeof StaticRange === "function")
    return new StaticRange({ startContainer: a.node, startOffset: a.offset, endContainer: b.node, endOffset: b.offset });
  const r = document.createRange();
  r.setStart(a.node, a.offset);
  r.setEnd(b.node, b.offset);
  return r;
}

// Chromium's cost of drawing CSS highlights grows with the number of ranges over the laid-out text, far beyond
// the cost of making them: a 2 MB page holds some 400,000 coloured runs and would take seconds to draw. So the
// runs are kept, and only those near the visible part of the code become ranges; scrolling paints the new part.
const PAINT_MARGIN = 6000; // characters painted beyond each edge of the view
let painted = null; // { pre, nodes, kinds, starts, ends, count, lo, hi, target, onScroll, frame }

/** The element whose scrolling moves `pre`, or the window. */
export function scrollTarget(pre) {
  for (let el = pre; el && el !== document.body && el !== document.documentElement; el = el.parentElement) {
    const { overflowX, overflowY } = getComputedStyle(el);
    if (/(auto|scroll)/.test(overflowY + overflowX)) return el;
  }
  return window;
}

function offsetAt(nodes, x, y) {
  let node;
  let offset;
  if (document.caretPositionFromPoint) {
    const p = document.caretPositionFromPoint(x, y);
    if (p) ({ offsetNode: node, offset } = p);
  } else if (document.caretRangeFromPoint) {
    const r = document.caretRangeFromPoint(x, y);
    if (r) ({ startContainer: node, startOffset: offset } = r);
  }
  const hit = node && nodes.find((n) => n.node === node);
  return hit ? hit.start + offset : -1;
}

/**
 * The stretch [lo, hi) of the joined text of `nodes` that can be seen in `pre`, widened by a margin; the whole
 * text when the browser cannot tell.
 */
export function visibleStretch(pre, nodes, target, length) {
  const box = pre.getBoundingClientRect();
  const view = target === window ? { top: 0, bottom: innerHeight } : target.getBoundingClientRect();
  const top = Math.max(box.top, view.top, 0) + 1;
  const bottom = Math.min(box.bottom, view.bottom, innerHeight) - 1;
  if (bottom <= top) return [0, 0];
  const x = Math.max(box.left, 0) + 1;
  const first = offsetAt(nodes, x, top);
  const last = offsetAt(nodes, Math.min(box.right, innerWidth) - 1, bottom);
  if (first < 0 || last < 0) return [0, length];
  return [Math.max(0, Math.min(first, last) - PAINT_MARGIN), Math.max(first, last) + PAINT_MARGIN];
}

function drawStretch(state, force) {
  const [lo, hi] = visibleStretch(state.pre, state.nodes, state.target, state.length);
  if (!force && lo >= state.lo && hi <= state.hi) return;
  const highlights = Object.fromEntries(KINDS.map((k) => [k, new Highlight()]));
  // Runs are in source order; skip to the first that ends after the stretch begins.
  let i = 0;
  let j = state.count;
  while (i < j) {
    const mid = (i + j) >> 1;
    if (state.ends[mid] <= lo) i = mid + 1;
    else j = mid;
  }
  for (; i < state.count && state.starts[i] < hi; i++) {
    highlights[KINDS[state.kinds[i]]].add(rangeOver(state.nodes, state.starts[i], state.ends[i]));
  }
  for (const k of KINDS) CSS.highlights.set("hl-" + k, highlights[k]);
  state.lo = lo;
  state.hi = hi;
}

function stopPainting() {
  if (!painted) return;
  painted.target.removeEventListener("scroll", painted.onScroll);
  window.removeEventListener("resize", painted.onScroll);
  cancelAnimationFrame(painted.frame);
  painted = null;
}

/** Colours the code in `pre` with CSS highlights, leaving its DOM untouched; false without CSS highlights. */
export function paintCode(pre) {
  if (typeof Highlight !== "function" || typeof StaticRange !== "function" || !window.CSS || !CSS.highlights) return false;
  stopPainting();
  const { nodes, length } = textNodes(pre);
  const code = nodes.length === 1 ? nodes[0].node.data : nodes.map((n) => n.node.data).join("");
  // The runs are offsets into the joined text, so carriage returns (which an HTML parser would drop) keep
  // every later colour in place.
  let kinds = new Uint8Array(1024);
  let starts = new Int32Array(1024);
  let ends = new Int32Array(1024);
  let count = 0;
  const kindIndex = Object.fromEntries(KINDS.map((k, i) => [k, i]));
  if (nodes.length) {
    tokensHtml(code, (kind, start, end) => {
      if (end <= start) return;
      if (count === starts.length) {
        kinds = grown(kinds);
        starts = grown(starts);
        ends = grown(ends);
      }
      kinds[count] = kindIndex[kind];
      starts[count] = start;
      ends[count] = end;
      count++;
    });
  }
  const state = { pre, nodes, length, kinds, starts, ends, count, lo: 0, hi: -1, target: scrollTarget(pre), frame: 0 };
  state.onScroll = () => {
    cancelAnimationFrame(state.frame);
    state.frame = requestAnimationFrame(() => drawStretch(state, false));
  };
  state.target.addEventListener("scroll", state.onScroll, { passive: true });
  window.addEventListener("resize", state.onScroll, { passive: true });
  painted = state;
  drawStretch(state, true);
  return true;
}

function grown(a) {
  const b = new a.constructor(a.length * 2);
  b.set(a);
  return b;
}

/** Takes the code colours off the page. */
export function unpaintCode() {
  stopPainting();
  if (!window.CSS || !CSS.highlights) return;
  for (const k of KINDS) CSS.highlights.delete("hl-" + k);
}

let insertsPlainHtml = null;

// Whether "insertHTML" in a plain-text editable puts escaped text in as that very text with its line breaks.
function probeInsertHtml() {
  const focused = document.activeElement;
  const selection = document.getSelection();
  const saved = selection && selection.rangeCount ? selection.getRangeAt(0).cloneRange() : null;
  const probe = document.createElement("div");
  probe.style.cssText = "position:fixed;left:-9999px;top:0;opacity:0";
  probe.contentEditable = "plaintext-only";
  document.body.appendChild(probe);
  try {
    probe.focus();
    document.execCommand("insertHTML", false, "a&lt;\nb");
    return probe.textContent === "a<\nb" && !probe.querySelector("br,div,p");
  } catch {
    return false;
  } finally {
    probe.remove();
    if (focused && focused.focus) focused.focus({ preventScroll: true });
    if (saved && selection) {
      selection.removeAllRanges();
      selection.addRange(saved);
    }
  }
}

// Set while `typeCode` runs its editing commands: WebKit announces each of them as an input about to happen,
// which `keepCodePlain` must then let through rather than cancel and type again.
let typingCode = false;

/** Puts `text` in place of the selection as typing does, so the editor's own undo takes it back. */
export function typeCode(text) {
  if (typingCode) return false;
  typingCode = true;
  try {
    return typeNow(text);
  } finally {
    typingCode = false;
  }
}

function typeNow(text) {
  if (!text) return document.execCommand("delete");
  if (insertsPlainHtml === null) insertsPlainHtml = probeInsertHtml();
  if (insertsPlainHtml) return document.execCommand("insertHTML", false, escText(text));
  // WebKit's "insertText" turns a line feed into a new block element, whose break the code's text then
  // loses; its "insertLineBreak" puts a line feed character into preformatted text. The engine joins the
  // steps into one edit, so one undo still takes the whole text back.
  const lines = text.split("\n");
  if (!lines[0] && !document.getSelection()?.isCollapsed && !document.execCommand("delete")) return false;
  let ok = true;
  lines.forEach((line, i) => {
    if (i) ok = document.execCommand("insertLineBreak") && ok;
    if (line) ok = document.execCommand("insertText", false, line) && ok;
  });
  return ok;
}

const CARET_MARK = "\u{10FFFD}";

// Another route into the code (a drop, an engine's own editing) may still have left elements in it: the text
// becomes the text they show, so the lines on screen are the lines kept, and the caret stays where it was.
function flattenCode(pre) {
  if (!pre.firstElementChild) return;
  const selection = document.getSelection();
  let mark = null;
  if (selection && selection.rangeCount && pre.contains(selection.focusNode)) {
    mark = document.createTextNode(CARET_MARK);
    const at = document.createRange();
    at.setStart(selection.focusNode, selection.focusOffset);
    at.insertNode(mark);
  }
  const shown = pre.innerText;
  const caret = mark ? shown.lastIndexOf(CARET_MARK) : -1;
  pre.textContent = caret < 0 ? shown : shown.slice(0, caret) + shown.slice(caret + CARET_MARK.length);
  if (caret >= 0 && pre.firstChild) {
    const r = document.createRange();
    r.setStart(pre.firstChild, caret);
    selection.removeAllRanges();
    selection.addRange(r);
  }
}

/** Keeps an editable `pre` one plain text node: Enter and paste go in as text, not as line-break elements. */
export function keepCodePlain(pre, signal) {
  if (pre.dataset.keptPlain === "1") return;
  pre.dataset.keptPlain = "1";
  // The typing probe moves the focus: run inside the first key's input handler, it cost WebKit that key's edit.
  if (insertsPlainHtml === null) insertsPlainHtml = probeInsertHtml();
  const onInput = (e) => {
    if (typingCode) return;
    let text;
    if (e.inputType === "insertParagraph" || e.inputType === "insertLineBreak") text = "\n";
    else if (e.inputType === "insertFromPaste") {
      if (!e.dataTransfer) return;
      text = e.dataTransfer.getData("text/plain");
    } else return;
    e.preventDefault();
    typeCode(text.replace(/\r\n?/g, "\n"));
  };
  pre.addEventListener("beforeinput", onInput, { signal });
  pre.addEventListener("input", () => flattenCode(pre), { signal });
  if (signal) signal.addEventListener("abort", () => delete pre.dataset.keptPlain, { once: true });
}
