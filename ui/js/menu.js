// The main window's menu bar. This build has the bar's frame only: File > Exit, and Tools > Security for those
// who may use the Tools menu. The full bar (every menu of the product) is not in this build yet.
import { canUseTools, invoke } from "./core/api.js";
import { errText, L } from "./core/i18n.js";
import { cmdSecurity } from "./commands/security.js";
import { flash } from "./stage/layout.js";

const ui = window.__BRELIN__.menu;
let built = null;

async function build() {
  const exit = await ui.MenuItem.new({ id: "exit", text: L("filemenu.exit"), accelerator: "CmdOrCtrl+Q",
    action: () => invoke("quit").catch(() => {}) });
  const file = await ui.Submenu.new({ text: L("filemenu.file"), items: [exit] });
  const menus = [file];
  if (canUseTools()) {
    const security = await ui.MenuItem.new({ id: "security", text: L("tools.security"),
      action: () => cmdSecurity().catch((e) => flash(errText(e), true)) });
    menus.push(await ui.Submenu.new({ text: L("filemenu.tools"), items: [security] }));
  }
  const bar = await ui.Menu.new({ items: menus });
  await bar.setAsWindowMenu().catch(() => {});
  return bar;
}

/** Builds the bar once, after the interface language is known; later calls answer the same build. */
export function ensureMenu() {
  if (!built) built = build().catch(() => null);
  return built;
}
