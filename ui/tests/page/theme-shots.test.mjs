// Small pictures of the sixteen built-in themes, light and dark, with the theme card open, compared with the
// committed ones (themes-shots/). BRELIN_UPDATE_SHOTS=1 writes them afresh for review.
import { test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { checkPicture, settledShot } from "./pictures.mjs";
import { bootStage, describeStage, until } from "./stage-kit.mjs";

const SHOTS = path.join(path.dirname(fileURLToPath(import.meta.url)), "themes-shots");
const IDS = ["brelin", "minimal", "enterprise", "fintech", "editorial", "sumi", "bauhaus", "acid", "bloom", "varnel", "wave", "ninth", "corvado", "velmora", "sage", "terracota"];

describeStage("theme pictures", (browser) => {

  test("every built-in theme, light and dark, with the theme card open", async () => {
    const s = await bootStage(browser(), { commands: { get_custom_themes: () => [], public_themes: () => [] } });
    await s.page.setViewportSize({ width: 720, height: 450 });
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
        const shot = await settledShot(s.page, { scale: "css", animations: "disabled", caret: "hide" });
        const apart = checkPicture(shot, path.join(SHOTS, `${id}-${mode}.png`));
        if (apart) drift.push(apart);
      }
    }
    assert.deepEqual(drift, []);
    await s.close();
  });
});
