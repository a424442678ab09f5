// Saved apps on screen. Only opening a saved app is in this build; the save, export and import commands of
// this area say that they are not available yet (the registry's stand-ins).
import { call } from "../core/api.js";
import { L } from "../core/i18n.js";
import { front } from "../stage/tasks.js";

/** Shows a saved app in the front task; it arrives through the task's events. */
export async function openCached(id) {
  if (front.busy) throw L("msg.still_working_short");
  return call("open_from_cache", { task: front.id, id });
}
