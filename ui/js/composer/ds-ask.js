// The design-system question above the message box: from the person's second app on, while no app is on the
// stage, it offers the design systems as chips until one is picked or the person skips it. Optional: any
// failure simply hides it, and it never holds a request back.
import { call, canCreateApps, status } from "../core/api.js";
import { app } from "../core/dom.js";
import { L } from "../core/i18n.js";
import { flash } from "../stage/layout.js";
import { front } from "../stage/tasks.js";

let answered = false;
let generation = 0;
let strip = null;

function signedOut() {
  const auth = status && status.auth;
  return !!(auth && auth.required && !auth.signed_in);
}

// Something is on the stage once the layout docks (a request sent, an app opened): the question goes then, before
// the app arrives, so the stage does not change size again under a new app.
function stageTaken() {
  return app.classList.contains("active") || !!(front && front.widget);
}

function hide() {
  if (strip) strip.hidden = true;
}

function makeStrip() {
  if (strip) return strip;
  strip = document.createElement("div");
  strip.id = "ds-ask";
  strip.hidden = true;
  const box = document.querySelector(".composer-wrap") || document.getElementById("dock");
  box.parentNode.insertBefore(strip, box);
  // Its buttons do not take the focus from the message box.
  strip.addEventListener("mousedown", (e) => e.preventDefault());
  return strip;
}

function chipButton(text, title, run, dot) {
  const b = document.createElement("button");
  b.type = "button";
  b.className = "ds-ask-chip";
  b.tabIndex = -1;
  if (dot) {
    const d = document.createElement("span");
    d.className = "ds-ask-dot";
    d.style.background = dot;
    b.append(d);
  }
  b.append(document.createTextNode(text));
  if (title) b.title = title;
  b.addEventListener("click", run);
  return b;
}

async function choose(args, message) {
  try {
    await call("set_design_system_choice", args);
    answered = true;
    hide();
    flash(message);
  } catch (e) {
    flash(e, true);
  }
}

let shownSystems = null;

function show(systems) {
  shownSystems = systems;
  const el = makeStrip();
  el.replaceChildren();
  const q = document.createElement("span");
  q.className = "ds-ask-question";
  q.textContent = L("dsask.question");
  el.append(q);
  for (const d of systems.slice(0, 8)) {
    const dot = d.colors && d.colors[0] && /^#[0-9a-fA-F]{3,8}$/.test(d.colors[0].value) ? d.colors[0].value : "";
    el.append(chipButton(d.name, d.about || d.name, () => choose({ selected: d.id }, L("ds.chosen", { name: d.name })), dot));
  }
  el.append(
    chipButton(L("dsask.more"), "", async () => {
      const { cmdDesignSystems } = await import("../commands/design-systems.js");
      await cmdDesignSystems();
      syncDsAsk();
    }),
    chipButton(L("dsask.skip"), "", () => choose({ skipped: true }, L("dsask.skipped"))),
  );
  el.hidden = false;
}

/** Shows or hides the design-system question for the stage as it is now. */
export async function syncDsAsk() {
  const mine = ++generation;
  if (answered || stageTaken() || !canCreateApps() || signedOut()) {
    hide();
    return;
  }
  let choice;
  let systems;
  let apps;
  try {
    [choice, systems, apps] = await Promise.all([
      call("get_design_system_choice"),
      call("get_design_systems"),
      call("list_app_briefs", { limit: 1 }),
    ]);
  } catch {
    if (mine === generation) hide();
    return;
  }
  if (mine !== generation) return; // a newer check has started
  if (choice && (choice.selected || choice.skipped)) {
    answered = true;
    hide();
    return;
  }
  const hasApp = Array.isArray(apps) ? apps.length > 0 : !!(apps && ((apps.items || apps.apps || []).length || apps.total));
  if (!hasApp || !Array.isArray(systems) || !systems.length || stageTaken()) {
    hide();
    return;
  }
  show(systems);
}

window.addEventListener("vq-ds-choice", () => {
  answered = false;
  syncDsAsk();
});
// The question follows the layout: asked again when the stage empties, gone the moment it docks.
let wasActive = app.classList.contains("active");
new MutationObserver(() => {
  const active = app.classList.contains("active");
  if (active === wasActive) return;
  wasActive = active;
  syncDsAsk();
}).observe(app, { attributes: true, attributeFilter: ["class"] });

// The question on screen is asked again in the new language.
window.i18n.onChange(() => {
  if (strip && !strip.hidden && shownSystems) show(shownSystems);
});
