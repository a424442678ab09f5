// Pictures of the host page in the default theme, light and dark: the idle page, the active layout with the
// caption over an app frame, and an open card, compared with the committed ones of this engine (shots/chromium/).
// BRELIN_UPDATE_SHOTS=1 writes them afresh for review.
import { test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { checkPicture, settledShot } from "./pictures.mjs";
import { bootStage, describeStage, until } from "./stage-kit.mjs";

const SHOTS = path.join(path.dirname(fileURLToPath(import.meta.url)), "shots", "chromium");

// App frames load from the program's own scheme, which this browser lacks: the frame stays empty, the same in
// every run.
describeStage("page pictures", (browser) => {
  test("the idle page, an app under the caption and an open card, light and dark", async () => {
    const s = await bootStage(browser());
    await s.page.setViewportSize({ width: 960, height: 600 });
    const drift = [];
    const shoot = async (name) => {
      for (const mode of ["light", "dark"]) {
        await s.page.evaluate((mode) => window.vqThemes.setMode(mode, true), mode);
        await s.tick(600);
        await s.page.evaluate(() => document.fonts.ready);
        const shot = await settledShot(s.page, { animations: "disabled", caret: "hide" });
        const apart = checkPicture(shot, path.join(SHOTS, `${name}-${mode}.png`));
        if (apart) drift.push(apart);
      }
    };

    await shoot("idle");

    await s.push("agent://render", { task: 1, id: "w1", title: "Weather", app: null }, async () => {
      const { front } = await import("/js/stage/tasks.js");
      return front.widgetId === "w1";
    });
    await s.tick(1000);
    await until(s.page, () => !!document.querySelector("iframe.widget"), null, { what: "the app frame" });
    await s.page.evaluate(async () => {
      const { front } = await import("/js/stage/tasks.js");
      (await import("/js/stage/layout.js")).setCaption(front, { html: "Made the weather app" });
    });
    await shoot("active");

    await s.page.evaluate(async () => {
      const { commandNamed } = await import("/js/commands/registry.js");
      commandNamed("/help").run("");
    });
    await until(s.page, () => !document.getElementById("overlay").hidden, null, { what: "the card" });
    await shoot("card");

    assert.deepEqual(drift, []);
    assert.deepEqual(s.page.errors, []);
    await s.close();
  });
});
