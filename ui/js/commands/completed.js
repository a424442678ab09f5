// Locking the app on screen against changes and repairs (/app-lock) and unlocking it (/app-edit).
import { call } from "../core/api.js";
import { L } from "../core/i18n.js";
import { flash } from "../stage/layout.js";
import { front } from "../stage/tasks.js";
import { needApp } from "./app-files.js";
import { provide } from "./registry.js";

async function setCompleted(completed) {
  needApp();
  await call("set_current_app_completed", { task: front.id, completed });
  front.completed = completed;
  flash(L(completed ? "edits.locked" : "edits.unlocked"));
}

/** /app-lock: no changes or repairs until /app-edit. */
export const cmdLock = () => setCompleted(true);
/** /app-edit: the locked app can be changed again. */
export const cmdEdit = () => setCompleted(false);

provide("/app-lock", cmdLock);
provide("/app-edit", cmdEdit);
