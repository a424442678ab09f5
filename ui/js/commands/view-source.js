// App > Edit source: the page source of the app on screen, laid out by the back end for reading.
import { call } from "../core/api.js";
import { L } from "../core/i18n.js";
import { esc } from "../core/util.js";
import { infoCard } from "../overlays.js";
import { front } from "../stage/tasks.js";
import { needApp } from "./app-files.js";

/** App > Edit source: the page source of the app on screen, laid out for reading. */
export async function cmdViewSource() {
  needApp();
  const source = await call("current_app_source", { task: front.id });
  await infoCard(L("edits.source_heading", { title: front.widgetTitle || "" }), `<pre class="source">${esc(String(source || ""))}</pre>`, "source-card");
}
