// Pushes the words of the desktop widgets and the tray in the interface language. The theme tokens of the
// widgets join this push when the themes land; until then the widgets keep their own default look.
import { callQuietly } from "./core/api.js";
import { L } from "./core/i18n.js";

const WIDGET_LABELS = ["open", "remove", "pin", "unpin", "show", "signed_out", "locked", "failed"];

/** Sends the widgets their labels and the tray its two items; failures are ignored. */
export function pushDesktop() {
  const dark = window.matchMedia ? window.matchMedia("(prefers-color-scheme: dark)").matches : false;
  const labels = Object.fromEntries(WIDGET_LABELS.map((k) => [k, L("deskwidget." + k)]));
  callQuietly("desktop_widget_theme", { theme: { dark, labels } }).catch(() => {});
  callQuietly("set_tray_labels", { show: L("tray.show"), quit: L("tray.quit") }).catch(() => {});
}

window.i18n.onChange(() => pushDesktop());
