// Versions of the app on screen: /app-undo and /app-redo step through them (Edit > Undo and Redo), and
// /app-versions lists them to make an older one current again. The back end shows the version it lands on.
import { call } from "../core/api.js";
import { L } from "../core/i18n.js";
import { ago } from "../core/util.js";
import { picker } from "../overlays.js";
import { flash } from "../stage/layout.js";
import { front } from "../stage/tasks.js";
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

/** /app-versions: the versions of the app on screen; a chosen older one becomes current again. */
export async function cmdAppVersions() {
  needApp();
  const list = await call("app_versions", { task: front.id });
  const versions = (list && list.versions) || [];
  const current = versions.find((v) => v.current);
  const chosen = await picker({
    heading: L("versions.heading", { title: list.title || "" }),
    sub: L("versions.sub"),
    items: versions
      .slice()
      .reverse()
      .map((v) => ({
        value: v.id,
        label: L("versions.row", { n: v.version, request: v.request || v.title || "" }),
        detail: [v.created_at ? ago(v.created_at) : "", `+${v.lines_added} −${v.lines_removed}`].filter(Boolean).join(" · "),
      })),
    currentValue: current ? current.id : undefined,
    submitLabel: L("versions.restore"),
  });
  if (chosen == null || (current && chosen === current.id)) return;
  await call("app_version_restore", { task: front.id, version: chosen });
}

provide("/app-undo", cmdAppUndo);
provide("/app-redo", cmdAppRedo);
provide("/app-versions", cmdAppVersions);
