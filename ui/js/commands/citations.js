// /citations: the sources that the app on screen cites, in a card.
import { call } from "../core/api.js";
import { L } from "../core/i18n.js";
import { esc } from "../core/util.js";
import { infoCard } from "../overlays.js";
import { flash } from "../stage/layout.js";
import { front } from "../stage/tasks.js";
import { needApp } from "./app-files.js";
import { provide } from "./registry.js";

/** /citations: the sources the app on screen cites. */
export async function cmdCitations() {
  needApp();
  const out = await call("app_citations", { task: front.id });
  const list = (out && out.citations) || [];
  if (!list.length) {
    flash(L("edits.no_citations"));
    return;
  }
  const item = (c) => {
    const text = typeof c === "string" ? c : c.title || c.url || JSON.stringify(c);
    const url = typeof c === "object" && c && typeof c.url === "string" && /^https?:\/\//i.test(c.url) ? c.url : "";
    return `<li>${esc(text)}${url && url !== text ? ` <span class="detail">${esc(url)}</span>` : ""}</li>`;
  };
  await infoCard(L("edits.citations_heading", { title: out.title || "" }), `<ol class="citations">${list.map(item).join("")}</ol>`);
}

provide("/citations", cmdCitations);
