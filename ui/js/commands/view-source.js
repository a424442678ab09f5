// App > Edit source: the page source of the app on screen, laid out by the back end for reading, with its
// lines numbered as the explanation beside it counts them (explain.js).
import { call } from "../core/api.js";
import { L } from "../core/i18n.js";
import { button, heading, make, showOverlay } from "../overlays.js";
import { front } from "../stage/tasks.js";
import { needApp } from "./app-files.js";
import { explainPanel } from "./explain.js";

/** App > Edit source: the page source of the app on screen, laid out for reading, and its explanation. */
export async function cmdViewSource() {
  needApp();
  const t = front;
  const source = String((await call("current_app_source", { task: t.id })) || "");
  await showOverlay("view-source", (root, close, signal) => {
    root.classList.add("view-source", "source-card");
    const pre = make("pre", "source");
    const lines = source.replace(/\n$/, "").split("\n");
    lines.forEach((text, i) => {
      const line = make("span", "source-line", text);
      line.dataset.n = String(i + 1);
      pre.append(line);
    });
    const toLines = (first, last) => {
      const all = pre.children;
      const from = Math.max(1, Math.min(first, all.length));
      const to = Math.max(from, Math.min(last, all.length));
      for (const el of pre.querySelectorAll(".marked")) el.classList.remove("marked");
      for (let n = from; n <= to; n++) all[n - 1].classList.add("marked");
      all[from - 1]?.scrollIntoView({ block: "start", behavior: "smooth" });
    };
    const body = make("div", "source-body");
    body.append(pre);
    const explain = explainPanel(t.id, toLines);
    if (explain) body.append(explain);
    const ok = button(L("common.close"), "primary");
    ok.addEventListener("click", () => close(null), { signal });
    const actions = make("div", "card-actions");
    actions.append(ok);
    root.append(heading(L("edits.source_heading", { title: t.widgetTitle || "" })), body, actions);
    ok.focus();
    return { onEnter: () => close(null) };
  });
}
