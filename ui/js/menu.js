// The main window's menu bar. This build has the bar's frame only: File > Exit. The full bar (every menu of the
// product) is not in this build yet.
import { invoke } from "./core/api.js";
import { L } from "./core/i18n.js";

const ui = window.__BRELIN__.menu;
let built = null;

async function build() {
  const exit = await ui.MenuItem.new({ id: "exit", text: L("filemenu.exit"), accelerator: "CmdOrCtrl+Q",
    action: () => invoke("quit").catch(() => {}) });
  const file = await ui.Submenu.new({ text: L("filemenu.file"), items: [exit] });
  const bar = await ui.Menu.new({ items: [file] });
  await bar.setAsWindowMenu().catch(() => {});
  return bar;
}

/** Builds the bar once, after the interface language is known; later calls answer the same build. */
export function ensureMenu() {
  if (!built) built = build().catch(() => null);
  return built;
}
