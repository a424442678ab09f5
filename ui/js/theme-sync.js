// The theme as the apps and the model see it: the sixteen widget tokens read from the page's computed style,
// pushed into every app frame, the desktop widgets and the tray after each change, and the seven-line
// description that goes with each request.
import { callQuietly } from "./core/api.js";
import { input } from "./core/dom.js";
import { L } from "./core/i18n.js";
import { pushTheme as pushToFrames, setRelayHooks } from "./widgets/bridge.js";

const WIDGET_LABELS = ["open", "remove", "pin", "unpin", "show", "signed_out", "locked", "failed", "stopped", "again"];
const COLOUR_TOKENS = [
  ["--bg", "--vq-bg"],
  ["--surface", "--vq-surface"],
  ["--surface-2", "--vq-surface-2"],
  ["--fg", "--vq-fg"],
  ["--muted", "--vq-muted"],
  ["--border", "--vq-border"],
  ["--accent", "--vq-accent"],
  ["--accent-fg", "--vq-accent-fg"],
  ["--danger", "--vq-danger"],
];
const FONT_TOKENS = [
  ["--font", "--vq-font"],
  ["--serif", "--vq-font-display"],
  ["--mono", "--vq-mono"],
];

const themes = () => window.vqThemes || null;

function isDark() {
  const t = themes();
  if (t) return t.isDark();
  return !!(window.matchMedia && window.matchMedia("(prefers-color-scheme: dark)").matches);
}

// The message box's shape: its radius, border width and shadow, or the defaults without one.
function shape() {
  const box = document.getElementById("composer");
  if (!box) return { radius: "12px", width: "1px", shadow: "none" };
  const s = getComputedStyle(box);
  return {
    radius: s.borderTopLeftRadius.trim() || "12px",
    width: s.borderTopWidth.trim() || "1px",
    shadow: s.boxShadow.trim() || "none",
  };
}

function colours() {
  const s = getComputedStyle(document.documentElement);
  return COLOUR_TOKENS.map(([host, token]) => [host, token, s.getPropertyValue(host).trim()]);
}

/** The dark flag and the sixteen tokens, as they are at this moment. */
export function themeTokens() {
  const s = getComputedStyle(document.documentElement);
  const dark = isDark();
  const tokens = {};
  for (const [host, token] of [...COLOUR_TOKENS, ...FONT_TOKENS]) tokens[token] = s.getPropertyValue(host).trim();
  tokens["--vq-success"] = dark ? "#4ade80" : "#15803d";
  const box = shape();
  tokens["--vq-radius"] = box.radius;
  tokens["--vq-border-width"] = box.width;
  tokens["--vq-shadow"] = box.shadow;
  return { dark, tokens };
}

// The theme as last sent to the desktop. A change of language sends it again with the new labels rather than
// reading it anew: the theme has not changed, and reading styles in the middle of the switch would make the page
// work its styles out at once, then again for the texts that the switch still changes.
let sentTheme = null;

/** Sends the desktop widgets the theme and their labels, and the tray its two items; failures are ignored. */
export function pushDesktop() {
  sendDesktop(themeTokens());
}

function sendDesktop(theme) {
  sentTheme = theme;
  const { dark, tokens } = theme;
  const labels = Object.fromEntries(WIDGET_LABELS.map((k) => [k, L("deskwidget." + k)]));
  callQuietly("desktop_widget_theme", { theme: { dark, tokens, labels } }).catch(() => {});
  callQuietly("set_tray_labels", { show: L("tray.show"), quit: L("tray.quit") }).catch(() => {});
}

/** The theme to one app frame, or to every app frame and then the desktop. */
export function pushTheme(frame) {
  if (frame) {
    pushToFrames(frame);
    return;
  }
  pushToFrames();
  pushDesktop();
}

// The brief as last written, until the theme changes. Writing it switches the page to light and to dark and
// back: each switch rewrites every style sheet (the page then keeps its own copy of each) and has the whole
// window drawn again. Written at each request, that held the request back by tens of milliseconds; so it is
// written ahead, when the person writes in the message box and stops for a moment, and not while the page is
// left alone after start-up or after a change of look.
let brief = null;
let warming = 0;
const BRIEF_WARM_MS = 150;

function forgetBrief() {
  brief = null;
  clearTimeout(warming);
  warming = 0;
}

function warmBrief() {
  if (brief !== null) return;
  clearTimeout(warming);
  warming = setTimeout(() => {
    warming = 0;
    if (brief === null) brief = writeBrief();
  }, BRIEF_WARM_MS);
}

/** The seven lines that describe the theme to the model. */
export function themeBrief() {
  if (brief === null) brief = writeBrief();
  return brief;
}

function writeBrief() {
  const t = themes();
  const entry = t ? t.list.find((x) => x.id === t.current) : null;
  let name = entry ? entry.name : "Default";
  if (entry && entry.about) name += ` (${entry.about})`;
  const dark = isDark();
  const line = (values) => values.map(([, token, value]) => `${token}: ${value};`).join(" ");
  let light = colours();
  let darkValues = light;
  if (t) {
    // The media rules are rewritten synchronously, so nothing is painted between the two reads.
    const mode = t.mode;
    t.setMode("light", true);
    light = colours();
    t.setMode("dark", true);
    darkValues = colours();
    t.setMode(mode, true);
  }
  const s = getComputedStyle(document.documentElement);
  const box = document.getElementById("composer") ? shape() : null;
  const shadow = box && box.shadow !== "none" ? box.shadow : "none (flat)";
  return [
    `Theme: ${name}. The user's appearance is currently ${dark ? "dark" : "light"}.`,
    `Light: ${line(light)}`,
    `Dark: ${line(darkValues)}`,
    `Text font (--vq-font): ${s.getPropertyValue("--font").trim()}`,
    `Display font for titles and headings (--vq-font-display): ${s.getPropertyValue("--serif").trim()}`,
    `Mono font (--vq-mono): ${s.getPropertyValue("--mono").trim()}`,
    `Shape: corner radius ${box ? box.radius : "12px"} on inputs, cards and buttons (--vq-radius), border width ${box ? box.width : "1px"} in --vq-border, shadow ${shadow}.`,
  ].join("\n");
}

setRelayHooks({ theme: themeTokens });
if (input) input.addEventListener("input", warmBrief);
if (themes()) {
  themes().onChange(() => {
    forgetBrief();
    pushTheme();
  });
} else if (window.matchMedia) {
  // Without the theme module the brief follows the system's light or dark.
  window.matchMedia("(prefers-color-scheme: dark)").addEventListener("change", forgetBrief);
}
window.i18n.onChange(() => {
  forgetBrief();
  sendDesktop(sentTheme || themeTokens());
});
forgetBrief();
