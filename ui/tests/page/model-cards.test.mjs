// The cards and runs of the model's commands in headless Chromium against the test host: /status, the question
// card (/ask-question), the /stats report, the earlier requests (/prompts-show), the prompt test (/prompt-test)
// and /export-to-powerpoint. Each runs through the command registry, as the message box and the menus run it.
import { test } from "node:test";
import assert from "node:assert/strict";
import { bootStage, describeStage, readyStatus, stageState, until, waitFor } from "./stage-kit.mjs";

const calls = (s, cmd) => s.host.calls.filter((c) => c.cmd === cmd).map((c) => ({ ...c.args, token: undefined }));
const cardText = (page) => page.evaluate(() => document.getElementById("card").textContent);
const cardOpen = (page) => page.evaluate(() => !document.getElementById("overlay").hidden);

// Runs a command by its own name; `window.__outcome` gets { ok } or { error } once its handler settles.
const run = (page, name, arg = "") =>
  page.evaluate(
    ({ name, arg }) => {
      window.__outcome = undefined;
      import("/js/commands/registry.js").then((m) =>
        Promise.resolve()
          .then(() => m.commandNamed(name).run(arg))
          .then(
            () => (window.__outcome = { ok: true }),
            (e) => (window.__outcome = { error: String(e && e.message ? e.message : e) }),
          ),
      );
    },
    { name, arg },
  );
const outcome = (page) => until(page, () => window.__outcome, null, { what: "the outcome" });
const setFront = (page, fields) =>
  page.evaluate(async (fields) => Object.assign((await import("/js/stage/tasks.js")).front, fields), fields);
const frontId = (page) => page.evaluate(async () => (await import("/js/stage/tasks.js")).front.id);

describeStage("the model's command cards", (browser) => {
  test("/status shows the provider, model and settings read afresh, as text; a failed read is the command's error", async () => {
    let fail = false;
    const s = await bootStage(browser(), {
      commands: {
        get_status: (args, host) => {
          if (fail) throw "Could not read the settings file.";
          return host.state.status;
        },
      },
    });
    s.host.state.status = readyStatus({
      provider_label: "<b>Lab</b>", model: "claude-x", effort: "high", multitask: true, auto_fix: false,
      version: "0.9.3", config_path: "/home/ada/.config/brelin/settings.json",
    });
    await run(s.page, "/status");
    await until(s.page, () => !!document.querySelector("#card .status-list"));
    const rows = await s.page.evaluate(() =>
      Object.fromEntries([...document.querySelectorAll("#card .status-list dt")].map((dt) => [dt.textContent, dt.nextElementSibling.textContent])),
    );
    assert.equal(rows.Provider, "<b>Lab</b>");
    assert.equal(rows.Model, "claude-x");
    assert.equal(rows.Effort, "high");
    assert.equal(rows.Library, "Library on this computer");
    assert.equal(rows["Several tasks"], "On");
    assert.equal(rows["Automatic repairs"], "Off");
    assert.equal(rows["Settings file"], "/home/ada/.config/brelin/settings.json");
    assert.equal(await s.page.evaluate(() => !!document.querySelector("#card b")), false, "no markup from the status");
    await s.page.keyboard.press("Escape");
    assert.deepEqual(await outcome(s.page), { ok: true });

    // Help > Status opens the same card.
    await s.page.evaluate(async () => {
      const { topMenus } = await import("/js/menu.js");
      topMenus().at(-1).entries.find((e) => e && e.id === "status").action();
    });
    await until(s.page, () => !!document.querySelector("#card .status-list"));
    await s.page.keyboard.press("Escape");

    fail = true;
    await run(s.page, "/status");
    assert.deepEqual(await outcome(s.page), { error: "Could not read the settings file." });
    assert.equal(await cardOpen(s.page), false);
    assert.deepEqual(s.page.errors, []);
    await s.close();
  });

  test("the question card shows the history through Markdown only, asks with the screen and language, and deletes a turn", async () => {
    const history = [{ question: "What is <i>this</i>?", answer: "It is **bold**.\n\n<img src=x onerror=\"window.hacked=1\">" }];
    let refuse = false;
    const s = await bootStage(browser(), {
      commands: {
        chat_load: () => history,
        chat_ask: (args) => {
          if (refuse) throw "Ask a question is turned off on this server.";
          return "A *clock* app.";
        },
        chat_delete: () => null,
        chat_clear: () => null,
      },
    });
    await setFront(s.page, { answerText: "An answer on screen" });
    await run(s.page, "/ask-question");
    await until(s.page, () => document.querySelectorAll("#card .chat-turn").length === 1);
    const first = await s.page.evaluate(() => {
      const turn = document.querySelector("#card .chat-turn");
      return {
        question: turn.querySelector(".chat-q").textContent,
        bold: turn.querySelector(".chat-a strong")?.textContent,
        img: !!turn.querySelector("img, i"),
        hacked: !!window.hacked,
      };
    });
    assert.deepEqual(first, { question: "What is <i>this</i>?", bold: "bold", img: false, hacked: false });

    await s.page.fill("#card .chat-box", "  What does it do?  ");
    await s.page.press("#card .chat-box", "Enter");
    await until(s.page, () => document.querySelectorAll("#card .chat-turn").length === 2);
    assert.deepEqual(calls(s, "chat_ask"), [{
      task: await frontId(s.page), screen: { kind: "text", text: "An answer on screen" }, question: "What does it do?", language: "en", token: undefined,
    }]);
    assert.equal(await s.page.evaluate(() => document.querySelectorAll("#card .chat-turn")[1].querySelector(".chat-a em")?.textContent), "clock");
    assert.equal(await s.page.inputValue("#card .chat-box"), "");

    refuse = true;
    await s.page.fill("#card .chat-box", "And now?");
    await s.page.click("#card .card-actions .primary");
    await until(s.page, () => document.querySelector("#card .card-note.error")?.textContent === "Ask a question is turned off on this server.");
    assert.equal(await s.page.inputValue("#card .chat-box"), "And now?", "the question stays for another try");

    await s.page.click("#card .chat-turn .chat-del");
    await until(s.page, () => document.querySelectorAll("#card .chat-turn").length === 1);
    assert.deepEqual(calls(s, "chat_delete"), [{ question: history[0].question, answer: history[0].answer, token: undefined }]);
    await s.page.click("#card .card-actions button:first-child");
    await until(s.page, () => !!document.querySelector("#card .chat-empty"));
    assert.equal(calls(s, "chat_clear").length, 1);
    await s.page.keyboard.press("Escape");
    assert.deepEqual(await outcome(s.page), { ok: true });
    assert.deepEqual(s.page.errors, []);
    await s.close();
  });

  test("/stats starts a report turn that /rebuild never repeats; a busy task refuses it", async () => {
    const s = await bootStage(browser());
    await run(s.page, "/stats");
    assert.deepEqual(await outcome(s.page), { ok: true });
    const sent = calls(s, "send_message");
    assert.equal(sent.length, 1);
    assert.equal(sent[0].text, "/stats");
    assert.equal(sent[0].stats, true);
    const state = await s.page.evaluate(async () => {
      const { front } = await import("/js/stage/tasks.js");
      return { busy: front.busy, first: front.firstPrompt };
    });
    assert.deepEqual(state, { busy: true, first: "" });

    await run(s.page, "/stats");
    assert.deepEqual(await outcome(s.page), { error: "Still working. Press Esc first." });
    assert.equal(calls(s, "send_message").length, 1);
    await s.close();
  });

  test("the earlier requests filter, copy into the message box and delete a thread with its follow-ups", async () => {
    let refuse = false;
    const threads = [
      { text: "a quiz", follow_ups: ["add a timer", "make it blue"], costs: { "a quiz": { ms: 12000, tokens: 3400, model: "claude-x" } } },
      { text: "a clock", follow_ups: [], costs: {} },
    ];
    const s = await bootStage(browser(), {
      commands: {
        get_prompt_threads: () => threads,
        delete_prompt: (args) => {
          if (refuse) throw "Your account cannot change apps.";
          return 1;
        },
      },
    });
    await s.page.evaluate(async () => {
      (await import("/js/composer/suggest.js")).sg.prompts = ["make it blue", "a clock", "add a timer", "a quiz", "other"];
    });
    await run(s.page, "/prompts-show");
    await until(s.page, () => document.querySelectorAll("#card .pshow-row").length === 4);
    const rows = await s.page.evaluate(() =>
      [...document.querySelectorAll("#card .pshow-row")].map((r) => [r.classList.contains("follow"), r.querySelector(".pshow-prompt").textContent, r.querySelector(".detail")?.textContent || ""]),
    );
    assert.deepEqual(rows, [
      [false, "a quiz", "12 s · 3.4 ttk · claude-x"],
      [true, "add a timer", ""],
      [true, "make it blue", ""],
      [false, "a clock", ""],
    ]);

    await s.page.fill("#card .picker-filter", "BLUE");
    await until(s.page, () => document.querySelectorAll("#card .pshow-row").length === 2);
    await s.page.fill("#card .picker-filter", "");

    refuse = true;
    await s.page.click("#card .pshow-row:first-child button:nth-of-type(3)");
    await until(s.page, () => document.querySelector("#card .card-note.error")?.textContent === "Your account cannot change apps.");
    assert.equal(await s.page.evaluate(() => document.querySelectorAll("#card .pshow-row").length), 4);

    refuse = false;
    await s.page.click("#card .pshow-row:first-child button:nth-of-type(3)");
    await until(s.page, () => document.querySelectorAll("#card .pshow-row").length === 1);
    assert.deepEqual(calls(s, "delete_prompt").at(-1), { text: "a quiz", thread: true, token: undefined });
    const left = await s.page.evaluate(async () => (await import("/js/composer/suggest.js")).sg.prompts);
    assert.deepEqual(left, ["a clock", "other"]);

    await s.page.click("#card .pshow-row button:nth-of-type(2)");
    assert.deepEqual(await outcome(s.page), { ok: true });
    assert.equal(await s.page.inputValue("#input"), "a clock");
    assert.equal(await cardOpen(s.page), false);
    await s.close();
  });

  test("the prompt test browses earlier requests with the arrows, starts the test, and keeps a refusal on the card", async () => {
    let refuse = true;
    const s = await bootStage(browser(), {
      commands: {
        list_system_prompts: () => ({
          prompts: [
            { id: "compact", name: "Compact", builtin: true, default: false },
            { id: "mine", name: "Mine", builtin: false, default: true },
          ],
          auto: false,
        }),
        test_prompts: (args) => {
          if (refuse) throw `There is no system prompt "${args.prompt}".`;
          return null;
        },
      },
    });
    await s.page.evaluate(async () => {
      (await import("/js/composer/suggest.js")).sg.prompts = ["newest", "older"];
    });
    await run(s.page, "/prompt-test");
    await until(s.page, () => !!document.querySelector("#card .ptest-request"));
    assert.equal(await s.page.inputValue("#card .ptest-prompt"), "mine");
    await s.page.fill("#card .ptest-request", "draft");
    const keys = [];
    for (const key of ["ArrowUp", "ArrowUp", "ArrowUp", "ArrowDown", "ArrowDown"]) {
      await s.page.press("#card .ptest-request", key);
      keys.push(await s.page.inputValue("#card .ptest-request"));
    }
    assert.deepEqual(keys, ["newest", "older", "older", "newest", "draft"]);

    await s.page.fill("#card .ptest-request", "   ");
    await s.page.press("#card .ptest-request", "Enter");
    await until(s.page, () => document.querySelector("#card .card-note")?.textContent === "Write the request to test.");
    assert.equal(calls(s, "test_prompts").length, 0);

    await s.page.fill("#card .ptest-request", "a timer");
    await s.page.click("#card .card-actions .primary");
    await until(s.page, () => /There is no system prompt "mine"\./.test(document.querySelector("#card .card-note")?.textContent ?? ""));
    assert.equal((await stageState(s.page)).busy, false);

    refuse = false;
    await s.page.selectOption("#card .ptest-prompt", "compact");
    await s.page.uncheck("#card .ptest-parallel input");
    await s.page.click("#card .card-actions .primary");
    assert.deepEqual(await outcome(s.page), { ok: true });
    assert.deepEqual(calls(s, "test_prompts").at(-1), {
      task: await frontId(s.page), prompt: "compact", parallel: false, text: "a timer", language: "en", token: undefined,
    });
    assert.equal((await stageState(s.page)).busy, true);
    assert.equal(await cardOpen(s.page), false);
    await s.close();
  });

  test("/export-to-powerpoint asks the model for a deck of the screen and offers the new one for saving", async () => {
    const decks = [{ id: 3, name: "old.pptx" }, { id: 2, name: "notes.pptx.txt" }];
    const s = await bootStage(browser(), {
      commands: {
        vfiles_list: (args) => decks.filter((f) => f.name.includes(args.query)),
        vfile_export_ui: () => "/home/ada/Documents/Quiz.pptx",
      },
    });
    await run(s.page, "/export-to-powerpoint");
    assert.deepEqual(await outcome(s.page), { ok: true });
    assert.equal((await stageState(s.page)).captionText, "Nothing on screen to save.");
    assert.equal(calls(s, "send_message").length, 0);

    await setFront(s.page, { answerText: "Quarterly numbers" });
    const task = await frontId(s.page);
    await run(s.page, "/export-to-powerpoint");
    assert.deepEqual(await outcome(s.page), { ok: true });
    const sent = calls(s, "send_message");
    assert.equal(sent.length, 1);
    assert.match(sent[0].text, /^\/export-to-powerpoint\n/);
    assert.match(sent[0].text, /create_presentation/);
    assert.equal(sent[0].skipCache, true);

    decks.unshift({ id: 9, name: "Quarterly.pptx" });
    await s.push("agent://done", { task, text: "Five slides of the numbers." });
    await waitFor(() => calls(s, "vfile_export_ui").length === 1);
    assert.deepEqual(calls(s, "vfile_export_ui")[0], { id: 9, token: undefined });
    await until(s.page, () => /Saved to \/home\/ada\/Documents\/Quiz\.pptx\./.test(document.querySelector("#caption .text")?.textContent ?? ""));

    // A run that made no deck says so; a run that failed offers nothing.
    await run(s.page, "/export-to-powerpoint");
    assert.deepEqual(await outcome(s.page), { ok: true });
    await s.push("agent://done", { task, text: "" });
    await until(s.page, () => /No PowerPoint file was made\./.test(document.querySelector("#caption .text")?.textContent ?? ""));
    await run(s.page, "/export-to-powerpoint");
    assert.deepEqual(await outcome(s.page), { ok: true });
    decks.unshift({ id: 10, name: "Late.pptx" });
    await s.push("agent://error", { task, message: "The model stopped." });
    await until(s.page, () => /The model stopped\./.test(document.querySelector("#caption .text")?.textContent ?? ""));
    assert.equal(calls(s, "vfile_export_ui").length, 1);
    await s.close();
  });
});
