// Escaping and the page's small Markdown. Model answers and people's words reach the page only through these:
// `md` produces nothing but p, br, pre, code, strong and em, and every other character arrives escaped.
// Imports nothing, so it loads on its own (the debug window and the tests use it as it is).

const ESCAPES = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };

/** Any value as text that is safe in element content and in quoted attribute values. */
export function esc(value) {
  return String(value).replace(/[&<>"']/g, (c) => ESCAPES[c]);
}

/** A one-line note escaped, its `back-quoted` parts shown as code (a command, a file name). */
export function escCode(value) {
  return esc(value).replace(/`([^`\n]+)`/g, "<code>$1</code>");
}

function inline(escaped) {
  return escaped
    .replace(/`([^`]+)`/g, "<code>$1</code>")
    .replace(/\*\*([^*]+)\*\*/g, "<strong>$1</strong>")
    .replace(/(^|[^*])\*([^*\s][^*]*)\*/g, "$1<em>$2</em>");
}

function prose(text) {
  let html = "";
  for (const part of text.split(/\n{2,}/)) {
    const paragraph = part.trim();
    if (paragraph) html += "<p>" + inline(esc(paragraph)).replace(/\n/g, "<br>") + "</p>";
  }
  return html;
}

function code(text) {
  const lineEnd = text.indexOf("\n");
  // The fence's first line names the language (or is empty); it is not code.
  const body = lineEnd < 0 ? text : text.slice(lineEnd + 1);
  return "<pre><code>" + esc(body) + "</code></pre>";
}

/** Markdown text to an HTML fragment: paragraphs, line breaks, fenced code, `code`, **bold** and *italics*. */
export function md(source) {
  const pieces = (source == null ? "" : String(source)).split("```");
  let html = "";
  for (let i = 0; i < pieces.length; i++) html += i % 2 === 0 ? prose(pieces[i]) : code(pieces[i]);
  return html;
}

/**
 * Where a growing Markdown text may be cut so that `md` of the two parts, joined, is `md` of the whole: after its
 * last paragraph break outside fenced code, searched from `from` (an earlier such end, or 0). A streamed answer
 * renders the part before it once and only the rest again.
 */
export function mdStableEnd(text, from = 0) {
  let end = from;
  let at = from;
  let fence = text.indexOf("```", at);
  for (;;) {
    for (let gap = text.indexOf("\n\n", at); gap >= 0 && (fence < 0 || gap < fence); gap = text.indexOf("\n\n", gap + 2))
      end = gap + 2;
    if (fence < 0) return end;
    const close = text.indexOf("```", fence + 3);
    if (close < 0) return end;
    at = close + 3;
    fence = text.indexOf("```", at);
  }
}
