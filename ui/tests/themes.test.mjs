// The sixteen built-in theme sheets: every token in both appearances, readable contrast, font stacks that end in
// a generic family, swatches drawn from the sheets' own colours, and the same theme ids as the back end.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import vm from "node:vm";
import { UI_ROOT } from "./page-globals.mjs";

const IDS = ["brelin", "minimal", "enterprise", "fintech", "editorial", "sumi", "bauhaus", "acid", "bloom", "varnel", "wave", "ninth", "corvado", "velmora", "sage", "terracota"];
const COLOURS = ["bg", "surface", "surface-2", "fg", "muted", "border", "accent", "accent-fg", "danger"];
const GENERIC = /(sans-serif|serif|monospace|cursive|system-ui|var\(--font\))$/;

function declarations(block) {
  const out = {};
  for (const m of block.matchAll(/--([a-z0-9-]+):\s*([^;]+);/g)) out[m[1]] = m[2].trim();
  return out;
}

function sheet(id) {
  const css = fs.readFileSync(path.join(UI_ROOT, "themes", id + ".css"), "utf8");
  const scope = `html[data-theme="${id}"]`;
  const light = declarations(css.slice(css.indexOf(scope + " {"), css.indexOf("}", css.indexOf(scope + " {"))));
  const media = css.indexOf("@media (prefers-color-scheme: dark)");
  assert.ok(media > 0, id + " has a dark rule");
  const darkStart = css.indexOf(scope + " {", media);
  const dark = declarations(css.slice(darkStart, css.indexOf("}", darkStart)));
  return { css, light, dark, scope };
}

function luminance(hex) {
  let h = hex.slice(1);
  if (h.length === 3) h = [...h].map((c) => c + c).join("");
  const [r, g, b] = [0, 2, 4].map((i) => parseInt(h.slice(i, i + 2), 16) / 255).map((c) => (c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4));
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}
const contrast = (a, b) => {
  const [x, y] = [luminance(a), luminance(b)].sort((p, q) => q - p);
  return (x + 0.05) / (y + 0.05);
};

// The same drawing as the back end's theme_swatch.
function swatch(light, dark) {
  let svg = '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 84 36" width="84" height="36"><clipPath id="c"><rect width="84" height="36" rx="6"/></clipPath><g clip-path="url(#c)">';
  for (const [y, p] of [[0, light], [18, dark]]) {
    ["bg", "surface", "surface-2", "muted", "fg", "accent", "danger"].forEach((k, i) => {
      svg += `<rect x="${i * 12}" y="${y}" width="12" height="18" fill="${p[k]}"/>`;
    });
  }
  return svg + `</g><rect x=".5" y=".5" width="83" height="35" rx="5.5" fill="none" stroke="${light.border}"/></svg>`;
}

test("every sheet sets every token in both appearances, in lower-case hex", () => {
  for (const id of IDS) {
    const { light, dark, css } = sheet(id);
    for (const k of [...COLOURS, "shadow", "fire", "fire-2", "font", "serif", "mono", "slot-radius"]) assert.ok(light[k], `${id} light --${k}`);
    for (const k of [...COLOURS, "shadow", "fire", "fire-2"]) assert.ok(dark[k], `${id} dark --${k}`);
    for (const k of COLOURS) {
      assert.match(light[k], /^#[0-9a-f]{3,6}$/, `${id} light --${k}`);
      assert.match(dark[k], /^#[0-9a-f]{3,6}$/, `${id} dark --${k}`);
    }
    for (const k of ["font", "serif", "mono"]) assert.match(light[k], GENERIC, `${id} --${k}`);
    assert.match(css, /#send,\n[^{]*\.actions button\.primary \{ background: var\(--accent\); color: var\(--accent-fg\); \}/, id);
    assert.match(css, /:focus-visible \{ outline: 3px solid color-mix\(in srgb, var\(--accent\) 55%, transparent\); outline-offset: 2px; \}/, id);
  }
});

test("text, muted text, accent text and danger are readable in both appearances", () => {
  for (const id of IDS) {
    const { light, dark } = sheet(id);
    for (const [side, p] of [["light", light], ["dark", dark]]) {
      for (const text of ["fg", "muted"]) {
        for (const ground of ["bg", "surface", "surface-2"]) {
          assert.ok(contrast(p[text], p[ground]) >= 4.5, `${id} ${side}: ${text} on ${ground} ${contrast(p[text], p[ground]).toFixed(2)}`);
        }
      }
      assert.ok(contrast(p["accent-fg"], p.accent) >= 4.5, `${id} ${side}: accent-fg on accent`);
      for (const ground of ["bg", "surface"]) assert.ok(contrast(p.danger, p[ground]) >= 3, `${id} ${side}: danger on ${ground}`);
    }
  }
});

test("each swatch is drawn from its sheet's colours", () => {
  for (const id of IDS) {
    const { light, dark } = sheet(id);
    assert.equal(fs.readFileSync(path.join(UI_ROOT, "themes", id + "-swatch.svg"), "utf8"), swatch(light, dark), id);
  }
});

test("the default theme is the one the page was designed around", () => {
  const { light, dark } = sheet("brelin");
  assert.deepEqual(COLOURS.map((k) => light[k]), ["#eee9e2", "#ffffff", "#e5dfd6", "#121212", "#4b4842", "#d5cfc5", "#2b4dff", "#ffffff", "#c8321e"]);
  assert.deepEqual(COLOURS.map((k) => dark[k]), ["#0e0e0f", "#171718", "#232326", "#eee9e2", "#b3aea6", "#34312e", "#7590ff", "#0e0e0f", "#ff7a66"]);
  assert.equal(light["slot-radius"], "26px");
  assert.equal(light.shadow, "0 4px 24px rgba(0, 0, 0, .08)");
});

test("corner art files exist and the message box radius is what apps inherit", () => {
  const controller = fs.readFileSync(path.join(UI_ROOT, "theme.js"), "utf8");
  for (const m of controller.matchAll(/"([a-z]+-[a-z]+\.(?:svg|webp))"/g)) assert.ok(fs.existsSync(path.join(UI_ROOT, "themes", m[1])), m[1]);
  const radius = (id) => /#browser-view \{ border-radius: ([^;]+); \}/.exec(sheet(id).css)[1];
  assert.equal(radius("terracota"), "28px");
  assert.equal(radius("bloom"), "999px");
});

// The same table as the back end's CustomThemeId test.
test("the controller makes the back end's custom theme ids", () => {
  const window = { matchMedia: null, addEventListener() {} };
  const documentStub = {
    documentElement: { setAttribute() {}, style: {} },
    styleSheets: [],
    head: { appendChild() {} },
    createElement: () => ({ remove() {}, set textContent(v) {}, isConnected: false }),
    addEventListener() {},
  };
  const context = vm.createContext({ window, document: documentStub, localStorage: { getItem: () => null, setItem() {} } });
  vm.runInContext(fs.readFileSync(path.join(UI_ROOT, "theme.js"), "utf8"), context);
  const cases = [["Ocean Blue!", "custom-ocean-blue"], ["ocean blue", "custom-ocean-blue"], ["Ocean--Blue", "custom-ocean-blue"], ["!!!", "custom-theme"], ["Café", "custom-caf"], ["  Dusk 2 ", "custom-dusk-2"], ["Ünïcode Ärt", "custom-n-code-rt"], ["", "custom-theme"]];
  for (const [name, id] of cases) assert.equal(window.vqThemes.slug(name), id, name);
});
