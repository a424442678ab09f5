// The theme controller, the theme commands, the tokens apps receive and the design-system question, in headless
// Chromium against the test host.
import { test } from "node:test";
import assert from "node:assert/strict";
import { bootStage, describeStage, stageState, startTurn, until, passAppWait } from "./stage-kit.mjs";

const PALETTE = { bg: "#ffffff", surface: "#f4f4f4", surface_2: "#e8e8e8", fg: "#111111", muted: "#555555", border: "#dddddd", accent: "#2b4dff", accent_fg: "#ffffff", danger: "#c8321e" };
const DARK = { ...PALETTE, bg: "#101010", fg: "#eeeeee", accent: "#7590ff" };

function theme(name, over = {}) {
  return {
    id: "custom-" + name.toLowerCase().replace(/[^a-z0-9]+/g, "-"),
    name,
    about: "",
    light: PALETTE,
    dark: DARK,
    font: "Inter, sans-serif",
    display_font: "Inter, sans-serif",
    mono_font: "monospace",
    radius: 10,
    shadow: "soft",
    logo: null,
    logo_opacity: 0.9,
    swatch: "",
    ...over,
  };
}

const looks = (answers = {}) => ({
  get_custom_themes: (args) => answers.customs ?? args.local,
  public_themes: () => answers.publics ?? [],
  delete_custom_theme: (args) => (answers.customs || []).filter((t) => t.id !== args.id),
  get_design_system_choice: () => answers.choice ?? { selected: null, skipped: false },
  get_design_systems: () => answers.systems ?? [],
  set_design_system_choice: (args) => ({ selected: args.selected ?? null, skipped: !!args.skipped }),
  list_app_briefs: () => answers.apps ?? [],
  ...answers.commands,
});

const storage = (values) => `(() => { const v = ${JSON.stringify(values)}; for (const k in v) localStorage.setItem(k, v[k]); })()`;

describeStage("themes", (browser) => {

  test("a stored theme that no longer exists starts the page on the default", async () => {
    const s = await bootStage(browser(), { commands: looks(), init: storage({ "moxalt-theme": "custom-gone" }) });
    const state = await s.page.evaluate(() => ({ attr: document.documentElement.dataset.theme, current: window.vqThemes.current }));
    assert.deepEqual(state, { attr: "brelin", current: "brelin" });
    await s.close();
  });

  test("forced dark reaches a sheet added later, and system restores every rule", async () => {
    const s = await bootStage(browser(), { commands: looks() });
    await s.page.evaluate(() => window.vqThemes.setMode("dark"));
    await s.page.evaluate(() => {
      const style = document.createElement("style");
      style.textContent = "@media (prefers-color-scheme: dark) { #probe { color: red; } }";
      document.head.appendChild(style);
      window.__probe = style;
    });
    await until(s.page, () => window.__probe.sheet.cssRules[0].media.mediaText === "all");
    const dark = await s.page.evaluate(() => ({
      text: window.__probe.sheet.cssRules[0].media.mediaText,
      isDark: window.vqThemes.isDark(),
      mode: document.documentElement.dataset.mode,
    }));
    assert.deepEqual(dark, { text: "all", isDark: true, mode: "dark" });
    await s.page.evaluate(() => window.vqThemes.setMode("system"));
    const system = await s.page.evaluate(() => window.__probe.sheet.cssRules[0].media.mediaText);
    assert.equal(system.replace(/\s+/g, ""), "(prefers-color-scheme:dark)");
    const all = await s.page.evaluate(() =>
      [...document.styleSheets].flatMap((sheet) => [...sheet.cssRules].filter((r) => r.media).map((r) => r.media.mediaText)),
    );
    assert.ok(all.every((t) => t !== "all" && t !== "not all"), all.join(" | "));
    assert.equal(await s.page.evaluate(() => window.vqThemes.setMode("sepia")), false);
    await s.close();
  });

  // Reading a sheet's rules makes the engine build and keep an object for each of them, over a thousand for the
  // page's own sheet: a page in the system's looks has no condition to rewrite and must not read them.
  const countRuleReads = `(() => {
    const own = Object.getOwnPropertyDescriptor(CSSStyleSheet.prototype, "cssRules");
    window.__ruleReads = 0;
    Object.defineProperty(CSSStyleSheet.prototype, "cssRules", {
      configurable: true,
      get() {
        window.__ruleReads++;
        return own.get.call(this);
      },
    });
  })()`;
  // The conditions of the page's top-level media rules, white space removed.
  const conditions = () =>
    [...document.styleSheets].flatMap((sheet) =>
      [...sheet.cssRules].filter((r) => r.type === 4).map((r) => r.media.mediaText.replace(/\s+/g, "")),
    );

  test("the system's looks start without reading any sheet's rules; the first forcing rewrites them", async () => {
    const s = await bootStage(browser(), { commands: looks(), init: countRuleReads });
    assert.equal(await s.page.evaluate(() => window.__ruleReads), 0);
    await s.page.evaluate(() => window.vqThemes.setMode("dark"));
    assert.ok((await s.page.evaluate(conditions)).includes("all"));
    await s.page.evaluate(() => window.vqThemes.setMode("system"));
    const back = await s.page.evaluate(conditions);
    assert.ok(back.includes("(prefers-color-scheme:dark)"));
    assert.deepEqual(back.filter((t) => t === "all" || t === "not all"), []);
    await s.close();
  });

  for (const [stored, forcedTo] of [
    [{ "moxalt-mode": "dark" }, "all"],
    [{ "moxalt-mode": "light" }, "not all"],
    [{ "moxalt-motion": "on" }, "all"],
  ]) {
    test(`a forcing stored by an earlier run is in force from the start: ${JSON.stringify(stored)}`, async () => {
      const s = await bootStage(browser(), { commands: looks(), init: storage(stored) });
      assert.ok((await s.page.evaluate(conditions)).includes(forcedTo.replace(/\s+/g, "")));
      await s.close();
    });
  }

  test("hostile theme objects style and run nothing", async () => {
    const svg = btoa('<svg xmlns="http://www.w3.org/2000/svg" onload="window.__owned=1"></svg>');
    const hostile = [
      theme("Red", { light: { ...PALETTE, fg: "red;}" } }),
      theme("Brace", { font: "a}b" }),
      theme("Open", { font: 'Inter"' }),
      theme("Single", { display_font: "'Inter, sans-serif" }),
      theme("Quote", { logo: 'data:image/png;base64,AAAA");} body{display:none' }),
      { ...theme("Public"), id: "public-X" },
      theme("Svg", { logo: "data:image/svg+xml;base64," + svg }),
    ];
    const s = await bootStage(browser(), { commands: looks({ customs: hostile, publics: [{ ...theme("P"), id: "public-X" }] }) });
    await until(s.page, () => window.vqThemes.customs.length > 0);
    const state = await s.page.evaluate(() => {
      const t = window.vqThemes;
      const ids = t.list.map((x) => x.id);
      const set = t.set("custom-svg");
      return { ids: ids.filter((id) => !/^[a-z]+$/.test(id)), set, owned: !!window.__owned, css: document.getElementById("vq-theme-object")?.textContent || "" };
    });
    assert.deepEqual(state.ids, ["custom-quote", "custom-svg"], "colour and font breakers and bad ids are dropped");
    assert.equal(state.set, true);
    assert.ok(!state.css.includes("onload") || state.css.includes("url(\"data:image/svg+xml;base64,"), "the SVG is only a background");
    await s.page.evaluate(() => window.vqThemes.set("custom-quote"));
    const quoted = await s.page.evaluate(() => ({
      css: document.getElementById("vq-theme-object").textContent,
      display: getComputedStyle(document.body).display,
      owned: !!window.__owned,
    }));
    assert.match(quoted.css, /background:none no-repeat/);
    assert.notEqual(quoted.display, "none");
    assert.equal(quoted.owned, false);
    await s.close();
  });

  test("/theme Minimal sets the built-in theme; /theme delete ocean removes a custom one", async () => {
    const s = await bootStage(browser(), { commands: looks({ customs: [theme("Ocean")] }) });
    await until(s.page, () => window.vqThemes.customs.length === 1);
    await s.page.evaluate(async () => {
      const { commandNamed } = await import("/js/commands/registry.js");
      await commandNamed("/theme").run("Minimal");
    });
    assert.equal(await s.page.evaluate(() => window.vqThemes.current), "minimal");
    assert.equal((await stageState(s.page)).captionText, "Theme set to Minimal.");
    await s.page.evaluate(async () => {
      const { commandNamed } = await import("/js/commands/registry.js");
      await commandNamed("/theme").run("delete ocean");
    });
    assert.equal(await s.page.evaluate(() => window.vqThemes.customs.length), 0);
    assert.equal((await stageState(s.page)).captionText, "Theme Ocean deleted.");
    assert.ok(s.host.calls.some((c) => c.cmd === "delete_custom_theme" && c.args.id === "custom-ocean"));
    await s.page.evaluate(async () => {
      const { commandNamed } = await import("/js/commands/registry.js");
      await commandNamed("/theme").run("nope");
    });
    assert.match((await stageState(s.page)).captionText, /^Unknown theme\. Choose from: brelin, minimal, /);
    await s.close();
  });

  test("a logo at opacity 0 draws at 0.9; corner art changes are bounded", async () => {
    const s = await bootStage(browser(), { commands: looks({ customs: [theme("Logo", { logo: "data:image/png;base64,iVBORw0KGgo=", logo_opacity: 0 })] }) });
    await until(s.page, () => window.vqThemes.customs.length === 1);
    const css = await s.page.evaluate(() => {
      window.vqThemes.set("custom-logo");
      return document.getElementById("vq-theme-object").textContent;
    });
    assert.match(css, /opacity:0\.9;/);
    const rules = await s.page.evaluate(() => {
      const art = window.vqThemes.art;
      return [
        art.rule("sumi", { scale: 1 }),
        art.rule("sumi", { corner: "top-left", insetX: 500, insetY: -900 }),
        art.rule("sumi", { css: "filter: blur(1px) } body { display: none" }),
        art.rule("sumi", { css: "filter: grayscale(1)" }),
        art.rule("Bad Id", { hidden: true }),
      ];
    });
    assert.equal(rules[0], "");
    assert.equal(rules[1], 'html[data-theme="sumi"]:root body::after{left:400px;right:auto;top:-400px;bottom:auto;background-position:top left;transform-origin:top left}');
    assert.equal(rules[2], "");
    assert.equal(rules[3], 'html[data-theme="sumi"]:root body::after{filter: grayscale(1);}');
    assert.equal(rules[4], "");
    await s.close();
  });

  test("the theme brief has its seven lines", async () => {
    const s = await bootStage(browser(), { commands: looks() });
    const brief = await s.page.evaluate(async () => {
      const { themeBrief } = await import("/js/theme-sync.js");
      return themeBrief().split("\n");
    });
    assert.equal(brief.length, 7);
    assert.match(brief[0], /^Theme: Brelin \(.+\)\. The user's appearance is currently (dark|light)\.$/);
    assert.equal(brief[1], "Light: --vq-bg: #eee9e2; --vq-surface: #ffffff; --vq-surface-2: #e5dfd6; --vq-fg: #121212; --vq-muted: #4b4842; --vq-border: #d5cfc5; --vq-accent: #2b4dff; --vq-accent-fg: #ffffff; --vq-danger: #c8321e;");
    assert.equal(brief[2], "Dark: --vq-bg: #0e0e0f; --vq-surface: #171718; --vq-surface-2: #232326; --vq-fg: #eee9e2; --vq-muted: #b3aea6; --vq-border: #34312e; --vq-accent: #7590ff; --vq-accent-fg: #0e0e0f; --vq-danger: #ff7a66;");
    assert.match(brief[3], /^Text font \(--vq-font\): Geist, /);
    assert.match(brief[4], /^Display font for titles and headings \(--vq-font-display\): /);
    assert.match(brief[5], /^Mono font \(--vq-mono\): ui-monospace/);
    assert.match(brief[6], /^Shape: corner radius 20px on inputs, cards and buttons \(--vq-radius\), border width \d+px in --vq-border, shadow .+\.$/);
    await s.close();
  });

  // Writing the brief switches the page's sheets to light, to dark and back: a request must not pay that
  // each time, and a change of theme or mode must still reach the next brief.
  test("the theme brief is written once per look and follows each change", async () => {
    const s = await bootStage(browser(), { commands: looks() });
    const seen = await s.page.evaluate(async () => {
      const { themeBrief } = await import("/js/theme-sync.js");
      const themes = window.vqThemes;
      // Each switch of the look sets the root's "data-mode", which the observer records as it happens.
      const observer = new MutationObserver(() => {});
      observer.observe(document.documentElement, { attributes: true, attributeFilter: ["data-mode"] });
      themes.setMode("dark");
      observer.takeRecords();
      const dark = themeBrief();
      const afterFirst = observer.takeRecords().length;
      const again = themeBrief();
      const afterAgain = observer.takeRecords().length;
      themes.setMode("light");
      const light = themeBrief();
      observer.disconnect();
      return { same: dark === again, afterFirst, afterAgain, dark: dark.split("\n")[0], light: light.split("\n")[0] };
    });
    assert.ok(seen.afterFirst > 0, "the first brief after a change reads the light and dark looks");
    assert.equal(seen.afterAgain, 0, "the second brief switched the sheets again");
    assert.ok(seen.same);
    assert.match(seen.dark, /currently dark\.$/);
    assert.match(seen.light, /currently light\.$/);
    await s.close();
  });

  // Each writing of the brief restyles and redraws the whole page: a page left alone after a change of look
  // must not do it, and a request written in the message box must find the brief ready.
  test("the theme brief is written ahead only once the person writes in the message box", async () => {
    const s = await bootStage(browser(), { commands: looks() });
    // Each switch of the look sets the root's "data-mode"; the observer counts them between the steps.
    const switches = () =>
      s.page.evaluate(() => {
        const n = window.lookSwitches.count + window.lookSwitches.observer.takeRecords().length;
        window.lookSwitches.count = 0;
        return n;
      });
    const type = (text) =>
      s.page.evaluate((value) => {
        const box = document.getElementById("input");
        box.value = value;
        box.dispatchEvent(new Event("input", { bubbles: true }));
      }, text);
    await s.page.evaluate(() => {
      const seen = { count: 0 };
      seen.observer = new MutationObserver((records) => (seen.count += records.length));
      seen.observer.observe(document.documentElement, { attributes: true, attributeFilter: ["data-mode"] });
      window.lookSwitches = seen;
      window.vqThemes.setMode("dark");
    });
    await switches();
    await s.tick(5000);
    assert.equal(await switches(), 0, "the page switched its look with no one writing");
    for (const text of ["a", "a t", "a ti"]) {
      await type(text);
      await s.tick(40);
    }
    assert.equal(await switches(), 0, "the brief was written between keystrokes");
    await s.tick(400);
    assert.ok((await switches()) > 0, "the brief was not written when the typing paused");
    const first = await s.page.evaluate(async () => {
      const { themeBrief } = await import("/js/theme-sync.js");
      return themeBrief().split("\n")[0];
    });
    assert.equal(await switches(), 0, "the request wrote the brief again");
    assert.match(first, /currently dark\.$/);
    await s.close();
  });

  test("agent://theme applies and flashes; the relay carries the sixteen tokens", async () => {
    const s = await bootStage(browser(), { commands: looks() });
    const made = { ...theme("Dusk"), task: 1 };
    delete made.id;
    await s.push("agent://theme", made, () => window.vqThemes.current === "custom-dusk");
    assert.equal((await stageState(s.page)).captionText, 'Theme "Dusk" applied. /theme switches back; /theme delete Dusk removes it.');
    await until(s.page, () => getComputedStyle(document.documentElement).getPropertyValue("--accent").trim() !== "");
    // What the frame relay posts to every app frame ("theme" with these tokens).
    const relayed = await s.page.evaluate(async () => (await import("/js/widgets/bridge.js")).relayHooks().theme());
    assert.equal(Object.keys(relayed.tokens).length, 16);
    assert.equal(relayed.tokens["--vq-radius"], "10px");
    const tokens = await s.page.evaluate(async () => (await import("/js/theme-sync.js")).themeTokens());
    assert.equal(tokens.tokens["--vq-accent"], tokens.dark ? "#7590ff" : "#2b4dff");
    assert.equal(tokens.tokens["--vq-success"], tokens.dark ? "#4ade80" : "#15803d");
    await s.close();
  });

  test("the design-system question shows from the second app on, and Skip it ends it", async () => {
    const systems = [{ id: "ds-studio-white", name: "Studio White", about: "Restrained.", colors: [{ name: "Text", value: "#1d1d1f" }], builtin: true }];
    const s = await bootStage(browser(), { commands: looks({ systems, apps: [{ id: 1 }] }) });
    await until(s.page, () => document.getElementById("ds-ask") && !document.getElementById("ds-ask").hidden);
    const chips = await s.page.evaluate(() => [...document.querySelectorAll("#ds-ask button")].map((b) => b.textContent));
    assert.deepEqual(chips, ["Studio White", "More…", "Skip it"]);
    await s.page.evaluate(() => [...document.querySelectorAll("#ds-ask button")].pop().click());
    await until(s.page, () => document.getElementById("ds-ask")?.hidden === true);
    const set = s.host.calls.filter((c) => c.cmd === "set_design_system_choice").pop();
    assert.deepEqual({ skipped: set.args.skipped, selected: set.args.selected }, { skipped: true, selected: undefined });
    assert.equal((await stageState(s.page)).captionText, "OK. You can pick one any time in Tools > Design systems.");
    await s.close();
  });

  test("the design-system question goes the moment a request docks the stage, and comes back when it empties", async () => {
    const systems = [{ id: "ds-studio-white", name: "Studio White", about: "Restrained.", colors: [], builtin: true }];
    const s = await bootStage(browser(), { commands: looks({ systems, apps: [{ id: 1 }] }) });
    const shown = () => document.getElementById("ds-ask") && !document.getElementById("ds-ask").hidden;
    await until(s.page, shown);
    // Gone before the app arrives: the stage keeps its size when the app comes.
    await startTurn(s.page);
    assert.equal(await s.page.evaluate(() => document.getElementById("ds-ask").hidden), true);
    await s.push("agent://render", { task: 1, id: "w1", title: "Clock" }, async () => (await import("/js/stage/tasks.js")).front.widgetId === "w1");
    await passAppWait(s);
    await s.push("agent://done", { task: 1, text: "", rendered: true }, async () => !(await import("/js/stage/tasks.js")).front.busy);
    assert.equal(await s.page.evaluate(() => document.getElementById("ds-ask").hidden), true);
    await s.page.evaluate(async () => (await import("/js/commands/conversation.js")).cmdClear());
    await until(s.page, shown);
    await s.close();
  });
});
