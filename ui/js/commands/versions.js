// Versions of the app on screen: /app-undo and /app-redo step through them (Edit > Undo and Redo), and
// /app-versions opens the versions card: the versions newest first; the chosen one's changes against the one
// before it ("app_version_diff"), or the version itself on trial in a frame of the card
// ("app_version_preview", answered by the app's stored values but never changing them); Make current makes
// an older one current again. The back end shows the version it lands on.
import { call } from "../core/api.js";
import { errText, L } from "../core/i18n.js";
import { ago } from "../core/util.js";
import { widgetSrc } from "../core/widget-src.js";
import { button, heading, make, showOverlay } from "../overlays.js";
import { flash } from "../stage/layout.js";
import { front } from "../stage/tasks.js";
import { FRAME_ALLOW, FRAME_SANDBOX } from "../widgets/frames.js";
import { watchPreview } from "../widgets/bridge.js";
import { needApp } from "./app-files.js";
import { provide } from "./registry.js";

async function step(delta) {
  needApp();
  const opened = await call("app_step", { task: front.id, delta });
  if (opened == null) flash(L(delta < 0 ? "versions.first" : "versions.last"));
}

/** /app-undo: the version before the one on screen. */
export const cmdAppUndo = () => step(-1);
/** /app-redo: the version after the one on screen. */
export const cmdAppRedo = () => step(1);

/** The lines of a version's changes, as the diff list of the card. */
function diffList(diff) {
  const list = make("ol", "version-diff");
  for (const line of diff.lines || []) {
    const tag = line.tag === "+" ? "add" : line.tag === "-" ? "del" : line.tag === "~" ? "gap" : "same";
    const li = make("li", "diff-" + tag);
    li.append(
      make("span", "diff-no", line.old == null ? "" : String(line.old)),
      make("span", "diff-no", line.new == null ? "" : String(line.new)),
      make("span", "diff-tag", line.tag === "~" ? "" : line.tag),
      make("span", "diff-text", line.text),
    );
    list.append(li);
  }
  return list;
}

/** /app-versions: the versions card of the app on screen. */
export async function cmdAppVersions() {
  needApp();
  const t = front;
  const list = await call("app_versions", { task: t.id });
  const versions = (list && list.versions) || [];
  const current = versions.find((v) => v.current);
  const space = t.appId != null ? "app-" + t.appId : null;
  const chosen = await showOverlay("versions", (root, close, signal) => {
    root.classList.add("versions");
    const rows = make("ul", "version-list");
    rows.setAttribute("role", "listbox");
    rows.setAttribute("aria-label", L("versions.list"));
    const pane = make("div", "version-pane");
    const tabs = make("div", "version-tabs");
    tabs.setAttribute("role", "tablist");
    const changesTab = button(L("versions.changes"), "version-tab");
    const tryTab = button(L("versions.try"), "version-tab");
    for (const tab of [changesTab, tryTab]) tab.setAttribute("role", "tab");
    tabs.append(changesTab, tryTab);
    const body = make("div", "version-body");
    const about = make("p", "version-about");
    pane.append(tabs, about, body);
    const main = make("div", "version-main");
    main.append(rows, pane);
    const restore = button(L("versions.restore"), "primary version-restore");
    const closeBtn = button(L("common.close"));
    const actions = make("div", "card-actions");
    actions.append(closeBtn, restore);
    root.append(heading(L("versions.heading", { title: list.title || "" })), make("p", "card-sub", L("versions.card_sub")), main, actions);

    let at = null;
    let view = "changes";
    let asked = 0;
    let stopWatch = () => {};
    const show = async () => {
      const v = at;
      const mine = ++asked;
      stopWatch();
      stopWatch = () => {};
      changesTab.setAttribute("aria-selected", String(view === "changes"));
      tryTab.setAttribute("aria-selected", String(view === "try"));
      restore.disabled = !v || v.current;
      restore.title = v && v.current ? L("versions.is_current") : "";
      body.replaceChildren();
      about.textContent = "";
      if (!v) return;
      try {
        if (view === "changes") {
          const diff = await call("app_version_diff", { task: t.id, version: v.id });
          if (mine !== asked) return;
          about.textContent =
            diff.against == null
              ? L("versions.first_made", { n: diff.version })
              : (diff.lines || []).length
                ? L("versions.against", { n: diff.version, m: diff.against })
                : L("versions.same", { n: diff.version, m: diff.against });
          body.append(diffList(diff));
        } else {
          const id = await call("app_version_preview", { task: t.id, version: v.version });
          if (mine !== asked) return;
          about.textContent = L("versions.trying", { n: v.version });
          const frame = document.createElement("iframe");
          frame.className = "version-frame";
          frame.setAttribute("sandbox", FRAME_SANDBOX);
          frame.setAttribute("allow", FRAME_ALLOW);
          frame.title = L("versions.trying", { n: v.version });
          frame.dataset.page = id;
          frame.src = widgetSrc(String(id));
          // Its calls read the app's stored values and change nothing.
          stopWatch = watchPreview(frame, { page: String(id), space: space || undefined });
          body.append(frame);
        }
      } catch (e) {
        if (mine === asked) about.textContent = errText(e);
      }
    };
    const pick = (v) => {
      at = v;
      for (const li of rows.children) li.setAttribute("aria-selected", String(li.dataset.id === String(v.id)));
      rows.querySelector('[aria-selected="true"]')?.scrollIntoView({ block: "nearest" });
      show();
    };
    for (const v of versions) {
      const li = make("li", "version-row");
      li.setAttribute("role", "option");
      li.dataset.id = String(v.id);
      li.tabIndex = -1;
      const text = make("div", "version-text");
      text.append(make("span", "version-title", L("versions.row", { n: v.version, request: v.request || v.title || "" })));
      const detail = [
        v.current ? L("versions.current") : "",
        v.created_at ? ago(v.created_at) : "",
        `+${v.lines_added} −${v.lines_removed}`,
        v.restored_from != null ? L("versions.restored_from", { n: v.restored_from }) : "",
      ].filter(Boolean);
      text.append(make("span", "version-detail", detail.join(" · ")));
      li.append(text);
      li.addEventListener("click", () => pick(v), { signal });
      rows.append(li);
    }
    rows.addEventListener(
      "keydown",
      (e) => {
        const i = versions.indexOf(at);
        if (e.key === "ArrowDown" && i < versions.length - 1) pick(versions[i + 1]);
        else if (e.key === "ArrowUp" && i > 0) pick(versions[i - 1]);
        else return;
        e.preventDefault();
      },
      { signal },
    );
    rows.tabIndex = 0;
    changesTab.addEventListener("click", () => ((view = "changes"), show()), { signal });
    tryTab.addEventListener("click", () => ((view = "try"), show()), { signal });
    restore.addEventListener("click", () => at && !at.current && close(at.id), { signal });
    closeBtn.addEventListener("click", () => close(null), { signal });
    signal.addEventListener("abort", () => stopWatch());
    if (versions.length) pick(current || versions[0]);
    rows.focus();
    return {};
  });
  if (chosen == null || (current && chosen === current.id)) return;
  await call("app_version_restore", { task: t.id, version: chosen });
}

provide("/app-undo", cmdAppUndo);
provide("/app-redo", cmdAppRedo);
provide("/app-versions", cmdAppVersions);
