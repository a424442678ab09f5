// The page in each of its twelve languages, in headless Chromium: it boots with no key shown in place of a
// text, a local command name runs its command, and the long languages fit the message box, the menu bar and the
// settings card.
import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import vm from "node:vm";
import { bootPage, openBrowser, unavailable } from "./browser.mjs";
import { readyStatus, until } from "./stage-kit.mjs";
import { UI_ROOT, AREAS } from "../page-globals.mjs";

const CODES = ["en", "de", "de-formal", "fr", "fr-ca", "pt", "pt-informal", "pt-br", "nl", "nl-formal", "es", "es-formal"];
// Where pictures of the help card and the idle page go for a person to look at (not compared: fonts differ between machines).
const SHOTS = process.env.BRELIN_LANGUAGE_SHOTS || "";

function strings(code, areas = AREAS) {
  const out = {};
  const context = vm.createContext({ i18n: { add: (_c, _m, s) => Object.assign(out, s) } });
  for (const area of areas) {
    const file = path.join(UI_ROOT, "locales", code, area + ".js");
    vm.runInContext(fs.readFileSync(file, "utf8"), context, { filename: file });
  }
  return out;
}
const ENGLISH_KEYS = Object.keys(strings("en"));

/** Every text and translated attribute under `selector` that is an English key's name rather than a text. */
const rawKeys = (page, selector = "body") =>
  page.evaluate(
    ({ keys, selector }) => {
      const known = new Set(keys);
      const found = [];
      for (const root of document.querySelectorAll(selector)) {
        const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
        for (let n = walker.nextNode(); n; n = walker.nextNode()) {
          const t = n.data.trim();
          if (known.has(t)) found.push(t);
        }
        for (const el of [root, ...root.querySelectorAll("*")]) {
          for (const a of ["title", "placeholder", "aria-label"]) {
            const v = el.getAttribute(a);
            if (v && known.has(v.trim())) found.push(`${a}=${v}`);
          }
        }
      }
      return found;
    },
    { keys: ENGLISH_KEYS, selector },
  );

/** Elements under `selector` whose text is wider or taller than their box, so part of it is cut off or spills. */
const overflowing = (page, selector) =>
  page.evaluate((selector) => {
    const out = [];
    for (const root of document.querySelectorAll(selector)) {
      for (const el of [root, ...root.querySelectorAll("*")]) {
        if (!el.offsetParent || !el.textContent.trim()) continue;
        const style = getComputedStyle(el);
        if (style.overflowX === "visible" && style.overflowY === "visible" && el.children.length) continue;
        if (el.scrollWidth > el.clientWidth + 1 && style.overflowX !== "auto" && style.overflowX !== "scroll") {
          out.push(`${el.tagName.toLowerCase()}${el.id ? "#" + el.id : ""}.${el.className}: ${el.textContent.trim().slice(0, 60)}`);
        }
      }
    }
    return out;
  }, selector);

/** How wide the message box's placeholder is set, against the room the box has for it. */
const placeholderFit = (page) =>
  page.evaluate(() => {
    const input = document.getElementById("input");
    const style = getComputedStyle(input);
    const ctx = document.createElement("canvas").getContext("2d");
    ctx.font = `${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
    const room = input.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
    return { text: input.placeholder, width: ctx.measureText(input.placeholder).width, room };
  });

/** The top menus' labels as the bar shows them (access letters without their "&"). */
// The bar's top labels, once the boot has built it (after the first screen).
const topMenus = async (page) => {
  await page.waitForFunction(async () => ((await import("/js/menu.js")).menuBar()?.children.length ?? 0) >= 5);
  return page.evaluate(async () => {
    const { menuBar } = await import("/js/menu.js");
    return menuBar().children.map((m) => String(m.text || "").replace(/&(.)/g, "$1"));
  });
};

describe("the page in every language", { skip: unavailable || false }, () => {
  let browser;
  before(async () => {
    browser = await openBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  // What the settings card reads of the back end: a local library with two allowed sites.
  const commands = {
    get_settings: () => ({
      window_columns: 2,
      saved_apps: 3,
      library_path: "/home/ada/.local/share/Brelin/library.sqlite",
      storage: "local",
      allowed_hosts: ["api.example.com"],
      max_upload_mb: 25,
    }),
  };

  const boot = async (language, width = 1024) => {
    const booted = await bootPage(browser, { status: readyStatus({ language }), commands });
    await booted.page.setViewportSize({ width, height: 700 });
    await until(booted.page, (code) => document.documentElement.lang === code, language);
    return booted;
  };

  for (const code of CODES) {
    test(`${code}: boots with every text translated and no key shown raw`, async () => {
      const { host, page } = await boot(code);
      const english = strings("en");
      if (code !== "en") {
        const own = strings(code);
        assert.equal(await page.getAttribute("#input", "placeholder"), own["composer.placeholder"]);
        assert.notEqual(own["composer.placeholder"], english["composer.placeholder"]);
      }
      // The help card has the most texts of any card: every command's description and the keys.
      await page.fill("#input", "/help");
      await page.press("#input", "Enter");
      await page.waitForSelector(".help");
      assert.deepEqual(await rawKeys(page), []);
      if (SHOTS) {
        fs.mkdirSync(SHOTS, { recursive: true });
        await page.screenshot({ path: path.join(SHOTS, `help-${code}.png`) });
        await page.keyboard.press("Escape");
        await until(page, () => !document.querySelector(".help"));
        await page.screenshot({ path: path.join(SHOTS, `idle-${code}.png`) });
      }
      assert.deepEqual(page.errors, []);
      await page.close();
      await host.close();
    });
  }

  test("German: the local name of a command runs it, and so does its own name", async () => {
    const { host, page } = await boot("de");
    const heading = strings("de")["help.heading"];
    for (const typed of ["/hilfe", "/help"]) {
      await page.fill("#input", typed);
      await page.press("#input", "Enter");
      await page.waitForSelector(".help");
      assert.equal(await page.evaluate(() => document.querySelector(".card-head, h2").textContent.trim()), heading);
      await page.keyboard.press("Escape");
      await until(page, () => !document.querySelector(".help"));
    }
    await page.close();
    await host.close();
  });

  test("choosing German on the settings card shows the page in German from the next frame on", async () => {
    const { host, page } = await boot("en");
    const german = strings("de");
    await page.fill("#input", "/settings");
    await page.press("#input", "Enter");
    await page.waitForSelector("#card.settings select[name=language]");
    const seen = page.evaluate(
      () =>
        new Promise((resolve) => {
          new MutationObserver((_, observer) => {
            if (document.documentElement.lang !== "de") return;
            observer.disconnect();
            // Frame callbacks run before the frame is painted: what they see is the first picture in German.
            requestAnimationFrame(() =>
              resolve({
                placeholder: document.getElementById("input").placeholder,
                menu: document.getElementById("menu-btn").title,
              }),
            );
          }).observe(document.documentElement, { attributes: true, attributeFilter: ["lang"] });
        }),
    );
    await page.selectOption("#card select[name=language]", "de");
    assert.deepEqual(await seen, { placeholder: german["composer.placeholder"], menu: german["menu.aria"] });
    await until(page, (head) => document.querySelector("#card .card-head")?.textContent === head, german["settings.heading"]);
    assert.deepEqual(await rawKeys(page), []);
    assert.deepEqual(page.errors, []);
    await page.close();
    await host.close();
  });

  // The host answers "locales/<code>.js" with the language's files joined; a broken file spoils that answer,
  // and then the files come one by one, so that only the broken file's area stays English.
  const switches = [
    { name: "comes in one request", files: {}, requests: ["de.js"], english: [] },
    {
      name: "with one file broken keeps the other areas",
      files: { "/locales/de/help.js": 'i18n.add("de", null, { "help.heading": "Hilfe",' },
      requests: ["de.js", ...AREAS.map((area) => `de/${area}.js`)],
      english: ["help"],
    },
  ];
  for (const { name, files, requests, english } of switches) {
    test(`a switch to German ${name}`, async () => {
      const { host, page } = await bootPage(browser, { status: readyStatus(), commands, files });
      const loaded = await page.evaluate(async () => {
        window.i18n.set("de");
        await window.i18n.ready();
        return performance
          .getEntriesByType("resource")
          .map((e) => new URL(e.name).pathname)
          .filter((p) => p.startsWith("/locales/de"))
          .map((p) => p.slice("/locales/".length));
      });
      assert.deepEqual(loaded.sort(), requests.sort());
      for (const area of AREAS) {
        const [key] = Object.keys(strings("en", [area]));
        const want = english.includes(area) ? strings("en", [area])[key] : strings("de", [area])[key];
        assert.equal(await page.evaluate((k) => window.i18n.t(k), key), want, `${area}: ${key}`);
      }
      await page.close();
      await host.close();
    });
  }

  for (const code of ["de", "de-formal", "nl", "nl-formal", "fr", "pt-br", "es-formal"]) {
    test(`${code}: the message box, the menu bar and the settings card hold their texts at the smallest window`, async () => {
      const { host, page } = await boot(code, 640);
      const fit = await placeholderFit(page);
      assert.ok(fit.width <= fit.room, `the placeholder "${fit.text}" needs ${fit.width}px of ${fit.room}px`);
      assert.deepEqual(await overflowing(page, "#composer, #meta"), []);
      // The bar is drawn by the system at the window's width; its top labels with their padding must fit.
      const widths = await page.evaluate((labels) => {
        const ctx = document.createElement("canvas").getContext("2d");
        ctx.font = "14px sans-serif";
        return labels.map((l) => ctx.measureText(l).width + 16);
      }, await topMenus(page));
      assert.ok(widths.length >= 5);
      const total = widths.reduce((a, b) => a + b, 0);
      assert.ok(total <= 640, `the menu bar needs ${Math.round(total)}px`);
      await page.fill("#input", "/settings");
      await page.press("#input", "Enter");
      await page.waitForSelector("#card.settings select[name=language]");
      assert.deepEqual(await overflowing(page, "#card"), []);
      assert.deepEqual(await rawKeys(page, "#card"), []);
      await page.close();
      await host.close();
    });
  }
});
