// Renaming the app on screen: /rename New name sets it; /rename alone and App > Rename show the name card,
// filled with the model's suggestion.
import { call } from "../core/api.js";
import { errText, L } from "../core/i18n.js";
import { formCard } from "../overlays.js";
import { flash } from "../stage/layout.js";
import { front } from "../stage/tasks.js";
import { needApp } from "./app-files.js";
import { provide } from "./registry.js";

/** /rename New name sets the name; /rename alone asks the model for one and lets the person change it. */
export async function cmdRename(arg = "") {
  needApp();
  let title = String(arg || "").trim();
  if (!title) {
    let suggested = front.widgetTitle || "";
    try {
      suggested = (await call("suggest_app_name", { task: front.id })) || suggested;
    } catch (e) {
      flash(errText(e), true);
    }
    const answer = await formCard({
      heading: L("edits.rename_heading"),
      fields: [{ name: "title", label: L("edits.name"), value: suggested }],
    });
    if (!answer || !answer.title) return;
    title = answer.title;
  }
  await call("rename_current_app", { task: front.id, title });
  front.widgetTitle = title;
  flash(L("edits.renamed", { title }));
}

/** App > Rename: the name card. */
export const cmdRenameDialog = () => cmdRename("");

provide("/rename", cmdRename);
