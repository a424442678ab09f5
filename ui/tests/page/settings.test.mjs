// The settings card and the one-setting commands in headless Chromium against the test host: the language row
// puts a language in force together with the rebuilt card, each command's main path and its usage error, the
// system prompts' card, the allowed sites, and failures shown on the caption.
import { test } from "node:test";
import assert from "node:assert/strict";
import { bootStage, describeStage, readyStatus, until, waitFor } from "./stage-kit.mjs";

const callsOf = (host, cmd) => host.calls.filter((c) => c.cmd === cmd);

const SETTINGS = {
  window_columns: 2,
  saved_apps: 3,
  library_path: "/home/ada/.local/share/Brelin/library.sqlite",
  storage: "local",
  allowed_hosts: ["api.example.com", "tiles.example.org"],
  max_upload_mb: 25,
};

/** Answers a command as the back end does: the status record with `field` set from the named argument. */
const setter = (field, arg) => (args, host) => (host.state.status = { ...host.state.status, [field]: args[arg] });

const settingCommands = (extra = {}) => ({
  get_settings: () => SETTINGS,
  set_effort: setter("effort", "effort"),
  set_auto_fix: setter("auto_fix", "enabled"),
  set_coach: setter("coach", "enabled"),
  ...extra,
});

/**
 * Runs in the page before its scripts: the commands that the browser-mode API answers in the page itself (the
 * dialog, the debug window, moving the library) are answered by `window.__answers` where it has them, and
 * recorded in `window.__local`.
 */
function answerInPage() {
  let api;
  window.__local = [];
  window.__answers = { "plugin:dialog|message": () => "Ok", open_debug: () => null, set_app_mode: () => null };
  Object.defineProperty(window, "__BRELIN__", {
    configurable: true,
    get: () => api,
    set(value) {
      const invoke = value.core.invoke;
      value.core.invoke = (cmd, args, options) => {
        const answer = window.__answers[cmd];
        if (!answer) return invoke(cmd, args, options);
        window.__local.push({ cmd, args });
        return Promise.resolve().then(() => answer(args));
      };
      api = value;
    },
  });
}

const boot = (browser, options) => bootStage(browser, { init: answerInPage, ...options });
const localCalls = (page, cmd) => page.evaluate((cmd) => window.__local.filter((c) => c.cmd === cmd), cmd);
/** Sets what the page answers for a command it answers itself: a value, or a text to fail with. */
const answerWith = (page, cmd, value, fail = false) =>
  page.evaluate(([cmd, value, fail]) => {
    window.__answers[cmd] = () => {
      if (fail) throw value;
      return value;
    };
  }, [cmd, value, fail]);

/** Types a command into the message box and sends it as a person would; answers the caption's text. */
async function typed(page, text) {
  await page.evaluate(async (text) => {
    document.getElementById("input").value = text;
    await (await import("/js/agent.js")).submit();
  }, text);
  return page.evaluate(() => document.querySelector("#caption .text").textContent);
}

/** Starts a command without waiting for it (its card stays open until the test closes it). */
const start = (page, text) =>
  page.evaluate((text) => {
    document.getElementById("input").value = text;
    import("/js/agent.js").then((m) => m.submit());
  }, text);

const captionError = (page) => page.evaluate(() => document.getElementById("caption").classList.contains("error"));

describeStage("settings", (browser) => {
  test("the language row puts the chosen language in force as the card is rebuilt, and Automatic clears it", async () => {
    // A small German: a text of the markup and two of the card; its other areas are empty.
    const files = Object.fromEntries(
      ["messages", "account", "library", "publish", "data", "help", "groups"].map((a) => [`/locales/de/${a}.js`, 'i18n.add("de", null, {});']),
    );
    files["/locales/de/core.js"] = 'i18n.add("de", { name: "Deutsch (du)" }, { "rail.new": "Neue Aufgabe" });';
    files["/locales/de/settings.js"] = 'i18n.add("de", null, { "settings.heading": "Einstellungen", "settings.language": "Sprache" });';
    const s = await boot(browser(), { commands: settingCommands(), files });
    await start(s.page, "/settings");
    await until(s.page, () => document.querySelector("#card.settings select[name=language]"));
    const options = await s.page.evaluate(() => [...document.querySelectorAll("#card select[name=language] option")].map((o) => [o.value, o.textContent]));
    assert.deepEqual(options[0], ["", "Automatic"]);
    assert.equal(options.length, 13);
    const names = options.slice(1).map(([, name]) => name);
    assert.deepEqual(names, [...names].sort((a, b) => a.localeCompare(b)));
    assert.equal(await s.page.inputValue("#card select[name=language]"), "");

    await s.page.selectOption("#card select[name=language]", "de");
    // The heading, the document's language and the markup change together: when the card shows German, the
    // page is already German.
    const seen = await until(s.page, () => {
      const head = document.querySelector("#card .card-head");
      if (!head || head.textContent !== "Einstellungen") return null;
      return { lang: document.documentElement.lang, rail: document.querySelector('[data-i18n="rail.new"]').textContent };
    });
    assert.deepEqual(seen, { lang: "de", rail: "Neue Aufgabe" });
    assert.deepEqual(callsOf(s.host, "set_language").map((c) => c.args.language), ["de"]);
    assert.equal(s.host.state.status.language, "de");
    assert.equal(callsOf(s.host, "get_settings").length, 2);
    assert.equal(await s.page.inputValue("#card select[name=language]"), "de");
    // English texts stay where the language has none.
    assert.equal(await s.page.textContent("#card button.primary"), "Done");

    await s.page.selectOption("#card select[name=language]", "");
    await until(s.page, () => document.documentElement.lang === "en" && (document.querySelector("#card .card-head")?.textContent ?? "") === "Settings");
    assert.deepEqual(callsOf(s.host, "set_language").map((c) => c.args.language), ["de", null]);
    assert.deepEqual(s.page.errors, []);
    await s.close();
  });

  test("a language the back end refuses is a flash; the language in force and the choice stay", async () => {
    const s = await boot(browser(), {
      commands: settingCommands({ set_language: (args) => Promise.reject(`Unsupported language: ${args.language}`) }),
    });
    await start(s.page, "/settings");
    await until(s.page, () => document.querySelector("#card.settings select[name=language]"));
    await s.page.selectOption("#card select[name=language]", "fr");
    await until(s.page, () => (document.querySelector("#caption .text")?.textContent ?? "") !== "");
    assert.equal(await captionError(s.page), true);
    assert.match(await s.page.textContent("#caption .text"), /fr/);
    assert.equal(await s.page.evaluate(() => document.documentElement.lang), "en");
    await until(s.page, () => document.querySelector("#card select[name=language]")?.value === "");
    await s.close();
  });

  test("the card's rows change the look, the tasks, the switches and the effort", async () => {
    const s = await boot(browser(), {
      status: readyStatus({ effort: "high", auto_fix: true, coach: false }),
      commands: settingCommands(),
    });
    await start(s.page, "/settings");
    await until(s.page, () => document.querySelector("#card.settings select[name=effort]"));
    assert.equal(await s.page.inputValue("#card select[name=effort]"), "high");
    assert.equal(await s.page.isChecked("#card input[name=auto_fix]"), true);
    assert.equal(await s.page.isChecked("#card input[name=coach]"), false);
    assert.match(await s.page.textContent("#card .settings-library"), /On this computer.*library\.sqlite.*3 saved apps/s);

    await s.page.selectOption("#card select[name=appearance]", "dark");
    assert.equal(await s.page.evaluate(() => window.vqThemes.mode), "dark");
    await s.page.selectOption("#card select[name=motion]", "on");
    assert.equal(await s.page.evaluate(() => window.vqThemes.reducedMotion()), true);

    // Each change draws the card anew once the settings are read back; a change made before that is not taken,
    // so each step waits for the new card (its heading is a new element).
    const markCard = () => s.page.evaluate(() => (document.querySelector("#card .card-head").dataset.old = "1"));
    const redrawn = () => until(s.page, () => document.querySelector("#card .card-head:not([data-old])"));
    await markCard();
    await s.page.selectOption("#card select[name=effort]", "max");
    await waitFor(() => callsOf(s.host, "set_effort").length === 1);
    assert.equal(callsOf(s.host, "set_effort")[0].args.effort, "max");
    await redrawn();
    await markCard();
    await s.page.click("#card input[name=coach]");
    await waitFor(() => callsOf(s.host, "set_coach").length === 1);
    assert.equal(callsOf(s.host, "set_coach")[0].args.enabled, true);
    await redrawn();
    await s.page.selectOption("#card select[name=tasks]", "multi");
    await waitFor(() => callsOf(s.host, "set_multitask").length === 1);
    assert.equal(callsOf(s.host, "set_multitask")[0].args.enabled, true);
    await until(s.page, () => document.querySelector("#card select[name=tasks]")?.value === "multi");
    assert.deepEqual(s.page.errors, []);
    await s.close();
  });

  test("a box the person moved to while a change was on its way keeps the focus when the card is drawn anew", async () => {
    let release;
    const held = new Promise((r) => (release = r));
    const s = await boot(browser(), {
      status: readyStatus({ coach: false }),
      commands: settingCommands({
        set_coach: async (args, host) => {
          await held;
          return setter("coach", "enabled")(args, host);
        },
        set_window_columns: (args) => ({ ...SETTINGS, window_columns: Math.min(20, Math.max(1, args.columns)) }),
      }),
    });
    await start(s.page, "/settings");
    await until(s.page, () => document.querySelector("#card.settings input[name=coach]"));
    await s.page.evaluate(() => (document.querySelector("#card .card-head").dataset.old = "1"));
    await s.page.click("#card input[name=coach]");
    await waitFor(() => callsOf(s.host, "set_coach").length === 1);
    await s.page.focus("#card input[name=window_columns]");
    release();
    await until(s.page, () => document.querySelector("#card .card-head:not([data-old])"));
    assert.equal(await s.page.evaluate(() => document.activeElement.name), "window_columns");
    // What the person types next goes into that box and is sent.
    await s.page.keyboard.press("Control+A");
    await s.page.keyboard.type("9");
    await s.page.keyboard.press("Tab");
    await waitFor(() => callsOf(s.host, "set_window_columns").length === 1);
    assert.equal(callsOf(s.host, "set_window_columns")[0].args.columns, 9);
    assert.deepEqual(s.page.errors, []);
    await s.close();
  });

  test("the card opens at its top on a short window, with Done focused", async () => {
    const s = await boot(browser(), { commands: settingCommands() });
    await s.page.setViewportSize({ width: 900, height: 420 });
    await start(s.page, "/settings");
    await until(s.page, () => document.querySelector("#card.settings select[name=language]"));
    const card = await s.page.evaluate(() => {
      const card = document.getElementById("card");
      return { long: card.scrollHeight > card.clientHeight + 100, top: card.scrollTop, focused: document.activeElement?.textContent };
    });
    assert.deepEqual(card, { long: true, top: 0, focused: "Done" });
    await s.close();
  });

  test("a guest's card has the language, the look and the library, and none of the model's settings", async () => {
    const s = await boot(browser(), { status: readyStatus({ role: "guest" }), commands: settingCommands() });
    await start(s.page, "/settings");
    await until(s.page, () => document.querySelector("#card.settings select[name=language]"));
    const names = await s.page.evaluate(() => [...document.querySelectorAll("#card [name]")].map((e) => e.name));
    assert.deepEqual(names, ["language", "appearance", "motion"]);
    await s.close();
  });

  test("/effort, /auto-fix, /coach and /mode: their main paths and their usage errors", async () => {
    const s = await boot(browser(), { status: readyStatus({ auto_fix: true, coach: false }), commands: settingCommands() });
    const cases = [
      ["/effort medium", "Reasoning effort set to Medium.", "set_effort", { effort: "medium" }],
      ["/effort HIGH", "Reasoning effort set to High.", "set_effort", { effort: "high" }],
      ["/effort huge", "Usage: /effort [low|medium|high|xhigh|max]"],
      ["/auto-fix", "Apps that report errors are no longer fixed automatically.", "set_auto_fix", { enabled: false }],
      ["/auto-fix on", "Apps that report errors are fixed automatically.", "set_auto_fix", { enabled: true }],
      ["/auto-fix maybe", "Usage: /auto-fix [on|off]"],
      ["/coach", "The prompt coach is on.", "set_coach", { enabled: true }],
      ["/coach off", "The prompt coach is off.", "set_coach", { enabled: false }],
      ["/coach loud", "Usage: /coach [on|off]"],
      ["/mode multitask", "Several tasks at once. Ctrl+N sets a task aside.", "set_multitask", { enabled: true }],
      ["/mode off", "One task at a time.", "set_multitask", { enabled: false }],
      ["/mode on", "Several tasks at once. Ctrl+N sets a task aside.", "set_multitask", { enabled: true }],
      ["/mode single", "One task at a time.", "set_multitask", { enabled: false }],
      ["/mode many", "Usage: /mode [single|multi|on|off]"],
    ];
    for (const [text, caption, cmd, args] of cases) {
      const before = cmd ? callsOf(s.host, cmd).length : 0;
      assert.equal(await typed(s.page, text), caption, text);
      assert.equal(await captionError(s.page), !cmd, text);
      if (cmd) {
        assert.equal(callsOf(s.host, cmd).length, before + 1, text);
        const { token, ...sent } = callsOf(s.host, cmd).at(-1).args;
        assert.deepEqual(sent, args, text);
      }
    }
    for (const cmd of ["set_effort", "set_auto_fix", "set_coach", "set_multitask"]) {
      const counted = cases.filter((c) => c[2] === cmd).length;
      assert.equal(callsOf(s.host, cmd).length, counted, cmd);
    }
    assert.deepEqual(s.page.errors, []);
    await s.close();
  });

  test("/effort and /mode without a word show a picker; the pick is sent", async () => {
    const s = await boot(browser(), { status: readyStatus({ effort: "low" }), commands: settingCommands() });
    await start(s.page, "/effort");
    await until(s.page, () => document.querySelectorAll("#card.picker .picker-row").length === 5);
    const rows = await s.page.evaluate(() => [...document.querySelectorAll("#card .picker-row .label")].map((e) => e.textContent));
    assert.deepEqual(rows, ["Low", "Medium", "High", "Extra high", "Maximum"]);
    await s.page.click("#card .picker-row:nth-child(4)");
    await waitFor(() => callsOf(s.host, "set_effort").length === 1);
    assert.equal(callsOf(s.host, "set_effort")[0].args.effort, "xhigh");

    await start(s.page, "/mode");
    await until(s.page, () => document.querySelectorAll("#card.picker .picker-row").length === 2);
    await s.page.click("#card .picker-row:nth-child(2)");
    await waitFor(() => callsOf(s.host, "set_multitask").length === 1);
    assert.equal(callsOf(s.host, "set_multitask")[0].args.enabled, true);
    await s.close();
  });

  test("/debug opens the debug window; a refusal is shown as an error", async () => {
    const s = await boot(browser(), { commands: settingCommands() });
    await typed(s.page, "/debug");
    assert.equal((await localCalls(s.page, "open_debug")).length, 1);
    await answerWith(s.page, "open_debug", "There are no windows in this run.", true);
    assert.equal(await typed(s.page, "/debug"), "There are no windows in this run.");
    assert.equal(await captionError(s.page), true);
    await s.close();
  });

  test("/go-offline and /go-online move the library after a confirmation", async () => {
    const moves = async (page) => (await localCalls(page, "set_app_mode")).map((c) => [c.args.mode, c.args.url]);
    const questions = async (page) => (await localCalls(page, "plugin:dialog|message")).map((c) => c.args.message);
    const server = await boot(browser(), {
      status: readyStatus({ storage: "api", api_url: "https://brelin.example.com" }),
      commands: settingCommands(),
    });
    await typed(server.page, "/go-offline");
    assert.deepEqual(await moves(server.page), [["local", ""]]);
    assert.deepEqual(await questions(server.page), ["Move the library to this computer? Brelin restarts."]);
    await server.close();

    // Back to the server it was on, without asking where.
    const before = await boot(browser(), { status: readyStatus({ api_url: "https://brelin.example.com" }), commands: settingCommands() });
    await typed(before.page, "/go-online");
    assert.deepEqual(await moves(before.page), [["web", "https://brelin.example.com"]]);
    await before.close();

    // Never on a server: the address is asked for; a declined confirmation moves nothing.
    const never = await boot(browser(), { commands: settingCommands() });
    const ask = async () => {
      await start(never.page, "/go-online");
      await until(never.page, () => document.querySelector("#card .form-fields input"));
      await never.page.fill("#card .form-fields input", "https://library.example.net");
      await never.page.click("#card button.primary");
    };
    await answerWith(never.page, "plugin:dialog|message", "Cancel");
    await ask();
    await until(never.page, () => window.__local.some((c) => c.cmd === "plugin:dialog|message"));
    await answerWith(never.page, "plugin:dialog|message", "Ok");
    await ask();
    await until(never.page, () => window.__local.some((c) => c.cmd === "set_app_mode"));
    assert.deepEqual(await moves(never.page), [["web", "https://library.example.net"]]);
    assert.deepEqual(await questions(never.page), [
      "Move the library to https://library.example.net? Brelin restarts and you sign in again.",
      "Move the library to https://library.example.net? Brelin restarts and you sign in again.",
    ]);
    await never.close();
  });

  test("the settings card offers the move where it applies and a failed move is shown", async () => {
    const s = await boot(browser(), { status: readyStatus({ api_url: "https://brelin.example.com" }), commands: settingCommands() });
    await answerWith(s.page, "set_app_mode", "Could not restart: There are no windows in this run.", true);
    await start(s.page, "/settings");
    await until(s.page, () => document.querySelector("#card.settings .settings-library button"));
    await s.page.click("#card .settings-library button:text('Move to a server…')");
    await until(s.page, () => (document.querySelector("#caption .text")?.textContent ?? "").startsWith("Could not restart"));
    assert.equal(await captionError(s.page), true);
    assert.equal(await s.page.evaluate(() => document.getElementById("overlay").hidden), true);
    await s.close();
  });
});

describeStage("system prompts and allowed sites", (browser) => {
  test("the prompt library: pick the default, add, copy, rename and delete", async () => {
    let prompts = [
      { id: "default", name: "Default", builtin: true, edited: false, default: true, chars: 1200 },
      { id: "mine", name: "Mine", builtin: false, edited: false, default: false, chars: 1 },
    ];
    const view = () => ({ prompts, created: null, auto: false, review_parts: false });
    const s = await boot(browser(), {
      commands: settingCommands({
        list_system_prompts: view,
        set_prompt_mode: (args) => ({ ...view(), auto: args.auto }),
        set_prompt_parts_review: () => Promise.reject("Only an administrator can change the model."),
        set_default_system_prompt: (args) => {
          prompts = prompts.map((p) => ({ ...p, default: p.id === args.id }));
          return view();
        },
        create_system_prompt: (args) => {
          prompts = [...prompts, { id: "new", name: args.name, builtin: false, edited: false, default: false, chars: 10 }];
          return view();
        },
        copy_system_prompt: (args) => {
          prompts = [...prompts, { id: "copy", name: args.name, builtin: false, edited: false, default: false, chars: 1200 }];
          return view();
        },
        rename_system_prompt: (args) => {
          prompts = prompts.map((p) => (p.id === args.id ? { ...p, name: args.name } : p));
          return view();
        },
        delete_system_prompt: (args) => {
          if (args.id === "copy") return Promise.reject("Could not delete the prompt: busy");
          prompts = prompts.filter((p) => p.id !== args.id);
          return view();
        },
      }),
    });
    const rows = () => s.page.evaluate(() => [...document.querySelectorAll("#card .prompt-row")].map((r) => r.textContent));
    await start(s.page, "/prompt-select-system");
    await until(s.page, () => document.querySelectorAll("#card.prompt-lib .prompt-row").length === 2);
    assert.deepEqual(await rows(), [
      "DefaultBuilt in · 1200 charactersDefaultEditCopy",
      "MineYours · 1 characterUseEditCopyRenameDelete",
    ]);
    // The two switches of how requests use the prompt change in place; a refusal turns the switch back.
    await s.page.click("#card input[name=auto]");
    await waitFor(() => callsOf(s.host, "set_prompt_mode").length === 1);
    assert.equal(callsOf(s.host, "set_prompt_mode")[0].args.auto, true);
    await s.page.click("#card input[name=review_parts]");
    await until(s.page, () => (document.querySelector("#caption .text")?.textContent ?? "") === "Only an administrator can change the model.");
    assert.equal(await s.page.isChecked("#card input[name=review_parts]"), false);
    assert.equal(await s.page.isChecked("#card input[name=auto]"), true);
    await s.page.click("#card button[aria-label='Use Mine as the default']");
    await until(s.page, () => document.querySelector("#card .prompt-row.current .prompt-name")?.textContent === "Mine");
    assert.equal(callsOf(s.host, "set_default_system_prompt")[0].args.id, "mine");

    await s.page.click("#card button:text('New prompt…')");
    await until(s.page, () => document.querySelector("#card .form-fields input"));
    await s.page.fill("#card .form-fields input", "Terse");
    await s.page.click("#card button.primary");
    await until(s.page, () => document.querySelectorAll("#card.prompt-lib .prompt-row").length === 3);
    assert.equal(callsOf(s.host, "create_system_prompt")[0].args.name, "Terse");

    await s.page.click("#card button[aria-label='Copy Default']");
    await until(s.page, () => document.querySelector("#card .form-fields input"));
    assert.equal(await s.page.inputValue("#card .form-fields input"), "Default (copy)");
    await s.page.click("#card button.primary");
    await until(s.page, () => document.querySelectorAll("#card.prompt-lib .prompt-row").length === 4);
    assert.deepEqual(callsOf(s.host, "copy_system_prompt")[0].args.id, "default");

    await s.page.click("#card button[aria-label='Rename Terse']");
    await until(s.page, () => document.querySelector("#card .form-fields input"));
    await s.page.fill("#card .form-fields input", "Short");
    await s.page.click("#card button.primary");
    await until(s.page, () => [...document.querySelectorAll("#card .prompt-name")].some((e) => e.textContent === "Short"));

    await s.page.click("#card button[aria-label='Delete Short']");
    await until(s.page, () => document.querySelectorAll("#card.prompt-lib .prompt-row").length === 3);
    assert.deepEqual((await localCalls(s.page, "plugin:dialog|message")).map((c) => c.args.message), ["Delete the system prompt Short?"]);
    // A refused deletion is shown as an error and the card comes back unchanged.
    await s.page.click("#card button[aria-label='Delete Default (copy)']");
    await until(s.page, () => (document.querySelector("#caption .text")?.textContent ?? "") === "Could not delete the prompt: busy");
    await until(s.page, () => document.querySelectorAll("#card.prompt-lib .prompt-row").length === 3);
    assert.equal(await captionError(s.page), true);
    assert.deepEqual(s.page.errors, []);
    await s.close();
  });

  test("the allowed sites are listed and removed; a failed removal is shown", async () => {
    let hosts = ["api.example.com", "tiles.example.org"];
    let fail = false;
    const s = await boot(browser(), {
      commands: settingCommands({
        get_settings: () => ({ ...SETTINGS, allowed_hosts: hosts }),
        revoke_host: (args) => {
          if (fail) return Promise.reject("database is locked");
          hosts = hosts.filter((h) => h !== args.host);
          return { ...SETTINGS, allowed_hosts: hosts };
        },
      }),
    });
    await start(s.page, "/allowed-domains");
    await until(s.page, () => document.querySelectorAll("#card.allowed-domains .domains-row").length === 2);
    assert.equal(await s.page.textContent("#card .card-head"), "Allowed sites");
    await s.page.click("#card button[aria-label='Stop allowing api.example.com']");
    await until(s.page, () => document.querySelectorAll("#card .domains-row").length === 1);
    assert.equal(callsOf(s.host, "revoke_host")[0].args.host, "api.example.com");
    assert.equal(await s.page.textContent("#caption .text"), "Brelin will ask again before using api.example.com.");
    fail = true;
    await s.page.click("#card button[aria-label='Stop allowing tiles.example.org']");
    await until(s.page, () => (document.querySelector("#caption .text")?.textContent ?? "") === "database is locked");
    assert.equal(await captionError(s.page), true);
    assert.equal(await s.page.evaluate(() => document.querySelectorAll("#card .domains-row").length), 1);
    fail = false;
    await s.page.click("#card button[aria-label='Stop allowing tiles.example.org']");
    await until(s.page, () => document.querySelector("#card .domains-empty"));
    assert.equal(await s.page.textContent("#card .domains-empty"), "No sites allowed yet");
    assert.deepEqual(s.page.errors, []);
    await s.close();
  });
});
