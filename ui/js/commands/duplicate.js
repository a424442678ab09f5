// Copying the app on screen into a new library app: /app-duplicate New name at once; alone, and App >
// Duplicate, ask the copy's name first.
import { call } from "../core/api.js";
import { L } from "../core/i18n.js";
import { formCard } from "../overlays.js";
import { flash } from "../stage/layout.js";
import { front } from "../stage/tasks.js";
import { needApp } from "./app-files.js";
import { provide } from "./registry.js";

/** /app-duplicate New name copies the app on screen; alone it asks for the copy's name. */
export async function cmdDuplicate(arg = "") {
  needApp();
  let title = String(arg || "").trim();
  if (!title) {
    const answer = await formCard({
      heading: L("edits.duplicate_heading"),
      fields: [{ name: "title", label: L("edits.name"), value: L("edits.copy_of", { title: front.widgetTitle || "" }) }],
      submitLabel: L("edits.duplicate"),
    });
    if (!answer || !answer.title) return;
    title = answer.title;
  }
  await call("duplicate_current_app", { task: front.id, title });
  flash(L("edits.duplicated", { title }));
}

/** App > Duplicate: the card with the copy's name. */
export const cmdDuplicateDialog = () => cmdDuplicate("");

provide("/app-duplicate", cmdDuplicate);
