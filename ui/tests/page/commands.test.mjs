// The command registry, the command menu and its panel, synonyms, the menu bar's model and the model tools
// card, in headless Chromium against the test host.
import { test } from "node:test";
import assert from "node:assert/strict";
import { bootStage, describeStage, readyStatus, until, waitFor } from "./stage-kit.mjs";

const availability = (page) =>
  page.evaluate(async () => {
    const { COMMANDS, isAvailable } = await import("/js/commands/registry.js");
    return COMMANDS.filter(isAvailable).map((c) => c.name);
  });

/** The bar the page built, read from the page-side menu stand-ins: top menus with their entries. */
const barModel = (page) =>
  page.evaluate(async () => {
    const { menuBar } = await import("/js/menu.js");
    const walk = (item) => ({
      text: item.text ?? "",
      kind: item.kind,
      id: item.id,
      ...(item.enabled === false ? { enabled: false } : {}),
      ...(item.kind === "check" ? { checked: !!item.checked } : {}),
      ...(item.children && item.children.length ? { items: item.children.map(walk) } : {}),
    });
    const bar = menuBar();
    return bar ? bar.children.map(walk) : null;
  });

describeStage("commands and menus", (browser) => {

  test("availability: guest, local and server libraries, offline, roles", async () => {
    const cases = [
      ["guest", { role: "guest" }, (l) => {
        assert.ok(l.includes("/my-apps") && l.includes("/settings") && l.includes("/go-online"));
        assert.equal(l.includes("/files"), false);
        assert.equal(l.includes("/ask-question"), false);
        assert.equal(l.length, 21);
      }],
      ["local administrator", {}, (l) => {
        assert.ok(l.includes("/go-online") && l.includes("/model-tools") && l.includes("/files"));
        for (const gone of ["/go-offline", "/inbox", "/groups", "/blocked", "/export-as-app"]) assert.equal(l.includes(gone), false, gone);
        assert.ok(l.includes("/export-as-widget"));
      }],
      ["server", { storage: "api" }, (l) => {
        assert.equal(l.includes("/go-online"), false);
        assert.ok(l.includes("/go-offline") && l.includes("/inbox") && l.includes("/groups"));
      }],
      ["offline", { offline: true }, (l) => {
        assert.equal(l.includes("/brelin-login") || l.includes("/brelin-logout"), false);
      }],
      ["user", { role: "user" }, (l) => {
        assert.equal(l.includes("/files") || l.includes("/debug") || l.includes("/model-tools"), false);
        assert.ok(l.includes("/new"));
      }],
      ["power user", { role: "power-user" }, (l) => {
        assert.ok(l.includes("/files") && l.includes("/debug"));
        assert.equal(l.includes("/model-tools"), false);
      }],
    ];
    for (const [name, over, check] of cases) {
      const s = await bootStage(browser(), { status: readyStatus(over) });
      try {
        check(await availability(s.page));
      } catch (e) {
        e.message = `${name}: ${e.message}`;
        throw e;
      }
      await s.close();
    }
  });

  test("a guest typing /files is told it is not available; an unknown name says so", async () => {
    const s = await bootStage(browser(), { status: readyStatus({ role: "guest" }) });
    const caption = async (text) => {
      await s.page.evaluate(async (text) => {
        document.getElementById("input").value = text;
        await (await import("/js/agent.js")).submit();
      }, text);
      return s.page.evaluate(() => document.querySelector("#caption .text").textContent);
    };
    assert.equal(await caption("/files"), "/files is not available for your account.");
    assert.equal(await caption("/nope"), "Unknown command /nope. Type /help.");
    await s.close();
  });

  test("the command button shows its sections; before a model only the logged-out commands", async () => {
    const sections = async (s) => {
      await s.page.click("#menu-btn");
      await until(s.page, () => !document.getElementById("cmdmenu").hidden);
      const out = await s.page.evaluate(() => [...document.querySelectorAll("#cmdmenu li.group")].map((g) => g.textContent));
      return out;
    };
    const ready = await bootStage(browser(), { commands: { vfiles_list: () => [], app_thumbs: () => ({}), list_public_apps: () => ({ apps: [] }) } });
    assert.deepEqual(await sections(ready), ["Most useful", "Working", "Setup", "Library", "Groups", "Files & export", "Diagnostics", "General", "Advanced"]);
    await until(ready.page, () => ![...document.querySelectorAll("#panelmenu .pempty")].some((e) => e.textContent === "Loading…"));
    const empties = await ready.page.evaluate(() => [...document.querySelectorAll("#panelmenu .pempty")].map((e) => e.textContent));
    assert.deepEqual(empties, ["This is where your files will show", "This is where your apps live", "This is where the latest public apps appear"]);
    // A half-written request survives picking a command.
    await ready.page.keyboard.press("Escape");
    await ready.close();

    const out = await bootStage(browser(), { status: readyStatus({ logged_in: false, ready: false }) });
    assert.deepEqual(await sections(out), ["Setup", "Library", "Files & export", "General"]);
    const names = await out.page.evaluate(() => [...document.querySelectorAll("#cmdmenu li.cmd-row")].map((r) => r.dataset.name));
    assert.deepEqual(names, ["/model-login", "/brelin-login", "/theme", "/settings", "/my-apps", "/discover", "/open-app", "/import-app", "/import-apps", "/import-all", "/import-local-db", "/go-online", "/help", "/welcome", "/quit"]);
    await out.close();
  });

  test("a command picked from the menu keeps the half-written request; arrows move the menu's highlight, not history", async () => {
    const s = await bootStage(browser(), { commands: { get_suggest_data: () => ({ prompts: ["older"], apps: [] }) } });
    await s.page.evaluate(async () => (await import("/js/composer/suggest.js")).refreshSuggestData());
    await s.page.focus("#input");
    await s.page.keyboard.type("a half-written request");
    await s.page.click("#menu-btn");
    await until(s.page, () => !document.getElementById("cmdmenu").hidden);
    await s.page.keyboard.press("ArrowUp");
    const sel = await s.page.evaluate(() => document.querySelector("#cmdmenu li.sel").dataset.name);
    assert.equal(sel, "/coach", "Up from none takes the last row");
    assert.equal(await s.page.evaluate(() => document.getElementById("input").value), "a half-written request");
    await s.page.evaluate(() => document.querySelector('#cmdmenu li[data-name="/help"]').dispatchEvent(new MouseEvent("mousedown", { bubbles: true, cancelable: true })));
    await until(s.page, () => !document.getElementById("overlay").hidden);
    assert.equal(await s.page.evaluate(() => document.getElementById("input").value), "a half-written request");
    await s.close();
  });

  test("synonyms: stored, refused when taken or ill-formed, shown in place of the name, and the own name still runs", async () => {
    const s = await bootStage(browser());
    const results = await s.page.evaluate(async () => {
      const { setSynonym } = await import("/js/commands/synonyms.js");
      const tryIt = (name, value) => {
        try {
          return setSynonym(name, value);
        } catch (e) {
          return "error: " + e;
        }
      };
      return [
        tryIt("/model-login", "m"),
        tryIt("/settings", "/M"),
        tryIt("/new", "/close"),
        tryIt("/new", "/two words"),
        tryIt("/new", "/a/b"),
        tryIt("/close", "/schließen"),
        tryIt("/new", "/schliessen"),
        JSON.parse(localStorage.getItem("vq.cmdAliases")),
      ];
    });
    assert.deepEqual(results, [
      "/m now stands for /model-login.",
      "error: /m is already used by another command.",
      "error: /close is already used by another command.",
      "error: A synonym is a slash and one word, for example /m.",
      "error: A synonym is a slash and one word, for example /m.",
      "/schließen now stands for /close.",
      "error: /schliessen is already used by another command.",
      { "/model-login": "/m", "/close": "/schließen" },
    ]);
    await s.page.focus("#input");
    await s.page.keyboard.type("/m");
    const rows = await s.page.evaluate(() => [...document.querySelectorAll("#slash .cmd-name")].map((e) => e.textContent));
    assert.equal(rows[0], "/m", "the synonym takes the name's place");
    assert.ok(rows.includes("/model") && !rows.includes("/model-login"));
    await s.page.fill("#input", "/model-l");
    await s.page.keyboard.type("o");
    assert.deepEqual(await s.page.evaluate(() => [...document.querySelectorAll("#slash .cmd-name")].map((e) => e.textContent)), ["/m", "/model-logout"]);

    // The card: the filter, editing a row, saving.
    await s.page.evaluate(async () => {
      (await import("/js/commands/synonyms.js")).cmdSynonyms();
    });
    await until(s.page, () => document.querySelector("#card .syn-list li") !== null);
    await s.page.fill("#card .syn-filter", "versions");
    assert.deepEqual(await s.page.evaluate(() => [...document.querySelectorAll("#card .syn-row code")].map((e) => e.textContent)), ["/app-versions"]);
    await s.page.click("#card .syn-row");
    await s.page.keyboard.type("v");
    await s.page.keyboard.press("Enter");
    await until(s.page, () => (document.querySelector("#caption .text")?.textContent ?? "") !== "");
    assert.equal(await s.page.evaluate(() => document.querySelector("#caption .text").textContent), "/v now stands for /app-versions.");
    await s.close();
  });

  test("the panel: natural order of names, and an app gone meanwhile keeps the menus open", async () => {
    const apps = [{ id: 1, title: "Gone app", prompt: "x" }];
    let suggest = { prompts: [], apps };
    const s = await bootStage(browser(), {
      commands: {
        get_suggest_data: () => suggest,
        vfiles_list: () => [],
        app_thumbs: () => ({}),
        list_public_apps: () => ({ apps: [] }),
      },
    });
    const order = await s.page.evaluate(async () => {
      const { byName } = await import("/js/composer/menu.js");
      return ["Reports 10", "ärger.txt", "Reports 9", "zebra", "Apfel"].map((name) => ({ name })).sort(byName).map((f) => f.name);
    });
    assert.deepEqual(order, ["Apfel", "ärger.txt", "Reports 9", "Reports 10", "zebra"]);
    await s.page.evaluate(async () => (await import("/js/composer/suggest.js")).refreshSuggestData());
    suggest = { prompts: [], apps: [] };
    await s.page.click("#menu-btn");
    await until(s.page, () => document.querySelector("#panelmenu .papps .pitem") !== null);
    await s.page.evaluate(() => document.querySelector("#panelmenu .papps .pitem").dispatchEvent(new MouseEvent("mousedown", { bubbles: true, cancelable: true })));
    await until(s.page, () => (document.querySelector("#caption .text")?.textContent ?? "") !== "");
    const after = await s.page.evaluate(() => ({
      caption: document.querySelector("#caption .text").textContent,
      open: !document.getElementById("panelmenu").hidden && !document.getElementById("cmdmenu").hidden,
      tiles: document.querySelectorAll("#panelmenu .papps .pitem").length,
    }));
    assert.deepEqual(after, { caption: "That app is no longer in the library.", open: true, tiles: 0 });
    await s.close();
  });

  test("the menu bar: an administrator's has every menu, a guest's only File, View and Help", async () => {
    const tops = async (status) => {
      const s = await bootStage(browser(), { status, commands: { list_app_briefs: () => [] } });
      await until(s.page, async () => (await import("/js/menu.js")).menuBar() !== null);
      const bar = await barModel(s.page);
      const mnemonics = await s.page.evaluate(async () => (await import("/js/menu.js")).menuMnemonics());
      await s.close();
      return { titles: bar.map((m) => m.text), mnemonics, bar };
    };
    const admin = await tops(readyStatus({ storage: "api" }));
    assert.deepEqual(admin.titles, ["&File", "&Edit", "&App", "&Share", "&Groups", "&View", "&Tools", "&Model", "&Help"]);
    assert.deepEqual(admin.mnemonics, ["f", "e", "a", "s", "g", "v", "t", "m", "h"]);
    const local = await tops(readyStatus());
    assert.equal(local.titles.includes("&Groups"), false);
    const share = local.bar.find((m) => m.text === "&Share").items.map((i) => i.text);
    for (const gone of ["Make &public…", "Send &to…", "Who has its &data…", "View &Inbox"]) assert.equal(share.includes(gone), false, gone);
    const guest = await tops(readyStatus({ role: "guest" }));
    assert.deepEqual(guest.titles, ["&File", "&View", "&Help"]);
    // No separator at either end or after another.
    for (const menu of admin.bar) {
      const kinds = menu.items.map((i) => i.kind);
      assert.notEqual(kinds[0], "predefined", menu.text);
      assert.notEqual(kinds[kinds.length - 1], "predefined", menu.text);
      assert.equal(kinds.some((k, i) => k === "predefined" && kinds[i + 1] === "predefined"), false, menu.text);
    }
  });

  test("an app used while the menu bar reads the recent apps still reaches the menu", async () => {
    // Each read answers the list as it was when asked, once `gate` opens.
    const list = { value: [] };
    let open;
    const gate = new Promise((r) => (open = r));
    const s = await bootStage(browser(), {
      commands: {
        list_app_briefs: () => {
          const value = list.value;
          return gate.then(() => value);
        },
      },
    });
    await s.page.evaluate(() => import("/js/menu.js").then((m) => void m.ensureMenu()));
    // The bar is in place once built, and the read of its recent apps is on its way then.
    await until(s.page, async () => !!(await import("/js/menu.js")).menuBar(), null, { what: "the menu bar" });
    await waitFor(() => s.host.calls.some((c) => c.cmd === "list_app_briefs"));
    // An app is opened meanwhile, and the refresh that follows an app's change asks again.
    list.value = [{ id: 3, title: "Clock", last_used_at: "2026-01-02" }];
    await s.page.evaluate(() => import("/js/menu.js").then((m) => void m.refreshRecent()));
    open();
    await until(s.page, async () => {
      const { menuBar } = await import("/js/menu.js");
      const recent = menuBar()?.children[0].children.find((c) => c.text === "&Recent apps");
      return (recent?.children || []).map((e) => e.id).join(" ") === "recent-3";
    }, null, { what: "the app in the recent apps" });
    await s.close();
  });

  test("the menu bar: recent apps keep ampersands and underscores, the tenth's access key is 0; Lock and Edit follow the app", async () => {
    const briefs = Array.from({ length: 11 }, (_, i) => ({ id: i + 1, title: i === 0 ? "Fish & Chips" : i === 1 ? "my_app" : `App ${i + 1}`, last_used_at: `2026-01-${String(30 - i).padStart(2, "0")}` }));
    const s = await bootStage(browser(), { commands: { list_app_briefs: () => briefs } });
    await until(s.page, async () => {
      const { menuBar } = await import("/js/menu.js");
      const recent = menuBar()?.children[0].children.find((c) => c.text === "&Recent apps");
      return recent && recent.children.length === 10;
    });
    const bar = await barModel(s.page);
    const recent = bar[0].items.find((i) => i.text === "&Recent apps").items.map((i) => i.text);
    assert.deepEqual(recent.slice(0, 2), ["&1 Fish && Chips", "&2 my_app"]);
    assert.equal(recent[9], "1&0 App 10");
    const pure = await s.page.evaluate(async () => {
      const m = await import("/js/menu.js");
      return [m.menuTitle("x".repeat(60)).length, m.menuTitle("x".repeat(61)), m.menuTitle("😀".repeat(61))];
    });
    assert.equal(pure[0], 60);
    assert.equal(pure[1], "x".repeat(59) + "…");
    assert.equal(pure[2], "😀".repeat(59) + "…", "cut by code points, never inside a pair");

    const lockState = () =>
      s.page.evaluate(async () => {
        const { menuBar } = await import("/js/menu.js");
        const app = menuBar().children.find((m) => m.text === "&App");
        const pick = (id) => app.children.find((c) => c.id === id);
        return ["cmd-app-lock", "cmd-app-edit"].map((id) => ({ enabled: pick(id).enabled !== false, checked: !!pick(id).checked }));
      });
    assert.deepEqual(await lockState(), [{ enabled: false, checked: false }, { enabled: false, checked: false }]);
    await s.page.evaluate(async () => {
      const { front } = await import("/js/stage/tasks.js");
      front.widget = document.createElement("iframe");
      front.appId = 5;
    });
    await s.tick(300);
    assert.deepEqual(await lockState(), [{ enabled: true, checked: false }, { enabled: false, checked: true }]);
    await s.page.evaluate(async () => ((await import("/js/stage/tasks.js")).front.completed = true));
    await s.tick(300);
    assert.deepEqual(await lockState(), [{ enabled: false, checked: true }, { enabled: true, checked: false }]);
    await s.close();
  });

  test("an idle menu bar asks each of its distinct tests once a step; a new status record still changes what is enabled", async () => {
    const s = await bootStage(browser(), {});
    await s.page.evaluate(() => import("/js/menu.js").then((m) => void m.ensureMenu()));
    await until(s.page, async () => !!(await import("/js/menu.js")).menuBar(), null, { what: "the menu bar" });
    await s.tick(600);
    // Every app test looks at the front task's frame: count its reads over ten steps of an idle page.
    const reads = await s.page.evaluate(async () => {
      const { front } = await import("/js/stage/tasks.js");
      let widget = front.widget;
      let count = 0;
      Object.defineProperty(front, "widget", {
        configurable: true,
        get: () => (count++, widget),
        set: (v) => (widget = v),
      });
      window.__widgetReads = () => count;
      return count;
    });
    await s.tick(3000);
    const perStep = (await s.page.evaluate(() => window.__widgetReads())) / 10;
    assert.ok(perStep <= 12, `the front frame read ${perStep} times a step`);

    const askState = () =>
      s.page.evaluate(async () => {
        const { menuBar } = await import("/js/menu.js");
        const item = menuBar().children.find((m) => m.text === "&File").children.find((c) => c.id === "cmd-ask-question");
        return item.enabled !== false;
      });
    assert.equal(await askState(), true);
    // Chatting turned off decides no entry's presence (the bar keeps its shape), only its state.
    await s.page.evaluate(async () => {
      const api = await import("/js/core/api.js");
      api.setStatus({ ...(api.status || {}), chat: false });
    });
    await s.tick(300);
    assert.equal(await askState(), false);
    await s.page.evaluate(async () => {
      const api = await import("/js/core/api.js");
      api.setStatus({ ...api.status, chat: true });
    });
    await s.tick(300);
    assert.equal(await askState(), true);
    await s.close();
  });

  test("the model tools card: render_ui on and disabled, the groups' switches, SQL rows, other names kept", async () => {
    let state = { off: ["run_command", "plugin_tool", "sqlite_query", "postgres_query", "sqlserver_query", "postgres_execute"], always_on: "render_ui", unavailable: [], review: false };
    const s = await bootStage(browser(), {
      commands: {
        get_model_tools: () => state,
        set_model_tools: (args) => (state = { ...state, off: args.off }),
        set_model_tools_review: (args) => (state = { ...state, review: args.review }),
      },
    });
    await s.page.evaluate(async () => {
      (await import("/js/commands/model-tools.js")).cmdModelTools();
    });
    await until(s.page, () => document.querySelector("#card.model-tools-card input.group") !== null);
    const look = () =>
      s.page.evaluate(() => {
        const g = (id) => document.querySelector(`#card [data-group="${id}"] input.group`);
        const row = (tools) => document.querySelector(`#card input[data-tools="${tools}"]`);
        return {
          show: g("show").indeterminate ? "mixed" : g("show").checked ? "on" : "off",
          web: g("web").indeterminate ? "mixed" : g("web").checked ? "on" : "off",
          renderUi: [row("render_ui").checked, row("render_ui").disabled],
          query: row("sqlite_query postgres_query sqlserver_query").checked,
          execute: row("sqlite_execute postgres_execute sqlserver_execute").checked,
          runCommand: row("run_command").checked,
        };
      });
    assert.deepEqual(await look(), { show: "on", web: "on", renderUi: [true, true], query: false, execute: true, runCommand: false });
    // The show group off leaves render_ui on: half-way, never off.
    await s.page.click('#card [data-group="show"] input.group');
    await waitFor(() => s.host.calls.filter((c) => c.cmd === "set_model_tools").length === 1);
    assert.equal((await look()).show, "mixed");
    // Web on never turns run_command on; off turns it off.
    await s.page.click('#card [data-group="web"] input.group');
    await waitFor(() => s.host.calls.filter((c) => c.cmd === "set_model_tools").length === 2);
    await s.page.click('#card [data-group="web"] input.group');
    await waitFor(() => s.host.calls.filter((c) => c.cmd === "set_model_tools").length === 3);
    assert.equal((await look()).runCommand, false);
    // The SQL row on removes all three names.
    await s.page.click('#card input[data-tools="sqlite_query postgres_query sqlserver_query"]');
    await waitFor(() => s.host.calls.filter((c) => c.cmd === "set_model_tools").length === 4);
    assert.ok(state.off.includes("plugin_tool"), "a name the card does not list stays off");
    for (const name of ["sqlite_query", "postgres_query", "sqlserver_query", "postgres_execute"]) assert.equal(state.off.includes(name), false, name);
    assert.ok(state.off.includes("render_openui") && state.off.includes("run_command"));
    assert.equal(state.off.includes("render_ui"), false);
    await s.page.click("#card .review input");
    await waitFor(() => state.review === true);
    await s.close();
  });

  test("the review cards: said texts, a cancelled review never shows, Escape continues with the picks", async () => {
    const s = await bootStage(browser(), { commands: { resolve_tool_review: () => null } });
    const said = await s.page.evaluate(async () => {
      const m = await import("/js/commands/model-tools.js");
      return [m.saidText({ p: 0.824, note: "needed" }), m.saidText({ note: "needed" }), m.saidText({ note: "nothing" }), m.partPaths([{ title: "Games", level: 1 }, { title: "Scores", level: 2 }, { title: "Art", level: 1 }])];
    });
    assert.deepEqual(said, ["Clarifier: 82% · Needed", "Needed", "", ["Games", "Games › Scores", "Art"]]);
    await s.push("agent://tools-review", { id: "r1", task: 1, selected: ["render_openui", "http_request"], unselected: ["render_ui", "open_url"], said: {} }, () => !document.getElementById("overlay").hidden);
    const card = await s.page.evaluate(() => ({
      shows: [...document.querySelectorAll("#card .shows input")].map((i) => [i.dataset.tool, i.checked]),
      sections: [...document.querySelectorAll("#card h3")].map((h) => h.textContent),
    }));
    assert.deepEqual(card.shows, [["render_ui", false], ["render_openui", true]]);
    assert.deepEqual(card.sections, ["Shows the app (one of the two)", "Selected by the clarifier", "Not selected"]);
    await s.page.click('#card input[data-tool="render_ui"]');
    await s.page.keyboard.press("Escape");
    await waitFor(() => s.host.calls.some((c) => c.cmd === "resolve_tool_review"));
    assert.deepEqual(s.host.calls.find((c) => c.cmd === "resolve_tool_review").args.on, ["render_ui", "http_request"]);
    await s.close();
  });

  // A figure for people to read (target under 1 ms); the check is that an idle step calls nothing native. The
  // page's clock is fake, so the time is taken outside the page.
  test("figures: an idle menu step makes no native call", async () => {
    const s = await bootStage(browser(), { commands: { list_app_briefs: () => [] } });
    await until(s.page, async () => (await import("/js/menu.js")).menuBar() !== null);
    await s.tick(1000);
    const before = s.host.calls.length;
    const steps = (n) =>
      s.page.evaluate(async (n) => {
        const { step } = await import("/js/menu.js");
        for (let i = 0; i < n; i++) step();
      }, n);
    await steps(10);
    const started = performance.now();
    await steps(10000);
    const perStep = (performance.now() - started) / 10000;
    console.log(`idle menu step: ${(perStep * 1000).toFixed(1)} µs (target 1 ms)`);
    assert.deepEqual(s.host.calls.slice(before).map((c) => c.cmd), []);
    await s.close();
  });
});
