// The explanation of the app on screen beside its source: "explain_current_app" asks the model, which writes
// in the interface language; the text grows as "explain://text" events with this panel's own stream id
// arrive (redrawn at most every 50 ms), and the command's answer is the final text. Each bold line range of
// the explanation ("Lines 12–40", in any language) becomes a link that scrolls the source there.
import { call, canUseModel, listen } from "../core/api.js";
import { errText, L } from "../core/i18n.js";
import { md } from "../core/util.js";
import { button, make } from "../overlays.js";

const REDRAW_MS = 50;
// A bold range: a short label with a first line number and maybe a last one ("Lines 12–40", "Zeile 7").
const RANGE = /^\D{0,20}?(\d+)(?:\s*[–—-]\s*(\d+))?\D{0,3}$/;

/** Draws `text` as Markdown into `out`, its bold line ranges as links that call `toLines(first, last)`. */
export function drawExplanation(out, text, toLines) {
  out.innerHTML = md(text);
  for (const strong of out.querySelectorAll("strong")) {
    const m = RANGE.exec(strong.textContent.trim());
    if (!m) continue;
    const first = Number(m[1]);
    const last = m[2] ? Number(m[2]) : first;
    const link = button(strong.textContent, "explain-lines");
    link.title = L("explain.to_lines");
    link.addEventListener("click", () => toLines(first, last));
    strong.replaceWith(link);
  }
}

/**
 * The explanation panel for the app of task `task`: an Explain button, then the growing text. `toLines`
 * (first, last) scrolls the source view to those lines. Answers the panel, or null for a person whose role
 * may not use the model.
 */
export function explainPanel(task, toLines) {
  if (!canUseModel()) return null;
  const panel = make("section", "explain-panel");
  const start = button(L("explain.button"), "explain-start");
  const out = make("div", "explain-text");
  out.setAttribute("aria-live", "polite");
  panel.append(start, out);
  start.addEventListener("click", async () => {
    start.disabled = true;
    panel.classList.add("busy");
    out.replaceChildren(make("p", "explain-wait", L("explain.wait")));
    const stream = globalThis.crypto?.randomUUID ? crypto.randomUUID() : `${Date.now()}-${Math.random()}`;
    let pending = null;
    let timer = 0;
    const draw = () => {
      timer = 0;
      if (pending != null) drawExplanation(out, pending, toLines);
    };
    const unlisten = await listen("explain://text", ({ payload }) => {
      if (!payload || payload.id !== stream || typeof payload.text !== "string") return;
      pending = payload.text;
      if (!timer) timer = setTimeout(draw, REDRAW_MS);
    });
    try {
      const text = await call("explain_current_app", { task, language: window.i18n.lang(), stream });
      clearTimeout(timer);
      pending = null;
      drawExplanation(out, String(text || ""), toLines);
    } catch (e) {
      clearTimeout(timer);
      pending = null;
      out.replaceChildren(make("p", "explain-error", errText(e)));
    } finally {
      if (typeof unlisten === "function") unlisten();
      panel.classList.remove("busy");
      start.textContent = L("explain.again");
      start.disabled = false;
    }
  });
  return panel;
}
