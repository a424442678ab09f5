// Small pictures of the sixteen built-in themes, light and dark, with the theme card open, compared with the
// committed ones (themes-shots/). BRELIN_UPDATE_SHOTS=1 writes them afresh for review.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import zlib from "node:zlib";
import { fileURLToPath } from "node:url";
import { bootStage, describeStage, until } from "./stage-kit.mjs";

const SHOTS = path.join(path.dirname(fileURLToPath(import.meta.url)), "themes-shots");
const IDS = ["brelin", "minimal", "enterprise", "fintech", "editorial", "sumi", "bauhaus", "acid", "bloom", "varnel", "wave", "ninth", "corvado", "velmora", "sage", "terracota"];
const UPDATE = process.env.BRELIN_UPDATE_SHOTS === "1";
// How far two pictures may drift (mean difference per channel, 0-255): font rasterising differs a little.
const TOLERANCE = 6;

/** The RGBA pixels of an 8-bit, non-interlaced PNG (what Chromium writes). */
export function decodePng(buffer) {
  let at = 8;
  let width = 0;
  let height = 0;
  let colourType = 0;
  const data = [];
  while (at < buffer.length) {
    const length = buffer.readUInt32BE(at);
    const type = buffer.toString("latin1", at + 4, at + 8);
    const body = buffer.subarray(at + 8, at + 8 + length);
    if (type === "IHDR") {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      colourType = body[9];
    } else if (type === "IDAT") data.push(body);
    at += 12 + length;
  }
  const channels = colourType === 6 ? 4 : 3;
  const raw = zlib.inflateSync(Buffer.concat(data));
  const stride = width * channels;
  const out = Buffer.alloc(width * height * 4);
  let prev = Buffer.alloc(stride);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = Buffer.from(raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1)));
    for (let i = 0; i < stride; i++) {
      const a = i >= channels ? line[i - channels] : 0;
      const b = prev[i];
      const c = i >= channels ? prev[i - channels] : 0;
      let add = 0;
      if (filter === 1) add = a;
      else if (filter === 2) add = b;
      else if (filter === 3) add = (a + b) >> 1;
      else if (filter === 4) {
        const p = a + b - c;
        const pa = Math.abs(p - a);
        const pb = Math.abs(p - b);
        const pc = Math.abs(p - c);
        add = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      line[i] = (line[i] + add) & 255;
    }
    for (let x = 0; x < width; x++) {
      for (let k = 0; k < 3; k++) out[(y * width + x) * 4 + k] = line[x * channels + k];
      out[(y * width + x) * 4 + 3] = channels === 4 ? line[x * channels + 3] : 255;
    }
    prev = line;
  }
  return { width, height, pixels: out };
}

function meanDifference(a, b) {
  if (a.width !== b.width || a.height !== b.height) return Infinity;
  let sum = 0;
  for (let i = 0; i < a.pixels.length; i++) if (i % 4 !== 3) sum += Math.abs(a.pixels[i] - b.pixels[i]);
  return sum / (a.width * a.height * 3);
}

describeStage("theme pictures", (browser) => {

  test("every built-in theme, light and dark, with the theme card open", async () => {
    const s = await bootStage(browser(), { commands: { get_custom_themes: () => [], public_themes: () => [] } });
    await s.page.setViewportSize({ width: 720, height: 450 });
    if (UPDATE) fs.mkdirSync(SHOTS, { recursive: true });
    const drift = [];
    for (const id of IDS) {
      for (const mode of ["light", "dark"]) {
        await s.page.evaluate(
          async ([id, mode]) => {
            window.vqThemes.setMode(mode, true);
            window.vqThemes.set(id);
          },
          [id, mode],
        );
        await until(s.page, (id) => {
          const link = document.getElementById("vq-theme-sheet");
          return link && link.sheet && link.href.endsWith(`themes/${id}.css`) && document.documentElement.dataset.theme === id;
        }, id);
        await s.page.evaluate(async () => {
          if (document.getElementById("overlay").hidden) {
            const { commandNamed } = await import("/js/commands/registry.js");
            commandNamed("/theme").run("");
          }
        });
        await until(s.page, () => !document.getElementById("overlay").hidden);
        const file = path.join(SHOTS, `${id}-${mode}.png`);
        const shot = await s.page.screenshot({ scale: "css", animations: "disabled", caret: "hide" });
        if (UPDATE) {
          fs.writeFileSync(file, shot);
          continue;
        }
        assert.ok(fs.existsSync(file), `${file} is committed`);
        const d = meanDifference(decodePng(shot), decodePng(fs.readFileSync(file)));
        if (d > TOLERANCE) drift.push(`${id}-${mode}: ${d.toFixed(1)}`);
      }
    }
    assert.deepEqual(drift, []);
    await s.close();
  });
});
