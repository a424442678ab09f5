// The library's controls against the program's real back end: deleting says which version goes and keeps
// its word, the deleted apps card restores and deletes for good (with what the app stored), the versions card
// shows a version's changes and tries it in a frame, a library row sets its category, the source card
// explains the app with the model's words, a link of the page's own cards goes out through open_link, and a
// change of language says the messages and rows on screen again.
import { test, describe, before, after, afterEach } from "node:test";
import assert from "node:assert/strict";
import { openBrowser, unavailable } from "./browser.mjs";
import { addApp, openedLinks, realHostUnavailable, recordedStream, skipIntro, startRealHost } from "./real-host.mjs";
import { until } from "./stage-kit.mjs";

const page = (colour, extra = "") =>
  `<!doctype html><html><head><title>t</title></head><body style="background:${colour}">\n<h1>${colour}</h1>\n${extra}</body></html>`;

describe("the library's controls against the real back end", { skip: unavailable || realHostUnavailable || false }, () => {
  let browser, host, tab;
  before(async () => {
    browser = await openBrowser();
  });
  after(async () => {
    await browser?.close();
  });
  afterEach(async () => {
    await tab?.close();
    await host?.close();
    tab = null;
    host = null;
  });

  async function boot(options, init) {
    host = await startRealHost(options);
    tab = await browser.newPage();
    if (init) await tab.addInitScript(init);
    await tab.goto(host.url);
    await skipIntro(tab);
    await until(tab, () => !document.getElementById("app").classList.contains("booting"));
    return tab;
  }

  // Opens library app `id` on the front task, as a pick in the library card does, and waits until it shows.
  const open = (id) =>
    tab.evaluate(async (id) => {
      const { openCached } = await import("/js/commands/app-files.js");
      const { front } = await import("/js/stage/tasks.js");
      await openCached(id);
      for (let i = 0; i < 400 && front.appId !== id; i++) await new Promise((r) => setTimeout(r, 25));
      return front.appId;
    }, id);
  // Runs a slash command without waiting for the card it opens.
  const start = (name) =>
    tab.evaluate((name) => {
      window.__ran = import("/js/commands/registry.js").then((r) => r.commandNamed(name).run("")).then(
        () => "",
        (e) => String(e && e.message ? e.message : e),
      );
    }, name);
  const ran = () => tab.evaluate(() => window.__ran);
  const libraryTitles = () =>
    tab.evaluate(async () => {
      const { call } = await import("/js/core/api.js");
      return (await call("list_apps_page", { query: {} })).apps.map((a) => a.title);
    });
  const caption = () => tab.evaluate(() => document.querySelector("#caption .caption-text, #caption")?.textContent.trim());
  const cardText = (sel) => tab.evaluate((sel) => document.querySelector("#card " + sel)?.textContent ?? null, sel);

  test("delete names the version that goes, and the deleted apps card restores it and deletes an app for good", async () => {
    await boot();
    const clock = await addApp(host, { title: "Clock", pages: [page("red"), page("green"), page("blue")] });
    const timer = await addApp(host, { title: "Timer", pages: [page("gray")] });
    assert.equal(await open(clock), clock);

    await start("/app-delete");
    await until(tab, () => document.querySelector("#card h2")?.textContent);
    assert.equal(await cardText("h2"), "Delete version 3 of “Clock”?");
    assert.match(await cardText(".card-sub"), /^Version 2 becomes the current one again\./);
    await tab.click("#card button.primary");
    assert.equal(await ran(), "");
    await until(tab, () => /Deleted version 3 of “Clock”/.test(document.getElementById("caption").textContent));
    assert.ok(await tab.evaluate(() => !!document.querySelector("#caption .undo-delete")));
    // The app stays in the library, at version 2.
    assert.deepEqual((await libraryTitles()).sort(), ["Clock", "Timer"]);
    const versions = await tab.evaluate(async () => {
      const { call } = await import("/js/core/api.js");
      const { front } = await import("/js/stage/tasks.js");
      return (await call("app_versions", { task: front.id })).versions.map((v) => v.version);
    });
    assert.deepEqual(versions, [2, 1]);

    // A one-version app goes whole; Escape on the card keeps it.
    assert.equal(await open(timer), timer);
    await start("/app-delete");
    await until(tab, () => document.querySelector("#card h2")?.textContent === "Delete “Timer”?");
    await tab.keyboard.press("Escape");
    assert.equal(await ran(), "");
    assert.deepEqual((await libraryTitles()).sort(), ["Clock", "Timer"]);
    await start("/app-delete");
    await until(tab, () => document.querySelector("#card h2")?.textContent === "Delete “Timer”?");
    await tab.keyboard.press("Enter");
    assert.equal(await ran(), "");
    assert.deepEqual(await libraryTitles(), ["Clock"]);

    // What Timer stored in this page.
    await tab.evaluate((id) => localStorage.setItem(`brelin:app-${id}:notes`, '"kept"'), timer);

    await start("/purge-deleted-apps");
    await until(tab, () => document.querySelectorAll("#card .purge-row").length === 2);
    const rows = await tab.evaluate(() => [...document.querySelectorAll("#card .purge-title")].map((e) => e.textContent));
    assert.deepEqual(rows.sort(), ["Clock, version 3", "Timer"]);
    // Restore brings Clock's version 3 back as the current one.
    await tab.evaluate(() => {
      const row = [...document.querySelectorAll("#card .purge-row")].find((r) => r.textContent.startsWith("Clock"));
      row.querySelector(".purge-restore").click();
    });
    await until(tab, () => document.querySelectorAll("#card .purge-row").length === 1);
    // Delete for good asks for a second click.
    await tab.click("#card .purge-delete");
    assert.equal(await cardText(".purge-delete"), "Confirm");
    assert.equal((await host.calls()).some((c) => c.cmd === "purge_deleted_app"), false);
    await tab.click("#card .purge-delete");
    await until(tab, () => document.querySelectorAll("#card .purge-row").length === 0);
    assert.equal(await cardText(".card-sub"), "Nothing deleted is left to restore or delete for good.");
    const purge = (await host.calls()).find((c) => c.cmd === "purge_deleted_app");
    assert.deepEqual(purge.args, { appId: timer, versionId: null });
    assert.equal(await tab.evaluate((id) => localStorage.getItem(`brelin:app-${id}:notes`), timer), null);
    const left = await tab.evaluate(async () => (await import("/js/core/api.js")).call("deleted_apps"));
    assert.deepEqual(left, []);
    assert.deepEqual(await libraryTitles(), ["Clock"]);
    const clockVersions = await tab.evaluate(async (id) => {
      const { call } = await import("/js/core/api.js");
      const { front } = await import("/js/stage/tasks.js");
      const { openCached } = await import("/js/commands/app-files.js");
      await openCached(id);
      return (await call("app_versions", { task: front.id })).versions.map((v) => [v.version, v.current]);
    }, clock);
    assert.deepEqual(clockVersions, [[3, true], [2, false], [1, false]]);
    await tab.click("#card button.primary");
    assert.deepEqual(tab.errors, []);
  });

  test("delete after a rename says the older version's name comes back; Delete all for good empties the list", async () => {
    await boot();
    const id = await addApp(host, { title: "Timer", pages: [page("red"), page("green")] });
    await open(id);
    await tab.evaluate(async () => (await import("/js/commands/registry.js")).commandNamed("/rename").run("Egg timer"));
    await start("/app-delete");
    await until(tab, () => document.querySelector("#card h2")?.textContent);
    assert.equal(await cardText("h2"), "Delete version 2 of “Egg timer”?");
    assert.match(await cardText(".card-sub"), /with the name it had then: “Timer”\./);
    await tab.click("#card button.primary");
    assert.equal(await ran(), "");
    assert.deepEqual(await libraryTitles(), ["Timer"]);

    await start("/purge-deleted-apps");
    await until(tab, () => document.querySelectorAll("#card .purge-row").length === 1);
    await tab.click("#card .purge-all");
    await tab.click("#card .purge-all");
    await until(tab, () => document.querySelectorAll("#card .purge-row").length === 0);
    assert.ok((await host.calls()).some((c) => c.cmd === "purge_all_deleted_apps"));
    assert.match(await caption(), /Deleted 1 item for good\./);
    assert.deepEqual(await tab.evaluate(async () => (await import("/js/core/api.js")).call("deleted_apps")), []);
  });

  test("the versions card shows a version's changes, tries it in a frame and makes it current", async () => {
    await boot();
    const id = await addApp(host, { title: "Clock", pages: [page("red"), page("green")] });
    await open(id);
    await start("/app-versions");
    await until(tab, () => document.querySelectorAll("#card .version-row").length === 2);
    // The current version (2) is chosen: its changes against version 1.
    await until(tab, () => document.querySelectorAll("#card .version-diff li").length > 0);
    assert.equal(await cardText(".version-about"), "What version 2 changed since version 1.");
    const lines = await tab.evaluate(() =>
      [...document.querySelectorAll("#card .version-diff li")].map((li) => [li.className, li.querySelector(".diff-text").textContent]),
    );
    assert.ok(lines.some(([c, t]) => c === "diff-del" && t.includes("red")), JSON.stringify(lines));
    assert.ok(lines.some(([c, t]) => c === "diff-add" && t.includes("green")), JSON.stringify(lines));
    assert.equal(await tab.evaluate(() => document.querySelector("#card .version-restore").disabled), true);

    // Version 1: its trial frame shows its own page, served by the program under the preview's id.
    await tab.evaluate(() => document.querySelectorAll("#card .version-row")[1].click());
    await until(tab, () => /first/.test(document.querySelector("#card .version-about")?.textContent ?? ""));
    await tab.click("#card .version-tab:nth-child(2)");
    await until(tab, () => document.querySelector("#card iframe.version-frame")?.dataset.page);
    const previewed = (await host.calls()).find((c) => c.cmd === "app_version_preview");
    assert.equal(previewed.args.version, 1);
    const trial = await tab.evaluate(() => document.querySelector("#card iframe.version-frame").dataset.page);
    let heading = "";
    for (let i = 0; i < 200 && heading !== "red"; i++) {
      const frame = tab.frames().find((f) => f.url().includes(trial + ".widget.localhost"));
      heading = (await frame?.evaluate(() => document.querySelector("h1")?.textContent).catch(() => "")) || "";
      await new Promise((r) => setTimeout(r, 25));
    }
    assert.equal(heading, "red");

    await tab.click("#card .version-restore");
    assert.equal(await ran(), "");
    const after = await tab.evaluate(async () => {
      const { call } = await import("/js/core/api.js");
      const { front } = await import("/js/stage/tasks.js");
      return (await call("app_versions", { task: front.id })).versions.map((v) => [v.version, v.kind, v.restored_from, v.current]);
    });
    assert.deepEqual(after[0], [3, "restored", 1, true]);
    assert.deepEqual(tab.errors, []);
  });

  test("a library row sets its app's category", async () => {
    await boot();
    const id = await addApp(host, { title: "Clock", pages: [page("red")] });
    await start("/my-apps");
    await until(tab, () => document.querySelector("#card .library-row .library-category"));
    assert.equal(await tab.evaluate(() => document.querySelector("#card .library-category").value), "");
    await tab.selectOption("#card .library-category", "games");
    await until(tab, () => /is in Games now/.test(document.getElementById("caption").textContent));
    const set = (await host.calls()).find((c) => c.cmd === "set_app_category");
    assert.deepEqual(set.args, { id, category: "games" });
    const category = await tab.evaluate(async () => (await (await import("/js/core/api.js")).call("list_apps_page", { query: {} })).apps[0].category);
    assert.equal(category, "games");
    // The library card is still open: the pick did not open the app.
    assert.equal(await tab.evaluate(() => !!document.querySelector("#card.library")), true);
    await tab.keyboard.press("Escape");
  });

  test("the source card explains the app with what the model streams", async () => {
    await boot({ modelStream: recordedStream("local_think.sse") });
    const id = await addApp(host, { title: "Clock", pages: [page("red")] });
    await open(id);
    await tab.evaluate(async () => {
      const { cmdViewSource } = await import("/js/commands/view-source.js");
      window.__ran = cmdViewSource();
    });
    await until(tab, () => (document.querySelector("#card pre.vs-code")?.textContent || "").length > 0);
    assert.match(await cardText("pre.vs-code"), /^<!doctype html>/);
    await tab.click("#card .vs-explain-btn");
    await until(tab, () => /Hello! How can I help you today\?/.test(document.querySelector("#card .vs-explain")?.textContent || ""));
    const asked = (await host.calls()).find((c) => c.cmd === "explain_current_app");
    assert.equal(asked.args.language, "en");
    assert.equal(typeof asked.args.stream, "string");
    await tab.keyboard.press("Escape");
    assert.deepEqual(tab.errors, []);
  });

  test("open_link takes only https addresses and hands them to the system", async () => {
    // In browser mode the page opens links in a tab itself; the desktop's page sends them to the back end.
    await boot(undefined, () => {
      let api;
      Object.defineProperty(window, "__BRELIN__", {
        configurable: true,
        get: () => api,
        set(value) {
          const invoke = value.core.invoke;
          value.core.invoke = async (cmd, args, options) => {
            if (cmd !== "open_link") return invoke(cmd, args, options);
            const response = await fetch("/v1/host/" + cmd, { method: "POST", body: JSON.stringify(args || {}) });
            const text = await response.text();
            if (!response.ok) throw text;
            return text === "" ? null : JSON.parse(text);
          };
          api = value;
        },
      });
    });
    const out = await tab.evaluate(async () => {
      const { call } = await import("/js/core/api.js");
      const got = [];
      for (const url of ["http://brelin.example/notes", "https://brelin.example/download"])
        got.push(await call("open_link", { url }).then(() => "opened", (e) => String(e.message || e)));
      return got;
    });
    assert.deepEqual(out, ["Only https links can be opened.", "opened"]);
    assert.deepEqual(await openedLinks(host), ["https://brelin.example/download"]);
  });

  test("the settings card's further rows change the settings, and Delete every app empties the library", async () => {
    await boot();
    await addApp(host, { title: "Clock", pages: [page("red")] });
    await start("/settings");
    await until(tab, () => document.querySelector("#card.settings input[name=coach_ask]"));
    // The card is drawn anew once the change is read back (its heading is a new element); a number typed before
    // that would be typed into the box that goes.
    await tab.evaluate(() => (document.querySelector("#card .card-head").dataset.old = "1"));
    await tab.click("#card input[name=coach_ask]");
    await until(tab, async () => (await import("/js/core/api.js")).status.coach_ask === true);
    await until(tab, () => document.querySelector("#card .card-head:not([data-old])"));
    await tab.fill("#card input[name=window_columns]", "30");
    await tab.press("#card input[name=window_columns]", "Tab");
    await until(tab, () => document.querySelector("#card input[name=window_columns]")?.value === "20");
    await tab.fill("#card input[name=web_image_kb]", "5");
    await tab.press("#card input[name=web_image_kb]", "Tab");
    await until(tab, () => document.querySelector("#card input[name=web_image_kb]")?.value === "10");
    const settings = await tab.evaluate(async () => (await import("/js/core/api.js")).call("get_settings"));
    assert.equal(settings.window_columns, 20);
    // What the app stored in this page goes with the library: the next app may be given the same id.
    const clock = (await tab.evaluate(async () => (await import("/js/core/api.js")).call("list_apps_page", { query: {} }))).apps[0].id;
    await tab.evaluate((id) => localStorage.setItem(`brelin:app-${id}:notes`, JSON.stringify("x".repeat(1000))), clock);
    await tab.click("#card .settings-cleanups button");
    assert.deepEqual(await libraryTitles(), ["Clock"]);
    await tab.click("#card .settings-cleanups button");
    await until(tab, () => /^0 saved apps$/.test(document.querySelector("#card .settings-count")?.textContent || ""));
    assert.deepEqual(await libraryTitles(), []);
    const fresh = await addApp(host, { title: "Notes", pages: [page("blue")] });
    const stored = await tab.evaluate(async (id) => {
      const { storageGet, storageUsage } = await import("/js/widgets/app-storage.js");
      return [storageGet(`app-${id}`, "notes"), storageUsage(`app-${id}`).space];
    }, fresh);
    assert.deepEqual(stored, [null, 0]);
    assert.deepEqual(tab.errors, []);
  });

  test("after deleting in My apps, More apps lists every app once and the count follows", async () => {
    await boot();
    const ids = [];
    for (let i = 1; i <= 62; i++) ids.push(await addApp(host, { title: `App ${i}`, pages: [page(`#${String(i).padStart(6, "0")}`)] }));
    await start("/my-apps");
    await until(tab, () => document.querySelectorAll("#card .library-row").length === 60);
    assert.equal(await cardText(".card-sub"), "62 saved apps");
    const second = await tab.evaluate(() => document.querySelectorAll("#card .library-row .library-title")[1].textContent);
    const del = "#card .library-row:nth-child(2) .library-delete";
    await tab.click(del);
    await tab.click(del);
    await until(tab, () => document.querySelectorAll("#card .library-row").length === 59);
    assert.equal(await cardText(".card-sub"), "61 saved apps");
    await tab.click("#card .library-more");
    await until(tab, () => document.querySelectorAll("#card .library-row").length === 61);
    const listed = await tab.evaluate(() => [...document.querySelectorAll("#card .library-title")].map((e) => e.textContent));
    const expected = ids.map((_, i) => `App ${i + 1}`).filter((t) => t !== second);
    assert.deepEqual([...listed].sort(), [...expected].sort());
    assert.equal(await tab.evaluate(() => document.querySelector("#card .library-more").hidden), true);
    assert.deepEqual(tab.errors, []);
  });

  test("settings changed one right after another all land, none dropped while the last is on its way", async () => {
    await boot();
    await start("/settings");
    await until(tab, () => document.querySelector("#card.settings input[name=coach_ask]"));
    // Three changes in one moment: the second and third are made while the first is still being sent and read
    // back.
    await tab.evaluate(() => {
      const card = document.querySelector("#card");
      card.querySelector("input[name=coach_ask]").click();
      for (const [name, value] of [["window_columns", "7"], ["web_image_kb", "42"]]) {
        const box = card.querySelector(`input[name=${name}]`);
        box.value = value;
        box.dispatchEvent(new Event("change"));
      }
    });
    // A dropped change never reaches the back end, so this wait runs out.
    await until(tab, async () => {
      const { call } = await import("/js/core/api.js");
      const [settings, status] = await Promise.all([call("get_settings"), call("get_status")]);
      return settings.window_columns === 7 && status.web_image_kb === 42 && status.coach_ask === true;
    });
    // The card ends showing what the back end kept.
    await until(tab, () => document.querySelector("#card input[name=window_columns]")?.value === "7");
    assert.deepEqual(tab.errors, []);
  });

  test("a change of language says the caption and the design-system question again", async () => {
    await boot();
    await addApp(host, { title: "Clock", pages: [page("red")] });
    await tab.evaluate(async () => {
      const { syncDsAsk } = await import("/js/composer/ds-ask.js");
      await syncDsAsk();
      const { flash } = await import("/js/stage/layout.js");
      const { L } = await import("/js/core/i18n.js");
      flash(L("library.no_app"));
    });
    await until(tab, () => document.querySelector("#ds-ask:not([hidden]) .ds-ask-question"));
    const english = await tab.evaluate(() => document.querySelector("#ds-ask .ds-ask-question").textContent);
    assert.match(await caption(), /Open an app from your library first\./);
    await tab.evaluate(async () => {
      const { call, setStatus } = await import("/js/core/api.js");
      const { applyLanguage } = await import("/js/status.js");
      setStatus(await call("set_language", { language: "de" }));
      applyLanguage();
      await window.i18n.ready();
    });
    await until(tab, () => window.i18n.lang() === "de");
    const german = await tab.evaluate(() => ({
      ds: document.querySelector("#ds-ask .ds-ask-question").textContent,
      caption: document.getElementById("caption").textContent,
      want: window.i18n.t("library.no_app"),
      dsWant: window.i18n.t("dsask.question"),
    }));
    assert.notEqual(german.ds, english);
    assert.equal(german.ds, german.dsWant);
    assert.ok(german.caption.includes(german.want), JSON.stringify(german));
    assert.deepEqual(tab.errors, []);
  });
});
