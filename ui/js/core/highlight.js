// A code colourer for an app's HTML with its CSS and JavaScript: a tokenizer, not a parser. It colours what it
// recognises and leaves everything else plain. Editable code is coloured with CSS highlights, which leave the
// element's DOM alone (thousands of spans would slow every keystroke). Imports nothing of the page.

const KINDS = ["tag", "attr", "string", "number", "literal", "keyword", "fn", "comment", "meta", "punct"];

function escText(text) {
  return text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
}

function span(kind, text) {
  return text ? `<span class="hl-${kind}">${escText(text)}</span>` : "";
}

// One alternation per language: at each position the first rule that matches wins.
function scanner(rules) {
  const source = rules.map(([kind, re]) => `(?<${kind.replace(/[^a-z]/g, "")}>${re.source})`).join("|");
  return { re: new RegExp(source, "g"), kinds: rules.map(([kind]) => kind) };
}

function run({ re, kinds }, text, paint) {
  let out = "";
  let last = 0;
  re.lastIndex = 0;
  for (let m; (m = re.exec(text)); ) {
    if (m[0] === "") {
      re.lastIndex++;
      continue;
    }
    out += escText(text.slice(last, m.index));
    const kind = kinds.find((k) => m.groups[k.replace(/[^a-z]/g, "")] !== undefined);
    out += paint(kind, m);
    last = re.lastIndex;
  }
  return out + escText(text.slice(last));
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

/** JavaScript source as escaped HTML with coloured spans. */
export function highlightJs(text) {
  return run(JS, text, (kind, m) => span(kind, m[0]));
}

/** CSS source as escaped HTML with coloured spans. */
export function highlightCss(text) {
  return run(CSS_RULES, text, (kind, m) =>
    kind === "decl"
      ? span("attr", m.groups.dname) + escText(m.groups.dcolon) + run(CSS_VALUE, m.groups.dvalue, (k, v) => span(k, v[0]))
      : span(kind, m[0]),
  );
}

const ATTRS = /(\s+)([^\s"'>/=]+)(?:(\s*=\s*)("[^"]*"|'[^']*'|[^\s>]+))?/g;

function paintTag(m) {
  let out = span("punct", "<" + m.groups.tslash) + span("tag", m.groups.tname);
  for (const a of m.groups.tattrs.matchAll(ATTRS)) {
    out += escText(a[1]) + span("attr", a[2]);
    if (a[3] !== undefined) out += escText(a[3]) + span("string", a[4]);
  }
  return out + span("punct", m.groups.tend);
}

const HTML = scanner([
  ["comment", /<!--[\s\S]*?-->/],
  ["meta", /<![^>]*>/],
  [
    "tag",
    /<(?<tslash>\/?)(?<tname>[A-Za-z][\w:.-]*)(?<tattrs>(?:\s+[^\s"'>/=]+(?:\s*=\s*(?:"[^"]*"|'[^']*'|[^\s>]+))?)*)(?<tend>\s*\/?>)/,
  ],
]);

const SCRIPT_TYPES = /javascript|module|babel|jsx/i;

function rawKind(m) {
  if (m.groups.tslash || m.groups.tend.includes("/")) return null;
  const name = m.groups.tname.toLowerCase();
  if (name === "style") return "css";
  if (name !== "script") return null;
  const type = /\btype\s*=\s*["']?([^"'\s>]*)/i.exec(m.groups.tattrs);
  return !type || SCRIPT_TYPES.test(type[1]) ? "js" : "plain";
}

/** An HTML page as escaped HTML with coloured spans; style and script contents in their own colours. */
export function highlightHtml(text) {
  const { re } = HTML;
  let out = "";
  let last = 0;
  re.lastIndex = 0;
  for (let m; (m = re.exec(text)); ) {
    out += escText(text.slice(last, m.index));
    last = re.lastIndex;
    if (m.groups.tname === undefined) {
      out += span(m.groups.comment !== undefined ? "comment" : "meta", m[0]);
      continue;
    }
    out += paintTag(m);
    const raw = rawKind(m);
    if (!raw) continue;
    // Raw text runs to the closing tag of the same name, or to the end when there is none.
    const close = new RegExp(`</${m.groups.tname}\\s*>`, "ig");
    close.lastIndex = last;
    const end = close.exec(text);
    const stop = end ? end.index : text.length;
    const body = text.slice(last, stop);
    out += raw === "css" ? highlightCss(body) : raw === "js" ? highlightJs(body) : escText(body);
    last = stop;
    re.lastIndex = stop;
  }
  return out + escText(text.slice(last));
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

/** Colours the code in `pre` with CSS highlights, leaving its DOM untouched; false without CSS highlights. */
export function paintCode(pre) {
  if (typeof Highlight !== "function" || typeof StaticRange !== "function" || !window.CSS || !CSS.highlights) return false;
  const { nodes } = textNodes(pre);
  const code = nodes.map((n) => n.node.data).join("");
  const highlights = Object.fromEntries(KINDS.map((k) => [k, new Highlight()]));
  if (nodes.length) {
    // The HTML parser drops carriage returns, which would shift every later offset.
    const template = document.createElement("template");
    template.innerHTML = highlightHtml(code.replace(/\r/g, " "));
    const walker = document.createTreeWalker(template.content, NodeFilter.SHOW_TEXT);
    let offset = 0;
    for (let n; (n = walker.nextNode()); ) {
      const end = offset + n.data.length;
      const kind = n.parentNode.className ? n.parentNode.className.slice(3) : "";
      if (highlights[kind] && end > offset) highlights[kind].add(rangeOver(nodes, offset, end));
      offset = end;
    }
  }
  for (const k of KINDS) CSS.highlights.set("hl-" + k, highlights[k]);
  return true;
}

/** Takes the code colours off the page. */
export function unpaintCode() {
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

/** Puts `text` in place of the selection as typing does, so the editor's own undo takes it back. */
export function typeCode(text) {
  if (!text) return document.execCommand("delete");
  if (insertsPlainHtml === null) insertsPlainHtml = probeInsertHtml();
  return insertsPlainHtml ? document.execCommand("insertHTML", false, escText(text)) : document.execCommand("insertText", false, text);
}

/** Keeps an editable `pre` one plain text node: Enter and paste go in as text, not as line-break elements. */
export function keepCodePlain(pre, signal) {
  if (pre.dataset.keptPlain === "1") return;
  pre.dataset.keptPlain = "1";
  const onInput = (e) => {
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
  if (signal) signal.addEventListener("abort", () => delete pre.dataset.keptPlain, { once: true });
}
