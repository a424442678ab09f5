// Find and replace over the code of the View source card: every match marked, the current one marked more
// strongly and scrolled into view; replacing goes through the editor so that undo takes it back.
import { rangeOver, scrollTarget, textNodes, typeCode, visibleStretch } from "./highlight.js";

const MAX_MATCHES = 10000;
const EDGE = 40;

function highlightsAvailable() {
  return typeof Highlight === "function" && window.CSS && CSS.highlights;
}

/** A finder over the text in `pre`; `scroller` scrolls the code, `keepClear` is the gutter's width (or a function). */
export function makeFinder(pre, scroller, keepClear = 0, type = typeCode) {
  let query = "";
  let matches = []; // { start, end, range }
  let nodes = [];
  let searched = "";
  let at = -1;
  let marks = null; // this finder's { all, current } highlights
  let marked = [0, -1]; // the stretch of text whose matches carry the "find-all" mark
  let watching = null; // the scroll target while marks show
  let frame = 0;

  function collect() {
    matches = [];
    const found = textNodes(pre);
    nodes = found.nodes;
    searched = nodes.map((n) => n.node.data).join("");
    if (!query) return;
    let hay = searched;
    let needle = query;
    const lowHay = hay.toLowerCase();
    const lowNeedle = needle.toLowerCase();
    // Ignore case only where lowercasing keeps the lengths, so the offsets stay true.
    if (lowHay.length === hay.length && lowNeedle.length === needle.length) {
      hay = lowHay;
      needle = lowNeedle;
    }
    for (let i = hay.indexOf(needle); i >= 0 && matches.length < MAX_MATCHES; i = hay.indexOf(needle, i + needle.length)) {
      matches.push({ start: i, end: i + needle.length, range: rangeOver(nodes, i, i + needle.length) });
    }
  }

  // Like the code colours, only the matches near the visible part carry the mark (drawing many thousands of
  // highlight ranges is slow); scrolling marks the new part.
  function markVisible(force) {
    const length = nodes.length ? nodes[nodes.length - 1].start + nodes[nodes.length - 1].node.data.length : 0;
    const [lo, hi] = visibleStretch(pre, nodes, watching || window, length);
    if (!force && lo >= marked[0] && hi <= marked[1]) return;
    marks.all.clear();
    let i = 0;
    let j = matches.length;
    while (i < j) {
      const mid = (i + j) >> 1;
      if (matches[mid].end <= lo) i = mid + 1;
      else j = mid;
    }
    for (; i < matches.length && matches[i].start < hi; i++) marks.all.add(matches[i].range);
    marked = [lo, hi];
  }

  function onScroll() {
    cancelAnimationFrame(frame);
    frame = requestAnimationFrame(() => marks && markVisible(false));
  }

  function unwatch() {
    if (!watching) return;
    watching.removeEventListener("scroll", onScroll);
    cancelAnimationFrame(frame);
    watching = null;
  }

  function show(scroll) {
    if (highlightsAvailable()) {
      if (!marks) marks = { all: new Highlight(), current: new Highlight() };
      marks.all.priority = 1;
      marks.current.priority = 2;
      marks.current.clear();
      if (at >= 0) marks.current.add(matches[at].range);
      if (!watching && matches.length) {
        watching = scrollTarget(pre);
        watching.addEventListener("scroll", onScroll, { passive: true });
      }
      markVisible(true);
      CSS.highlights.set("find-all", marks.all);
      CSS.highlights.set("find-current", marks.current);
    }
    if (scroll && at >= 0) reveal(matches[at]);
  }

  function reveal(match) {
    const range = document.createRange();
    range.setStart(match.range.startContainer, match.range.startOffset);
    range.setEnd(match.range.endContainer, match.range.endOffset);
    const box = range.getBoundingClientRect();
    const page = scroller === document.scrollingElement || scroller === document.documentElement || scroller === document.body;
    const view = page ? { top: 0, left: 0, bottom: window.innerHeight, right: window.innerWidth } : scroller.getBoundingClientRect();
    const clear = typeof keepClear === "function" ? keepClear() : keepClear;
    let dy = 0;
    let dx = 0;
    if (box.top < view.top + EDGE || box.bottom > view.bottom - EDGE) dy = box.top - (view.top + view.bottom) / 2;
    if (box.left < view.left + clear + 8) dx = box.left - (view.left + clear + EDGE);
    else if (box.right > view.right - 8) dx = box.right - view.right + EDGE;
    if (!dx && !dy) return;
    // Absolute targets: a smooth scroll still under way is replaced, not added to.
    const target = page ? window : scroller;
    const x = (page ? window.scrollX : scroller.scrollLeft) + dx;
    const y = (page ? window.scrollY : scroller.scrollTop) + dy;
    target.scrollTo({ left: x, top: y, behavior: "smooth" });
  }

  const answer = () => ({ at, count: matches.length });

  function selectMatch(match) {
    const range = document.createRange();
    range.setStart(match.range.startContainer, match.range.startOffset);
    range.setEnd(match.range.endContainer, match.range.endOffset);
    const selection = document.getSelection();
    selection.removeAllRanges();
    selection.addRange(range);
  }

  function caretOffset() {
    const selection = document.getSelection();
    if (!selection || !selection.rangeCount) return -1;
    const r = selection.getRangeAt(0);
    const hit = nodes.find((n) => n.node === r.endContainer);
    if (hit) return hit.start + r.endOffset;
    // After an edit the node list is stale: count the text before the caret afresh.
    const before = document.createRange();
    before.selectNodeContents(pre);
    try {
      before.setEnd(r.endContainer, r.endOffset);
    } catch {
      return -1;
    }
    return before.toString().length;
  }

  return {
    search(q) {
      query = String(q ?? "");
      collect();
      at = matches.length ? 0 : -1;
      show(true);
      return answer();
    },
    step(dir = 1) {
      if (!matches.length) {
        show(false);
        return answer();
      }
      at = (((at + dir) % matches.length) + matches.length) % matches.length;
      show(true);
      return answer();
    },
    refresh() {
      if (!query) return { at: -1, count: 0 };
      collect();
      at = matches.length ? Math.min(Math.max(at, 0), matches.length - 1) : -1;
      show(false);
      return answer();
    },
    replace(text) {
      if (at < 0) {
        show(false);
        return { ...answer(), replaced: 0 };
      }
      pre.focus({ preventScroll: true });
      selectMatch(matches[at]);
      type(String(text ?? ""));
      const caret = caretOffset();
      collect();
      const next = caret < 0 ? -1 : matches.findIndex((m) => m.start >= caret);
      at = matches.length ? Math.max(next, 0) : -1;
      show(true);
      return { ...answer(), replaced: 1 };
    },
    replaceAll(text) {
      collect();
      const n = matches.length;
      if (n) {
        // One edit over the stretch from the first match to the last: quick, and one undo takes it all back.
        const first = matches[0].start;
        const last = matches[n - 1].end;
        let stretch = "";
        let pos = first;
        for (const m of matches) {
          stretch += searched.slice(pos, m.start) + String(text ?? "");
          pos = m.end;
        }
        pre.focus({ preventScroll: true });
        selectMatch({ range: rangeOver(nodes, first, last) });
        type(stretch);
        collect();
      }
      at = matches.length ? 0 : -1;
      show(false);
      return { ...answer(), replaced: n };
    },
    get state() {
      return { at, count: matches.length, query };
    },
    clear() {
      query = "";
      matches = [];
      at = -1;
      unwatch();
      if (marks) {
        marks.all.clear();
        marks.current.clear();
      }
    },
    dispose() {
      unwatch();
      if (!marks || !highlightsAvailable()) return;
      if (CSS.highlights.get("find-all") === marks.all) CSS.highlights.delete("find-all");
      if (CSS.highlights.get("find-current") === marks.current) CSS.highlights.delete("find-current");
    },
  };
}
