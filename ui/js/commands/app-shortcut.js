// Saved apps outside the main window: /export-as-widget puts the app on screen on the desktop as a widget,
// /export-as-app adds it to the applications menu and the desktop as a program of its own (offered where the
// page-side API says the program can, `canExportAsApp`).
import { call } from "../core/api.js";
import { errText, L } from "../core/i18n.js";
import { button, heading, make, showOverlay } from "../overlays.js";
import { flash } from "../stage/layout.js";
import { front } from "../stage/tasks.js";
import { canExportAsApp, provide } from "./registry.js";

const hasApp = () => !!front.widget && front.appId != null;

/** /export-as-widget and App > Export to desktop widget. */
export async function cmdExportAsWidget() {
  if (!hasApp()) {
    flash(L("library.no_app"));
    return;
  }
  try {
    await call("desktop_widget_add", { task: front.id });
    flash(L("deskwidget.added_tray"));
  } catch (e) {
    flash(errText(e), true);
  }
}

// The first character a person sees in the name: a whole grapheme where the browser can say.
function firstGrapheme(text) {
  if (!text) return "";
  if (typeof Intl !== "undefined" && Intl.Segmenter) {
    for (const { segment } of new Intl.Segmenter(undefined, { granularity: "grapheme" }).segment(text)) return segment;
  }
  return String.fromCodePoint(text.codePointAt(0));
}

function themeColour(name, fallback) {
  const value = getComputedStyle(document.documentElement).getPropertyValue(name).trim();
  return value || fallback;
}

/** Draws the app's icon on a 256-pixel canvas: its initial on a rounded square in the theme's accent. */
export function drawAppIcon(canvas, name) {
  canvas.width = 256;
  canvas.height = 256;
  const g = canvas.getContext("2d");
  if (!g) return canvas;
  g.clearRect(0, 0, 256, 256);
  g.fillStyle = themeColour("--accent", "#2563eb");
  g.beginPath();
  if (g.roundRect) g.roundRect(8, 8, 240, 240, 52);
  else g.rect(8, 8, 240, 240);
  g.fill();
  const letter = firstGrapheme(name).toLocaleUpperCase();
  const emoji = /\p{Extended_Pictographic}/u.test(letter);
  g.fillStyle = themeColour("--accent-fg", "#fff");
  g.textAlign = "center";
  g.textBaseline = "middle";
  g.font = `${emoji ? 150 : 160}px "Segoe UI Emoji", "Segoe UI", system-ui, sans-serif`;
  g.fillText(letter, 128, 128 + (emoji ? 8 : 10));
  return canvas;
}

// The dialog card; resolves with {name, icon, startMenu, desktop} or null.
function shortcutCard(title) {
  return showOverlay("form", (root, close, signal) => {
    root.classList.add("app-shortcut-card");
    root.append(heading(L("appexport.title")));
    const preview = make("canvas", "app-shortcut-icon");
    preview.style.width = preview.style.height = "56px";
    const name = make("input");
    name.type = "text";
    name.maxLength = 80;
    name.value = title;
    name.setAttribute("aria-label", L("appexport.name"));
    const box = (text, checked) => {
      const label = make("label", "form-check");
      const input = make("input");
      input.type = "checkbox";
      input.checked = checked;
      label.append(input, make("span", "", text));
      return [label, input];
    };
    const [menuLabel, menuBox] = box(L("appexport.start_menu"), true);
    const [deskLabel, deskBox] = box(L("appexport.desktop"), false);
    const fields = make("div", "form-fields");
    const nameLabel = make("label", "form-field");
    nameLabel.append(make("span", "", L("appexport.name")), name);
    fields.append(nameLabel, menuLabel, deskLabel);
    const top = make("div", "app-shortcut-top");
    top.append(preview, fields);
    root.append(top, make("p", "card-note", L("appexport.note")));
    const actions = make("div", "card-actions");
    const cancel = button(L("common.cancel"));
    const add = button(L("appexport.create"), "primary");
    actions.append(cancel, add);
    root.append(actions);
    const shownName = () => name.value.trim() || title || "Brelin";
    const refresh = () => {
      drawAppIcon(preview, shownName());
      add.disabled = !name.value.trim() || (!menuBox.checked && !deskBox.checked);
    };
    for (const input of [name, menuBox, deskBox]) input.addEventListener("input", refresh, { signal });
    for (const input of [menuBox, deskBox]) input.addEventListener("change", refresh, { signal });
    refresh();
    const submit = () => {
      if (add.disabled) return;
      const icon = drawAppIcon(document.createElement("canvas"), shownName()).toDataURL("image/png");
      close({
        name: name.value.trim(),
        icon: icon.slice(icon.indexOf(",") + 1),
        startMenu: menuBox.checked,
        desktop: deskBox.checked,
      });
    };
    cancel.addEventListener("click", () => close(null), { signal });
    add.addEventListener("click", submit, { signal });
    name.focus();
    name.select();
    return { onEnter: submit };
  });
}

/** /export-as-app and App > Add to Start menu. */
export async function cmdExportAsApp() {
  if (!canExportAsApp()) {
    flash(L("appexport.unavailable"), true);
    return;
  }
  if (!hasApp()) {
    flash(L("library.no_app"));
    return;
  }
  const answer = await shortcutCard(front.widgetTitle || "");
  if (!answer) return;
  try {
    await call("app_shortcut_create", { task: front.id, ...answer });
    flash(L(answer.startMenu ? "appexport.done_start" : "appexport.done_desktop", { name: answer.name }));
  } catch (e) {
    flash(errText(e), true);
  }
}

provide("/export-as-widget", cmdExportAsWidget);
provide("/export-as-app", cmdExportAsApp);
